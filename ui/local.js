// Conversations kept on this computer: moving finished conversations here in checked parts,
// confirming the disk's copy to the server, reading them from disk, sending them back before the
// owner types in them, and the list they share with the server's conversations.
'use strict';

const LOCAL_PAGE = 400; // records drawn at once
const MOVE_EVERY_MS = 120000; // between automatic move checks
const CONV_WAIT_MS = 60000; // for one answer of the server
const CONV_RETRY_MS = 3000; // before the same request again
const CONV_TRIES = 8;
const BACK_PART = 524288; // bytes read and sent at once when sending back
const BACK_ROUNDS = 8192;
const SYNC_DELAY_MS = 4000;
const NEXT_MOVE_MS = 2000;

let localConvs = []; // the conversations kept here for the account in use
let moving = null; // the id on its way here
let returning = null; // the id on its way back
let moveDone = null; // settles when the running move ends (whatever its outcome)
let returnDone = null; // settles when the running return ends
let localEvents = null; // {id, events, from} of the open kept conversation
const convWait = new Map(); // conversation id -> the answer its request waits for
const moveFailed = new Set(); // not moved by themselves again until the page starts again
let reconciling = false;
let localTimer = null;
let localFor = null; // the account the kept list was read for

// A failure of a move or a return; `refused` marks the server's own refusal, never retried.
class ConvFailure extends Error {
  constructor(text, refused) {
    super(text);
    this.refused = Boolean(refused);
  }
}

function partBytes(base64) {
  const binary = atob(String(base64 || ''));
  return Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
}

