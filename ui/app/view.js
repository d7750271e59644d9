// The conversation view: every event of the open conversation, live or from its history, drawn by
// one function, so a conversation looks the same both ways. Here: the view's state, adding to it,
// turns and their steps blocks, tool labels, diffs, the step cards of the cloud container, a
// turn's figures and end, and streamed replies.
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
let drawingPage = false; // a history page is being drawn
const openBlocks = new Set(); // steps blocks not yet closed, so ending a turn looks at these only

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

// Formatters are made once per language: a history page asks for thousands of times.
const timeFormats = new Map();

function timeFormat(kind) {
  const key = `${locale()} ${kind}`;
  if (!timeFormats.has(key)) {
    timeFormats.set(key, new Intl.DateTimeFormat(locale(), kind === 'time' ? { hour: '2-digit', minute: '2-digit' } : {}));
  }
  return timeFormats.get(key);
}

// The texts by minute, for the day and language they were made in.
const whenByMinute = new Map();
let whenFor = '';

// Today's key holds until the next midnight: a history page asks thousands of times.
let todayFrom = 0;
let todayUntil = 0;
let todayIs = '';

function todayNow() {
  const now = Date.now();
  if (now < todayFrom || now >= todayUntil) {
    const start = new Date(now);
    start.setHours(0, 0, 0, 0);
    todayFrom = start.getTime();
    start.setDate(start.getDate() + 1);
    todayUntil = start.getTime();
    todayIs = dayKey(new Date(now));
  }
  return todayIs;
}

