// Preferences, looks, the switches handed to the shell at load, the privacy notice and the start
// order: nothing connects before the current notice is accepted, a reload never starts a second
// session.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness, artifactPath, PRIVACY_VERSION } = require('./harness.js');

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

const accepted = (prefs) => ({ 'qavo-privacy': PRIVACY_VERSION, ...(prefs ? { 'qavo-prefs': JSON.stringify(prefs) } : {}) });
const commands = (page) => page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qavo-prefs')));

test('a first start without a record takes the defaults, the Rozaz look and its dark theme', async () => {
  const { page, context, problems } = await harness.open({ storage: accepted(null) });
  const prefs = await stored(page);
  assert.equal(prefs.look, 'cloud');
  assert.equal(prefs.theme, 'dark');
  assert.equal(prefs.themeBefore, 'system');
  assert.equal(prefs.lang, 'zh');
  assert.equal(prefs.wait, 15);
  assert.equal(prefs.consent, 'skip');
  assert.deepEqual(prefs.notify, { enabled: true, sound: true, chime: true, done: true, failed: true, approval: true, question: true, connection: true });
  assert.deepEqual(prefs.connections.map((c) => [c.id, c.name, c.root]), [['c1', 'QV Rozaz', '']]);
  assert.equal(prefs.rail, undefined, 'only the look, the theme and the theme before change');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, document.body.classList.contains('cloud'), document.documentElement.lang]), ['dark', true, 'zh-CN']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('an earlier version\'s entries are taken over once, an empty pin becoming the default one', async () => {
  const { page, context } = await harness.open({ storage: {
    'qavo-privacy': PRIVACY_VERSION,
    'qavo-conn': JSON.stringify({ url: 'wss://old.example:8443', pin: '', root: '/home/me/work', auto: 1 }),
    'qavo-consent': 'exec',
    'qavo-net': 'off',
    'qavo-model': 'opus',
  } });
  const prefs = await stored(page);
  const pin = await page.evaluate(() => DEFAULT_PIN);
  assert.deepEqual(prefs.connections[0], { id: 'c1', name: 'QV Rozaz', url: 'wss://old.example:8443', pin, root: '/home/me/work' });
  assert.deepEqual([prefs.connected, prefs.consent, prefs.net, prefs.model, prefs.effort], [true, 'exec', false, 'opus', '']);
  assert.deepEqual([prefs.folders, prefs.lastFolder], [['/home/me/work'], '/home/me/work']);
  // Connected before, so the page connects at start.
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  await context.close();
});

test('stored records merge one level deep; a record that does not parse counts as none', async () => {
  let opened = await harness.open({ storage: accepted({ look: 'official', notify: { enabled: false, sound: false }, stats: { enabled: true }, folders: ['/b'], connections: [{ id: 'c1', name: 'A', url: 'wss://a', root: '/a' }] }) });
  let prefs = await opened.page.evaluate(() => prefs);
  assert.deepEqual(prefs.notify, { enabled: false, sound: false, chime: true, done: true, failed: true, approval: true, question: true, connection: true });
  assert.deepEqual(prefs.stats, { enabled: true, fields: { tokens: true, time: true, requests: true } });
  assert.deepEqual(prefs.folders, ['/a', '/b']);
  assert.equal(prefs.lastFolder, '/a');
  assert.equal(prefs.autoUpdate, true);
  await opened.context.close();

  opened = await harness.open({ storage: { 'qavo-privacy': PRIVACY_VERSION, 'qavo-prefs': '{"look":' } });
  prefs = await opened.page.evaluate(() => prefs);
  assert.equal(prefs.look, 'cloud');
  assert.equal(prefs.connections[0].id, 'c1');
  await opened.context.close();
});

test('accents: six digits set the accent with a readable text colour, anything else clears it', async () => {
  const { page, context } = await harness.open();
  const cases = await page.evaluate(() => ['#e5702a', '#2563EB', '#fde047', '#abc', 'red', ''].map((accent) => {
    prefs.accent = accent;
    applyAccent();
    const style = document.documentElement.style;
    return [accent, style.getPropertyValue('--accent'), style.getPropertyValue('--accentfg'), style.getPropertyValue('--accentsoft')];
  }));
  assert.deepEqual(cases, [
    ['#e5702a', '#e5702a', '#ffffff', '#e5702a1f'],
    ['#2563EB', '#2563EB', '#ffffff', '#2563EB1f'],
    ['#fde047', '#fde047', '#1b1a18', '#fde0471f'],
    ['#abc', '', '', ''],
    ['red', '', '', ''],
    ['', '', '', ''],
  ]);
  await context.close();
});

