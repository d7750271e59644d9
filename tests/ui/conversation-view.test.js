// The conversation view: tool labels, diffs, the steps line and the end of a turn, one history
// drawn live and from history alike, the folding and advice thresholds, the working row, and
// history pages (older pages keep the place; a page for a closed conversation is ignored).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { NOW, pageSuite, openAt, openChat, calls, emit } = require('./page.js');

const suite = pageSuite();
const chat = (page, payload) => emit(page, 'qavo-chat', JSON.stringify(payload));
const ev = (session, kind, text) => ({ t: 'event', session, kind, text: typeof text === 'string' ? text : JSON.stringify(text) });

// A conversation as the server keeps it: a question, steps of every sort, a diff, a reply, a card.
const S = 'sess-0001';
const FIXTURE = [
  ['user', 'Fix the build'],
  ['thinking', 'Look at **the** file'],
  ['tool_call', 'fs_read({"path":"src/a.rs","offset":10})'],
  ['tool_result', 'fn main() {}'],
  ['tool_call', 'fs_edit({"path":"src/a.rs"})'],
  ['tool_result', 'ok'],
  ['step', { id: 's1', name: 'Edit', title: 'Edit(src/b.rs)', path: 'src/b.rs', old: 'a\nb', new: 'a\nc', added: 1, removed: 1 }],
  ['step_done', { id: 's1', text: 'done' }],
  ['text', 'Done: see `src/a.rs:3`\n\n| k | v |\n|--|--|\n| a | 1 |'],
  ['question', { id: 'q1', questions: [{ question: 'Go on?', options: [{ label: 'Yes' }, { label: 'No' }] }] }],
  ['stats', { input: 100, output: 50, ms: 61000, context: 1200 }],
];

test('toolLine: every device tool and the fallbacks', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const cases = [
    ['fs_read({"path":"a.rs","offset":5})', 'Read a.rs from line 5'],
    ['fs_read({"path":"a.rs"})', 'Read a.rs'],
    ['fs_edit({"path":"a.rs"})', 'Edit a.rs'],
    ['fs_write({"path":"a.rs"})', 'Write a.rs'],
    ['fs_search({"pattern":"x","path":"src"})', 'Search for “x” in src'],
    ['fs_search({"pattern":"x"})', 'Search for “x”'],
    ['fs_glob({"pattern":"*.rs","path":"src"})', 'Find files *.rs in src'],
    ['fs_list({})', 'List .'],
    ['exec({"command":"make","background":true})', 'Run in background make'],
    ['exec({"cmd":"git","args":["log","-1"]})', 'Run git log -1'],
    ['read_bytes({"path":"p.png"})', 'View p.png'],
    ['browser_open({"url":"https://x.io"})', 'Open page https://x.io'],
    ['browser_read({"scroll":true})', 'Scroll and read the page'],
    ['browser_read({})', 'Read the page'],
    ['browser_click({"ref":4})', 'Click [4]'],
    ['browser_type({"ref":2,"text":"' + 'x'.repeat(50) + '"})', `Type “${'x'.repeat(40)}” into [2]`],
    ['browser_screenshot({})', 'Page screenshot'],
    ['browser_close({})', 'Close the browser'],
    ['screen_capture({})', 'Look at the screen'],
    ['job_output({"job":3})', 'Check background job 3'],
    ['job_kill({"job":3})', 'Stop background job 3'],
    ['github__create_issue__v2({"x":1})', 'MCP github：create_issue'],
    ['other_tool({"x":1})', 'other_tool'],
    ['fs_read(not json)', 'Read '],
    ['no parentheses', 'no parentheses'],
    ['bad name!({})', 'bad name!({})'],
  ];
  const got = await page.evaluate((list) => list.map(([raw]) => toolLine(raw)), cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
  await context.close();
  assert.deepEqual(problems, []);
});

