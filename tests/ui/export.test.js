// Conversation export: file names, the Markdown and the web page of a fixture equal to their
// committed expected files, the full record, and the export's course: pages collected, the
// view's history request held back, failures and saving. QV_UPDATE_FIXTURES=1 rewrites the
// expected files.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pageSuite, openAt, calls, emit } = require('./page.js');

const suite = pageSuite();
const FIXTURES = path.join(__dirname, 'fixtures');
const EVENTS = JSON.parse(fs.readFileSync(path.join(FIXTURES, 'export-events.json'), 'utf8'));
const CONV = { id: 's1', title: 'Build: tidy/up', folder: '/home/me/proj' };

function matchesFile(actual, name) {
  const file = path.join(FIXTURES, name);
  if (process.env.QV_UPDATE_FIXTURES) fs.writeFileSync(file, actual);
  assert.equal(actual, fs.readFileSync(file, 'utf8'), name);
}

async function openExport(prefs = {}) {
  const opened = await openAt(suite, prefs, { waitFor: 'is_running' });
  await emit(opened.page, 'qavo-status', 'online');
  await emit(opened.page, 'qavo-chat', JSON.stringify({ t: 'sessions', sessions: [CONV] }));
  return opened;
}

const notes = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#msgs .note')).map((n) => `${n.className}: ${n.textContent}`));

test('file names lose the characters files cannot hold, are cut to 80 characters, and are never empty', async () => {
  const { page, context } = await openExport();
  const names = await page.evaluate(() => [fileName('/::/'), fileName('a'.repeat(100)), fileName(' a\\b/c:d*e?f"g<h>i|j\n\r\tk '), fileName('')]);
  assert.deepEqual(names, ['conversation', 'a'.repeat(80), 'a b c d e f g h i j k', 'conversation']);
  await context.close();
});

test('the Markdown and the web page of a conversation equal the expected files', async () => {
  const { page, context, problems } = await openExport();
  const [markdown, html] = await page.evaluate(([conv, events]) => [toMarkdown(conv.title, conv, events), toHtml(conv.title, conv, events)], [CONV, EVENTS]);
  matchesFile(markdown, 'export-expected.md');
  matchesFile(html, 'export-expected.html');
  // Steps in a row form one tight list, and a label with a backtick is spaced inside double ones.
  assert.ok(markdown.includes('- 🔧 `ls -la`\n- 🔧 `` grep -rn `TODO` src ``\n  - ⚠️ `grep: src: No such file or directory`\n- 🔧 `cat Makefile`\n'));
  assert.ok(!html.includes('<script'));
  assert.ok(html.includes("default-src 'none'"));
  assert.deepEqual(problems, []);
  await context.close();
});

