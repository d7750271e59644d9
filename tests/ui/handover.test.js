// Moving computer, phone pairing and problem reports; the new conversation with a summary and
// the idle note.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, openChat, calls, emit, NOW } = require('./page.js');

const suite = pageSuite();

async function openOnline() {
  const opened = await openChat(suite, {}, { waitFor: 'is_running' });
  await opened.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await emit(opened.page, 'qavo-status', 'online');
  return opened;
}

const event = (page, kind, text, session = '') => emit(page, 'qavo-chat', JSON.stringify({ t: 'event', session, kind, text }));
const sentOf = async (page, t) => (await calls(page, 'control')).map((a) => a.msg).filter((m) => m.t === t);
const notes = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#msgs .note')).map((n) => `${n.className}: ${n.textContent}`));

test('the code to change computer shows with its expiry, copies, and never reaches the log', async () => {
  const { page, context, problems } = await openOnline();
  await event(page, 'transfer_code', JSON.stringify({ code: 'KQ7P-22XM', until: NOW / 1000 + 3600 }));
  assert.equal(await page.textContent('.dlg .movecode'), 'KQ7P-22XM');
  assert.match(await page.textContent('.dlg .dlgbody p'), /Good until 14:00, once\./);
  await page.click('.dlg button.ghost');
  await page.waitForFunction(() => document.querySelector('.dlg button.ghost').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'KQ7P-22XM');
  assert.deepEqual(await page.evaluate(() => recent.filter((r) => r.includes('KQ7P'))), []);
  await page.click('.dlg button.primary');
  assert.equal(await page.$('.dlgback'), null);
  // Without an expiry the time is empty; a text that is not JSON shows an empty dialog.
  await event(page, 'transfer_code', JSON.stringify({ code: 'X' }));
  assert.match(await page.textContent('.dlg .dlgbody p'), /Good until , once\./);
  await event(page, 'transfer_code', 'garbled');
  assert.equal(await page.textContent('.dlg .movecode'), '');
  assert.equal((await page.$$('.dlgback')).length, 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the pairing picture is an image of the server\'s drawing, never part of the page', async () => {
  const { page, context, problems } = await openOnline();
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/><script>alert(1)</script></svg>';
  await event(page, 'mobile_pair', JSON.stringify({ svg: `<?xml version="1.0"?>\n  ${svg}`, url: 'https://m.example/pair?k=secret', expires_at: NOW / 1000 + 600 }));
  const src = await page.getAttribute('.dlg .phoneqr img', 'src');
  assert.ok(src.startsWith('data:image/svg+xml;base64,'));
  assert.equal(Buffer.from(src.split(',')[1], 'base64').toString('utf8'), svg);
  assert.equal(await page.$('.dlg svg, .dlg script'), null);
  await page.click('.dlg button.ghost');
  await page.waitForFunction(() => document.querySelector('.dlg button.ghost').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://m.example/pair?k=secret');
  assert.deepEqual(await page.evaluate(() => recent.filter((r) => r.includes('secret'))), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a problem report needs words and the connection, sends the end of the log with secrets hidden, and thanks while open', async () => {
  const { page, context } = await openOnline();
  await page.evaluate(() => {
    line('invite qavo1.eyJ1Ijoid3NzOi8vYSJ9 accepted');
    for (let i = 0; i < 300; i += 1) logRecent('event:text', `${i} ${'x'.repeat(1490)}`);
    logRecent('event:text', 'THE END');
    reportDialog();
  });
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA');
  await page.fill('.dlg textarea', '   ');
  await page.click('.dlg button.primary');
  assert.equal(await page.textContent('.dlg .dlgerr'), 'Write what happened first');
  await page.fill('.dlg textarea', 'The list is empty');
  await page.evaluate(() => { online = false; });
  await page.click('.dlg button.primary');
  assert.equal(await page.textContent('.dlg .dlgerr'), 'Connect to the server to change these.');
  assert.deepEqual(await sentOf(page, 'report'), []);
  await page.evaluate(() => { online = true; window.__fake.answers.control = { error: 'not connected to the server' }; });
  await page.click('.dlg button.primary');
  await page.waitForFunction(() => document.querySelector('.dlg .dlgerr').textContent !== '');
  assert.equal(await page.textContent('.dlg .dlgerr'), 'not connected to the server');
  assert.equal(await page.isDisabled('.dlg button.primary'), false);
  assert.equal(await page.inputValue('.dlg textarea'), 'The list is empty');
  await page.evaluate(() => { delete window.__fake.answers.control; });
  await page.click('.dlg button.primary');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'control' && c.args.msg.t === 'report').length === 2);
  const report = (await sentOf(page, 'report'))[1];
  assert.equal(report.text, 'The list is empty');
  assert.equal(report.version, '0.1.38');
  assert.equal(report.log.length, 350000);
  assert.ok(report.log.endsWith(' event:text THE END'), report.log.slice(-40));
  assert.ok(!report.log.startsWith('QV Rozaz'));
  // A shorter log keeps its head, its connection log with secrets hidden, and its events.
  // The send button waits for the server's answer; a new dialog sends a shorter log.
  assert.equal(await page.isDisabled('.dlg button.primary'), true);
  await page.evaluate(() => { recent.length = 0; reportDialog(); });
  await page.fill('.dlg textarea', 'Again');
  await page.click('.dlg button.primary');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'control' && c.args.msg.t === 'report').length === 3);
  const short = (await sentOf(page, 'report'))[2].log.split('\n');
  assert.match(short[0], /^QV Rozaz 0\.1\.38 · .+ · en · 2026-12-10T12:01:00\.000Z$/);
  assert.equal(short[1], 'state: online · conversation (new) · folder none');
  assert.deepEqual(short.slice(2).filter((l) => l.startsWith('---')), ['--- connection log ---', '--- recent events ---']);
  assert.ok(short.includes('invite qavo1.[hidden] accepted'));
  await event(page, 'report_ok', '42');
  assert.equal(await page.textContent('.dlg .dlgbody b'), 'Sent (no. 42), thank you!');
  await page.click('.dlg button.primary');
  assert.equal(await page.$('.dlgback'), null);
  await event(page, 'report_ok', '43');
  assert.equal(await page.$('.dlgback'), null);
  await context.close();
});

