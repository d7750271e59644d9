// The main script of the page: the calls into the shell, the small page helpers, the owner's
// preferences and looks, the page's own dialogs, the connection, the switches handed to the
// shell, notifications, consent questions, the update notice, usage and quota, and the start.
// Later sections of this script build on these globals.
'use strict';

// ---------- the shell's page interface ----------
// The window injects one global object before any script of the page runs: invoke(cmd, args)
// answers a promise of the command's result (rejected with the error text), listen(name,
// handler) calls the handler with each event ({payload}) and answers a promise of an
// unlisten function, version() answers the application's version.
const SHELL = window.__QV_SHELL__ || null;

function invoke(cmd, args) {
  if (!SHELL) return Promise.reject('the page runs outside the QV Rozaz window');
  try {
    return Promise.resolve(SHELL.invoke(cmd, args || {}));
  } catch (error) {
    return Promise.reject(String(error && error.message ? error.message : error));
  }
}

function listen(name, handler) {
  if (!SHELL) return Promise.resolve(() => {});
  try {
    return Promise.resolve(SHELL.listen(name, handler));
  } catch (error) {
    return Promise.reject(String(error && error.message ? error.message : error));
  }
}

// ---------- page helpers ----------
function E(id) {
  return document.getElementById(id);
}

// A new element; `html` is only ever markup the page built itself from escaped parts.
function el(tag, cls, html) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (html !== undefined && html !== null) node.innerHTML = html;
  return node;
}

function escHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function isMac() {
  return String(navigator.platform || '').toLowerCase().includes('mac');
}

// Local storage may be refused (a locked profile, a full disk): a failed read is no entry and a
// failed write is dropped, so the page always starts.
function storeGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (error) {
    return null;
  }
}

function storeSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    // Nothing to do: the value is simply not kept.
  }
}

