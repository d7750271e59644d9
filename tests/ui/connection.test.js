// The connection: invites, the start arguments, status events and what they ask for, the
// server's refusals, the log with server addresses and secrets hidden, and the network watch.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { NOW, pageSuite, openAt, calls, emit, stored } = require('./page.js');

const suite = pageSuite();

function pairing(record) {
  return 'qavo1.' + Buffer.from(typeof record === 'string' ? record : JSON.stringify(record), 'utf8').toString('base64url');
}

function openPage(prefs, options = {}) {
  return openAt(suite, prefs, { waitFor: 'is_running', ...options });
}

const messages = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'control').map((c) => c.args.msg.t));

test('parseInvite reads short codes and pairing texts and tells garbled from foreign text', async () => {
  const { page, context, problems } = await openPage();
  const home = await page.evaluate(() => HOME_SERVER);
  const cases = [
    ['ab12cd34', { u: home.u, p: home.p, c: 'AB12-CD34' }],
    ['AB12-cd34', { u: home.u, p: home.p, c: 'AB12-CD34' }],
    ['ab12cd345', null],
    ['ab1-cd34', null],
    ['ab12--cd34', null],
    ['ab12cd34\n', null],
    ['', null],
    ['hello world', null],
    [pairing({ u: 'wss://10.0.0.5:8443', p: 'ff00', c: 'K-1' }), { u: 'wss://10.0.0.5:8443', p: 'ff00', c: 'K-1' }],
    [pairing({ u: 'ws://127.0.0.1:9000', c: 'K-2' }), { u: 'ws://127.0.0.1:9000', p: '', c: 'K-2' }],
    [pairing({ u: 'wss://h', c: 'é€' }), { u: 'wss://h', p: '', c: 'é€' }],
    [pairing({ u: 'https://example.invalid', c: 'K' }), false],
    [pairing({ u: 'wss:/h', c: 'K' }), false],
    [pairing({ u: 'wss://h', c: 7 }), false],
    [pairing({ c: 'K' }), false],
    [pairing('[1,2]'), false],
    [pairing('not json'), false],
    [pairing({ u: 'wss://h', c: 'K' }).slice(0, -3), false],
    ['qavo1.' + Buffer.from([0x7b, 0x22, 0xff, 0xfe]).toString('base64url'), false],
    ['qavo1.a', false],
    ['qavo1.!!!!', false],
    ['qavo1.', false],
  ];
  const results = await page.evaluate((texts) => texts.map((text) => parseInvite(text)), cases.map(([text]) => text));
  cases.forEach(([text, expected], index) => assert.deepEqual(results[index], expected, text));
  assert.deepEqual(problems, []);
  await context.close();
});

test('start gets trimmed texts, empty strings for what is missing and a whole number of seconds', async () => {
  const { page, context } = await openPage({
    connections: [
      { id: 'c1', name: 'A', url: '  wss://a.example:8443 ', pin: ' ab12 ', root: ' /home/me/project ', profile: 'p9', invite: 'AB12-CD34', inviteText: 'ab12cd34' },
      { id: 'c2', name: 'B', url: 'wss://b.example:8443' },
    ],
    wait: 20.6,
  });
  await page.evaluate(() => connect());
  await page.evaluate(() => { prefs.active = 'c2'; prefs.wait = 'soon'; return connect(); });
  for (const [wait, sent] of [[0, 15], [-3, 15], [2.4, 2], [0.2, 1], ['40', 40], [700, 700]]) {
    await page.evaluate((w) => { prefs.wait = w; return connect(); }, wait);
    const last = (await calls(page, 'start')).pop();
    assert.equal(last.wait, sent, `wait ${wait}`);
  }
  const starts = await calls(page, 'start');
  assert.deepEqual(starts[0], { url: 'wss://a.example:8443', invite: 'AB12-CD34', root: '/home/me/project', pin: 'ab12', wait: 21, profile: 'p9' });
  assert.deepEqual(starts[1], { url: 'wss://b.example:8443', invite: '', root: '', pin: '', wait: 15, profile: '' });
  // A presented invite becomes pending; the typed text is forgotten.
  const saved = await stored(page);
  assert.equal(saved.connected, true);
  assert.equal(saved.connections[0].pending, 'AB12-CD34');
  assert.equal('invite' in saved.connections[0], false);
  assert.equal('inviteText' in saved.connections[0], false);
  await context.close();
});

