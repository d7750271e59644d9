// The sidebar, the tab strip and the folder chip: periods from local midnight, pins and the
// archive, projects, search, folders, tabs and the width drag.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness.js');
const { showChat } = require('./page.js');

// 2026-12-10 12:00 in Paris (the harness's time zone); local midnight is 2026-12-09 23:00 UTC.
const NOW = Date.UTC(2026, 11, 10, 11, 0, 0);
const MIDNIGHT_S = Date.UTC(2026, 11, 9, 23, 0, 0) / 1000;
const DAY = 86400;

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

async function openPage(options = {}) {
  const opened = await harness.open({ clock: NOW, paused: true, ...options });
  await showChat(opened.page);
  await opened.page.evaluate(() => setLang('en'));
  return opened;
}

// The list as drawn: headings and rows in order, rows as their titles.
function drawn(page, id) {
  return page.evaluate((box) => Array.from(document.getElementById(box).children, (n) => (n.classList.contains('conv') ? n.querySelector('.t').textContent : `[${n.textContent}]`)), id);
}

test('periods from local midnight, pins once, archived pins only in the archive', async () => {
  const { page, context, problems } = await openPage();
  await page.evaluate(([midnight, day]) => {
    prefs.pinned = ['p2', 'p1', 'gone'];
    sessions = [
      { id: 'a', title: 'at midnight', updated_at: midnight },
      { id: 'b', title: 'a second before', updated_at: midnight - 1 },
      { id: 'c', title: 'six days', updated_at: midnight - 6 * day },
      { id: 'd', title: 'twenty days', updated_at: midnight - 20 * day },
      { id: 'e', title: 'a year', updated_at: midnight - 365 * day },
      { id: 'p1', title: 'pin one', updated_at: midnight + 50 },
      { id: 'p2', title: '', updated_at: 1 },
      { id: 'p3', title: 'archived pin', updated_at: midnight, archived: true },
      { id: 's1', title: 'shared', updated_at: midnight, project_id: 'x', project: 'Team' },
    ];
    prefs.pinned.push('p3');
    drawList();
  }, [MIDNIGHT_S, DAY]);
  assert.deepEqual(await drawn(page, 'convlist'), [
    '[Pinned]', '(untitled)', 'pin one',
    '[Today]', 'at midnight',
    '[Yesterday]', 'a second before',
    '[Previous 7 days]', 'six days',
    '[Previous 30 days]', 'twenty days',
    '[Older]', 'a year',
  ]);
  const rest = await page.evaluate(() => ({
    projsec: document.getElementById('projsec').hidden,
    groups: document.getElementById('projlist').textContent,
    arcsec: document.getElementById('arcsec').hidden,
    arcn: document.getElementById('arcn').textContent,
    arcRows: document.getElementById('arclist').children.length,
  }));
  assert.deepEqual(rest, { projsec: false, groups: '▾★ Teamshared', arcsec: false, arcn: ' (1)', arcRows: 0 });
  await page.evaluate(() => document.querySelector('#arcsec .shead').click());
  assert.deepEqual(await drawn(page, 'arclist'), ['archived pin']);
  // A folded shared project keeps its head only.
  await page.evaluate(() => document.querySelector('#projlist .pgroup').click());
  assert.equal(await page.evaluate(() => document.getElementById('projlist').textContent), '▸★ Team');
  assert.deepEqual(problems, []);
  await context.close();
});

test('titles, snippets and folder names are text; projects in the order of the locale and a vanished pick clears', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate((midnight) => {
    sessions = [
      { id: 'a', title: '<img src=x onerror="window.__bad=1">', updated_at: midnight, folder: '/w/zeta' },
      { id: 'b', title: 'b', updated_at: midnight, folder: '/w/Alpha/' },
      { id: 'c', title: 'c', updated_at: midnight },
      { id: 'd', title: 'd', updated_at: midnight, folder: '/w/alpha' },
    ];
    drawList();
    const buttons = () => Array.from(document.querySelectorAll('#projpick .proj'), (b) => [b.textContent, b.title, b.classList.contains('cur')]);
    const before = buttons();
    prefs.proj = '/w/zeta';
    drawList();
    const picked = document.querySelectorAll('#convlist .conv').length;
    sessions = sessions.filter((c) => c.id !== 'a');
    drawList();
    return { before, picked, after: prefs.proj, rows: document.querySelectorAll('#convlist .conv').length, imgs: document.querySelectorAll('#convlist img').length, bad: window.__bad || 0, count: document.getElementById('projn').textContent };
  }, MIDNIGHT_S);
  // The no-folder key sorts as a tilde does in the locale's order: before the letters.
  assert.deepEqual(result.before, [
    ['◎All4', 'All', true],
    ['▢No folder1', 'No folder', false],
    ['▢alpha1', '/w/alpha', false],
    ['▢Alpha1', '/w/Alpha/', false],
    ['▢zeta1', '/w/zeta', false],
  ]);
  assert.equal(result.picked, 1);
  assert.equal(result.after, '');
  assert.equal(result.rows, 3);
  assert.equal(result.imgs, 0);
  assert.equal(result.bad, 0);
  assert.equal(result.count, '3');
  assert.deepEqual(problems, []);
  await context.close();
});

