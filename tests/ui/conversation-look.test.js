// The conversation's look in the three languages at a wide and a narrow window: a turn with code,
// a table, steps, a diff, a question card and the working row. Nothing may stick out of the
// message area or the composer; the screenshots are kept for a person to look at.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { artifactPath } = require('./harness.js');
const { pageSuite, openAt, openChat, emit } = require('./page.js');

const suite = pageSuite();
const ev = (kind, text) => ({ t: 'event', session: 'S', kind, text: typeof text === 'string' ? text : JSON.stringify(text) });

const EVENTS = [
  ev('user', 'Make the build green and tell me what changed in `src/main.rs`'),
  ev('thinking', 'The build fails at link time.'),
  ev('tool_call', 'exec({"command":"cargo build --release --all-features --target x86_64-unknown-linux-gnu"})'),
  ev('tool_result', 'error[E0425]: cannot find value `x` in this scope'),
  ev('step', { id: 'e1', name: 'Edit', title: 'Edit(src/main.rs)', path: 'src/main.rs', old: 'fn main() {\n    println!("{}", x);\n}', new: 'fn main() {\n    let x = 1;\n    println!("{}", x);\n}', added: 1, removed: 0 }),
  ev('step_done', { id: 'e1', text: 'edited' }),
  ev('text', 'Fixed: `src/main.rs:2` now defines **x**.\n\n```rust\nfn main() {\n    let x = 1; // the missing value\n    println!("{}", x);\n}\n```\n\n| file | lines | a long column heading that wraps |\n|--|--:|--|\n| src/main.rs | +1 | https://example.com/a/very/long/address/that/should/not/push/the/page/wider/than/it/is |\n\n- first point\n  - nested point'),
  ev('question', { id: 'q', questions: [{ header: 'Tests', question: 'Run the whole test suite now?', options: [{ label: 'Yes, all of them', description: 'takes about two minutes' }, { label: 'Only the fast ones' }] }] }),
];

const SIZES = [[1180, 780], [560, 420]];

for (const lang of ['zh', 'fr', 'en']) {
  test(`the conversation in ${lang} stays inside the window at both sizes`, async () => {
    for (const [width, height] of SIZES) {
      const { page, context, problems } = await openChat(suite, { lang, stats: { enabled: true, fields: { tokens: true, time: true } } },
        { waitFor: 'is_running', viewport: { width, height } });
      await page.evaluate(() => {
        current = 'S';
        sessions = [{ id: 'S', title: 'Build', running: true }];
        resetChat();
      });
      for (const event of EVENTS) await emit(page, 'qavo-chat', JSON.stringify(event));
      await page.evaluate(() => setWorking(true));
      await page.clock.runFor(2000);
      const overflow = await page.evaluate(() => {
        const out = [];
        for (const box of document.querySelectorAll('#msgs, .dock, .composer, .ctrl')) {
          if (box.scrollWidth > box.clientWidth + 1) out.push(`${box.id || box.className} ${box.scrollWidth}>${box.clientWidth}`);
        }
        const list = document.getElementById('msgs').getBoundingClientRect();
        for (const item of document.querySelectorAll('#msgs > *')) {
          const r = item.getBoundingClientRect();
          if (r.right > list.right + 1 || r.left < list.left - 1) out.push(`${item.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
        }
        return out;
      });
      await page.screenshot({ path: artifactPath(`conversation-${lang}-${width}x${height}.png`) });
      // The top of the same conversation: the question, the steps and the diff.
      await page.evaluate(() => {
        follow = false;
        for (const card of document.querySelectorAll('details.cc')) card.open = true;
        document.getElementById('msgs').scrollTop = 0;
      });
      await page.screenshot({ path: artifactPath(`conversation-${lang}-${width}x${height}-top.png`) });
      assert.deepEqual(overflow, [], `${lang} ${width}x${height}`);
      await context.close();
      assert.deepEqual(problems, []);
    }
  });
}
