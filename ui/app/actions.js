// Around the conversation's messages: copy, fold, read aloud and start again from here, the
// working row, the session bar and the task list, resetting and opening a conversation, and its
// history pages.
'use strict';

// ---------- message actions ----------
// Every message has a few action buttons, thousands on a history page: each is a copy of a model
// made once per language (a whole row of them in one call), and none has a listener of its own:
// one listener on the list runs them all (messageAction).
const actionModels = new Map();

function actionModel(key, make) {
  let model = actionModels.get(key);
  if (!model) {
    model = make();
    actionModels.set(key, model);
  }
  return model.cloneNode(true);
}

function actionButton(cls, label, title) {
  const button = textEl('button', cls, label);
  button.type = 'button';
  if (title) button.title = title;
  return button;
}

// The buttons of a message just drawn: a copy button on each of its code blocks, and under it a
// row of the copy button and `second`: 'spk' (read aloud), 'edit' (start again from here) or ''.
function messageButtons(m, second) {
  const copy = t('msg.copy');
  // Code blocks are children of the body Markdown drew into, and only there.
  const body = childWith(m, 'mdbody');
  for (let pre = body && body.firstElementChild; pre; pre = pre.nextElementSibling) {
    if (pre.localName === 'pre') pre.appendChild(actionModel(`cpy\n${copy}`, () => actionButton('cpy', copy, copy)));
  }
  const label = second === 'spk' ? t('msg.speak') : second === 'edit' ? t('msg.redo') : '';
  const row = actionModel(`${second}\n${copy}\n${label}`, () => {
    const model = el('div', 'acts');
    model.appendChild(actionButton('cpy whole', copy, copy));
    if (second) model.appendChild(actionButton(`cpy whole ${second}`, label));
    return model;
  });
  m.appendChild(row);
  return row;
}

// Whether this browser reads aloud: asked once, not for each of a history page's answers.
const CAN_SPEAK = 'speechSynthesis' in window && typeof SpeechSynthesisUtterance === 'function';

async function copyText(button, text) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = t('msg.copied');
    setTimeout(() => {
      button.textContent = t('msg.copy');
    }, COPIED_MS);
  } catch (error) {
    // Nothing to tell: the clipboard refused.
  }
}

function codeText(pre) {
  const code = pre.querySelector('code');
  const text = code ? code.textContent : '';
  return text.endsWith('\n') ? text : text + '\n';
}

// Runs the action of a message's button clicked in the list: copy a code block or the whole
// message, read it aloud, or start again from it. False when `button` is none of those.
function messageAction(button) {
  const holder = button.parentNode;
  const list = button.classList;
  if (!holder || !list.contains('cpy')) return false;
  if (holder.localName === 'pre') {
    copyText(button, codeText(holder));
    return true;
  }
  const m = holder.parentNode;
  if (!holder.classList || !holder.classList.contains('acts') || !m || !m.classList || !m.classList.contains('m')) return false;
  if (list.contains('spk')) readAloud(m, button);
  else if (list.contains('edit')) {
    if (!button._redo) return false;
    const { session, at, text, since } = button._redo;
    startRewind(session, at, text, since);
  } else copyText(button, typeof m._raw === 'string' ? m._raw : shownText(m));
  return true;
}

function shownText(m) {
  const body = m.querySelector(':scope > .mdbody') || m.querySelector(':scope > .fold');
  return body ? body.textContent : '';
}

function foldable(bubble) {
  const fold = el('div', 'fold');
  for (const child of Array.from(bubble.childNodes)) if (child.nodeType === Node.TEXT_NODE) fold.appendChild(child);
  bubble.appendChild(fold);
  bubble.classList.add('folded');
  const button = textEl('button', 'unfold', t('msg.more'));
  button.type = 'button';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    const folded = bubble.classList.toggle('folded');
    button.textContent = t(folded ? 'msg.more' : 'msg.less');
  });
  bubble.appendChild(button);
}