test('a failed start is logged; "already running" marks the session running; no server starts nothing', async () => {
  const { page, context } = await openPage({}, { answers: { start: { error: 'already running — stop first' } } });
  await page.evaluate(() => connect());
  assert.deepEqual(await page.evaluate(() => [running, logLines.slice(-1)[0], prefs.connected]), [true, 'start: already running — stop first', false]);
  await page.evaluate(() => { running = false; prefs.connections[0].url = 'wss://'; return connect(); });
  assert.equal(await page.evaluate(() => logLines.slice(-1)[0]), 'No server yet: paste the invite your administrator sent first.');
  assert.equal((await calls(page, 'start')).length, 1);
  await context.close();
});

test('every "online" asks for the list, the plans, the resets, the subscription and the tickets again; the account once a local day', async () => {
  const { page, context } = await openPage();
  await emit(page, 'qavo-status', 'online');
  await emit(page, 'qavo-status', 'online');
  assert.deepEqual(await messages(page), ['chat_list', 'shop_get', 'limit_resets', 'sub_get', 'ticket_list', 'account_get',
    'chat_list', 'shop_get', 'limit_resets', 'sub_get', 'ticket_list']);
  assert.equal(await page.evaluate(() => localStorage.getItem('loginCheckDay')), '2026-12-10');
  // While online, the resets are asked for every 15 minutes too.
  await page.clock.runFor(15 * 60 * 1000);
  assert.deepEqual((await messages(page)).slice(11), ['limit_resets']);
  await page.clock.fastForward(24 * 3600 * 1000);
  await emit(page, 'qavo-status', 'online');
  assert.deepEqual((await messages(page)).slice(-6), ['chat_list', 'shop_get', 'limit_resets', 'sub_get', 'ticket_list', 'account_get']);
  await context.close();
});

test('status events set the dot and the label; a drop from online notifies; "stopped" clears running', async () => {
  const { page, context } = await openPage();
  await page.evaluate(() => { document.hasFocus = () => false; running = true; });
  const cases = [
    ['connecting', 'dot warn', 'connecting…'],
    ['online', 'dot ok', 'online'],
    ['offline|link lost', 'dot warn', 'reconnecting…'],
    ['error|tls: bad pin', 'dot err', 'error — retrying'],
    ['paused', 'dot', 'paused'],
    ['whatever', 'dot', 'offline'],
    ['stopped', 'dot', 'disconnected'],
  ];
  for (const [payload, dot, label] of cases) {
    await emit(page, 'qavo-status', payload);
    assert.deepEqual(await page.evaluate(() => [E('dot').className, E('statelabel').textContent]), [dot, label], payload);
  }
  assert.deepEqual(await page.evaluate(() => logLines), ['link lost', 'tls: bad pin']);
  assert.equal(await page.evaluate(() => running), false);
  const notes = await calls(page, 'notify');
  assert.deepEqual(notes, [{ title: 'QV Rozaz', body: 'The connection to the server dropped; reconnecting', sound: true }]);
  // The label follows a language change.
  await page.evaluate(() => { prefs.lang = 'fr'; applyLook(); });
  assert.equal(await page.evaluate(() => E('statelabel').textContent), 'déconnecté');
  await context.close();
});

test('the first "online" registers a presented identity and its invite, the last ten kept', async () => {
  const invites = Array.from({ length: 10 }, (_, i) => `OLD${i}`);
  const { page, context } = await openPage({
    connections: [{ id: 'c1', name: 'A', url: 'wss://a', pin: '', root: '', profile: 'p2', pending: 'NEW-1', prevProfile: 'p1', invites, needInvite: true }],
  });
  await emit(page, 'qavo-status', 'online');
  const conn = (await stored(page)).connections[0];
  assert.deepEqual(conn.invites, [...invites.slice(1), 'NEW-1']);
  assert.deepEqual(['pending', 'prevProfile', 'from', 'needInvite'].filter((f) => f in conn), []);
  assert.equal(conn.profile, 'p2');
  await context.close();
});

