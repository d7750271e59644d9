// Terminal habits of the composer: the history under the arrows and Ctrl+R, "!" commands on
// this computer and in the container, the project's commands and skills, and the context
// figures. The shell's folder commands answer from an in-memory tree.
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

// `tree` maps a path relative to the folder to a file's text (folders are implied).
async function openPage(options = {}, tree = {}) {
  const opened = await harness.open(options);
  await showChat(opened.page);
  await opened.page.evaluate((files) => {
    setLang('en');
    prefs.lastFolder = '/w/proj';
    current = null;
    window.__shell = (cmd, args) => ({ code: 0, out: '' });
    const shell = window.__QV_SHELL__;
    const plain = shell.invoke;
    shell.invoke = (cmd, args) => {
      if (cmd === 'list_dir') {
        window.__fake.calls.push({ cmd, args });
        const prefix = `${args.rel}/`;
        const names = new Map();
        for (const path of Object.keys(files)) {
          if (!path.startsWith(prefix)) continue;
          const rest = path.slice(prefix.length).split('/');
          names.set(rest[0], rest.length > 1);
        }
        if (!names.size) return Promise.reject('no such folder');
        return Promise.resolve(Array.from(names, ([name, dir]) => [name, dir]));
      }
      if (cmd === 'read_text') {
        return args.rel in files ? Promise.resolve(files[args.rel]) : Promise.reject('not found');
      }
      if (cmd === 'run_shell') {
        window.__fake.calls.push({ cmd, args });
        return Promise.resolve(window.__shell(cmd, args));
      }
      return plain(cmd, args);
    };
  }, tree);
  return opened;
}

test('the history keeps one entry per repeat and its newest 300, and drops the oldest when storage is full', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(() => {
    remember(' same ');
    remember('same');
    remember('');
    const once = hist.slice();
    for (let i = 1; i <= 301; i += 1) remember(`m${i}`);
    const full = [hist.length, hist[0], hist[hist.length - 1], JSON.parse(localStorage.getItem('qavo-history')).length];
    // Storage that takes at most 1,000 characters: the oldest entries go until it fits.
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function limited(key, value) {
      if (key === 'qavo-history' && value.length > 1000) throw new DOMException('full', 'QuotaExceededError');
      return setItem.call(this, key, value);
    };
    remember('x'.repeat(500));
    Storage.prototype.setItem = setItem;
    const stored = JSON.parse(localStorage.getItem('qavo-history'));
    return { once, full, storedLast: stored[stored.length - 1].length, storedSize: JSON.stringify(stored).length, kept: hist.length };
  });
  assert.deepEqual(result.once, ['same']);
  assert.deepEqual(result.full, [300, 'm2', 'm301', 300]);
  assert.equal(result.storedLast, 500);
  assert.ok(result.storedSize <= 1000);
  assert.ok(result.kept < 300);
  assert.deepEqual(problems, []);
  await context.close();
});

test('arrows browse only from the first line and bring the draft back; Ctrl+R twice picks the second newest match', async () => {
  const { page, context, problems } = await openPage();
  await page.evaluate(() => {
    for (const text of ['build it', 'test it', 'deploy', 'test again']) remember(text);
  });
  await page.focus('#input');
  await page.keyboard.type('draft');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.inputValue('#input'), 'test again');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.inputValue('#input'), 'deploy');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.inputValue('#input'), 'draft');
  // The caret on the second line: the arrow moves it and does not browse.
  await page.evaluate(() => { const box = E('input'); box.value = 'one\ntwo'; box.selectionStart = box.selectionEnd = 6; });
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.inputValue('#input'), 'one\ntwo');
  await page.evaluate(() => { E('input').value = 'TEST'; });
  await page.keyboard.press('Control+r');
  const first = await page.evaluate(() => [Array.from(document.querySelectorAll('.histpop button'), (b) => b.textContent), document.querySelector('.histpop .cur').textContent]);
  assert.deepEqual(first, [['test again', 'test it'], 'test again']);
  await page.keyboard.press('Control+r');
  assert.equal(await page.textContent('.histpop .cur'), 'test it');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#input'), 'test it');
  assert.equal(await page.evaluate(() => histPop), null);
  // Escape puts back what the box held.
  await page.keyboard.press('Control+r');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#input'), 'test it');
  assert.deepEqual(problems, []);
  await context.close();
});

