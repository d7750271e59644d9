// The page skeleton and its styles in chromium: it loads under the strict content security
// policy without an error, holds every element the scripts look for, names only existing texts,
// follows the colour scheme, and keeps the composer usable in narrow windows.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHarness, artifactPath, UI, PRIVACY_VERSION } = require('./harness.js');
const { showChat } = require('./page.js');

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

const SKELETON_IDS = [
  'rail', 'r-chats', 'r-files', 'r-search', 'r-plugins', 'r-settings', 'r-side',
  'side', 'sgrip', 'searchbtn', 'collapse', 'newconv', 'convsearch', 'projhead', 'projn', 'projpick', 'convlist',
  'projsec', 'projlist', 'arcsec', 'arcn', 'arclist', 'quotabox', 'quota', 'resets',
  'update', 'updtitle', 'updnotes', 'updnow', 'updlater', 'updres',
  'opensettings', 'acctbtn', 'dot', 'acctname', 'statelabel', 'noticebtn', 'ndot', 'version',
  'expand', 'convtitle', 'convmeta', 'stepsbtn', 'exportbtn', 'newconv2', 'paneltoggle', 'panelbadge',
  'tabstrip', 'chatview', 'findbar', 'findq', 'findn', 'findprev', 'findnext', 'findclose', 'msgs',
  'tobottom', 'quotebtn', 'locked', 'lockwhy', 'asks', 'rewind', 'rwfiles', 'rwonly', 'rwcancel', 'todos',
  'attachments', 'input', 'attachbtn', 'attachfile', 'folderchip', 'foldername', 'model', 'effort', 'permmode',
  'placechip', 'placeic', 'placet', 'planchip', 'refine', 'refineundo', 'ctxchip', 'quickquota', 'working', 'halt', 'send',
  'sessionbar', 'settingsview', 'snav', 'closesettings', 'spane',
  'panel', 'pgrip', 'pn-changes', 'pn-output', 'panelfloat', 'panelclose', 'pbody', 'pgripb',
];

const SCRIPTS = ['i18n.js', 'privacy.js', 'app.js', 'cli.js', 'panel.js', 'local.js', 'cards.js', 'export.js',
  'accounts.js', 'billing.js', 'bridge.js'];

test('index.html carries no inline script, inline style or event handler', () => {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.equal(scripts.length, SCRIPTS.length);
  for (const [, attributes, body] of scripts) {
    assert.match(attributes, /\ssrc="[^"]+"/);
    assert.equal(body.trim(), '');
  }
  assert.doesNotMatch(html, /<style\b/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /javascript:/i);
  assert.doesNotMatch(html, /https?:\/\//i, 'the page loads nothing from elsewhere');
});

test('the page loads without an error and holds every skeleton element once', async () => {
  const { page, context, problems } = await harness.open();
  await page.waitForFunction(() => document.getElementById('version').textContent !== 'QV Rozaz');
  const found = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), SKELETON_IDS);
  assert.deepEqual(SKELETON_IDS.filter((id, i) => found[i] !== 1), []);
  const facts = await page.evaluate(() => ({
    scripts: [...document.scripts].map((s) => s.getAttribute('src')),
    lang: document.documentElement.getAttribute('lang'),
    theme: document.documentElement.getAttribute('data-theme'),
    title: document.title,
    version: document.getElementById('version').textContent,
    fresh: document.getElementById('chatview').classList.contains('fresh'),
    haltDisabled: document.getElementById('halt').disabled,
    inputRows: document.getElementById('input').rows,
    attach: [document.getElementById('attachfile').accept, document.getElementById('attachfile').multiple, document.getElementById('attachfile').hidden],
    models: [...document.getElementById('model').options].map((o) => o.value),
    efforts: [...document.getElementById('effort').options].map((o) => o.value),
    modes: [...document.getElementById('permmode').options].map((o) => [o.value, o.dataset.d]),
    ptabs: [...document.querySelectorAll('[data-ptab]')].map((b) => b.dataset.ptab),
    // The rail is drawn from the preferences once the scripts have run (shown unless switched off).
    hiddenAtLoad: ['convsearch', 'projsec', 'arcsec', 'arclist', 'resets', 'updlater', 'noticebtn', 'ndot',
      'expand', 'stepsbtn', 'tabstrip', 'findbar', 'tobottom', 'quotebtn', 'rewind', 'todos', 'placechip',
      'refineundo', 'ctxchip', 'panel'].filter((id) => !document.getElementById(id).hidden),
    todosOpen: document.getElementById('todos').open,
    cubeSlot: !!document.querySelector('#msgs .empty .cubeslot'),
  }));
  assert.deepEqual(facts.scripts, SCRIPTS);
  assert.equal(facts.lang, 'zh-CN');
  assert.equal(facts.theme, 'system');
  assert.equal(facts.title, 'QV Rozaz');
  assert.equal(facts.version, 'QV Rozaz 0.1.38', 'the label names the version the shell reports');
  assert.equal(facts.fresh, true);
  assert.equal(facts.haltDisabled, true);
  assert.equal(facts.inputRows, 1);
  assert.deepEqual(facts.attach, ['image/png,image/jpeg,image/gif,image/webp', true, true]);
  assert.deepEqual(facts.models, ['', 'opus', 'sonnet', 'haiku', 'fable']);
  assert.deepEqual(facts.efforts, ['', 'low', 'medium', 'high', 'xhigh', 'max']);
  assert.deepEqual(facts.modes, [['manual', 'pm.manualD'], ['auto', 'pm.autoD']]);
  assert.deepEqual(facts.ptabs, ['info', 'files', 'changes', 'output']);
  assert.deepEqual(facts.hiddenAtLoad, []);
  assert.equal(facts.todosOpen, true);
  assert.equal(facts.cubeSlot, true);
  assert.deepEqual(problems, []);
  await context.close();
});

