// Carrying on elsewhere: a new conversation that starts from a handover summary and the note
// that suggests one after an idle hour; the code that moves the account to a new computer, the
// phone pairing picture, and the problem report sent to the administrator.
'use strict';

// ---------- dialogs that stay open while their buttons act ----------
// The page's one-dialog-at-a-time rule holds: opening one closes whatever dialog is open. Each
// button's action answers true to close the dialog.
function actionDialog(title, parts, buttons, onClose) {
  closeDialog(null);
  for (const stray of document.querySelectorAll('.dlgback')) stray.remove();
  const back = el('div', 'dlgback');
  const box = el('div', 'dlg');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const head = el('b');
  head.textContent = title;
  const body = el('div', 'dlgbody');
  body.append(...parts);
  const row = el('div', 'row');
  row.appendChild(el('div', 'grow'));
  const close = () => {
    if (!back.isConnected) return;
    back.remove();
    if (onClose) onClose();
  };
  for (const [label, cls, action] of buttons) {
    const button = el('button', cls);
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', async () => {
      if (!action || (await action(button))) close();
    });
    row.appendChild(button);
  }
  box.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  });
  box.append(head, body, row);
  back.appendChild(box);
  document.body.appendChild(back);
  return { back, box, body, row, close };
}

function clockOf(seconds) {
  const at = Number(seconds);
  if (!Number.isFinite(at) || at <= 0) return '';
  return new Date(at * 1000).toLocaleTimeString(locale(), { hour: '2-digit', minute: '2-digit' });
}

function copyTextButton(label, text) {
  return [label, 'ghost', async (button) => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = t('move.copied');
    } catch (error) {
      // A refused clipboard says nothing.
    }
    return false;
  }];
}

// ---------- moving to a new computer ----------
function showTransfer(text) {
  const v = parseJson(String(text));
  const record = isRecord(v) ? v : {};
  const code = typeof record.code === 'string' ? record.code : '';
  const box = el('div', 'movecode');
  box.textContent = code;
  const hint = el('p', 'sd');
  hint.textContent = t('move.steps', { t: clockOf(record.until) });
  actionDialog(t('move.codeTitle'), [box, hint], [copyTextButton(t('move.copy'), code), [t('dlg.ok'), 'primary', null]]);
}

// The server's drawing is shown as a picture of its own: an image runs no script and reaches
// nothing of the page.
function svgPicture(svg) {
  const text = String(svg || '').replace(/^\s*<\?xml[^>]*\?>\s*/, '');
  if (!text) return null;
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  const img = el('img');
  img.alt = '';
  img.src = 'data:image/svg+xml;base64,' + btoa(binary);
  return img;
}

function showPhonePair(text) {
  const v = parseJson(String(text));
  const record = isRecord(v) ? v : {};
  const box = el('div', 'phoneqr');
  const picture = svgPicture(record.svg);
  if (picture) box.appendChild(picture);
  const hint = el('p', 'sd');
  hint.textContent = t('phone.steps', { t: clockOf(record.expires_at) });
  const url = typeof record.url === 'string' ? record.url : '';
  actionDialog(t('phone.title'), [box, hint], [copyTextButton(t('phone.copy'), url), [t('dlg.ok'), 'primary', null]]);
}

// ---------- problem reports ----------
const REPORT_LOG_LINES = 200;
const REPORT_LOG_MAX = 350000;
let reportDlg = null;

async function appVersion() {
  try {
    return SHELL && typeof SHELL.version === 'function' ? String((await SHELL.version()) || '') : '';
  } catch (error) {
    return '';
  }
}

function reportLog(version) {
  const state = E('statelabel') ? E('statelabel').textContent : '';
  const lines = [
    `QV Rozaz ${version} · ${navigator.userAgent} · ${LANG} · ${new Date().toISOString()}`,
    `state: ${state} · conversation ${current || '(new)'} · folder ${prefs.lastFolder ? 'set' : 'none'}`,
    '--- connection log ---',
    ...logLines.slice(-REPORT_LOG_LINES),
    '--- recent events ---',
    ...recent,
  ];
  return lines.join('\n').slice(-REPORT_LOG_MAX);
}

function reportDialog() {
  const hint = el('p', 'sd');
  hint.textContent = t('report.hint');
  const text = el('textarea', 'full');
  text.rows = 5;
  text.placeholder = t('report.ph');
  const check = el('input');
  check.type = 'checkbox';
  check.checked = true;
  const label = el('label', 'reportlog');
  const words = el('span');
  words.textContent = t('report.withLog');
  label.append(check, words);
  const error = el('div', 'dlgerr');
  const send = async (button) => {
    const said = text.value.trim();
    if (!said) {
      error.textContent = t('report.empty');
      return false;
    }
    if (!online) {
      error.textContent = t('cc.offline');
      return false;
    }
    button.disabled = true;
    error.textContent = '';
    const version = await appVersion();
    const log = check.checked ? reportLog(version) : '';
    try {
      await sendMsg({ t: 'report', text: said, log, version, os: navigator.userAgent });
    } catch (failure) {
      error.textContent = serverText(String(failure));
      button.disabled = false;
    }
    return false;
  };
  const opened = actionDialog(t('report.title'), [hint, text, label, error],
    [[t('sw.cancel'), 'ghost', null], [t('report.send'), 'primary', send]],
    () => {
      if (reportDlg === opened) reportDlg = null;
    });
  reportDlg = opened;
  text.focus();
  return opened;
}

