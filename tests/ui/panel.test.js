// The side panel: the record store and its counters, the floating card's place, the overview's
// branch, the output and changes tabs, undo (local and in the container), the files tab and the
// checkpoints of a rewind.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, calls, emit } = require('./page.js');

const suite = pageSuite();
const FOLDER = '/w/proj';

async function openPanelPage(prefs, options) {
  const opened = await openAt(suite, { lastFolder: FOLDER, folders: [FOLDER], ...(prefs || {}) }, { waitFor: 'is_running', ...(options || {}) });
  await opened.page.evaluate(() => {
    window.__cloud = false;
    hookTable.set('convCloud', () => window.__cloud);
  });
  return opened;
}

const activityEvent = (page, record) => emit(page, 'qavo-activity', JSON.stringify(record));
const panelText = (page) => page.evaluate(() => document.getElementById('pbody').innerText);

test('records: 400 kept, another folder counts nothing, two running conversations give none, badges cap at 99', async () => {
  const { page, context, problems } = await openPanelPage();
  await page.evaluate(() => { sessions = [{ id: 'a', running: true, folder: '/w/proj' }]; current = 'a'; });
  await activityEvent(page, { tool: 'exec', root: '/elsewhere', command: 'ls', code: 0, ok: true });
  assert.deepEqual(await page.evaluate(() => [unseen.changes, unseen.output, activity[0].conv]), [0, 0, 'a'], 'another folder');
  await page.evaluate(() => { sessions = [{ id: 'a', running: true, folder: '/w/proj' }, { id: 'b', running: true }]; });
  await activityEvent(page, { tool: 'fs_write', root: FOLDER, path: 'x.txt', old: null, new: 'x\n', ok: true });
  assert.equal(await page.evaluate(() => activity[1].conv), null);
  for (let i = 0; i < 149; i += 1) await activityEvent(page, { tool: 'exec', root: FOLDER, command: `c${i}`, code: 0, ok: true });
  const badges = await page.evaluate(() => [E('pn-changes').textContent, E('pn-output').textContent, E('panelbadge').textContent]);
  assert.deepEqual(badges, ['1', '99+', '99']);
  await page.evaluate(() => {
    for (let i = 0; i < 260; i += 1) window.__fake.emit('qavo-activity', JSON.stringify({ tool: 'exec', root: '/w/proj', command: `d${i}`, ok: true }));
  });
  assert.deepEqual(await page.evaluate(() => [activity.length, activity[0].command]), [400, 'c9'], 'the 401st drops the oldest');
  // An open panel on the tab shows the records and clears its count; the title-bar badge hides.
  await page.evaluate(() => showTab('output'));
  assert.deepEqual(await page.evaluate(() => [unseen.output, E('pn-output').textContent, E('panelbadge').textContent]), [0, '', '']);
  await activityEvent(page, 'not json');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a floating card stays 8 units inside the left and top edges and at least 260 high', async () => {
  const { page, context } = await openPanelPage({ panel: true, panelFloat: { x: -500, y: -40, h: 20 }, panelWidth: 360 });
  const place = () => page.evaluate(() => {
    const r = E('panel').getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height), E('panel').classList.contains('float')];
  });
  assert.deepEqual(await place(), [8, 8, 360, 260, true]);
  await page.evaluate(() => { prefs.panelFloat = { x: 5000, y: 5000, h: 5000 }; placeFloat(); });
  // 1180 × 780: left at most 1180 − 360 − 8, top at most 780 − 80, height at most 780 − 24.
  assert.deepEqual(await place(), [812, 700, 360, 756, true]);
  await page.evaluate(() => { prefs.zoom = 2; prefs.panelFloat = { x: null, y: null, h: null }; placeFloat(); });
  // In page units of a zoom of 2 the view is 590 × 390: the card is 360 wide at 590 − 360 − 24.
  assert.deepEqual(await page.evaluate(() => [E('panel').style.left, E('panel').style.top, E('panel').style.height]), ['206px', '64px', '280.8px']);
  await page.evaluate(() => { prefs.zoom = 1; toggleFloat(); });
  assert.deepEqual(await page.evaluate(() => [prefs.panelFloat, E('panel').classList.contains('float'), E('panelfloat').getAttribute('aria-label'), E('panelfloat').title]), [null, false, '⧉', 'Float over the conversation (movable)']);
  await context.close();
});