test('steps in a row stay one tight list across records that write nothing, and lines of other texts that read as steps join it', async () => {
  const { page, context } = await openExport();
  const call = (text) => ({ kind: 'tool_call', text });
  const cases = [
    // An empty answer and an unknown record between two steps leave no blank line.
    [[call('ls'), { kind: 'text', text: '' }, call('pwd'), { kind: 'mystery', text: 'x' }, call('id')],
      '## Claude\n\n- 🔧 `ls`\n- 🔧 `pwd`\n- 🔧 `id`\n'],
    // An answer ending in a line that reads as a step, then a step and an error.
    [[{ kind: 'text', text: 'Done:\n- 🔧 by hand' }, call('make'), { kind: 'tool_error', text: 'Error 2\n\nstop' }],
      '## Claude\n\nDone:\n- 🔧 by hand\n- 🔧 `make`\n  - ⚠️ `Error 2 stop`\n'],
    // A heading between an error and the next step keeps its blank lines.
    [[{ kind: 'user', text: 'go' }, { kind: 'tool_error', text: 'boom' }, call('ls')],
      '## You\n\ngo\n\n  - ⚠️ `boom`\n\n## Claude\n\n- 🔧 `ls`\n'],
    // A label over lines is flattened onto its step line.
    [[call("printf 'a\nb'"), call('exec({"command":"a\\r\\nb"})')],
      "## Claude\n\n- 🔧 `printf 'a b'`\n- 🔧 `Run a b`\n"],
    // Blank lines of an answer, inside or at its ends, are one blank line at the most.
    [[call('ls'), { kind: 'text', text: 'a\n\n\n\nb\n' }, call('pwd'), { kind: 'text', text: '\nc' }],
      '## Claude\n\n- 🔧 `ls`\n\na\n\nb\n\n- 🔧 `pwd`\n\nc\n'],
    // A line of a question that reads as a step, after a line feed or a carriage return.
    [[{ kind: 'user', text: 'see\n- 🔧 x' }, { kind: 'user', text: '  - ⚠️ y\r- 🔧 z' }, { kind: 'user', text: 'ok' }],
      '## You\n\nsee\n- 🔧 x\n  - ⚠️ y\r- 🔧 z\n\nok\n'],
  ];
  for (const [events, body] of cases) {
    const text = await page.evaluate(([conv, list]) => toMarkdown(conv.title, conv, list), [CONV, events]);
    assert.equal(text.split('\n').slice(4).join('\n'), body);
  }
  // A title over blank lines keeps one.
  const titled = await page.evaluate(() => toMarkdown('a\n\n\n\nb', {}, [{ kind: 'tool_call', text: 'ls' }]));
  assert.match(titled, /^# a\n\nb\n\n> [^\n]+\n\n## Claude\n\n- 🔧 `ls`\n$/);
  await context.close();
});

test('a step line is the inline code of its label in every language, whatever its fill holds', async () => {
  const { page, context } = await openExport();
  const fills = ['make', ' make', 'make ', 'a  b', 'a b', 'a\tb', 'a\nb', 'a`b', '`', '', ' ', 'a\u00a0b', 'a\u2028b', 'a\u3000b', '\ufeffa',
    'é 中 🙂', '{p}', '{c}{c}', 'a"b', 'a\\b', 'x'.repeat(200), 'a b c', 'a ', 'a  ', '\x7f', 'a\x7fb', 'a\x01b', 'a\u0085b', 'a\u200ab',
    '!#$%&\'()*+,-./:;<=>?@[]^_{|}~'];
  const one = (name, field, f) => `${name}(${JSON.stringify({ [field]: f })})`;
  const calls = fills.flatMap((f) => [
    one('exec', 'command', f), one('exec', 'cmd', f), one('exec', 'background', f), one('fs_read', 'path', f), one('fs_read', 'offset', f),
    `fs_read(${JSON.stringify({ path: f, offset: 3 })})`, one('fs_edit', 'path', f), one('fs_write', 'path', f), one('read_bytes', 'path', f),
    one('fs_search', 'pattern', f), one('fs_search', 'path', f), `fs_search(${JSON.stringify({ pattern: f, path: f })})`, one('fs_glob', 'pattern', f),
    one('fs_list', 'path', f), one('browser_open', 'url', f), one('browser_click', 'ref', f), one('browser_read', 'scroll', f),
    one('browser_type', 'text', f), one('job_output', 'job', f), one('job_kill', 'job', f), `exec(${JSON.stringify({ cmd: f, args: [f] })})`,
    one('constructor', 'path', f), one('exec', 'constructor', f), one('exec', '', f), `exec({"__proto__":${JSON.stringify(f)}})`,
    `exec({"command":${JSON.stringify(f)}}) `, `exec({ "command":${JSON.stringify(f)}})`,
    `${f.replace(/\W/g, '') || 'x'}__y({})`, `plain ${f}`,
  ]).concat([
    // Texts that start as a plain call and end otherwise.
    'exec({"command":"make"})x', 'exec({"command":"make"}', 'exec({"command":"make""})', 'exec({"command":"ma"ke"})', 'exec({"command":""})',
    'exec({"command":"make"}) ', 'exec({"command":"a b "})', 'exec({"command":"make\\"})', 'exec({"command":"a"})"})', 'exec({"command":"a"}"})',
    'exec({"command":"a", "cmd":"b"})', 'exec({"command":"a","cmd":"b"})', 'exec({"command":"a"}))', 'exec({"command":"a"})\n',
    'exec({"command":"make"}]', 'exec({"command":"make"])', 'exec({"command":"a\tb"})', 'exec({"command":"a\x1fb"})', 'exec({"command":"\x00"})',
  ]);
  // Calls of more tools and fields than an export keeps the heads of, before the same calls.
  const many = Array.from({ length: 40 }, (_, i) => one(`tool${i}`, 'path', 'a')).concat(calls);
  for (const lang of ['en', 'fr', 'zh']) {
    const wrong = await page.evaluate(([l, lists]) => {
      setLang(l);
      return lists.flatMap((list) => {
        const steps = toMarkdown('T', {}, list.map((text) => ({ kind: 'tool_call', text }))).split('\n').slice(6, -1);
        return list.filter((raw, i) => steps[i] !== `- 🔧 ${inlineCode(toolLine(raw))}`);
      });
    }, [lang, [calls, many]]);
    assert.deepEqual(wrong, [], lang);
  }
  await context.close();
});

test('an inline code span folds each run of white space into one blank and spaces out a backtick', async () => {
  const { page, context } = await openExport();
  const cases = [
    ['make', '`make`'], ['a b', '`a b`'], [' a ', '` a `'], ['a  b', '`a b`'], ['  a', '` a`'], ['a\tb', '`a b`'], ['a \n\t b', '`a b`'],
    ['a\u00a0b', '`a b`'], ['a\r\n', '`a `'], ['\u3000', '` `'], ['x\u2028 \u2029y', '`x y`'], ['a`b', '`` a`b ``'], ['a`  b', '`` a` b ``'],
    ['', '``'], [5, '`5`'],
  ];
  const got = await page.evaluate((list) => list.map(([text]) => inlineCode(text)), cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
  await context.close();
});

test('the text ends in one line feed after its last word, whatever white space or empty records come last', async () => {
  const { page, context } = await openExport();
  const cases = [
    [[], ''],
    [[{ kind: 'user', text: 'go' }, { kind: 'text', text: 'done \t' }], '## You\n\ngo\n\n## Claude\n\ndone\n'],
    [[{ kind: 'text', text: 'done\u3000' }], '## Claude\n\ndone\n'],
    [[{ kind: 'text', text: 'a\n' }], '## Claude\n\na\n'],
    [[{ kind: 'text', text: 'a' }, { kind: 'text', text: '' }], '## Claude\n\na\n'],
    [[{ kind: 'text', text: 'a' }, { kind: 'mystery', text: 'x' }], '## Claude\n\na\n'],
    [[{ kind: 'text', text: 'a' }, { kind: 'tool_call', text: 'ls' }], '## Claude\n\na\n\n- 🔧 `ls`\n'],
    [[{ kind: 'text', text: 'a' }, { kind: 'tool_call', text: 'exec({"command":"make"})' }, { kind: 'text', text: '' }], '## Claude\n\na\n\n- 🔧 `Run make`\n'],
    [[{ kind: 'tool_call', text: 'exec({"command":"make"})' }, { kind: 'tool_call', text: 'exec({"command":"make "})' }], '## Claude\n\n- 🔧 `Run make`\n- 🔧 `Run make `\n'],
    // A time that is no number leaves its heading's separator as the heading's last word.
    [[{ kind: 'text', text: 'a', at: 'soon' }], '## Claude · \n\na\n'],
    [[{ kind: 'user', text: 'a' }, { kind: 'text', text: 'b', at: 'soon' }, { kind: 'question', text: '{}' }], '## You\n\na\n\n## Claude · \n\nb\n'],
  ];
  for (const [events, body] of cases) {
    const text = await page.evaluate(([conv, list]) => toMarkdown(conv.title, conv, list), [CONV, events]);
    assert.equal(text.split('\n').slice(4).join('\n'), body);
  }
  await context.close();
});

test('record times read as the locale writes them, across a change of summer time', async () => {
  const { page, context } = await openExport();
  for (const lang of ['en', 'fr', 'zh']) {
    const times = await page.evaluate((l) => {
      setLang(l);
      // Paris leaves winter time at 01:00 UTC on 29 March 2026 and comes back at 01:00 UTC on 25 October.
      const points = [Date.UTC(2026, 2, 29, 0, 59, 59), Date.UTC(2026, 2, 29, 1, 0, 0), Date.UTC(2026, 9, 25, 0, 30, 5), Date.UTC(2026, 9, 25, 1, 30, 5), Date.UTC(2026, 0, 1, 23, 5, 9)];
      return points.map((ms) => [exportTime(ms / 1000), new Date(ms).toLocaleString(locale())]);
    }, lang);
    for (const [ours, theirs] of times) assert.equal(ours, theirs, lang);
  }
  await context.close();
});

test('the web page escapes every special character of a text, each time it comes', async () => {
  const { page, context } = await openExport();
  const escaped = await page.evaluate(() => [escHtml(`a&&b<<c>d"e'f`), escHtml('plain'), escHtml(''), escHtml(5)]);
  assert.deepEqual(escaped, ['a&amp;&amp;b&lt;&lt;c&gt;d&quot;e&#39;f', 'plain', '', '5']);
  await context.close();
});

test('the exported page keeps only web and mail links and no handlers', async () => {
  const { page, context } = await openExport();
  const cleaned = await page.evaluate(() => safeLinks('<a href="javascript:alert(1)">x</a><a href="https://e.org/">y</a><a href="mailto:a@b.c">z</a><img src="x" onerror="alert(1)"><a href="qv://app">w</a>'));
  assert.equal(cleaned, '<a>x</a><a href="https://e.org/">y</a><a href="mailto:a@b.c">z</a><img><a>w</a>');
  await context.close();
});

test('the full record folds thinking and results and fences code with more backticks than it holds', async () => {
  const { page, context } = await openExport();
  const lines = [
    { type: 'user', timestamp: '2026-12-10T10:00:00Z', message: { content: 'Show me' } },
    { type: 'user', isMeta: true, message: { content: 'hidden' } },
    { type: 'summary', message: { content: 'skipped' } },
    'not json',
    { type: 'assistant', timestamp: '2026-12-10T10:00:05Z', message: { content: [
      { type: 'thinking', thinking: 'Look <first>' },
      { type: 'tool_use', name: 'exec', input: { command: 'cat x.md' } },
    ] } },
    { type: 'user', message: { content: [{ type: 'tool_result', is_error: false, content: [{ type: 'text', text: '```\ncode\n```' }, { type: 'image' }] }] } },
    { type: 'assistant', isSidechain: true, message: { content: [{ type: 'text', text: 'side work' }, { type: 'image' }] } },
  ].map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n');
  const text = await page.evaluate(([conv, jsonl]) => fullMarkdown(conv.title, conv, jsonl), [CONV, lines]);
  const body = text.split('\n').slice(4).join('\n');
  assert.equal(body, [
    '## You · 10/12/2026, 11:00:00', '', 'Show me', '',
    '## Claude · 10/12/2026, 11:00:05', '',
    '<details><summary>💭 Thinking</summary>', '', 'Look <first>', '', '</details>', '',
    '**🔧 exec**', '', '```json', '{', '  "command": "cat x.md"', '}', '```', '',
    '<details><summary>📄 Result</summary>', '', '````', '```', 'code', '```', '[image]', '````', '', '</details>', '',
    '## 🧩 Claude', '', 'side work', '', '_[image]_', '',
  ].join('\n'));
  assert.ok(text.startsWith('# Build: tidy/up\n\n> Folder /home/me/proj · Exported '));
  assert.ok(text.split('\n')[2].endsWith(" · Full record: Claude's thinking, every step's input and result"));
  await context.close();
});

test('a short export collects the pages newest first, holds back the view\'s history request, and saves where the owner picks', async () => {
  const { page, context } = await openExport();
  await page.evaluate(() => { current = 's1'; drawList(); window.__fake.answers.save_text = { value: '/home/me/Build  tidy up.md' }; });
  await page.click('#exportbtn');
  await page.click('.dlg button.primary');
  assert.deepEqual((await calls(page, 'control')).slice(-1), [{ msg: { t: 'chat_export', session: 's1' } }]);
  assert.equal(await page.isDisabled('#exportbtn'), true);
  // The view asks for the conversation's history while the export runs: the request waits.
  await emit(page, 'qavo-status', 'online');
  assert.ok(!(await calls(page, 'control')).slice(-7).some((a) => a.msg.t === 'chat_history'));
  const page2 = { t: 'history', session: 's1', more: true, events: EVENTS.slice(2, 4) };
  const page1 = { t: 'history', session: 's1', more: true, events: EVENTS.slice(0, 2) };
  await emit(page, 'qavo-chat', JSON.stringify(page2));
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'history', session: 'other', more: false, events: EVENTS }));
  await emit(page, 'qavo-chat', JSON.stringify(page1));
  // A page with "more" but no records ends the export with what it has.
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'history', session: 's1', more: true, events: [] }));
  await page.waitForFunction(() => document.querySelector('#msgs .note'));
  const saved = await calls(page, 'save_text');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].name, 'Build  tidy up.md');
  assert.ok(saved[0].text.includes('Please tidy the build') && saved[0].text.includes('- 🔧 `ls -la`'));
  assert.deepEqual(await notes(page), ['note: Exported to /home/me/Build  tidy up.md']);
  assert.equal(await page.isDisabled('#exportbtn'), false);
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'control' && c.args.msg.t === 'chat_history'));
  await context.close();
});