function reportSent(n) {
  const opened = reportDlg;
  if (!opened || !opened.back.isConnected) return;
  const thanks = el('b');
  thanks.textContent = t('report.thanks', { n: String(n) });
  const hint = el('p', 'sd');
  hint.textContent = t('report.thanksHint');
  opened.body.replaceChildren(thanks, hint);
  opened.row.replaceChildren(el('div', 'grow'));
  const ok = el('button', 'primary');
  ok.type = 'button';
  ok.textContent = t('dlg.ok');
  ok.addEventListener('click', () => opened.close());
  opened.row.appendChild(ok);
  opened.box.querySelector('b').textContent = t('report.title');
}

// ---------- new conversation with a summary ----------
const IDLE_MS = 3600000;
const IDLE_CHECK_MS = 300000;
let handoff = null; // {session, after}: the summary is being written
let handoffStarting = false;
let idleFor = null; // {id, at, said}

function handoffButton() {
  const button = el('button', 'notebtn');
  button.type = 'button';
  button.textContent = t('handoff.go');
  button.addEventListener('click', () => startHandoff());
  return button;
}

const aiBubbles = () => (E('msgs') ? Array.from(E('msgs').querySelectorAll('.m.ai')) : []);
const isRunning = (id) => sessions.some((s) => isRecord(s) && s.id === id && s.running);

async function startHandoff() {
  if (!current || handoff || handoffStarting) return;
  if (isRunning(current)) {
    addNote(t('handoff.busy'));
    return;
  }
  const session = current;
  handoffStarting = true;
  try {
    if (hasHook('ensureOnServer') && !(await callHook('ensureOnServer', session))) return;
    if (current !== session) return;
    // The summary is the answer of this turn only, never an answer that was there before.
    const bubbles = aiBubbles();
    handoff = { session, after: bubbles[bubbles.length - 1] || null };
    try {
      await sendMsg({
        t: 'chat_send', session, text: t('handoff.prompt'),
        model: prefs.model || null, effort: prefs.effort || null, images: [], folder: null, plan: false,
      });
      if (typeof keepBottom === 'function') keepBottom();
    } catch (error) {
      handoff = null;
      addNote(t('chat.notSent', { err: serverText(String(error)) }), 'note err');
    }
  } finally {
    handoffStarting = false;
  }
}

function bubbleText(node) {
  if (typeof node.raw === 'string') return node.raw;
  if (node.dataset && typeof node.dataset.raw === 'string') return node.dataset.raw;
  return node.textContent || '';
}

function finishHandoff() {
  const was = handoff;
  handoff = null;
  if (!was || was.session !== current) return;
  const bubbles = aiBubbles();
  const last = bubbles[bubbles.length - 1];
  if (!last || last === was.after) return;
  if (was.after && !(was.after.compareDocumentPosition(last) & Node.DOCUMENT_POSITION_FOLLOWING)) return;
  const summary = bubbleText(last).trim();
  if (!summary) return;
  callHook('newConversation');
  const input = E('input');
  input.value = `${t('handoff.intro')}\n\n${summary}`;
  input.style.height = 'auto';
  input.style.height = `${Math.min(240, input.scrollHeight)}px`;
  // The composer's own listeners keep the draft and redraw its bar.
  input.dispatchEvent(new Event('input', { bubbles: true }));
  addNote(t('handoff.ready'));
}

function idleNote(events) {
  const records = Array.isArray(events) ? events : [];
  const last = records[records.length - 1];
  idleFor = current && last ? { id: current, at: (Number(last.at) || 0) * 1000, said: false } : null;
  idleCheck();
}

function idleCheck() {
  if (!idleFor || idleFor.said || idleFor.id !== current) return;
  const context = typeof convStats !== 'undefined' && convStats ? Number(convStats.context) || 0 : 0;
  const idle = Date.now() - idleFor.at;
  if (context < CTX_WARN || idle < IDLE_MS || isRunning(current)) return;
  idleFor.said = true;
  const note = el('div', 'note warn idle');
  const words = el('span');
  words.textContent = t('handoff.idle', { n: tk(context), h: Math.max(1, Math.round(idle / 3600000)) });
  note.append(words, document.createTextNode(' '), handoffButton());
  if (hasHook('add')) callHook('add', note);
  else if (E('msgs')) E('msgs').appendChild(note);
}

atStart(() => {
  setInterval(idleCheck, IDLE_CHECK_MS);
});

provideHook('reportSent', reportSent);
provideHook('showTransfer', showTransfer);
provideHook('showPhonePair', showPhonePair);
provideHook('handoffButton', handoffButton);
provideHook('finishHandoff', finishHandoff);
// A reset of the conversation view drops the handover under way.
provideHook('handoffDrop', () => {
  handoff = null;
});
// Every live event of the open conversation starts the idle time again.
provideHook('idleRestart', (id) => {
  idleFor = { id, at: Date.now(), said: false };
});
provideHook('idleCheck', idleNote);
