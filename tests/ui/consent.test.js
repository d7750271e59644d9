// Consent questions with their countdown, notifications and the chime, the server's network
// policy, the update notice and the notice board.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { NOW, pageSuite, openAt, calls, emit, showChat } = require('./page.js');

const suite = pageSuite();

async function openPage(prefs, options = {}) {
  const opened = await openAt(suite, prefs, options);
  await showChat(opened.page);
  return opened;
}

test('a consent question left alone counts down and answers deny after 120 s', async () => {
  const { page, context, problems } = await openPage();
  await page.evaluate(() => { document.hasFocus = () => false; });
  await emit(page, 'qavo-consent', { id: 7, tool: 'exec', summary: 'rm -rf build' });
  const card = await page.evaluate(() => {
    const node = document.querySelector('#asks .ask');
    return [node.querySelector('b').textContent, node.querySelector('code').textContent, Array.from(node.querySelectorAll('button')).map((b) => [b.className, b.textContent]), node.querySelector('.askleft').textContent];
  });
  assert.deepEqual(card, ['Claude wants to run a command:', 'rm -rf build', [['primary', 'Allow'], ['danger', 'Deny']], 'denied in 120 s']);
  assert.deepEqual(await calls(page, 'notify'), [{ title: 'QV Rozaz', body: 'Claude wants to run a command and waits for you', sound: true }]);
  await page.clock.runFor(119 * 1000);
  assert.equal(await page.textContent('#asks .askleft'), 'denied in 1 s');
  assert.deepEqual(await calls(page, 'consent_reply'), []);
  await page.clock.runFor(1000);
  assert.deepEqual(await calls(page, 'consent_reply'), [{ id: 7, allow: false }]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#asks .ask').length), 0);
  assert.deepEqual(await page.evaluate(() => logLines), ['denied exec: rm -rf build']);
  await page.clock.runFor(5000);
  assert.equal((await calls(page, 'consent_reply')).length, 1, 'answered once');
  assert.deepEqual(problems, []);
  await context.close();
});

test('stacked questions each keep their own countdown and answer', async () => {
  const { page, context } = await openPage({}, { answers: { consent_reply: { error: 'gone' } } });
  await emit(page, 'qavo-consent', { id: 1, tool: 'fs_write', summary: 'notes.txt' });
  await page.clock.runFor(30 * 1000);
  await emit(page, 'qavo-consent', { id: 2, tool: 'exec', summary: 'echo \u202ehi\u001b[0m\nnext' });
  const texts = await page.evaluate(() => Array.from(document.querySelectorAll('#asks .ask')).map((n) => [n.querySelector('b').textContent, n.querySelector('code').textContent, n.querySelector('.askleft').textContent]));
  assert.deepEqual(texts, [
    ['Claude wants to write a file:', 'notes.txt', 'denied in 90 s'],
    ['Claude wants to run a command:', 'echo \\u{202e}hi\\u{1b}[0m\nnext', 'denied in 120 s'],
  ]);
  await page.click('#asks .ask:nth-child(2) button.primary');
  await page.click('#asks .ask:nth-child(1) button.danger');
  assert.deepEqual(await calls(page, 'consent_reply'), [{ id: 2, allow: true }, { id: 1, allow: false }]);
  assert.deepEqual(await page.evaluate(() => logLines), ['allowed exec: echo \\u{202e}hi\\u{1b}[0m\nnext', 'denied fs_write: notes.txt']);
  await page.clock.runFor(200 * 1000);
  assert.equal((await calls(page, 'consent_reply')).length, 2);
  await context.close();
});

test('notifications: switches, focus, and no second sound after the chime', async () => {
  const { page, context } = await openPage();
  const sent = await page.evaluate(() => {
    const out = [];
    const run = (label) => { const before = window.__fake.calls.length; return window.__fake.calls.slice(before); };
    let focused = true;
    document.hasFocus = () => focused;
    const count = () => window.__fake.calls.filter((c) => c.cmd === 'notify').length;
    notify('done', 'focused');
    out.push(['focused', count()]);
    focused = false;
    notify('done', 'd');
    notify('failed', 'f');
    notify('question', 'q');
    prefs.notify.chime = false;
    notify('done', 'no chime');
    prefs.notify.sound = false;
    notify('question', 'no sound');
    prefs.notify.question = false;
    notify('question', 'kind off');
    prefs.notify.enabled = false;
    notify('done', 'all off');
    notify('bogus', 'unknown kind');
    out.push(['sent', window.__fake.calls.filter((c) => c.cmd === 'notify').map((c) => [c.args.body, c.args.sound])]);
    run();
    return out;
  });
  assert.deepEqual(sent, [
    ['focused', 0],
    ['sent', [['d', false], ['f', false], ['q', true], ['no chime', true], ['no sound', false]]],
  ]);
  await context.close();
});

test('the chime plays while focused, at most once in 3 s, rising for done and falling for failed', async () => {
  const { page, context, problems } = await openPage();
  // Making the audio context takes real time; only the page's own clock may count here.
  await page.clock.pauseAt(NOW + 120 * 1000);
  await page.evaluate(() => {
    window.__notes = [];
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function createOscillator() {
      const tone = make.call(this);
      window.__notes.push(tone);
      return tone;
    };
    document.hasFocus = () => true;
  });
  const frequencies = () => page.evaluate(() => window.__notes.map((n) => Math.round(n.frequency.value * 100) / 100));
  await page.evaluate(() => { chime(false); chime(true); });
  assert.deepEqual(await frequencies(), [659.25, 987.77]);
  await page.clock.runFor(2900);
  await page.evaluate(() => chime(true));
  assert.equal((await frequencies()).length, 2);
  await page.clock.runFor(200);
  await page.evaluate(() => chime(true));
  assert.deepEqual(await frequencies(), [659.25, 987.77, 659.25, 440]);
  await page.clock.runFor(5000);
  await page.evaluate(() => { prefs.notify.chime = false; chime(false); });
  assert.equal((await frequencies()).length, 4);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the server\'s network policy is kept; a payload that does not parse is dropped', async () => {
  const { page, context } = await openPage();
  await emit(page, 'qavo-policy', '{"network":false}');
  assert.equal(await page.evaluate(() => adminNet), false);
  await emit(page, 'qavo-policy', 'nonsense');
  await emit(page, 'qavo-policy', '{"network":"yes"}');
  assert.equal(await page.evaluate(() => adminNet), false);
  await emit(page, 'qavo-policy', '{"network":true}');
  assert.equal(await page.evaluate(() => adminNet), true);
  await context.close();
});

const NOTICE = { version: '0.2.0', current: '0.1.38', notes: 'Faster <b>start</b>', artifact: { url: 'https://example.invalid/x' }, platform: 'linux-x86_64' };

function updateState(page) {
  return page.evaluate(() => ({
    shown: E('update').classList.contains('show'),
    title: E('updtitle').textContent,
    notes: E('updnotes').textContent,
    now: [E('updnow').hidden, E('updnow').disabled],
    later: E('updlater').hidden,
    result: [E('updres').className, E('updres').textContent],
  }));
}

test('an update notice counts down 30 s and applies the update; "Not now" cancels', async () => {
  const { page, context } = await openPage();
  await emit(page, 'qavo-update', JSON.stringify(NOTICE));
  let state = await updateState(page);
  assert.deepEqual(state, {
    shown: true, title: 'Version 0.2.0 is available (you have 0.1.38)', notes: 'Faster <b>start</b>',
    now: [false, false], later: false, result: ['updres', 'Updating and restarting in 30 s'],
  });
  await page.clock.runFor(29 * 1000);
  assert.equal((await updateState(page)).result[1], 'Updating and restarting in 1 s');
  assert.deepEqual(await calls(page, 'apply_update'), []);
  await page.clock.runFor(1000);
  assert.equal((await calls(page, 'apply_update')).length, 1);
  state = await updateState(page);
  assert.deepEqual([state.now, state.later, state.result], [[false, true], true, ['updres hint', 'Downloading and checking…']]);
  await context.close();

  const second = await openPage();
  await emit(second.page, 'qavo-update', JSON.stringify(NOTICE));
  await second.page.clock.runFor(5000);
  await second.page.click('#updlater');
  state = await updateState(second.page);
  assert.deepEqual([state.later, state.result[1]], [true, 'Cancelled; update any time.']);
  await second.page.clock.runFor(60 * 1000);
  assert.deepEqual(await calls(second.page, 'apply_update'), []);
  await second.context.close();
});

test('typing or a running conversation keeps the update waiting; a failed update offers the button again', async () => {
  const { page, context } = await openPage({}, { answers: { apply_update: { error: 'release signature does not verify' } } });
  await emit(page, 'qavo-update', JSON.stringify(NOTICE));
  await page.clock.runFor(3000);
  await page.fill('#input', 'half a thought');
  let state = await updateState(page);
  assert.deepEqual([state.later, state.result[1]], [true, '']);
  await page.clock.runFor(60 * 1000);
  assert.deepEqual(await calls(page, 'apply_update'), []);

  // A notice while a conversation runs shows the box without a countdown.
  await page.fill('#input', '');
  await page.evaluate(() => { sessions = [{ id: 's', running: true }]; });
  await emit(page, 'qavo-update', JSON.stringify(NOTICE));
  state = await updateState(page);
  assert.deepEqual([state.shown, state.later, state.result[1]], [true, true, '']);

  await page.click('#updnow');
  await page.waitForFunction(() => E('updres').textContent.startsWith('Update failed'));
  state = await updateState(page);
  assert.deepEqual([state.now, state.result], [[false, false], ['updres hint status-err', 'Update failed: release signature does not verify']]);
  await context.close();
});

test('an update notice without a build for this platform hides the update button', async () => {
  const { page, context } = await openPage({ autoUpdate: false });
  await emit(page, 'qavo-update', JSON.stringify({ ...NOTICE, artifact: null }));
  const state = await updateState(page);
  assert.deepEqual([state.shown, state.now[0], state.later, state.result[1]], [true, true, true, 'no build for linux-x86_64']);
  await emit(page, 'qavo-update', 'not json');
  assert.equal((await updateState(page)).title, 'Version 0.2.0 is available (you have 0.1.38)');
  await context.close();
});

test('the notice board: nothing is fetched while its address is empty; entries, bell, dot and dialog', async () => {
  const { page, context } = await openPage();
  assert.deepEqual(await calls(page, 'seats'), []);
  assert.equal(await page.evaluate(() => E('noticebtn').hidden), true);
  await page.evaluate((at) => takeNotices({ notices: [
    { kind: 'seats', free: 3, total: 10 },
    { id: 'n1', at, text: { zh: '维护通知', fr: 'Maintenance prévue', en: 'Planned maintenance' } },
    { id: 'n2', at, text: { zh: '只有中文' } },
    { id: 'n3', at, text: { en: 'no Chinese' } },
    'junk',
  ] }), NOW / 1000);
  assert.deepEqual(await page.evaluate(() => [E('noticebtn').hidden, E('ndot').hidden]), [false, false]);
  await page.click('#noticebtn');
  const items = await page.evaluate(() => Array.from(document.querySelectorAll('.dlg .noticeitem')).map((n) => n.textContent));
  assert.deepEqual(items, ['now3 of 10 seats are free', '10/12/2026Planned maintenance', '10/12/2026只有中文']);
  assert.deepEqual(await page.evaluate(() => [E('ndot').hidden, prefs.seenNotices]), [true, ['seats-3', 'n1', 'n2']]);
  await page.click('.dlg button.primary');
  await page.evaluate(() => takeNotices({ notices: [] }));
  assert.equal(await page.evaluate(() => E('noticebtn').hidden), true);
  await context.close();
});
