// The text tables of the page: every key in the three languages, the same placeholders in each,
// plain text only, and the lookup's fallbacks. Runs the texts script in a bare V8 context.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { UI } = require('./harness.js');

// The interface's keys by prefix, as the screens name them.
const KEYS_BY_PREFIX = {
  sw: 'title, online, current, add, manage, addTitle, addHint, namePh, cancel, signIn, used, backTo, fromInstaller',
  inv: 'usedBy, used, unknown, moved, refused',
  card: 'until, soon, expired',
  conn: 'backTo, server, list, name, url, pin, invite, moved, invite.ok, invite.bad, advanced, needInvite, lost, root, root.ph, use, rename, delete, current, connect, disconnect, pause, resume, wait, wait.d, log, hint, deleteAsk, renameAsk, newName, needOne',
  plan: 'chip, chipOff, chipOn, title, approve, revise, feedbackPh, sendFeedback, approved, sentBack',
  hist: 'title, none',
  bang: 'bar, noFolder, barCloud, timedOut, noAnswer, running, empty, exit, ctx',
  slash: 'context, compact, clear, cost, plan, model, modelNow, mcp, memory, bug, help, handoff',
  ctx: 'note, empty, chip, ok, warn, high, advice',
  cmd: 'custom, skill',
  skill: 'use',
  q: 'submit, question, multi, other, orType, answered, typed, skip, skipped, stopped, expired',
  panel: 'toggle, close, files, changes, output, refresh, noFolder, emptyFolder, noChanges, noOutput, undo, undoHint, undone, undoAll, undoAllAsk, undoFail, edited, created, rewrote, failed, openFile, unchanged, job, timedOut, started, running, noText, cut, cloud, cloudEmpty, cloudHint, float, dock, info, undoLater, wrote, lines, stopped, noDiff, moreLines, cloudNoChanges, cloudNoOutput, remove, removeAsk, removeDirAsk, removeFail, binary, tooLarge, firstPart, cloudMore, openIn',
  chat: 'starting, placeholderShort, newBelow, empty, newEmpty, nothing, more, loading, loadFailed, send, stop, working, notSent, compacted, thinking, steps, queued',
  mcp: 'off, intro, name, how, add, when, ready, connecting, failed, disabled, unfilled, reconnect, enabled, import, imported, importNone, noConfig, skipped, env',
  move: 'title, button, ask, hint, codeTitle, steps, copy, copied',
  notice: 'title, none, now, seats',
  phone: 'menu, title, copy, steps',
  model: 'fable, default, title',
  auto: 'fableOff, fableRefused, haiku',
  quota: 'fable, wait, five, week, weekModel, resets, wasReset, asOf, short5, shortWeek',
  cap: 'stop, go, goText',
  report: 'title, d, open, hint, ph, withLog, send, empty, thanks, thanksHint',
  at: 'none',
  cost: 'note',
  tool: 'seeDiff, webSearch, browserOpen, browserRead, browserScroll, browserClick, browserType, browserShot, browserClose, screen, read, readFrom, edit, write, search, searchIn, glob, globIn, list, run, view, runBg, job, jobKill',
  sc: 'togglePanel, enabled, reset, press, none, newSession, find, settings, toggleSide, zoomIn, zoomOut, zoomReset, help',
  app: 'offline, online, connecting, reconnecting, error, paused, stopped',
  nav: 'settings, back',
  dl: 'get, show, retry',
  look: 'title, cloud, cloudD, official, officialD, workbench, workbenchD, starry, starryD',
  disp: 'projList, projListD, glass, glassD, glassOp, glassOpD, tabs, tabsD, rail, railD, accent, accentD, accentDefault, accentPick, view, standard, standard.d, expanded, expanded.d, stats, stats.d, bar, bar.d, codeWrap, codeWrap.d',
  tab: 'close',
  side: 'expand, today, yesterday, week, month, older, search, collapse, searchPh, conversations, projects, noMatch, pinned, archived',
  rail: 'chats, files, plugins',
  proj: 'all, cloud, none',
  sum: 'run, read, edit, web, mcp, agent, other, took, changed',
  info: 'env, cloud, pc, container, ctx, ctxD, conn, connN, plugN, out, outNone, outNew, more, less',
  handoff: 'go, busy, none, ready, intro, idle, prompt',
  local: 'title, hint, auto, autoD, autoOff, kept, keptD, keptNone, mark, note, moved, notMoved, returning, notBack, sendBack, moveHere, deleteAsk',
  place: 'head, computerTag, computerD, cloudTag, cloudD, cloud, computer, newCloud, newComputer, fixedCloud, fixedComputer',
  perm: 'askCloud, askCloud.d, mode, skip, exec, all, mode.d, net, deny, deny.d, folder, folder.d, net.d, netAdmin, netMine, hooks, hooks.d',
  act: 'title, allow, deny, orType, allowed, denied',
  up: 'add, wait, waiting, failed',
  cloud: 'disk, diskFree, title, hint, get, again, getting, ready, openLink, codePh, codeOk, codeAuto',
  attach: 'add, tooBig, note',
  upd: 'ready, now, cancel, working, failed, auto, cancelled, none',
  gen: 'autoUpdate, autoUpdate.d, lang, theme, theme.system, theme.light, theme.dark, keep, keep.d, privacy, privacy.d, privacy.open, auto, auto.d, quota, quota.d, editor, editor.hint',
  greet: 'morning, afternoon, evening',
  folder: 'pick, none',
  conv: 'newShort, on, untitled, none, archive, rename, deleteBtn, renameAsk, pin, unpin, unarchive, delete, deleteAsk, deleteRunning',
  dlg: 'ok',
  msg: 'copy, copied, redo, retry, more, less, speak, stop',
  rewind: 'note, cancel',
  todo: 'head',
  account: 'no',
  export: 'button, saved, failed, you, claude, folder, at, fmt, full, raw, help, thinking, result, fullNote, fullSuffix, html, copy, copied',
  refine: 'btn, title, busy, clear, missing, undo, failed',
  agent: 'line',
  effort: 'default, low, medium, high, xhigh, max, title',
  resets: 'title, one, until, left, use, notNow, askTitle, askBody, done, no.already_used, no.not_limited, no.cooldown, no.ineligible, no.other',
  locked: 'title',
  ask: 'title, exec, write, allow, deny, left, allowed, denied',
  set: 'mcp, general, connection, permissions, notify, display, shortcuts, subscription, support, claude, instructions, account, backup, usage, default, on, off, saved, saving, plugins, snippets, schedules',
  sub: 'title, loading, ends, endsD, left, ended, noEnd, renew, renewD, opening, opened, invOpened, bought, none, month1, months, until, held, review, plan, planD, upgrade, upgradeD, invoice',
  tk: 'title, hint, subject, textPh, send, sending, empty, mine, none, open, closed, answered, waiting, new, back, support, me, closedD, replyPh, reply, close, closeAsk',
  lb: 'hint, folder, none, change, keep, keepD, nowT, now, working, last, never, empty, restore, restoring, restoreTitle, restoreBody, restored',
  pm: 'title, manual, manualD, auto, autoD',
  ntf: 'enabled, enabled.d, sound, chime, chime.d, done, failed, approval, question, question.d, questionBody, connection, doneBody, failedBody, approvalBody, connBody',
  stat: 'tokens, time, requests, input, output, cacheRead, cacheWrite, cost, turns, steps',
  ed: 'system, failed',
  find: 'ph, none',
  quote: 'btn',
  cc: 'intro, offline, mayNot',
  inst: 'title, d, save, ph',
  tok: 'title, hint, make, have, ends, pasteTitle, pasteHint, save, bad',
  plug: 'title, hint, mine, none, other, remove, find, search, go, nothing, install, installed, working',
  acct: 'status, in, out, logout, data, deleteAll, deleteAllAsk, deleteAllHint, deletedAll, deletedKept, askSent, byAdmin, askAdmin, plan, org, orgId, until, loginEnds, loginSoon, loginGone, noEnd, renews, billing',
  use: 'title, hint, cost, requests, input, cacheRead, output, hit, budget, of, none',
  err: 'busy, serverBusy, locked, paused, budget, noSuch, notConnected, stoppedByUser, noSignIn',
  snip: 'intro, none, name, text, add',
  help: 'title, send, newline, stop, last, slash, at, snip, editor, click',
  steps: 'toggle',
  ckpt: 'also, only, title, ask, go, done, partly',
  wt: 'new, made, failed',
  sched: 'intro, none, name, text, daily, weekdays, anyFolder, now, add, default, on, last, started',
  shop: 'title, intro, order, ask, line, pending, done, refused, renew',
};

