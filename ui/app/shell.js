// The footing of the main script: the calls into the shell, the small page helpers, the fixed
// values, the page state that the screens share and the helpers that open or redraw a screen
// that may be absent. The main script ("/app.js") is joined from the files listed in order.txt
// of this folder; every later file and script builds on these globals.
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

// One scan of the text, and none past a test when there is nothing to escape (most texts): an
// exported page escapes thousands of them.
const HTML_SPECIAL = /[&<>"']/;
const HTML_SPECIALS = /[&<>"']/g;
const HTML_ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escHtml(text) {
  const plain = String(text);
  return HTML_SPECIAL.test(plain) ? plain.replace(HTML_SPECIALS, (c) => HTML_ENTITIES[c]) : plain;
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

// A client message for the server, through the shell's session. Without a message it sends
// what the composer holds (the retry and continue buttons and the scheduled prompts put a text
// in the box and call it so).
function sendMsg(msg) {
  if (msg === undefined) return sendComposer();
  return invoke('control', { msg });
}

// The text of a failure: a shell command rejects with its error text, page code throws errors.
function failureText(error) {
  return String(error && error.message !== undefined ? error.message : error);
}

// A promise settled after `ms` milliseconds: the pause between two tries of a request.
function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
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
// usage and update code read them. Calls into screens that may be absent go through the hooks
// table (hooks.js).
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
  if (settingsShows(tab)) callHook('renderSettings');
}

function openSettingsOn(tab) {
  callHook('openSettings', tab);
}

// A note in the conversation: "note" tells, "note warn" warns, "note err" reports a failure.
// The text is always set as text.
function addNote(text, cls) {
  const node = el('div', cls || 'note');
  node.textContent = text;
  if (hasHook('add')) callHook('add', node);
  else if (E('msgs')) E('msgs').appendChild(node);
  return node;
}
