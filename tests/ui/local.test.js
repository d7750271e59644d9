// Conversations kept on this computer: moves in checked parts and their failures, retries,
// automatic candidates, sending back, typing while a move runs, reading a kept conversation in
// pages and reconciliation, against files kept in memory and a fake service.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, openChat, calls, emit, NOW } = require('./page.js');
const { fakeFilesAndService } = require('./fake-service.js');

const suite = pageSuite();
const MIN = 30;

// A conversation file: its marker, its head, then one record a line.
function convFile(title, records, pad = 0) {
  const lines = ['QVCONV1', JSON.stringify({ title, updated_at: 1, created_at: 1, events: records.length, pad: 'x'.repeat(pad) })];
  for (const r of records) lines.push(JSON.stringify(r));
  return lines.join('\n') + '\n';
}

async function openKept(sessions, prefs = {}) {
  const opened = await openChat(suite, prefs, { waitFor: 'is_running', init: [[fakeFilesAndService]] });
  const { page } = opened;
  await emit(page, 'qavo-status', 'online');
  await emit(page, 'qavo-usage', JSON.stringify({ me: 'u1', cloud: true, move_min: MIN }));
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'sessions', sessions }));
  return opened;
}

const serverHolds = (page, id, text) => page.evaluate(([i, s]) => { window.__svc.convs[i] = new TextEncoder().encode(s); }, [id, text]);
const keptText = (page, id) => page.evaluate((i) => (window.__kept['u1/' + i] ? new TextDecoder().decode(window.__kept['u1/' + i]) : null), id);
const sent = async (page) => (await calls(page, 'control')).map((a) => a.msg.t);
const notes = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#msgs .note')).map((n) => `${n.className}: ${n.textContent}`));
const session = (id, extra = {}) => ({ id, title: id, updated_at: Math.floor(NOW / 1000) - 3600, running: false, ...extra });

test('a conversation moves here in checked parts, the disk digest is confirmed, and it is then read from disk', async () => {
  const text = convFile('Plans', [[1, 'user', 'hello'], [2, 'text', 'hi']], 600000);
  const { page, context, problems } = await openKept([session('c1')]);
  await serverHolds(page, 'c1', text);
  assert.equal(await page.evaluate(() => moveConv('c1', 'hand')), true);
  assert.equal(await keptText(page, 'c1'), text);
  const gets = (await calls(page, 'control')).filter((a) => a.msg.t === 'conv_get').map((a) => a.msg.offset);
  assert.deepEqual(gets, [0, 262144, 524288]);
  const stored = (await calls(page, 'control')).find((a) => a.msg.t === 'conv_stored').msg;
  assert.equal(stored.digest, await page.evaluate((s) => window.__svc.hex(new TextEncoder().encode(s)), text));
  assert.equal(await page.evaluate(() => window.__svc.convs.c1), undefined);
  assert.deepEqual(await page.evaluate(() => [isLocal('c1'), allConvs().map((c) => [c.id, Boolean(c.local)]), moving]), [true, [['c1', true]], null]);
  assert.deepEqual(await notes(page), ['note: This conversation is now on this computer and was removed from the server.']);
  assert.deepEqual(problems, []);
  await context.close();
});

