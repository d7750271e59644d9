// Screenshots of the sidebar, the tab strip, the rail, the composer's folder and place menus, its
// upload chips and both popups, in the three languages at a wide and a small window, for a person
// to look at; and the checks a script can make on each: no text runs out of the window, out of a
// box that clips it, or is cut inside its own box. One page serves every shot: the window is
// resized and the language switched between them.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness, artifactPath } = require('./harness.js');
const { showChat } = require('./page.js');

// 2026-12-10 12:00 in Paris (the harness's time zone); local midnight is 2026-12-09 23:00 UTC.
const NOW = Date.UTC(2026, 11, 10, 11, 0, 0);
const MIDNIGHT_S = Date.UTC(2026, 11, 9, 23, 0, 0) / 1000;

let harness;
let opened;
before(async () => {
  harness = await startHarness();
  opened = await harness.open({ clock: NOW, paused: true });
  await showChat(opened.page);
});
after(async () => {
  if (opened) await opened.context.close();
  if (harness) await harness.stop();
});

// The page in a given language with a full sidebar: pins, every period, the cloud and folders on
// this computer for the project picker, a running and a kept conversation, two shared projects
// and an open archive; three tabs, the rail, a cloud account (so the place chip shows), a
// thumbnail and upload chips in each of their states.
function setScene(page, lang) {
  return page.evaluate(([l, midnight]) => {
    closeMenu();
    if (typeof closePopup === 'function') closePopup();
    if (typeof closeHistPop === 'function') closeHistPop();
    // As the settings switch the language: the marked texts and the quota box follow.
    prefs.lang = l;
    applyLook();
    const day = 86400;
    const home = '/home/me/work';
    lastUsage = { cloud: true };
    prefs.place = 'computer';
    prefs.rail = true;
    prefs.projList = true;
    prefs.proj = '';
    prefs.pinned = ['p1', 'p2'];
    prefs.folders = [`${home}/rozaz`, `${home}/notes-app`, '/srv/data/reports'];
    prefs.lastFolder = `${home}/rozaz`;
    sessions = [
      { id: 'p1', title: 'Release checklist', updated_at: midnight - 3 * day, folder: `${home}/rozaz`, on_computer: true },
      { id: 'p2', title: '周报草稿', updated_at: midnight - 40 * day },
      { id: 'a1', title: 'Fix the upload retry', updated_at: midnight + 3000, folder: `${home}/rozaz`, on_computer: true, running: true },
      { id: 'a2', title: 'Résumé de la réunion', updated_at: midnight + 2000, folder: `${home}/notes-app`, on_computer: true },
      { id: 'a3', title: 'A very long conversation title that cannot fit in the sidebar at all', updated_at: midnight + 1000 },
      { id: 'b1', title: 'Parser benchmarks', updated_at: midnight - 2000, folder: '/srv/data/reports', on_computer: true },
      { id: 'b2', title: 'Kept on this computer', updated_at: midnight - 4000, local: true },
      { id: 'c1', title: 'Quarterly numbers', updated_at: midnight - 3 * day, folder: '/srv/data/reports', on_computer: true },
      { id: 'd1', title: 'Old experiments', updated_at: midnight - 12 * day },
      { id: 'e1', title: 'Holiday plans', updated_at: midnight - 90 * day },
      { id: 's1', title: 'Logo ideas', updated_at: midnight - day, project_id: 'pj1', project: 'Design team' },
      { id: 's2', title: 'Icons', updated_at: midnight - 2 * day, project_id: 'pj1', project: 'Design team' },
      { id: 's3', title: 'On-call notes', updated_at: midnight - 5 * day, project_id: 'pj2', project: 'Opérations' },
      { id: 'z1', title: 'Archived draft', updated_at: midnight - 20 * day, archived: true },
      { id: 'z2', title: '旧的对话', updated_at: midnight - 50 * day, archived: true },
    ];
    prefs.tabs = ['a1', 'a2', 'p1'];
    current = null;
    drawRail();
    showArchived = true;
    drawList();
    pending = [{ media_type: 'image/png', data: '', url: 'data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 width=%2248%22 height=%2248%22%3E%3Crect width=%2248%22 height=%2248%22 fill=%22%2388a%22/%3E%3C/svg%3E' }];
    uploads = [
      { id: 'f1', path: '/home/me/report.pdf', name: 'report.pdf', size: 1572864, sent: 786432, state: 'sending', remote: '', error: '', node: null },
      { id: 'f2', path: '/home/me/data.csv', name: 'data.csv', size: 2048, sent: 2048, state: 'done', remote: '/mnt/user-data/uploads/data.csv', error: '', node: null },
      { id: 'f3', path: '/home/me/notes.txt', name: 'notes.txt', size: 10, sent: 0, state: 'error', remote: '', error: 'no room', node: null },
      { id: 'f4', path: '/home/me/photo.raw', name: 'photo.raw', size: 9000000, sent: 0, state: 'waiting', remote: '', error: '', node: null },
    ];
    drawAttachments();
    const input = E('input');
    input.value = '';
    input.dispatchEvent(new Event('input'));
    document.querySelector('#side .sidescroll').scrollTop = 0;
  }, [lang, MIDNIGHT_S]);
}