test('an invite for another company server moves the connection there and connects again', async () => {
  const { page, context } = await openPage({ connections: [{ id: 'c1', name: 'A', url: 'wss://a.example', pin: 'aa', root: '', pending: 'OLD' }] });
  const other = pairing({ u: 'wss://b.example:8443', p: 'bb', c: 'NEW-CODE' });
  await emit(page, 'qavo-status', `error|unknown device — this invite is for another server: ${other}`);
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'start').length === 1);
  const starts = await calls(page, 'start');
  assert.deepEqual([starts[0].url, starts[0].pin, starts[0].invite], ['wss://b.example:8443', 'bb', 'NEW-CODE']);
  assert.equal((await calls(page, 'stop')).length, 1);
  const log = await page.evaluate(() => logLines);
  assert.equal(log[log.length - 1], 'This invite belongs to another company server: connecting there…');
  assert.equal(log.some((text) => text.includes('NEW-CODE') || text.includes(other)), false, 'the pairing text stays out of the log');
  assert.equal(await page.evaluate(() => E('statelabel').textContent), 'disconnected', 'the error state is not shown');
  // Naming the address already in use changes nothing and shows the error.
  await page.evaluate(() => { prefs.connections[0].url = 'wss://b.example:8443'; });
  await emit(page, 'qavo-status', `error|unknown device — this invite is for another server: ${other}`);
  assert.equal(await page.evaluate(() => E('statelabel').textContent), 'error — retrying');
  assert.equal((await calls(page, 'start')).length, 1);
  await context.close();
});

test('a computer the server forgot asks for a new invite, with a dialog the first time only', async () => {
  const { page, context } = await openPage({ connections: [{ id: 'c1', name: 'A', url: 'wss://a', pin: '', root: '' }] });
  const lost = 'The server no longer knows this computer (its registration is no longer valid). Ask your administrator for a new invite, paste it below under Invite, then click Connect. Your files and settings stay as they are.';
  await emit(page, 'qavo-status', 'error|an invite is required to register this device');
  await page.waitForSelector('.dlgback');
  assert.equal(await page.textContent('.dlg > b'), lost);
  assert.equal((await stored(page)).connections[0].needInvite, true);
  assert.equal((await calls(page, 'stop')).length, 1);
  await page.click('.dlg button.primary');
  await emit(page, 'qavo-status', 'error|an invite is required to register this device');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'stop').length === 2);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.dlgback').length), 0);
  assert.equal(await page.evaluate(() => logLines.filter((text) => text === 'The server no longer knows this computer (its registration is no longer valid). Ask your administrator for a new invite, paste it below under Invite, then click Connect. Your files and settings stay as they are.').length), 1);
  await context.close();
});

test('a refused new account is removed and the page goes back to the account it came from', async () => {
  const { page, context } = await openPage({
    active: 'c5',
    connections: [
      { id: 'c1', name: 'First', url: 'wss://one', pin: '', root: '' },
      { id: 'c2', name: 'Second', url: 'wss://two', pin: '', root: '' },
      { id: 'c5', name: 'New', url: 'wss://one', pin: '', root: '', pending: 'X-1', profile: 'p5', from: 'c2' },
    ],
  });
  await page.evaluate(() => { running = true; });
  await emit(page, 'qavo-status', 'error|unknown device: this invite was already used on 2026-12-01, by employee Li Wei');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  const saved = await stored(page);
  assert.deepEqual(saved.connections.map((c) => c.id), ['c1', 'c2']);
  assert.equal(saved.active, 'c2');
  assert.equal((await calls(page, 'start'))[0].url, 'wss://two');
  const why = 'This invite was already used on 2026-12-01 by employee “Li Wei”; each invite works once. If that account is already on this computer, switch to it from the account menu; otherwise ask your administrator for a new one. Back on your previous account.';
  assert.ok((await page.evaluate(() => logLines)).includes(why));
  assert.equal(await page.textContent('.dlg > b'), why);
  await context.close();
});

test('a refused fresh identity goes back to its previous key profile and connects again', async () => {
  const { page, context } = await openPage({
    connections: [{ id: 'c1', name: 'A', url: 'wss://a', pin: '', root: '', pending: 'X-2', profile: 'p7', prevProfile: 'p3' }],
  });
  await emit(page, 'qavo-status', 'error|unknown device: no such invite');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  const conn = (await stored(page)).connections[0];
  assert.equal(conn.profile, 'p3');
  assert.equal('prevProfile' in conn || 'pending' in conn, false);
  assert.equal((await calls(page, 'start'))[0].profile, 'p3');
  assert.ok((await page.evaluate(() => logLines)).includes('The server has no such invite (mistyped, or revoked by the administrator). Copy it again or ask for a new one. This connection is back on its previous account.'));
  await context.close();
});

