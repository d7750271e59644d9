// Sending from the composer: the send path, the drafts kept per conversation, Enter and Escape
// with their care for input methods, the stop button, refine, the model, effort and permission
// chips with the page's own drop-down, the plan-mode switch of each conversation, and files
// dropped on the window.
'use strict';

const DRAFTS_KEY = 'qavo-drafts';
const DRAFT_DELAY_MS = 400;
const INPUT_MAX_PX = 240;
const IME_GRACE_MS = 80;
const REFINE_NOTE_MS = 6000;

let drafts = {};
let draftTimer = null;
let refining = null;
let refineUndo = null;
let imeOn = false;
let imeEnd = -Infinity;
let sending = false; // a send is on its way: one at a time
// Plan mode by conversation; the empty id holds the switch of a conversation not yet created.
const planBy = {};

function planOn() {
  return Boolean(planBy[current || '']);
}

// ---------- drafts ----------
function loadDrafts() {
  const stored = parseJson(storeGet(DRAFTS_KEY));
  drafts = isRecord(stored) ? stored : {};
}

function keepDraft() {
  clearTimeout(draftTimer);
  draftTimer = null;
  const text = E('input').value;
  if (text.trim()) drafts[draftFor] = text;
  else delete drafts[draftFor];
  storeSet(DRAFTS_KEY, JSON.stringify(drafts));
}

function sizeInput() {
  const input = E('input');
  input.style.height = 'auto';
  if (input.value) input.style.height = `${Math.min(input.scrollHeight, INPUT_MAX_PX)}px`;
}

function switchDraft(id) {
  keepDraft();
  draftFor = id || '';
  E('input').value = typeof drafts[draftFor] === 'string' ? drafts[draftFor] : '';
  sizeInput();
}

function setInput(text) {
  E('input').value = String(text);
  sizeInput();
  keepDraft();
}

// ---------- sending ----------
function imagesOf(list) {
  return list.filter(isRecord).map((image) => ({ media_type: String(image.media_type), data: String(image.data) }));
}

function startFolder(isNew) {
  const chosen = callHook('pendingFolder');
  if (typeof chosen === 'string' && chosen) return chosen;
  if (!isNew) return null;
  return prefs.lastFolder || activeConn().root || null;
}

async function sendComposer() {
  if (sending) return;
  const input = E('input');
  const typed = input.value.trim();
  const uploads = (callHook('uploadsList') || []).filter(isRecord);
  if (uploads.some((u) => u.state === 'waiting' || u.state === 'sending')) {
    addNote(t('up.wait'), 'note');
    return;
  }
  const done = uploads.filter((u) => u.state === 'done');
  const pending = (callHook('pendingImages') || []).filter(isRecord);
  if (!typed && !pending.length && !done.length) return;
  callHook('closePopup');
  const plain = !pending.length && !done.length;
  if (typed.startsWith('!') && !pending.length && hasHook('bangCommand')) {
    callHook('historyPush', typed);
    if ((await callHook('bangCommand', typed.slice(1))) === true) setInput('');
    return;
  }
  if (plain && callHook('slashCommand', typed) === true) {
    callHook('historyPush', typed);
    setInput('');
    return;
  }
  let text = typed;
  if (plain) {
    const expanded = await callHook('expandCommand', typed);
    if (typeof expanded === 'string') text = expanded;
  }
  const notes = callHook('bangNotes');
  if (typeof notes === 'string' && notes) text = notes + text;
  if (done.length) text += `${text ? '\n\n' : ''}${FILES_MARK} ${done.map((u) => String(u.remote)).join(' | ')}`;

  sending = true;
  try {
    await deliver(typed, text, pending, done);
  } finally {
    sending = false;
  }
}

async function deliver(typed, text, pending, done) {
  const input = E('input');
  const rewind = rewindFrom;
  const target = rewind ? rewind.session : current;
  if (target && hasHook('ensureOnServer') && (await callHook('ensureOnServer', target)) !== true) return;
  const isNew = !current || Boolean(rewind);
  const images = imagesOf(pending);
  const model = prefs.model || null;
  const effort = prefs.effort || null;
  let msg;
  if (rewind) {
    const files = E('rwfiles');
    if (!files.hidden && files.querySelector('input').checked) {
      if ((await callHook('restoreSince', rewind.session, rewind.since)) !== true) return;
    }
    msg = { t: 'chat_rewind', session: rewind.session, text, model, effort, images, plan: planOn() };
    if (rewind.at) msg.at = rewind.at;
    rewindSent = true;
  } else {
    const cloudy = cloudOn();
    msg = {
      t: 'chat_send',
      session: current || null,
      text,
      model,
      effort,
      images,
      folder: startFolder(!current),
      plan: planOn(),
      place: !current && cloudy ? (prefs.place === 'cloud' ? 'cloud' : 'computer') : null,
      ask: cloudy ? Boolean(prefs.askFirst) : null,
    };
  }
  if (isNew) {
    wantNew = true;
    echoText = text;
    callHook('keepSentImages', pending.map((image) => image.url).filter(Boolean));
  }
  try {
    await sendMsg(msg);
  } catch (error) {
    wantNew = false;
    echoText = null;
    rewindSent = false;
    addNote(t('chat.notSent', { err: serverText(String(error)) }), 'note err');
    return;
  }
  if (rewind) cancelRewind();
  follow = true;
  keepBottom();
  callHook('dropPendingFolder');
  if (typed) {
    lastSent = typed;
    callHook('historyPush', typed);
  }
  // Text typed while the message was on its way stays in the box.
  if (input.value.trim() === typed) input.value = '';
  sizeInput();
  callHook('clearAttachments');
  keepDraft();
  callHook('drawBang');
}