test('looks: a dark look keeps the theme from before, leaving it for a light one gives it back', async () => {
  const { page, context } = await harness.open({ storage: accepted({ look: 'official', theme: 'light' }) });
  const steps = await page.evaluate(() => {
    const seen = [];
    const snap = (name) => seen.push([name, prefs.theme, prefs.themeBefore, document.documentElement.dataset.theme, document.body.className.split(' ').filter((c) => ['cloud', 'starry', 'glass'].includes(c)).sort().join(' ')]);
    setLook('cloud');
    snap('cloud');
    setLook('starry');
    snap('starry');
    setLook('workbench');
    snap('workbench');
    return [seen, prefs.rail, prefs.tabsOn, prefs.accent, prefs.glass];
  });
  assert.deepEqual(steps[0], [
    ['cloud', 'dark', 'light', 'dark', 'cloud'],
    ['starry', 'dark', 'light', 'dark', 'glass starry'],
    ['workbench', 'light', undefined, 'light', ''],
  ]);
  assert.deepEqual(steps.slice(1), [true, true, '#2563eb', false]);
  assert.equal((await stored(page)).look, 'workbench');
  await context.close();
});

test('the eight switches reach the shell at load with the stored values; failures are logged', async () => {
  const { page, context } = await harness.open({
    storage: accepted({ look: 'official', consent: 'all', hooks: 1, net: false, denyAsk: true, keepRunning: true, mcp: [{ name: 'a' }, { name: 'b', off: true }] }),
    answers: { set_consent: { error: 'bad mode' }, set_network: { error: 'no' }, set_mcp: { error: 'cannot start' }, set_hooks: { error: 'ignored' } },
  });
  await page.waitForFunction(() => logLines.length === 3);
  const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd.startsWith('set_')).map((c) => [c.cmd, c.args]));
  assert.deepEqual(sent, [
    ['set_consent', { mode: 'all' }],
    ['set_hooks', { on: true }],
    ['set_network', { allowed: false }],
    ['set_consent_deny', { on: true }],
    ['set_writes_in_folder', { on: false }],
    ['set_keep_running', { on: true }],
    ['set_mcp', { servers: [{ name: 'a' }] }],
    ['set_folders', { folders: [] }],
  ]);
  assert.deepEqual((await page.evaluate(() => logLines)).sort(), ['mcp: cannot start', 'network: no', 'permissions: bad mode']);
  await context.close();
});

test('the start: running session only marked, connected one connects, otherwise nothing starts', async () => {
  // A reload while the session runs: is_running answers true and nothing starts.
  let opened = await harness.open({ storage: accepted({ look: 'official', connected: true }), answers: { is_running: { value: true } } });
  await opened.page.waitForFunction(() => running === true);
  assert.equal((await commands(opened.page)).includes('start'), false);
  await opened.context.close();

  opened = await harness.open({ storage: accepted({ look: 'official', connected: true }), answers: { is_running: { error: 'gone' } } });
  await opened.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  await opened.context.close();

  for (const prefs of [{ connected: false }, { connected: true, autoConnect: false }]) {
    opened = await harness.open({ storage: accepted({ look: 'official', ...prefs }) });
    await opened.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'is_running'));
    await opened.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal((await commands(opened.page)).includes('start'), false, JSON.stringify(prefs));
    await opened.context.close();
  }
});

