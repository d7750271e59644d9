// The panel's line diff, run in Node from its source: checked against a plain reference diff of
// random line lists (the same lines kept, as many as a longest common subsequence allows) and at
// the bound of its table, past which every old line is removed and every new one added.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SOURCES } = require('./harness.js');

function loadDiff() {
  const context = vm.createContext({});
  vm.runInContext(fs.readFileSync(path.join(SOURCES, 'panel', 'diff.js'), 'utf8'), context);
  return context;
}

// The length of a longest common subsequence, the textbook way.
function lcsLength(a, b) {
  let prev = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i += 1) {
    const row = new Array(b.length + 1).fill(0);
    for (let j = 1; j <= b.length; j += 1) row[j] = a[i - 1] === b[j - 1] ? prev[j - 1] + 1 : Math.max(prev[j], row[j - 1]);
    prev = row;
  }
  return prev[b.length];
}

// A small seeded generator, so that a failure can be run again.
function random(seed) {
  let x = seed;
  return () => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x / 2147483648;
  };
}

test('diffLines keeps as many lines as a longest common subsequence and rebuilds both texts', () => {
  const { diffLines } = loadDiff();
  const next = random(7);
  for (let round = 0; round < 400; round += 1) {
    const words = ['a', 'b', 'c', 'd', '', ' x'];
    const list = () => Array.from({ length: Math.floor(next() * 14) }, () => words[Math.floor(next() * words.length)]);
    const a = list();
    const b = list();
    const out = diffLines(a, b);
    const kept = out.filter(([mark]) => mark === ' ');
    assert.deepEqual(out.filter(([mark]) => mark !== '+').map(([, line]) => line), a, `old of ${JSON.stringify([a, b])}`);
    assert.deepEqual(out.filter(([mark]) => mark !== '-').map(([, line]) => line), b, `new of ${JSON.stringify([a, b])}`);
    assert.equal(kept.length, lcsLength(a, b), `kept of ${JSON.stringify([a, b])}`);
  }
});

test('past 2,000,000 cells the middle is every old line removed, then every new one added; head and tail stay', () => {
  const { diffLines, textLines } = loadDiff();
  const common = (n) => Array.from({ length: n }, (_, i) => `c${i}`);
  const plain = (list) => list.map(([mark, line]) => [mark, line]);
  // Middles of 1,415 × 1,414 = 2,000,810 cells: over the bound, though 1,413 lines are common.
  const out = plain(diffLines(['head', 'x', ...common(1414), 'tail'], ['head', ...common(1413), 'y', 'tail']));
  assert.deepEqual(out[0], [' ', 'head']);
  assert.deepEqual(out[out.length - 1], [' ', 'tail']);
  assert.equal(out.slice(1, -1).map(([mark]) => mark).join(''), '-'.repeat(1415) + '+'.repeat(1414));
  // 1,414 × 1,414 = 1,999,396 cells: still diffed line by line, the common lines kept.
  const inside = plain(diffLines(['head', 'x', ...common(1413), 'tail'], ['head', ...common(1413), 'y', 'tail']));
  assert.deepEqual(inside.filter(([mark]) => mark !== ' '), [['-', 'x'], ['+', 'y']]);
  // A text is split after one trailing line break; an empty or absent one has no lines.
  assert.deepEqual([textLines('a\nb\n'), textLines('a\n\n'), textLines(''), textLines(null)].map((x) => [...x]), [['a', 'b'], ['a', ''], [], []]);
});

test('line counts found on the texts are those of the line diff, at the bound too', () => {
  const { diffLines, textLines, diffTextCounts } = loadDiff();
  const counts = (a, b) => {
    const out = diffLines(textLines(a), textLines(b));
    return [out.filter(([mark]) => mark === '+').length, out.filter(([mark]) => mark === '-').length];
  };
  const next = random(11);
  // Short lines of few letters, so that texts share starts and ends inside lines and across them.
  const words = ['a', 'ab', 'b', 'ba', '', 'a\n'];
  const text = () => {
    if (next() < 0.08) return [null, undefined, ''][Math.floor(next() * 3)];
    const lines = Array.from({ length: Math.floor(next() * 9) }, () => words[Math.floor(next() * words.length)]);
    return lines.join('\n') + (next() < 0.4 ? '\n' : '');
  };
  for (let round = 0; round < 3000; round += 1) {
    const a = text();
    const b = next() < 0.3 ? a : text();
    assert.deepEqual([...diffTextCounts(a, b)], counts(a, b), JSON.stringify([a, b]));
  }
  // A long file changed in one line, and middles either side of 2,000,000 cells.
  const common = (n, tag) => Array.from({ length: n }, (_, i) => `${tag}${i}`).join('\n');
  const file = common(2000, 'line ');
  const cases = [
    [file, file.replace('line 1000\n', 'changed\n')],
    [`head\nx\n${common(1414, 'c')}\ntail\n`, `head\n${common(1413, 'c')}\ny\ntail\n`],
    [`head\nx\n${common(1413, 'c')}\ntail`, `head\n${common(1413, 'c')}\ny\ntail`],
  ];
  const expected = [[1, 1], [1414, 1415], [1, 1]];
  cases.forEach(([a, b], i) => {
    assert.deepEqual([...diffTextCounts(a, b)], expected[i]);
    assert.deepEqual(counts(a, b), expected[i]);
  });
});
