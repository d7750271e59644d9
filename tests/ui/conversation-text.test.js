// The conversation's text: Markdown built as nodes (code blocks, tables, inline marks, paths),
// code colouring, hostile texts that must stay text, the context chip, find and quote.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, openChat, calls } = require('./page.js');

const suite = pageSuite();

// The markup of md(text) as the page built it (read back, never fed to the page).
const mdOf = (page, texts) => page.evaluate((list) => list.map((text) => {
  const box = document.createElement('div');
  box.appendChild(md(text));
  return box.innerHTML;
}), texts);

test('code blocks: language line, comment rules by language, unfinished fence, plain past 20,000 characters', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const [py, plain, open, big, noLang] = await mdOf(page, [
    '```py\nx = 1 # note\n```',
    '```\nlet a = "s"; // c\n# not a comment\n```',
    'before\n```sql\nSELECT * FROM t -- all',
    '```\n' + 'a'.repeat(20001) + '\n```',
    '```echo hi```',
  ]);
  assert.equal(py, '<pre data-lang="py"><code>x = <span class="tk-n">1</span> <span class="tk-c"># note</span></code></pre>');
  assert.equal(plain, '<pre><code><span class="tk-k">let</span> a = <span class="tk-s">"s"</span>; <span class="tk-c">// c</span>\n# <span class="tk-k">not</span> a comment</code></pre>');
  assert.equal(open, 'before<pre data-lang="sql"><code><span class="tk-k">SELECT</span> * <span class="tk-k">FROM</span> t <span class="tk-c">-- all</span></code></pre>');
  assert.equal(big, '<pre><code>' + 'a'.repeat(20001) + '</code></pre>');
  assert.equal(noLang, '<pre><code><span class="tk-k">echo</span> hi</code></pre>');
  // Keywords: lower case anywhere, the six cased ones, any case in sql and lua.
  const words = await page.evaluate(() => ['js', 'sql'].map((lang) => {
    const box = document.createElement('div');
    box.appendChild(highlight('If if True Select select 0x1F 1_000.5e3', lang));
    return Array.from(box.querySelectorAll('span')).map((s) => `${s.className}:${s.textContent}`).join(' ');
  }));
  assert.deepEqual(words, [
    'tk-k:if tk-k:True tk-k:select tk-n:0x1F tk-n:1_000.5e3',
    'tk-k:If tk-k:if tk-k:True tk-k:Select tk-k:select tk-n:0x1F tk-n:1_000.5e3',
  ]);
  await context.close();
  assert.deepEqual(problems, []);
});

test('line rules: tables, rules, quotes, tasks, lists and headings', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const out = await mdOf(page, [
    'intro\n\n| a | b |\n|:--|--:|\n| 1 | **2** |\nafter',
    'a|b\n|-|-|',
    'x\n---\n> said *so*\n- [ ] todo\n  * [X] done\n3) third\n## Head `f.md`\nlast',
  ]);
  assert.equal(out[0], 'intro<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><strong>2</strong></td></tr></tbody></table>after');
  assert.equal(out[1], 'a|b\n|-|-|');
  assert.equal(out[2], 'x\n<hr><span class="q">said <em>so</em></span><span class="li">☐ todo</span>' +
    '<span class="li" style="margin-left: 1.2em;">☑ done</span><span class="li n" data-n="3.">third</span>' +
    '<span class="h">Head <code class="fp" data-rel="f.md">f.md</code></span>\nlast');
  await context.close();
  assert.deepEqual(problems, []);
});

test('inline marks, paths and links; hostile texts run nothing and add no element', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const paths = await page.evaluate(() => ['src/main.rs:12', 'src/a.ts:3:4', '1.2.3', 'README.md', 'notes.MD', '~/x.rs', '/etc/x.conf',
    './a.js', 'https://x.io/a.js', 'Makefile', 'a/b'].map((s) => [s, isPath(s)]));
  assert.deepEqual(paths, [['src/main.rs:12', true], ['src/a.ts:3:4', true], ['1.2.3', false], ['README.md', true], ['notes.MD', true],
    ['~/x.rs', false], ['/etc/x.conf', false], ['./a.js', false], ['https://x.io/a.js', false], ['Makefile', false], ['a/b', true]]);
  const out = await mdOf(page, [
    '**bold** and *it* but 2*3*4 and ~~gone~~',
    'see [docs](https://a.io/d?x=1&y=2) or https://b.io/p. and (http://c.io/q)',
    '`**not bold** <b>` [x](javascript:alert(1)) mailto:a@b.c',
    '<img src=x onerror="window.__pwned=1"> "quoted" & \'single\'',
    '```html\n<script>window.__pwned=2</script>\n```',
  ]);
  assert.equal(out[0], '<strong>bold</strong> and <em>it</em> but 2*3*4 and <s>gone</s>');
  assert.equal(out[1], 'see <a class="ext" data-href="https://a.io/d?x=1&amp;y=2">docs</a> or <a class="ext" data-href="https://b.io/p">https://b.io/p</a>. and (<a class="ext" data-href="http://c.io/q">http://c.io/q</a>)');
  assert.equal(out[2], '<code>**not bold** &lt;b&gt;</code> [x](javascript:alert(1)) mailto:a@b.c');
  assert.equal(out[3], '&lt;img src=x onerror="window.__pwned=1"&gt; "quoted" &amp; \'single\'');
  assert.equal(out[4], '<pre data-lang="html"><code>&lt;script&gt;window.__pwned=<span class="tk-n">2</span>&lt;/script&gt;</code></pre>');
  // Drawn in the conversation, they add no element beyond the allowed ones and run nothing.
  const drawn = await page.evaluate(() => {
    const before = document.querySelectorAll('img, script, iframe').length;
    render('text', '<img src=x onerror="window.__pwned=3"><script>window.__pwned=4</script>[x](javascript:window.__pwned=5)');
    return { pwned: window.__pwned || 0, added: document.querySelectorAll('img, script, iframe').length - before, anchors: document.querySelectorAll('#msgs a').length };
  });
  assert.deepEqual(drawn, { pwned: 0, added: 0, anchors: 0 });
  await context.close();
  assert.deepEqual(problems, []);
});

