// Accounts: the account button and menu, switching, adding an account from an invite (each with
// a key profile of its own), and the code the installer brought.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { NOW, pageSuite, openAt, calls, stored, showChat } = require('./page.js');

const suite = pageSuite();

const TWO = [
  { id: 'c1', name: 'Work', url: 'wss://one.example', pin: 'aa', root: '/home/me/work', invites: ['USED-0001'] },
  { id: 'c2', name: '', url: 'wss://two.example', pin: '', root: '' },
];

function openPage(prefs, options = {}) {
  return openAt(suite, { connections: TWO, folders: ['/home/me/other'], ...(prefs || {}) }, { waitFor: 'installer_code', paused: false, ...options });
}

const menuEntries = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.acctmenu button')).map((b) => b.textContent));

test('the account button names the active account; the menu lists every account and toggles', async () => {
  const { page, context, problems } = await openPage();
  await showChat(page);
  assert.equal(await page.textContent('#acctname'), 'Work');
  await page.click('#acctbtn');
  assert.deepEqual(await menuEntries(page), ['✓ Workcurrent', 'QV Rozaz', '+ Add account', 'Use on phone…', 'Manage accounts…']);
  await page.click('#acctbtn');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.acctmenu').length), 0, 'a second click closes it');
  await page.evaluate(() => window.__fake.emit('qavo-status', 'online'));
  await page.click('#acctbtn');
  assert.equal((await menuEntries(page))[0], '✓ Workcurrent · online');
  // A click elsewhere closes it; a click while another menu is open only closes that one.
  await page.click('#msgs');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.acctmenu').length), 0);
  await page.evaluate(() => document.body.appendChild(el('div', 'menu other')));
  await page.click('#acctbtn');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.menu').length), 0);
  // The phone entry asks the server; a failure shows in a dialog.
  await page.click('#acctbtn');
  await page.evaluate(() => { window.__fake.answers.control = { error: 'not connected to the server' }; });
  await page.click('.acctmenu button:nth-of-type(4)');
  await page.waitForSelector('.dlg');
  assert.equal(await page.textContent('.dlg > b'), 'not connected to the server');
  assert.deepEqual((await calls(page, 'control')).pop(), { msg: { t: 'mobile_pair' } });
  assert.deepEqual(problems, []);
  await context.close();
});

test('switching to another account stops the session, hands over its folders and connects it', async () => {
  const { page, context } = await openPage();
  // Only the calls of the switch itself: the page synced its folders when it started.
  await page.evaluate(() => { running = true; sessions = [{ id: 'x' }]; current = 'x'; window.__fake.calls.length = 0; });
  await page.click('#acctbtn');
  await page.click('.acctmenu button:nth-of-type(2)');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  const order = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd).filter((cmd) => ['stop', 'set_folders', 'start'].includes(cmd)));
  assert.deepEqual(order, ['stop', 'set_folders', 'start']);
  assert.deepEqual((await calls(page, 'set_folders'))[0], { folders: ['/home/me/work', '/home/me/other'] });
  assert.equal((await calls(page, 'start'))[0].url, 'wss://two.example');
  assert.equal((await stored(page)).active, 'c2');
  assert.deepEqual(await page.evaluate(() => [sessions, current]), [[], null]);
  assert.equal(await page.textContent('#acctname'), 'QV Rozaz');
  await context.close();
});

test('switching to the active account does nothing while connected and connects while not', async () => {
  const { page, context } = await openPage();
  await page.evaluate(() => { running = true; return switchAccount('c1'); });
  assert.deepEqual([await calls(page, 'stop'), await calls(page, 'start')], [[], []]);
  await page.evaluate(() => { running = false; return switchAccount('c1'); });
  assert.equal((await calls(page, 'start')).length, 1);
  await page.evaluate(() => switchAccount('no-such-id'));
  assert.equal((await calls(page, 'start')).length, 1);
  await context.close();
});