// The local date as YYYY-MM-DD; the once-a-day reminders and the scheduled tasks key on it.
function dayKey(date) {
  const day = date || new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${day.getFullYear()}-${two(day.getMonth() + 1)}-${two(day.getDate())}`;
}

function todayKey() {
  return dayKey(new Date());
}

// A client message for the server, through the shell's session.
function sendMsg(msg) {
  return invoke('control', { msg });
}

// ---------- fixed values ----------
// The service's default server: where a new installation connects and where short invite codes
// go. The release build's operator sets the host and its certificate fingerprint; until then the
// fingerprint matches no certificate, so nothing is trusted by mistake.
const DEFAULT_PIN = '0000000000000000000000000000000000000000000000000000000000000000';
const HOME_SERVER = { u: 'wss://connect.qvrozaz.invalid:8443', p: DEFAULT_PIN };
// The company's notice board; empty in this version, so nothing is fetched.
const HOME_NOTICES = '';

const STAT_FIELDS = ['tokens', 'time', 'requests', 'input', 'output', 'cacheRead', 'cacheWrite', 'cost'];
const BAR_FIELDS = ['turns', 'steps', 'tokens', 'cost'];

const ACTIONS = ['newSession', 'find', 'settings', 'toggleSide', 'togglePanel', 'zoomIn', 'zoomOut', 'zoomReset', 'help'];
const KEY_DEFAULTS = {
  newSession: 'Mod+KeyN',
  find: 'Mod+KeyF',
  settings: 'Mod+Comma',
  toggleSide: 'Mod+KeyB',
  togglePanel: 'Mod+KeyJ',
  zoomIn: 'Mod+Equal',
  zoomOut: 'Mod+Minus',
  zoomReset: 'Mod+Digit0',
  help: 'Mod+Slash',
};

const ACCENTS = ['#e5702a', '#2563eb', '#7c3aed', '#0d9488', '#16a34a', '#db2777', '#dc2626', '#64748b'];

// Whole styles applied in one click; each switch can still be changed on its own afterwards.
const LOOKS = {
  cloud: { rail: false, tabsOn: false, projList: false, accent: '', theme: 'dark' },
  official: { rail: false, tabsOn: false, projList: false, accent: '', glass: false },
  workbench: { rail: true, tabsOn: true, projList: true, accent: '#2563eb', glass: false },
  starry: { rail: true, tabsOn: true, projList: true, accent: '#60a5fa', theme: 'dark' },
};
const DARK_LOOKS = ['starry', 'cloud'];

// ---------- page state shared by the screens ----------
// The settings screen, the conversation view and the account tab fill these; the connection,
// usage and update code below read them.
//
// The code below calls into screens that other sections and scripts provide, each only when it
// exists, so the page works whichever of them are present: add (a note in the conversation),
// showGreeting (the greeting of an empty conversation), newConversation, drawList, drawRail,
// drawSessionBar, drawFolderChip, closeMenu, openSettings and renderSettings (the settings
// screen, with the flags below), subRefresh and forgetBilling (the subscription), backupDaily,
// localSync, convCloud and drawPlace.
let settingsOpen = false; // the settings screen shows
let currentTab = ''; // its tab
let settingsError = ''; // its error line
let current = null; // the open conversation's id
let sessions = []; // the conversation list, as the server last sent it
let account = null; // the assistant sign-in state of the last "account" event
let acctBusy = false; // an account action is on its way
let cloudCode = ''; // the sign-in code typed on the account tab
let shop = null; // the shop's plans, from the answer to "shop_get"
let lastUsage = null; // the last usage figures of the connected account

function settingsShows(tab) {
  return settingsOpen && (tab === undefined || currentTab === tab);
}

function redrawSettings(tab) {
  if (settingsShows(tab) && typeof renderSettings === 'function') renderSettings();
}

function openSettingsOn(tab) {
  if (typeof openSettings === 'function') openSettings(tab);
}

// A note in the conversation: "note" tells, "note warn" warns, "note err" reports a failure.
// The text is always set as text.
function addNote(text, cls) {
  const node = el('div', cls || 'note');
  node.textContent = text;
  if (typeof add === 'function') add(node);
  else if (E('msgs')) E('msgs').appendChild(node);
  return node;
}

// ---------- preferences ----------
function defaults() {
  return {
    lang: 'zh',
    theme: 'system',
    keepRunning: false,
    autoConnect: true,
    quotaNearComposer: false,
    connections: [{ id: 'c1', name: 'QV Rozaz', url: HOME_SERVER.u, pin: HOME_SERVER.p, root: '' }],
    active: 'c1',
    wait: 15,
    connected: false,
    consent: 'skip',
    net: true,
    notify: { enabled: true, sound: true, chime: true, done: true, failed: true, approval: true, question: true, connection: true },
    view: 'standard',
    stats: { enabled: false, fields: { tokens: true, time: true, requests: true } },
    sessionBar: { enabled: false, fields: { turns: true, steps: true, tokens: true, cost: true } },
    shortcuts: { enabled: true, keys: {} },
    model: '',
    effort: '',
    zoom: 1,
    autoUpdate: true,
    pinned: [],
    editor: 'vscode',
    mcp: [],
    folders: [],
    lastFolder: '',
    panel: false,
    panelWidth: 400,
    snippets: [],
    codeWrap: false,
    hooks: false,
    schedules: [],
  };
}

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function parseJson(text) {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch (error) {
    return undefined;
  }
}

// The choices of an earlier version, kept in separate entries, taken over once.
function legacyPrefs() {
  const prefs = defaults();
  const old = parseJson(storeGet('qavo-conn'));
  if (isRecord(old)) {
    const first = prefs.connections[0];
    if (typeof old.url === 'string' && old.url) first.url = old.url;
    first.pin = typeof old.pin === 'string' && old.pin ? old.pin : DEFAULT_PIN;
    if (typeof old.root === 'string') first.root = old.root;
    prefs.connected = Boolean(old.auto);
  }
  prefs.consent = storeGet('qavo-consent') || 'skip';
  prefs.net = storeGet('qavo-net') !== 'off';
  prefs.model = storeGet('qavo-model') || '';
  prefs.effort = storeGet('qavo-effort') || '';
  return prefs;
}

function loadPrefs() {
  const stored = parseJson(storeGet('qavo-prefs'));
  const record = isRecord(stored) ? stored : legacyPrefs();
  const base = defaults();
  for (const [field, value] of Object.entries(base)) {
    if (!(field in record)) record[field] = value;
  }
  // Records merge one level deep, so a switch added by a later version gets its default.
  for (const field of ['notify', 'stats', 'sessionBar', 'shortcuts']) {
    record[field] = { ...base[field], ...(isRecord(record[field]) ? record[field] : {}) };
  }
  // Every screen needs an active connection to read; a record without any gets the default one.
  if (!Array.isArray(record.connections) || !record.connections.some(isRecord)) record.connections = base.connections;
  record.connections = record.connections.filter(isRecord);
  if (!Array.isArray(record.folders)) record.folders = [];
  if (!record.look) {
    record.themeBefore = record.theme;
    record.look = 'cloud';
    record.theme = 'dark';
    prefs = record;
    savePrefs();
  }
  const conn = record.connections.find((c) => c.id === record.active) || record.connections[0];
  if (conn.root && !record.folders.includes(conn.root)) record.folders.unshift(conn.root);
  if (!record.lastFolder && record.folders.length) record.lastFolder = record.folders[0];
  return record;
}

function savePrefs() {
  storeSet('qavo-prefs', JSON.stringify(prefs));
}

function activeConn() {
  return prefs.connections.find((c) => c.id === prefs.active) || prefs.connections[0];
}

// ---------- looks ----------
function setLook(name) {
  if (!Object.prototype.hasOwnProperty.call(LOOKS, name)) return;
  const wasDark = DARK_LOOKS.includes(prefs.look);
  const toDark = DARK_LOOKS.includes(name);
  if (toDark && !wasDark) prefs.themeBefore = prefs.theme;
  if (!toDark && wasDark) {
    if (prefs.themeBefore) prefs.theme = prefs.themeBefore;
    delete prefs.themeBefore;
  }
  prefs.look = name;
  Object.assign(prefs, LOOKS[name]);
  savePrefs();
  applyLook();
  if (typeof drawRail === 'function') drawRail();
  if (typeof drawList === 'function') drawList();
}

function applyLook() {
  setLang(prefs.lang);
  document.documentElement.setAttribute('data-theme', prefs.theme || 'system');
  applyAccent();
  applyGlass();
  const zoom = Number(prefs.zoom);
  document.documentElement.style.zoom = String(Number.isFinite(zoom) && zoom >= 0.6 && zoom <= 2 ? zoom : 1);
  if (document.body) document.body.classList.toggle('wrapcode', Boolean(prefs.codeWrap));
  applyI18n();
  // The quota box is drawn from keys, not from marked elements.
  drawQuota();
}

function applyAccent() {
  const style = document.documentElement.style;
  for (const name of ['--accent', '--accentfg', '--accentsoft']) style.removeProperty(name);
  const accent = prefs.accent;
  if (typeof accent !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(accent)) return;
  const channel = (hex) => {
    const c = parseInt(hex, 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = 0.2126 * channel(accent.slice(1, 3)) + 0.7152 * channel(accent.slice(3, 5)) + 0.0722 * channel(accent.slice(5, 7));
  style.setProperty('--accent', accent);
  style.setProperty('--accentfg', luminance > 0.4 ? '#1b1a18' : '#ffffff');
  style.setProperty('--accentsoft', accent + '1f');
}

function applyGlass() {
  const body = document.body;
  body.classList.toggle('starry', prefs.look === 'starry');
  body.classList.toggle('cloud', prefs.look === 'cloud');
  body.classList.toggle('glass', prefs.look === 'starry' || (isMac() && Boolean(prefs.glass)));
  const opacity = Number(prefs.glassOp) || 78;
  document.documentElement.style.setProperty('--glassop', Math.min(100, Math.max(40, opacity)) + '%');
}

let prefs = defaults();
prefs = loadPrefs();

applyLook();

// ---------- page dialogs ----------
// At most one dialog exists at a time. The webview's own prompt() does nothing, so every
// question of the page goes through these; each answers a promise settled when it closes.

let openDialog = null;

// Closes the open dialog, settling its promise with `value`. A dialog that another one
// replaces, or whose backdrop someone else removed, settles as cancelled (null), so that no
// caller waits for ever.
function closeDialog(value) {
  if (openDialog) openDialog.finish(value === undefined ? null : value);
}

const TEXT_FIELDS = 'input:not([type]), input[type="text"], input[type="search"], input[type="url"], '
  + 'input[type="email"], input[type="password"], input[type="number"], input[type="tel"], textarea';

function dialog(title, body, buttons) {
  closeDialog(null);
  // Richer dialogs of other screens share the backdrop class and the one-at-a-time rule.
  for (const stray of document.querySelectorAll('.dlgback')) stray.remove();

  return new Promise((resolve) => {
    const back = el('div', 'dlgback');
    const box = el('div', 'dlg');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const head = el('b');
    head.textContent = title === undefined || title === null ? '' : String(title);
    const holder = el('div', 'dlgbody');
    if (body) holder.appendChild(body);
    const row = el('div', 'row');
    row.appendChild(el('div', 'grow'));

    let watcher = null;
    const current = {
      back,
      finish(value) {
        if (openDialog !== current) return;
        openDialog = null;
        if (watcher) watcher.disconnect();
        back.remove();
        resolve(value);
      },
    };

    for (const [label, cls, value] of buttons || []) {
      const button = el('button', cls);
      button.type = 'button';
      button.textContent = label;
      button.addEventListener('click', () => current.finish(value));
      row.appendChild(button);
    }

    box.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      current.finish(null);
    });

    box.append(head, holder, row);
    back.appendChild(box);
    openDialog = current;
    document.body.appendChild(back);

    watcher = new MutationObserver(() => {
      if (!back.isConnected) current.finish(null);
    });
    watcher.observe(document.body, { childList: true });

    const target = box.querySelector(TEXT_FIELDS) || row.querySelector('.primary') || row.querySelector('button');
    if (target) target.focus();
  });
}

function askText(title, value) {
  const field = el('input', 'full');
  field.type = 'text';
  field.value = value === undefined || value === null ? '' : String(value);
  field.addEventListener('keydown', (event) => {
    // Enter that ends an input-method composition only picks the characters.
    if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    const ok = field.closest('.dlg') && field.closest('.dlg').querySelector('.primary');
    if (ok) ok.click();
  });
  const answer = dialog(title, field, [[t('sw.cancel'), 'ghost', null], [t('dlg.ok'), 'primary', true]]);
  field.select();
  return answer.then((result) => (result === true ? field.value : null));
}

function askConfirm(question, okLabel, danger) {
  return dialog(question, null, [
    [t('sw.cancel'), 'ghost', false],
    [okLabel || t('dlg.ok'), danger ? 'danger' : 'primary', true],
  ]).then((result) => result === true);
}

function tell(text) {
  return dialog(text, null, [[t('dlg.ok'), 'primary', true]]);
}

// ---------- connection ----------
// The page's side of the device session: started and stopped through the shell, followed
// through the status events, with the connection log and the recent events a problem report
// carries.

let online = false; // the last status was "online"
let running = false; // the page believes a session runs in the shell
let paused = false; // the settings screen paused the session
let showServer = false; // the settings screen shows the server address and fingerprint
const logLines = [];
const recent = [];
const LOG_MAX = 500;
const RECENT_MAX = 300;
const RECENT_TEXT_MAX = 1500;

// A WebSocket address runs up to a blank, a quote or a closing bracket; a dotted IPv4 address may
// carry a port.
const SERVER_ADDRESS = /wss?:\/\/[^\s"')]*/g;
const IPV4_ADDRESS = /\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?/g;

function hideServer(text) {
  const word = t('conn.server');
  return String(text).replace(SERVER_ADDRESS, () => word).replace(IPV4_ADDRESS, () => word);
}

// Texts that open an account or a computer to whoever holds them: invite pairing texts,
// transfer codes, phone pairing links, sign-in links and tokens. The log and the recent events
// end up in problem reports, so these never reach them.
const HIDDEN = '[hidden]';
const SECRET_FIELDS = /("(?:code|url|login_url|token|svg|invite|link|pair_url)"\s*:\s*)"(?:[^"\\]|\\.)*"/g;
const PAIRING_TEXT = /qavo1\.[A-Za-z0-9_-]+/g;
const WEB_ADDRESS_TAIL = /(https?:\/\/[^\s"'?#)]*)[?#][^\s"')]*/g;
const SIGN_IN_TOKEN = /\bsk-[A-Za-z0-9_-]{16,}/g;

function hideSecrets(text) {
  return String(text)
    .replace(SECRET_FIELDS, (whole, head) => `${head}"${HIDDEN}"`)
    .replace(PAIRING_TEXT, `qavo1.${HIDDEN}`)
    .replace(WEB_ADDRESS_TAIL, (whole, address) => `${address}?${HIDDEN}`)
    .replace(SIGN_IN_TOKEN, HIDDEN);
}

// The kinds whose whole text is a secret for the owner's eyes only.
const SECRET_KINDS = ['event:transfer_code', 'event:mobile_pair'];

function line(text) {
  logLines.push(hideServer(hideSecrets(text)));
  if (logLines.length > LOG_MAX) logLines.splice(0, logLines.length - LOG_MAX);
  const view = E('connlog');
  if (view && view.isConnected) {
    view.textContent = logLines.join('\n');
    view.scrollTop = view.scrollHeight;
  }
}

function logRecent(kind, text) {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const time = `${two(now.getUTCHours())}:${two(now.getUTCMinutes())}:${two(now.getUTCSeconds())}`;
  let shown = String(text === undefined || text === null ? '' : text);
  if (SECRET_KINDS.includes(kind)) {
    // Keep the conversation prefix the router writes before the text, drop the rest.
    const blank = shown.indexOf(' ');
    shown = (blank >= 0 ? shown.slice(0, blank + 1) : '') + HIDDEN;
  }
  shown = hideServer(hideSecrets(shown)).slice(0, RECENT_TEXT_MAX);
  recent.push(`${time} ${kind} ${shown}`);
  if (recent.length > RECENT_MAX) recent.splice(0, recent.length - RECENT_MAX);
}

window.addEventListener('error', (event) => {
  logRecent('script-error', `${event.message} @ ${event.filename}:${event.lineno}`);
});
window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  logRecent('script-error', reason && reason.stack ? reason.stack : String(reason));
});

// ---------- invites ----------
const SHORT_INVITE = /^([A-Za-z0-9]{4})-?([A-Za-z0-9]{4})$/;
const WS_ADDRESS = /^wss?:\/\//;

// {u, p, c} for a valid invite, false for a pairing text that is cut or garbled, null for text
// that is no invite at all.
function parseInvite(text) {
  const value = String(text === undefined || text === null ? '' : text);
  const short = SHORT_INVITE.exec(value);
  if (short) return { u: HOME_SERVER.u, p: HOME_SERVER.p, c: `${short[1]}-${short[2]}`.toUpperCase() };
  if (!value.startsWith('qavo1.')) return null;
  try {
    let base64 = value.slice(6).replace(/-/g, '+').replace(/_/g, '/');
    while (base64.length % 4) base64 += '=';
    const binary = atob(base64);
    const bytes = Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
    const record = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    if (!isRecord(record) || typeof record.u !== 'string' || typeof record.c !== 'string') return false;
    if (!WS_ADDRESS.test(record.u)) return false;
    return { u: record.u, p: typeof record.p === 'string' ? record.p : '', c: record.c };
  } catch (error) {
    return false;
  }
}

// The owner's words for the server's refusal of an invite.
function inviteWhy(detail) {
  const text = String(detail || '');
  let match = /already used on (.+?), by employee (.+)$/.exec(text);
  if (match) return t('inv.usedBy', { d: match[1], n: match[2] });
  match = /already used on (\S+?)[,;.]?(?:\s|$)/.exec(text);
  if (match) return t('inv.used', { d: match[1] });
  if (text.includes('no such invite')) return t('inv.unknown');
  const expired = text.indexOf('this invite expired');
  if (text.includes('invite expired on') && expired >= 0) return serverText(text.slice(expired));
  return t('inv.refused');
}

// ---------- starting and stopping ----------
// The shell takes the connect wait as a whole number of seconds; a typed fraction is rounded.
function waitSeconds() {
  const wait = Number(prefs.wait);
  if (!Number.isFinite(wait) || wait <= 0) return 15;
  return Math.max(1, Math.round(wait));
}

const trimmed = (value) => (typeof value === 'string' ? value.trim() : '');

async function connect() {
  const conn = activeConn();
  lastUsage = null;
  drawQuota();
  if (!conn.url || conn.url === 'wss://') {
    line(t('conn.needInvite'));
    redrawSettings();
    return;
  }
  try {
    await invoke('start', {
      url: trimmed(conn.url),
      invite: conn.invite || '',
      root: trimmed(conn.root),
      pin: trimmed(conn.pin),
      wait: waitSeconds(),
      profile: conn.profile || '',
    });
    running = true;
    paused = false;
    prefs.connected = true;
    if (conn.invite) conn.pending = conn.invite;
    delete conn.invite;
    delete conn.inviteText;
    savePrefs();
  } catch (error) {
    const text = String(error);
    line('start: ' + text);
    if (text.includes('already running')) running = true;
  }
  redrawSettings();
}

async function disconnect() {
  prefs.connected = false;
  savePrefs();
  try {
    await invoke('stop');
  } catch (error) {
    // The page shows the session stopped all the same.
  }
  running = false;
  setStatus('stopped');
}

async function reconnect() {
  await disconnect();
  await connect();
}

// ---------- states ----------
const STATES = {
  online: ['ok', 'app.online'],
  connecting: ['warn', 'app.connecting'],
  offline: ['warn', 'app.reconnecting'],
  error: ['err', 'app.error'],
  paused: ['', 'app.paused'],
  stopped: ['', 'app.stopped'],
};

function setStatus(state) {
  const [dotClass, key] = Object.prototype.hasOwnProperty.call(STATES, state) ? STATES[state] : ['', 'app.offline'];
  E('dot').className = dotClass ? `dot ${dotClass}` : 'dot';
  const label = E('statelabel');
  label.setAttribute('data-i18n', key);
  label.textContent = t(key);

  const wasOnline = online;
  if (state === 'online' && !current && typeof showGreeting === 'function') showGreeting();
  online = state === 'online';
  if (online) onOnline();
  if (wasOnline && (state === 'offline' || state === 'error')) notify('connection', t('ntf.connBody'));
  if (typeof drawAccount === 'function') drawAccount();
  // An open settings screen was redrawn by the "online" handling already.
  if (!online) redrawSettings('connection');
}

// What every "online" asks for again: the conversation list, the shop's plans (for the renew
// link) and the limit resets; the account's sign-in state once a local day.
function onOnline() {
  const ignore = () => {};
  sendMsg({ t: 'chat_list' }).catch(ignore);
  sendMsg({ t: 'shop_get' }).catch(ignore);
  sendMsg({ t: 'limit_resets' }).catch(ignore);
  if (typeof subRefresh === 'function') subRefresh();
  const today = todayKey();
  if (storeGet('loginCheckDay') !== today) {
    storeSet('loginCheckDay', today);
    sendMsg({ t: 'account_get' }).catch(ignore);
  }
  if (typeof backupDaily === 'function') backupDaily();
  if (current) sendMsg({ t: 'chat_history', session: current }).catch(ignore);
  redrawSettings();
}

// ---------- status events ----------
const ANOTHER_SERVER = /another server: (qavo1\.[A-Za-z0-9_-]+)/;

function onStatusEvent(payload) {
  const text = String(payload === undefined || payload === null ? '' : payload);
  const parts = text.split('|');
  const state = parts[0];
  const detail = parts.length > 1 ? parts[1] : '';
  if (detail) line(detail);
  const conn = activeConn();

  if (state === 'stopped') running = false;
  if (state === 'online' && conn.needInvite) {
    delete conn.needInvite;
    savePrefs();
  }
  if (state === 'online' && (conn.pending || conn.prevProfile || conn.from)) {
    if (conn.pending) {
      const invites = Array.isArray(conn.invites) ? conn.invites : [];
      invites.push(conn.pending);
      conn.invites = invites.slice(-10);
    }
    delete conn.pending;
    delete conn.prevProfile;
    delete conn.from;
    savePrefs();
  } else if (state === 'error' && detail) {
    if (refused(conn, detail)) return;
  }
  setStatus(state);
}

// The server's refusals of an invite or of this computer. True when the event ends here (the
// state is not shown).
function refused(conn, detail) {
  if (detail.includes('unknown device — this invite is for another server')) {
    const named = ANOTHER_SERVER.exec(detail);
    const invite = named ? parseInvite(named[1]) : null;
    if (invite && invite.u !== conn.url) {
      conn.url = invite.u;
      conn.pin = invite.p || '';
      conn.invite = invite.c;
      delete conn.pending;
      savePrefs();
      line(t('inv.moved'));
      reconnect();
      return true;
    }
  }
  if (detail.includes('invite is required to register') && !conn.from) {
    const first = !conn.needInvite;
    conn.needInvite = true;
    savePrefs();
    disconnect();
    if (first) {
      line(t('conn.lost'));
      openSettingsOn('connection');
      tell(t('conn.lost'));
    } else {
      redrawSettings();
    }
    return true;
  }
  if (detail.includes('unknown device') && conn.from) {
    const back = conn.from;
    prefs.connections = prefs.connections.filter((c) => c !== conn);
    if (!prefs.connections.length) prefs.connections = defaults().connections;
    savePrefs();
    const why = `${inviteWhy(detail)} ${t('sw.backTo')}`;
    line(why);
    tell(why);
    const target = prefs.connections.find((c) => c.id === back) || prefs.connections[0];
    if (typeof switchAccount === 'function') switchAccount(target.id);
    return false;
  }
  if (detail.includes('unknown device') && conn.profile) {
    conn.profile = conn.prevProfile || '';
    delete conn.prevProfile;
    delete conn.pending;
    savePrefs();
    const why = `${inviteWhy(detail)} ${t('conn.backTo')}`;
    line(why);
    if (settingsOpen) settingsError = why;
    reconnect();
    return false;
  }
  return false;
}

// The server's announced name for this account ("qavo-member").
function onMemberEvent(payload) {
  const record = parseJson(String(payload));
  if (!isRecord(record) || typeof record.name !== 'string' || !record.name) return;
  const conn = activeConn();
  if (record.name === conn.name) return;
  conn.name = record.name;
  savePrefs();
  if (typeof showGreeting === 'function' && !current) showGreeting();
  if (typeof drawAccount === 'function') drawAccount();
  redrawSettings();
}

// A new address for the server ("qavo-endpoint"), used from the next connection on.
function onEndpointEvent(payload) {
  const record = parseJson(String(payload));
  if (!isRecord(record) || typeof record.url !== 'string' || !WS_ADDRESS.test(record.url)) return;
  const conn = activeConn();
  if (record.url === conn.url) return;
  line(t('conn.moved'));
  conn.url = record.url;
  if (typeof record.pin === 'string' && record.pin) conn.pin = record.pin;
  savePrefs();
}

listen('qavo-log', (event) => line(event.payload));
listen('qavo-status', (event) => onStatusEvent(event.payload));
listen('qavo-member', (event) => onMemberEvent(event.payload));
listen('qavo-endpoint', (event) => onEndpointEvent(event.payload));

// ---------- network back ----------
// After the network returns, or after the computer slept (a 10 s tick that comes more than 30 s
// late), the shell has the session probe its link at once instead of waiting for its timers.
const WAKE_TICK_MS = 10000;
const WAKE_GAP_MS = 30000;
let lastTick = Date.now();

function networkBack() {
  invoke('network_back').catch(() => {});
}

window.addEventListener('online', networkBack);
setInterval(() => {
  const now = Date.now();
  if (now - lastTick > WAKE_GAP_MS) networkBack();
  lastTick = now;
}, WAKE_TICK_MS);

// ---------- the owner's switches, handed to the shell at load ----------
// The shell keeps no settings between runs: the page gives it the stored choices every time it
// loads, before the privacy notice is answered (none of them talks to the server).
let adminNet = true; // the server's policy on network use by commands

function mcpServers() {
  return (Array.isArray(prefs.mcp) ? prefs.mcp : []).filter((server) => isRecord(server) && !server.off);
}

function sendSwitches() {
  const ignore = () => {};
  invoke('set_consent', { mode: prefs.consent }).catch((error) => line('permissions: ' + error));
  invoke('set_hooks', { on: Boolean(prefs.hooks) }).catch(ignore);
  invoke('set_network', { allowed: Boolean(prefs.net) }).catch((error) => line('network: ' + error));
  invoke('set_consent_deny', { on: Boolean(prefs.denyAsk) }).catch(ignore);
  invoke('set_writes_in_folder', { on: Boolean(prefs.writesInFolder) }).catch(ignore);
  invoke('set_keep_running', { on: Boolean(prefs.keepRunning) }).catch(ignore);
  invoke('set_mcp', { servers: mcpServers() }).catch((error) => line('mcp: ' + error));
}

function onPolicyEvent(payload) {
  const record = parseJson(String(payload));
  if (!isRecord(record) || typeof record.network !== 'boolean') return;
  adminNet = record.network;
  redrawSettings('permissions');
}

// ---------- notifications and the chime ----------
const NOTIFY_KINDS = ['done', 'failed', 'approval', 'question', 'connection'];
const CHIME_GAP_MS = 3000;
let audio = null;
let chimedAt = 0;

function notify(kind, body) {
  const choice = prefs.notify;
  if (!choice.enabled || !NOTIFY_KINDS.includes(kind) || !choice[kind]) return;
  if (document.hasFocus()) return;
  // Done and failed rang the chime already; a second sound would only repeat it.
  const rang = Boolean(choice.chime) && (kind === 'done' || kind === 'failed');
  invoke('notify', { title: 'QV Rozaz', body: String(body), sound: Boolean(choice.sound) && !rang }).catch(() => {});
}

function chime(failed) {
  if (!prefs.notify.chime) return;
  const now = Date.now();
  if (chimedAt && now - chimedAt < CHIME_GAP_MS) return;
  chimedAt = now;
  try {
    if (!audio) audio = new AudioContext();
    if (audio.state === 'suspended') audio.resume().catch(() => {});
    const start = audio.currentTime + 0.02;
    const notes = failed ? [659.25, 440] : [659.25, 987.77];
    notes.forEach((frequency, index) => {
      const at = start + 0.14 * index;
      const tone = audio.createOscillator();
      const gain = audio.createGain();
      tone.type = 'sine';
      tone.frequency.value = frequency;
      gain.gain.setValueAtTime(0, at);
      gain.gain.linearRampToValueAtTime(0.18, at + 0.015);
      gain.gain.exponentialRampToValueAtTime(0.001, at + 0.45);
      tone.connect(gain);
      gain.connect(audio.destination);
      tone.start(at);
      tone.stop(at + 0.5);
    });
  } catch (error) {
    // No sound is no harm.
  }
}

// ---------- consent questions ----------
const CONSENT_SECONDS = 120;
// Control and direction-changing characters could make a command look like another one; they are
// shown escaped. Line breaks and tabs stay, the card shows them as they are.
const HIDDEN_CHARACTERS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function visibleSummary(text) {
  return String(text).replace(HIDDEN_CHARACTERS, (ch) => `\\u{${ch.charCodeAt(0).toString(16)}}`);
}

function onConsentEvent(payload) {
  const question = isRecord(payload) ? payload : parseJson(String(payload));
  if (!isRecord(question)) return;
  const tool = String(question.tool === undefined ? '' : question.tool);
  const summary = visibleSummary(question.summary === undefined ? '' : question.summary);
  const what = t(tool === 'exec' ? 'ask.exec' : 'ask.write');

  const card = el('div', 'ask');
  const head = el('b');
  head.textContent = t('ask.title', { what });
  const code = el('code', 'asksum');
  code.textContent = summary;
  const row = el('div', 'row');
  const allow = el('button', 'primary');
  allow.type = 'button';
  allow.textContent = t('ask.allow');
  const deny = el('button', 'danger');
  deny.type = 'button';
  deny.textContent = t('ask.deny');
  const left = el('span', 'askleft');
  row.append(allow, deny, el('div', 'grow'), left);
  card.append(head, code, row);

  let seconds = CONSENT_SECONDS;
  let timer = null;
  const showLeft = () => {
    left.textContent = t('ask.left', { s: seconds });
  };
  const answer = (allowed) => {
    if (timer === null) return;
    clearInterval(timer);
    timer = null;
    card.remove();
    invoke('consent_reply', { id: question.id, allow: allowed }).catch(() => {});
    line(t(allowed ? 'ask.allowed' : 'ask.denied', { tool, s: summary }));
  };
  allow.addEventListener('click', () => answer(true));
  deny.addEventListener('click', () => answer(false));
  timer = setInterval(() => {
    seconds -= 1;
    if (seconds <= 0) answer(false);
    else showLeft();
  }, 1000);
  showLeft();
  E('asks').appendChild(card);
  notify('approval', t('ntf.approvalBody', { what }));
}

// ---------- update notice ----------
const UPDATE_COUNTDOWN = 30;
let updTimer = null;

function appBusy() {
  const input = E('input');
  return sessions.some((session) => session && session.running) || Boolean(input && input.value.trim());
}

function stopUpdateCountdown() {
  if (updTimer !== null) clearInterval(updTimer);
  updTimer = null;
  E('updlater').hidden = true;
}

function setUpdateResult(text, cls) {
  const result = E('updres');
  result.className = cls ? `updres ${cls}` : 'updres';
  result.textContent = text;
}

function onUpdateEvent(payload) {
  const notice = parseJson(String(payload));
  if (!isRecord(notice)) return;
  E('updtitle').textContent = t('upd.ready', { v: notice.version, cur: notice.current });
  E('updnotes').textContent = typeof notice.notes === 'string' ? notice.notes : '';
  E('update').classList.add('show');
  const now = E('updnow');
  if (!notice.artifact) {
    stopUpdateCountdown();
    now.hidden = true;
    setUpdateResult(t('upd.none', { p: notice.platform }));
    return;
  }
  now.hidden = false;
  now.disabled = false;
  setUpdateResult('');
  if (!prefs.autoUpdate || appBusy() || updTimer !== null) return;
  let seconds = UPDATE_COUNTDOWN;
  E('updlater').hidden = false;
  setUpdateResult(t('upd.auto', { s: seconds }));
  updTimer = setInterval(() => {
    if (appBusy()) {
      stopUpdateCountdown();
      setUpdateResult('');
      return;
    }
    seconds -= 1;
    if (seconds <= 0) applyUpdate();
    else setUpdateResult(t('upd.auto', { s: seconds }));
  }, 1000);
}

async function applyUpdate() {
  stopUpdateCountdown();
  const now = E('updnow');
  now.disabled = true;
  setUpdateResult(t('upd.working'), 'hint');
  try {
    await invoke('apply_update');
  } catch (error) {
    now.disabled = false;
    setUpdateResult(t('upd.failed', { err: serverText(String(error)) }), 'hint status-err');
  }
}

E('updnow').addEventListener('click', () => applyUpdate());
E('updlater').addEventListener('click', () => {
  stopUpdateCountdown();
  setUpdateResult(t('upd.cancelled'));
});
// Typing stops a running countdown at once rather than at its next tick.
E('input').addEventListener('input', () => {
  if (updTimer !== null && appBusy()) {
    stopUpdateCountdown();
    setUpdateResult('');
  }
});

// ---------- notice board ----------
const NOTICE_PERIOD_MS = 10 * 60 * 1000;
let notices = [];

function takeNotices(answer) {
  const list = isRecord(answer) && Array.isArray(answer.notices) ? answer.notices : [];
  notices = [];
  for (const entry of list) {
    if (!isRecord(entry)) continue;
    if (entry.kind === 'seats') {
      notices.push({ id: `seats-${entry.free}`, seats: true, text: t('notice.seats', { n: entry.free, total: entry.total }) });
    } else if (isRecord(entry.text) && typeof entry.text.zh === 'string') {
      const text = typeof entry.text[LANG] === 'string' ? entry.text[LANG] : entry.text.zh;
      notices.push({ id: String(entry.id), at: Number(entry.at), text });
    }
  }
  drawNoticeBell();
}

function drawNoticeBell() {
  const seen = Array.isArray(prefs.seenNotices) ? prefs.seenNotices : [];
  E('noticebtn').hidden = notices.length === 0;
  E('ndot').hidden = !notices.some((notice) => !seen.includes(notice.id));
}

function showNotices() {
  const body = el('div', 'notices');
  if (!notices.length) {
    const none = el('div', 'hint');
    none.textContent = t('notice.none');
    body.appendChild(none);
  }
  for (const notice of notices) {
    const item = el('div', 'noticeitem');
    const when = el('div', 'hint');
    when.textContent = notice.seats ? t('notice.now') : new Date(notice.at * 1000).toLocaleDateString(locale());
    const text = el('div');
    text.textContent = notice.text;
    item.append(when, text);
    body.appendChild(item);
  }
  prefs.seenNotices = notices.map((notice) => notice.id);
  savePrefs();
  drawNoticeBell();
  return dialog(t('notice.title'), body, [[t('dlg.ok'), 'primary', true]]);
}

function fetchNotices() {
  if (!HOME_NOTICES) return;
  invoke('seats', { url: HOME_NOTICES }).then(takeNotices).catch(() => {});
}

E('noticebtn').addEventListener('click', () => showNotices());

sendSwitches();
listen('qavo-policy', (event) => onPolicyEvent(event.payload));
listen('qavo-consent', (event) => onConsentEvent(event.payload));
listen('qavo-update', (event) => onUpdateEvent(event.payload));
fetchNotices();
setInterval(fetchNotices, NOTICE_PERIOD_MS);

// ---------- usage, quota and limit resets ----------

// Counts: "1.23M", "45.6k" or the number. A count that would round up to the next unit is shown
// in it: 999,999 is "1.00M", never "1000.0k".
function tk(count) {
  const n = Number(count) || 0;
  if (n >= 1000000 || Math.round(n / 100) >= 10000) return (n / 1000000).toFixed(2) + 'M';
  if (n >= 1000 || Math.round(n) >= 1000) return (n / 1000).toFixed(1) + 'k';
  return String(n);
}

// Amounts in dollars: four decimals below one dollar, two from one up; an amount that rounds to a
// whole dollar is shown as one ("$1.00", never "$1.0000").
function usd(amount) {
  const c = Number(amount) || 0;
  if (c < 1 && Math.round(c * 10000) < 10000) return '$' + c.toFixed(4);
  return '$' + c.toFixed(2);
}

// Durations in milliseconds: "1m2s" from a minute, "1.5s" below. The whole duration is rounded
// once, so 119.6 s is "2m0s", never "1m60s", and 59.96 s is "1m0s", never "60.0s".
function secs(ms) {
  const n = Number(ms) || 0;
  if (Math.round(n / 100) >= 600) {
    const total = Math.round(n / 1000);
    return `${Math.floor(total / 60)}m${total % 60}s`;
  }
  return (Math.round(n / 100) / 10).toFixed(1) + 's';
}

const QUOTA_NAMES = {
  five_hour: 'quota.five',
  seven_day: 'quota.week',
  seven_day_overage_included: 'quota.fable',
  seven_day_oauth_apps: null,
};

function qname(name) {
  const key = Object.prototype.hasOwnProperty.call(QUOTA_NAMES, name) ? QUOTA_NAMES[name] : undefined;
  if (key === null) return null;
  if (key) return t(key);
  return t('quota.weekModel', { m: String(name).replace(/^seven_day_/, '') });
}

const nowSeconds = () => Date.now() / 1000;

// A window whose reset time has passed counts as empty until the server reports new figures with
// the next request.
function windowReset(quotaWindow) {
  const resetsAt = Number(quotaWindow.resets_at);
  return Number.isFinite(resetsAt) && resetsAt > 0 && resetsAt <= nowSeconds();
}

function windowPercent(quotaWindow) {
  if (windowReset(quotaWindow)) return 0;
  const value = Math.round(Number(quotaWindow.utilization) || 0);
  return Math.min(100, Math.max(0, value));
}

function percentClass(percent) {
  if (percent >= 90) return 'high';
  if (percent >= 70) return 'mid';
  return '';
}

function localTime(seconds, options) {
  return new Date(seconds * 1000).toLocaleString(locale(), options);
}

function hintLine(text, cls) {
  const node = el('div', cls || 'hint');
  node.textContent = text;
  return node;
}

// The employee's number and the account's validity, at the top of the quota box.
function expiryLine(usage) {
  const lines = [];
  if (!isRecord(usage)) return lines;
  if (usage.label) lines.push(hintLine(t('account.no', { n: usage.label })));
  const ends = Number(usage.expires_at);
  if (usage.expires_at !== undefined && usage.expires_at !== null && Number.isFinite(ends)) {
    const when = localTime(ends, { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    const left = ends - nowSeconds();
    let key = 'card.until';
    let state = '';
    if (left <= 0) {
      key = 'card.expired';
      state = 'status-err';
    } else if (left < 604800) {
      key = 'card.soon';
      state = 'status-warn';
    }
    const node = hintLine(t(key, { t: when }), state ? `hint expiry ${state}` : 'hint expiry');
    if (isRecord(shop) && Array.isArray(shop.plans) && shop.plans.length) {
      const renew = el('a', 'shoplink');
      renew.href = '#';
      renew.textContent = t('shop.renew');
      renew.addEventListener('click', (event) => {
        event.preventDefault();
        openSettingsOn('account');
      });
      node.append(' ', renew);
    }
    lines.push(node);
  }
  return lines;
}

function drawQuota() {
  const box = E('quota');
  const quick = E('quickquota');
  if (!box || !quick) return;
  box.removeAttribute('data-i18n');
  box.textContent = '';
  for (const node of expiryLine(lastUsage)) box.appendChild(node);
  const windows = (isRecord(lastUsage) && Array.isArray(lastUsage.quota) ? lastUsage.quota : [])
    .filter((quotaWindow) => isRecord(quotaWindow) && qname(quotaWindow.name) !== null);
  if (!windows.length) {
    box.appendChild(hintLine(t('quota.wait'), 'qwait'));
    quick.textContent = '';
    quick.classList.remove('show');
    return;
  }
  const short = [];
  for (const quotaWindow of windows) {
    const percent = windowPercent(quotaWindow);
    const row = el('div', 'qrow');
    const name = el('span');
    name.textContent = qname(quotaWindow.name);
    const figure = el('b');
    figure.textContent = percent + '%';
    row.append(name, figure);
    const bar = el('div', percentClass(percent) ? `qbar ${percentClass(percent)}` : 'qbar');
    const fill = el('i');
    fill.style.width = percent + '%';
    bar.appendChild(fill);
    box.append(row, bar);
    if (windowReset(quotaWindow)) box.appendChild(hintLine(t('quota.wasReset')));
    else if (Number(quotaWindow.resets_at) > 0) {
      box.appendChild(hintLine(t('quota.resets', { t: localTime(Number(quotaWindow.resets_at), { weekday: 'short', hour: '2-digit', minute: '2-digit' }) })));
    }
    if (quotaWindow.name === 'five_hour') short.push(`${t('quota.short5')} ${percent}%`);
    if (quotaWindow.name === 'seven_day') short.push(`${t('quota.shortWeek')} ${percent}%`);
  }
  if (Number(lastUsage.quota_at) > 0) {
    box.appendChild(hintLine(t('quota.asOf', { t: localTime(Number(lastUsage.quota_at), { hour: '2-digit', minute: '2-digit' }) })));
  }
  quick.textContent = short.join(' · ');
  quick.classList.toggle('show', Boolean(prefs.quotaNearComposer) && quick.textContent !== '');
}

function onUsageEvent(payload) {
  const usage = parseJson(String(payload));
  if (!isRecord(usage)) return;
  lastUsage = usage;
  if (typeof localSync === 'function') localSync();
  const cloud = typeof convCloud === 'function' ? convCloud() : false;
  E('attachbtn').setAttribute('data-i18n-title', cloud ? 'up.add' : 'attach.add');
  E('attachbtn').title = t(cloud ? 'up.add' : 'attach.add');
  if (typeof drawPlace === 'function') drawPlace();
  const locked = typeof usage.locked === 'string' ? usage.locked : '';
  E('locked').classList.toggle('show', locked !== '');
  E('lockwhy').textContent = locked ? serverText(locked) : '';
  drawQuota();
  redrawSettings('usage');
}

// ---------- limit resets ----------
const RESETS_PERIOD_MS = 15 * 60 * 1000;
let resets = null;
let resetBusy = false;

function grantUsable(grant) {
  return Number(grant.left) > 0 && !grant.paused && (Boolean(grant.usable_now) || !grant.needs_limit);
}

function drawResets() {
  const box = E('resets');
  const grants = isRecord(resets) && Array.isArray(resets.grants) ? resets.grants.filter(isRecord) : [];
  box.textContent = '';
  box.hidden = grants.length === 0;
  if (!grants.length) return;
  const title = el('b');
  title.textContent = t('resets.title');
  box.appendChild(title);
  for (const grant of grants) {
    const row = el('div', 'resetrow');
    const name = el('div');
    const label = grant.label ? String(grant.label) : t('resets.one');
    name.textContent = label;
    const hints = [];
    const ends = new Date(grant.ends_at);
    if (grant.ends_at !== undefined && grant.ends_at !== null && !Number.isNaN(ends.getTime())) {
      hints.push(t('resets.until', { d: ends.toLocaleDateString(locale(), { month: 'long', day: 'numeric' }) }));
    }
    if (Number(grant.total) > 1) hints.push(t('resets.left', { n: grant.left, total: grant.total }));
    const button = el('button', 'ghost');
    button.type = 'button';
    button.textContent = t('resets.use');
    const usable = grantUsable(grant);
    button.disabled = !usable || resetBusy;
    if (!usable) button.title = t('resets.notNow');
    button.addEventListener('click', () => useReset(grant, label));
    row.appendChild(name);
    if (hints.length) row.appendChild(hintLine(hints.join(' · ')));
    row.appendChild(button);
    box.appendChild(row);
  }
}

async function useReset(grant, label) {
  const body = el('div');
  body.textContent = t('resets.askBody', { n: label });
  const answer = await dialog(t('resets.askTitle'), body, [[t('sw.cancel'), 'ghost', false], [t('resets.use'), 'primary', true]]);
  if (answer !== true) return;
  resetBusy = true;
  drawResets();
  try {
    await sendMsg({ t: 'limit_reset_use', grant_id: String(grant.id) });
  } catch (error) {
    resetBusy = false;
    drawResets();
  }
}

const RESET_REFUSALS = ['already_used', 'not_limited', 'cooldown', 'ineligible'];

function onResets(text, failed) {
  resetBusy = false;
  if (failed) {
    if (resets) drawResets();
    return;
  }
  const record = parseJson(String(text));
  if (!isRecord(record)) return;
  resets = record;
  const result = isRecord(record.used) ? record.used.result : undefined;
  if (result !== undefined && result !== null) {
    if (result === 'reset') addNote(t('resets.done'), 'note');
    else addNote(t(RESET_REFUSALS.includes(result) ? `resets.no.${result}` : 'resets.no.other'), 'note err');
  }
  drawResets();
}

// ---------- the assistant's sign-in ----------
function loginDaysLeft(state) {
  if (!isRecord(state) || !state.logged_in || !state.login_expires_at) return null;
  return Math.floor((Number(state.login_expires_at) * 1000 - Date.now()) / 86400000);
}

function loginReminder(state) {
  const days = loginDaysLeft(state);
  if (days === null || days > 10) return;
  const today = todayKey();
  if (storeGet('loginNoteDay') === today) return;
  storeSet('loginNoteDay', today);
  if (days < 0) addNote(t('acct.loginGone'), 'note warn');
  else addNote(t('acct.loginSoon', { n: days }), 'note warn');
}

// Coming back from the browser's sign-in page: the code it showed is on the clipboard; the page
// sends it once, so the owner does not have to paste it.
let codeTaken = '';

async function takeClipboardCode() {
  if (!isRecord(account) || !account.login_url || acctBusy) return;
  let code = null;
  try {
    code = await invoke('clipboard_code');
  } catch (error) {
    code = null;
  }
  if (typeof code !== 'string' || !code || code === codeTaken) return;
  codeTaken = code;
  acctBusy = true;
  settingsError = '';
  cloudCode = '';
  sendMsg({ t: 'account_code', code }).catch((error) => {
    acctBusy = false;
    settingsError = serverText(String(error));
    redrawSettings();
  });
  redrawSettings();
}

window.addEventListener('focus', () => {
  takeClipboardCode();
});

listen('qavo-usage', (event) => onUsageEvent(event.payload));
setInterval(() => {
  if (lastUsage) drawQuota();
}, 60000);
setInterval(() => {
  if (online) sendMsg({ t: 'limit_resets' }).catch(() => {});
}, RESETS_PERIOD_MS);

// ---------- start ----------
// The session lives in the shell and outlives a reload of the page: the page asks before it
// starts one, so a reload never starts a second session.
async function startStep() {
  let isRunning = false;
  try {
    isRunning = (await invoke('is_running')) === true;
  } catch (error) {
    isRunning = false;
  }
  if (isRunning) {
    running = true;
    redrawSettings();
  } else if (prefs.autoConnect && prefs.connected) {
    connect();
  } else {
    openSettingsOn('connection');
  }
}

if (typeof drawList === 'function') drawList();
if (typeof drawSessionBar === 'function') drawSessionBar();
if (typeof drawFolderChip === 'function') drawFolderChip();
// Nothing connects to the server before the current privacy notice is accepted.
privacyGate(prefs.lang, startStep);
