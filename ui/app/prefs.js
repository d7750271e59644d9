// The owner's preferences for this computer (one record in local storage, completed with
// defaults and taken over from an earlier version's entries) and the looks drawn from them.
'use strict';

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
  callHook('drawRail');
  callHook('drawList');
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

// The defaults until the page starts; the stored record replaces them as its first step.
let prefs = defaults();

atStart(() => {
  prefs = loadPrefs();
  applyLook();
});