test('an earlier notice version blocks the start until accepted; the acceptance is stored', async () => {
  const { page, context, problems } = await harness.open({ storage: {
    'qavo-privacy': '2025-01-01',
    'qavo-prefs': JSON.stringify({ look: 'official', lang: 'en', connected: true }),
  } });
  await page.waitForSelector('.privback .priv[role="dialog"]');
  assert.equal((await commands(page)).includes('is_running'), false);
  // The switches went to the shell before the notice.
  assert.equal((await commands(page)).includes('set_consent'), true);
  const shown = await page.evaluate(() => ({
    langs: Array.from(document.querySelectorAll('.privlangs button')).map((b) => [b.textContent, b.className]),
    sections: document.querySelectorAll('.privbody h3').length,
    headings: Array.from(document.querySelectorAll('.privbody h3')).map((h) => h.textContent),
    version: document.querySelector('.privver').textContent,
    must: document.querySelector('.privmust').textContent,
    buttons: Array.from(document.querySelectorAll('.priv .privrow button')).map((b) => [b.className, b.textContent]),
  }));
  assert.deepEqual(shown.langs, [['Français', ''], ['中文', ''], ['English', 'on']]);
  assert.deepEqual(shown.headings, ['Data controller', 'Test version', 'What is processed', 'Purposes and legal basis', 'What the operator can see',
    'Recipients and transfers', 'Retention', 'Your rights', 'On your computer']);
  assert.equal(shown.version, 'Version 2026-11-16');
  assert.equal(shown.must, 'If you decline, QV Rozaz closes and cannot be used.');
  assert.deepEqual(shown.buttons, [['privno', 'Decline and quit'], ['privyes', 'I have read and accept']]);

  await page.click('.privlangs button:nth-child(2)');
  assert.equal(await page.textContent('.privtitle'), '隐私与个人数据');
  await page.screenshot({ path: artifactPath('privacy-zh-1180x780.png') });
  await page.click('.privyes');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start'));
  const cmds = await commands(page);
  assert.ok(cmds.indexOf('is_running') < cmds.indexOf('start'));
  assert.equal(await page.evaluate(() => localStorage.getItem('qavo-privacy')), PRIVACY_VERSION);
  assert.match(await page.evaluate(() => localStorage.getItem('qavo-privacy-at')), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.privback').length), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

// The card is rounded but clips nothing (a rounded clip around the scrolling text costs the
// page's process a mask layer as large as the card); what scrolls in a window too low for the
// card is the box inside it, so every part stays reachable down to the smallest window.
test('the notice fits the window at every size: its inner box scrolls, the rounded card clips nothing', async () => {
  const { page, context } = await harness.open({ storage: { 'qavo-privacy': '2025-01-01', 'qavo-prefs': JSON.stringify({ lang: 'fr' }) } });
  await page.waitForSelector('.privback .priv[role="dialog"] .privscroll .privyes');
  for (const [width, height, scrolls] of [[1180, 780, false], [560, 420, true]]) {
    await page.setViewportSize({ width, height });
    const facts = await page.evaluate(() => {
      const card = document.querySelector('.priv');
      const inner = document.querySelector('.privscroll');
      const box = card.getBoundingClientRect();
      const style = getComputedStyle(card);
      return { overflow: style.overflow, radius: style.borderTopLeftRadius, scrolls: inner.scrollHeight > inner.clientHeight,
        inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth };
    });
    assert.deepEqual(facts, { overflow: 'visible', radius: '18px', scrolls, inside: true }, `${width}x${height}`);
    await page.evaluate(() => { const inner = document.querySelector('.privscroll'); inner.scrollTop = inner.scrollHeight; });
    const button = await page.evaluate(() => { const r = document.querySelector('.privyes').getBoundingClientRect(); return r.bottom <= innerHeight && r.top >= 0; });
    assert.equal(button, true, `the accept button can be reached at ${width}x${height}`);
  }
  await context.close();
});

test('declining the notice quits through the shell, or closes the window when the shell fails', async () => {
  let opened = await harness.open({ storage: { 'qavo-prefs': JSON.stringify({ look: 'official' }) } });
  await opened.page.click('.privno');
  await opened.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'quit_app'));
  assert.equal((await commands(opened.page)).includes('is_running'), false);
  await opened.context.close();

  opened = await harness.open({ storage: { 'qavo-prefs': JSON.stringify({ look: 'official' }) }, answers: { quit_app: { error: 'no shell' } } });
  await opened.page.evaluate(() => { window.close = () => { window.__closed = true; }; });
  await opened.page.click('.privno');
  await opened.page.waitForFunction(() => window.__closed === true);
  await opened.context.close();
});

test('the notice read again from the settings has one close button and stores nothing', async () => {
  const { page, context } = await harness.open({ storage: { 'qavo-privacy': '2025-01-01', 'qavo-prefs': JSON.stringify({ look: 'official', lang: 'de' }) } });
  // An unknown language shows the French notice.
  await page.waitForSelector('.privback');
  assert.equal(await page.textContent('.privtitle'), 'Confidentialité et données personnelles');
  await page.evaluate(() => { document.querySelector('.privback').remove(); showPrivacy('zh'); });
  const buttons = await page.evaluate(() => Array.from(document.querySelectorAll('.priv .privrow button')).map((b) => [b.className, b.textContent]));
  assert.deepEqual(buttons, [['privyes', '关闭']]);
  assert.equal(await page.evaluate(() => document.querySelector('.privmust')), null);
  await page.click('.privyes');
  assert.equal(await page.evaluate(() => localStorage.getItem('qavo-privacy')), '2025-01-01');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.privback').length), 0);
  await context.close();
});

test('the notice has nine sections in each language, its texts set as text', async () => {
  const { page, context } = await harness.open();
  const facts = await page.evaluate(() => Object.entries(PRIVACY).map(([lang, texts]) => [
    lang,
    texts.sections.length,
    texts.sections.every(([heading, text]) => heading.trim() && text.trim()),
    ['title', 'lead', 'must', 'accept', 'decline', 'close'].every((key) => typeof texts[key] === 'string' && texts[key].trim()),
    texts.version.includes('{v}'),
  ]));
  assert.deepEqual(facts.sort(), [['en', 9, true, true, true], ['fr', 9, true, true, true], ['zh', 9, true, true, true]]);
  await page.evaluate(() => { PRIVACY.en.sections[0] = ['<b>x</b>', '<img src=x onerror=alert(1)>']; showPrivacy('en'); });
  assert.equal(await page.evaluate(() => document.querySelector('.privbody h3').textContent), '<b>x</b>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.privbody img, .privbody h3 b').length), 0);
  await context.close();
});