test('adding an account: a new connection with its own profile, named by the server or numbered', async () => {
  const { page, context, problems } = await openPage();
  await page.click('#acctbtn');
  await page.click('.acctmenu button:nth-of-type(3)');
  await page.waitForSelector('.addacct');
  assert.deepEqual(await page.evaluate(() => [
    document.querySelector('.addacct > b').textContent,
    document.querySelector('.addacct .dlgbody').textContent,
    document.activeElement.tagName,
    document.querySelector('.addacct input').placeholder,
  ]), ['Add account', 'Paste the invite your administrator sent: the eight-character short code or the whole text starting with “qavo1.”. The current account stays, and you can switch back to it any time.', 'TEXTAREA', 'A name for this account (e.g. test1)']);

  // Garbled text and an invite this computer already used are refused in the dialog.
  await page.fill('.addacct textarea', 'qavo1.@@@');
  await page.click('.addacct button.primary');
  assert.equal(await page.textContent('.addacct .status-err'), 'The invite is cut or garbled; copy the whole text again.');
  await page.fill('.addacct textarea', 'used-0001');
  await page.click('.addacct button.primary');
  assert.equal(await page.textContent('.addacct .status-err'), 'This invite was already used on this computer; just switch to that account in the list.');
  assert.deepEqual(await calls(page, 'start'), []);

  // Blanks inside the pasted text are dropped; an empty name becomes "Connection 3".
  await page.fill('.addacct textarea', ' ab12 \n cd34 ');
  await page.click('.addacct button.primary');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  const saved = await stored(page);
  const added = saved.connections[2];
  const home = await page.evaluate(() => HOME_SERVER);
  assert.match(added.id, /^c\d+$/);
  assert.equal(added.profile, 'p' + added.id.slice(1));
  assert.deepEqual({ ...added, id: 0, profile: 0 }, { id: 0, profile: 0, name: 'Connection 3', url: home.u, pin: home.p, root: '/home/me/work', from: 'c1', pending: 'AB12-CD34' });
  assert.equal(saved.active, added.id);
  const start = (await calls(page, 'start'))[0];
  assert.deepEqual([start.invite, start.profile, start.root], ['AB12-CD34', added.profile, '/home/me/work']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.addacct').length), 0);

  // Its first "online" registers it: the invite joins the list and a second use is refused.
  await page.evaluate(() => window.__fake.emit('qavo-status', 'online'));
  const registered = (await stored(page)).connections[2];
  assert.deepEqual([registered.invites, 'from' in registered, 'pending' in registered], [['AB12-CD34'], false, false]);
  await page.evaluate(() => addAccount(''));
  await page.fill('.addacct textarea', 'AB12-CD34');
  await page.fill('.addacct input', 'again');
  await page.click('.addacct button.primary');
  assert.equal(await page.textContent('.addacct .status-err'), 'This invite was already used on this computer; just switch to that account in the list.');
  assert.equal((await stored(page)).connections.length, 3);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the add dialog closes on Cancel, Escape and a click on its backdrop, adding nothing', async () => {
  const { page, context } = await openPage();
  for (const close of ['cancel', 'escape', 'backdrop']) {
    await page.evaluate(() => addAccount(''));
    await page.fill('.addacct textarea', 'ab12cd34');
    if (close === 'cancel') await page.click('.addacct button.ghost');
    if (close === 'escape') await page.keyboard.press('Escape');
    if (close === 'backdrop') await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.dlgback').length), 0, close);
  }
  assert.equal((await stored(page)).connections.length, 2);
  // A typed name is kept, trimmed; a pairing text brings its own server.
  await page.evaluate(() => addAccount(''));
  const text = 'qavo1.' + Buffer.from(JSON.stringify({ u: 'wss://b.example:8443', c: 'Z-9' })).toString('base64url');
  await page.fill('.addacct textarea', text);
  await page.fill('.addacct input', '  test1 ');
  await page.click('.addacct button.primary');
  const added = (await stored(page)).connections[2];
  assert.deepEqual([added.name, added.url, added.pin], ['test1', 'wss://b.example:8443', '']);
  await context.close();
});

test('a code from the installer opens the add dialog 600 ms later, ready to sign in', async () => {
  const { page, context } = await openPage({}, { answers: { installer_code: { value: 'QW12ER34' } } });
  await page.clock.pauseAt(NOW + 60 * 1000);
  await page.waitForSelector('.addacct');
  assert.deepEqual(await page.evaluate(() => [
    document.querySelector('.addacct textarea').value,
    document.querySelector('.addacct .dlgbody').textContent,
    document.activeElement.textContent,
  ]), ['QW12ER34', 'The installer brought your code: check it and click Sign in.', 'Sign in']);
  await context.close();

  const late = await suite.harness.open({ clock: NOW, paused: true, answers: { installer_code: { value: 'QW12ER34' } } });
  await late.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'installer_code'));
  await late.page.clock.runFor(500);
  assert.equal(await late.page.evaluate(() => document.querySelectorAll('.addacct').length), 0, 'not before 600 ms');
  await late.page.clock.runFor(100);
  assert.equal(await late.page.evaluate(() => document.querySelectorAll('.addacct').length), 1);
  await late.context.close();
});

