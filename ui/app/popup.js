// The composer's popup: while the owner types, a small menu above the message box completes
// the word under the caret — "/" at the start offers commands (built-in, then the project's
// commands and skills), "@" the files of the conversation's folder or container, ";" the saved
// prompts. The "/" commands that the page answers itself are handled here as well.
'use strict';

const SLASH = [
  ['/compact', 'slash.compact'],
  ['/handoff', 'slash.handoff'],
  ['/clear', 'slash.clear'],
  ['/new', 'slash.clear'],
  ['/cost', 'slash.cost'],
  ['/context', 'slash.context'],
  ['/plan', 'slash.plan'],
  ['/model', 'slash.model'],
  ['/mcp', 'slash.mcp'],
  ['/memory', 'slash.memory'],
  ['/bug', 'slash.bug'],
  ['/help', 'slash.help'],
];
const POP_MAX = 12;
const POP_BLUR_MS = 150;
const CRAWL_FILES_MAX = 3000;
const CRAWL_LISTINGS_MAX = 400;
const CRAWL_DEPTH_MAX = 5;
const CLOUD_FOLDERS_MAX = 80;
const CLOUD_AT_ONCE = 4;
const CLOUD_FILES_MS = 30000;
const CLOUD_SKIP = ['node_modules', 'target', 'dist', 'build', 'venv', '__pycache__', 'vendor'];
const MODELS = ['opus', 'sonnet', 'haiku', 'fable'];

let popup = null;
let popItems = [];
let popIdx = 0;
let popKind = '';
let popBlurTimer = null;
const fileLists = new Map(); // folder → its files (relative paths), or the reading under way
let cloudFiles = null; // {at, list}, or the promise of it while it is read

// ---------- the word under the caret ----------
function popWord() {
  const input = E('input');
  const caret = input.selectionStart;
  const text = input.value;
  const start = Math.max(text.lastIndexOf(' ', caret - 1), text.lastIndexOf('\n', caret - 1), text.lastIndexOf('\t', caret - 1)) + 1;
  const word = text.slice(start, caret);
  let kind = '';
  if (word.startsWith('@')) kind = 'at';
  else if (word.startsWith(';') && Array.isArray(prefs.snippets) && prefs.snippets.length) kind = 'snip';
  else if (word.startsWith('/') && start === 0 && text.slice(caret).trim() === '') kind = 'slash';
  return { kind, word, start, caret };
}

// ---------- the files ----------
async function crawl(folder) {
  const files = [];
  const queue = [''];
  let listings = 0;
  while (queue.length && files.length < CRAWL_FILES_MAX && listings < CRAWL_LISTINGS_MAX) {
    const rel = queue.shift();
    listings += 1;
    let entries;
    try {
      entries = await invoke('list_dir', { root: folder, rel });
    } catch (error) {
      continue;
    }
    // The shell answers [name, is a folder] pairs.
    for (const entry of Array.isArray(entries) ? entries : []) {
      if (!Array.isArray(entry)) continue;
      const [name, dir] = entry;
      const path = rel ? `${rel}/${name}` : String(name);
      if (dir === true) {
        if (path.split('/').length <= CRAWL_DEPTH_MAX) queue.push(path);
      } else if (files.length < CRAWL_FILES_MAX) {
        files.push(path);
      }
    }
  }
  return files;
}

// Once per folder for the life of the page; a reading under way is awaited.
function folderFiles(folder) {
  if (!fileLists.has(folder)) fileLists.set(folder, crawl(folder));
  return Promise.resolve(fileLists.get(folder));
}

async function walkCloud() {
  const files = [];
  const queue = [''];
  let asked = 0;
  while (queue.length && files.length < CRAWL_FILES_MAX && asked < CLOUD_FOLDERS_MAX) {
    const batch = queue.splice(0, Math.min(CLOUD_AT_ONCE, CLOUD_FOLDERS_MAX - asked));
    asked += batch.length;
    const answers = await Promise.all(batch.map((rel) => cloudList(rel).catch(() => ({ entries: [] }))));
    answers.forEach((answer, i) => {
      const rel = batch[i];
      for (const entry of Array.isArray(answer && answer.entries) ? answer.entries : []) {
        const path = rel ? `${rel}/${entry.name}` : String(entry.name);
        if (entry.dir) {
          if (path.split('/').length <= CRAWL_DEPTH_MAX && !CLOUD_SKIP.includes(String(entry.name))) queue.push(path);
        } else if (files.length < CRAWL_FILES_MAX) {
          files.push(path);
        }
      }
    });
  }
  return files;
}

