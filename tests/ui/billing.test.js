// Subscription and support: which tabs show, the unread count, the subscription tab's rows,
// links opened only when this page asked for one, the ticket form and the reply box.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, calls, emit, NOW } = require('./page.js');
const { SETTINGS_STUB } = require('./settings-stub.js');

const suite = pageSuite();
const DAY = Math.floor(NOW / 1000);

async function openBilling(usage = { cloud: true }) {
  const opened = await openAt(suite, {}, { waitFor: 'is_running', scripts: { 'panel.js': SETTINGS_STUB } });
  const { page } = opened;
  await page.evaluate(() => {
    for (const tab of ['subscription', 'support']) {
      const button = el('button');
      button.dataset.tab = tab;
      button.textContent = tab;
      E('snav').appendChild(button);
    }
  });
  await emit(page, 'qavo-status', 'online');
  if (usage) await emit(page, 'qavo-usage', JSON.stringify(usage));
  return opened;
}

const answer = (page, kind, v) => emit(page, 'qavo-chat', JSON.stringify({ t: 'event', session: '', kind, text: JSON.stringify(v) }));
const sentOf = async (page, t) => (await calls(page, 'control')).map((a) => a.msg).filter((m) => m.t === t);
const nav = (page) => page.evaluate(() => ['subscription', 'support'].map((tab) => {
  const b = document.querySelector(`#snav [data-tab="${tab}"]`);
  return b.hidden ? null : b.textContent;
}).concat(E('opensettings').classList.contains('dotted')));

test('the tabs show where they mean something, and unread answers count on the tab and dot the settings button', async () => {
  const { page, context } = await openBilling(null);
  await answer(page, 'tk_list', { on: false, tickets: [] });
  assert.deepEqual(await nav(page), [null, null, false]);
  await answer(page, 'sub_state', { expires_at: DAY + 86400 });
  await answer(page, 'tk_list', { on: true, tickets: [{ id: 1, unread: 2 }, { id: 2, unread: 1 }, { id: 3 }] });
  assert.deepEqual(await nav(page), ['Subscription', 'Support (3)', true]);
  await answer(page, 'tk_list', { on: true, tickets: [{ id: 1, unread: 0 }] });
  assert.deepEqual(await nav(page), ['Subscription', 'Support', false]);
  // Nothing of these answers reaches the recent events.
  assert.deepEqual(await page.evaluate(() => recent.filter((r) => /sub_|tk_/.test(r))), []);
  await context.close();
});

test('the subscription tab shows the end, the plan and the purchases', async () => {
  const { page, context } = await openBilling();
  await page.evaluate(() => openSettingsOn('subscription'));
  assert.ok((await page.textContent('#spane')).includes('Loading…'));
  assert.ok((await sentOf(page, 'sub_get')).length >= 2);
  await answer(page, 'sub_state', {
    expires_at: DAY + 86400 * 20, ends_on: '2026-12-30', days_left: 20,
    plan: { name: 'Pro', tier: 'p2', cpus: 4, mem_gb: 8, disk_gb: 80, fits: 'big builds' }, can_upgrade: true, can_renew: true,
    orders: [
      { plan: 'Pro', months: 1, price: '¥99', paid_at: DAY, test: true, state: 'review', invoice: 'F-7' },
      { plan: 'Pro', months: 3, price: '¥270', paid_at: DAY - 86400, state: 'done', end: DAY + 86400 * 20 },
    ],
  });
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#spane .srow')).map((r) => r.textContent));
  assert.deepEqual(rows, [
    'Ends onend of that day, Paris time2026-12-30 · 20 days left',
    'Current plancontainer size, suits big buildsPro · 4 vCPU · 8 GB RAM · 80 GB',
    'UpgradeOn the website, a bigger plan (more memory, CPU and space). Activated by hand after payment; the container grows and your files stay.Upgrade',
    'RenewYou pay on the website; the months go straight onto this account.Renew',
    'Pro · 1 month · ¥9910/12/2026 · TEST · paid, activated by hand within 12 working hoursInvoice F-7',
    'Pro · 3 months · ¥27009/12/2026 · until 30/12/2026',
  ]);
  await context.close();
});