async function partDigest(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Sizes as the file list shows them.
function keptSize(n) {
  const bytes = Number(n) || 0;
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(1)} GB`;
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

// The account has the cloud container (only such accounts move conversations off the server).
function accountHasCloud() {
  if (typeof cloudOn === 'function') return Boolean(cloudOn());
  return Boolean((lastUsage && lastUsage.cloud) || (account && account.cloud));
}

// ---------- the account and the lists ----------
function localAccount() {
  const conn = activeConn();
  if (!isRecord(prefs.me)) prefs.me = {};
  const me = lastUsage && (typeof lastUsage.me === 'string' || typeof lastUsage.me === 'number') ? String(lastUsage.me) : '';
  if (me) {
    if (prefs.me[conn.id] !== me) {
      prefs.me[conn.id] = me;
      savePrefs();
    }
    return me;
  }
  return typeof prefs.me[conn.id] === 'string' ? prefs.me[conn.id] : '';
}

const serverLists = (id) => sessions.some((s) => isRecord(s) && s.id === id);

function isLocal(id) {
  return localConvs.some((c) => c.id === id) && !serverLists(id);
}

function allConvs() {
  return sessions.concat(localConvs.filter((c) => !serverLists(c.id)));
}

function keptRecord(item) {
  const head = isRecord(item.head) ? item.head : {};
  return {
    id: String(item.id),
    title: typeof head.title === 'string' ? head.title : '',
    updated_at: Number(head.updated_at) || 0,
    created_at: Number(head.created_at) || 0,
    folder: typeof head.folder === 'string' ? head.folder : null,
    archived: Boolean(head.archived),
    size: Number(item.size) || 0,
    local: true,
  };
}

async function loadLocal() {
  const who = localAccount();
  localFor = who;
  let list = [];
  if (who) {
    try {
      const answer = await invoke('conv_list', { account: who });
      if (Array.isArray(answer)) list = answer.filter((item) => isRecord(item) && item.id !== undefined);
    } catch (error) {
      list = [];
    }
  }
  localConvs = list.map(keptRecord);
  callHook('drawList');
  redrawSettings('backup');
}

// ---------- one request and its answer ----------
function awaitAnswer(id, kinds, offset) {
  const entry = { kinds, offset, resolve: null, reject: null, timer: null };
  const promise = new Promise((resolve, reject) => {
    entry.resolve = resolve;
    entry.reject = reject;
  });
  const earlier = convWait.get(id);
  if (earlier) {
    clearTimeout(earlier.timer);
    earlier.reject(new ConvFailure('no answer from the server', false));
  }
  entry.timer = setTimeout(() => {
    if (convWait.get(id) === entry) convWait.delete(id);
    entry.reject(new ConvFailure('no answer from the server', false));
  }, CONV_WAIT_MS);
  convWait.set(id, entry);
  const drop = () => {
    clearTimeout(entry.timer);
    if (convWait.get(id) === entry) convWait.delete(id);
  };
  return { promise, drop };
}

// Sends `msg` and waits for one of `kinds` under its conversation; every server step can be
// repeated, so anything but a refusal is tried again, up to 8 times in all.
async function convAsk(msg, kinds) {
  let failure = new ConvFailure('no answer from the server', false);
  for (let attempt = 1; attempt <= CONV_TRIES; attempt += 1) {
    const wait = awaitAnswer(msg.session, kinds, msg.t === 'conv_get' ? msg.offset : undefined);
    try {
      await sendMsg(msg);
      return await wait.promise;
    } catch (error) {
      wait.drop();
      wait.promise.catch(() => {});
      if (error instanceof ConvFailure && error.refused) throw error;
      failure = error instanceof ConvFailure ? error : new ConvFailure(failureText(error), false);
    }
    if (attempt < CONV_TRIES) await delay(CONV_RETRY_MS);
  }
  throw failure;
}

function onConvAnswer(kind, text) {
  const v = parseJson(String(text));
  if (!isRecord(v)) return;
  const entry = convWait.get(v.session);
  if (!entry) return;
  if (kind === 'conv_error') {
    clearTimeout(entry.timer);
    convWait.delete(v.session);
    entry.reject(new ConvFailure(typeof v.error === 'string' ? v.error : String(v.error || ''), true));
    return;
  }
  if (!entry.kinds.includes(kind)) return;
  if (kind === 'conv_data' && Number(v.offset) !== entry.offset) return;
  clearTimeout(entry.timer);
  convWait.delete(v.session);
  entry.resolve({ ...v, kind });
}

// ---------- moving a conversation here ----------
async function moveConv(id, by) {
  if (moving || returning) return false;
  const who = localAccount();
  if (!who || !accountHasCloud()) return false;
  moving = id;
  let settle;
  moveDone = new Promise((resolve) => {
    settle = resolve;
  });
  callHook('drawList');
  let writing = false;
  let whole = false;
  try {
    const ready = await convAsk({ t: 'conv_move', session: id }, ['conv_ready']);
    await invoke('conv_begin', { account: who, id });
    writing = true;
    let offset = 0;
    for (;;) {
      const part = await convAsk({ t: 'conv_get', session: id, offset }, ['conv_data']);
      let bytes;
      try {
        bytes = partBytes(part.data);
      } catch (error) {
        throw new ConvFailure('a part arrived damaged', false);
      }
      if ((await partDigest(bytes)) !== part.sum) throw new ConvFailure('a part arrived damaged', false);
      if (!bytes.length && !part.last) throw new ConvFailure('the package ended early', false);
      if (bytes.length) await invoke('conv_write', { account: who, id, data: part.data });
      offset += bytes.length;
      if (part.last) break;
    }
    const disk = await invoke('conv_end', { account: who, id, ok: true });
    writing = false;
    whole = true;
    if (!isRecord(disk) || disk.digest !== ready.digest || Number(disk.size) !== Number(ready.size)) {
      throw new ConvFailure('what was written is not what the server sent', true);
    }
    await convAsk({ t: 'conv_stored', session: id, digest: disk.digest }, ['conv_cleared']);
    // The server no longer has it: from here the page reads it from disk, even before the
    // server's next list arrives.
    sessions = sessions.filter((s) => !(isRecord(s) && s.id === id));
    await loadLocal();
    if (by === 'hand') addNote(t('local.moved'));
    return true;
  } catch (error) {
    moveFailed.add(id);
    if (writing) await invoke('conv_end', { account: who, id, ok: false }).catch(() => {});
    if (whole && error.refused) await invoke('conv_remove', { account: who, id }).catch(() => {});
    else if (!whole) await sendMsg({ t: 'conv_cancel', session: id }).catch(() => {});
    if (by === 'hand') addNote(t('local.notMoved', { err: serverText(failureText(error)) }), 'note err');
    return false;
  } finally {
    moving = null;
    settle();
    callHook('drawList');
  }
}

function handoverUnderway() {
  return typeof handoff !== 'undefined' && Boolean(handoff);
}

function moveCandidate() {
  const minutes = Number(lastUsage && lastUsage.move_min) || 0;
  const now = Date.now();
  const typing = E('input') && E('input').value.trim() !== '';
  const pinned = Array.isArray(prefs.pinned) ? prefs.pinned : [];
  const due = sessions.filter((s) => isRecord(s) && s.id
    && !s.project_id
    && !s.running
    && now - (Number(s.updated_at) || 0) * 1000 > minutes * 60000
    && !pinned.includes(s.id)
    && !moveFailed.has(s.id)
    && !(s.id === current && (typing || handoverUnderway())));
  due.sort((a, b) => (Number(a.updated_at) || 0) - (Number(b.updated_at) || 0));
  return due[0] || null;
}

async function moveTick() {
  const minutes = Number(lastUsage && lastUsage.move_min) || 0;
  if (!(minutes > 0) || prefs.autoMove === false || !online || moving || returning) return;
  if (!accountHasCloud() || !localAccount()) return;
  const candidate = moveCandidate();
  if (!candidate) return;
  if (await moveConv(candidate.id, 'auto')) setTimeout(moveTick, NEXT_MOVE_MS);
}

// ---------- reconciliation ----------
async function reconcileLocal() {
  if (reconciling || !online) return;
  const who = localAccount();
  if (!who) return;
  reconciling = true;
  let removed = false;
  try {
    for (const kept of localConvs.slice()) {
      if (!serverLists(kept.id) || kept.id === moving || kept.id === returning) continue;
      try {
        const disk = await invoke('conv_digest', { account: who, id: kept.id });
        await convAsk({ t: 'conv_stored', session: kept.id, digest: disk.digest }, ['conv_cleared']);
      } catch (error) {
        if (error instanceof ConvFailure && error.refused) {
          await invoke('conv_remove', { account: who, id: kept.id }).catch(() => {});
          removed = true;
        }
      }
    }
  } finally {
    reconciling = false;
  }
  if (removed) await loadLocal();
}

// ---------- sending back ----------
async function sendBack(id) {
  const who = localAccount();
  if (!who) throw new ConvFailure('not connected to the server', false);
  returning = id;
  let settle;
  returnDone = new Promise((resolve) => {
    settle = resolve;
  });
  callHook('drawList');
  try {
    const info = await invoke('conv_digest', { account: who, id });
    const size = Number(isRecord(info) ? info.size : 0) || 0;
    let offset = 0;
    for (let round = 0; ; round += 1) {
      if (round >= BACK_ROUNDS) throw new ConvFailure('the server keeps asking for the same part', false);
      const data = await invoke('conv_read', { account: who, id, offset, len: BACK_PART });
      const bytes = partBytes(data);
      const sum = await partDigest(bytes);
      const answer = await convAsk(
        { t: 'conv_put', session: id, offset, data: String(data || ''), sum, last: offset + bytes.length >= size },
        ['conv_part', 'conv_back'],
      );
      if (answer.kind === 'conv_back') break;
      const next = typeof answer.next === 'number' ? answer.next : offset + bytes.length;
      offset = Math.max(0, Math.min(next, size));
    }
    await invoke('conv_remove', { account: who, id }).catch(() => {});
    localConvs = localConvs.filter((c) => c.id !== id);
    if (localEvents && localEvents.id === id) localEvents = null;
  } finally {
    returning = null;
    settle();
    callHook('drawList');
  }
}

// Before anything is sent to a conversation. A conversation on its way here is waited for
// first: a turn that reached the server between the package and the server's removal of its
// copy would be lost with it.
async function ensureOnServer(id) {
  if (!id) return true;
  if (moving === id && moveDone) await moveDone;
  if (returning === id && returnDone) await returnDone;
  if (!isLocal(id)) return true;
  const note = addNote(t('local.returning'));
  try {
    await sendBack(id);
    return true;
  } catch (error) {
    addNote(t('local.notBack', { err: serverText(failureText(error)) }), 'note err');
    return false;
  } finally {
    note.remove();
  }
}

// ---------- reading a kept conversation ----------
// The conversation view draws the records when it is part of the page (its `render` with the
// record's time as `renderAt`, into its detached `sink` for an older page); without it each
// record is shown as plain text.
function drawKeptRecord(record, holder) {
  const [at, kind, text] = Array.isArray(record) ? record : [];
  const body = text === undefined || text === null ? '' : String(text);
  if (typeof render === 'function' && typeof renderAt !== 'undefined') {
    renderAt = Number(at) || 0;
    try {
      render(String(kind), body);
    } finally {
      renderAt = 0;
    }
    return;
  }
  const node = el('div', kind === 'user' ? 'm user' : 'm ai');
  node.textContent = body;
  (holder || E('msgs')).appendChild(node);
}

function drawLocalPage(older) {
  const state = localEvents;
  const list = E('msgs');
  if (!state || !list) return;
  const start = Math.max(0, state.from - LOCAL_PAGE);
  const records = state.events.slice(start, state.from);
  state.from = start;
  for (const more of list.querySelectorAll(':scope > .more')) more.remove();
  if (typeof lastMark !== 'undefined') lastMark = undefined;
  const holder = older ? document.createElement('div') : null;
  const viewSink = Boolean(holder) && typeof render === 'function' && typeof sink !== 'undefined';
  if (viewSink) sink = holder;
  try {
    for (const record of records) drawKeptRecord(record, holder);
  } finally {
    if (viewSink) sink = null;
  }
  if (holder) {
    // The reader keeps their place: the page goes on top and the scroll offset grows by it.
    const height = list.scrollHeight;
    list.prepend(...holder.childNodes);
    list.scrollTop += list.scrollHeight - height;
  }
  if (state.from > 0) {
    const more = el('button', 'ghost small more');
    more.type = 'button';
    more.textContent = t('chat.more');
    more.addEventListener('click', () => drawLocalPage(true));
    list.prepend(more);
  }
}

async function openLocal(id) {
  if (typeof resetChat === 'function') resetChat();
  else if (E('msgs')) E('msgs').replaceChildren();
  localEvents = null;
  let events;
  try {
    const answer = await invoke('conv_events', { account: localAccount(), id });
    events = Array.isArray(answer) ? answer : [];
  } catch (error) {
    addNote(t('chat.loadFailed', { err: failureText(error) }), 'note err');
    return;
  }
  if (current !== id) return;
  localEvents = { id, events, from: events.length };
  drawLocalPage(false);
  addNote(t('local.note'));
  if (typeof keepBottom === 'function') keepBottom();
  else if (E('msgs')) E('msgs').scrollTop = E('msgs').scrollHeight;
}

// ---------- sync ----------
function localSync() {
  if (localAccount() !== localFor) loadLocal();
  clearTimeout(localTimer);
  localTimer = setTimeout(async () => {
    await reconcileLocal();
    await moveTick();
  }, SYNC_DELAY_MS);
}

atStart(() => {
  // With an account remembered, what is kept here can be read before the server answers.
  if (localAccount()) loadLocal();
  setInterval(moveTick, MOVE_EVERY_MS);
});

// ---------- the settings section ----------
function localSection(p) {
  if (!accountHasCloud() && !localConvs.length) return;
  const minutes = Number(lastUsage && lastUsage.move_min) || 0;
  const head = el('h3');
  head.textContent = t('local.title');
  const hint = el('p', 'sd');
  hint.textContent = t('local.hint');
  const auto = el('input', 'switch');
  auto.type = 'checkbox';
  auto.checked = prefs.autoMove !== false && minutes > 0;
  auto.disabled = !(minutes > 0);
  auto.addEventListener('change', () => {
    prefs.autoMove = auto.checked;
    savePrefs();
    if (auto.checked) moveTick();
  });
  const total = localConvs.reduce((sum, c) => sum + (Number(c.size) || 0), 0);
  const kept = localConvs.length
    ? t('local.keptD', { n: localConvs.length, size: keptSize(total) })
    : t('local.keptNone');
  p.append(
    head,
    hint,
    tabRow(t('local.auto'), minutes > 0 ? t('local.autoD', { n: minutes }) : t('local.autoOff'), auto),
    tabRow(t('local.kept'), kept),
  );
}

provideHook('localSync', localSync);
provideHook('onConvAnswer', onConvAnswer);
provideHook('ensureOnServer', ensureOnServer);
provideHook('localSection', localSection);

provideHook('isLocal', isLocal);
provideHook('openLocal', openLocal);