test('the label of a call of one text field, looked up by tool and field, is what toolWords says of it', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const tools = ['fs_read', 'fs_edit', 'fs_write', 'fs_search', 'fs_glob', 'fs_list', 'exec', 'read_bytes', 'browser_open', 'browser_read',
    'browser_click', 'browser_type', 'browser_screenshot', 'browser_close', 'screen_capture', 'job_output', 'job_kill', 'github__x', 'other_tool',
    'constructor', 'toString', '__proto__', 'hasOwnProperty'];
  const fields = ['path', 'pattern', 'command', 'cmd', 'args', 'background', 'offset', 'url', 'scroll', 'ref', 'text', 'job', 'x', '',
    'constructor', '__proto__', 'toString'];
  const values = ['a', 'src/a b.c', 'x'.repeat(60), '{p}', 'é 中 🙂', 'true', '3'];
  const wrong = await page.evaluate(([tried, triedKeys, texts]) => {
    // Every entry of the table and names and fields it does not hold.
    const names = new Set([...Object.keys(ONE_FIELD_LABELS), ...tried]);
    const keys = new Set([...Object.values(ONE_FIELD_LABELS).flatMap((entry) => Object.keys(entry)), ...triedKeys]);
    const bad = [];
    for (const name of names) {
      for (const field of keys) {
        const label = oneFieldLabel(name, field);
        if (!label) continue;
        for (const value of texts) {
          const args = {};
          args[field] = value;
          const words = toolWords({ name, args });
          const vars = Array.isArray(words) ? words[1] : null;
          const same = Array.isArray(words) && words.length === 2 && words[0] === label[0]
            && Object.keys(vars).length === 1 && vars[label[1]] === value;
          if (!same) bad.push(`${name}.${field}=${value}: ${JSON.stringify(words)} / ${JSON.stringify(label)}`);
        }
      }
    }
    return bad;
  }, [tools, fields, values]);
  assert.deepEqual(wrong, []);
  await context.close();
  assert.deepEqual(problems, []);
});

test('a call input read without a full parse gives what the parse gives, for odd inputs and every mix of their pieces', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const odd = [
    '{"path":"a"}', ' \t{ "path" :\n"a" }\r\n', '{"path":"a\\"b"}', '{"path":"\\u0041"}', '{"path":"tab\there"}',
    '{"path":"é🙂 中"}', '{"path":"\ud800x"}', '{"path":"a","path":"b"}', '{"path":"a","path":5}', '{"__proto__":"x"}',
    '{"__proto__":{"path":"p"}}', '{"path":"a","__proto__":{"path":"p"}}', '{"a":{"path":"x"}}', '{"args":["-1"]}',
    '{"offset":5}', '{"offset":-0}', '{"offset":1.5e3}', '{"offset":1E-2}', '{"offset":01}', '{"offset":1.}',
    '{"offset":.5}', '{"offset":+1}', '{"offset":-}', '{"offset":1e}', '{"offset":123456789012345678901234567890}',
    '{"x":true,"y":false,"z":null}', '{"a":1,"b":2,"c":3,"d":4}', '{"a":1,"b":2,"a":3}', '{"a":1,}', '{,}', '{}',
    ' {} ', '', ' ', 'not json', '{"a":1}}', '{"a":1} x', '[1]', '"s"', '5', 'null', '{"a" 1}', '{"a":tru}',
    '{"a":nulls}', '{"a":True}', '{"k\\n":1}', '{"":1}', '{"constructor":"c"}', '{"toString":"t","hasOwnProperty":1}',
    '{\u00a0"a":1}', '{"a":1}\u2028', '{"a":"x)"}', '{"a":"x"})(', '{"a":"\u0000"}', "{'a':1}", '{a:1}',
  ];
  const calls = odd.map((input) => `fs_read(${input})`).concat(['fs-read_2({"path":"a"})', 'a b({"path":"a"})', '({"path":"a"})', 'x({"path":"a"}', 'x{"path":"a"})']);
  // Every mix of a few fields, separators and ends: the pieces the reader's grammar is made of.
  const fields = ['"path":"a"', ' "path" : "b" ', '"offset":7', '"offset":-0.5e+1', '"scroll":true', '"x":null', '"y":false',
    '"p\\"":"q"', '"n":{}', '"path":"a\\nb"', '"z":01', '"__proto__":"z"', ''];
  for (const a of fields) {
    for (const b of fields) {
      for (const sep of [',', ' ,\n', ',,']) {
        for (const [open, close] of [['{', '}'], [' { ', ' } '], ['{', ''], ['', '}']]) calls.push(`exec(${open}${a}${sep}${b}${sep}${a}${close})`);
      }
    }
  }
  const wrong = await page.evaluate((list) => {
    const TOOL_CALL = /^([A-Za-z0-9_-]+)\(([\s\S]*)\)$/;
    const parse = (raw) => {
      const match = TOOL_CALL.exec(raw);
      if (!match) return null;
      let args;
      try { args = JSON.parse(match[2]); } catch (error) { args = undefined; }
      return { name: match[1], args: isRecord(args) ? args : {} };
    };
    const same = (a, b) => {
      if (a === null || b === null) return a === b;
      const ka = Object.getOwnPropertyNames(a.args).sort();
      const kb = Object.getOwnPropertyNames(b.args).sort();
      return a.name === b.name && Object.getPrototypeOf(a.args) === Object.getPrototypeOf(b.args)
        && ka.join('\n') === kb.join('\n') && ka.every((k) => Object.is(a.args[k], b.args[k]) || (typeof a.args[k] === 'object' && JSON.stringify(a.args[k]) === JSON.stringify(b.args[k])));
    };
    return list.filter((raw) => !same(toolCall(raw), parse(raw)));
  }, calls);
  assert.deepEqual(wrong, []);
  await context.close();
  assert.deepEqual(problems, []);
});

