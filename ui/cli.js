// Terminal habits of the composer: the input history under the arrows and Ctrl+R, Shift+Tab
// for plan mode, "!" commands run in the conversation's folder or container and handed to the
// assistant with the next message, the project's own commands and skills under "/", and the
// context figures. All of it only adds to the composer: a message typed and sent as before
// goes as before.
'use strict';

// ---------- input history ----------
const HIST_KEY = 'qavo-history';
const HIST_MAX = 300;
const HIST_POP_MAX = 12;
const HIST_LINE_MAX = 120;
const HIST_BLUR_MS = 150;

let hist = readHistory();
let histAt = -1; // the entry shown while browsing; -1 when not browsing
let histDraft = ''; // the box's text when browsing began
let histPop = null;
let histItems = [];
let histIdx = 0;
let histBefore = '';
let histBlurTimer = null;

function readHistory() {
  try {
    const list = JSON.parse(storeGet(HIST_KEY) || '[]');
    return Array.isArray(list) ? list.filter((entry) => typeof entry === 'string') : [];
  } catch (error) {
    return [];
  }
}

// A history that no longer fits in local storage loses its oldest entries until it does.
function storeHistory() {
  for (;;) {
    try {
      window.localStorage.setItem(HIST_KEY, JSON.stringify(hist));
      return;
    } catch (error) {
      if (!hist.length) return;
      hist.shift();
    }
  }
}

function remember(text) {
  const entry = String(text ?? '').trim();
  histAt = -1;
  if (!entry) return;
  if (hist[hist.length - 1] !== entry) hist.push(entry);
  if (hist.length > HIST_MAX) hist = hist.slice(hist.length - HIST_MAX);
  storeHistory();
}

function composerBusy(event) {
  if (typeof imeBusy === 'function' && imeBusy(event)) return true;
  return event.isComposing || event.keyCode === 229;
}

function cmdPopupOpen() {
  return popup !== null;
}

function showEntry(text) {
  const input = E('input');
  input.value = text;
  sizeInput();
  input.selectionStart = input.value.length;
  input.selectionEnd = input.value.length;
  drawBang();
}

function onHistoryArrows(event) {
  if (histPop || cmdPopupOpen() || composerBusy(event)) return;
  if (event.altKey || event.metaKey || event.ctrlKey || event.shiftKey) return;
  const input = E('input');
  if (event.key === 'ArrowUp') {
    if (!hist.length || input.value.slice(0, input.selectionStart).includes('\n')) return;
    if (histAt < 0) {
      histDraft = input.value;
      histAt = hist.length;
    }
    if (histAt === 0) return;
    event.preventDefault();
    histAt -= 1;
    showEntry(hist[histAt]);
  } else if (event.key === 'ArrowDown') {
    if (histAt < 0 || input.value.slice(input.selectionEnd).includes('\n')) return;
    event.preventDefault();
    histAt += 1;
    if (histAt >= hist.length) {
      histAt = -1;
      showEntry(histDraft);
    } else {
      showEntry(hist[histAt]);
    }
  }
}

// ---------- the history popup (Ctrl+R) ----------
function histMatches() {
  const wanted = E('input').value.trim().toLowerCase();
  const seen = new Set();
  const found = [];
  for (let i = hist.length - 1; i >= 0 && found.length < HIST_POP_MAX; i -= 1) {
    const entry = hist[i];
    if (seen.has(entry)) continue;
    seen.add(entry);
    if (!wanted || entry.toLowerCase().includes(wanted)) found.push(entry);
  }
  return found;
}

function drawHistPop() {
  if (!histPop) return;
  histItems = histMatches();
  histPop.replaceChildren();
  const head = el('div', 'pophead');
  head.textContent = t('hist.title');
  histPop.appendChild(head);
  if (!histItems.length) {
    const none = el('div', 'popnone');
    none.textContent = t('hist.none');
    histPop.appendChild(none);
    return;
  }
  histItems.forEach((entry, i) => {
    const item = el('button', i === histIdx ? 'cur' : '');
    item.type = 'button';
    const shown = entry.replace(/\s+/g, ' ');
    item.textContent = shown.length > HIST_LINE_MAX ? shown.slice(0, HIST_LINE_MAX) : shown;
    item.addEventListener('mousedown', (event) => {
      event.preventDefault();
      useHistEntry(entry);
    });
    histPop.appendChild(item);
  });
}