test('the overview reads the branch: a name after refs/heads, a commit id cut to 8, nothing when the folder changed', async () => {
  const table = [
    ['ref: refs/heads/feature/x  \n', 'feature/x'],
    ['3f361b4c0a7d9e1b2c3d4e5f60718293a4b5c6d7\n', '3f361b4c'],
  ];
  for (const [head, branch] of table) {
    const { page, context } = await openPanelPage({ panel: true }, { answers: { read_text: { value: head } } });
    await page.waitForFunction(() => !document.querySelector('.branch').hidden);
    assert.equal(await page.evaluate(() => document.querySelector('.branch b').textContent), branch);
    assert.deepEqual((await calls(page, 'read_text')).at(-1), { root: FOLDER, rel: '.git/HEAD' });
    await context.close();
  }
  // An answer for a folder no longer shown is not drawn.
  const { page, context } = await openPanelPage({ panel: true }, { answers: {} });
  await page.evaluate(() => {
    window.__late = null;
    window.__QV_SHELL__.invoke = ((inner) => (cmd, args) => (cmd === 'read_text' ? new Promise((resolve) => { window.__late = resolve; }) : inner(cmd, args)))(window.__QV_SHELL__.invoke);
    infoBranch = null;
    infoAsking = '';
    drawPanel();
  });
  await page.waitForFunction(() => window.__late);
  await page.evaluate(() => { prefs.lastFolder = '/w/other'; window.__late('ref: refs/heads/main\n'); });
  await page.evaluate(async () => { for (let i = 0; i < 10; i += 1) await null; });
  assert.equal(await page.evaluate(() => document.querySelector('.branch') && !document.querySelector('.branch').hidden && document.querySelector('.branch b').textContent), false);
  await context.close();
});

