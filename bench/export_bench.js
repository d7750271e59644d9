// Export of a long conversation in the page, side by side with its floor, in one headless
// Chromium: `toMarkdown` against joining the same texts and headings (with their times), `toHtml` against joining
// the same texts rendered once by the page's Markdown renderer. 2,000 messages with code and
// tables and 4,000 tool calls; each measure is the min and median of 5 runs. Goal: within 1.5x.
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

async function main() {
  const harness = await startHarness();
  try {
    const { page, context } = await harness.open({ storage: { 'qavo-privacy': '2026-11-16', 'qavo-prefs': JSON.stringify({ look: 'official', lang: 'en' }) } });
    await page.waitForFunction(() => typeof toMarkdown === 'function');
    const result = await page.evaluate((events) => {
      const conv = { title: 'Long build', folder: '/home/me/proj' };
      const render = typeof md === 'function' ? md : answerHtml;
      const floors = {
        markdown: () => {
          const out = [];
          let who = '';
          for (const r of events) {
            const speaker = r.kind === 'user' ? 'You' : 'Claude';
            if (speaker !== who) { who = speaker; out.push(`## ${speaker} · ${exportTime(r.at)}`, ''); }
            out.push(r.text, '');
          }
          return out.join('\n');
        },
        html: () => events.map((r) => (r.kind === 'text' ? `<div class="m ai">${render(r.text)}</div>` : `<div>${escHtml(r.text)}</div>`)).join('\n'),
      };
      const subjects = { markdown: () => toMarkdown(conv.title, conv, events), html: () => toHtml(conv.title, conv, events) };
      const runs = (fn) => {
        fn();
        const times = [];
        for (let i = 0; i < 5; i += 1) {
          const start = performance.now();
          fn();
          times.push(performance.now() - start);
        }
        times.sort((a, b) => a - b);
        return { min: times[0], median: times[2] };
      };
      const out = {};
      for (const name of ['markdown', 'html']) out[name] = { subject: runs(subjects[name]), floor: runs(floors[name]) };
      out.md = typeof md === 'function' ? 'the page renderer' : 'the plain-text stand-in (no renderer in this page yet)';
      return out;
    }, conversation());
    const events = conversation();
    console.log(`${events.length} records, ${events.filter((e) => e.kind === 'tool_call').length} tool calls; Markdown renderer: ${result.md}`);
    for (const name of ['markdown', 'html']) {
      const { subject, floor } = result[name];
      const ratio = subject.median / floor.median;
      console.log(`${name.padEnd(8)} export min ${subject.min.toFixed(1)} ms median ${subject.median.toFixed(1)} ms · floor min ${floor.min.toFixed(1)} ms median ${floor.median.toFixed(1)} ms · ${ratio.toFixed(2)}x ${ratio <= 1.5 ? '(goal met)' : '(over the 1.5x goal)'}`);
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