function openHistPop() {
  const input = E('input');
  closePopup();
  histBefore = input.value;
  histIdx = 0;
  histPop = el('div', 'menu popup histpop');
  histPop.setAttribute('role', 'listbox');
  input.parentElement.appendChild(histPop);
  drawHistPop();
}

function closeHistPop() {
  clearTimeout(histBlurTimer);
  if (histPop) histPop.remove();
  histPop = null;
  histItems = [];
}

function useHistEntry(entry) {
  closeHistPop();
  showEntry(entry);
  E('input').focus();
}

// Runs before the box's other key handlers and keeps its keys from them.
function onHistoryKeys(event) {
  const ctrlR = event.ctrlKey && !event.metaKey && !event.altKey && (event.key === 'r' || event.key === 'R');
  if (ctrlR) {
    event.preventDefault();
    event.stopImmediatePropagation();
    if (!histPop) {
      openHistPop();
    } else if (histItems.length) {
      histIdx = (histIdx + 1) % histItems.length;
      drawHistPop();
    }
    return;
  }
  if (!histPop) return;
  const keep = () => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    keep();
    if (histItems.length) {
      const step = event.key === 'ArrowDown' ? 1 : -1;
      histIdx = (histIdx + step + histItems.length) % histItems.length;
      drawHistPop();
    }
  } else if (event.key === 'Enter' || event.key === 'Tab') {
    keep();
    useHistEntry(histItems.length ? histItems[histIdx] : histBefore);
  } else if (event.key === 'Escape') {
    keep();
    useHistEntry(histBefore);
  }
}

// ---------- Shift+Tab ----------
function onPlanKey(event) {
  if (event.key !== 'Tab' || !event.shiftKey || histPop || cmdPopupOpen() || composerBusy(event)) return;
  event.preventDefault();
  // The plan chip's own click toggles plan mode for the open conversation (or the next one).
  E('planchip').click();
  if (typeof planOn === 'function') addNote(t(planOn() ? 'plan.chipOn' : 'plan.chipOff'));
}

// ---------- "!" commands ----------
const BANG_WAIT_MS = 140000;
let shellNotes = [];
const shellWait = new Map(); // request id → the function waiting for that cloud command's answer

function bangOn() {
  return E('input').value.startsWith('!') && !(typeof pending !== 'undefined' && pending.length);
}

function lastSegment(path) {
  const parts = String(path).split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : String(path);
}

function drawBang() {
  const bar = E('bangbar');
  const input = E('input');
  const on = bangOn();
  input.classList.toggle('bang', on);
  if (!bar) return;
  bar.hidden = !on;
  if (!on) return;
  const folder = typeof shownFolder === 'function' ? shownFolder() : '';
  if (typeof convCloud === 'function' && convCloud()) bar.textContent = t('bang.barCloud');
  else if (folder) bar.textContent = t('bang.bar', { f: lastSegment(folder) });
  else bar.textContent = t('bang.noFolder');
}

function onShellDone(text) {
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (error) {
    return;
  }
  if (!answer || typeof answer !== 'object') return;
  const waiter = shellWait.get(answer.id);
  if (!waiter) return;
  shellWait.delete(answer.id);
  waiter(answer);
}

// One request, never sent twice: the answer, or what stood in its way.
function runInContainer(command) {
  const id = newId('s');
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      shellWait.delete(id);
      resolve({ error: t('bang.noAnswer') });
    }, BANG_WAIT_MS);
    shellWait.set(id, (answer) => {
      clearTimeout(timer);
      resolve(answer);
    });
    sendMsg({ t: 'shell_run', id, command }).catch((error) => {
      clearTimeout(timer);
      shellWait.delete(id);
      resolve({ error: String(error) });
    });
  });
}