test('a renewal or invoice link is opened only while this page asked for one, and a failure to open it says why', async () => {
  const { page, context } = await openBilling();
  await page.evaluate(() => openSettingsOn('subscription'));
  await answer(page, 'sub_state', { ends_on: '2026-12-30', days_left: 0, can_renew: true, orders: [{ plan: 'Pro', months: 1, invoice: 'F-7', paid_at: DAY }] });
  await answer(page, 'inv_open', { url: 'https://pay.example/invoice/F-7?token=secret' });
  await answer(page, 'sub_renew', { url: 'https://pay.example/renew?token=secret' });
  assert.deepEqual(await calls(page, 'open_url'), []);
  await page.click('#spane button.primary');
  assert.deepEqual((await sentOf(page, 'sub_renew')).slice(-1), [{ t: 'sub_renew', lang: 'en' }]);
  assert.equal(await page.textContent('#spane button.primary'), 'Opening…');
  await answer(page, 'sub_renew', { url: 'https://pay.example/renew?token=secret' });
  await page.waitForFunction(() => document.querySelector('#spane .note'));
  assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://pay.example/renew?token=secret' }]);
  assert.equal(await page.textContent('#spane .note'), 'The renewal page is open in your browser (good for 15 minutes). This page updates once you have paid.');
  // Asked once, opened once.
  await answer(page, 'sub_renew', { url: 'https://pay.example/renew?token=again' });
  assert.equal((await calls(page, 'open_url')).length, 1);
  await page.evaluate(() => { window.__fake.answers.open_url = { error: 'only https addresses are opened' }; });
  await page.click('#spane button:text("Invoice F-7")');
  assert.deepEqual((await sentOf(page, 'invoice_open')).slice(-1), [{ t: 'invoice_open', number: 'F-7' }]);
  await answer(page, 'inv_open', { url: 'https://pay.example/invoice/F-7' });
  await page.waitForFunction(() => document.querySelector('#spane .note.err'));
  assert.equal(await page.textContent('#spane .note.err'), 'only https addresses are opened');
  assert.deepEqual(await page.evaluate(() => [...recent, ...logLines].filter((r) => r.includes('secret'))), []);
  await context.close();
});

test('the ticket form needs a subject and a text, and keeps them until the server took the ticket', async () => {
  const { page, context } = await openBilling();
  await answer(page, 'tk_list', { on: true, tickets: [] });
  await page.evaluate(() => openSettingsOn('support'));
  await page.fill('#spane input', 'Cannot sign in');
  await page.click('#spane button.primary');
  assert.equal(await page.textContent('#spane .note.err'), 'Write a subject and a message.');
  assert.deepEqual(await sentOf(page, 'ticket_new'), []);
  await page.fill('#spane textarea', 'It says the code is wrong.');
  await page.click('#spane button.primary');
  assert.deepEqual(await sentOf(page, 'ticket_new'), [{ t: 'ticket_new', subject: 'Cannot sign in', text: 'It says the code is wrong.' }]);
  assert.equal(await page.textContent('#spane button.primary'), 'Sending…');
  await answer(page, 'tk_error', { error: 'support is closed today' });
  assert.equal(await page.textContent('#spane .note.err'), 'support is closed today');
  assert.deepEqual([await page.inputValue('#spane input'), await page.inputValue('#spane textarea')], ['Cannot sign in', 'It says the code is wrong.']);
  await page.click('#spane button.primary');
  await answer(page, 'tk_thread', { ticket: { id: 9, subject: 'Cannot sign in', state: 'open' }, msgs: [{ by: 'me', at: DAY, text: 'It says the code is wrong.' }] });
  await page.click('#spane button:text("‹ Back")');
  assert.deepEqual([await page.inputValue('#spane input'), await page.inputValue('#spane textarea')], ['', '']);
  await context.close();
});

test('the reply box empties once the owner\'s reply went through, not when support answers meanwhile', async () => {
  const { page, context } = await openBilling();
  await answer(page, 'tk_list', { on: true, tickets: [{ id: 9, subject: 'Sign in', state: 'open', last_by: 'support', updated_at: DAY, unread: 1 }] });
  await page.evaluate(() => openSettingsOn('support'));
  assert.equal(await page.textContent('#spane .srow.unread'), '#9 · Sign inanswered · 10/12/2026 · 1 new answer(s)Open');
  await page.click('#spane .srow button');
  const one = [{ by: 'me', at: DAY, text: 'Help <b>me</b>' }];
  await answer(page, 'tk_thread', { ticket: { id: 9, subject: 'Sign in', state: 'open' }, msgs: one });
  assert.equal(await page.textContent('#spane .tkmsg.me div:last-child'), 'Help <b>me</b>');
  await page.fill('#spane textarea', 'More details');
  await page.click('#spane button.primary');
  assert.deepEqual((await sentOf(page, 'ticket_reply')).slice(-1), [{ t: 'ticket_reply', ticket: 9, text: 'More details' }]);
  const two = [...one, { by: 'support', at: DAY + 60, text: 'Try again' }];
  await answer(page, 'tk_thread', { ticket: { id: 9, subject: 'Sign in', state: 'open' }, msgs: two });
  assert.equal(await page.inputValue('#spane textarea'), 'More details');
  await answer(page, 'tk_thread', { ticket: { id: 9, subject: 'Sign in', state: 'open' }, msgs: [...two, { by: 'me', at: DAY + 120, text: 'More details' }] });
  assert.equal(await page.inputValue('#spane textarea'), '');
  await context.close();
});