// Each case changes one answer of the service; the move fails and says why, and what the
// computer holds afterwards depends on whether the copy here was whole.
const FAILURES = [
  ['a damaged part', (m) => (m.t === 'conv_get' ? { t: 'event', session: 'c1', kind: 'conv_data', text: JSON.stringify({ session: 'c1', offset: 0, data: 'AAAA', sum: '00', last: true }) } : undefined),
    'a part arrived damaged', { cancel: true, kept: false, removed: false }],
  ['an empty part before the last', (m) => (m.t === 'conv_get' ? { t: 'event', session: 'c1', kind: 'conv_data', text: JSON.stringify({ session: 'c1', offset: 0, data: '', sum: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', last: false }) } : undefined),
    'the package ended early', { cancel: true, kept: false, removed: false }],
  ['a refusal of the move', (m) => (m.t === 'conv_move' ? { t: 'event', session: 'c1', kind: 'conv_error', text: JSON.stringify({ session: 'c1', error: 'conversation is running' }) } : undefined),
    'conversation is running', { cancel: true, kept: false, removed: false }],
  ['a package of another size', (m) => (m.t === 'conv_move' ? { t: 'event', session: 'c1', kind: 'conv_ready', text: JSON.stringify({ session: 'c1', digest: 'ab', size: 3 }) } : undefined),
    'what was written is not what the server sent', { cancel: false, kept: false, removed: true }],
  ['a refused confirmation', (m) => (m.t === 'conv_stored' ? { t: 'event', session: 'c1', kind: 'conv_error', text: JSON.stringify({ session: 'c1', error: 'the digest does not match' }) } : undefined),
    'the digest does not match', { cancel: false, kept: false, removed: true }],
];

test('a move that fails leaves the conversation on the server, cleans up here and is not tried again by itself', async () => {
  for (const [name, tamper, why, expect] of FAILURES) {
    const { page, context } = await openKept([session('c1')]);
    await serverHolds(page, 'c1', convFile('T', [[1, 'user', 'x']]));
    await page.evaluate((source) => { window.__svc.tamper = eval(source); }, tamper.toString());
    assert.equal(await page.evaluate(() => moveConv('c1', 'hand')), false, name);
    assert.deepEqual(await notes(page), [`note err: Not moved; the conversation is still on the server: ${why}`], name);
    assert.equal((await sent(page)).filter((t) => t === 'conv_move').length, 1, `${name}: a refusal is never retried`);
    assert.equal((await page.evaluate(() => window.__svc.cancelled)).length, expect.cancel ? 1 : 0, name);
    assert.equal(await keptText(page, 'c1'), null, name);
    assert.equal((await calls(page, 'conv_remove')).length, expect.removed ? 1 : 0, name);
    assert.deepEqual(await page.evaluate(() => [moveFailed.has('c1'), moving]), [true, null], name);
    await context.close();
  }
});

test('an unanswered request is sent again after 60 s and 3 s, eight times in all, then fails', async () => {
  const { page, context } = await openKept([session('c1')]);
  await serverHolds(page, 'c1', convFile('T', [[1, 'user', 'x']]));
  await page.evaluate(() => { window.__svc.tamper = (m) => (m.t === 'conv_move' ? 'drop' : undefined); window.__result = moveConv('c1', 'auto'); });
  await page.clock.runFor(59999);
  assert.equal((await sent(page)).filter((t) => t === 'conv_move').length, 1);
  await page.clock.runFor(1 + 2999);
  assert.equal((await sent(page)).filter((t) => t === 'conv_move').length, 1);
  await page.clock.runFor(1);
  assert.equal((await sent(page)).filter((t) => t === 'conv_move').length, 2);
  await page.clock.runFor(7 * 63000);
  assert.equal(await page.evaluate(() => window.__result), false);
  assert.equal((await sent(page)).filter((t) => t === 'conv_move').length, 8);
  // An automatic move fails without a word.
  assert.deepEqual(await notes(page), []);
  await context.close();
});

test('automatic moves take the oldest idle conversation that is not pinned, running, shared, failed or being typed in', async () => {
  const now = Math.floor(NOW / 1000) + 64; // the check runs 4 s after the page paused, a minute after NOW
  const exact = now - MIN * 60;
  const cases = [
    ['updated exactly the delay ago', [session('a', { updated_at: exact })], {}, null],
    ['one second longer', [session('a', { updated_at: exact - 1 })], {}, 'a'],
    ['the oldest first', [session('a', { updated_at: exact - 10 }), session('b', { updated_at: exact - 99 })], {}, 'b'],
    ['pinned', [session('a', { updated_at: exact - 1 })], { pinned: ['a'] }, null],
    ['running', [session('a', { updated_at: exact - 1, running: true })], {}, null],
    ['of a shared project', [session('a', { updated_at: exact - 1, project_id: 'p1' })], {}, null],
    ['switched off', [session('a', { updated_at: exact - 1 })], { autoMove: false }, null],
  ];
  for (const [name, list, prefs, moved] of cases) {
    const { page, context } = await openKept(list, prefs);
    await page.evaluate(() => { window.__svc.tamper = (m) => (m.t === 'conv_move' ? 'drop' : undefined); });
    await page.clock.runFor(4000);
    const asked = (await calls(page, 'control')).filter((a) => a.msg.t === 'conv_move').map((a) => a.msg.session);
    assert.deepEqual(asked, moved ? [moved] : [], name);
    await context.close();
  }
  // The open conversation waits while the message box holds text; one that failed waits until
  // the page starts again, but can still be moved by hand.
  const { page, context } = await openKept([session('a', { updated_at: exact - 1 })]);
  await page.evaluate(() => { current = 'a'; E('input').value = 'draft'; moveFailed.add('b'); });
  await page.clock.runFor(4000);
  assert.deepEqual(await sent(page), ['chat_list', 'shop_get', 'limit_resets', 'sub_get', 'ticket_list', 'account_get']);
  await page.evaluate(() => { E('input').value = ' '; moveFailed.add('a'); });
  await page.clock.runFor(120000);
  assert.ok(!(await sent(page)).includes('conv_move'));
  await serverHolds(page, 'a', convFile('T', [[1, 'user', 'x']]));
  assert.equal(await page.evaluate(() => moveConv('a', 'hand')), true);
  await context.close();
});

test('typing in a conversation on its way here waits for the move, then sends it back whole before the turn', async () => {
  const text = convFile('Moving', [[1, 'user', 'hello']], 300000);
  const { page, context } = await openKept([session('c1')]);
  await serverHolds(page, 'c1', text);
  const ok = await page.evaluate(async () => {
    const move = moveConv('c1', 'auto');
    const send = ensureOnServer('c1');
    return [await move, await send];
  });
  assert.deepEqual(ok, [true, true]);
  const order = (await sent(page)).filter((t) => t.startsWith('conv_'));
  assert.equal(order.indexOf('conv_put') > order.indexOf('conv_stored'), true);
  assert.equal(await page.evaluate(() => new TextDecoder().decode(window.__svc.convs.c1)), text);
  assert.equal(await keptText(page, 'c1'), null);
  assert.deepEqual(await page.evaluate(() => [isLocal('c1'), returning]), [false, null]);
  await context.close();
});

test('sending back: a file of exactly 512 KiB goes in one last part; a server that keeps asking for the same part is given up', async () => {
  const { page, context } = await openKept([]);
  await page.evaluate(() => { window.__kept['u1/k1'] = new Uint8Array(524288).fill(65); window.__kept['u1/k2'] = new Uint8Array(10).fill(66); });
  await page.evaluate(() => loadLocal());
  await page.evaluate(() => sendBack('k1'));
  const puts = (await calls(page, 'control')).filter((a) => a.msg.t === 'conv_put').map((a) => [a.msg.offset, a.msg.last]);
  assert.deepEqual(puts, [[0, true]]);
  assert.equal(await page.evaluate(() => window.__svc.convs.k1.length), 524288);
  await page.evaluate(() => { window.__svc.tamper = (m) => (m.t === 'conv_put' ? { t: 'event', session: 'k2', kind: 'conv_part', text: JSON.stringify({ session: 'k2', next: 0 }) } : undefined); });
  assert.deepEqual(await page.evaluate(() => ensureOnServer('k2')), false);
  assert.equal((await calls(page, 'control')).filter((a) => a.msg.t === 'conv_put' && a.msg.session === 'k2').length, 8192);
  assert.deepEqual((await notes(page)).slice(-1), ['note err: It could not go back; the conversation is still on this computer: the server keeps asking for the same part']);
  assert.ok(await keptText(page, 'k2'));
  await context.close();
});

test('a kept conversation shows its newest 400 records and a button for the earlier ones', async () => {
  const records = Array.from({ length: 450 }, (_, i) => [1000 + i, i % 2 ? 'text' : 'user', `record ${i}`]);
  const { page, context } = await openKept([]);
  await page.evaluate((s) => { window.__kept['u1/k1'] = new TextEncoder().encode(s); }, convFile('Long', records));
  await page.evaluate(async () => { await loadLocal(); current = 'k1'; await openLocal('k1'); });
  // The text of each message, without its time and buttons.
  const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('#msgs .m')).map((n) => {
    const copy = n.cloneNode(true);
    for (const extra of copy.querySelectorAll('time, button')) extra.remove();
    return copy.textContent;
  }));
  let texts = await shown();
  assert.equal(texts.length, 400);
  assert.equal(texts[0], 'record 50');
  assert.equal(await page.evaluate(() => document.querySelector('#msgs > .more').textContent), 'Load earlier messages');
  assert.deepEqual((await notes(page)).slice(-1), ['note: This conversation is kept on this computer. When you type in it, it goes back to the server by itself.']);
  await page.click('#msgs > .more');
  texts = await shown();
  assert.equal(texts.length, 450);
  assert.equal(texts[0], 'record 0');
  assert.equal(await page.evaluate(() => document.querySelector('#msgs > .more')), null);
  await context.close();
});

test('reconciliation confirms a copy the server still lists, and removes it here when the server keeps its own', async () => {
  const { page, context } = await openKept([]);
  const text = convFile('Twice', [[1, 'user', 'x']]);
  await page.evaluate((s) => { window.__kept['u1/a'] = new TextEncoder().encode(s); window.__kept['u1/b'] = new TextEncoder().encode(s); }, text);
  await serverHolds(page, 'a', text);
  await serverHolds(page, 'b', text + 'changed on the server');
  await page.evaluate(() => loadLocal());
  await emit(page, 'qavo-chat', JSON.stringify({ t: 'sessions', sessions: [session('a'), session('b')] }));
  await page.clock.runFor(4000);
  await page.waitForFunction(() => !reconciling && !window.__kept['u1/b']);
  assert.deepEqual(await page.evaluate(() => [Boolean(window.__kept['u1/a']), window.__svc.convs.a, localConvs.map((c) => c.id)]), [true, undefined, ['a']]);
  await context.close();
});

test('the settings section counts what is kept and switches the automatic move', async () => {
  const { page, context } = await openKept([]);
  await page.evaluate(() => { window.__kept['u1/a'] = new Uint8Array(2048); });
  await page.evaluate(() => loadLocal());
  const text = await page.evaluate(() => { const p = document.createElement('div'); localSection(p); document.body.appendChild(p); p.id = 'sec'; return p.textContent; });
  assert.ok(text.includes('After 30 idle minutes'));
  assert.ok(text.includes('1 conversation(s), 2 KB'));
  await page.click('#sec .switch');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qavo-prefs')).autoMove), false);
  await context.close();
});