test('every text the skeleton names exists in the three languages and is filled at load', async () => {
  const { page, context, problems } = await harness.open();
  const result = await page.evaluate(() => {
    const named = [];
    for (const [attribute, kind] of [['data-i18n', 'text'], ['data-i18n-ph', 'placeholder'], ['data-i18n-title', 'tooltip'],
      ['data-head', 'heading'], ['data-d', 'description']]) {
      for (const node of document.querySelectorAll(`[${attribute}]`)) named.push([kind, node.getAttribute(attribute)]);
    }
    const missing = named.filter(([, key]) => !['zh', 'fr', 'en'].every((lang) => typeof STRINGS[lang][key] === 'string'));
    const unfilled = [...document.querySelectorAll('[data-i18n]')].filter((n) => n.textContent !== t(n.dataset.i18n)).map((n) => n.dataset.i18n);
    const counts = {};
    for (const [kind] of named) counts[kind] = (counts[kind] || 0) + 1;
    return { missing, unfilled, counts, state: document.getElementById('statelabel').textContent };
  });
  assert.deepEqual(result.missing, []);
  assert.deepEqual(result.unfilled, []);
  assert.ok(result.counts.text >= 30 && result.counts.placeholder === 3 && result.counts.tooltip >= 20, JSON.stringify(result.counts));
  assert.equal(result.state, '离线');
  assert.deepEqual(problems, []);
  await context.close();
});

test('applyI18n refills the elements under its root, never the root, and a language change shows', async () => {
  const { page, context } = await harness.open();
  const result = await page.evaluate(() => {
    const root = el('div');
    root.setAttribute('data-i18n', 'dlg.ok');
    root.textContent = 'root stays';
    const child = el('span');
    child.setAttribute('data-i18n', 'sw.cancel');
    const field = el('input');
    field.setAttribute('data-i18n-ph', 'find.ph');
    const button = el('button');
    button.setAttribute('data-i18n-title', 'chat.send');
    root.append(child, field, button);
    document.body.appendChild(root);
    setLang('fr');
    applyI18n(root);
    const scoped = [root.textContent.startsWith('root stays'), child.textContent, field.placeholder, button.title,
      document.getElementById('statelabel').textContent];
    setLang('en');
    applyI18n();
    const whole = [document.getElementById('statelabel').textContent, document.getElementById('input').placeholder,
      document.getElementById('send').title, document.documentElement.lang, root.textContent.startsWith('OK')];
    root.remove();
    return { scoped, whole };
  });
  assert.deepEqual(result.scoped, [true, 'Annuler', 'Rechercher dans la conversation', 'Envoyer', '离线']);
  assert.deepEqual(result.whole, ['offline', 'Ask Claude…', 'Send', 'en-GB', true]);
  await context.close();
});

async function tokens(page, selector) {
  return page.evaluate((sel) => {
    const style = getComputedStyle(document.querySelector(sel));
    return { bg: style.getPropertyValue('--bg').trim(), accent: style.getPropertyValue('--accent').trim(), paint: style.backgroundColor };
  }, selector);
}