async function runBang(command) {
  const cloud = typeof convCloud === 'function' && convCloud();
  const folder = typeof shownFolder === 'function' ? shownFolder() : '';
  if (!cloud && !folder) {
    addNote(t('bang.noFolder'), 'note err');
    return false;
  }
  if (!String(command).trim()) return false;
  const block = el('details', 'tool bangrun live');
  block.open = true;
  const title = el('summary');
  title.textContent = `! ${command}`;
  const body = el('div', 'out');
  body.textContent = t('bang.running');
  block.append(title, body);
  if (hasHook('add')) callHook('add', block);
  else E('msgs').appendChild(block);
  if (typeof keepBottom === 'function') keepBottom();

  let result;
  if (!cloud) {
    try {
      result = await invoke('run_shell', { root: folder, command });
    } catch (error) {
      result = { code: null, out: String(error) };
    }
  } else {
    const answer = await runInContainer(command);
    if (answer.error !== undefined && answer.error !== null && answer.error !== '') {
      result = { code: null, out: serverText(String(answer.error)), never: true };
    } else {
      let out = String(answer.out ?? '');
      if (answer.timed_out) out += `\n${t('bang.timedOut')}`;
      result = { code: answer.code, out };
      callHook('cloudBang', command, result);
      callHook('cloudFilesChanged');
    }
  }
  const code = result && result.code !== undefined ? result.code : null;
  const out = String((result && result.out) ?? '').replace(/\s+$/, '');
  block.classList.remove('live');
  body.textContent = (out || t('bang.empty')) + (code !== null && code !== 0 ? `\n\n${t('bang.exit', { n: code })}` : '');
  block.classList.toggle('err', code !== 0);
  if (result && result.never) return false;
  let note = `<bash-input>${command}</bash-input>\n<bash-stdout>${out}</bash-stdout>`;
  if (code !== null && code !== 0) note += `\n<bash-exit-code>${code}</bash-exit-code>`;
  shellNotes.push(note);
  addNote(t('bang.ctx'));
  return true;
}

function takeShellNotes() {
  const text = shellNotes.length ? `${shellNotes.join('\n\n')}\n\n` : '';
  shellNotes = [];
  return text;
}

function onBangEscape(event) {
  if (event.key !== 'Escape' || histPop || cmdPopupOpen() || composerBusy(event) || !bangOn()) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  const input = E('input');
  input.value = input.value.slice(1);
  drawBang();
}

// ---------- project commands and skills ----------
const CUSTOM_TTL_MS = 30000;
const customCache = new Map(); // folder → {at, list}
const customReading = new Map(); // folder → the read under way