test('an error of the exported conversation or a failed save ends the export with a note; a cancelled save says nothing', async () => {
  const { page, context } = await openExport();
  await page.evaluate(() => { current = 's1'; drawList(); });
  await page.click('#exportbtn');
  await page.click('.dlg button.primary');
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', session: 's1', kind: 'error', text: 'no such conversation' }));
  assert.deepEqual(await notes(page), ['note err: Export failed: no such conversation']);
  assert.equal(await page.isDisabled('#exportbtn'), false);
  // Full version: the parts are joined and saved with their own name.
  await page.evaluate(() => { window.__fake.answers.save_text = { error: 'Permission denied' }; });
  await page.click('#exportbtn');
  await page.click('.dlg button:text("Full version")');
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'transcript', session: 's1', text: '{"type":"user","message":{"content":"a"}}\n', done: false }));
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'transcript', session: 's1', text: '', done: true }));
  await page.waitForFunction(() => document.querySelectorAll('#msgs .note').length === 2);
  assert.equal((await calls(page, 'save_text'))[0].name, 'Build  tidy up (full).md');
  assert.deepEqual((await notes(page)).slice(-1), ['note err: Export failed: Permission denied']);
  await page.evaluate(() => { window.__fake.answers.save_text = { value: null }; });
  await page.click('#exportbtn');
  await page.click('.dlg button:text("Raw")');
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'transcript', session: 's1', text: 'raw line', done: true }));
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'save_text').length === 2);
  assert.deepEqual((await calls(page, 'save_text'))[1], { name: 'Build  tidy up.jsonl', text: 'raw line' });
  assert.equal((await notes(page)).length, 2);
  await context.close();
});