function halt() {
  if (!current) return;
  sendMsg({ t: 'chat_stop', session: current }).catch(() => {});
}

// ---------- keys and input methods ----------
function imeBusy(event) {
  if (event && (event.isComposing || event.keyCode === 229)) return true;
  return imeOn || performance.now() - imeEnd < IME_GRACE_MS;
}

function onInputKey(event) {
  if (event.key === 'Enter' && !event.shiftKey) {
    if (imeBusy(event)) return;
    if (callHook('popupOpen') === true) return;
    event.preventDefault();
    sendMsg();
  } else if (event.key === 'Escape') {
    if (callHook('popupOpen') === true || imeBusy(event)) return;
    if (refineUndo !== null) {
      event.preventDefault();
      undoRefine();
      return;
    }
    const stop = E('halt');
    if (stop.classList.contains('show')) stop.click();
  }
}

// ---------- refine ----------
function refineBusy(on) {
  const button = E('refine');
  button.disabled = on;
  button.classList.toggle('busy', on);
  button.textContent = t(on ? 'refine.busy' : 'refine.btn');
}

function refineNote(text, failed) {
  const note = addNote(text, failed ? 'note refinenote err' : 'note refinenote');
  setTimeout(() => note.remove(), REFINE_NOTE_MS);
}

async function refine() {
  const draft = E('input').value.trim();
  if (!draft || refining !== null) return;
  callHook('closePopup');
  refining = draft;
  refineBusy(true);
  try {
    await sendMsg({ t: 'chat_refine', session: current || null, text: draft });
  } catch (error) {
    refining = null;
    refineBusy(false);
    refineNote(t('refine.failed', { err: serverText(String(error)) }), true);
  }
}

function onRefined(text) {
  refineBusy(false);
  const sent = refining;
  refining = null;
  if (sent === null) return;
  const answer = parseJson(text);
  if (!isRecord(answer)) return;
  if (answer.verdict === 'failed') {
    refineNote(t('refine.failed', { err: serverText(String(answer.text || '')) }), true);
    return;
  }
  const input = E('input');
  if (input.value.trim() !== sent) return;
  if (answer.verdict === 'clear') {
    refineNote(t('refine.clear'), false);
    return;
  }
  refineUndo = input.value;
  setInput(String(answer.text === undefined || answer.text === null ? '' : answer.text));
  E('refineundo').hidden = false;
  input.focus();
  const open = input.value.indexOf('[');
  const close = open >= 0 ? input.value.indexOf(']', open) : -1;
  if (answer.verdict === 'missing') {
    refineNote(t('refine.missing'), false);
    if (open >= 0 && close >= 0) {
      input.setSelectionRange(open, close + 1);
      return;
    }
  }
  input.setSelectionRange(input.value.length, input.value.length);
}

function undoRefine() {
  if (refineUndo === null) return;
  setInput(refineUndo);
  refineUndo = null;
  E('refineundo').hidden = true;
  E('input').focus();
}

// ---------- the page's own drop-down ----------
function svgIcon(path) {
  const svg = svgEl('svg', { class: 'ic', viewBox: '0 0 24 24' });
  svg.appendChild(svgEl('path', { d: path }));
  return svg;
}

const OPTION_PX = 34;
let openMenu = null;

function closeSelMenu() {
  if (openMenu) openMenu.remove();
  openMenu = null;
}