function crawlCloud() {
  if (cloudFiles && typeof cloudFiles.then === 'function') return cloudFiles.then((read) => read.list);
  if (cloudFiles && Date.now() - cloudFiles.at < CLOUD_FILES_MS) return Promise.resolve(cloudFiles.list);
  const reading = walkCloud().then(
    (list) => {
      const read = { at: Date.now(), list };
      if (cloudFiles === reading) cloudFiles = read;
      return read;
    },
    () => {
      if (cloudFiles === reading) cloudFiles = null;
      return { at: 0, list: [] };
    },
  );
  cloudFiles = reading;
  return reading.then((read) => read.list);
}

// 0: the last segment starts with the query; 1: it holds it; 2: the path holds it; else left out.
function atScore(path, query) {
  const last = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (last.startsWith(query)) return 0;
  if (last.includes(query)) return 1;
  if (path.toLowerCase().includes(query)) return 2;
  return -1;
}

function atEntries(files, query) {
  const scored = [];
  for (const path of files) {
    const score = atScore(path, query);
    if (score >= 0) scored.push([score, path]);
  }
  scored.sort((a, b) => a[0] - b[0] || a[1].length - b[1].length);
  const entries = scored.slice(0, POP_MAX).map(([, path]) => ({ v: `@${path} `, n: path.slice(path.lastIndexOf('/') + 1), d: path }));
  if (!entries.length && query) return [{ v: null, n: t('at.none'), d: '' }];
  return entries;
}

// ---------- building and showing ----------
async function popEntries(at) {
  const lower = at.word.toLowerCase();
  if (at.kind === 'slash') {
    const entries = SLASH.filter(([name]) => name.startsWith(lower)).map(([name, key]) => ({ v: `${name} `, n: name, d: t(key) }));
    const folder = shownFolder();
    const custom = typeof customCommands === 'function' && folder ? await customCommands(folder) : [];
    for (const item of custom) {
      const name = `/${item.name}`;
      if (!name.toLowerCase().startsWith(lower)) continue;
      const kind = t(item.kind === 'skill' ? 'cmd.skill' : 'cmd.custom');
      entries.push({ v: `${name} `, n: name, d: item.desc ? `${kind} · ${item.desc}` : kind });
    }
    return entries;
  }
  if (at.kind === 'snip') {
    const query = lower.slice(1);
    return prefs.snippets
      .filter((s) => s && String(s.n ?? '').toLowerCase().includes(query))
      .slice(0, POP_MAX)
      .map((s) => {
        const flat = String(s.v ?? '').replace(/\s+/g, ' ');
        return { v: String(s.v ?? ''), n: String(s.n ?? ''), d: flat.slice(0, 60) };
      });
  }
  const query = lower.slice(1);
  if (convCloud()) return atEntries(await crawlCloud(), query);
  const folder = shownFolder();
  if (!folder) return [];
  return atEntries(await folderFiles(folder), query);
}

async function updatePopup() {
  const at = popWord();
  if (!at.kind) {
    closePopup();
    return;
  }
  const entries = await popEntries(at);
  // The word changed while the lists were read: the next input event builds it again.
  const now = popWord();
  if (now.word !== at.word || now.start !== at.start || now.kind !== at.kind) return;
  if (!entries.length) {
    closePopup();
    return;
  }
  popKind = at.kind;
  popItems = entries;
  popIdx = 0;
  drawPopup();
}

function drawPopup() {
  if (!popup) {
    popup = el('div', 'menu popup');
    popup.setAttribute('role', 'listbox');
    E('input').parentElement.appendChild(popup);
  }
  popup.replaceChildren();
  popItems.forEach((entry, i) => {
    const item = el('button', i === popIdx ? 'cur' : '');
    item.type = 'button';
    const name = el('span', 'popn');
    name.textContent = entry.n;
    const detail = el('small');
    detail.textContent = entry.d;
    item.append(name, detail);
    item.addEventListener('mousedown', (event) => {
      event.preventDefault();
      pickPopup(entry);
    });
    popup.appendChild(item);
  });
}