const ALL_KEYS = Object.entries(KEYS_BY_PREFIX).flatMap(([prefix, names]) => names.split(', ').map((name) => `${prefix}.${name}`));

function loadTexts() {
  const root = { lang: '' };
  const context = vm.createContext({ document: { documentElement: root } });
  const code = fs.readFileSync(path.join(UI, 'i18n.js'), 'utf8');
  vm.runInContext(`${code}\n;globalThis.__texts = { STRINGS, t, setLang, locale, serverText };`, context, { filename: 'i18n.js' });
  return { ...context.__texts, root };
}

const placeholders = (text) => (text.match(/\{[A-Za-z0-9_]+\}/g) || []).sort();

test('the key list has 799 distinct keys', () => {
  assert.equal(ALL_KEYS.length, 799);
  assert.equal(new Set(ALL_KEYS).size, 799);
});

test('every key has a text in Chinese, French and English, and there are no others', () => {
  const { STRINGS } = loadTexts();
  assert.deepEqual(Object.keys(STRINGS).sort(), ['en', 'fr', 'zh']);
  for (const lang of ['zh', 'fr', 'en']) {
    const table = STRINGS[lang];
    const missing = ALL_KEYS.filter((key) => typeof table[key] !== 'string');
    assert.deepEqual(missing, [], `${lang} lacks keys`);
    const extra = Object.keys(table).filter((key) => !ALL_KEYS.includes(key));
    assert.deepEqual(extra, [], `${lang} has keys no screen uses`);
    const empty = ALL_KEYS.filter((key) => table[key].trim() === '');
    assert.deepEqual(empty, [], `${lang} has empty texts`);
  }
});