// The server refuses an account just added while its session runs: it is removed, the refusal is
// logged and shown, and the page goes back for real to the account it came from (the first one
// when that is gone) — also when that is the first connection, the one the page would fall back
// to anyway.
const REFUSAL = 'error|unknown device: no such invite';
const REFUSAL_TEXT = 'The server has no such invite (mistyped, or revoked by the administrator). Copy it again or ask for a new one. Back on your previous account.';
const account = (id) => ({ id, name: id.toUpperCase(), url: `wss://${id}.example`, pin: '', root: '' });
const added = (from) => ({ id: 'c9', name: 'New', url: 'wss://new.example', pin: '', root: '', pending: 'NEW-0001', profile: 'p9', from });

test('a refused new account: the page stops its session and connects the account it came from', async () => {
  const cases = [
    { name: 'one account and one just added', connections: [account('c1')], from: 'c1', back: 'c1', viaDialog: true },
    { name: 'three accounts, from the first', connections: [account('c1'), account('c2'), account('c3'), added('c1')], back: 'c1' },
    { name: 'three accounts, from the middle one', connections: [account('c1'), account('c2'), account('c3'), added('c2')], back: 'c2' },
    { name: 'three accounts, from the last', connections: [account('c1'), account('c2'), account('c3'), added('c3')], back: 'c3' },
    { name: 'the account it came from is gone', connections: [account('c1'), account('c2'), added('c7')], back: 'c1' },
  ];
  for (const c of cases) {
    const { page, context, problems } = await openAt(suite, { connections: c.connections, active: c.viaDialog ? 'c1' : 'c9', connected: true },
      { waitFor: 'installer_code', paused: false, answers: { is_running: { value: true } } });
    if (c.viaDialog) {
      // Added as a person would while the first account's session runs.
      await page.evaluate(() => addAccount(''));
      await page.fill('.addacct textarea', 'ab12cd34');
      await page.click('.addacct button.primary');
      await page.waitForFunction(() => window.__fake.calls.some((call) => call.cmd === 'start'));
      assert.equal((await stored(page)).connections[1].from, 'c1', c.name);
    }
    const addedId = (await stored(page)).active;
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    await page.evaluate((payload) => window.__fake.emit('qavo-status', payload), REFUSAL);
    await page.waitForFunction(() => window.__fake.calls.some((call) => call.cmd === 'start'));
    const saved = await stored(page);
    const expectedIds = c.connections.map((conn) => conn.id).filter((id) => id !== 'c9');
    assert.deepEqual(saved.connections.map((conn) => conn.id), expectedIds, c.name);
    assert.ok(!saved.connections.some((conn) => conn.id === addedId), c.name);
    assert.equal(saved.active, c.back, c.name);
    assert.equal(await page.evaluate(() => prefs.active), c.back, c.name);
    const order = await page.evaluate(() => window.__fake.calls.map((call) => call.cmd).filter((cmd) => cmd === 'stop' || cmd === 'start'));
    assert.deepEqual(order, ['stop', 'start'], c.name);
    const start = (await calls(page, 'start'))[0];
    assert.deepEqual([start.url, start.profile, start.invite], [`wss://${c.back}.example`, '', ''], c.name);
    assert.ok((await page.evaluate(() => logLines)).includes(REFUSAL_TEXT), c.name);
    assert.equal(await page.textContent('.dlg > b'), REFUSAL_TEXT, c.name);
    assert.equal(await page.textContent('#acctname'), c.back.toUpperCase(), c.name);
    assert.deepEqual(problems, [], c.name);
    await context.close();
  }
});