function closePopup() {
  clearTimeout(popBlurTimer);
  if (popup) popup.remove();
  popup = null;
  popItems = [];
}

function pickPopup(entry) {
  const at = popWord();
  closePopup();
  if (!entry || entry.v === null) return;
  const input = E('input');
  const text = input.value;
  input.value = text.slice(0, at.start) + entry.v + text.slice(at.caret);
  const caret = at.start + entry.v.length;
  input.selectionStart = caret;
  input.selectionEnd = caret;
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// Runs before the box's other key handlers while the popup is open.
function onPopupKeys(event) {
  if (!popup || (typeof imeBusy === 'function' && imeBusy(event)) || event.isComposing) return;
  const keep = () => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    keep();
    const step = event.key === 'ArrowDown' ? 1 : -1;
    popIdx = (popIdx + step + popItems.length) % popItems.length;
    drawPopup();
  } else if (event.key === 'Enter' || event.key === 'Tab') {
    const typed = popWord().word.toLowerCase();
    if (event.key === 'Enter' && popKind === 'slash' && popItems.some((entry) => entry.n.toLowerCase() === typed)) {
      // Typed in full: the Enter goes on to send it.
      closePopup();
      return;
    }
    keep();
    pickPopup(popItems[popIdx]);
  } else if (event.key === 'Escape') {
    keep();
    closePopup();
  }
}

// ---------- the commands the page answers ----------
function handleSlash(text) {
  const words = String(text ?? '').trim().split(/\s+/);
  const command = words[0];
  const arg = words.slice(1).join(' ').toLowerCase();
  switch (command) {
    case '/clear':
    case '/new':
      callHook('newConversation');
      return true;
    case '/handoff':
      if (!current) addNote(t('handoff.none'));
      else if (typeof startHandoff === 'function') startHandoff();
      return true;
    case '/plan':
      E('planchip').click();
      if (typeof planOn === 'function') addNote(t(planOn() ? 'plan.chipOn' : 'plan.chipOff'));
      return true;
    case '/model': {
      if (arg === '' || arg === 'default' || MODELS.includes(arg)) {
        prefs.model = arg === 'default' ? '' : arg;
        savePrefs();
        const select = E('model');
        select.value = prefs.model;
        select.dispatchEvent(new Event('sync'));
      }
      addNote(t('slash.modelNow', { m: prefs.model || t('model.default') }));
      return true;
    }
    case '/mcp':
      openSettingsOn('mcp');
      return true;
    case '/memory':
      openSettingsOn('instructions');
      return true;
    case '/bug':
      if (typeof reportDialog === 'function') reportDialog();
      return true;
    case '/help':
      addNote(SLASH.map(([name, key]) => `${name}  ${t(key)}`).join('\n'));
      return true;
    case '/context':
      addNote(typeof contextNote === 'function' ? contextNote() : t('ctx.empty'));
      return true;
    case '/cost': {
      const stats = typeof convStats !== 'undefined' && convStats ? convStats : {};
      addNote(t('cost.note', { turns: stats.turns || 0, steps: stats.steps || 0, tokens: tk(stats.tokens || 0), cost: usd(stats.cost || 0) }));
      return true;
    }
    default:
      return false;
  }
}

provideHook('closePopup', closePopup);
// Either popup of the composer: the commands and files, or the history (the terminal habits).
provideHook('popupOpen', () => popup !== null || (typeof histPop !== 'undefined' && histPop !== null));
provideHook('slashCommand', handleSlash);

atStart(() => {
  const input = E('input');
  input.addEventListener('keydown', onPopupKeys, true);
  input.addEventListener('input', () => {
    updatePopup();
  });
  input.addEventListener('blur', () => {
    if (!popup) return;
    clearTimeout(popBlurTimer);
    popBlurTimer = setTimeout(closePopup, POP_BLUR_MS);
  });
});