test('output cards: the states in order, a background job named, the newest open and bodies built on opening', async () => {
  const { page, context, problems } = await openPanelPage({ panel: true });
  const records = [
    { tool: 'exec', command: 'a', ok: false, error: 'boom <b>x</b>' },
    { tool: 'exec', command: 'b', timed_out: true, code: 1, ok: true },
    { tool: 'exec', command: 'c', job: 4, ok: true },
    { tool: 'exec', command: 'd', running: true, ok: true },
    { tool: 'exec', command: 'e', code: 0, ok: true, stdout: 'out', stderr: 'err', truncated: true },
    { tool: 'exec', command: 'f', code: 2, ok: true },
    { tool: 'job_output', command: 'g', job: 3, code: 0, ok: true },
  ];
  for (const [i, rec] of records.entries()) await activityEvent(page, { ...rec, root: FOLDER, at: 1000 * (i + 1) });
  await page.evaluate(() => showTab('output'));
  const cards = await page.evaluate(() => [...document.querySelectorAll('#pbody details')].map((d) => [
    d.querySelector('.cmd').textContent, d.querySelector('.state').textContent, d.querySelector('.state').className, d.open, d.children.length > 1,
  ]));
  assert.deepEqual(cards, [
    ['Background job 3 g', '✓ 0', 'state good', true, true],
    ['f', '✗ 2', 'state bad', false, false],
    ['e', '✓ 0', 'state good', false, false],
    ['d', 'still running', 'state run', false, false],
    ['c', 'started in the background (job 4)', 'state run', false, false],
    ['b', 'timed out', 'state bad', false, false],
    ['a', 'failed', 'state bad', false, false],
  ]);
  await page.evaluate(() => { for (const d of document.querySelectorAll('#pbody details')) d.open = true; });
  await page.waitForFunction(() => [...document.querySelectorAll('#pbody details')].every((d) => d.children.length === 2));
  const bodies = await page.evaluate(() => [...document.querySelectorAll('#pbody details')].map((d) => d.children[1].innerText));
  assert.equal(bodies[2], 'out\nerr\n(long output: head and tail kept)');
  assert.equal(bodies[6], 'boom <b>x</b>', 'an error is set as text');
  assert.equal(await page.evaluate(() => document.querySelector('#pbody details.err') !== null), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test('changes: a created file is "new", all added, undone with old null; an edit folds around three lines; an undo in flight disables its button', async () => {
  const { page, context, problems } = await openPanelPage({ panel: true });
  const lines = Array.from({ length: 20 }, (_, i) => `line ${i}`);
  const changed = lines.slice();
  changed[10] = 'CHANGED';
  await activityEvent(page, { tool: 'fs_write', root: FOLDER, path: 'new.txt', old: null, new: 'a\nb\n', ok: true, at: 1000 });
  await activityEvent(page, { tool: 'fs_edit', root: FOLDER, path: 'e.txt', old: lines.join('\n'), new: changed.join('\n'), ok: true, at: 2000 });
  await page.evaluate(() => showTab('changes'));
  const summary = await page.evaluate(() => [...document.querySelectorAll('#pbody details > summary')].map((s) => [...s.children].map((c) => c.textContent).join(' ')));
  assert.match(summary[0], /^e\.txt edited \+1 −1 /);
  assert.match(summary[1], /^new\.txt new \+2 −0 /);
  const edit = await page.evaluate(() => [...document.querySelectorAll('#pbody details')[0].querySelectorAll('.diff > div')].map((d) => [d.className, d.textContent]));
  assert.deepEqual(edit, [
    ['fold', '⋯ 7 unchanged lines'], ['same', '  line 7'], ['same', '  line 8'], ['same', '  line 9'],
    ['del', '- line 10'], ['add', '+ CHANGED'],
    ['same', '  line 11'], ['same', '  line 12'], ['same', '  line 13'], ['fold', '⋯ 6 unchanged lines'],
  ]);
  assert.match(await page.evaluate(() => document.querySelector('.pbar button').textContent), /Undo all 2 changes/);
  // The undo of the new file waits for the shell: its button stays disabled meanwhile.
  await page.evaluate(() => {
    window.__undo = null;
    window.__QV_SHELL__.invoke = ((inner) => (cmd, args) => (cmd === 'undo_change' ? (inner(cmd, args), new Promise((resolve) => { window.__undo = resolve; })) : inner(cmd, args)))(window.__QV_SHELL__.invoke);
    const button = [...document.querySelectorAll('#pbody details')[1].querySelectorAll('summary button')].find((b) => b.textContent === 'Undo');
    button.click();
    button.click();
  });
  assert.deepEqual(await calls(page, 'undo_change'), [{ root: FOLDER, rel: 'new.txt', old: null, new: 'a\nb\n', edit: false, all: false }]);
  await page.evaluate(() => drawPanel());
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#pbody details')[1].querySelectorAll('summary button')].find((b) => b.textContent === 'Undo').disabled), true);
  await page.evaluate(() => window.__undo(null));
  await page.waitForFunction(() => activity.find((r) => r.path === 'new.txt').undone);
  // The card is drawn again after the record changes; wait for that drawing, not only the record.
  await page.waitForFunction(() => /undone/.test(document.querySelectorAll('#pbody details > summary')[1].innerText));
  assert.match(await page.evaluate(() => document.querySelectorAll('#pbody details > summary')[1].innerText), /undone/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('drawn again, cards follow their records: a step done shows its long output whole, an opened card closes, a cancelled undo can be asked again', async () => {
  const { page, context, problems } = await openPanelPage({ panel: true });
  await page.evaluate(() => {
    window.__cloud = true;
    current = 'conv1';
    sessions = [{ id: 'conv1', running: true, folder: '/w/proj' }];
    cloudStep({ id: 'b1', name: 'Bash', command: 'make' }, 100);
    showTab('output');
  });
  const outputCard = () => page.evaluate(() => {
    const card = document.querySelector('#pbody details');
    const pre = card.querySelector('pre');
    return [card.querySelector('.state').textContent, card.open, pre ? null : card.children[1].textContent];
  });
  assert.deepEqual(await outputCard(), ['still running', true, 'still running']);
  // 250 lines: three runs of lines, the text and what is copied the output's own.
  const long = Array.from({ length: 250 }, (_, i) => `line ${i} ${'y'.repeat(i % 70)}`).join('\n');
  const shown = await page.evaluate((text) => {
    sessions = [{ id: 'conv1', running: false, folder: '/w/proj' }];
    cloudStepDone({ id: 'b1', text }, false);
    showTab('output');
    const pre = document.querySelector('#pbody details pre.stdout');
    const range = document.createRange();
    range.selectNodeContents(pre);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return [document.querySelector('#pbody details .state').textContent, pre.querySelectorAll('.textrun').length, pre.textContent === text, getSelection().toString() === text];
  }, long);
  assert.deepEqual(shown, ['✓', 3, true, true]);

  // Changes: the second card opened by hand closes when the tab is drawn again, as a new card would.
  await page.evaluate(() => {
    cloudStep({ id: 's1', name: 'Edit', path: 'a.md', old: 'x', new: 'y', added: 1, removed: 1 }, 200);
    cloudStepDone({ id: 's1', text: 'ok' }, false);
    cloudStep({ id: 's2', name: 'Edit', path: 'a.md', old: 'y', new: 'z', added: 1, removed: 1 }, 300);
    cloudStepDone({ id: 's2', text: 'ok' }, false);
    showTab('changes');
    document.querySelectorAll('#pbody details')[1].open = true;
  });
  await page.waitForFunction(() => document.querySelectorAll('#pbody details')[1].children.length === 2);
  await page.evaluate(() => showTab('changes'));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#pbody details')].map((d) => d.open)), [true, false]);
  // The older change's undo asks about the later one; cancelled, its button works again.
  const olderUndo = () => [...document.querySelectorAll('#pbody details')[1].querySelectorAll('summary button')].find((b) => b.textContent === 'Undo');
  await page.evaluate(`(${olderUndo})().click()`);
  await page.waitForSelector('.dlg');
  assert.equal(await page.evaluate(`(${olderUndo})().disabled`), true);
  await page.evaluate(() => document.querySelector('.dlg .ghost').click());
  await page.waitForFunction(`!(${olderUndo})().disabled`);
  await page.evaluate(`(${olderUndo})().click()`);
  await page.waitForSelector('.dlg');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a tab shown again finds its list as it left it: the cards of the other tab out of sight and find, the place carried, a record that came meanwhile drawn', async () => {
  const { page, context, problems } = await openPanelPage({ panel: true });
  await page.evaluate(() => {
    for (let i = 0; i < 60; i += 1) {
      window.__fake.emit('qavo-activity', JSON.stringify({ tool: 'fs_write', root: '/w/proj', path: `kept_${i}.txt`, old: 'a\n', new: 'b\n', ok: true }));
      window.__fake.emit('qavo-activity', JSON.stringify({ tool: 'exec', root: '/w/proj', command: `step ${i}`, code: 0, stdout: 'done', ok: true }));
    }
    showTab('changes');
    window.__newest = document.querySelector('#pbody details');
    showTab('output');
  });
  const seen = await page.evaluate(() => [
    document.querySelectorAll('[id="pbody"]').length,
    [...document.querySelectorAll('#pbody details')].every((d) => d.querySelector('.cmd')),
    window.__newest.isConnected && window.__newest.checkVisibility(),
    window.find('kept_59.txt', false, false, true),
    window.find('step 59', false, false, true),
  ]);
  assert.deepEqual(seen, [1, true, false, false, true]);
  await page.evaluate(() => { getSelection().removeAllRanges(); E('pbody').scrollTop = 300; });
  await activityEvent(page, { tool: 'fs_write', root: FOLDER, path: 'late.txt', old: 'a\n', new: 'c\n', ok: true });
  const back = await page.evaluate(() => {
    showTab('changes');
    const cards = [...document.querySelectorAll('#pbody details')];
    return [E('pbody').scrollTop, cards.length, cards[0].querySelector('.path').textContent, cards[1] === window.__newest, cards[1].checkVisibility()];
  });
  assert.deepEqual(back, [300, 61, 'late.txt', true, true]);
  // The overview draws into a body of its own and leaves the list where it is.
  await page.evaluate(() => { showTab('info'); showTab('changes'); });
  assert.equal(await page.evaluate(() => document.querySelectorAll('#pbody details')[1] === window.__newest), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test('"Undo all" runs once however often it is asked, newest first, and stops at the first failure', async () => {
  const { page, context } = await openPanelPage({ panel: true }, { answers: { undo_change: { error: 'the file changed since' } } });
  for (const [i, path] of ['a', 'b', 'c'].entries()) {
    await activityEvent(page, { tool: 'fs_edit', root: FOLDER, path, old: 'x', new: 'y', ok: true, at: 1000 * (i + 1) });
  }
  await page.evaluate(() => showTab('changes'));
  await page.evaluate(() => {
    const list = here().filter(isChange).reverse();
    undoAll(list);
    undoAll(list);
  });
  await page.waitForSelector('.dlg');
  await page.evaluate(() => document.querySelector('.dlg .danger').click());
  await page.waitForFunction(() => document.querySelectorAll('.note.err').length === 1);
  assert.deepEqual((await calls(page, 'undo_change')).map((c) => c.rel), ['c'], 'one series, newest first, stopped at the failure');
  assert.equal(await page.evaluate(() => document.querySelector('.note.err').textContent), 'c: not undone (the file changed since)');
  await context.close();
});

test('in the container: undoing the older of two changes asks and marks both; all at once asks nothing more', async () => {
  const { page, context, problems } = await openPanelPage({ panel: true });
  await page.evaluate(() => {
    window.__cloud = true;
    current = 'conv1';
    sessions = [{ id: 'conv1', running: false, folder: '/w/proj' }];
    cloudStep({ id: 's1', name: 'Edit', path: 'a.md', old: 'x', new: 'y', added: 1, removed: 1 }, 100);
    cloudStepDone({ id: 's1', text: 'ok' }, false);
    cloudStep({ id: 's2', name: 'Write', path: 'a.md', old: '', new: 'z\n' }, 200);
    cloudStepDone({ id: 's2', text: 'ok' }, false);
    cloudStep({ id: 's1', name: 'Edit', path: 'dup.md' }, 300);
    cloudStep({ id: 's3', name: 'Read', path: 'r.md' }, 300);
    showTab('changes');
  });
  assert.equal(await page.evaluate(() => activity.length), 2, 'a step is recorded once, a read not at all');
  const answer = (kind) => page.evaluate((k) => {
    const sent = window.__fake.calls.filter((c) => c.cmd === 'control').at(-1).args.msg;
    onUndoAnswer(k, JSON.stringify({ id: sent.id, error: k === 'undo_error' ? 'no copy kept' : undefined }));
    return sent;
  }, kind);
  await page.evaluate(() => { window.__done = undoChange(cloudSteps.get('s1'), false); });
  await page.waitForSelector('.dlg');
  assert.match(await page.evaluate(() => document.querySelector('.dlg b').textContent), /^a\.md was changed 1 more time/);
  await page.evaluate(() => document.querySelector('.dlg .danger').click());
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'control'));
  const sent = await answer('undo_done');
  assert.deepEqual({ ...sent, id: sent.id[0] }, { t: 'cloud_undo', id: 'u', session: 'conv1', step: 's1' });
  assert.equal(await page.evaluate(() => window.__done), true);
  assert.deepEqual(await page.evaluate(() => [cloudSteps.get('s1').undone, cloudSteps.get('s2').undone]), [true, true]);

  // A second pair: "undo all" confirms once and asks no question about later changes.
  await page.evaluate(() => {
    cloudStep({ id: 't1', name: 'Edit', path: 'b.md', old: 'x', new: 'y' }, 400);
    cloudStepDone({ id: 't1', text: 'ok' }, false);
    cloudStep({ id: 't2', name: 'Edit', path: 'b.md', old: 'y', new: 'z' }, 500);
    cloudStepDone({ id: 't2', text: 'ok' }, false);
    window.__all = undoAll(here().filter(isChange).filter(canUndo).reverse());
  });
  await page.waitForSelector('.dlg');
  await page.evaluate(() => document.querySelector('.dlg .danger').click());
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'control').length === 2);
  assert.equal((await answer('undo_done')).step, 't2');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'control').length === 3);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.dlg').length), 0, 'no later-changes question');
  assert.equal((await answer('undo_error')).step, 't1');
  await page.waitForFunction(() => document.querySelector('.note.err'));
  assert.equal(await page.evaluate(() => document.querySelector('.note.err').textContent), 'b.md: not undone (no copy kept)');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a cloud undo without an answer fails after 30 s with "The server did not answer."', async () => {
  const { page, context } = await openPanelPage({ panel: true });
  await page.evaluate(() => {
    window.__cloud = true;
    current = 'conv1';
    cloudStep({ id: 's1', name: 'Edit', path: 'a.md', old: 'x', new: 'y' }, 100);
    cloudStepDone({ id: 's1', text: 'ok' }, false);
    window.__done = 'waiting';
    undoChange(cloudSteps.get('s1'), true).then((ok) => { window.__done = ok; });
  });
  await page.clock.runFor(29000);
  assert.equal(await page.evaluate(() => window.__done), 'waiting');
  await page.clock.runFor(1500);
  assert.equal(await page.evaluate(() => window.__done), false);
  assert.equal(await page.evaluate(() => document.querySelector('.note.err').textContent), 'a.md: not undone (The server did not answer.)');
  await context.close();
});

test('paths from the conversation: a line and column are dropped, a bare name found once opens where it is', async () => {
  const { page, context } = await openPanelPage({}, {
    answers: { find_file: { value: ['src/deep/util.js'] }, list_dir: { value: [] }, read_text: { value: 'one\n\ntwo\n' } },
  });
  await page.evaluate(() => openPanelFile('./util.js:12:4'));
  await page.waitForFunction(() => document.querySelector('#pbody .numbered'));
  assert.deepEqual(await calls(page, 'find_file'), [{ root: FOLDER, rel: 'util.js' }]);
  assert.deepEqual((await calls(page, 'read_text')).at(-1), { root: FOLDER, rel: 'src/deep/util.js' });
  const view = await page.evaluate(() => [document.querySelector('#pbody .path').textContent,
    [...document.querySelectorAll('#pbody .ln')].map((l) => [l.firstChild.textContent, l.lastChild.textContent])]);
  assert.deepEqual(view, ['src/deep/util.js', [['1', 'one'], ['2', ' '], ['3', 'two']]]);
  // In the container the part after "/qavo-work/" is the path.
  await page.evaluate(() => { window.__cloud = true; openPanelFile('/home/u/qavo-work/out/r.txt:3'); });
  assert.equal(await page.evaluate(() => cloudViewing), 'out/r.txt');
  await context.close();
});

test('the files tab lists folders recursively and marks touched files', async () => {
  const { page, context } = await openPanelPage({ panel: true });
  await page.evaluate(() => {
    window.__fake.answers.list_dir = { value: null };
    window.__QV_SHELL__.invoke = ((inner) => (cmd, args) => {
      if (cmd !== 'list_dir') return inner(cmd, args);
      inner(cmd, args);
      const tree = { '': [['src', true], ['a.txt', false]], src: [['b.js', false]] };
      return args.rel in tree ? Promise.resolve(tree[args.rel]) : Promise.reject('no such folder');
    })(window.__QV_SHELL__.invoke);
    openDirs = new Set(['', 'src']);
  });
  await activityEvent(page, { tool: 'fs_edit', root: FOLDER, path: 'src/b.js', old: 'a', new: 'b', ok: true });
  await page.evaluate(() => showTab('files'));
  await page.waitForFunction(() => document.querySelectorAll('#pbody .trow').length === 3);
  const rows = await page.evaluate(() => [...document.querySelectorAll('#pbody .trow')].map((r) => [r.title, r.className, r.style.paddingLeft, r.textContent]));
  assert.deepEqual(rows, [['src', 'trow', '8px', '▾src'], ['src/b.js', 'trow touched', '22px', 'b.js'], ['a.txt', 'trow', '8px', 'a.txt']]);
  await context.close();
});

test('a container text file whose first part ends inside a line drops that line; images only of known types', async () => {
  const { page, context } = await openPanelPage({ panel: true });
  await page.evaluate(() => {
    window.__cloud = true;
    const enc = new TextEncoder();
    window.cloudList = () => Promise.resolve({ entries: [], more: false });
    window.cloudPeek = (path) => {
      if (path === 'part.txt') return Promise.resolve({ bytes: enc.encode('first\nsecond\nthi'), size: 4096, whole: false });
      if (path === 'pic.png') return Promise.resolve({ bytes: new Uint8Array([137, 80, 78, 71]), size: 4, whole: true });
      return Promise.resolve({ bytes: new Uint8Array([65, 0, 66]), size: 3, whole: true });
    };
    showCloudFile('part.txt');
  });
  await page.waitForFunction(() => document.querySelector('#pbody .numbered'));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#pbody > .hint').textContent,
    [...document.querySelectorAll('#pbody .ln .tx')].map((n) => n.textContent)]), [
    'Only the start is shown (13 B of 4 KB). Download the file to see all of it.', ['first', 'second'],
  ]);
  await page.evaluate(() => showCloudFile('pic.png'));
  await page.waitForFunction(() => document.querySelector('#pbody img'));
  const shown = await page.evaluate(() => [document.querySelector('#pbody img').src.startsWith('blob:'), cloudShown === document.querySelector('#pbody img').src]);
  assert.deepEqual(shown, [true, true]);
  await page.evaluate(() => showCloudFile('pic.svg'));
  await page.waitForFunction(() => !document.querySelector('#pbody img'));
  assert.match(await page.evaluate(() => document.getElementById('pbody').innerText), /This is not a text file \(3 B\)/);
  assert.equal(await page.evaluate(() => cloudShown), null, 'the image address was released');
  await context.close();
});

