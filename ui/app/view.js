// The conversation view: every event of the open conversation, live or from its history, drawn by
// one function, so a conversation looks the same both ways. Turns group the assistant's steps
// into one foldable block with a one-line summary; edits show as diffs; a turn ends with its
// figures and the files it changed; messages can be copied, folded, read aloud and started again.
'use strict';

let renderAt = 0; // seconds: the time of the history record being drawn, 0 while drawing live
let lastMark; // the mark a rewind of the next user message resumes from; undefined when unknown
let rewindFrom = null; // {session, at, since} while the composer holds a message to redo
const agentCards = new Map();
const stepCards = new Map();
let speaking = null;
let live = null;
let liveSince = 0;
let liveTimer = null;
let lastSent = ''; // the last text sent from this page (the composer sets it)

const USER_FOLD_LINES = 12;
const USER_FOLD_CHARS = 1200;
const COPIED_MS = 1500;
const LIVE_TICK_MS = 1000;
const STEP_OUT_LINES = 3;
const STEP_OUT_WIDTH = 160;
const DIFF_CONTEXT = 3;
const HANDED_MAX = 400;

function nowMs() {
  return renderAt ? renderAt * 1000 : Date.now();
}

function readJson(text) {
  const value = parseJson(String(text === undefined || text === null ? '' : text));
  return isRecord(value) ? value : {};
}

function str(value) {
  return value === undefined || value === null ? '' : String(value);
}

function whenText(seconds) {
  const date = new Date(Number(seconds) * 1000);
  const time = date.toLocaleTimeString(locale(), { hour: '2-digit', minute: '2-digit' });
  if (dayKey(date) === todayKey()) return time;
  return `${date.toLocaleDateString(locale())} ${time}`;
}

function add(item) {
  if (item.classList && item.classList.contains('m')) {
    const when = textEl('time', 'when', whenText(renderAt || Date.now() / 1000));
    item.insertBefore(when, item.firstChild);
  }
  if (sink) {
    sink.appendChild(item);
    return item;
  }
  E('chatview').classList.remove('fresh');
  const list = msgsEl();
  for (const empty of list.querySelectorAll(':scope > .empty')) empty.remove();
  list.appendChild(item);
  placeLive();
  keepBottom();
  return item;
}

// ---------- turns and steps ----------
function newTurn() {
  if (turn) closeTurn(null);
  turn = { group: null, streaming: null, thinking: null, lastTool: null, steps: 0, started: nowMs(), edits: new Map(), cardDone: false };
  return turn;
}

function ensureTurn() {
  return turn || newTurn();
}

function group() {
  const tn = ensureTurn();
  if (tn.group) return tn.group;
  const block = el('details', 'steps');
  block.open = true;
  const summary = el('summary');
  if (prefs.view === 'expanded') summary.hidden = true;
  block.append(summary, el('div', 'list'));
  tn.group = block;
  add(block);
  return block;
}

function closeTurnGroup() {
  if (!turn) return;
  turn.group = null;
  turn.lastTool = null;
}

function updateGroup() {
  if (turn && turn.group) turn.group.querySelector(':scope > summary').textContent = stepsLine(turn.group);
}

function countStep() {
  turn.steps += 1;
  convStats.steps += 1;
}

function noteEdit(path, added, removed) {
  const tn = ensureTurn();
  const key = str(path) || '?';
  const edit = tn.edits.get(key) || { a: 0, r: 0 };
  edit.a += Number(added) || 0;
  edit.r += Number(removed) || 0;
  tn.edits.set(key, edit);
}

const LINE_ORDER = ['run', 'read', 'edit', 'web', 'mcp', 'agent', 'other'];

function stepsLine(block) {
  const list = block.querySelector(':scope > .list');
  const counts = Object.fromEntries(LINE_ORDER.map((k) => [k, 0]));
  const entries = list ? Array.from(list.children) : [];
  for (const entry of entries) {
    let k = entry.classList.contains('agent') ? 'agent' : entry.getAttribute('data-k') || '';
    if (!LINE_ORDER.includes(k) || k === 'other') k = 'other';
    counts[k] += 1;
  }
  if (!entries.length) return t('chat.steps', { n: 0 });
  return LINE_ORDER.filter((k) => counts[k]).map((k) => t(`sum.${k}`, { n: counts[k] })).join(' · ');
}

