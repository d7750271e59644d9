// Usage figures: the shared formatters, the quota box with its thresholds and resets, the
// account's validity lines, the limit-reset box and the sign-in reminder.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness.js');

// 2026-12-10 12:00 UTC, a Thursday.
const NOW = Date.UTC(2026, 11, 10, 12, 0, 0);
const NOW_S = NOW / 1000;

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

async function openPage(options = {}) {
  const opened = await harness.open({ clock: NOW, ...options });
  // The page's clock moves only when a test moves it, so that a slow machine never adds a tick.
  await opened.page.clock.pauseAt(NOW + 60 * 1000);
  await opened.page.evaluate(() => setLang('en'));
  return opened;
}

async function usage(page, record) {
  await page.evaluate((payload) => window.__fake.emit('qavo-usage', payload), JSON.stringify(record));
}

function quotaRows(page) {
  return page.evaluate(() => {
    const box = document.getElementById('quota');
    const rows = Array.from(box.querySelectorAll('.qrow')).map((row) => {
      const bar = row.nextElementSibling;
      const hint = bar.nextElementSibling && bar.nextElementSibling.classList.contains('hint') && !bar.nextElementSibling.textContent.startsWith('as of')
        ? bar.nextElementSibling.textContent : '';
      return [row.firstChild.textContent, row.lastChild.textContent, bar.className, bar.firstChild.style.width, hint];
    });
    return { rows, text: box.textContent, quick: document.getElementById('quickquota').textContent, quickShown: document.getElementById('quickquota').classList.contains('show') };
  });
}

test('tk, usd and secs, rounding once so that no unit shows a full next unit', async () => {
  const { page, context, problems } = await openPage();
  const cases = await page.evaluate(() => {
    const table = [
      ['tk', undefined], ['tk', 0], ['tk', 999], ['tk', 1000], ['tk', 1234], ['tk', 999949], ['tk', 999950], ['tk', 999999],
      ['tk', 1000000], ['tk', 1234567], ['tk', 12345678],
      ['usd', undefined], ['usd', 0], ['usd', 0.5], ['usd', 0.12345], ['usd', 0.99994], ['usd', 0.99996], ['usd', 1], ['usd', 12], ['usd', 12.345],
      ['secs', 0], ['secs', 1500], ['secs', 59940], ['secs', 59960], ['secs', 60000], ['secs', 61500], ['secs', 119400], ['secs', 119600],
      ['secs', 3599600],
    ];
    const fns = { tk, usd, secs };
    return table.map(([fn, value]) => [fn, value === undefined ? 'absent' : value, fns[fn](value)]);
  });
  const expected = [
    ['tk', 'absent', '0'], ['tk', 0, '0'], ['tk', 999, '999'], ['tk', 1000, '1.0k'], ['tk', 1234, '1.2k'], ['tk', 999949, '999.9k'],
    ['tk', 999950, '1.00M'], ['tk', 999999, '1.00M'], ['tk', 1000000, '1.00M'], ['tk', 1234567, '1.23M'], ['tk', 12345678, '12.35M'],
    ['usd', 'absent', '$0.0000'], ['usd', 0, '$0.0000'], ['usd', 0.5, '$0.5000'], ['usd', 0.12345, '$0.1235'], ['usd', 0.99994, '$0.9999'],
    ['usd', 0.99996, '$1.00'], ['usd', 1, '$1.00'], ['usd', 12, '$12.00'], ['usd', 12.345, '$12.35'],
    ['secs', 0, '0.0s'], ['secs', 1500, '1.5s'], ['secs', 59940, '59.9s'], ['secs', 59960, '1m0s'], ['secs', 60000, '1m0s'],
    ['secs', 61500, '1m2s'], ['secs', 119400, '1m59s'], ['secs', 119600, '2m0s'], ['secs', 3599600, '60m0s'],
  ];
  assert.deepEqual(cases, expected);
  assert.deepEqual(problems, []);
  await context.close();
});

