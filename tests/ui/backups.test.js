// Conversation backups: asking, writing the parts strictly in order into the chosen folder,
// pruning, the parts that must end a backup, restoring in parts, and the backup tab.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, calls, emit, stored } = require('./page.js');
const { fakeFilesAndService } = require('./fake-service.js');
const { SETTINGS_STUB } = require('./settings-stub.js');

const suite = pageSuite();
const DIR = '/home/me/backups';
const TODAY = '20261210';

async function openBackups(prefs = {}) {
  const opened = await openAt(suite, { backupDir: DIR, ...prefs }, { waitFor: 'is_running', init: [[fakeFilesAndService]], scripts: { 'panel.js': SETTINGS_STUB } });
  await emit(opened.page, 'qavo-status', 'online');
  return opened;
}

const chunk = (page, part) => emit(page, 'qavo-chat', JSON.stringify({ t: 'event', session: '', kind: 'lbackup_chunk', text: JSON.stringify(part) }));
const settle = (page) => page.evaluate(() => lb.chain);
const b64 = (text) => Buffer.from(text).toString('base64');
const names = (page) => page.evaluate((dir) => Object.keys(window.__backups).filter((k) => k.startsWith(dir + '/')).map((k) => k.slice(dir.length + 1)).sort(), DIR);
const messages = async (page) => (await calls(page, 'control')).map((a) => a.msg).filter((m) => m.t.startsWith('local_'));
const NAME = 'qv-backup-20261210-120000.tgz';

test('a backup is asked once a UTC day, or always from the tab, and only with a folder and online', async () => {
  const { page, context } = await openBackups({ backupDay: TODAY });
  assert.deepEqual(await messages(page), []);
  await page.evaluate(() => openSettingsOn('backup'));
  await page.click('#spane .srow button.primary');
  assert.deepEqual(await messages(page), [{ t: 'local_backup' }]);
  assert.equal(await page.textContent('#spane .srow button.primary'), 'Backing up…');
  assert.equal(await page.isDisabled('#spane .srow button.primary'), true);
  await context.close();

  const due = await openBackups({ backupDay: '20261209' });
  assert.deepEqual(await messages(due.page), [{ t: 'local_backup' }]);
  await due.context.close();
  const none = await openBackups({ backupDir: '' });
  assert.deepEqual(await messages(none.page), []);
  await none.context.close();
});

test('parts are written in order; the finished copy is pruned to the number kept and reported to the server', async () => {
  const { page, context } = await openBackups({ backupDay: '20261209', backupKeep: 3 });
  await page.evaluate((dir) => {
    for (let day = 1; day <= 5; day += 1) window.__backups[`${dir}/qv-backup-2026120${day}-120000.tgz`] = new Uint8Array(4);
  }, DIR);
  await chunk(page, { name: NAME, seq: 0, data: b64('first '), last: false });
  await chunk(page, { name: NAME, seq: 1, data: b64('second '), last: false });
  await chunk(page, { name: NAME, seq: 2, data: b64('third'), last: true });
  await settle(page);
  assert.equal(await page.evaluate((k) => new TextDecoder().decode(window.__backups[k]), `${DIR}/${NAME}`), 'first second third');
  assert.deepEqual(await calls(page, 'backup_append').then((a) => a.map((x) => x.first)), [true, false, false]);
  assert.deepEqual(await names(page), ['qv-backup-20261204-120000.tgz', 'qv-backup-20261205-120000.tgz', NAME]);
  assert.deepEqual((await messages(page)).slice(-1), [{ t: 'local_backup_done', name: NAME, size: 18 }]);
  assert.equal((await stored(page)).backupDay, TODAY);
  assert.equal(await page.evaluate(() => lb.busy), false);
  await context.close();
});

// Parts that cannot make the server's archive end the backup: the error shows, the temporary
// file goes, nothing after is written and the server is told nothing.
const BROKEN = [
  ['a missing part', [[NAME, 0, false], [NAME, 2, false], [NAME, 3, true]], 'a backup part is missing or came twice', 1],
  ['a repeated part', [[NAME, 0, false], [NAME, 1, false], [NAME, 1, false], [NAME, 2, true]], 'a backup part is missing or came twice', 2],
  ['another name', [[NAME, 0, false], ['qv-backup-20261210-130000.tgz', 1, true]], 'a backup part is missing or came twice', 1],
  ['a part without its beginning', [[NAME, 1, true]], 'a backup part came without its beginning', 0],
];

test('a missing, repeated or foreign part ends the backup with an error and keeps nothing of it', async () => {
  for (const [name, parts, why, appended] of BROKEN) {
    const { page, context } = await openBackups({ backupDay: '20261209' });
    for (const [file, seq, last] of parts) await chunk(page, { name: file, seq, data: b64(`part ${seq}`), last });
    await settle(page);
    assert.equal((await calls(page, 'backup_append')).length, appended, name);
    assert.deepEqual(await calls(page, 'backup_finish'), [], name);
    assert.deepEqual(await names(page), [], name);
    assert.deepEqual(await page.evaluate(() => [lb.busy, lb.error]), [false, why], name);
    assert.deepEqual((await messages(page)).filter((m) => m.t === 'local_backup_done'), [], name);
    assert.equal((await stored(page)).backupDay, '20261209', name);
    await context.close();
  }
});