test('stepDiff: context, changed runs and the edge cases', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const got = await page.evaluate(() => [
    stepDiff('a\nb', 'a\nb'),
    stepDiff('', 'x'),
    stepDiff('1\n2\n3\n4\n5\nold\n6\n7\n8\n9', '1\n2\n3\n4\n5\nnew\nnew2\n6\n7\n8\n9'),
    stepDiff('x\ny', ''),
    Array.from(diffNode('a', 'b').children).map((row) => `${row.className}|${row.textContent}`),
  ]);
  assert.deepEqual(got, [
    [],
    [['+', 'x']],
    [[' ', '3'], [' ', '4'], [' ', '5'], ['-', 'old'], ['+', 'new'], ['+', 'new2'], [' ', '6'], [' ', '7'], [' ', '8']],
    [['-', 'x'], ['-', 'y']],
    ['del|- a', 'add|+ b'],
  ]);
  await context.close();
  assert.deepEqual(problems, []);
});

test('steps line, step cards and the end of a turn with its changes card', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const got = await page.evaluate(() => {
    render('user', 'go');
    render('tool_call', 'exec({"command":"ls"})');
    render('tool_call', 'fs_read({"path":"a"})');
    render('tool_call', 'fs_read({"path":"b"})');
    render('tool_call', 'fs_write({"path":"c.txt"})');
    render('web_search', '{"query":"q"}');
    render('agent', '{"id":"g","description":"sub"}');
    render('tool_call', 'screen_capture({})');
    render('step', '{"id":"k","name":"Bash","title":"Bash(ls -la)","command":"ls -la"}');
    render('step', '{"id":"e","name":"Edit","title":"Edit(x.rs)","path":"x.rs","old":"1","new":"2","added":3,"removed":1}');
    const running = document.querySelector('.steps > summary').textContent;
    render('step_done', '{"id":"k","text":"' + 'l1\\nl2\\nl3\\nl4' + '","lines":9}');
    render('step_done', '{"id":"never"}');
    render('stats', '{"ms":4000}');
    const block = document.querySelector('.steps');
    const card = document.querySelector('details.cc[data-k="run"]');
    const edit = document.querySelector('details.cc[data-k="edit"]');
    return {
      running,
      closed: [block.open, block.querySelector('summary').textContent],
      card: [card.className, card.querySelector('.ccn').textContent, card.querySelector('.cca').textContent, card.querySelector('.ccsum').textContent,
        card.querySelector('.cccmd').textContent, card.querySelector('.ccout').textContent],
      edit: [edit.className, edit.querySelector('.ccdiff').textContent],
      changes: [document.querySelector('.turnchanges').textContent, document.querySelector('.turnchanges').title],
    };
  });
  assert.equal(got.running, 'ran 2 command(s) · read 2 time(s) · edited 2 time(s) · 1 web step(s) · 1 subagent(s) · 1 other step(s)');
  assert.deepEqual(got.closed, [false, 'ran 2 command(s) · read 2 time(s) · edited 2 time(s) · 1 web step(s) · 1 subagent(s) · 1 other step(s) · took 4.0s']);
  assert.deepEqual(got.card, ['tool cc', 'Bash', '(ls -la)', 'l1\nl2\nl3\n… +6 lines', '$ ls -la', 'l1\nl2\nl3\nl4\n… +5 lines']);
  // A step whose turn ended without its end stops running.
  assert.deepEqual(got.edit, ['tool cc', '- 1+ 2']);
  assert.deepEqual(got.changes, ['Changed 2 file(s) +3 −1 ›', 'c.txt\nx.rs']);
  await context.close();
  assert.deepEqual(problems, []);
});