test('quota thresholds: rounded figure, held to 100, reset windows at 0 until new figures', async () => {
  const { page, context, problems } = await openPage();
  await usage(page, {
    quota: [
      { name: 'five_hour', utilization: 69.6, resets_at: NOW_S + 3600 },
      { name: 'seven_day', utilization: 120, resets_at: NOW_S + 86400 },
      { name: 'seven_day_opus', utilization: 69.4, resets_at: 0 },
      { name: 'seven_day_oauth_apps', utilization: 50, resets_at: NOW_S + 60 },
      { name: 'seven_day_overage_included', utilization: 89.5, resets_at: NOW_S - 1 },
    ],
    quota_at: NOW_S - 120,
  });
  const result = await quotaRows(page);
  assert.deepEqual(result.rows.map((row) => row.slice(0, 4)), [
    ['5-hour window', '70%', 'qbar mid', '70%'],
    ['This week', '100%', 'qbar high', '100%'],
    ['This week (opus)', '69%', 'qbar', '69%'],
    ['Fable this week (included)', '0%', 'qbar', '0%'],
  ]);
  assert.match(result.rows[0][4], /^resets Thu,? 14:00$/);
  assert.equal(result.rows[2][4], '');
  assert.equal(result.rows[3][4], 'reset; updates after your next message');
  assert.match(result.text, /as of 12:58$/);
  assert.equal(result.quick, '5 h 70% · week 100%');
  assert.equal(result.quickShown, false, 'the short figures show only when chosen');

  // A window whose reset time passes while shown turns to 0 % at the next minute's redraw.
  await page.clock.fastForward(3600 * 1000 + 1000);
  const later = await quotaRows(page);
  assert.deepEqual(later.rows[0].slice(0, 3), ['5-hour window', '0%', 'qbar']);
  assert.equal(later.rows[0][4], 'reset; updates after your next message');
  assert.equal(later.quick, '5 h 0% · week 100%');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the quota box waits for figures, and the short figures follow the choice', async () => {
  const { page, context } = await openPage({ storage: {
    'qavo-privacy': '2026-11-16',
    'qavo-prefs': JSON.stringify({ look: 'official', quotaNearComposer: true }),
  } });
  await usage(page, { quota: [{ name: 'seven_day_oauth_apps', utilization: 40, resets_at: NOW_S + 60 }] });
  let result = await quotaRows(page);
  assert.deepEqual(result.rows, []);
  assert.equal(result.text, 'Shown after your first message.');
  assert.equal(result.quickShown, false);
  await usage(page, { quota: [{ name: 'five_hour', utilization: 12.2, resets_at: NOW_S + 3600 }] });
  result = await quotaRows(page);
  assert.equal(result.quick, '5 h 12%');
  assert.equal(result.quickShown, true);
  // A payload that does not parse keeps the figures on screen.
  await page.evaluate(() => window.__fake.emit('qavo-usage', '{not json'));
  assert.equal((await quotaRows(page)).quick, '5 h 12%');
  // A language change redraws the box in the new language.
  await page.evaluate(() => { prefs.lang = 'fr'; applyLook(); });
  result = await quotaRows(page);
  assert.equal(result.rows[0][0], 'Fenêtre de 5 heures');
  await context.close();
});