const aiBubble = (page, text) => page.evaluate((t) => { const n = el('div', 'm ai'); n.textContent = t; E('msgs').appendChild(n); }, text);

test('a handover asks once for a summary of its own turn and puts it in a new conversation\'s composer', async () => {
  const { page, context } = await openOnline();
  await page.evaluate(() => { current = 's1'; sessions = [{ id: 's1', running: false }]; prefs.model = 'opus'; });
  await aiBubble(page, 'An earlier answer');
  await page.evaluate(() => { startHandoff(); startHandoff(); });
  await page.waitForFunction(() => handoff !== null);
  const sent = await sentOf(page, 'chat_send');
  assert.equal(sent.length, 1);
  assert.deepEqual({ ...sent[0], text: sent[0].text.slice(0, 40) }, {
    t: 'chat_send', session: 's1', text: 'Write a handover summary of this convers', model: 'opus', effort: null, images: [], folder: null, plan: false,
  });
  // The turn ends in an error, with no answer of its own: the composer stays as it was.
  await page.fill('#input', 'my draft');
  await page.evaluate(() => finishHandoff());
  assert.equal(await page.inputValue('#input'), 'my draft');
  assert.equal(await page.evaluate(() => handoff), null);
  // A turn that answered: its text goes into the composer.
  await page.evaluate(() => startHandoff());
  await page.waitForFunction(() => handoff !== null);
  await aiBubble(page, '  Goal: ship it.  ');
  await page.evaluate(() => finishHandoff());
  assert.equal(await page.inputValue('#input'), 'I am carrying on work started in another conversation. Here is its handover summary:\n\nGoal: ship it.');
  assert.deepEqual((await notes(page)).slice(-1), ['note: The handover summary is in the composer. Read it, change what you want, then send.']);
  await context.close();
});

test('no handover for a running conversation, nor for a kept one that cannot go back', async () => {
  const { page, context } = await openOnline();
  await page.evaluate(() => { current = 's1'; sessions = [{ id: 's1', running: true }]; });
  await page.evaluate(() => startHandoff());
  assert.deepEqual(await notes(page), ['note: This conversation is still running: wait for it to stop.']);
  await page.evaluate(() => { current = 'k1'; sessions = []; localConvs = [{ id: 'k1', local: true }]; });
  await page.evaluate(() => startHandoff());
  assert.deepEqual((await notes(page)).slice(-1), ['note err: It could not go back; the conversation is still on this computer: not connected to the server']);
  assert.deepEqual(await sentOf(page, 'chat_send'), []);
  await context.close();
});

test('the idle note needs 80,000 tokens and an idle hour, shows once, rounds the hours, and waits for a running turn', async () => {
  const { page, context } = await openOnline();
  const now = NOW / 1000 + 60;
  const cases = [
    [79999, 2 * 3600, null],
    [80000, 2 * 3600, '2'],
    [90000, 3600 + 29 * 60, '1'],
    [90000, 3600 + 31 * 60, '2'],
    [90000, 59 * 60, null],
  ];
  for (const [context_, idle, hours] of cases) {
    await page.evaluate(([n, at]) => {
      document.querySelectorAll('#msgs .idle').forEach((x) => x.remove());
      current = 's1';
      sessions = [{ id: 's1', running: false }];
      convStats.context = n;
      idleNote([{ at }]);
      idleCheck();
    }, [context_, now - idle]);
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#msgs .idle')).map((n) => n.textContent));
    assert.equal(shown.length, hours ? 1 : 0, `${context_} ${idle}`);
    if (hours) assert.match(shown[0], new RegExp(`has not moved for ${hours} h: `));
  }
  await page.evaluate(([at]) => {
    document.querySelectorAll('#msgs .idle').forEach((x) => x.remove());
    sessions = [{ id: 's1', running: true }];
    convStats.context = 80000;
    idleNote([{ at }]);
  }, [now - 7200]);
  assert.equal(await page.$('#msgs .idle'), null);
  await page.evaluate(() => { sessions = [{ id: 's1', running: false }]; });
  await page.clock.runFor(300000);
  assert.equal((await page.$$('#msgs .idle')).length, 1);
  assert.equal(await page.textContent('#msgs .idle button'), 'New conversation with a summary');
  await context.close();
});