test('the theme follows data-theme, and "system" follows the system scheme without a reload', async () => {
  const { page, context } = await harness.open({ colorScheme: 'dark' });
  assert.equal((await tokens(page, 'html')).bg, '#1f1e1c');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal((await tokens(page, 'html')).bg, '#fbfaf8');
  assert.equal((await tokens(page, 'body')).paint, 'rgb(251, 250, 248)');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  assert.equal((await tokens(page, 'html')).bg, '#1f1e1c');
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  assert.equal((await tokens(page, 'html')).bg, '#1f1e1c');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.equal((await tokens(page, 'html')).bg, '#fbfaf8');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'system'));
  assert.equal((await tokens(page, 'html')).bg, '#1f1e1c');
  await context.close();
});

test('a chosen accent replaces the theme accent except in the Rozaz look', async () => {
  const { page, context } = await harness.open();
  assert.equal((await tokens(page, 'body')).accent, '#f0823a');
  await page.evaluate(() => document.documentElement.style.setProperty('--accent', '#2563eb'));
  assert.equal((await tokens(page, 'body')).accent, '#2563eb');
  await page.evaluate(() => document.body.classList.add('cloud'));
  const cloud = await tokens(page, 'body');
  assert.equal(cloud.accent, '#ff5e8e');
  assert.equal(cloud.bg, '#0a0a0a');
  await context.close();
});

// Without compositing every frame of an animation repaints what the animated element covers, on
// the thread that also takes the typing: what moves for ever in the Rozaz look must stay small.
test('the Rozaz look moves nine small stars in two groups and the cube, takes no click on them, and stops for reduced motion', async () => {
  const { page, context } = await harness.open({
    reducedMotion: 'no-preference',
    storage: { 'qavo-privacy': PRIVACY_VERSION, 'qavo-prefs': JSON.stringify({ look: 'cloud' }) },
  });
  await showChat(page);
  await page.waitForFunction(() => document.body.classList.contains('cloud') && document.querySelector('.cubeslot svg'));
  const endless = () => document.getAnimations()
    .filter((a) => a.effect.getTiming().iterations === Infinity && a.playState === 'running')
    .map((a) => {
      const box = a.effect.target.getBoundingClientRect();
      const timing = a.effect.getTiming();
      const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      return {
        name: a.animationName, duration: timing.duration, direction: timing.direction, area: box.width * box.height,
        x: box.x + box.width / 2, y: box.y + box.height / 2, star: a.effect.target.tagName === 'I', hitsStar: hit === a.effect.target,
      };
    });
  const moving = await page.evaluate(endless);
  const stars = moving.filter((m) => m.name === 'twinkle');
  assert.deepEqual(stars.map((m) => `${m.duration} ${m.direction}`).sort(),
    [...Array(4).fill('3200 reverse'), ...Array(5).fill('4500 normal')]);
  assert.ok(stars.every((m) => m.star && m.area <= 16 && !m.hitsStar), JSON.stringify(stars));
  // Spread over the window, not piled in a corner.
  const xs = stars.map((m) => m.x);
  const ys = stars.map((m) => m.y);
  assert.ok(Math.min(...xs) < 120 && Math.max(...xs) > 980 && Math.min(...ys) < 80 && Math.max(...ys) > 690, JSON.stringify(stars));
  assert.deepEqual(moving.filter((m) => m.name === 'float').map((m) => m.duration), [6000]);
  assert.ok(moving.every((m) => m.area <= 120 * 120), JSON.stringify(moving));
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await page.evaluate(endless), []);
  await context.close();
});

test('the hidden attribute wins over every show rule', async () => {
  const { page, context } = await harness.open();
  await showChat(page);
  const shown = await page.evaluate(() => {
    const ids = ['update', 'locked', 'halt', 'working', 'quickquota', 'sessionbar', 'settingsview'];
    const display = (id) => getComputedStyle(document.getElementById(id)).display;
    const before = ids.map((id) => display(id));
    for (const id of ids) document.getElementById(id).classList.add('show');
    const showing = ids.map((id) => display(id));
    for (const id of ids) document.getElementById(id).hidden = true;
    const hiddenToo = ids.map((id) => display(id));
    return { before, showing, hiddenToo };
  });
  assert.ok(shown.before.every((value) => value === 'none'), `${shown.before}`);
  assert.ok(shown.showing.every((value) => value !== 'none'), `${shown.showing}`);
  assert.ok(shown.hiddenToo.every((value) => value === 'none'), `${shown.hiddenToo}`);
  await context.close();
});

