// The answers of kept conversations, backups, export and billing are picked out of "qavo-chat"
// before the recent-events log: their contents and links never reach a problem report, and an
// error of a conversation being exported goes to the export only.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, emit } = require('./page.js');

const suite = pageSuite();
const chat = (page, v) => emit(page, 'qavo-chat', JSON.stringify(v));

test('contents, codes and links stay out of the recent events; other answers are logged', async () => {
  const { page, context, problems } = await openAt(suite, {}, { waitFor: 'is_running' });
  await chat(page, { t: 'event', session: 'c1', kind: 'conv_data', text: JSON.stringify({ session: 'c1', data: 'U0VDUkVU' }) });
  await chat(page, { t: 'event', session: '', kind: 'inv_open', text: JSON.stringify({ url: 'https://pay.example/i?token=SECRET' }) });
  await chat(page, { t: 'event', session: '', kind: 'lbackup_chunk', text: JSON.stringify({ name: 'qv-backup-20261210-120000.tgz', seq: 0, data: 'U0VDUkVU', last: false }) });
  await chat(page, { t: 'transcript', session: 'c1', text: 'SECRET', done: true });
  await chat(page, { t: 'event', session: 'c1234567890', kind: 'status', text: 'idle' });
  await chat(page, { t: 'history', session: 'c1', events: [{ kind: 'user', text: 'SECRET' }] });
  const recent = await page.evaluate(() => recent.slice());
  assert.deepEqual(recent.filter((r) => r.includes('SECRET') || r.includes('U0VDUkVU')), []);
  assert.deepEqual(recent.filter((r) => / event:(lbackup_chunk|status) /.test(r)).map((r) => r.slice(9)),
    ['event:lbackup_chunk  ', 'event:status c1234567 idle']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('an error of the conversation being exported ends the export and goes no further', async () => {
  const { page, context } = await openAt(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => { exporting = { session: 's1', events: [], fmt: 'md' }; });
  await chat(page, { t: 'event', session: 's1', kind: 'error', text: 'no such conversation' });
  await chat(page, { t: 'event', session: 's2', kind: 'error', text: 'another failure' });
  const seen = await page.evaluate(() => [exporting, recent.filter((r) => r.includes('event:error')).map((r) => r.slice(9))]);
  assert.deepEqual(seen, [null, ['event:error s2 another failure']]);
  await context.close();
});