function speechText(text) {
  return str(text)
    .replace(/```[\s\S]*?(```|$)/g, ' ')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/[*_`#>|~]/g, '')
    .trim();
}

function speechLang(text) {
  if (/[\u3040-\u30ff\u3400-\u9fff]/.test(text)) return 'zh-CN';
  return { zh: 'zh-CN', fr: 'fr-FR', en: 'en-US' }[LANG] || 'en-US';
}

function pickVoice(lang) {
  const two = lang.slice(0, 2).toLowerCase();
  const voices = window.speechSynthesis.getVoices().filter((v) => String(v.lang).replace(/_/g, '-').toLowerCase().startsWith(two));
  return voices.find((v) => v.localService) || voices[0] || null;
}

function readAloud(m, button) {
  const wasMe = speaking === button;
  window.speechSynthesis.cancel();
  if (speaking) speaking.textContent = t('msg.speak');
  speaking = null;
  if (wasMe) return;
  const text = speechText(typeof m._raw === 'string' ? m._raw : shownText(m));
  if (!text) return;
  const utterance = new SpeechSynthesisUtterance(text);
  utterance.lang = speechLang(text);
  const voice = pickVoice(utterance.lang);
  if (voice) utterance.voice = voice;
  const done = () => {
    button.textContent = t('msg.speak');
    if (speaking === button) speaking = null;
  };
  utterance.onend = done;
  utterance.onerror = done;
  speaking = button;
  button.textContent = t('msg.stop');
  window.speechSynthesis.speak(utterance);
}

// The conversation, the mark and the time a redo resumes from are those of when the message was
// drawn; its button keeps them for messageAction.
function redoButtons(bubble, text) {
  const row = messageButtons(bubble, 'edit');
  row.lastChild._redo = { session: current, at: lastMark, text, since: Math.floor(nowMs()) };
}

function startRewind(session, at, text, since) {
  const n = Number(callHook('changesSince', session, since)) || 0;
  rewindFrom = { session, at, since };
  const input = E('input');
  setInput(text);
  input.focus();
  const files = E('rwfiles');
  files.hidden = n <= 0;
  E('rwonly').hidden = n <= 0;
  files.querySelector('input').checked = true;
  files.querySelector('span').textContent = t('ckpt.also', { n });
  E('rewind').hidden = false;
}

function cancelRewind() {
  rewindFrom = null;
  E('rewind').hidden = true;
}

async function filesOnly() {
  if (!rewindFrom) return;
  const ok = await callHook('restoreSince', rewindFrom.session, rewindFrom.since);
  if (ok === true) {
    cancelRewind();
    setInput('');
  }
}

// ---------- the working row ----------
function liveText() {
  const seconds = Math.max(0, Math.floor((Date.now() - liveSince) / 1000));
  return `${t('chat.working')} ${secs(seconds * 1000).replace(/\.0s$/, 's')}`;
}

function tickLive() {
  if (live) live.querySelector('.livetext').textContent = liveText();
}

function placeLive() {
  const list = msgsEl();
  if (live && live.parentNode === list && list.lastChild !== live) list.appendChild(live);
  else if (live && live.parentNode !== list) list.appendChild(live);
}

function setWorking(on) {
  if (on && !live) {
    live = el('div', 'liverow');
    const dots = el('span', 'dots');
    dots.append(el('i'), el('i'), el('i'));
    live.append(dots, el('span', 'livetext'));
    if (!liveSince) liveSince = turn ? turn.started : Date.now();
    tickLive();
    liveTimer = setInterval(tickLive, LIVE_TICK_MS);
    for (const empty of msgsEl().querySelectorAll(':scope > .empty')) empty.remove();
    E('chatview').classList.remove('fresh');
    placeLive();
  } else if (!on && live) {
    clearInterval(liveTimer);
    liveTimer = null;
    live.remove();
    live = null;
    for (const item of msgsEl().querySelectorAll('.live')) item.classList.remove('live');
  }
  E('working').classList.toggle('show', on);
  const halt = E('halt');
  halt.disabled = !on;
  halt.classList.toggle('show', on);
  E('send').classList.toggle('hide', on);
}

// ---------- session bar and task list ----------
function drawBar() {
  const bar = E('sessionbar');
  const choice = prefs.sessionBar || {};
  const show = Boolean(choice.enabled) && Boolean(current);
  bar.classList.toggle('show', show);
  if (!show) {
    bar.textContent = '';
    return;
  }
  const fields = isRecord(choice.fields) ? choice.fields : {};
  const values = { turns: String(convStats.turns), steps: String(convStats.steps), tokens: tk(convStats.tokens), cost: usd(convStats.cost) };
  bar.textContent = BAR_FIELDS.filter((f) => fields[f]).map((f) => `${t(`stat.${f}`)} ${values[f]}`).join(' · ');
}

function drawTodos(list) {
  const box = E('todos');
  const items = (Array.isArray(list) ? list : []).filter(isRecord);
  const summary = box.querySelector('summary');
  const ol = box.querySelector('ol');
  if (!items.length || items.every((i) => i.status === 'completed')) {
    box.hidden = true;
    summary.textContent = '';
    ol.replaceChildren();
    return;
  }
  const done = items.filter((i) => i.status === 'completed').length;
  const going = items.find((i) => i.status === 'in_progress');
  summary.textContent = t('todo.head', { done, n: items.length }) + (going ? ` · ${str(going.activeForm || going.content)}` : '');
  ol.replaceChildren(...items.map((i) => textEl('li', str(i.status) || 'pending', str(i.content))));
  box.hidden = false;
}

// ---------- reset, opening and the empty state ----------
const SVG_NS = 'http://www.w3.org/2000/svg';

function svgEl(tag, attrs) {
  const made = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs || {})) made.setAttribute(name, value);
  return made;
}

// A glowing isometric cube: three faces in the brand's colours.
function cubePicture() {
  const svg = svgEl('svg', { viewBox: '0 0 120 120', class: 'cube' });
  svg.append(
    svgEl('path', { d: 'M60 12l42 24-42 24-42-24z', fill: '#FF9A5A' }),
    svgEl('path', { d: 'M18 36l42 24v48L18 84z', fill: '#FF5E8E' }),
    svgEl('path', { d: 'M102 36L60 60v48l42-24z', fill: '#A66BFF' }),
    svgEl('path', { d: 'M60 12l42 24-42 24-42-24z', fill: '#ffffff', 'fill-opacity': '0.25' }),
  );
  return svg;
}

function greeting() {
  const hour = new Date().getHours();
  const key = hour >= 5 && hour < 12 ? 'greet.morning' : hour >= 12 && hour < 18 ? 'greet.afternoon' : 'greet.evening';
  return t(key, { n: str(activeConn().name) }).trimEnd().replace(/[,，]\s*$/, '');
}

function emptyState(emptyKey) {
  const box = el('div', 'empty');
  box.append(node('div', 'cubeslot', cubePicture()), textEl('div', 'qv', 'QV'), textEl('h1', '', greeting()), textEl('p', '', t(emptyKey)));
  return box;
}

function resetChat(emptyKey) {
  callHook('handoffDrop');
  flushStream();
  dirtyBubbles.clear();
  turn = null;
  convStats = { turns: 0, steps: 0, tokens: 0, cost: 0, up: 0, down: 0, context: 0 };
  lastMark = undefined;
  drawContext(0);
  findHits = [];
  findIdx = -1;
  if (!E('findbar').hidden) E('findn').textContent = '';
  if (live) live.remove();
  agentCards.clear();
  stepCards.clear();
  openBlocks.clear();
  const list = msgsEl();
  list.replaceChildren();
  if (emptyKey) list.appendChild(emptyState(emptyKey));
  E('chatview').classList.toggle('fresh', Boolean(emptyKey));
  follow = true;
  drawTodos([]);
  drawBar();
}

function showGreeting() {
  if (current || msgsEl().querySelector('.m, .note, .steps')) return;
  resetChat('chat.newEmpty');
}

function redrawList() {
  callHook('drawList');
  const open = sessions.find((s) => isRecord(s) && s.id === current);
  if (current && open) setWorking(Boolean(open.running));
}

function openConv(id) {
  cancelRewind();
  setWorking(false);
  liveSince = 0;
  switchDraft(id);
  current = id;
  wantNew = false;
  callHook('dropPendingFolder');
  resetChat();
  callHook('tabsAdd', id);
  redrawList();
  loadHistory(id);
}

function newConversation() {
  cancelRewind();
  switchDraft('');
  callHook('closeSettings');
  current = null;
  setWorking(false);
  resetChat('chat.newEmpty');
  redrawList();
  callHook('drawPlanChip');
  E('input').focus();
}

// ---------- history ----------
async function loadHistory(id, before) {
  if (before === undefined && callHook('isLocal', id) === true) {
    callHook('openLocal', id);
    return;
  }
  historyAsked = { session: id, before: before === undefined ? null : before };
  try {
    await sendMsg({ t: 'chat_history', session: id, before: before === undefined ? null : before });
  } catch (error) {
    addNote(t('chat.loadFailed', { err: serverText(String(error)) }), 'note err');
    const more = msgsEl().querySelector(':scope > .more');
    if (more) {
      more.disabled = false;
      more.textContent = t('chat.more');
    }
  }
}

// The page asked for this page of history: an older page is drawn only when it answers the
// request on its way for the open conversation, so a late page after a reset adds nothing twice.
let historyAsked = null;

function drawRecords(events) {
  drawingPage = true;
  try {
    drawEach(events);
  } finally {
    drawingPage = false;
  }
}

function drawEach(events) {
  for (const record of events) {
    if (!isRecord(record) || typeof record.kind !== 'string') continue;
    renderAt = num(record.at);
    try {
      render(record.kind, str(record.text));
    } catch (error) {
      if (typeof window.reportError === 'function') window.reportError(error);
    } finally {
      renderAt = 0;
    }
  }
}

function moreButton() {
  const button = textEl('button', 'ghost small more', t('chat.more'));
  button.type = 'button';
  button.addEventListener('click', () => {
    button.disabled = true;
    button.textContent = t('chat.loading');
    if (current && oldestId !== null) loadHistory(current, oldestId);
  });
  return button;
}

function onHistory(v) {
  const events = Array.isArray(v.events) ? v.events : [];
  const before = v.before === undefined ? null : v.before;
  const list = msgsEl();
  if (before !== null) {
    if (!historyAsked || historyAsked.session !== v.session || historyAsked.before === null || String(historyAsked.before) !== String(before)) return;
    historyAsked = null;
    for (const old of list.querySelectorAll(':scope > .more')) old.remove();
    const kept = turn;
    const keptMark = lastMark;
    turn = null;
    lastMark = undefined;
    sink = document.createDocumentFragment();
    drawRecords(events);
    closeTurn(null);
    const drawn = sink;
    sink = null;
    turn = kept;
    lastMark = keptMark;
    const height = list.scrollHeight;
    const top = list.scrollTop;
    if (v.more) drawn.insertBefore(moreButton(), drawn.firstChild);
    list.insertBefore(drawn, list.firstChild);
    list.scrollTop = top + (list.scrollHeight - height);
  } else {
    if (historyAsked && historyAsked.session === v.session) historyAsked = null;
    resetChat(events.length ? undefined : 'chat.nothing');
    if (!v.more) lastMark = null;
    drawRecords(events);
    closeTurn(null);
    const open = sessions.find((s) => isRecord(s) && s.id === current);
    if (open && open.running) {
      liveSince = turn ? turn.started : liveSince;
      tickLive();
    } else {
      callHook('expireCards');
    }
    if (v.more) list.insertBefore(moreButton(), list.firstChild);
    callHook('idleCheck', events);
    placeLive();
    follow = true;
    keepBottom();
  }
  const first = events.find((r) => isRecord(r) && r.id !== undefined);
  if (first) oldestId = first.id;
}