test('inviteWhy gives the owner the reason of a refusal', async () => {
  const { page, context } = await openPage();
  const cases = [
    ['unknown device: invite already used on 2026-12-01, by employee Ana', 'This invite was already used on 2026-12-01 by employee “Ana”; each invite works once. If that account is already on this computer, switch to it from the account menu; otherwise ask your administrator for a new one.'],
    ['unknown device: invite already used on 2026-12-01', 'This invite was already used on 2026-12-01; each invite works once. Ask your administrator for a new one.'],
    ['unknown device: no such invite', 'The server has no such invite (mistyped, or revoked by the administrator). Copy it again or ask for a new one.'],
    ['unknown device: this invite expired on 2026-12-02 without being used', 'this invite expired on 2026-12-02 without being used'],
    ['unknown device: revoked', 'The server did not accept this invite. Ask your administrator for a new one.'],
  ];
  for (const [detail, expected] of cases) assert.equal(await page.evaluate((d) => inviteWhy(d), detail), expected, detail);
  await page.evaluate(() => setLang('fr'));
  assert.match(await page.evaluate(() => inviteWhy('unknown device: this invite expired on 2026-12-02 without being used')), /^Cette invitation a expiré le 2026-12-02/);
  await context.close();
});

test('the log and the recent events hide server addresses and secrets, and keep their limits', async () => {
  const { page, context } = await openPage();
  const result = await page.evaluate(() => {
    line('connecting to wss://192.168.1.20:8443/device?x=1 now');
    line('probe 10.0.0.7:443 failed, and ws://host.example:80) closed');
    line("refused 'wss://h.example' and \"ws://[::1]:9\"");
    line('redirect to another server: qavo1.eyJ1Ijoid3NzOi8vYiIsImMiOiJTRUNSRVQifQ');
    logRecent('event:transfer_code', 'abcd1234 {"code":"TR-99-SECRET","until":1}');
    logRecent('event:mobile_pair', '{"svg":"<svg/>","url":"https://pair.example/p/SECRET"}');
    logRecent('account', '{"t":"account","state":{"logged_in":false,"login_url":"https://sign.example/oauth?code=SECRET&state=2"}}');
    logRecent('event:text', 'see https://docs.example/a?token=SECRET#x and sk-ant-oat01-SECRETSECRETSECRETSECRET');
    logRecent('event:text', 'x'.repeat(2000));
    return { lines: logLines.slice(), recent: recent.slice() };
  });
  assert.deepEqual(result.lines, [
    'connecting to server now',
    'probe server failed, and server) closed',
    "refused 'server' and \"server\"",
    'redirect to another server: qavo1.[hidden]',
  ]);
  assert.match(result.recent[0], /^12:01:00 event:transfer_code abcd1234 \[hidden\]$/);
  assert.match(result.recent[1], /^12:01:00 event:mobile_pair \[hidden\]$/);
  assert.equal(result.recent.some((entry) => entry.includes('SECRET')), false);
  assert.match(result.recent[2], /"login_url":"\[hidden\]"/);
  assert.match(result.recent[3], /see https:\/\/docs\.example\/a\?\[hidden\] and \[hidden\]$/);
  assert.equal(result.recent[4].length, '12:01:00 event:text '.length + 1500);

  const limits = await page.evaluate(() => {
    for (let i = 0; i < 520; i += 1) line(`line ${i}`);
    for (let i = 0; i < 320; i += 1) logRecent('k', `entry ${i}`);
    return [logLines.length, logLines[0], recent.length, recent[0].endsWith('k entry 20')];
  });
  assert.deepEqual(limits, [500, 'line 20', 300, true]);

  // The shell's log lines and script errors arrive the same way.
  await emit(page, 'qavo-log', 'session: dial wss://10.1.1.1:8443');
  await page.evaluate(() => window.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught boom', filename: 'app.js', lineno: 12 })));
  await page.evaluate(() => { Promise.reject(new Error('lost')); });
  await page.waitForFunction(() => recent[recent.length - 1].includes('lost'));
  const tail = await page.evaluate(() => [logLines[logLines.length - 1], recent.slice(-2)]);
  assert.equal(tail[0], 'session: dial server');
  assert.match(tail[1][0], /^12:01:00 script-error Uncaught boom @ app\.js:12$/);
  assert.match(tail[1].join('\n'), /script-error Error: lost/);
  await context.close();
});

test('member and endpoint events take the announced name and address', async () => {
  const { page, context } = await openPage({ connections: [{ id: 'c1', name: 'Typed', url: 'wss://a', pin: 'aa', root: '' }] });
  await emit(page, 'qavo-member', '{"name":"Li Wei"}');
  await emit(page, 'qavo-member', 'not json');
  await emit(page, 'qavo-member', '{"name":""}');
  assert.equal((await stored(page)).connections[0].name, 'Li Wei');
  assert.equal(await page.textContent('#acctname'), 'Li Wei');
  await emit(page, 'qavo-endpoint', '{"url":"wss://a","pin":"zz"}');
  await emit(page, 'qavo-endpoint', '{"url":"https://b","pin":"zz"}');
  assert.deepEqual(await page.evaluate(() => logLines), []);
  await emit(page, 'qavo-endpoint', '{"url":"wss://b:8443","pin":""}');
  const conn = (await stored(page)).connections[0];
  assert.deepEqual([conn.url, conn.pin], ['wss://b:8443', 'aa']);
  assert.deepEqual(await page.evaluate(() => logLines), ['The server has a new address; it is used from the next connection.']);
  await emit(page, 'qavo-endpoint', '{"url":"ws://127.0.0.1:9","pin":"cc"}');
  assert.deepEqual(await page.evaluate(() => [activeConn().url, activeConn().pin]), ['ws://127.0.0.1:9', 'cc']);
  assert.equal((await calls(page, 'start')).length + (await calls(page, 'stop')).length, 0, 'the running session is not restarted');
  await context.close();
});

test('a sleep gap or the network coming back sends network_back', async () => {
  const { page, context } = await openPage();
  // Opening the page jumped its clock forward, which counts as a sleep too.
  const before = (await calls(page, 'network_back')).length;
  const count = async () => (await calls(page, 'network_back')).length - before;
  await page.clock.runFor(60 * 1000);
  assert.equal(await count(), 0, 'regular ticks send nothing');
  // The computer sleeps: the next tick comes 41 s after the previous one.
  await page.clock.fastForward(41 * 1000);
  assert.equal(await count(), 1);
  await page.clock.runFor(30 * 1000);
  assert.equal(await count(), 1);
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  assert.equal(await count(), 2);
  await context.close();
});

test('disconnect stops the session, forgets the choice to connect and shows "disconnected"', async () => {
  const { page, context } = await openPage({ connected: true }, { answers: { stop: { error: 'not running' } } });
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  await page.evaluate(() => disconnect());
  assert.deepEqual(await page.evaluate(() => [running, prefs.connected, E('statelabel').textContent]), [false, false, 'disconnected']);
  assert.equal((await stored(page)).connected, false);
  await context.close();
});

test('the settings screen is redrawn or opened where the connection asks for it', async () => {
  const { page, context } = await openPage({ connections: [{ id: 'c1', name: 'A', url: 'wss://a', pin: '', root: '' }] });
  await page.evaluate(() => {
    window.__drawn = [];
    // The settings screen's own hooks are watched in its place.
    hookTable.set('renderSettings', () => window.__drawn.push(`render ${currentTab}`));
    hookTable.set('openSettings', (tab) => window.__drawn.push(`open ${tab}`));
    closeSettings();
  });
  const drawn = () => page.evaluate(() => window.__drawn.splice(0));
  await emit(page, 'qavo-status', 'connecting');
  assert.deepEqual(await drawn(), [], 'nothing while the screen is closed');
  await page.evaluate(() => { settingsOpen = true; currentTab = 'usage'; });
  await emit(page, 'qavo-status', 'connecting');
  assert.deepEqual(await drawn(), [], 'another tab stays as it is');
  await page.evaluate(() => { currentTab = 'connection'; });
  await emit(page, 'qavo-status', 'connecting');
  await emit(page, 'qavo-status', 'online');
  assert.deepEqual(await drawn(), ['render connection', 'render connection']);
  await emit(page, 'qavo-status', 'error|an invite is required to register');
  await page.waitForSelector('.dlg');
  assert.deepEqual((await drawn()).filter((entry) => entry.startsWith('open')), ['open connection']);
  await context.close();
});