test('one conversation drawn live and drawn from history gives the same nodes', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const shape = () => page.evaluate(() => {
    const copy = document.getElementById('msgs').cloneNode(true);
    for (const when of copy.querySelectorAll('time')) when.remove();
    for (const row of copy.querySelectorAll('.liverow')) row.remove();
    return copy.innerHTML;
  });
  await page.evaluate((s) => {
    current = s;
    resetChat();
  }, S);
  for (const [kind, text] of FIXTURE) await chat(page, ev(S, kind, text));
  await page.clock.runFor(20);
  const liveShape = await shape();
  // Still running, so its open question card stays open when drawn from history.
  await page.evaluate((s) => {
    sessions = [{ id: s, title: 'Build', running: true }];
    openConv(s);
  }, S);
  assert.deepEqual((await calls(page, 'control')).pop(), { msg: { t: 'chat_history', session: S, before: null } });
  await chat(page, { t: 'history', session: S, more: true, before: null,
    events: FIXTURE.map(([kind, text], i) => ({ id: 100 + i, at: NOW / 1000 - 60, kind, text: typeof text === 'string' ? text : JSON.stringify(text) })) });
  const historyShape = await shape();
  // The history page has a "more" button on top; the rest is the same.
  assert.equal(historyShape.replace(/^<button class="ghost small more"[^>]*>[^<]*<\/button>/, ''), liveShape.replace(/ live/g, ''));
  assert.match(liveShape, /<table>/);
  assert.match(liveShape, /class="qcard"/);
  assert.equal(await page.evaluate(() => oldestId), 100);
  await context.close();
  assert.deepEqual(problems, []);
});

test('filters and thresholds: interrupted texts, folding at 12 lines and 1,200 characters, the context advice once per crossing', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const got = await page.evaluate(() => {
    resetChat();
    render('error', '  [Request interrupted by user]');
    renderAt = 1765000000;
    render('text', '[Request interrupted by user for tool use]');
    renderAt = 0;
    const nothing = document.getElementById('msgs').children.length;
    const folds = ['a\n'.repeat(11) + 'a', 'a\n'.repeat(12) + 'a', 'x'.repeat(1200), 'x'.repeat(1201)].map((text) => {
      render('user', text);
      return [...document.querySelectorAll('.m.user')].pop().classList.contains('folded');
    });
    const advice = [129999, 130000, 140000].map((context) => {
      render('stats', JSON.stringify({ context }));
      return document.querySelectorAll('.note.warn').length;
    });
    resetChat();
    render('stats', '{"context":135000}');
    advice.push(document.querySelectorAll('.note.warn').length);
    return { nothing, folds, advice };
  });
  assert.deepEqual(got, { nothing: 0, folds: [false, true, false, true], advice: [0, 1, 1, 1] });
  await context.close();
  assert.deepEqual(problems, []);
});

