// The settings screen: the frame (tabs, errors, redraws that keep typed text), the connection
// and permissions tabs, the MCP tab with its poll, the shortcuts and the zoom, saved prompts and
// scheduled tasks, and the server-kept tabs with their requests, busy flags and the token check.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, calls, emit, stored } = require('./page.js');

const suite = pageSuite();

async function openSettingsPage(prefs, options) {
  const opened = await openAt(suite, prefs || {}, { waitFor: 'is_running', ...(options || {}) });
  await opened.page.evaluate(() => closeDialog(null));
  return opened;
}

const pane = (page) => page.evaluate(() => E('spane').innerText);
const openTab = (page, tab) => page.evaluate((name) => {
  openSettings();
  document.querySelector(`#snav [data-tab="${name}"]`).click();
}, tab);
const settle = (page) => page.evaluate(async () => { for (let i = 0; i < 20; i += 1) await null; });
const controls = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'control').map((c) => c.args.msg));

test('the frame: 17 tab buttons in order; choosing a tab clears the error, redrawing keeps it', async () => {
  const { page, context, problems } = await openSettingsPage();
  const tabs = await page.evaluate(() => [...document.querySelectorAll('#snav [data-tab]')].map((b) => b.getAttribute('data-tab')));
  assert.deepEqual(tabs, ['general', 'connection', 'permissions', 'mcp', 'notify', 'display', 'shortcuts', 'snippets', 'schedules',
    'claude', 'plugins', 'instructions', 'account', 'subscription', 'support', 'backup', 'usage']);
  await openTab(page, 'general');
  await page.evaluate(() => { settingsError = 'something broke'; renderSettings(); renderSettings(); });
  assert.equal(await page.evaluate(() => E('spane').querySelector('.note.err').textContent), 'something broke');
  await openTab(page, 'notify');
  assert.equal(await page.evaluate(() => settingsError + '|' + (E('spane').querySelector('.note.err') === null)), '|true');
  assert.deepEqual(await page.evaluate(() => [E('settingsview').classList.contains('show'), E('chatview').classList.contains('hide')]), [true, true]);
  await page.evaluate(() => E('opensettings').click());
  assert.deepEqual(await page.evaluate(() => [settingsOpen, E('chatview').classList.contains('hide'), currentTab]), [false, false, 'notify']);
  // Every tab draws without a script error, in each language.
  for (const lang of ['zh', 'fr', 'en']) {
    await page.evaluate((l) => { prefs.lang = l; applyLook(); }, lang);
    for (const tab of tabs) await openTab(page, tab);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('the connection wait takes 3 as 5, 0 or empty as 15, 9999 as 600', async () => {
  const { page, context } = await openSettingsPage();
  await openTab(page, 'connection');
  const results = [];
  for (const typed of ['3', '0', '', '9999', '42']) {
    await page.evaluate((v) => {
      const field = E('spane').querySelector('input[type="number"]');
      field.value = v;
      field.dispatchEvent(new Event('change'));
    }, typed);
    results.push((await stored(page)).wait);
  }
  assert.deepEqual(results, [5, 15, 15, 600, 42]);
  await context.close();
});

test('connections: the last one cannot be deleted; deleting the active one makes the first active without disconnecting', async () => {
  const conns = [{ id: 'c1', name: 'One', url: 'wss://a', pin: '', root: '' }, { id: 'c2', name: 'Two', url: 'wss://b', pin: '', root: '' }];
  const { page, context } = await openSettingsPage({ connections: conns, active: 'c2' });
  await openTab(page, 'connection');
  const deleteOf = (name) => page.evaluate((n) => [...document.querySelectorAll('.connrow')].find((r) => r.textContent.includes(n)).querySelector('.danger').click(), name);
  await deleteOf('Two');
  await page.waitForSelector('.dlg');
  assert.equal(await page.evaluate(() => document.querySelector('.dlg b').textContent), 'Delete connection “Two”?');
  await page.evaluate(() => document.querySelector('.dlg .danger').click());
  await page.waitForFunction(() => document.querySelectorAll('.connrow').length === 1);
  const after = await stored(page);
  assert.deepEqual([after.connections.map((c) => c.id), after.active], [['c1'], 'c1']);
  assert.deepEqual(await calls(page, 'stop'), []);
  await deleteOf('One');
  await page.waitForSelector('.dlg');
  assert.equal(await page.evaluate(() => document.querySelector('.dlg b').textContent), 'Keep at least one connection.');
  assert.equal((await stored(page)).connections.length, 1);
  await context.close();
});

test('invites: garbled text changes nothing; a known code keeps the identity; two new codes make two profiles, the first kept to go back to', async () => {
  const conn = { id: 'c1', name: 'One', url: '', pin: '', root: '', profile: 'orig', invites: ['KNOW-NCOD'] };
  const { page, context } = await openSettingsPage({ connections: [conn], active: 'c1' });
  await openTab(page, 'connection');
  const paste = (text) => page.evaluate((v) => {
    const area = E('spane').querySelector('textarea');
    area.value = v;
    area.dispatchEvent(new Event('change'));
    return area.nextElementSibling.textContent;
  }, text);
  assert.equal(await paste('qavo1.@@garbled'), 'The invite is cut or garbled; copy the whole text again.');
  assert.deepEqual(await stored(page).then((p) => [p.connections[0].profile, p.connections[0].invite]), ['orig', undefined]);
  assert.equal(await paste('know ncod'), 'Invite recognised. Connect to sign in as its account.');
  let now = (await stored(page)).connections[0];
  assert.deepEqual([now.profile, now.prevProfile, now.invite], ['orig', undefined, 'KNOW-NCOD']);
  await paste('ABCD-EFGH');
  now = (await stored(page)).connections[0];
  const first = now.profile;
  assert.match(first, /^p\d+$/);
  await page.clock.runFor(5);
  await paste('WXYZ-2345');
  now = (await stored(page)).connections[0];
  assert.notEqual(now.profile, first);
  assert.equal(now.prevProfile, 'orig');
  await context.close();
});

test('permissions: each switch goes to the shell; a refused mode shows its error as it is and keeps the stored one', async () => {
  const { page, context } = await openSettingsPage({}, { answers: { set_consent: { error: 'unknown permission mode x' } } });
  await openTab(page, 'permissions');
  const rows = () => page.evaluate(() => [...E('spane').querySelectorAll('.setting')]);
  const toggle = (index) => page.evaluate((i) => E('spane').querySelectorAll('.setting input[type="checkbox"]')[i].click(), index);
  await toggle(0);
  await toggle(1);
  await toggle(2);
  await toggle(3);
  await settle(page);
  assert.deepEqual((await calls(page, 'set_consent_deny')).at(-1), { on: true });
  assert.deepEqual((await calls(page, 'set_writes_in_folder')).at(-1), { on: true });
  assert.deepEqual((await calls(page, 'set_network')).at(-1), { allowed: false });
  assert.deepEqual((await calls(page, 'set_hooks')).at(-1), { on: true });
  const prefs = await stored(page);
  assert.deepEqual([prefs.denyAsk, prefs.writesInFolder, prefs.net, prefs.hooks], [true, true, false, true]);
  assert.match(await pane(page), /Blocked on this computer\./);
  await emit(page, 'qavo-policy', JSON.stringify({ network: false }));
  assert.match(await pane(page), /Blocked by the administrator\./);
  await page.evaluate(() => {
    const box = E('spane').querySelector('select');
    box.value = 'all';
    box.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => E('spane').querySelector('.note.err'));
  assert.equal(await page.evaluate(() => E('spane').querySelector('.note.err').textContent), 'unknown permission mode x');
  assert.deepEqual([(await stored(page)).consent, await page.evaluate(() => E('spane').querySelector('select').value)], ['skip', 'skip']);
  assert.ok(rows);
  await context.close();
});

test('MCP: names are looked up cleaned; https is a url; an import of known servers adds nothing', async () => {
  const status = [{ name: 'myserver', state: 'ready', tools: ['a', 'b'] }];
  const { page, context } = await openSettingsPage({ mcp: [{ name: 'my server!', command: 'node s.js' }] }, {
    answers: {
      mcp_status: { value: status },
      mcp_reconnect: { value: [{ name: 'myserver', state: 'failed', error: 'exit 1 <x>' }] },
      import_mcp: { value: { servers: [{ name: 'my server?', command: 'x' }, { name: 'myserver', command: 'y' }], skipped: [], found: ['~/.claude.json'] } },
    },
  });
  await openTab(page, 'mcp');
  await page.waitForFunction(() => E('spane').querySelector('.mcpcard .status-ok'));
  assert.deepEqual(await page.evaluate(() => [E('spane').querySelector('.dot').className, E('spane').querySelector('.mcptools').textContent]), ['dot ok', 'a, b']);
  assert.deepEqual(await page.evaluate(() => [mcpKey('my server!'), mcpKey('ÄbcDef_-0123456789012345678'), mcpKey(undefined)]), ['myserver', 'bcDef_-01234567890123456', '']);
  await page.evaluate(() => [...E('spane').querySelectorAll('.mcpacts button')].find((b) => b.textContent === 'Reconnect').click());
  await page.waitForFunction(() => E('spane').querySelector('.mcperr'));
  assert.deepEqual(await calls(page, 'mcp_reconnect'), [{ name: 'myserver' }]);
  assert.equal(await page.evaluate(() => E('spane').querySelector('.mcperr').textContent), 'exit 1 <x>');
  await page.evaluate(() => {
    const how = E('spane').querySelector('.mcphow');
    how.value = ' https://example.test/mcp ';
    how.dispatchEvent(new Event('change'));
  });
  const entry = (await stored(page)).mcp[0];
  assert.deepEqual([entry.url, entry.command], ['https://example.test/mcp', undefined]);
  assert.deepEqual((await calls(page, 'set_mcp')).at(-1), { servers: [{ name: 'my server!', url: 'https://example.test/mcp' }] });
  await page.evaluate(() => [...E('spane').querySelectorAll('button')].find((b) => b.textContent === 'Import from Claude').click());
  await page.waitForFunction(() => /all here already/.test(E('spane').innerText));
  assert.equal((await stored(page)).mcp.length, 1);
  await context.close();
});

test('the MCP poll does not redraw while the owner types and stops within 2 s of leaving the tab', async () => {
  const { page, context } = await openSettingsPage({ mcp: [{ name: 'one', command: 'a' }] }, { answers: { mcp_status: { value: [] } } });
  await openTab(page, 'mcp');
  await settle(page);
  await page.evaluate(() => {
    const name = E('spane').querySelector('.mcpname');
    name.focus();
    name.value = 'typed, not committed';
    window.__fake.answers.mcp_status = { value: [{ name: 'one', state: 'ready', tools: ['t'] }] };
  });
  await page.clock.runFor(2100);
  await settle(page);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.className, document.activeElement.value, mcpState.length, E('spane').querySelector('.status-ok')]),
    ['mcpname', 'typed, not committed', 1, null]);
  // A redraw the owner did not cause keeps the text and the focus.
  await emit(page, 'qavo-policy', JSON.stringify({ network: true }));
  await page.evaluate(() => renderSettings());
  assert.deepEqual(await page.evaluate(() => [document.activeElement.className, document.activeElement.value]), ['mcpname', 'typed, not committed']);
  await openTab(page, 'notify');
  const before = (await calls(page, 'mcp_status')).length;
  await page.clock.runFor(2100);
  await page.clock.runFor(4100);
  assert.equal((await calls(page, 'mcp_status')).length, before);
  assert.equal(await page.evaluate(() => mcpPoll), null);
  await context.close();
});

test('shortcuts: combinations recorded and shown, Backspace clears, Reset restores, an action without a key never fires', async () => {
  const { page, context } = await openSettingsPage();
  const shown = await page.evaluate(() => {
    const ev = (init) => ({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, key: 'x', ...init });
    return [
      comboOf(ev({ ctrlKey: true, shiftKey: true, code: 'KeyK', key: 'K' })),
      comboOf(ev({ metaKey: true, code: 'KeyK', key: 'k' })),
      comboOf(ev({ code: 'ShiftLeft', key: 'Shift', shiftKey: true })),
      showCombo('Mod+Shift+KeyK'), showCombo('Mod+Comma'), showCombo('Alt+Digit0'), showCombo(''),
    ];
  });
  assert.deepEqual(shown, ['Mod+Shift+KeyK', 'Meta+KeyK', null, 'Ctrl+Shift+K', 'Ctrl+,', 'Alt+0', 'none']);
  await openTab(page, 'shortcuts');
  const capOf = (action) => page.evaluate((a) => [...E('spane').querySelectorAll('.setting')].find((r) => r.querySelector('b').textContent === a).querySelector('.kbd'), action);
  await page.evaluate(() => [...E('spane').querySelectorAll('.setting')].find((r) => r.querySelector('b').textContent === 'Open or close the side panel').querySelector('.kbd').click());
  assert.equal(await page.evaluate(() => E('spane').querySelector('.kbd.rec').textContent), 'Press the new keys…');
  await page.keyboard.down('Shift');
  await page.keyboard.up('Shift');
  assert.equal(await page.evaluate(() => recording), 'togglePanel', 'a modifier alone keeps recording');
  await page.keyboard.press('Backspace');
  assert.deepEqual((await stored(page)).shortcuts.keys, { togglePanel: '' });
  await page.keyboard.press('Control+KeyJ');
  assert.equal(await page.evaluate(() => E('panel').hidden), true, 'an action without a key never fires');
  await page.evaluate(() => [...E('spane').querySelectorAll('.setting')].find((r) => r.querySelector('b').textContent === 'Open or close the side panel').querySelector('button.ghost').click());
  await page.keyboard.press('Control+KeyJ');
  assert.equal(await page.evaluate(() => E('panel').hidden), false, 'Reset gives the default back');
  assert.ok(capOf);
  await context.close();
});

test('zoom in from 1.95 gives 2 and stays 2; zoom out from 0.65 gives 0.6', async () => {
  const { page, context } = await openSettingsPage({ zoom: 1.95 });
  const zooms = [];
  await page.keyboard.press('Control+Equal');
  zooms.push((await stored(page)).zoom);
  await page.keyboard.press('Control+Equal');
  zooms.push((await stored(page)).zoom);
  await page.evaluate(() => { prefs.zoom = 0.65; });
  await page.keyboard.press('Control+Minus');
  zooms.push((await stored(page)).zoom);
  await page.keyboard.press('Control+Digit0');
  zooms.push((await stored(page)).zoom);
  assert.deepEqual(zooms, [2, 2, 0.6, 1]);
  await context.close();
});

test('saved prompts are named with the smallest free number', async () => {
  const { page, context } = await openSettingsPage({ snippets: [{ n: 'prompt1', v: '' }, { n: 'prompt3', v: '' }] });
  await openTab(page, 'snippets');
  await page.evaluate(() => [...E('spane').querySelectorAll('button')].find((b) => b.textContent === '+ New prompt').click());
  await page.evaluate(() => [...E('spane').querySelectorAll('button')].find((b) => b.textContent === '+ New prompt').click());
  assert.deepEqual((await stored(page)).snippets.map((s) => s.n), ['prompt1', 'prompt3', 'prompt2', 'prompt4']);
  await page.evaluate(() => {
    const name = E('spane').querySelector('.snipcard input');
    name.value = '  my   review ';
    name.dispatchEvent(new Event('change'));
  });
  assert.equal((await stored(page)).snippets[0].n, 'my-review');
  await context.close();
});

test('scheduled tasks: due for two hours from their time, on their days, once a day, never outside the day', async () => {
  const { page, context } = await openSettingsPage();
  const due = await page.evaluate(() => {
    const task = (at, extra) => ({ on: true, v: 'check', at, days: 'weekdays', last: '', ...extra });
    // 2026-12-14 is a Monday, 2026-12-12 a Saturday.
    const table = [
      ['Monday 10:30', task('09:00'), new Date(2026, 11, 14, 10, 30)],
      ['Monday 11:05', task('09:00'), new Date(2026, 11, 14, 11, 5)],
      ['Monday 08:59', task('09:00'), new Date(2026, 11, 14, 8, 59)],
      ['Saturday, weekdays', task('09:00'), new Date(2026, 11, 12, 10, 0)],
      ['Saturday, daily', task('09:00', { days: 'daily' }), new Date(2026, 11, 12, 10, 0)],
      ['run today already', task('09:00', { last: '2026-12-14' }), new Date(2026, 11, 14, 10, 0)],
      ['off', task('09:00', { on: false }), new Date(2026, 11, 14, 10, 0)],
      ['blank prompt', task('09:00', { v: '  ' }), new Date(2026, 11, 14, 10, 0)],
      ['one digit hour', task('9:00'), new Date(2026, 11, 14, 10, 0)],
      ['24:00', task('24:00', { days: 'daily' }), new Date(2026, 11, 15, 0, 30)],
      ['09:60', task('09:60'), new Date(2026, 11, 14, 10, 30)],
      ['bad form', task('9h00'), new Date(2026, 11, 14, 10, 0)],
    ];
    return table.map(([name, t, now]) => [name, scheduleDue(t, now)]);
  });
  assert.deepEqual(due, [
    ['Monday 10:30', true], ['Monday 11:05', false], ['Monday 08:59', false], ['Saturday, weekdays', false], ['Saturday, daily', true],
    ['run today already', false], ['off', false], ['blank prompt', false], ['one digit hour', true], ['24:00', false], ['09:60', false], ['bad form', false],
  ]);
  await context.close();
});

test('the scheduler waits while the composer holds text and starts the task at the first free tick; Run now counts as today', async () => {
  // 2026-12-10 is a Thursday; the page's clock starts at 13:00 Paris time.
  const task = { id: 's1', n: 'Daily', v: 'check the logs', folder: '', at: '12:30', days: 'weekdays', on: true, last: '' };
  const { page, context } = await openSettingsPage({ schedules: [task] });
  await page.evaluate(() => { online = true; E('input').value = 'typing'; });
  await page.clock.runFor(31000);
  assert.equal((await stored(page)).schedules[0].last, '');
  await page.evaluate(() => { E('input').value = '  '; });
  await page.clock.runFor(30000);
  assert.equal((await stored(page)).schedules[0].last, '2026-12-10');
  await page.evaluate(() => { prefs.schedules[0].last = ''; prefs.schedules[0].at = '13:30'; });
  await openTab(page, 'schedules');
  await page.evaluate(() => [...E('spane').querySelectorAll('button')].find((b) => b.textContent === 'Run now').click());
  assert.equal((await stored(page)).schedules[0].last, '2026-12-10');
  assert.equal(await page.evaluate(() => scheduleDue(prefs.schedules[0], new Date(2026, 11, 10, 13, 45))), false);
  await context.close();
});

test('the assistant\'s settings: asked once while on their way, texts by language, values read by kind, typed text kept', async () => {
  const { page, context } = await openSettingsPage();
  await page.evaluate(() => { online = true; });
  await openTab(page, 'claude');
  await page.evaluate(() => { renderSettings(); renderSettings(); });
  assert.deepEqual(await controls(page), [{ t: 'settings_get' }]);
  await page.evaluate(() => { ccValues = { fallbackModel: ['opus'], autoCompactWindow: 200000 }; renderSettings(); });
  const titles = async () => page.evaluate(() => E('spane').querySelector('.setting b').textContent);
  assert.equal(await titles(), 'Auto-compact');
  await page.evaluate(() => { prefs.lang = 'fr'; applyLook(); renderSettings(); });
  assert.equal(await titles(), 'Auto-compact');
  await page.evaluate(() => { prefs.lang = 'zh'; applyLook(); renderSettings(); });
  assert.equal(await titles(), '自动压缩');
  await page.evaluate(() => { prefs.lang = 'en'; applyLook(); renderSettings(); });
  const choose = (key, value) => page.evaluate(([k, v]) => {
    const item = CC_GROUPS.flatMap((g) => g.items).find((i) => i.key === k);
    const rowEl = [...E('spane').querySelectorAll('.setting')].find((r) => r.querySelector('b').textContent === item.title.en);
    const control = rowEl.querySelector('select, input');
    control.value = v;
    control.dispatchEvent(new Event(control.tagName === 'SELECT' ? 'change' : 'change'));
    ccSaving = false;
    renderSettings();
  }, [key, value]);
  await choose('autoCompactWindow', '');
  await choose('autoCompactWindow', '1000000');
  await choose('fallbackModel', 'opus，sonnet  haiku');
  await choose('fallbackModel', '');
  await choose('fallbackModel', 'a b c d e f g');
  await choose('attribution', 'false');
  await choose('alwaysThinkingEnabled', 'true');
  assert.deepEqual((await controls(page)).slice(1).map((m) => m.values), [
    { autoCompactWindow: null }, { autoCompactWindow: 1000000 }, { fallbackModel: ['opus', 'sonnet', 'haiku'] }, { fallbackModel: null },
    { fallbackModel: ['a', 'b', 'c', 'd', 'e'] }, { attribution: false }, { alwaysThinkingEnabled: true },
  ]);
  // Typed and not committed: a redraw by an answer keeps it.
  await page.evaluate(() => {
    const field = [...E('spane').querySelectorAll('.cctext')].find((f) => f.getAttribute('data-keep') === 'cc.language');
    field.focus();
    field.value = 'japanese';
    field.dispatchEvent(new Event('input'));
    ccValues = { ...ccValues, autoCompactEnabled: true };
    renderSettings();
  });
  assert.equal(await page.evaluate(() => E('spane').querySelector('[data-keep="cc.language"]').value), 'japanese');
  await context.close();
});

test('a failed send clears its busy flag and shows the error; records are asked for again when the tab is chosen anew', async () => {
  const { page, context } = await openSettingsPage({}, { answers: { control: { error: 'not connected to the server' } } });
  await page.evaluate(() => { online = true; account = { cloud: true, logged_in: false }; shop = { plans: [], orders: [] }; });
  await openTab(page, 'account');
  await page.evaluate(() => [...E('spane').querySelectorAll('button')].find((b) => b.textContent === 'Get cloud container').click());
  await page.waitForFunction(() => E('spane').querySelector('.note.err'));
  assert.deepEqual(await page.evaluate(() => [cloudBusy, [...E('spane').querySelectorAll('button')].find((b) => b.textContent === 'Get cloud container').disabled]), [false, false]);
  await page.evaluate(() => { ccValues = null; });
  await openTab(page, 'claude');
  await settle(page);
  await openTab(page, 'claude');
  await settle(page);
  assert.equal((await controls(page)).filter((m) => m.t === 'settings_get').length, 2);
  await context.close();
});

test('the pasted token: trimmed and sent once when of the right form, refused with nothing sent otherwise, never logged', async () => {
  const { page, context } = await openSettingsPage();
  await page.evaluate(() => { online = true; account = { cloud: true, logged_in: false }; shop = { plans: [], orders: [] }; });
  await openTab(page, 'account');
  const paste = (text) => page.evaluate((v) => {
    const field = E('spane').querySelector('input[type="password"]');
    field.value = v;
    [...E('spane').querySelectorAll('button')].find((b) => b.textContent === 'Save and check').click();
  }, text);
  const good = 'sk-ant-oat01-' + 'A'.repeat(20);
  await paste('sk-ant-oat01-' + 'A'.repeat(19));
  assert.equal(await page.evaluate(() => E('spane').querySelector('.note.err').textContent), await page.evaluate(() => t('tok.bad')));
  assert.deepEqual((await controls(page)).filter((m) => m.t === 'account_token'), []);
  await page.evaluate(() => { acctBusy = false; });
  await paste('  ' + good + ' ');
  assert.deepEqual((await controls(page)).filter((m) => m.t === 'account_token'), [{ t: 'account_token', token: good }]);
  const kept = await page.evaluate(() => JSON.stringify([recent, logLines, localStorage.getItem('qavo-prefs'), E('spane').innerHTML]));
  assert.equal(kept.includes(good), false);
  await context.close();
});

test('account facts: no renewal date shows the billing hint; a sign-in ended yesterday says so; a period without requests has no cache hit', async () => {
  const { page, context } = await openSettingsPage();
  await page.evaluate(() => {
    online = true;
    shop = { plans: [{ id: 'p1', name: 'Month', days: 30 }], orders: [{ id: 7, plan: 'Month', at: 1765000000, status: 'odd' }] };
    account = { cloud: false, logged_in: true, method: 'oauth', subscription: 'max', tier: 'default_MAX_20X', login_expires_at: Date.now() / 1000 - 86400 };
    lastUsage = { today: { requests: 0, input: 0, cache_write: 0, cache_read: 0, output: 0, cost_usd: 0 }, week: { requests: 3, input: 100, cache_write: 100, cache_read: 200, output: 5, cost_usd: 1.5 }, month: {}, budget_usd: 2 };
  });
  await openTab(page, 'account');
  const text = await pane(page);
  assert.match(text, /Max 20x/);
  assert.match(text, /has not noted when this subscription started/);
  assert.match(text, /The Claude sign-in has ended/);
  assert.match(text, /Month\n30 days/);
  assert.match(text, /#7 · Month · .* · waiting for the administrator/);
  await openTab(page, 'usage');
  const hits = await page.evaluate(() => [...E('spane').querySelectorAll('tr')].map((r) => [...r.children].map((c) => c.textContent)));
  assert.deepEqual(hits.find((r) => r[0] === 'cache hit'), ['cache hit', '—', '50%', '—']);
  assert.deepEqual(hits.at(-1), ['24 h budget', '$0.0000 of $2.00']);
  await context.close();
});