test('a failed write removes the temporary file; a finished file of the wrong size is removed and not reported', async () => {
  const { page, context } = await openBackups({ backupDay: '20261209' });
  await page.evaluate(() => { window.__fake.answers.backup_append = { error: 'No space left on device' }; });
  await chunk(page, { name: NAME, seq: 0, data: b64('a'), last: false });
  await chunk(page, { name: NAME, seq: 1, data: b64('b'), last: true });
  await settle(page);
  assert.equal((await calls(page, 'backup_append')).length, 1);
  assert.deepEqual(await calls(page, 'backup_remove'), [{ dir: DIR, name: NAME, part: true }]);
  assert.equal(await page.evaluate(() => lb.error), 'No space left on device');
  await context.close();

  const short = await openBackups({ backupDay: '20261209' });
  await short.page.evaluate(() => { window.__fake.answers.backup_finish = { value: 1 }; });
  await chunk(short.page, { name: NAME, seq: 0, data: b64('abc'), last: true });
  await settle(short.page);
  assert.deepEqual(await calls(short.page, 'backup_remove'), [{ dir: DIR, name: NAME, part: false }]);
  assert.deepEqual((await messages(short.page)).filter((m) => m.t === 'local_backup_done'), []);
  assert.equal((await stored(short.page)).backupDay, '20261209');
  await short.context.close();
});

test('an account without conversations sets the day and touches no file; a server error shows on the tab', async () => {
  const { page, context } = await openBackups({ backupDay: '20261209' });
  await page.evaluate(() => openSettingsOn('backup'));
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'lbackup_empty', text: '' }));
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('qavo-prefs')).backupDay === '20261210');
  assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c.cmd))).filter((c) => c.startsWith('backup_') && c !== 'backup_list'), []);
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'lbackup_error', text: 'backup failed: disk full' }));
  assert.equal(await page.textContent('#spane .note.err'), 'backup failed: disk full');
  await context.close();
});

test('a restore sends the file in 512 KiB parts advancing by the bytes read; a file of exactly 512 KiB is one last part', async () => {
  for (const [size, parts] of [[524288, [[0, true]]], [1200000, [[0, false], [1, false], [2, true]]]]) {
    const { page, context } = await openBackups({ backupDay: TODAY });
    await page.evaluate(([dir, name, n]) => {
      window.__backups[`${dir}/${name}`] = Uint8Array.from({ length: n }, (_, i) => i % 251);
    }, [DIR, NAME, size]);
    await page.evaluate(() => openSettingsOn('backup'));
    await page.click('#spane .lblist button');
    await page.click('.dlg button.primary');
    await page.waitForFunction((n) => window.__svc.restore.length === n, parts.length);
    const sentParts = await page.evaluate(() => window.__svc.restore.map((m) => [m.seq, m.last, m.id]));
    assert.deepEqual(sentParts.map(([seq, last]) => [seq, last]), parts);
    assert.equal(new Set(sentParts.map((p) => p[2])).size, 1);
    assert.match(sentParts[0][2], /^r[0-9a-z]+$/);
    const joined = await page.evaluate(() => window.__svc.restore.map((m) => atob(m.data)).join('').length);
    assert.equal(joined, size);
    assert.deepEqual(await calls(page, 'backup_read').then((a) => a.map((x) => x.offset)), parts.map((_, i) => i * 524288));
    assert.equal(await page.textContent('#spane .lblist button'), 'Restoring…');
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'lrestore_done', text: JSON.stringify({ restored: 4 }) }));
    assert.equal(await page.evaluate(() => document.querySelector('#msgs .note').textContent), '4 conversations restored, 0 already there.');
    assert.equal(await page.textContent('#spane .lblist button'), 'Restore…');
    await context.close();
  }
});

test('the tab lists the copies with their time and size, keeps 1 to 30 copies, and disables its buttons offline', async () => {
  const { page, context } = await openBackups({ backupDay: TODAY });
  await page.evaluate(([dir, name]) => { window.__backups[`${dir}/${name}`] = new Uint8Array(1572864); }, [DIR, NAME]);
  await page.evaluate(() => openSettingsOn('backup'));
  await page.waitForSelector('#spane .lblist .srow');
  assert.equal(await page.textContent('#spane .lblist .srow'), '2026-12-10 12:001.5 MBRestore…');
  assert.ok((await page.textContent('#spane')).includes('Last: 2026-12-10'));
  for (const [typed, kept] of [['0', 7], ['', 7], ['45', 30], ['2.6', 3]]) {
    await page.fill('#spane .lbkeep', typed);
    await page.dispatchEvent('#spane .lbkeep', 'change');
    assert.equal((await stored(page)).backupKeep, kept, typed);
    assert.equal(await page.inputValue('#spane .lbkeep'), String(kept));
  }
  await emit(page, 'qavo-status', 'offline');
  await page.waitForSelector('#spane .lblist .srow');
  assert.equal(await page.isDisabled('#spane .srow button.primary'), true);
  assert.equal(await page.isDisabled('#spane .lblist button'), true);
  // A folder picked in the dialog becomes the backup folder.
  await page.evaluate(() => { window.__fake.answers.pick_folder = { value: '/mnt/elsewhere' }; });
  await page.click('#spane .srow button.ghost');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('qavo-prefs')).backupDir === '/mnt/elsewhere');
  await context.close();
});