// Every element with text of its own among `roots` that is shown: where it runs out of the window,
// out of an ancestor that clips it, or is cut inside its own box. Names the user chose (titles,
// folders, files) and the composer's drop-down chips in a narrow column may end in an ellipsis
// by design; no other text may be cut at all.
function clipped(page, roots) {
  return page.evaluate((selectors) => {
    // A narrow column also cuts the composer's drop-down chips (their whole choice is in the menu).
    const USER_NAMES = '.conv .t, .tab .t, .proj .pl, .upname, #foldername, .foldermenu span, .foldermenu small, .pgroup span, .histpop button, .ctrl .selchip .sellabel';
    const bad = [];
    const seen = new Set();
    const label = (node) => `${node.id ? `#${node.id}` : `${node.tagName.toLowerCase()}.${node.className}`} "${node.textContent.trim().slice(0, 40)}"`;
    for (const root of selectors.flatMap((s) => Array.from(document.querySelectorAll(s)))) {
      for (const node of [root, ...root.querySelectorAll('*')]) {
        if (seen.has(node)) continue;
        seen.add(node);
        const own = Array.from(node.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
        if (node.closest('[hidden]')) continue;
        const style = getComputedStyle(node);
        const rect = node.getBoundingClientRect();
        if (style.display === 'none' || style.visibility === 'hidden' || rect.width === 0) continue;
        // A scroller and a menu lie wholly inside the window, whatever they hold.
        const scroller = [style.overflowX, style.overflowY].some((o) => o === 'auto' || o === 'scroll');
        if ((scroller || node.matches('.menu')) && (rect.right > window.innerWidth + 0.5 || rect.left < -0.5 || rect.bottom > window.innerHeight + 0.5 || rect.top < -0.5)) {
          bad.push(`${label(node)}: box outside the window`);
        }
        if (!own) continue;
        let inScroller = false;
        const byDesign = node.matches(USER_NAMES) && style.textOverflow === 'ellipsis';
        const outside = rect.right > window.innerWidth + 0.5 || rect.left < -0.5;
        const belowAbove = rect.bottom > window.innerHeight + 0.5 || rect.top < -0.5;
        if (!byDesign && style.display !== 'inline') {
          if (node.scrollWidth > node.clientWidth + 1) bad.push(`${label(node)}: cut`);
          if (style.overflowY !== 'visible' && node.scrollHeight > node.clientHeight + 1) bad.push(`${label(node)}: cut at the bottom`);
        }
        // The nearest ancestor that hides what overflows it: hidden is cut, while a strip or
        // list that scrolls (the tabs, the chips of a short window) keeps it in reach.
        for (let up = node.parentElement; up && up !== document.body; up = up.parentElement) {
          const s = getComputedStyle(up);
          if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
          const box = up.getBoundingClientRect();
          const scrolls = (axis) => s[axis] === 'auto' || s[axis] === 'scroll';
          if (!byDesign && !scrolls('overflowX') && (rect.right > box.right + 1 || rect.left < box.left - 1)) bad.push(`${label(node)}: clipped by ${label(up)}`);
          if (!scrolls('overflowY') && (rect.bottom > box.bottom + 1 || rect.top < box.top - 1)) bad.push(`${label(node)}: clipped by ${label(up)}`);
          break;
        }
        for (let up = node.parentElement; up && !inScroller; up = up.parentElement) {
          const s = getComputedStyle(up);
          inScroller = [s.overflowX, s.overflowY].some((o) => o === 'auto' || o === 'scroll');
        }
        // What a scroller holds may lie outside the window until it is scrolled to; the scroller
        // itself is checked as any box is.
        if (!inScroller && outside) bad.push(`${label(node)}: outside the window`);
        if (!inScroller && belowAbove) bad.push(`${label(node)}: below or above the window`);
      }
    }
    return bad;
  }, roots);
}

const SIZES = [[1180, 780], [560, 420]];
const LANGS = ['zh', 'fr', 'en'];
const CHROME = ['#rail', '#side', '#tabstrip', '.composer'];

for (const [width, height] of SIZES) {
  for (const lang of LANGS) {
    test(`sidebar, tabs, rail, menus, chips and popups in ${lang} at ${width}x${height} show their texts whole`, async () => {
      const { page, problems } = opened;
      const problemsBefore = problems.length;
      await page.setViewportSize({ width, height });
      await setScene(page, lang);
      const shot = (name) => page.screenshot({ path: artifactPath(`sidebar-${lang}-${width}x${height}-${name}.png`) });
      const found = {};

      // The sidebar from its top, then scrolled to its end (shared projects and the archive).
      const facts = await page.evaluate(() => ({
        rows: document.querySelectorAll('#convlist .conv').length,
        groups: document.querySelectorAll('#projlist .pgroup').length,
        archived: document.querySelectorAll('#arclist .conv').length,
        tabs: document.getElementById('tabstrip').hidden ? 0 : document.querySelectorAll('#tabstrip .tab').length,
        rail: !document.getElementById('rail').hidden,
        place: !document.getElementById('placechip').hidden,
        chips: document.querySelectorAll('#attachments .att').length,
        projects: document.querySelectorAll('#projpick .proj').length,
        // The project folders leave room for two rows of the list at least, and the composer
        // leaves the tab strip uncovered.
        listRoom: document.querySelector('#side .sidescroll').clientHeight >= 68,
        composerRoom: document.querySelector('.composer').getBoundingClientRect().top >= document.getElementById('tabstrip').getBoundingClientRect().bottom,
      }));
      assert.deepEqual(facts, { rows: 10, groups: 2, archived: 2, tabs: 3, rail: true, place: true, chips: 5, projects: 6, listRoom: true, composerRoom: true });
      found.top = await clipped(page, CHROME);
      await shot('top');
      await page.evaluate(() => {
        const scroll = document.querySelector('#side .sidescroll');
        scroll.scrollTop = scroll.scrollHeight;
      });
      found.end = await clipped(page, CHROME);
      await shot('end');

      // The folder menu of the composer's folder chip.
      await page.evaluate(() => E('folderchip').click());
      assert.equal(await page.evaluate(() => document.querySelectorAll('.foldermenu button').length), 5);
      found.folders = await clipped(page, ['.foldermenu', '#folderchip']);
      await shot('foldermenu');
      await page.evaluate(() => closeMenu());

      // The place menu of a new conversation.
      await page.evaluate(() => E('placechip').click());
      assert.equal(await page.evaluate(() => document.querySelectorAll('.placemenu button').length), 2);
      found.place = await clipped(page, ['.placemenu', '#placechip']);
      await shot('placemenu');
      await page.evaluate(() => document.querySelector('.placemenu').remove());

      // The "/" popup over the composer.
      const commands = await page.evaluate(async () => {
        const box = E('input');
        box.focus();
        box.value = '/';
        box.selectionStart = box.selectionEnd = 1;
        await updatePopup();
        return popup ? popup.querySelectorAll('button').length : 0;
      });
      assert.ok(commands > 3, `${commands} commands`);
      found.slash = await clipped(page, ['.menu.popup']);
      await shot('slash');
      await page.evaluate(() => {
        closePopup();
        E('input').value = '';
        for (const text of ['run the tests', 'git status --short', 'explain the upload chips, and why a chip of a failed upload stays until it is removed', '整理一下周报']) remember(text);
      });

      // The Ctrl+R history popup.
      await page.focus('#input');
      await page.keyboard.press('Control+r');
      assert.equal(await page.evaluate(() => document.querySelectorAll('.histpop button').length), 4);
      found.history = await clipped(page, ['.histpop']);
      await shot('history');
      await page.keyboard.press('Escape');

      assert.deepEqual(found, { top: [], end: [], folders: [], place: [], slash: [], history: [] });
      assert.deepEqual(problems.slice(problemsBefore), []);
    });
  }
}