async function composerRow(page) {
  return page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const send = box('send');
    const composer = document.querySelector('.composer').getBoundingClientRect();
    const visibleControls = [...document.querySelector('.ctrl').children]
      .filter((n) => getComputedStyle(n).display !== 'none' && !n.classList.contains('grow'))
      .map((n) => n.getBoundingClientRect());
    const lastRowTop = Math.max(...visibleControls.map((r) => r.top));
    const onLastRow = visibleControls.filter((r) => Math.abs(r.top - lastRowTop) < 4);
    return {
      sendVisible: send.width > 0 && send.height > 0 && send.right <= window.innerWidth && send.bottom <= window.innerHeight,
      sendInside: send.left >= composer.left && send.right <= composer.right + 0.5,
      sendLast: onLastRow.every((r) => r.right <= send.right + 0.5),
      rows: visibleControls.map((r) => (r.top + r.bottom) / 2).sort((a, b) => a - b)
        .filter((middle, i, all) => i === 0 || middle - all[i - 1] > 12).length,
      quickquota: getComputedStyle(document.getElementById('quickquota')).display,
      overflow: document.querySelector('.ctrl').scrollWidth > document.querySelector('.ctrl').clientWidth,
    };
  });
}

test('at 560 px the composer row wraps and keeps the send button visible at its end', async () => {
  const { page, context } = await harness.open({ viewport: { width: 560, height: 420 } });
  await showChat(page);
  await page.evaluate(() => document.getElementById('quickquota').classList.add('show'));
  const row = await composerRow(page);
  assert.deepEqual(row, { sendVisible: true, sendInside: true, sendLast: true, rows: row.rows, quickquota: 'none', overflow: false });
  assert.ok(row.rows > 1);
  await context.close();
});

test('a wide window with a narrow conversation view wraps the composer as well', async () => {
  const { page, context } = await harness.open({ viewport: { width: 1180, height: 780 } });
  await showChat(page);
  await page.evaluate(() => document.getElementById('quickquota').classList.add('show'));
  const wide = await composerRow(page);
  assert.equal(wide.rows, 1);
  assert.notEqual(wide.quickquota, 'none');
  await page.evaluate(() => {
    const panel = document.getElementById('panel');
    panel.hidden = false;
    document.getElementById('side').style.width = '480px';
  });
  const narrow = await composerRow(page);
  assert.equal(narrow.sendVisible && narrow.sendInside && narrow.sendLast, true);
  assert.ok(narrow.rows > 1);
  assert.equal(narrow.quickquota, 'none');
  assert.equal(narrow.overflow, false);
  await context.close();
});

// Screenshots for a person to look at, and the checks a script can make: no text of the
// skeleton runs out of the window or is cut inside its box.
for (const [width, height] of [[1180, 780], [560, 420]]) {
  for (const lang of ['zh', 'fr', 'en']) {
    test(`the skeleton in ${lang} at ${width}x${height} shows its texts whole`, async () => {
      const { page, context, problems } = await harness.open({ viewport: { width, height } });
      await page.evaluate((l) => {
        setLang(l);
        applyI18n();
      }, lang);
      const clipped = await page.evaluate(() => {
        const bad = [];
        for (const node of document.querySelectorAll('[data-i18n], #version, #foldername')) {
          const style = getComputedStyle(node);
          const rect = node.getBoundingClientRect();
          if (style.display === 'none' || rect.width === 0 || node.closest('[hidden]') || node.closest('.settingsview')) continue;
          if (node.tagName === 'OPTION') continue;
          if (rect.right > window.innerWidth + 0.5 || rect.left < -0.5) bad.push(`${node.id || node.dataset.i18n}: outside the window`);
          if (style.display !== 'inline' && node.scrollWidth > node.clientWidth + 1) bad.push(`${node.id || node.dataset.i18n}: cut`);
        }
        return bad;
      });
      await page.screenshot({ path: artifactPath(`skeleton-${lang}-${width}x${height}.png`) });
      await page.evaluate(() => document.body.classList.add('cloud'));
      await page.screenshot({ path: artifactPath(`skeleton-${lang}-${width}x${height}-rozaz.png`) });
      assert.deepEqual(clipped, []);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
}