test('"!" commands: the mode, a quiet local command, a failing one, and a cloud command the server refused', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(async () => {
    const modes = [];
    for (const [text, images] of [['!ls', 0], ['！ls', 0], ['!ls', 1], ['ls', 0]]) {
      E('input').value = text;
      pending = Array.from({ length: images }, () => ({ media_type: 'image/png', data: 'AA', url: '' }));
      modes.push(bangOn());
    }
    pending = [];
    E('input').value = '!ls';
    drawBang();
    const bar = [E('bangbar').hidden, E('bangbar').textContent];
    const quiet = await runBang('true');
    const quietBlock = [...document.querySelectorAll('.bangrun')].pop();
    window.__shell = () => ({ code: 2, out: 'no such file  \n' });
    const failing = await runBang('ls nothing');
    const failingBlock = [...document.querySelectorAll('.bangrun')].pop();
    const notes = takeShellNotes();
    const again = takeShellNotes();
    // A cloud conversation whose command the server refuses.
    lastUsage = { cloud: true };
    prefs.place = 'cloud';
    window.__fake.answers.control = { value: null };
    const cloud = runBang('make');
    const sent = window.__fake.calls.filter((c) => c.cmd === 'control').pop().args.msg;
    onShellDone('not json');
    onShellDone(JSON.stringify({ id: 'other', error: 'x' }));
    onShellDone(JSON.stringify({ id: sent.id, error: 'the service is paused' }));
    const cloudRan = await cloud;
    const cloudBlock = [...document.querySelectorAll('.bangrun')].pop();
    return {
      modes, bar, quiet, failing, notes, again, cloudRan, sent: [sent.t, sent.command, sent.id.startsWith('s')],
      blocks: [quietBlock, failingBlock, cloudBlock].map((b) => [b.className, b.querySelector('summary').textContent, b.querySelector('.out').textContent]),
      left: takeShellNotes(),
    };
  });
  assert.deepEqual(result.modes, [true, false, false, false]);
  assert.deepEqual(result.bar, [false, '! This runs as a command on your computer (folder proj) · Esc to cancel']);
  assert.equal(result.quiet, true);
  assert.equal(result.failing, true);
  assert.equal(result.notes, '<bash-input>true</bash-input>\n<bash-stdout></bash-stdout>\n\n<bash-input>ls nothing</bash-input>\n<bash-stdout>no such file</bash-stdout>\n<bash-exit-code>2</bash-exit-code>\n\n');
  assert.equal(result.again, '');
  assert.equal(result.cloudRan, false);
  assert.deepEqual(result.sent, ['shell_run', 'make', true]);
  assert.deepEqual(result.blocks, [
    ['tool bangrun', '! true', '(no output)'],
    ['tool bangrun err', '! ls nothing', 'no such file\n\nExit code 2'],
    ['tool bangrun err', '! make', 'the service is paused'],
  ]);
  assert.equal(result.left, '');
  assert.deepEqual(problems, []);
  await context.close();
});

test('project commands and skills: names from sub-folders, two levels at most, descriptions, and expansion in one pass', async () => {
  const tree = {
    '.claude/commands/review.md': '---\ndescription: "Review the change"\n---\nReview $1 against $2 carefully.',
    '.claude/commands/git/commit.MD': '# Commit *all* the `work`\nCommit now.',
    '.claude/commands/a/b/deep.md': 'Deep $ARGUMENTS here',
    '.claude/commands/a/b/c/too-deep.md': 'never',
    '.claude/commands/notes.txt': 'not a command',
    '.claude/skills/pdf/SKILL.md': '---\r\nname: pdf\r\ndescription: Read PDFs\r\n---\r\nbody',
  };
  const { page, context, problems } = await openPage({}, tree);
  const result = await page.evaluate(async () => {
    const list = await customCommands('/w/proj');
    const listed = list.map((c) => [c.name, c.kind, c.desc]).sort();
    const calls = window.__fake.calls.filter((c) => c.cmd === 'list_dir').length;
    await Promise.all([customCommands('/w/proj'), customCommands('/w/proj')]);
    const cached = window.__fake.calls.filter((c) => c.cmd === 'list_dir').length === calls;
    const expanded = [];
    for (const text of ['/review main.c HEAD', '/review one', '/git:commit fix $& and $2', '/a:b:deep x  y', '/pdf', '/pdf summarise it', '/nothing here', 'review']) {
      expanded.push(await expandCustom(text));
    }
    return { listed, cached, expanded };
  });
  assert.deepEqual(result.listed, [
    ['a:b:deep', 'cmd', 'Deep $ARGUMENTS here'],
    ['git:commit', 'cmd', 'Commit all the work'],
    ['pdf', 'skill', 'Read PDFs'],
    ['review', 'cmd', 'Review the change'],
  ]);
  assert.equal(result.cached, true);
  assert.deepEqual(result.expanded, [
    'Review main.c against HEAD carefully.',
    'Review one against  carefully.',
    '# Commit *all* the `work`\nCommit now.\n\nfix $& and $2',
    'Deep x  y here',
    'Use the "pdf" skill.',
    'Use the "pdf" skill.\n\nsummarise it',
    '/nothing here',
    'review',
  ]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('context figures: the window grows past 200k', async () => {
  const { page, context, problems } = await openPage();
  const got = await page.evaluate(() => [[150000, 199999, 200000, 200001, 300000, 2000000].map((n) => [ctxWindow(n), ctxPct(n)]), contextNote()]);
  assert.deepEqual(got[0], [[200000, 75], [200000, 100], [200000, 100], [1000000, 20], [1000000, 30], [1000000, 100]]);
  assert.equal(got[1], 'No figures for this conversation yet: send a message first.');
  assert.deepEqual(problems, []);
  await context.close();
});