test('label and validity lines: warning within 7 days, error once ended, renew link with plans', async () => {
  const { page, context } = await openPage();
  const lines = async (record, plans) => {
    await page.evaluate((p) => { shop = p; }, plans || null);
    await usage(page, record);
    return page.evaluate(() => Array.from(document.querySelectorAll('#quota > div')).map((node) => [node.className, node.textContent]));
  };
  assert.deepEqual(await lines({ label: 'E-042' }), [['hint', 'ID E-042'], ['qwait', 'Shown after your first message.']]);
  const soon = await lines({ expires_at: NOW_S + 6 * 86400 });
  assert.equal(soon[0][0], 'hint expiry status-warn');
  assert.match(soon[0][1], /^Account ends 16\/12/);
  const ended = await lines({ expires_at: NOW_S - 86400 });
  assert.equal(ended[0][0], 'hint expiry status-err');
  assert.match(ended[0][1], /^Account ended 09\/12/);
  const valid = await lines({ expires_at: NOW_S + 8 * 86400 }, { plans: [{ id: 'm1' }] });
  assert.equal(valid[0][0], 'hint expiry');
  assert.match(valid[0][1], /^Valid until 18\/12.* Renew$/);
  await context.close();
});

test('a usage event shows the lock and its reason translated, and clears it again', async () => {
  const { page, context } = await openPage();
  await page.evaluate(() => setLang('zh'));
  await usage(page, { locked: 'paused by the administrator', quota: [] });
  let lock = await page.evaluate(() => [document.getElementById('locked').classList.contains('show'), document.getElementById('lockwhy').textContent]);
  assert.equal(lock[0], true);
  assert.equal(lock[1], await page.evaluate(() => serverText('paused by the administrator')));
  await usage(page, { locked: '' });
  lock = await page.evaluate(() => [document.getElementById('locked').classList.contains('show'), document.getElementById('lockwhy').textContent]);
  assert.deepEqual(lock, [false, '']);
  await context.close();
});

test('limit resets: usable grants, the ask, the request, and the answer notes', async () => {
  const { page, context, problems } = await openPage();
  const grants = [
    { id: 'g1', label: 'Winter reset', ends_at: '2026-12-31T00:00:00Z', total: 3, left: 2, paused: false, usable_now: false, needs_limit: false },
    { id: 'g2', ends_at: 'never', total: 1, left: 1, paused: false, usable_now: false, needs_limit: true },
    { id: 'g3', total: 1, left: 1, paused: false, usable_now: true, needs_limit: true },
    { id: 'g4', total: 1, left: 1, paused: true, usable_now: true, needs_limit: false },
    { id: 'g5', total: 2, left: 0, paused: false, usable_now: true, needs_limit: false },
  ];
  await page.evaluate((text) => onResets(text, false), JSON.stringify({ grants }));
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#resets .resetrow')).map((row) => {
    const button = row.querySelector('button');
    const hint = row.querySelector('.hint');
    return [row.firstChild.textContent, hint ? hint.textContent : '', button.disabled, button.title];
  }));
  assert.deepEqual(rows, [
    ['Winter reset', 'valid until 31 December · 2/3 left', false, ''],
    ['Limit reset', '', true, 'Not usable yet: usually the limit must be reached first'],
    ['Limit reset', '', false, ''],
    ['Limit reset', '', true, 'Not usable yet: usually the limit must be reached first'],
    ['Limit reset', '0/2 left', true, 'Not usable yet: usually the limit must be reached first'],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById('resets').hidden), false);

  // Cancel sends nothing; the reset button sends the grant and disables every button.
  await page.click('#resets .resetrow:nth-of-type(1) button');
  await page.click('.dlg button.ghost');
  await page.click('#resets .resetrow:nth-of-type(1) button');
  assert.equal(await page.textContent('.dlg > b'), 'Use the free reset?');
  assert.match(await page.textContent('.dlgbody'), /Winter reset/);
  await page.click('.dlg button.primary');
  const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'control').map((c) => c.args.msg));
  assert.deepEqual(sent, [{ t: 'limit_reset_use', grant_id: 'g1' }]);
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#resets button')).map((b) => b.disabled)), [true, true, true, true, true]);

  // The answer ends the busy state and tells what happened.
  const outcomes = [['reset', 'note', 'Reset: your quota is back.'], ['cooldown', 'note err', 'A reset was just made; try again later.'],
    ['whatever', 'note err', 'Anthropic refuses this reset for now; try again later.']];
  for (const [result, cls, text] of outcomes) {
    await page.evaluate((payload) => onResets(payload, false), JSON.stringify({ grants, used: { result } }));
    const note = await page.evaluate(() => { const notes = document.querySelectorAll('#msgs .note'); const last = notes[notes.length - 1]; return [last.className, last.textContent]; });
    assert.deepEqual(note, [cls, text]);
  }
  assert.equal(await page.evaluate(() => document.querySelector('#resets button').disabled), false);

  // A failure only ends the busy state; a record that does not parse changes nothing; no grant hides the box.
  await page.evaluate(() => { resetBusy = true; onResets('server error', true); });
  assert.equal(await page.evaluate(() => resetBusy), false);
  await page.evaluate(() => onResets('{bad', false));
  assert.equal(await page.evaluate(() => document.querySelectorAll('#resets .resetrow').length), 5);
  await page.evaluate(() => onResets('{"grants":[]}', false));
  assert.equal(await page.evaluate(() => document.getElementById('resets').hidden), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a failed reset request ends the busy state at once', async () => {
  const { page, context } = await openPage({ answers: { control: { error: 'not connected to the server' } } });
  await page.evaluate(() => onResets(JSON.stringify({ grants: [{ id: 'g', total: 1, left: 1, usable_now: true }] }), false));
  await page.click('#resets button');
  await page.click('.dlg button.primary');
  await page.waitForFunction(() => resetBusy === false && !document.querySelector('#resets button').disabled);
  await context.close();
});