test('a key holds the same placeholders in every language', () => {
  const { STRINGS } = loadTexts();
  const differing = ALL_KEYS.filter((key) => {
    const english = JSON.stringify(placeholders(STRINGS.en[key]));
    return JSON.stringify(placeholders(STRINGS.zh[key])) !== english || JSON.stringify(placeholders(STRINGS.fr[key])) !== english;
  });
  assert.deepEqual(differing, []);
});

test('texts are plain text, never markup', () => {
  const { STRINGS } = loadTexts();
  for (const lang of ['zh', 'fr', 'en']) {
    const marked = ALL_KEYS.filter((key) => /<\/?[A-Za-z!]|&[#A-Za-z0-9]+;/.test(STRINGS[lang][key]));
    assert.deepEqual(marked, [], `${lang} texts holding markup`);
  }
});

test('only the four joined texts begin or end with a blank, and not in Chinese', () => {
  const { STRINGS } = loadTexts();
  const joined = { 'q.multi': 'start', 'q.answered': 'end', 'cc.mayNot': 'end', 'export.fullSuffix': 'start' };
  for (const lang of ['zh', 'fr', 'en']) {
    for (const key of ALL_KEYS) {
      const text = STRINGS[lang][key];
      const starts = /^\s/.test(text);
      const ends = /\s$/.test(text);
      const wanted = lang === 'zh' ? null : joined[key] || null;
      assert.equal(starts, wanted === 'start', `${lang} ${key} leading blank`);
      assert.equal(ends, wanted === 'end', `${lang} ${key} trailing blank`);
    }
  }
});

// Latin words that a Chinese text may hold: names, commands and file names the owner types or sees
// as they are.
const LATIN_IN_CHINESE = new Set([
  'Claude', 'Code', 'Desktop', 'QV', 'Rozaz', 'MCP', 'Unity', 'uvx', 'python', 'server', 'py', 'http', 'mcp',
  'Fable', 'Haiku', 'Anthropic', 'Git', 'git', 'Markdown', 'HTML', 'JSONL', 'CLAUDE', 'md', 'claude', 'settings',
  'json', 'PreToolUse', 'PostToolUse', 'setup', 'token', 'model', 'opus', 'sonnet', 'haiku', 'default', 'compact',
  'qavo1', 'test1', 'review', 'Esc', 'Enter', 'ID', 'MB', 'zip',
]);

test('the Chinese table leaves no English behind', () => {
  const { STRINGS } = loadTexts();
  const stray = [];
  for (const key of ALL_KEYS) {
    const text = STRINGS.zh[key].replace(/\{[A-Za-z]+\}/g, '');
    for (const word of text.match(/(?<![A-Za-z0-9])[A-Za-z][A-Za-z0-9]*/g) || []) {
      if (!LATIN_IN_CHINESE.has(word)) stray.push(`${key}: ${word}`);
    }
    if (!/[\u3400-\u9fff]/.test(text) && !['model.fable', 'look.cloud', 'proj.cloud', 'place.cloud', 'export.claude', 'set.claude', 'use.of'].includes(key)) {
      stray.push(`${key}: no Chinese at all`);
    }
  }
  assert.deepEqual(stray, []);
});

test('the French table leaves no English behind', () => {
  const { STRINGS } = loadTexts();
  // Words that French and English write alike.
  const same = new Set([
    'plan.chip', 'q.question', 'model.fable', 'quota.short5', 'look.cloud', 'disp.standard', 'side.conversations',
    'rail.chats', 'proj.cloud', 'local.keptD', 'place.cloud', 'perm.mode', 'attach.note', 'dlg.ok', 'export.claude',
    'effort.title', 'set.notify', 'set.claude', 'set.instructions',
  ]);
  const untranslated = ALL_KEYS.filter((key) => !same.has(key) && STRINGS.fr[key] === STRINGS.en[key]);
  assert.deepEqual(untranslated, []);
  // English-only words that would betray a text left untranslated.
  const english = /\b(the|and|with|your|this|please|click|folder|which|when|from|been|there)\b/;
  const leaky = ALL_KEYS.filter((key) => english.test(STRINGS.fr[key].replace(/[~./][\w./-]+/g, '')));
  assert.deepEqual(leaky, []);
});

test('English texts are the ones the screens give', () => {
  const { STRINGS } = loadTexts();
  const cases = {
    'app.error': 'error — retrying',
    'conv.deleteAsk': 'Delete the conversation “{n}”? Its history goes too; this cannot be undone.',
    'err.busy': '{n} conversations are already working (your limit); wait for one or stop it first.',
    'q.multi': ' (pick any)',
    'q.answered': '✓ Answered: ',
    'export.fullSuffix': ' (full)',
    'skill.use': 'Use the "{n}" skill.',
    'local.deleteAsk': 'Delete "{n}"? It exists on this computer only: this cannot be undone.',
    'slash.model': 'Switch model: /model opus | sonnet | haiku | default',
    'ntf.approvalBody': 'Claude wants to {what} and waits for you',
    'panel.undoLater': '{p} was changed {n} more time(s) after this. Undoing this change puts the file back as it was before it: the later changes are undone too. Go on?',
    'sched.started': 'Scheduled task “{n}” started',
  };
  for (const [key, text] of Object.entries(cases)) assert.equal(STRINGS.en[key], text, key);
});

test('t looks up the current language, then English, then the key itself', () => {
  const texts = loadTexts();
  const { STRINGS, t, setLang } = texts;
  STRINGS.en['test.onlyEnglish'] = 'only in English';
  STRINGS.fr['test.emptyFrench'] = '';
  STRINGS.en['test.emptyFrench'] = 'not empty in English';
  setLang('fr');
  const cases = [
    ['dlg.ok', undefined, 'OK'],
    ['sw.cancel', undefined, 'Annuler'],
    ['test.onlyEnglish', undefined, 'only in English'],
    ['test.emptyFrench', undefined, ''],
    ['no.such.key', undefined, 'no.such.key'],
    ['no.such {n}', { n: 3 }, 'no.such 3'],
  ];
  for (const [key, vars, expected] of cases) assert.equal(t(key, vars), expected, key);
});

test('t fills placeholders one entry after another', () => {
  const { t, setLang } = loadTexts();
  setLang('en');
  const cases = [
    ['conv.deleteAsk', { n: 'x' }, 'Delete the conversation “x”? Its history goes too; this cannot be undone.'],
    ['err.busy', undefined, '{n} conversations are already working (your limit); wait for one or stop it first.'],
    ['err.busy', {}, '{n} conversations are already working (your limit); wait for one or stop it first.'],
    ['ckpt.ask', { n: 4, f: 2 }, 'The 4 changes made after it will be undone, in 2 files:'],
    ['ckpt.ask', { n: 4 }, 'The 4 changes made after it will be undone, in {f} files:'],
    ['ckpt.ask', { n: '{f}', f: 'two' }, 'The two changes made after it will be undone, in two files:'],
    ['ckpt.ask', { f: '{n}', n: 'one' }, 'The one changes made after it will be undone, in one files:'],
    ['panel.lines', { n: 12, unused: 'x' }, '12 lines'],
    ['panel.lines', { n: 2.5 }, '2.5 lines'],
    ['panel.lines', { n: 7.0 }, '7 lines'],
    ['panel.lines', { n: '$&' }, '$& lines'],
    ['shop.line', { n: 30, p: '€9' }, '30 days · €9'],
    ['{n}{n} and {n}', { n: 'ab' }, 'abab and ab'],
  ];
  for (const [key, vars, expected] of cases) assert.equal(t(key, vars), expected, `${key} ${JSON.stringify(vars)}`);
});

test('a text filled many times follows the language, a changed text and another first placeholder', () => {
  const { STRINGS, t, setLang } = loadTexts();
  setLang('en');
  assert.equal(t('panel.lines', { n: 3 }), '3 lines');
  setLang('fr');
  assert.equal(t('panel.lines', { n: 3 }), STRINGS.fr['panel.lines'].replace('{n}', '3'));
  STRINGS.fr['panel.lines'] = '{x} et {n} lignes';
  assert.equal(t('panel.lines', { n: 3 }), '{x} et 3 lignes');
  assert.equal(t('panel.lines', { x: '{n}', n: 3 }), '3 et 3 lignes');
  assert.equal(t('panel.lines', { n: 4 }), '{x} et 4 lignes');
});

test('setLang keeps a known language and falls back to Chinese, and locale follows', () => {
  const { setLang, locale, t, root } = loadTexts();
  const cases = [
    ['fr', 'fr-FR', 'Annuler'],
    ['en', 'en-GB', 'Cancel'],
    ['zh', 'zh-CN', '取消'],
    ['de', 'zh-CN', '取消'],
    ['', 'zh-CN', '取消'],
    [undefined, 'zh-CN', '取消'],
    ['toString', 'zh-CN', '取消'],
  ];
  for (const [lang, expected, cancel] of cases) {
    setLang(lang);
    assert.equal(locale(), expected, String(lang));
    assert.equal(root.lang, expected, String(lang));
    assert.equal(t('sw.cancel'), cancel, String(lang));
  }
});
