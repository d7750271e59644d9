// What the page hands the shell at load (the owner's switches and the server's network policy),
// notifications and the chime, consent questions with their countdown, the update notice and the
// notice board.
'use strict';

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

atStart(() => {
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

atStart(() => {
  E('noticebtn').addEventListener('click', () => showNotices());
  sendSwitches();
  listen('qavo-policy', (event) => onPolicyEvent(event.payload));
  listen('qavo-consent', (event) => onConsentEvent(event.payload));
  listen('qavo-update', (event) => onUpdateEvent(event.payload));
  fetchNotices();
  setInterval(fetchNotices, NOTICE_PERIOD_MS);
});