test('start again from here: none on the first message of an older page, one on the first message of a whole conversation', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate((s) => openConv(s), S);
  await chat(page, { t: 'history', session: S, more: true, events: [{ id: 5, at: 1, kind: 'user', text: 'second' }] });
  await chat(page, { t: 'history', session: S, more: false, before: 5, events: [{ id: 1, at: 1, kind: 'user', text: 'stray' }] });
  assert.equal(await page.locator('.m.user').count(), 1, 'a page not asked for is not drawn');
  await page.click('#msgs .more');
  assert.deepEqual((await calls(page, 'control')).pop(), { msg: { t: 'chat_history', session: S, before: 5 } });
  await chat(page, { t: 'history', session: 'other', more: false, before: 5, events: [{ id: 1, at: 1, kind: 'user', text: 'elsewhere' }] });
  await chat(page, { t: 'history', session: S, more: false, before: 5, events: [{ id: 1, at: 1, kind: 'user', text: 'first' }, { id: 2, at: 1, kind: 'mark', text: 'm1' }] });
  const bubbles = await page.evaluate(() => [...document.querySelectorAll('.m.user')].map((m) => [m.querySelector('.fold, .acts') && m.childNodes[1].textContent, Boolean(m.querySelector('.edit'))]));
  assert.deepEqual(bubbles, [['first', false], ['second', false]]);
  // The whole conversation from its start: the first message may be started again.
  await chat(page, { t: 'history', session: S, more: false, events: [{ id: 1, at: 1, kind: 'user', text: 'first' }] });
  assert.equal(await page.locator('.m.user .edit').count(), 1);
  // A page for a conversation that is no longer open is ignored.
  await page.evaluate(() => newConversation());
  await chat(page, { t: 'history', session: S, more: false, events: [{ id: 1, at: 1, kind: 'user', text: 'late' }] });
  assert.equal(await page.locator('.m.user').count(), 0);
  await context.close();
  assert.deepEqual(problems, []);
});

test('message buttons: copy a code block and a whole message, read aloud and stop, start again from here, by mouse and by keyboard', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    window.__copied = [];
    window.__spoken = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text) => window.__copied.push(text) } });
    speechSynthesis.speak = (utterance) => window.__spoken.push(utterance.text);
    speechSynthesis.cancel = () => window.__spoken.push('(cancel)');
  });
  await page.evaluate((s) => openConv(s), S);
  await chat(page, { t: 'history', session: S, more: false, events: [
    { id: 1, at: 1, kind: 'user', text: 'Fix **it**' },
    { id: 2, at: 2, kind: 'text', text: 'Like this:\n\n```js\nlet x = 1;\n```\n**done**' },
  ] });
  await chat(page, ev(S, 'text', 'And `live`'));
  const labels = () => page.evaluate(() => [...document.querySelectorAll('#msgs button.cpy')].map((b) => b.textContent));
  assert.deepEqual(await labels(), ['Copy', 'Start again from here', 'Copy', 'Copy', 'Read aloud', 'Copy', 'Read aloud']);
  await page.click('#msgs pre .cpy');
  await page.click('#msgs .m.ai >> nth=0 >> .acts .cpy:not(.spk)');
  await page.click('#msgs .m.ai >> nth=1 >> .acts .cpy:not(.spk)');
  await page.click('#msgs .m.user .acts .cpy:not(.edit)');
  assert.deepEqual(await page.evaluate(() => window.__copied),
    ['let x = 1;\n', 'Like this:\n\n```js\nlet x = 1;\n```\n**done**', 'And `live`', 'Fix **it**']);
  assert.deepEqual((await labels()).filter((label) => label === 'Copied').length, 4);
  await page.clock.runFor(1500);
  assert.deepEqual((await labels()).filter((label) => label === 'Copied').length, 0);
  // Reading aloud drops the marks and the code; a second press stops.
  await page.click('#msgs .m.ai >> nth=0 >> .spk');
  assert.equal(await page.textContent('#msgs .m.ai >> nth=0 >> .spk'), 'Stop reading');
  await page.click('#msgs .m.ai >> nth=0 >> .spk');
  assert.deepEqual(await page.evaluate(() => window.__spoken), ['(cancel)', 'Like this:\n\n \ndone', '(cancel)']);
  assert.equal(await page.textContent('#msgs .m.ai >> nth=0 >> .spk'), 'Read aloud');
  // Start again from here, from the keyboard: the message goes back into the composer.
  await page.focus('#msgs .m.user .edit');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#input'), 'Fix **it**');
  assert.equal(await page.isHidden('#rewind'), false);
  await context.close();
  assert.deepEqual(problems, []);
});

