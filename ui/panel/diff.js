// Line diffs of a change: the common head and tail set aside, a longest-common-subsequence table
// over the middle (bounded; past the bound every old line is removed and every new one added),
// and the view that folds long unchanged runs.
'use strict';

const DIFF_CELLS = 2000000;
const PANEL_DIFF_CONTEXT = 3;

// A text as lines: one trailing line break dropped; an empty or absent text has none.
function textLines(text) {
  if (text === null || text === undefined || text === '') return [];
  return String(text).replace(/\n$/, '').split('\n');
}

// [[mark, line]...], mark " " unchanged, "-" removed, "+" added.
function diffLines(a, b) {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  const oldMid = a.slice(head, a.length - tail);
  const newMid = b.slice(head, b.length - tail);
  const out = a.slice(0, head).map((line) => [' ', line]);
  const n = oldMid.length;
  const m = newMid.length;
  if (n * m > DIFF_CELLS) {
    for (const line of oldMid) out.push(['-', line]);
    for (const line of newMid) out.push(['+', line]);
  } else if (n && m) {
    // Lines as numbers, so the table compares numbers, not strings. Within the bound the shorter
    // middle has at most 1,414 lines, so a common subsequence's length fits in 16 bits.
    const ids = new Map();
    const idOf = (line) => {
      let id = ids.get(line);
      if (id === undefined) {
        id = ids.size;
        ids.set(line, id);
      }
      return id;
    };
    const x = Int32Array.from(oldMid, idOf);
    const y = Int32Array.from(newMid, idOf);
    const width = m + 1;
    const cell = new Uint16Array((n + 1) * width);
    for (let i = n - 1; i >= 0; i -= 1) {
      const xi = x[i];
      const row = i * width;
      const below = row + width;
      for (let j = m - 1; j >= 0; j -= 1) {
        if (xi === y[j]) {
          cell[row + j] = cell[below + j + 1] + 1;
        } else {
          const down = cell[below + j];
          const right = cell[row + j + 1];
          cell[row + j] = down > right ? down : right;
        }
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (x[i] === y[j]) {
        out.push([' ', oldMid[i]]);
        i += 1;
        j += 1;
      } else if (cell[(i + 1) * width + j] >= cell[i * width + j + 1]) {
        out.push(['-', oldMid[i]]);
        i += 1;
      } else {
        out.push(['+', newMid[j]]);
        j += 1;
      }
    }
    for (; i < n; i += 1) out.push(['-', oldMid[i]]);
    for (; j < m; j += 1) out.push(['+', newMid[j]]);
  } else {
    for (const line of oldMid) out.push(['-', line]);
    for (const line of newMid) out.push(['+', line]);
  }
  for (const line of a.slice(a.length - tail)) out.push([' ', line]);
  return out;
}

// A text's lines as one string without its one trailing line break, or null when it has none.
function linesText(text) {
  if (text === null || text === undefined || text === '') return null;
  const whole = String(text);
  return whole.endsWith('\n') ? whole.slice(0, -1) : whole;
}

// The number of characters two strings share at their start, compared a block at a time.
function sameHead(a, b) {
  const most = Math.min(a.length, b.length);
  let at = 0;
  while (at + 256 <= most && a.slice(at, at + 256) === b.slice(at, at + 256)) at += 256;
  while (at < most && a.charCodeAt(at) === b.charCodeAt(at)) at += 1;
  return at;
}

function sameTail(a, b) {
  const most = Math.min(a.length, b.length);
  let at = 0;
  while (at + 256 <= most && a.slice(a.length - at - 256, a.length - at) === b.slice(b.length - at - 256, b.length - at)) at += 256;
  while (at < most && a.charCodeAt(a.length - 1 - at) === b.charCodeAt(b.length - 1 - at)) at += 1;
  return at;
}

// The lines of the two texts left between the lines they share at their start and at their
// end, found on the strings: a long file changed in one place is split only there. Exactly the
// middle diffLines(textLines(a), textLines(b)) compares.
function middleLines(oldText, newText) {
  const a = linesText(oldText);
  const b = linesText(newText);
  if (a === null || b === null) return [a === null ? [] : a.split('\n'), b === null ? [] : b.split('\n')];
  // The line where the common start ends: the same in both up to `head`.
  const head = sameHead(a, b);
  const lineStart = head === 0 ? 0 : a.lastIndexOf('\n', head - 1) + 1;
  const ends = (s) => head === s.length || s[head] === '\n';
  let restA;
  let restB;
  if (ends(a) && ends(b)) {
    // That line is whole in both: the rest starts after it, and one text has no more lines.
    restA = head === a.length ? null : a.slice(head + 1);
    restB = head === b.length ? null : b.slice(head + 1);
  } else {
    restA = a.slice(lineStart);
    restB = b.slice(lineStart);
  }
  if (restA === null || restB === null) return [restA === null ? [] : restA.split('\n'), restB === null ? [] : restB.split('\n')];
  // The common end: the lines wholly in it are the same; a line that starts where it starts in
  // both is the same too.
  const tail = sameTail(restA, restB);
  const fromA = restA.length - tail;
  const fromB = restB.length - tail;
  if ((fromA === 0 || restA[fromA - 1] === '\n') && (fromB === 0 || restB[fromB - 1] === '\n')) {
    return [fromA === 0 ? [] : restA.slice(0, fromA - 1).split('\n'), fromB === 0 ? [] : restB.slice(0, fromB - 1).split('\n')];
  }
  const cut = restA.indexOf('\n', fromA);
  if (cut === -1) return [restA.split('\n'), restB.split('\n')];
  return [restA.slice(0, cut).split('\n'), restB.slice(0, fromB + cut - fromA).split('\n')];
}

// [added, removed] of the diff of two texts, as counted from diffLines of their lines.
function diffTextCounts(oldText, newText) {
  const [oldMid, newMid] = middleLines(oldText, newText);
  let added = 0;
  let removed = 0;
  for (const [mark] of diffLines(oldMid, newMid)) {
    if (mark === '+') added += 1;
    else if (mark === '-') removed += 1;
  }
  return [added, removed];
}

function diffRow(mark, text) {
  const row = el('div', mark === '+' ? 'add' : mark === '-' ? 'del' : 'same');
  row.textContent = mark + ' ' + text;
  return row;
}

// The rows of a diff; runs of unchanged lines keep three lines next to a change and fold the
// rest: [mark, line] rows and [null, n] for n folded lines.
function diffFold(lines) {
  const rows = [];
  let at = 0;
  while (at < lines.length) {
    if (lines[at][0] !== ' ') {
      rows.push(lines[at]);
      at += 1;
      continue;
    }
    let end = at;
    while (end < lines.length && lines[end][0] === ' ') end += 1;
    const before = at === 0 ? 0 : PANEL_DIFF_CONTEXT;
    const after = end === lines.length ? 0 : PANEL_DIFF_CONTEXT;
    const run = end - at;
    if (run > before + after + 1) {
      for (let k = at; k < at + before; k += 1) rows.push(lines[k]);
      rows.push([null, run - before - after]);
      for (let k = end - after; k < end; k += 1) rows.push(lines[k]);
    } else {
      for (let k = at; k < end; k += 1) rows.push(lines[k]);
    }
    at = end;
  }
  return rows;
}

// The view of folded rows.
function diffView(rows) {
  const box = el('div', 'diff');
  for (const [mark, text] of rows) {
    if (mark !== null) {
      box.appendChild(diffRow(mark, text));
      continue;
    }
    const fold = el('div', 'fold');
    fold.textContent = t('panel.unchanged', { n: text });
    box.appendChild(fold);
  }
  return box;
}

// The diff of a change record: a written file against its previous text, an edit's snippets.
function recordDiff(rec) {
  return diffLines(textLines(rec.old), textLines(rec.new));
}