test('a rewind over 25 files lists 20 and "…", then undoes newest first and says so', async () => {
  const { page, context } = await openPanelPage();
  await page.evaluate(() => {
    sessions = [{ id: 'c', running: true, folder: '/w/proj' }];
    current = 'c';
  });
  for (let i = 0; i < 25; i += 1) {
    await activityEvent(page, { tool: 'fs_write', root: FOLDER, path: `f${i}.txt`, old: 'a', new: 'b', ok: true, at: 5000 + i });
  }
  await activityEvent(page, { tool: 'fs_write', root: FOLDER, path: 'cut.txt', old: 'a', new: 'b', ok: true, cut: true, at: 9000 });
  assert.equal(await page.evaluate(() => changesSince('c', 5000).length), 25);
  assert.equal(await page.evaluate(() => changesSince('c', 5010).length), 15);
  await page.evaluate(() => { window.__restored = restoreSince('c', 0); });
  await page.waitForSelector('.dlg');
  const listed = await page.evaluate(() => [document.querySelector('.dlg .ckpt > div').textContent, [...document.querySelectorAll('.dlg li')].map((l) => l.textContent)]);
  assert.equal(listed[0], 'The 25 changes made after it will be undone, in 25 files:');
  assert.equal(listed[1].length, 21);
  assert.deepEqual([listed[1][0], listed[1][20]], ['f24.txt', '…']);
  await page.evaluate(() => document.querySelector('.dlg .primary').click());
  assert.equal(await page.evaluate(() => window.__restored), true);
  assert.equal((await calls(page, 'undo_change'))[0].rel, 'f24.txt');
  assert.equal(await page.evaluate(() => document.querySelector('.note:not(.err)').textContent), '25 changes undone.');
  await context.close();
});
