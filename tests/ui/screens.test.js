// The screens of backups, moving computer, reports, export, subscription and support in each
// language at the large and the small window size: nothing sticks out of its box or the window.
// The screenshots go to build/ui/screenshots for a person to look at.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { artifactPath } = require('./harness.js');
const { pageSuite, openAt, emit, NOW } = require('./page.js');
const { fakeFilesAndService } = require('./fake-service.js');
const { SETTINGS_STUB } = require('./settings-stub.js');

const suite = pageSuite();
const DAY = Math.floor(NOW / 1000);
const SIZES = [[1180, 780], [560, 420]];

// Elements whose content is wider than they are and that do not scroll, and boxes that leave
// the window.
function overflowing(selector) {
  const found = [];
  const root = document.querySelector(selector);
  if (!root) return ['missing ' + selector];
  for (const node of [root, ...root.querySelectorAll('*')]) {
    const style = getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    const scrolls = ['auto', 'scroll'].includes(style.overflowX);
    if (!scrolls && node.scrollWidth > node.clientWidth + 1 && node.clientWidth > 0) found.push(`${node.tagName}.${node.className} ${node.scrollWidth}>${node.clientWidth}`);
    const box = node.getBoundingClientRect();
    if (box.width && (box.right > innerWidth + 1 || box.left < -1)) found.push(`${node.tagName}.${node.className} leaves the window`);
  }
  return found;
}

const SCREENS = {
  backup: async (page) => {
    await page.evaluate(() => {
      window.__backups['/home/me/Backups of all my conversations/qv-backup-20261210-120000.tgz'] = new Uint8Array(3 << 20);
      window.__backups['/home/me/Backups of all my conversations/qv-backup-20261209-120000.tgz'] = new Uint8Array(1 << 20);
      lb.error = 'No space left on device';
      openSettingsOn('backup');
    });
    await page.waitForSelector('#spane .lblist .srow');
    return '#settingsview';
  },
  transfer: async (page) => {
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'transfer_code', text: JSON.stringify({ code: 'KQ7P-22XM-9RTA', until: DAY + 3600 }) }));
    return '.dlgback';
  },
  pairing: async (page) => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><path d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1zM10 10h2v2h-2z"/></svg>';
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'mobile_pair', text: JSON.stringify({ svg, url: 'https://m.example/p', expires_at: DAY + 600 }) }));
    return '.dlgback';
  },
  report: async (page) => {
    await page.evaluate(() => reportDialog());
    return '.dlgback';
  },
  export: async (page) => {
    await page.evaluate(() => { current = 's1'; drawList(); });
    await page.click('#exportbtn');
    return '.dlgback';
  },
  subscription: async (page) => {
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'sub_state', text: JSON.stringify({
      expires_at: DAY + 86400 * 20, ends_on: '2026-12-30', days_left: 20,
      plan: { name: 'Pro', cpus: 4, mem_gb: 8, disk_gb: 80, fits: 'large builds and several projects' }, can_upgrade: true, can_renew: false,
      why_not: 'a renewal can be bought within 30 days of the end date',
      orders: [{ plan: 'Pro', months: 12, price: '¥999', paid_at: DAY, test: true, state: 'review', invoice: 'F-2026-000123' }],
    }) }));
    await page.evaluate(() => openSettingsOn('subscription'));
    return '#settingsview';
  },
  support: async (page) => {
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'tk_list', text: JSON.stringify({ on: true, tickets: [
      { id: 1204, subject: 'The conversation list stays empty after I changed computers last week', state: 'open', last_by: 'support', updated_at: DAY, unread: 2 },
      { id: 1100, subject: 'Invoice', state: 'closed', last_by: 'me', updated_at: DAY - 86400 * 9 },
    ] }) }));
    await page.evaluate(() => openSettingsOn('support'));
    return '#settingsview';
  },
  thread: async (page) => {
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'tk_list', text: JSON.stringify({ on: true, tickets: [] }) }));
    await emit(page, 'qavo-chat', JSON.stringify({ t: 'event', kind: 'tk_thread', text: JSON.stringify({
      ticket: { id: 1204, subject: 'The conversation list stays empty', state: 'open' },
      msgs: [{ by: 'me', at: DAY - 3600, text: 'Since this morning the list is empty.' }, { by: 'support', at: DAY, text: 'Could you send a problem report from the settings?' }],
    }) }));
    await page.evaluate(() => openSettingsOn('support'));
    return '#settingsview';
  },
  idle: async (page) => {
    await page.evaluate(() => {
      settingsOpen = false;
      E('settingsview').classList.remove('show');
      E('msgs').replaceChildren();
      current = 's1';
      sessions = [{ id: 's1', title: 'Build', running: false }];
      convStats.context = 123456;
      idleNote([{ at: Date.now() / 1000 - 7200 }]);
    });
    return '#msgs';
  },
};

test('the screens fit the large and the small window in every language', async () => {
  const faults = [];
  for (const lang of ['zh', 'fr', 'en']) {
    for (const [width, height] of SIZES) {
      for (const [name, show] of Object.entries(SCREENS)) {
        const { page, context, problems } = await openAt(suite, { lang, backupDir: '/home/me/Backups of all my conversations', backupDay: '20261209' }, {
          waitFor: 'is_running', viewport: { width, height }, init: [[fakeFilesAndService]], scripts: { 'panel.js': SETTINGS_STUB },
        });
        // In a small window the owner folds the sidebar away.
        if (width < 700) await page.evaluate(() => { E('side').style.display = 'none'; });
        await emit(page, 'qavo-status', 'online');
        await emit(page, 'qavo-usage', JSON.stringify({ me: 'u1', cloud: true, move_min: 45 }));
        const selector = await show(page);
        await page.waitForSelector(selector);
        await page.screenshot({ path: artifactPath(`vi-${name}-${lang}-${width}x${height}.png`) });
        for (const fault of await page.evaluate(overflowing, selector)) faults.push(`${name} ${lang} ${width}x${height}: ${fault}`);
        assert.deepEqual(problems, [], `${name} ${lang}`);
        await context.close();
      }
    }
  }
  assert.deepEqual(faults, []);
});