function ownSelect(select, chip) {
  const wrap = el('span', chip ? 'selwrap' : 'selwrap selfield');
  select.parentNode.insertBefore(wrap, select);
  wrap.appendChild(select);
  select.hidden = true;
  const button = el('button', chip ? 'chip selchip' : 'selbox');
  button.type = 'button';
  const label = el('span', 'sellabel');
  button.append(label, svgIcon('M6 9l6 6 6-6'));
  wrap.appendChild(button);
  const sync = () => {
    const option = select.options[select.selectedIndex];
    label.textContent = option ? option.textContent : '';
    button.title = select.title;
    button.disabled = select.disabled;
  };
  select.addEventListener('change', sync);
  select.addEventListener('sync', sync);
  new MutationObserver(sync).observe(select, { childList: true, subtree: true, characterData: true, attributes: true });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    const mine = openMenu && openMenu._owner === select;
    closeSelMenu();
    callHook('closeMenu');
    if (mine) return;
    const head = select.getAttribute('data-head');
    const menu = el('div', head ? 'menu sel described' : 'menu sel');
    menu._owner = select;
    if (head) menu.appendChild(textEl('div', 'mhead', t(head)));
    for (const option of Array.from(select.options)) {
      const item = el('button', option.value === select.value ? 'cur' : '');
      item.type = 'button';
      item.appendChild(textEl('span', 'otext', option.textContent));
      const describe = option.getAttribute('data-d');
      if (describe) item.appendChild(textEl('small', 'odesc', t(describe)));
      if (option.value === select.value) item.appendChild(textEl('span', 'tick', '✓'));
      item.addEventListener('click', (clicked) => {
        clicked.stopPropagation();
        closeSelMenu();
        if (select.value !== option.value) {
          select.value = option.value;
          select.dispatchEvent(new Event('change'));
        }
      });
      menu.appendChild(item);
    }
    document.body.appendChild(menu);
    openMenu = menu;
    const rect = button.getBoundingClientRect();
    const down = !chip && rect.bottom + OPTION_PX * select.options.length + 20 < window.innerHeight;
    if (down) {
      menu.classList.add('down');
      menu.style.top = `${Math.round(rect.bottom + 4)}px`;
    } else {
      menu.style.bottom = `${Math.round(window.innerHeight - rect.top + 4)}px`;
    }
    menu.style.left = `${Math.round(rect.left)}px`;
    const excess = menu.getBoundingClientRect().right - (window.innerWidth - 8);
    if (excess > 0) menu.style.left = `${Math.round(Math.max(8, rect.left - excess))}px`;
  });
  sync();
  return button;
}

// ---------- permission mode ----------
function drawPermMode() {
  const select = E('permmode');
  const manual = cloudOn() ? Boolean(prefs.askFirst) : prefs.consent !== 'skip';
  select.value = manual ? 'manual' : 'auto';
  select.dispatchEvent(new Event('sync'));
}

async function choosePermMode(mode) {
  prefs.askFirst = mode === 'manual';
  const next = mode === 'auto' ? 'skip' : prefs.consent === 'skip' ? 'exec' : prefs.consent;
  try {
    await invoke('set_consent', { mode: next });
    prefs.consent = next;
  } catch (error) {
    line('permissions: ' + error);
  }
  savePrefs();
  drawPermMode();
  redrawSettings('permissions');
}

// ---------- files dropped on the window ----------
function onDrop(payload) {
  E('input').closest('.composer').classList.remove('drop');
  const record = typeof payload === 'string' ? parseJson(payload) : payload;
  const paths = isRecord(record) && Array.isArray(record.paths) ? record.paths : [];
  for (const path of paths) if (typeof path === 'string') callHook('takePath', path);
}

atStart(() => {
  loadDrafts();
  const input = E('input');
  switchDraft(current || '');
  input.addEventListener('input', () => {
    clearTimeout(draftTimer);
    draftTimer = setTimeout(keepDraft, DRAFT_DELAY_MS);
    sizeInput();
    if (refineUndo !== null && !input.value.trim()) {
      refineUndo = null;
      E('refineundo').hidden = true;
    }
  });
  input.addEventListener('keydown', onInputKey);
  input.addEventListener('compositionstart', () => {
    imeOn = true;
  });
  input.addEventListener('compositionend', () => {
    imeOn = false;
    imeEnd = performance.now();
  });
  E('send').addEventListener('click', () => sendMsg());
  E('halt').addEventListener('click', halt);
  E('refine').addEventListener('click', refine);
  E('refineundo').addEventListener('click', undoRefine);
  for (const [id, field] of [['model', 'model'], ['effort', 'effort']]) {
    const select = E(id);
    select.value = typeof prefs[field] === 'string' ? prefs[field] : '';
    select.addEventListener('change', () => {
      prefs[field] = select.value;
      savePrefs();
    });
    ownSelect(select, true);
  }
  const perm = E('permmode');
  perm.addEventListener('change', () => choosePermMode(perm.value));
  ownSelect(perm, true);
  document.addEventListener('click', (event) => {
    if (openMenu && !openMenu.contains(event.target)) closeSelMenu();
  });
  setTimeout(drawPermMode, 0);
  const composer = input.closest('.composer');
  listen('qavo-drag-enter', () => composer.classList.add('drop'));
  listen('qavo-drag-leave', () => composer.classList.remove('drop'));
  listen('qavo-drop', (event) => onDrop(event.payload));
});