function firstLine(text) {
  for (const line of str(text).split('\n')) {
    const clean = line.replace(/[*`#>]/g, '').trim();
    if (clean) return clean;
  }
  return '';
}

function markLive(item) {
  if (sink) return;
  for (const other of msgsEl().querySelectorAll('.live')) if (other !== item) other.classList.remove('live');
  item.classList.add('live');
}

function entry(cls, kind, label) {
  const made = el('details', cls);
  if (kind !== undefined) made.setAttribute('data-k', kind);
  const summary = el('summary');
  summary.appendChild(textEl('span', 'lbl', label));
  made.appendChild(summary);
  return made;
}

function addStep(item) {
  group().querySelector(':scope > .list').appendChild(item);
  keepBottom();
  return item;
}

// ---------- tool labels ----------
function toolKind(name) {
  if (['fs_read', 'fs_list', 'fs_search', 'read_bytes'].includes(name)) return 'read';
  if (name === 'fs_edit' || name === 'fs_write') return 'edit';
  if (name === 'exec' || name.startsWith('job_')) return 'run';
  if (name.startsWith('browser_')) return 'web';
  if (name === 'screen_capture') return 'screen';
  if (name.includes('__')) return 'mcp';
  return '';
}

const TOOL_CALL = /^([A-Za-z0-9_-]+)\(([\s\S]*)\)$/;

function toolCall(raw) {
  const match = TOOL_CALL.exec(str(raw));
  if (!match) return null;
  const args = parseJson(match[2]);
  return { name: match[1], args: isRecord(args) ? args : {} };
}

function toolLine(raw) {
  const call = toolCall(raw);
  if (!call) return str(raw);
  const { name, args: a } = call;
  if (name.includes('__')) {
    const at = name.indexOf('__');
    return `MCP ${name.slice(0, at)}：${name.slice(at + 2).split('__')[0]}`;
  }
  const p = str(a.path);
  switch (name) {
    case 'fs_read':
      return a.offset !== undefined && a.offset !== null ? t('tool.readFrom', { p, n: a.offset }) : t('tool.read', { p });
    case 'fs_edit':
      return t('tool.edit', { p });
    case 'fs_write':
      return t('tool.write', { p });
    case 'fs_search':
      return p ? t('tool.searchIn', { q: str(a.pattern), p }) : t('tool.search', { q: str(a.pattern) });
    case 'fs_glob':
      return p ? t('tool.globIn', { q: str(a.pattern), p }) : t('tool.glob', { q: str(a.pattern) });
    case 'fs_list':
      return t('tool.list', { p: p || '.' });
    case 'exec': {
      const c = a.command !== undefined && a.command !== null ? str(a.command)
        : [str(a.cmd), ...(Array.isArray(a.args) ? a.args.map(str) : [])].join(' ');
      return t(a.background === true ? 'tool.runBg' : 'tool.run', { c });
    }
    case 'read_bytes':
      return t('tool.view', { p });
    case 'browser_open':
      return t('tool.browserOpen', { u: str(a.url) });
    case 'browser_read':
      return t(a.scroll ? 'tool.browserScroll' : 'tool.browserRead');
    case 'browser_click':
      return t('tool.browserClick', { n: str(a.ref) });
    case 'browser_type':
      return t('tool.browserType', { s: str(a.text).slice(0, 40), n: str(a.ref) });
    case 'browser_screenshot':
      return t('tool.browserShot');
    case 'browser_close':
      return t('tool.browserClose');
    case 'screen_capture':
      return t('tool.screen');
    case 'job_output':
      return t('tool.job', { n: str(a.job) });
    case 'job_kill':
      return t('tool.jobKill', { n: str(a.job) });
    default:
      return name;
  }
}

// ---------- diffs ----------
function stepDiff(before, after, context) {
  const around = context === undefined ? DIFF_CONTEXT : context;
  const a = str(before) ? str(before).split('\n') : [];
  const b = str(after) ? str(after).split('\n') : [];
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  // Equal texts: nothing changed, so there is nothing to show around.
  if (head + tail === a.length && head + tail === b.length) return [];
  const out = [];
  for (let i = Math.max(0, head - around); i < head; i += 1) out.push([' ', a[i]]);
  for (let i = head; i < a.length - tail; i += 1) out.push(['-', a[i]]);
  for (let i = head; i < b.length - tail; i += 1) out.push(['+', b[i]]);
  for (let i = a.length - tail; i < Math.min(a.length, a.length - tail + around); i += 1) out.push([' ', a[i]]);
  return out;
}

function diffNode(before, after) {
  const box = el('div', 'ccdiff');
  for (const [sign, text] of stepDiff(before, after)) {
    box.appendChild(textEl('div', sign === '+' ? 'add' : sign === '-' ? 'del' : 'ctx', `${sign} ${text}`));
  }
  return box;
}

// ---------- step cards of the cloud container ----------
const EDIT_STEPS = ['Write', 'Edit', 'MultiEdit', 'NotebookEdit'];

function stepKind(name) {
  if (name === 'Bash') return 'run';
  if (['Read', 'Glob', 'Grep', 'LS'].includes(name)) return 'read';
  if (EDIT_STEPS.includes(name)) return 'edit';
  if (name.startsWith('Web')) return 'web';
  if (name.startsWith('mcp__')) return 'mcp';
  return '';
}

function splitTitle(title) {
  let cut = -1;
  const mcp = title.indexOf(' (MCP)(');
  if (mcp >= 0) cut = mcp + ' (MCP)'.length;
  else cut = title.indexOf('(');
  if (cut <= 0) return [title, ''];
  return [title.slice(0, cut), title.slice(cut)];
}

function stepCard(v) {
  const [name, arg] = splitTitle(str(v.title || v.name));
  const card = el('details', 'tool cc run');
  card.setAttribute('data-k', stepKind(str(v.name)));
  const summary = el('summary');
  summary.append(textEl('span', 'ccn', name), textEl('span', 'cca', arg), textEl('span', 'ccsum', ''));
  const body = el('div', 'ccbody');
  card.append(summary, body);
  const path = str(v.path);
  if (stepKind(str(v.name)) === 'edit' && path && !/^[/~]/.test(path) && !path.split(/[/\\]/).includes('..')) card._dlPath = path;
  if (v.command !== undefined && v.command !== null) body.appendChild(textEl('pre', 'cccmd', `$ ${str(v.command)}`));
  if (typeof v.new === 'string') {
    body.appendChild(diffNode(typeof v.old === 'string' ? v.old : '', v.new));
    card._diff = true;
  }
  if (v.input !== undefined && v.input !== null) body.appendChild(textEl('pre', '', typeof v.input === 'string' ? v.input : JSON.stringify(v.input, null, 2)));
  return card;
}

function moreLines(shown, total) {
  const n = Number(total) || 0;
  return n > shown ? `\n… +${n - shown} lines` : '';
}

function stepEnd(card, v) {
  card.classList.remove('run', 'live');
  if (v.error) card.classList.add('err');
  const text = str(v.text);
  let outcome = str(v.summary);
  if (!outcome && text) {
    const lines = text.split('\n').slice(0, STEP_OUT_LINES);
    outcome = lines.map((l) => (l.length > STEP_OUT_WIDTH ? l.slice(0, STEP_OUT_WIDTH) + '…' : l)).join('\n') + moreLines(lines.length, v.lines);
  }
  if (!outcome) outcome = v.error ? 'failed' : '(no output)';
  const summary = card.querySelector(':scope > summary');
  summary.querySelector('.ccsum').textContent = outcome;
  if (!v.error && card._dlPath && !card._dl && hasHook('dlButton')) {
    card._dl = callHook('dlButton', card._dlPath);
    if (card._dl) summary.insertBefore(card._dl, summary.querySelector('.ccsum'));
  }
  if (text && text !== outcome && !(!v.error && card._diff)) {
    card.querySelector('.ccbody').appendChild(textEl('pre', 'ccout', text + moreLines(text.split('\n').length, v.lines)));
  }
}

// ---------- statistics and the end of a turn ----------
function num(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function onStats(v) {
  const up = num(v.input) + num(v.cache_write) + num(v.cache_read);
  const tokens = up + num(v.output);
  convStats.tokens += tokens;
  convStats.cost += num(v.cost_usd);
  convStats.up += up;
  convStats.down += num(v.output);
  if (num(v.context)) {
    const before = convStats.context;
    convStats.context = num(v.context);
    drawContext(convStats.context);
    if (convStats.context >= CTX_HIGH && before < CTX_HIGH) {
      const advice = textEl('div', 'note warn', t('ctx.advice', { n: tk(convStats.context) }));
      if (!sink && !renderAt && hasHook('handoffButton')) advice.appendChild(callHook('handoffButton'));
      add(advice);
    }
  }
  if (prefs.stats && prefs.stats.enabled) {
    const fields = isRecord(prefs.stats.fields) ? prefs.stats.fields : {};
    const values = {
      tokens: tokens ? tk(tokens) : '',
      time: num(v.ms) ? secs(num(v.ms)) : '',
      requests: num(v.requests) ? String(num(v.requests)) : '',
      input: num(v.input) ? tk(v.input) : '',
      output: num(v.output) ? tk(v.output) : '',
      cacheRead: num(v.cache_read) ? tk(v.cache_read) : '',
      cacheWrite: num(v.cache_write) ? tk(v.cache_write) : '',
      cost: num(v.cost_usd) ? usd(v.cost_usd) : '',
    };
    const parts = STAT_FIELDS.filter((f) => fields[f] && values[f]).map((f) => `${t(`stat.${f}`)} ${values[f]}`);
    if (parts.length) add(textEl('div', 'statsline', parts.join(' · ')));
  }
  closeTurn(v);
  drawBar();
  if (!renderAt) callHook('finishHandoff');
}

function changesCard(edits) {
  let added = 0;
  let removed = 0;
  for (const { a, r } of edits.values()) {
    added += a;
    removed += r;
  }
  const card = el('button', 'turnchanges');
  card.type = 'button';
  card.textContent = `${t('sum.changed', { n: edits.size })} ${added ? `+${added}` : ''} ${removed ? `−${removed}` : ''} ›`.replace(/ {2,}/g, ' ');
  card.title = Array.from(edits.keys()).join('\n');
  card.addEventListener('click', () => callHook('panelOpenTab', 'changes'));
  return card;
}

function closeTurn(stats) {
  flushStream();
  if (!turn) return;
  const ending = turn;
  turn = null;
  if (ending.edits.size && !ending.cardDone) {
    ending.cardDone = true;
    add(changesCard(ending.edits));
  }
  callHook('cloudFilesChanged');
  for (const [id, card] of stepCards) {
    card.classList.remove('run', 'live');
    stepCards.delete(id);
  }
  if (prefs.view !== 'expanded') {
    const scope = sink || msgsEl();
    const ms = stats && num(stats.ms);
    for (const block of scope.querySelectorAll('details.steps:not(.closed)')) {
      block.classList.add('closed');
      block.open = false;
      block.querySelector(':scope > summary').textContent = stepsLine(block) + (ms ? ` · ${t('sum.took', { s: secs(ms) })}` : '');
    }
  }
}

// ---------- streaming replies ----------
// A piece is shown at once as text; the bubble is drawn again from its whole text at most once a
// frame, and at once when the reply or the turn ends, so a long reply costs no more than its
// length.
const dirtyBubbles = new Set();
let streamFrame = 0;

function aiBubble() {
  const bubble = el('div', 'm ai');
  bubble._raw = '';
  bubble.appendChild(el('div', 'mdbody'));
  return bubble;
}

function drawBubble(bubble) {
  dirtyBubbles.delete(bubble);
  bubble.querySelector(':scope > .mdbody').replaceChildren(md(bubble._raw));
}

function flushStream() {
  if (streamFrame) cancelAnimationFrame(streamFrame);
  streamFrame = 0;
  for (const bubble of Array.from(dirtyBubbles)) drawBubble(bubble);
}

function onDelta(text) {
  const tn = ensureTurn();
  closeTurnGroup();
  if (!tn.streaming) tn.streaming = add(aiBubble());
  const bubble = tn.streaming;
  bubble._raw += text;
  bubble.querySelector(':scope > .mdbody').appendChild(textNode(text));
  dirtyBubbles.add(bubble);
  if (!sink && !renderAt && !streamFrame) {
    streamFrame = requestAnimationFrame(() => {
      streamFrame = 0;
      flushStream();
    });
  }
}

function onText(text) {
  const tn = ensureTurn();
  const bubble = tn.streaming || add(aiBubble());
  bubble._raw = text;
  drawBubble(bubble);
  copyable(bubble);
  speakable(bubble);
  tn.streaming = null;
  closeTurnGroup();
}

// ---------- message actions ----------
function actsOf(m) {
  let acts = m.querySelector(':scope > .acts');
  if (!acts) {
    acts = el('div', 'acts');
    m.appendChild(acts);
  }
  return acts;
}

function copyButton(get) {
  const button = textEl('button', 'cpy', t('msg.copy'));
  button.type = 'button';
  button.title = t('msg.copy');
  button.addEventListener('click', async (event) => {
    event.stopPropagation();
    try {
      await navigator.clipboard.writeText(get());
      button.textContent = t('msg.copied');
      setTimeout(() => {
        button.textContent = t('msg.copy');
      }, COPIED_MS);
    } catch (error) {
      // Nothing to tell: the clipboard refused.
    }
  });
  return button;
}

function copyable(m) {
  for (const pre of m.querySelectorAll('pre')) {
    if (pre.querySelector(':scope > .cpy')) continue;
    pre.appendChild(copyButton(() => {
      const code = pre.querySelector('code');
      const text = code ? code.textContent : '';
      return text.endsWith('\n') ? text : text + '\n';
    }));
  }
  const acts = actsOf(m);
  if (acts.querySelector('.cpy.whole:not(.spk):not(.edit)')) return;
  const whole = copyButton(() => (typeof m._raw === 'string' ? m._raw : shownText(m)));
  whole.className = 'cpy whole';
  acts.appendChild(whole);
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

function speakable(m) {
  if (!('speechSynthesis' in window) || typeof SpeechSynthesisUtterance !== 'function') return;
  const acts = actsOf(m);
  if (acts.querySelector('.spk')) return;
  const button = textEl('button', 'cpy whole spk', t('msg.speak'));
  button.type = 'button';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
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
  });
  acts.appendChild(button);
}

function redoButton(bubble, text) {
  const session = current;
  const at = lastMark;
  const since = Math.floor(nowMs());
  const button = textEl('button', 'cpy whole edit', t('msg.redo'));
  button.type = 'button';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    startRewind(session, at, text, since);
  });
  actsOf(bubble).appendChild(button);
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

// ---------- drawing one event ----------
const INTERRUPTED = /^\s*\[Request interrupted by user/;

function render(kind, text) {
  const raw = str(text);
  if ((kind === 'error' || kind === 'text') && INTERRUPTED.test(raw)) return;
  if (!renderAt && current) callHook('idleRestart', current);
  const handler = Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : null;
  if (handler) handler(raw);
}

function noteNode(text, cls) {
  return textEl('div', cls || 'note', text);
}

function onceButton(label, action) {
  const button = textEl('button', '', label);
  button.type = 'button';
  button.addEventListener('click', () => {
    button.remove();
    action();
  });
  return button;
}

function sendText(text) {
  setInput(text);
  sendMsg();
}

function toolResult(kind, raw) {
  let text = raw;
  let error = kind === 'tool_error';
  if (error && text.includes('the device disconnected during this call')) {
    error = false;
    text = serverText(text);
  }
  const waiting = turn && turn.lastTool;
  if (text === '[image]' && waiting && !waiting.querySelector('img.toolimg')) localToolImage(waiting);
  if (waiting) {
    const body = waiting.querySelector(':scope > pre');
    if (body) body.textContent += `\n\n${text}`;
    if (error) waiting.classList.add('err');
    waiting.classList.remove('live');
    turn.lastTool = null;
  } else {
    add(noteNode(text, error ? 'note err' : 'note'));
  }
}

const KINDS = {
  user(raw) {
    callHook('cloudTurn');
    if (!sink) liveSince = renderAt ? renderAt * 1000 : Date.now();
    newTurn();
    convStats.turns += 1;
    const bubble = add(el('div', 'm user'));
    if (!sink) {
      const images = callHook('takeSentImages');
      if (Array.isArray(images) && images.length) {
        const box = el('div', 'imgs');
        for (const src of images) {
          const picture = el('img');
          picture.src = String(src);
          box.appendChild(picture);
        }
        bubble.appendChild(box);
      }
    }
    if (raw) {
      const split = callHook('splitFiles', raw);
      const body = isRecord(split) && typeof split.body === 'string' ? split.body : raw;
      const paths = isRecord(split) && Array.isArray(split.paths) ? split.paths : [];
      if (body) bubble.appendChild(textNode(body));
      if (paths.length && hasHook('fileChips')) bubble.appendChild(callHook('fileChips', paths));
      bubble._raw = raw;
      if (raw.split('\n').length > USER_FOLD_LINES || raw.length > USER_FOLD_CHARS) foldable(bubble);
      copyable(bubble);
      if (lastMark !== undefined && current) redoButton(bubble, raw);
    }
    if (!bubble.querySelector(':scope > .imgs') && !raw) bubble.remove();
  },
  attach(raw) {
    const scope = sink || msgsEl();
    const lastEl = Array.from(scope.children).filter((c) => c !== live).pop();
    if (lastEl && lastEl.querySelector && lastEl.querySelector('.imgs')) return;
    add(noteNode(t('attach.note', { n: raw }), 'note attachnote'));
  },
  delta: onDelta,
  text: onText,
  thinking_delta(raw) {
    const tn = ensureTurn();
    if (!tn.thinking) {
      const item = entry('think', undefined, `${t('chat.thinking')}…`);
      item.appendChild(el('pre'));
      tn.thinking = addStep(item);
    }
    markLive(tn.thinking);
    tn.thinking.querySelector(':scope > pre').textContent += raw;
  },
  thinking(raw) {
    const tn = ensureTurn();
    let item = tn.thinking;
    if (!item) {
      item = entry('think', undefined, '');
      item.appendChild(el('pre'));
      addStep(item);
    }
    item.querySelector(':scope > pre').textContent = raw;
    const head = prefs.view === 'expanded' && firstLine(raw) ? `：${firstLine(raw).slice(0, 120)}` : '';
    item.querySelector(':scope > summary .lbl').textContent = t('chat.thinking') + head;
    item.classList.remove('live');
    tn.thinking = null;
  },
  tool_call(raw) {
    const call = toolCall(raw);
    const name = call ? call.name : '';
    const item = entry('tool', toolKind(name), toolLine(raw));
    item.appendChild(textEl('pre', '', raw));
    addStep(item);
    if (name === 'fs_edit' || name === 'fs_write') {
      noteEdit(str(call.args.path) || '?', 0, 0);
      if (!sink) {
        const see = textEl('button', 'seediff', t('tool.seeDiff'));
        see.type = 'button';
        see.addEventListener('click', (event) => {
          event.preventDefault();
          event.stopPropagation();
          callHook('panelOpenTab', 'changes');
        });
        item.querySelector(':scope > summary').appendChild(see);
      }
    }
    turn.lastTool = item;
    countStep();
    markLive(item);
    updateGroup();
  },
  step(raw) {
    const v = readJson(raw);
    callHook('cloudStep', v, renderAt);
    const card = addStep(stepCard(v));
    if (v.id !== undefined) stepCards.set(str(v.id), card);
    if (EDIT_STEPS.includes(str(v.name))) noteEdit(str(v.path), v.added, v.removed);
    countStep();
    updateGroup();
  },
  step_done(raw) {
    const v = readJson(raw);
    callHook('cloudStepDone', v, renderAt === 0);
    const card = stepCards.get(str(v.id));
    if (!card) return;
    stepEnd(card, v);
    stepCards.delete(str(v.id));
  },
  todos(raw) {
    const v = readJson(raw);
    drawTodos(Array.isArray(v.todos) ? v.todos : []);
  },
  web_search(raw) {
    const v = readJson(raw);
    addStep(entry('tool', 'web', t('tool.webSearch', { q: str(v.query) })));
    countStep();
    updateGroup();
  },
  agent(raw) {
    const v = readJson(raw);
    const item = entry('tool agent run', undefined, t('agent.line', { d: str(v.description || v.type) }));
    const log = el('div', 'alog');
    log.appendChild(textEl('pre', '', str(v.prompt)));
    item.appendChild(log);
    addStep(item);
    if (v.id !== undefined) agentCards.set(str(v.id), item);
    countStep();
    updateGroup();
  },
  agent_text(raw) {
    agentEvent(readJson(raw), false);
  },
  agent_done(raw) {
    agentEvent(readJson(raw), true);
  },
  tool_image(raw) {
    const v = readJson(raw);
    if (turn && turn.lastTool && v.data) showToolImage(turn.lastTool, pictureAddress(v.media_type, v.data));
  },
  tool_result(raw) {
    toolResult('tool_result', raw);
  },
  tool_error(raw) {
    toolResult('tool_error', raw);
  },
  stats(raw) {
    onStats(readJson(raw));
  },
  question(raw) {
    callHook('renderCard', 'question', raw);
  },
  plan(raw) {
    callHook('renderCard', 'plan', raw);
  },
  approve(raw) {
    callHook('renderCard', 'approve', raw);
  },
  answer(raw) {
    callHook('closeCard', raw);
  },
  file(raw) {
    const v = readJson(raw);
    if (!v.path) return;
    closeTurnGroup();
    const card = el('div', 'filecard');
    card.title = str(v.path);
    const size = hasHook('fileSize') && v.size !== undefined ? callHook('fileSize', v.size) : '';
    const info = el('div', 'fileinfo');
    info.append(textEl('div', 'fname', str(v.name || v.path)), textEl('div', 'fmeta', [size, str(v.note)].filter(Boolean).join(' · ')));
    card.append(textEl('span', 'ficon', '📄'), info);
    if (hasHook('dlButton')) card.appendChild(callHook('dlButton', str(v.path)));
    add(card);
    if (current) callHook('handedFile', { session: current, path: str(v.path), at: renderAt ? renderAt * 1000 : Date.now() }, HANDED_MAX);
  },
  compaction() {
    add(noteNode(t('chat.compacted')));
  },
  mark(raw) {
    lastMark = raw;
  },
  mcp_off(raw) {
    if (sink) return;
    const v = readJson(raw);
    const server = str(v.server) || '?';
    if (mcpOffSaid.has(server)) return;
    mcpOffSaid.add(server);
    const note = noteNode(t('mcp.off', { n: server }), 'note warn');
    note.title = str(v.error);
    add(note);
  },
  auto_model(raw) {
    const key = { haiku: 'auto.haiku', fable_off: 'auto.fableOff', fable_refused: 'auto.fableRefused' }[raw];
    if (key) add(noteNode(t(key)));
  },
  turn_warn() {},
  turn_cap() {
    const note = noteNode(t('cap.stop'));
    if (!sink) note.appendChild(onceButton(t('cap.go'), () => sendText(t('cap.goText'))));
    add(note);
  },
  error(raw) {
    const note = noteNode(serverText(raw), 'note err');
    const again = lastSent;
    if (!sink && again) note.appendChild(onceButton(t('msg.retry'), () => sendText(again)));
    add(note);
  },
  budget(raw) {
    add(noteNode(serverText(raw), 'note err'));
  },
  locked(raw) {
    add(noteNode(serverText(raw), 'note err'));
  },
};

function agentEvent(v, done) {
  const item = agentCards.get(str(v.id));
  if (!item) return;
  if (v.text !== undefined && v.text !== null && str(v.text)) {
    const part = el('div', done ? 'aresult' : 'astep');
    part.appendChild(md(str(v.text)));
    item.querySelector('.alog').appendChild(part);
  }
  if (done) {
    item.classList.remove('run');
    if (v.error) item.classList.add('err');
    agentCards.delete(str(v.id));
  }
}

provideHook('add', add);
provideHook('showGreeting', showGreeting);
provideHook('newConversation', newConversation);
provideHook('drawBar', drawBar);

atStart(() => {
  for (const slot of document.querySelectorAll('.cubeslot')) slot.replaceChildren(cubePicture());
  E('newconv').addEventListener('click', newConversation);
  E('newconv2').addEventListener('click', newConversation);
  E('rwcancel').addEventListener('click', cancelRewind);
  E('rwonly').addEventListener('click', filesOnly);
  showGreeting();
});