test('clicks: a path opens the editor with Ctrl, a link goes to open_url, a failure is a note', async () => {
  const { page, context, problems } = await openChat(suite, { editor: 'cursor', lastFolder: '/home/u/proj' }, { waitFor: 'is_running' });
  await page.evaluate(() => {
    window.__fake.answers.open_in_editor = { error: 'no such program' };
    render('text', 'open `src/app.js:12:3` or [site](https://x.io)');
  });
  // With the side panel on the page, a plain click opens the file there; Ctrl+click the editor.
  await page.click('#msgs code.fp', { modifiers: ['Control'] });
  await page.click('#msgs a.ext');
  await page.waitForSelector('#msgs .note.err');
  assert.deepEqual(await calls(page, 'open_in_editor'), [{ editor: 'cursor', root: '/home/u/proj', rel: 'src/app.js', line: 12 }]);
  assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://x.io' }]);
  assert.equal(await page.textContent('#msgs .note.err'), 'Cursor did not open: no such program');
  await context.close();
  assert.deepEqual(problems, []);
});

test('context chip: thresholds, window and fill', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const chips = await page.evaluate(() => [0, 79999, 80000, 130000, 200001].map((n) => {
    drawContext(n);
    const chip = document.getElementById('ctxchip');
    return [chip.hidden, chip.textContent, chip.className, chip.title];
  }));
  assert.deepEqual(chips, [
    [true, '', 'ctxchip', ''],
    [false, 'ctx 40% / 200.0k', 'ctxchip', 'Context 80.0k — ' + await page.evaluate(() => t('ctx.ok'))],
    [false, 'ctx 40% / 200.0k', 'ctxchip warn', 'Context 80.0k — ' + await page.evaluate(() => t('ctx.warn'))],
    [false, 'ctx 65% / 200.0k', 'ctxchip high', 'Context 130.0k — ' + await page.evaluate(() => t('ctx.high'))],
    [false, 'ctx 20% / 1.00M', 'ctxchip high', 'Context 200.0k — ' + await page.evaluate(() => t('ctx.high'))],
  ]);
  await context.close();
  assert.deepEqual(problems, []);
});

test('find: marks every hit, steps around the ring, opens folded steps, clears back to the text', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    render('user', 'abab');
    render('tool_call', 'exec({"command":"echo ab"})');
    render('stats', '{}');
    render('text', 'plain');
    openFind();
  });
  await page.fill('#findq', 'AB');
  await page.clock.runFor(150);
  const first = await page.evaluate(() => [document.querySelectorAll('mark.hit').length, document.getElementById('findn').textContent]);
  assert.deepEqual(first, [4, '1/4']);
  await page.press('#findq', 'Shift+Enter');
  const last = await page.evaluate(() => {
    const cur = document.querySelector('mark.hit.cur');
    return [document.getElementById('findn').textContent, cur.closest('details.steps').open, cur.closest('details.tool').open];
  });
  assert.deepEqual(last, ['4/4', true, true]);
  await page.press('#findq', 'Escape');
  const cleared = await page.evaluate(() => [document.querySelectorAll('mark').length, document.querySelector('.m.user').childNodes.length,
    document.getElementById('findbar').hidden, document.activeElement.id]);
  assert.deepEqual(cleared, [0, 3, true, 'input']);
  await page.evaluate(() => {
    openFind();
    document.getElementById('findq').value = 'zz';
    runFind();
  });
  assert.equal(await page.textContent('#findn'), 'No matches');
  await context.close();
  assert.deepEqual(problems, []);
});

test('find shortcut: Ctrl+F from the composer opens the find bar on the query, which searches what was typed', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => render('text', 'alpha beta alpha'));
  await page.focus('#input');
  assert.equal(await page.evaluate(() => document.getElementById('findbar').hidden), true);
  await page.keyboard.press('Control+KeyF');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('findbar').hidden, document.activeElement.id]), [false, 'findq']);
  await page.keyboard.type('alpha');
  await page.clock.runFor(150);
  assert.equal(await page.textContent('#findn'), '1/2');
  // Pressed again with the bar open, it stands on the query with the text selected.
  await page.focus('#input');
  await page.keyboard.press('Control+KeyF');
  assert.deepEqual(await page.evaluate(() => {
    const query = document.getElementById('findq');
    return [document.activeElement.id, query.selectionStart, query.selectionEnd];
  }), ['findq', 0, 5]);
  await context.close();
  assert.deepEqual(problems, []);
});

test('quote: a selection in the conversation is quoted into the composer, one in the composer shows no button', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    render('text', 'first line\nsecond line');
    document.getElementById('input').value = 'mine';
  });
  await page.evaluate(() => {
    const body = document.querySelector('.m.ai .mdbody');
    const range = document.createRange();
    range.selectNodeContents(body);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    showQuote();
  });
  assert.equal(await page.isHidden('#quotebtn'), false);
  await page.click('#quotebtn');
  assert.equal(await page.inputValue('#input'), '> first line\n> second line\n\nmine');
  await page.evaluate(() => {
    const input = document.getElementById('input');
    input.focus();
    input.setSelectionRange(0, 4);
    showQuote();
  });
  assert.equal(await page.isHidden('#quotebtn'), true);
  await context.close();
  assert.deepEqual(problems, []);
});