test('the sign-in reminder: from 10 days before the end, once a local day', async () => {
  const { page, context } = await openPage();
  const days = await page.evaluate((now) => [
    loginDaysLeft(null),
    loginDaysLeft({ logged_in: false, login_expires_at: now + 86400 }),
    loginDaysLeft({ logged_in: true }),
    loginDaysLeft({ logged_in: true, login_expires_at: now + 3.5 * 86400 }),
    loginDaysLeft({ logged_in: true, login_expires_at: now - 60 }),
  ], NOW_S);
  assert.deepEqual(days, [null, null, null, 3, -1]);
  const notes = () => page.evaluate(() => Array.from(document.querySelectorAll('#msgs .note')).map((n) => n.textContent));
  await page.evaluate((now) => loginReminder({ logged_in: true, login_expires_at: now + 11.5 * 86400 }), NOW_S);
  assert.deepEqual(await notes(), []);
  await page.evaluate((now) => loginReminder({ logged_in: true, login_expires_at: now + 3.5 * 86400 }), NOW_S);
  await page.evaluate((now) => loginReminder({ logged_in: true, login_expires_at: now + 3.5 * 86400 }), NOW_S);
  assert.deepEqual(await notes(), ['The Claude sign-in ends in 3 day(s); after that no conversation works. Ask the administrator to sign you in again.']);
  await page.clock.fastForward(24 * 3600 * 1000);
  await page.evaluate((now) => loginReminder({ logged_in: true, login_expires_at: now - 60 }), NOW_S);
  assert.equal((await notes())[1], 'The Claude sign-in has ended: ask the administrator to sign you in again.');
  await context.close();
});

test('a sign-in code on the clipboard is sent once when the window gains the focus', async () => {
  const { page, context } = await openPage({ answers: { clipboard_code: { value: 'abc#def' } } });
  const sent = () => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'control').map((c) => c.args.msg));
  // No sign-in waiting: the clipboard is not read.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'clipboard_code').length), 0);
  await page.evaluate(() => { account = { login_url: 'https://example.invalid/sign-in' }; });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => acctBusy === true);
  await page.evaluate(() => { acctBusy = false; window.dispatchEvent(new Event('focus')); });
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'clipboard_code').length === 2);
  assert.deepEqual(await sent(), [{ t: 'account_code', code: 'abc#def' }]);
  await context.close();
});