function whenText(seconds) {
  const minute = Math.floor(Number(seconds) / 60);
  const today = `${todayNow()} ${locale()}`;
  if (whenFor !== today || whenByMinute.size > 10000) {
    whenByMinute.clear();
    whenFor = today;
  }
  let text = whenByMinute.get(minute);
  if (text === undefined) {
    const date = new Date(Number(seconds) * 1000);
    const time = timeFormat('time').format(date);
    text = dayKey(date) === todayIs ? time : `${timeFormat('date').format(date)} ${time}`;
    whenByMinute.set(minute, text);
  }
  return text;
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
  // Removed only when set: removing a class that is not there still rewrites the attribute.
  const view = E('chatview');
  if (view.classList.contains('fresh')) view.classList.remove('fresh');
  const list = msgsEl();
  // The empty state, when there, is the list's only first element.
  const first = list.firstElementChild;
  if (first && first.classList.contains('empty')) first.remove();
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
  openBlocks.add(block);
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

// A call whose input is one object of up to three fields, each a text without escapes, a
// number, true, false or null: the form nearly every call takes. A long history labels
// thousands of calls, and one match reads such an input for a fraction of a full parse. What
// it leaves (escapes, nesting, more fields, a field "__proto__", anything JSON.parse refuses)
// goes to the parse.
const FLAT_CALL = (() => {
  const blank = '[ \\t\\n\\r]*';
  const text = '"([^"\\\\\\x00-\\x1f]*)"';
  const value = `(?:${text}|(-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)|(true|false|null))`;
  const field = `${text}${blank}:${blank}${value}`;
  const more = `${blank},${blank}${field}`;
  return new RegExp(`^([A-Za-z0-9_-]+)\\(${blank}\\{${blank}(?:${field}(?:${more}(?:${more})?)?)?${blank}\\}${blank}\\)$`);
})();

// The compact form of one text field, which most calls take, has a match of its own: fewer
// groups to fill than FLAT_CALL's.
const ONE_FIELD_CALL = /^([A-Za-z0-9_-]+)\(\{"([^"\\\x00-\x1f]*)":"([^"\\\x00-\x1f]*)"\}\)$/;

function flatValue(text, number, word) {
  if (text !== undefined) return text;
  if (number !== undefined) return Number(number);
  return word === 'true' ? true : word === 'false' ? false : null;
}

// The fields of a FLAT_CALL match in their order, a later field of the same name replacing an
// earlier one as in JSON.parse; null when one is named "__proto__" (the parse makes it a field,
// an assignment would not).
function flatArgs(match) {
  const args = {};
  for (let at = 2; at < 14 && match[at] !== undefined; at += 4) {
    if (match[at] === '__proto__') return null;
    args[match[at]] = flatValue(match[at + 1], match[at + 2], match[at + 3]);
  }
  return args;
}

function toolCall(raw) {
  const text = str(raw);
  const one = ONE_FIELD_CALL.exec(text);
  if (one && one[2] !== '__proto__') {
    const args = {};
    args[one[2]] = one[3];
    return { name: one[1], args };
  }
  const flat = FLAT_CALL.exec(text);
  const args = flat && flatArgs(flat);
  if (args) return { name: flat[1], args };
  const match = TOOL_CALL.exec(text);
  if (!match) return null;
  const parsed = parseJson(match[2]);
  return { name: match[1], args: isRecord(parsed) ? parsed : {} };
}

// What the label of a call says: a text key and its fill, or the words themselves.
function toolWords(call) {
  const { name, args: a } = call;
  if (name.includes('__')) {
    const at = name.indexOf('__');
    return `MCP ${name.slice(0, at)}：${name.slice(at + 2).split('__')[0]}`;
  }
  const p = str(a.path);
  switch (name) {
    case 'fs_read':
      return a.offset !== undefined && a.offset !== null ? ['tool.readFrom', { p, n: a.offset }] : ['tool.read', { p }];
    case 'fs_edit':
      return ['tool.edit', { p }];
    case 'fs_write':
      return ['tool.write', { p }];
    case 'fs_search':
      return p ? ['tool.searchIn', { q: str(a.pattern), p }] : ['tool.search', { q: str(a.pattern) }];
    case 'fs_glob':
      return p ? ['tool.globIn', { q: str(a.pattern), p }] : ['tool.glob', { q: str(a.pattern) }];
    case 'fs_list':
      return ['tool.list', { p: p || '.' }];
    case 'exec': {
      const c = a.command !== undefined && a.command !== null ? str(a.command)
        : [str(a.cmd), ...(Array.isArray(a.args) ? a.args.map(str) : [])].join(' ');
      return [a.background === true ? 'tool.runBg' : 'tool.run', { c }];
    }
    case 'read_bytes':
      return ['tool.view', { p }];
    case 'browser_open':
      return ['tool.browserOpen', { u: str(a.url) }];
    case 'browser_read':
      return [a.scroll ? 'tool.browserScroll' : 'tool.browserRead'];
    case 'browser_click':
      return ['tool.browserClick', { n: str(a.ref) }];
    case 'browser_type':
      return ['tool.browserType', { s: str(a.text).slice(0, 40), n: str(a.ref) }];
    case 'browser_screenshot':
      return ['tool.browserShot'];
    case 'browser_close':
      return ['tool.browserClose'];
    case 'screen_capture':
      return ['tool.screen'];
    case 'job_output':
      return ['tool.job', { n: str(a.job) }];
    case 'job_kill':
      return ['tool.jobKill', { n: str(a.job) }];
    default:
      return name;
  }
}

// The label of a call whose input is one text field, not empty: per tool and field, the text
// key and the name of its one fill, which takes the field's text as it is. It says what
// toolWords says of such a call (a test holds the two together); a long export looks it up once
// per tool and field instead of reading every call's input into an object to ask toolWords.
const ONE_FIELD_LABELS = {
  fs_read: { path: ['tool.read', 'p'] },
  fs_edit: { path: ['tool.edit', 'p'] },
  fs_write: { path: ['tool.write', 'p'] },
  fs_search: { pattern: ['tool.search', 'q'] },
  fs_glob: { pattern: ['tool.glob', 'q'] },
  fs_list: { path: ['tool.list', 'p'] },
  exec: { command: ['tool.run', 'c'], cmd: ['tool.run', 'c'] },
  read_bytes: { path: ['tool.view', 'p'] },
  browser_open: { url: ['tool.browserOpen', 'u'] },
  browser_click: { ref: ['tool.browserClick', 'n'] },
  job_output: { job: ['tool.job', 'n'] },
  job_kill: { job: ['tool.jobKill', 'n'] },
};

// [text key, fill name], or null when the label of such a call is another shape.
function oneFieldLabel(name, field) {
  const fields = hasOwn(ONE_FIELD_LABELS, name) ? ONE_FIELD_LABELS[name] : null;
  return fields && hasOwn(fields, field) ? fields[field] : null;
}

function wordsText(words) {
  return typeof words === 'string' ? words : t(words[0], words[1]);
}

function toolLine(raw) {
  const call = toolCall(raw);
  return call ? wordsText(toolWords(call)) : str(raw);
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
    for (const block of openBlocks) {
      if (!scope.contains(block)) continue;
      openBlocks.delete(block);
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
  const body = childWith(bubble, 'mdbody');
  // An empty body (a reply that did not stream) is drawn into straight away.
  if (body.firstChild) body.replaceChildren(md(bubble._raw));
  else md(bubble._raw, body);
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
  childWith(bubble, 'mdbody').appendChild(textNode(text));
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
  // A reply that did not stream is drawn whole before it joins the list: one insertion.
  const fresh = !tn.streaming;
  const bubble = tn.streaming || aiBubble();
  bubble._raw = text;
  drawBubble(bubble);
  messageButtons(bubble, CAN_SPEAK ? 'spk' : '');
  if (fresh) add(bubble);
  tn.streaming = null;
  closeTurnGroup();
}