test('search: titles at once, the server asked after 250 ms for two characters while connected, hits only for the current text', async () => {
  const { page, context, problems } = await openPage();
  await page.evaluate((midnight) => {
    online = true;
    sessions = [
      { id: 'a', title: 'Build the parser', updated_at: midnight },
      { id: 'b', title: 'Other', updated_at: midnight },
    ];
    drawList();
    window.__fake.calls.length = 0;
  }, MIDNIGHT_S);
  const type = (text) => page.evaluate((value) => {
    const box = document.getElementById('convsearch');
    box.value = value;
    box.dispatchEvent(new Event('input'));
  }, text);
  const searches = () => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'control' && c.args.msg.t === 'chat_search').map((c) => c.args.msg.q));
  await type('P');
  await page.clock.runFor(1000);
  assert.deepEqual(await searches(), []);
  assert.deepEqual(await drawn(page, 'convlist'), ['[Today]', 'Build the parser']);
  await type(' Pa');
  await page.clock.runFor(200);
  await type(' Par ');
  await page.clock.runFor(249);
  assert.deepEqual(await searches(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await searches(), ['par']);
  // Hits for an older text are dropped; hits for this one widen the list, with their snippet.
  await page.evaluate(() => {
    onSearchHits({ q: 'pa', hits: [{ session: 'b', snippet: 'old' }] });
  });
  assert.deepEqual(await drawn(page, 'convlist'), ['[Today]', 'Build the parser']);
  await page.evaluate(() => onSearchHits({ q: 'par', hits: [{ session: 'b', snippet: 'the <b>par</b>ser' }] }));
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#convlist .snip'), (n) => n.textContent)), ['the <b>par</b>ser']);
  // Not connected: no server search.
  await page.evaluate(() => { online = false; window.__fake.calls.length = 0; });
  await type('other');
  await page.clock.runFor(1000);
  assert.deepEqual(await searches(), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('folders: twelve kept, the used one first, synced with the connection folder; the chip follows', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(() => {
    activeConn().root = '/home/me/root';
    prefs.folders = [];
    current = null;
    for (let i = 1; i <= 13; i += 1) useFolder(`/p/f${i}/`);
    useFolder('/p/f5/');
    const sync = window.__fake.calls.filter((c) => c.cmd === 'set_folders').pop().args.folders;
    return { folders: prefs.folders.slice(), last: prefs.lastFolder, sync, chip: document.getElementById('foldername').textContent, tip: document.getElementById('folderchip').title, base: ['/a/b', '/a/b//', 'C:\\x\\y\\', '/', ''].map(baseName) };
  });
  assert.deepEqual(result.folders, ['/p/f5/', '/p/f13/', '/p/f12/', '/p/f11/', '/p/f10/', '/p/f9/', '/p/f8/', '/p/f7/', '/p/f6/', '/p/f4/', '/p/f3/', '/p/f2/']);
  assert.deepEqual(result.sync, [...result.folders, '/home/me/root']);
  assert.equal(result.last, '/p/f5/');
  assert.equal(result.chip, 'f5');
  assert.equal(result.tip, '/p/f5/');
  assert.deepEqual(result.base, ['b', 'b', 'y', '/', '']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('tabs: at most eight, the new one kept, and the strip shown only when it helps', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(() => {
    sessions = Array.from({ length: 10 }, (_, i) => ({ id: `c${i}`, title: `t${i}`, updated_at: 1 }));
    prefs.tabs = [];
    prefs.tabLast = null;
    for (let i = 0; i < 8; i += 1) tabsAdd(`c${i}`);
    const eight = prefs.tabs.slice();
    tabsAdd('c8');
    const nine = prefs.tabs.slice();
    prefs.tabs = ['c1'];
    current = 'c1';
    drawTabs();
    const singleOpen = document.getElementById('tabstrip').hidden;
    current = 'c2';
    drawTabs();
    const singleOther = document.getElementById('tabstrip').hidden;
    return { eight, nine, singleOpen, singleOther };
  });
  assert.deepEqual(result.eight, ['c0', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7']);
  assert.deepEqual(result.nine, ['c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8']);
  assert.equal(result.singleOpen, true);
  assert.equal(result.singleOther, false);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the conversation menu: rename, pin and a running conversation refused deletion', async () => {
  const { page, context, problems } = await openPage();
  await page.evaluate((midnight) => {
    sessions = [{ id: 'a', title: 'Old', updated_at: midnight, running: true }];
    prefs.pinned = [];
    drawList();
    convMenu(sessions[0], 5000, 5000);
  }, MIDNIGHT_S);
  const menu = await page.evaluate(() => {
    const node = document.querySelector('.convmenu');
    const box = node.getBoundingClientRect();
    return { items: Array.from(node.querySelectorAll('button'), (b) => b.textContent), inside: box.right <= window.innerWidth - 8 && box.bottom <= window.innerHeight - 8 };
  });
  assert.deepEqual(menu, { items: ['Rename…', 'Pin', 'Archive', 'Delete…'], inside: true });
  await page.evaluate(() => Array.from(document.querySelectorAll('.convmenu button')).find((b) => b.textContent === 'Pin').click());
  assert.deepEqual(await page.evaluate(() => prefs.pinned), ['a']);
  await page.evaluate(() => { convMenu(sessions[0], 10, 10); Array.from(document.querySelectorAll('.convmenu button')).find((b) => b.textContent === 'Delete…').click(); });
  assert.equal(await page.evaluate(() => document.querySelector('.dlg b').textContent), 'This conversation is running; stop it before deleting it.');
  await page.evaluate(() => { closeDialog(null); convMenu(sessions[0], 10, 10); Array.from(document.querySelectorAll('.convmenu button')).find((b) => b.textContent === 'Rename…').click(); });
  await page.fill('.dlg input', '  New title ');
  await page.evaluate(() => Array.from(document.querySelectorAll('.dlg button')).pop().click());
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'control' && c.args.msg.t === 'chat_rename'));
  const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'control').map((c) => c.args.msg).filter((m) => m.t.startsWith('chat_r') || m.t === 'chat_delete'));
  assert.deepEqual(sent, [{ t: 'chat_rename', session: 'a', title: 'New title' }]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('dragging the sidebar edge stays between 200 and 480 pixels whatever the zoom', async () => {
  const { page, context, problems } = await openPage();
  for (const [zoom, dx, want] of [[1, -2000, 200], [1, 2000, 480], [2, 100, null]]) {
    const width = await page.evaluate(([z, d]) => {
      prefs.zoom = z;
      const side = document.getElementById('side');
      const start = side.getBoundingClientRect().width;
      const grip = document.getElementById('sgrip');
      grip.dispatchEvent(new MouseEvent('mousedown', { clientX: 500, clientY: 10, bubbles: true }));
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 500 + d, clientY: 10 }));
      window.dispatchEvent(new MouseEvent('mouseup', { clientX: 500 + d, clientY: 10 }));
      return [start, prefs.sideWidth];
    }, [zoom, dx]);
    if (want !== null) assert.equal(width[1], want);
    else assert.equal(width[1], Math.min(480, Math.round(width[0] + 50)));
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('a redraw keeps the rows that come out the same, builds the others, and the lists answer clicks for every row', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate((midnight) => {
    window.__opened = [];
    window.openConv = (id) => window.__opened.push(id);
    sessions = [
      { id: 'a', title: 'Alpha', updated_at: midnight + 10, folder: '/w/a' },
      { id: 'b', title: 'Beta', updated_at: midnight + 5 },
      { id: 's', title: 'Shared', updated_at: midnight, project_id: 'x', project: 'Team' },
    ];
    prefs.pinned = [];
    drawList();
    const row = (id) => document.querySelector(`#side .conv[data-id="${id}"]`);
    const a = row('a');
    const b = row('b');
    a.classList.add('unread');
    drawList();
    const kept = row('a') === a && row('b') === b && !row('a').classList.contains('unread');
    sessions[1] = { ...sessions[1], title: 'Beta 2' };
    drawList();
    const rebuilt = row('b') !== b && row('b').querySelector('.t').textContent === 'Beta 2' && row('a') === a;
    // The tooltip's date reads as the language's own date and time.
    const dates = ['en', 'fr', 'zh'].map((lang) => {
      setLang(lang);
      drawList();
      return row('a').title === `a · ${new Date((midnight + 10) * 1000).toLocaleString(locale())}`;
    });
    setLang('en');
    // A pin named twice gives two rows, as a fresh list would.
    prefs.pinned = ['a', 'a'];
    drawList();
    const twice = document.querySelectorAll('#convlist .conv[data-id="a"]').length;
    prefs.pinned = [];
    drawList();
    row('b').querySelector('.t').click();
    row('a').querySelector('.more').click();
    const menu = Array.from(document.querySelectorAll('.convmenu button'), (n) => n.textContent);
    closeConvMenu();
    const shared = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    row('s').dispatchEvent(shared);
    const own = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    row('a').dispatchEvent(own);
    return { kept, rebuilt, dates, twice, opened: window.__opened, menu, sharedMenu: shared.defaultPrevented, ownMenu: own.defaultPrevented && !!document.querySelector('.convmenu') };
  }, MIDNIGHT_S);
  assert.deepEqual(result, {
    kept: true, rebuilt: true, dates: [true, true, true], twice: 2, opened: ['b'],
    menu: ['Rename…', 'Pin', 'Archive', 'Delete…'], sharedMenu: false, ownMenu: true,
  });
  assert.deepEqual(problems, []);
  await context.close();
});
