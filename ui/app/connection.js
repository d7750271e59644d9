// The connection: starting and stopping the device session through the shell, its status
// events, the server's refusals of an invite, the connection log, the recent events a problem
// report carries, and the watch that tells the shell when the network is back.
'use strict';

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

// Installed at once rather than at the start, so that a script that fails while the page loads
// is counted too.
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
  if (state === 'online' && !current) callHook('showGreeting');
  online = state === 'online';
  if (online) onOnline();
  if (wasOnline && (state === 'offline' || state === 'error')) notify('connection', t('ntf.connBody'));
  callHook('drawAccount');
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
  callHook('billingOnline');
  const today = todayKey();
  if (storeGet('loginCheckDay') !== today) {
    storeSet('loginCheckDay', today);
    sendMsg({ t: 'account_get' }).catch(ignore);
  }
  callHook('maybeBackup');
  // A running export of the open conversation takes its history pages; the view asks once it is over.
  if (current) {
    const open = current;
    Promise.resolve(callHook('exportSettled', open)).then(() => sendMsg({ t: 'chat_history', session: open })).catch(ignore);
  }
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
    // Back for real: the removed account's session still runs in the shell, and a plain switch
    // would do nothing whenever the account to go back to is the one activeConn() now falls
    // back to (the first).
    const target = prefs.connections.find((c) => c.id === back) || prefs.connections[0];
    callHook('switchBack', target.id);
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
  if (!current) callHook('showGreeting');
  callHook('drawAccount');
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

atStart(() => {
  listen('qavo-log', (event) => line(event.payload));
  listen('qavo-status', (event) => onStatusEvent(event.payload));
  listen('qavo-member', (event) => onMemberEvent(event.payload));
  listen('qavo-endpoint', (event) => onEndpointEvent(event.payload));
});

// ---------- network back ----------
// After the network returns, or after the computer slept (a 10 s tick that comes more than 30 s
// late), the shell has the session probe its link at once instead of waiting for its timers.
const WAKE_TICK_MS = 10000;
const WAKE_GAP_MS = 30000;
let lastTick = Date.now();

function networkBack() {
  invoke('network_back').catch(() => {});
}

atStart(() => {
  window.addEventListener('online', networkBack);
  lastTick = Date.now();
  setInterval(() => {
    const now = Date.now();
    if (now - lastTick > WAKE_GAP_MS) networkBack();
    lastTick = now;
  }, WAKE_TICK_MS);
});
