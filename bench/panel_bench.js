// Side panel benchmark, run by hand: node bench/panel_bench.js (after building qv_assets and
// installing tests/ui's packages). A panel of 400 records (200 changes of 2,000-line files, 200
// command outputs of 100 KB): opening each tab with its newest card, against a bare floor that
// builds the same visible rows as plain text in the same headless Chromium. Min and median of 5.
// An opening is timed to its first paint: the script and the layout it forces, then the work of
// the frame that follows (its style, layout and paint, timed from the frame's callback to the
// task after it, so the wait for the frame is not counted). The script's part alone is shown
// too. Each timed opening follows the other tab's; the panel's and the floor's runs take turns,
// and each side first opens the tab once more untimed, as the floor builds into the panel's
// body. The same tab drawn again at once is timed too. The page's clock is the real one, for
// times finer than a millisecond.
// Also the line diff of two 1,400-line texts with every line changed (the full table).
'use strict';

const path = require('node:path');
const { startHarness } = require(path.join(__dirname, '..', 'tests', 'ui', 'harness.js'));
const { withPrefs } = require(path.join(__dirname, '..', 'tests', 'ui', 'page.js'));

const RUNS = 5;

function stats(times) {
  const sorted = times.slice().sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)] };
}

async function main() {
  const harness = await startHarness();
  const { page } = await harness.open({ storage: withPrefs({ lastFolder: '/w/p', folders: ['/w/p'] }) });
  await page.waitForFunction(() => typeof drawPanel === 'function');
  await page.evaluate(() => {
    const file = (n, tag) => Array.from({ length: 2000 }, (_, i) => `${tag} ${n} line ${i} ${'x'.repeat(40)}`).join('\n');
    const out = (n) => Array.from({ length: 1700 }, (_, i) => `output ${n} line ${i} ${'y'.repeat(45)}`).join('\n').slice(0, 102400);
    for (let i = 0; i < 200; i += 1) {
      const old = file(i, 'f');
      const lines = old.split('\n');
      lines[1000] = 'changed in the middle';
      activity.push({ tool: 'fs_write', root: '/w/p', path: `src/file_${i}.ts`, old, new: lines.join('\n'), ok: true, at: 1000 + 2 * i });
      activity.push({ tool: 'exec', root: '/w/p', command: `npm run step-${i}`, code: 0, stdout: out(i), ok: true, at: 1001 + 2 * i });
    }
    // The floor: each card's header as one line of text with every word the card shows (its
    // buttons' labels too), the changes tab's "undo all" bar, and the newest card's visible body:
    // a change's folded rows, an output's text.
    window.__floor = (tab) => {
      const body = E('pbody');
      const box = document.createElement('div');
      const recs = activity.filter((r) => (tab === 'changes') === (r.tool === 'fs_write')).reverse();
      const buttons = `${editorLabel()} ${t('panel.undo')}`;
      if (tab === 'changes') {
        const bar = document.createElement('div');
        bar.textContent = t('panel.undoAll', { n: recs.length });
        box.appendChild(bar);
      }
      recs.forEach((r, i) => {
        const row = document.createElement('div');
        row.textContent = tab === 'changes' ? `${r.path} rewritten +1 −1 12:00 ${buttons}` : `${r.command} ✓ 0 12:00:00`;
        box.appendChild(row);
        if (i === 0) {
          const text = document.createElement('pre');
          if (tab === 'changes') {
            const old = r.old.split('\n');
            const now = r.new.split('\n');
            text.textContent = [t('panel.unchanged', { n: 997 }), ...old.slice(997, 1000).map((l) => '  ' + l), '- ' + old[1000],
              '+ ' + now[1000], ...now.slice(1001, 1004).map((l) => '  ' + l), t('panel.unchanged', { n: 996 })].join('\n');
          } else {
            text.textContent = r.stdout;
          }
          box.appendChild(text);
        }
      });
      body.replaceChildren(box);
      return body.offsetHeight;
    };
    window.__ours = (tab) => {
      showTab(tab);
      return E('pbody').offsetHeight;
    };
    // [the script's part, the next frame's part] of one opening, in milliseconds.
    window.__open = (fn, tab) => new Promise((resolve) => {
      const start = performance.now();
      window[fn](tab);
      const script = performance.now() - start;
      requestAnimationFrame(() => {
        const frame = performance.now();
        setTimeout(() => resolve([script, performance.now() - frame]), 0);
      });
    });
    setPanel(true);
  });
  const results = {};
  const open = (fn, tab) => page.evaluate(([f, t]) => window.__open(f, t), [fn, tab]);
  // The first opening of each tab builds its cards and works out every change's line counts.
  for (const tab of ['changes', 'output']) {
    const [script, frame] = await open('__ours', tab);
    results[`${tab} panel first`] = { min: script + frame, median: script + frame };
  }
  const ratios = {};
  for (const tab of ['changes', 'output']) {
    const other = tab === 'changes' ? 'output' : 'changes';
    const runs = { __ours: { painted: [], script: [], again: [] }, __floor: { painted: [], script: [], again: [] } };
    for (let run = 0; run < RUNS + 1; run += 1) {
      for (const kind of ['__ours', '__floor']) {
        await open(kind, tab);
        await open(kind, other);
        const [script, frame] = await open(kind, tab);
        const [againScript, againFrame] = await open(kind, tab);
        // The first run of each warms up.
        if (!run) continue;
        runs[kind].painted.push(script + frame);
        runs[kind].script.push(script);
        runs[kind].again.push(againScript + againFrame);
      }
    }
    for (const [kind, who] of [['__ours', 'panel'], ['__floor', 'floor']]) {
      results[`${tab} ${who}`] = stats(runs[kind].painted);
      results[`${tab} ${who} script only`] = stats(runs[kind].script);
      results[`${tab} ${who} drawn again`] = stats(runs[kind].again);
    }
    ratios[tab] = {
      painted: stats(runs.__ours.painted.map((ms, i) => ms / runs.__floor.painted[i])),
      script: stats(runs.__ours.script.map((ms, i) => ms / runs.__floor.script[i])),
      again: stats(runs.__ours.again.map((ms, i) => ms / runs.__floor.again[i])),
    };
  }
  const diff = [];
  for (let run = 0; run < RUNS; run += 1) {
    diff.push(await page.evaluate(() => {
      const a = Array.from({ length: 1400 }, (_, i) => `a ${i % 97}`);
      const b = Array.from({ length: 1400 }, (_, i) => `b ${i % 89}`).map((l, i) => (i % 3 ? l : `a ${i % 97}`));
      const start = performance.now();
      diffLines(a, b);
      return performance.now() - start;
    }));
  }
  results['diffLines 1,400 × 1,400'] = stats(diff);
  for (const [name, { min, median }] of Object.entries(results)) {
    console.log(`${name.padEnd(36)} min ${min.toFixed(1)} ms  median ${median.toFixed(1)} ms`);
  }
  // Each run's panel time over the floor's of the same run, as the machine's load moves both.
  for (const tab of ['changes', 'output']) {
    const { painted, script, again } = ratios[tab];
    console.log(`${tab}: panel / floor per run, min ${painted.min.toFixed(2)} median ${painted.median.toFixed(2)} to the first paint `
      + `(goal: at most 1.5); script only ${script.min.toFixed(2)} / ${script.median.toFixed(2)}; drawn again ${again.min.toFixed(2)} / ${again.median.toFixed(2)}`);
  }
  await harness.stop();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
