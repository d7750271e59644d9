// Export of a long conversation in the page, side by side with its floor, in one headless
// Chromium: `toMarkdown` against joining the same lines and headings (with their times),
// `toHtml` against joining the same texts rendered once by the page's Markdown renderer (its
// nodes made markup in one pass). 2,000 messages with code and tables and 4,000 tool calls.
// Goal: within 1.5x.
//
// A Markdown export takes a few milliseconds, about as long as a collection of the heap or a
// moment of a busy machine, so after warm-up calls each sample is about SAMPLE_MS of calls per
// side, spread over batches of ours and the floor's in turn, the heap collected before each
// batch. Each measure is the min and median over 5 samples, per call.
//
//   cmake --build --preset dev --target qv_assets && node bench/export_bench.js
'use strict';

const path = require('node:path');
const { startHarness } = require(path.join(__dirname, '..', 'tests', 'ui', 'harness.js'));

function conversation() {
  const events = [];
  let at = 1765360800;
  for (let i = 0; i < 1000; i += 1) {
    events.push({ id: events.length, at: at++, kind: 'user', text: `Question ${i}: why does step ${i} fail with \`exit 2\`?` });
    events.push({ id: events.length, at: at++, kind: 'tool_call', text: `exec({"command":"make test-${i}"})` });
    events.push({ id: events.length, at: at++, kind: 'tool_call', text: `fs_read({"path":"src/module_${i}.c"})` });
    if (i % 10 === 0) events.push({ id: events.length, at: at++, kind: 'tool_error', text: `make: *** [test-${i}] Error 2\n`.repeat(3) });
    for (let k = 0; k < 2; k += 1) events.push({ id: events.length, at: at++, kind: 'tool_call', text: `fs_search({"pattern":"fn_${i}_${k}"})` });
    events.push({ id: events.length, at: at++, kind: 'text', text: `The build fails at step ${i}.\n\n\`\`\`c\nint main(void) {\n  return run(${i});\n}\n\`\`\`\n\n| file | lines |\n|---|---|\n| a.c | ${i} |\n| b.c | ${i * 2} |\n\nFix **this** and run \`make\` again.` });
  }
  return events;
}

const RUNS = 5;
const SAMPLE_MS = 600;
const BATCHES = 6;
const WARM_MS = 1000;

function stats(times) {
  const sorted = times.slice().sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)] };
}