test('the connected page in each language: status, account, quota, resets, a consent card and an update notice', async () => {
  for (const [lang, online] of [['zh', '在线'], ['fr', 'en ligne'], ['en', 'online']]) {
    const now = Date.UTC(2026, 11, 10, 12, 0, 0);
    const { page, context, problems } = await harness.open({
      clock: now,
      paused: true,
      storage: accepted({ look: 'official', lang, quotaNearComposer: true }),
    });
    await page.evaluate((s) => {
      window.__fake.emit('qavo-status', 'online');
      window.__fake.emit('qavo-member', JSON.stringify({ name: '李伟' }));
      window.__fake.emit('qavo-usage', JSON.stringify({
        label: 'E-042',
        expires_at: s + 5 * 86400,
        quota: [
          { name: 'five_hour', utilization: 72.4, resets_at: s + 3 * 3600 },
          { name: 'seven_day', utilization: 93, resets_at: s + 4 * 86400 },
          { name: 'seven_day_opus', utilization: 20, resets_at: s - 10 },
        ],
        quota_at: s - 60,
      }));
      onResets(JSON.stringify({ grants: [{ id: 'g', label: '', ends_at: '2026-12-31', total: 2, left: 1, usable_now: true }] }), false);
      window.__fake.emit('qavo-consent', { id: 1, tool: 'exec', summary: 'npm test -- --watch=false' });
      window.__fake.emit('qavo-update', JSON.stringify({ version: '0.2.0', current: '0.1.38', notes: '', artifact: { url: 'x' }, platform: 'linux' }));
    }, now / 1000);
    assert.equal(await page.textContent('#statelabel'), online);
    assert.equal(await page.textContent('#acctname'), '李伟');
    const clipped = await page.evaluate(() => Array.from(document.querySelectorAll('#quota *, #resets *, #asks *, #update *, .acctbtn *'))
      .filter((node) => node.children.length === 0 && node.textContent && node.getClientRects().length && node.scrollWidth > node.clientWidth + 1 && getComputedStyle(node).overflow !== 'visible')
      .map((node) => node.textContent));
    assert.deepEqual(clipped, []);
    // Every button of the sidebar boxes and the card stays inside its box.
    const outside = await page.evaluate(() => ['#update', '#resets', '#asks .ask'].flatMap((selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return Array.from(document.querySelectorAll(`${selector} button`)).filter((button) => !button.hidden).filter((button) => {
        const r = button.getBoundingClientRect();
        return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom;
      }).map((button) => button.textContent);
    }));
    assert.deepEqual(outside, []);
    await page.screenshot({ path: artifactPath(`connected-${lang}-1180x780.png`) });
    assert.deepEqual(problems, []);
    await context.close();
  }
});