test('mcp_off once per server and never into an older page; the working row reads 59s then 1m0s', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const notes = await page.evaluate(() => {
    render('mcp_off', '{"server":"fs","error":"gone"}');
    render('mcp_off', '{"server":"fs"}');
    sink = document.createDocumentFragment();
    render('mcp_off', '{"server":"git"}');
    const inSink = sink.childNodes.length;
    sink = null;
    return [document.querySelectorAll('.note.warn').length, inSink, document.querySelector('.note.warn').title];
  });
  assert.deepEqual(notes, [1, 0, 'gone']);
  await page.evaluate(() => {
    liveSince = Date.now();
    setWorking(true);
  });
  await page.clock.runFor(59400);
  assert.equal(await page.textContent('.liverow .livetext'), 'Claude is working… 59s');
  await page.clock.runFor(600);
  assert.equal(await page.textContent('.liverow .livetext'), 'Claude is working… 1m0s');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('halt').classList.contains('show'), document.getElementById('send').classList.contains('hide'),
    document.getElementById('msgs').lastChild.className]), [true, true, 'liverow']);
  await page.evaluate(() => setWorking(false));
  assert.equal(await page.locator('.liverow').count(), 0);
  await context.close();
  assert.deepEqual(problems, []);
});

test('a streamed reply shows each piece at once, is drawn again at most once a frame, and ends equal to the whole text drawn', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const text = 'Intro **bold**\n```py\nx = 1 # c\n```\n| a | b |\n|--|--|\n| 1 | 2 |\nend `src/a.rs`';
  const pieces = text.match(/[\s\S]{1,3}/g);
  await page.evaluate(() => {
    current = 'S';
    resetChat();
  });
  for (const piece of pieces.slice(0, 5)) await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', session: 'S', kind: 'delta', text: piece }));
  // Before the frame: the pieces are there as text; after it: drawn as Markdown.
  assert.equal(await page.textContent('.m.ai .mdbody'), pieces.slice(0, 5).join(''));
  await page.clock.runFor(20);
  assert.equal(await page.locator('.m.ai .mdbody strong').count(), 1);
  for (const piece of pieces.slice(5)) await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', session: 'S', kind: 'delta', text: piece }));
  await page.clock.runFor(20);
  const same = await page.evaluate((whole) => {
    const box = document.createElement('div');
    box.appendChild(md(whole));
    return [document.querySelector('.m.ai .mdbody').innerHTML === box.innerHTML, document.querySelectorAll('.m.ai').length];
  }, text);
  assert.deepEqual(same, [true, 1]);
  await context.close();
  assert.deepEqual(problems, []);
});

test('an older page goes on top and keeps what the reader sees in place', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running', viewport: { width: 900, height: 500 } });
  await page.evaluate((s) => openConv(s), S);
  const page1 = [];
  for (let i = 0; i < 20; i += 1) page1.push({ id: 100 + i, at: 1, kind: i % 2 ? 'text' : 'user', text: `message ${100 + i}\nsecond line` });
  await chat(page, { t: 'history', session: S, more: true, events: page1 });
  const before = await page.evaluate(() => {
    const list = document.getElementById('msgs');
    list.scrollTop = 300;
    follow = false;
    const seen = [...list.querySelectorAll('.m')].find((m) => m.getBoundingClientRect().top >= list.getBoundingClientRect().top);
    return [seen.textContent, seen.getBoundingClientRect().top];
  });
  // Clicked from the page, so the test's own pointer does not scroll the list.
  await page.evaluate(() => document.querySelector('#msgs .more').click());
  const older = [];
  for (let i = 0; i < 10; i += 1) older.push({ id: 80 + i, at: 1, kind: i % 2 ? 'text' : 'user', text: `older ${80 + i}` });
  await chat(page, { t: 'history', session: S, more: false, before: 100, events: older });
  const after = await page.evaluate((text) => {
    const seen = [...document.querySelectorAll('#msgs .m')].find((m) => m.textContent === text);
    return [seen.getBoundingClientRect().top, document.querySelector('#msgs').firstElementChild.textContent, Boolean(document.querySelector('#msgs .more'))];
  }, before[0]);
  assert.ok(Math.abs(after[0] - before[1]) <= 2, `the message read stays in place (${before[1]} → ${after[0]})`);
  assert.match(after[1], /older 80/);
  assert.equal(after[2], false);
  assert.equal(await page.evaluate(() => oldestId), 80);
  await context.close();
  assert.deepEqual(problems, []);
});