// The fields of a leading block between two "---" lines, and the text after it.
function frontMatter(text) {
  const whole = String(text ?? '');
  const first = /^---\r?\n/.exec(whole);
  if (!first) return { fields: {}, body: whole };
  const fields = {};
  let at = first[0].length;
  while (at < whole.length) {
    const nl = whole.indexOf('\n', at);
    const next = nl < 0 ? whole.length : nl + 1;
    const line = whole.slice(at, nl < 0 ? whole.length : nl).replace(/\r$/, '');
    if (line === '---') return { fields, body: whole.slice(next) };
    const field = /^([A-Za-z0-9_-]+):\s*(.*)$/.exec(line);
    if (field) fields[field[1]] = field[2].replace(/^["']/, '').replace(/["']$/, '');
    at = next;
  }
  return { fields: {}, body: whole };
}

function describe(text) {
  const { fields, body } = frontMatter(text);
  if (fields.description) return { desc: fields.description, body };
  const first = body.split(/\r?\n/).find((line) => line.trim() !== '') || '';
  return { desc: first.replace(/[*`#>]/g, '').trim(), body };
}

async function listFolder(root, rel) {
  try {
    const entries = await invoke('list_dir', { root, rel });
    // The shell answers [name, is a folder] pairs.
    if (!Array.isArray(entries)) return [];
    return entries.filter(Array.isArray).map(([name, dir]) => ({ name: String(name ?? ''), dir: dir === true }));
  } catch (error) {
    return [];
  }
}

async function walkCommands(root, rel, prefix, depth, found) {
  for (const entry of await listFolder(root, rel)) {
    const name = String(entry.name ?? '');
    if (!name) continue;
    if (entry.dir) {
      if (depth <= 1) await walkCommands(root, `${rel}/${name}`, `${prefix}${name}:`, depth + 1, found);
    } else if (/\.md$/i.test(name)) {
      found.push({ name: prefix + name.slice(0, -3), kind: 'cmd', rel: `${rel}/${name}`, desc: '', body: '' });
    }
  }
}

async function readCustom(folder) {
  const list = [];
  await walkCommands(folder, '.claude/commands', '', 0, list);
  for (const entry of await listFolder(folder, '.claude/skills')) {
    if (entry.dir && entry.name) {
      list.push({ name: String(entry.name), kind: 'skill', rel: `.claude/skills/${entry.name}/SKILL.md`, desc: '', body: '' });
    }
  }
  await Promise.all(list.map(async (item) => {
    try {
      const text = await invoke('read_text', { root: folder, rel: item.rel });
      const read = describe(typeof text === 'string' ? text : '');
      item.desc = read.desc;
      item.body = read.body;
    } catch (error) {
      item.desc = '';
    }
  }));
  customCache.set(folder, { at: Date.now(), list });
  return list;
}

// A read of a folder under way is awaited, not started again.
function customCommands(folder) {
  if (!folder) return Promise.resolve([]);
  const cached = customCache.get(folder);
  if (cached && Date.now() - cached.at < CUSTOM_TTL_MS) return Promise.resolve(cached.list);
  if (customReading.has(folder)) return customReading.get(folder);
  const reading = readCustom(folder).finally(() => customReading.delete(folder));
  customReading.set(folder, reading);
  return reading;
}

// The text to send for a typed "/name arguments" of the folder's commands and skills; the text
// as typed when it names none.
async function expandCustom(text) {
  const typed = /^\/([A-Za-z0-9_:.-]+)(?:\s+([\s\S]*))?$/.exec(String(text ?? ''));
  if (!typed) return text;
  const folder = typeof shownFolder === 'function' ? shownFolder() : '';
  const item = (await customCommands(folder)).find((entry) => entry.name === typed[1]);
  if (!item) return text;
  const args = (typed[2] || '').trim();
  if (item.kind === 'skill') return args ? `${t('skill.use', { n: item.name })}\n\n${args}` : t('skill.use', { n: item.name });
  const words = args ? args.split(/\s+/) : [];
  const placeholder = /\$ARGUMENTS|\$([1-9])/g;
  const uses = /\$ARGUMENTS|\$[1-9]/.test(item.body);
  // One pass, each placeholder given the argument as typed: "$&" or "$2" inside an argument
  // stays as it is.
  let body = item.body.replace(placeholder, (match, n) => (n ? words[Number(n) - 1] ?? '' : args));
  if (args && !uses) body += `\n\n${args}`;
  return body.trim();
}

// ---------- context figures ----------
function ctxWindow(n) {
  return Number(n) > 200000 ? 1000000 : 200000;
}

function ctxPct(n) {
  return Math.min(100, Math.round((100 * Number(n)) / ctxWindow(n)));
}

function contextNote() {
  const n = typeof convStats !== 'undefined' && convStats ? Number(convStats.context) || 0 : 0;
  if (!n) return t('ctx.empty');
  return t('ctx.note', { n: tk(n), p: ctxPct(n), w: tk(ctxWindow(n)) });
}

provideHook('historyPush', remember);
provideHook('bangCommand', runBang);
provideHook('bangNotes', takeShellNotes);
provideHook('drawBang', drawBang);
provideHook('expandCommand', expandCustom);
provideHook('onShellDone', onShellDone);

atStart(() => {
  const input = E('input');
  const bar = el('div', 'bangbar');
  bar.id = 'bangbar';
  bar.hidden = true;
  input.parentElement.insertBefore(bar, input);
  // The capture phase runs before the box's other key handlers.
  input.addEventListener('keydown', onHistoryKeys, true);
  input.addEventListener('keydown', onBangEscape, true);
  input.addEventListener('keydown', onPlanKey);
  input.addEventListener('keydown', onHistoryArrows);
  input.addEventListener('input', (event) => {
    if (event.isTrusted) histAt = -1;
    drawBang();
    if (histPop) {
      histIdx = 0;
      drawHistPop();
    }
  });
  input.addEventListener('blur', () => {
    if (!histPop) return;
    clearTimeout(histBlurTimer);
    histBlurTimer = setTimeout(closeHistPop, HIST_BLUR_MS);
  });
});
