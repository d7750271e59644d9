// The composer's popup: which word opens it, the built-in and project commands, file mentions
// scored and bounded, saved prompts, the keys, and the "/" commands the page answers itself.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness.js');
const { showChat } = require('./page.js');

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

// The folder's files: relative path → true (folders are implied by the paths).
async function openPage(files = {}) {
  const opened = await harness.open({});
  await showChat(opened.page);
  await opened.page.evaluate((tree) => {
    setLang('en');
    current = null;
    prefs.lastFolder = '/w/proj';
    const shell = window.__QV_SHELL__;
    const plain = shell.invoke;
    shell.invoke = (cmd, args) => {
      if (cmd !== 'list_dir') return plain(cmd, args);
      window.__fake.calls.push({ cmd, args });
      const prefix = args.rel ? `${args.rel}/` : '';
      const names = new Map();
      for (const path of Object.keys(tree)) {
        if (!path.startsWith(prefix)) continue;
        const rest = path.slice(prefix.length).split('/');
        names.set(rest[0], rest.length > 1);
      }
      return Promise.resolve(Array.from(names, ([name, dir]) => [name, dir]));
    };
  }, files);
  return opened;
}

async function typeInto(page, text, caret) {
  return page.evaluate(async ([value, at]) => {
    const box = E('input');
    box.focus();
    box.value = value;
    box.selectionStart = box.selectionEnd = at === undefined ? value.length : at;
    await updatePopup();
    return popup ? Array.from(popup.querySelectorAll('button'), (b) => b.querySelector('.popn').textContent) : null;
  }, [text, caret]);
}

test('which word opens the popup, and the commands it offers', async () => {
  const { page, context, problems } = await openPage({ '.claude/commands/mover.md': true });
  // Built-in commands first, then the project's own.
  assert.deepEqual(await typeInto(page, '/mo'), ['/model', '/mover']);
  assert.equal(await page.evaluate(() => popItems[1].d), 'Project command');
  assert.deepEqual(await typeInto(page, ' /mo'), null);
  assert.deepEqual(await typeInto(page, '/model more', 3), null);
  assert.deepEqual(await typeInto(page, '/c'), ['/compact', '/clear', '/cost', '/context']);
  assert.deepEqual(await typeInto(page, 'a ;'), null, 'no saved prompts, no popup');
  await page.evaluate(() => { prefs.snippets = [{ n: 'Review', v: 'Please  review\nthis' }, { n: 'other', v: 'x' }]; });
  assert.deepEqual(await typeInto(page, 'a ;rev'), ['Review']);
  assert.equal(await page.evaluate(() => popItems[0].d), 'Please review this');
  assert.deepEqual(problems, []);
  await context.close();
});

test('file mentions: scored by name start, name, path; shorter first; none for a computer conversation without a folder', async () => {
  const files = {
    'docs/reader/guide.md': true,
    'src/bread.rs': true,
    'src/readme.txt': true,
    'readme.md': true,
    'a/b/c/d/e/f/readdeep.txt': true,
  };
  const { page, context, problems } = await openPage(files);
  assert.deepEqual(await typeInto(page, 'look at @read'), ['readme.md', 'readme.txt', 'bread.rs', 'guide.md']);
  assert.deepEqual(await page.evaluate(() => popItems.map((e) => e.d)), ['readme.md', 'src/readme.txt', 'src/bread.rs', 'docs/reader/guide.md']);
  assert.deepEqual(await typeInto(page, '@zzz'), ['No file in the folder matches']);
  // Picking the entry that cannot be picked changes nothing; picking a file replaces the word.
  await page.evaluate(() => pickPopup(popItems[0]));
  assert.equal(await page.inputValue('#input'), '@zzz');
  await typeInto(page, 'see @src/bre and more', 12);
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#input'), 'see @src/bread.rs  and more');
  // One crawl per folder; the walk stops five levels down.
  const listed = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'list_dir').map((c) => c.args.rel));
  assert.equal(listed.filter((rel) => rel === '').length, 1);
  assert.ok(!listed.includes('a/b/c/d/e/f'));
  await page.evaluate(() => { prefs.lastFolder = ''; activeConn().root = ''; });
  assert.deepEqual(await typeInto(page, '@read'), null);
  assert.deepEqual(problems, []);
  await context.close();
});

test('keys: arrows wrap, Escape closes, Enter on a command typed in full goes on to send', async () => {
  const { page, context, problems } = await openPage();
  await page.evaluate(() => {
    window.__enters = 0;
    E('input').addEventListener('keydown', (event) => { if (event.key === 'Enter') window.__enters += 1; });
  });
  await typeInto(page, '/c');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => popItems[popIdx].n), '/context');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => popItems[popIdx].n), '/compact');
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('#input'), '/compact ');
  assert.equal(await page.evaluate(() => window.__enters), 0);
  await typeInto(page, '/model');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [popup, window.__enters]), [null, 1]);
  await typeInto(page, '/he');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => popup), null);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the commands the page answers itself', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(() => {
    const notes = () => Array.from(document.querySelectorAll('.note'), (n) => n.textContent);
    prefs.model = 'sonnet';
    const handled = ['/model   OPUS', '/model nonsense', '/model default', '/compact', '/fix it', '/handoff', '/context'].map((text) => handleSlash(text));
    const help = handleSlash('/help');
    return { handled, help, model: prefs.model, notes: notes() };
  });
  assert.deepEqual(result.handled, [true, true, true, false, false, true, true]);
  assert.equal(result.help, true);
  assert.equal(result.model, '');
  assert.deepEqual(result.notes.slice(0, 5), [
    'Current model: opus',
    'Current model: opus',
    'Current model: Default model',
    'Open a conversation first.',
    'No figures for this conversation yet: send a message first.',
  ]);
  assert.equal(result.notes[5].split('\n').length, 12);
  assert.ok(result.notes[5].startsWith('/compact  Compact the context'));
  assert.deepEqual(problems, []);
  await context.close();
});