async function main() {
  const harness = await startHarness();
  try {
    const { page, context } = await harness.open({ storage: { 'qavo-privacy': '2026-11-16', 'qavo-prefs': JSON.stringify({ look: 'official', lang: 'en' }) } });
    await page.waitForFunction(() => typeof toMarkdown === 'function');
    const cdp = await context.newCDPSession(page);
    const { same, renderer } = await page.evaluate((events) => {
      const conv = { title: 'Long build', folder: '/home/me/proj' };
      const render = typeof md === 'function' ? md : null;
      const steps = events.filter((r) => r.kind === 'tool_call').map((r) => r.text);
      // The markup of every rendered answer in one pass of the serializer, and the other
      // records escaped: the least any web page of these records costs.
      const htmlFloor = () => {
        const plain = [];
        const answers = document.createElement('div');
        for (const r of events) {
          if (r.kind !== 'text') plain.push(`<div>${escHtml(r.text)}</div>`);
          else if (render) {
            const holder = document.createElement('div');
            holder.className = 'm ai';
            holder.appendChild(render(r.text));
            answers.appendChild(holder);
          } else plain.push(`<div class="m ai"><p>${escHtml(r.text)}</p></div>`);
        }
        return plain.join('\n') + answers.innerHTML;
      };
      // The Markdown writes a step as its line (the label of the call, or the start of the
      // error, as inline code), not the record's text: the floor joins those lines, made
      // beforehand like every other text it joins, steps in a row without blank lines between.
      const lines = events.map((r) => (r.kind === 'tool_call' ? `- 🔧 ${inlineCode(toolLine(r.text))}`
        : r.kind === 'tool_error' ? `  - ⚠️ ${inlineCode(r.text.slice(0, 300))}` : r.text));
      const markdownFloor = () => {
        const out = [];
        let who = '';
        for (let i = 0; i < events.length; i += 1) {
          const r = events[i];
          const speaker = r.kind === 'user' ? 'You' : 'Claude';
          if (speaker !== who) { who = speaker; out.push(`## ${speaker} · ${exportTime(r.at)}`, ''); }
          out.push(lines[i]);
          const next = events[i + 1];
          if (!(next && (r.kind === 'tool_call' || r.kind === 'tool_error') && (next.kind === 'tool_call' || next.kind === 'tool_error'))) out.push('');
        }
        return out.join('\n');
      };
      // The floor writes what the export writes below its head, or it is no floor of it.
      const same = toMarkdown(conv.title, conv, events).split('\n').slice(4).join('\n') === markdownFloor();
      window.__bench = {
        // The step lines of the calls alone, made as the export makes them (each input read and
        // its label written): work the export does and the floor does not, shown to tell how
        // much of the gap it is.
        markdown: { ours: () => toMarkdown(conv.title, conv, events), floor: markdownFloor, labels: () => { const forms = stepForms(); const out = []; for (const s of steps) { pushCallStep(out, s, forms); out.push('\n'); } return out.join(''); } },
        html: { ours: () => toHtml(conv.title, conv, events), floor: htmlFloor },
        // Runs one side `n` times and answers the time of one call; the lengths are kept so
        // that no call can be left out.
        run(name, side, n) {
          const fn = this[name][side];
          let kept = 0;
          const start = performance.now();
          for (let i = 0; i < n; i += 1) kept += fn().length;
          const ms = (performance.now() - start) / n;
          this.kept = kept;
          return ms;
        },
        // Warm-up calls of both sides for about `ms`, then the number of calls of the slower
        // side that last about `sample` ms.
        calibrate(name, ms, sample) {
          const until = performance.now() + ms;
          let slowest = 0;
          do {
            slowest = Math.max(this.run(name, 'ours', 1), this.run(name, 'floor', 1));
          } while (performance.now() < until);
          // The last round, past the first compilations, sizes the batch.
          return Math.max(1, Math.round(sample / Math.max(slowest, 0.001)));
        },
      };
      return { same, renderer: render ? 'the page renderer' : 'a plain-text stand-in (no renderer in this page)' };
    }, conversation());
    const events = conversation();
    console.log(`${events.length} records, ${events.filter((e) => e.kind === 'tool_call').length} tool calls; Markdown renderer: ${renderer}`);
    if (!same) console.log('the Markdown floor does not write the text of the export: its figures are no floor');
    // One batch of calls of one side after a collection of the heap; the time of one call.
    const batch = async (name, side, n) => {
      await cdp.send('HeapProfiler.collectGarbage');
      return page.evaluate(([a, b, c]) => window.__bench.run(a, b, c), [name, side, n]);
    };
    await cdp.send('HeapProfiler.enable');
    for (const name of ['markdown', 'html']) {
      const n = await page.evaluate(([a, b, c]) => window.__bench.calibrate(a, b, c), [name, WARM_MS, SAMPLE_MS / BATCHES]);
      const sides = name === 'markdown' ? ['ours', 'floor', 'labels'] : ['ours', 'floor'];
      const times = Object.fromEntries(sides.map((side) => [side, []]));
      for (let run = 0; run < RUNS; run += 1) {
        // A sample is spread over BATCHES rounds of one batch a side, so that all sides meet the
        // same load of the machine; each round starts with the next side in turn.
        const sum = Object.fromEntries(sides.map((side) => [side, 0]));
        for (let b = 0; b < BATCHES; b += 1) {
          const first = (run + b) % sides.length;
          for (const side of sides.slice(first).concat(sides.slice(0, first))) sum[side] += await batch(name, side, n);
        }
        for (const side of sides) times[side].push(sum[side] / BATCHES);
      }
      const ours = stats(times.ours);
      const floor = stats(times.floor);
      const ratio = ours.median / floor.median;
      console.log(`${name.padEnd(8)} export min ${ours.min.toFixed(2)} ms median ${ours.median.toFixed(2)} ms · floor min ${floor.min.toFixed(2)} ms median ${floor.median.toFixed(2)} ms · ${ratio.toFixed(2)}x (min ${(ours.min / floor.min).toFixed(2)}x; ${n * BATCHES} calls a sample) ${ratio <= 1.5 ? '(goal met)' : '(over the 1.5x goal)'}`);
      if (times.labels) {
        const labels = stats(times.labels);
        console.log(`         of which the step lines of the calls alone min ${labels.min.toFixed(2)} ms median ${labels.median.toFixed(2)} ms · ${(labels.median / floor.median).toFixed(2)}x the floor`);
      }
    }
    await context.close();
  } finally {
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
