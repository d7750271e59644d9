// What the reader does with the conversation's text: file paths and links opened from answers,
// all steps opened or closed at once, pictures full size, keeping to the bottom while text
// streams in, the context chip, find in the conversation and quoting a selection into the
// composer.
'use strict';

// ---------- files and links in answers ----------
function editorKey() {
  return Object.prototype.hasOwnProperty.call(EDITORS, prefs.editor) ? prefs.editor : 'vscode';
}

function editorName(key) {
  return EDITORS[key] || t('ed.system');
}

// The folder shown for the open conversation: the sidebar's choice when it is there, else the
// conversation's own folder, else the active connection's.
async function openInEditor(rel, line) {
  const match = /^(.*?)(?::(\d+))?(?::\d+)?$/.exec(String(rel));
  const file = match ? match[1] : String(rel);
  const parsed = match && match[2] ? Number(match[2]) : null;
  const key = editorKey();
  try {
    await invoke('open_in_editor', { editor: key, root: shownFolder(), rel: file, line: line || parsed || null });
  } catch (error) {
    addNote(t('ed.failed', { e: editorName(key), err: String(error) }), 'note err');
  }
}

function onMsgsClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  // A message's own button (copy, read aloud, start again) does its action and nothing else: no
  // other click action of the list or of the page sees the click.
  const button = target.closest('button');
  if (button && messageAction(button)) {
    event.stopPropagation();
    return;
  }
  const path = target.closest('code.fp');
  if (path) {
    const rel = path.getAttribute('data-rel') || path.textContent;
    if (event.metaKey || event.ctrlKey) openInEditor(rel);
    else if (hasHook('panelOpenFile')) callHook('panelOpenFile', rel);
    else openInEditor(rel);
    return;
  }
  const link = target.closest('a.ext');
  if (link) {
    event.preventDefault();
    invoke('open_url', { url: link.getAttribute('data-href') || '' }).catch(() => {});
    return;
  }
  const picture = target.closest('img');
  if (picture && !target.closest('button')) showLightbox(picture.src);
}

// ---------- steps button ----------
function stepBlocks() {
  return Array.from(msgsEl().querySelectorAll('details.steps, details.tool, details.think'));
}

function toggleAllSteps() {
  const blocks = stepBlocks();
  const anyOpen = blocks.some((block) => block.open);
  for (const block of blocks) block.open = !anyOpen;
}

// ---------- pictures ----------
let lightbox = null;

function showLightbox(src) {
  if (!lightbox) {
    lightbox = el('div', 'lightbox');
    lightbox.hidden = true;
    lightbox.appendChild(el('img'));
    lightbox.addEventListener('click', hideLightbox);
    document.body.appendChild(lightbox);
  }
  lightbox.firstChild.src = src;
  lightbox.hidden = false;
}

function hideLightbox() {
  if (lightbox) lightbox.hidden = true;
}


// Pictures from outside are shown only as data addresses of the four image types.
function pictureAddress(mediaType, data) {
  const type = String(mediaType || '').toLowerCase();
  if (!IMAGE_TYPES.includes(type) || typeof data !== 'string' || !/^[A-Za-z0-9+/=\s]*$/.test(data)) return '';
  return `data:${type};base64,${data.replace(/\s/g, '')}`;
}

function showToolImage(step, src) {
  if (!step || !src || step.querySelector('img.toolimg')) return;
  const picture = el('img', 'toolimg');
  picture.src = src;
  step.appendChild(picture);
  keepBottom();
}

async function localToolImage(step) {
  if (!step) return;
  const body = step.querySelector('pre');
  const raw = body ? body.textContent : '';
  const match = /^read_bytes\((.*)\)/s.exec(raw.split('\n\n')[0]);
  const args = match ? parseJson(match[1]) : undefined;
  const path = isRecord(args) && typeof args.path === 'string' ? args.path : '';
  if (!path) return;
  let full = path;
  if (!/^([/\\]|[A-Za-z]:)/.test(path)) {
    const folder = shownFolder().replace(/[/\\]+$/, '');
    const sep = folder.includes('\\') ? '\\' : '/';
    full = folder ? folder + sep + path : path;
  }
  try {
    const picture = await invoke('read_attachment', { path: full });
    const src = isRecord(picture) ? pictureAddress(picture.media_type, picture.data) : '';
    if (src) showToolImage(step, src);
  } catch (error) {
    // A missing file shows nothing.
  }
}

// ---------- following the bottom ----------
const BOTTOM_NEAR = 80;
const BOTTOM_FAR = 200;

function below() {
  const list = msgsEl();
  return list.scrollHeight - list.scrollTop - list.clientHeight;
}

function keepBottom() {
  // A history page is drawn in one pass and keeps to the bottom once at its end.
  if (drawingPage) return;
  const list = msgsEl();
  if (follow && list) list.scrollTop = list.scrollHeight;
  updateToBottom(false);
}

function updateToBottom(fresh) {
  const button = E('tobottom');
  const list = msgsEl();
  if (!button || !list) return;
  const far = below() > BOTTOM_FAR && !E('chatview').classList.contains('fresh');
  if (fresh && far) button.classList.add('new');
  if (below() < BOTTOM_NEAR) button.classList.remove('new');
  button.hidden = !far;
  button.textContent = button.classList.contains('new') ? t('chat.newBelow') : '↓';
}

function watchBottom() {
  const list = msgsEl();
  list.addEventListener('scroll', () => {
    follow = below() < BOTTOM_NEAR;
    updateToBottom(false);
    hideQuote();
  }, { passive: true });
  const onChange = () => {
    if (follow) list.scrollTop = list.scrollHeight;
    updateToBottom(true);
  };
  new MutationObserver(onChange).observe(list, { childList: true, subtree: true, characterData: true });
  list.addEventListener('load', onChange, true);
  if (typeof ResizeObserver === 'function') new ResizeObserver(onChange).observe(list);
  E('tobottom').addEventListener('click', () => {
    follow = true;
    list.scrollTo({ top: list.scrollHeight, behavior: 'smooth' });
    E('tobottom').classList.remove('new');
  });
}

// ---------- context chip ----------
// The window of the request's context and how full it is; the composer's context figures use
// the same two.
function ctxFill(n) {
  return Math.min(100, Math.round((100 * n) / ctxWindow(n)));
}

function drawContext(n) {
  const chip = E('ctxchip');
  const size = Number(n) || 0;
  if (!chip) return;
  chip.hidden = size === 0;
  if (size === 0) {
    chip.textContent = '';
    return;
  }
  const moved = convStats.up || convStats.down ? `↑${tk(convStats.up)} ↓${tk(convStats.down)} · ` : '';
  chip.textContent = `${moved}ctx ${ctxFill(size)}% / ${tk(ctxWindow(size))}`;
  const level = size >= CTX_HIGH ? 'high' : size >= CTX_WARN ? 'warn' : '';
  chip.className = level ? `ctxchip ${level}` : 'ctxchip';
  chip.title = `${t('ctx.chip', { n: tk(size) })} — ${t(level ? `ctx.${level}` : 'ctx.ok')}`;
  callHook('panelInfoRedraw');
}

// ---------- find ----------
const FIND_DELAY_MS = 150;
let findHits = [];
let findIdx = -1;
let findTimer = null;

function openFind() {
  const bar = E('findbar');
  bar.hidden = false;
  const query = E('findq');
  query.focus();
  query.select();
  if (query.value.trim()) runFind();
}

function closeFind() {
  clearFind();
  E('findbar').hidden = true;
  E('input').focus();
}

function clearFind() {
  const parents = new Set();
  for (const mark of findHits) {
    const parent = mark.parentNode;
    if (!parent) continue;
    parent.replaceChild(textNode(mark.textContent), mark);
    parents.add(parent);
  }
  for (const parent of parents) parent.normalize();
  findHits = [];
  findIdx = -1;
  E('findn').textContent = '';
}

function runFind() {
  clearFind();
  const query = E('findq').value.trim().toLowerCase();
  if (!query) return;
  const walker = document.createTreeWalker(msgsEl(), NodeFilter.SHOW_TEXT);
  const found = [];
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    if (text.data.toLowerCase().includes(query) && !(text.parentElement && text.parentElement.closest('button'))) found.push(text);
  }
  for (const text of found) {
    const data = text.data;
    const lower = data.toLowerCase();
    const parts = [];
    let at = 0;
    for (let hit = lower.indexOf(query); hit >= 0; hit = lower.indexOf(query, hit + query.length)) {
      if (hit > at) parts.push(textNode(data.slice(at, hit)));
      const mark = textEl('mark', 'hit', data.slice(hit, hit + query.length));
      parts.push(mark);
      findHits.push(mark);
      at = hit + query.length;
    }
    if (at < data.length) parts.push(textNode(data.slice(at)));
    text.replaceWith(...parts);
  }
  if (findHits.length) stepFind(1);
  else E('findn').textContent = t('find.none');
}

function stepFind(d) {
  if (!findHits.length) return;
  if (findIdx >= 0 && findHits[findIdx]) findHits[findIdx].classList.remove('cur');
  findIdx = findIdx < 0 && d < 0 ? findHits.length - 1 : (findIdx + d + findHits.length) % findHits.length;
  const mark = findHits[findIdx];
  mark.classList.add('cur');
  for (let up = mark.parentElement; up && up !== document.body; up = up.parentElement) {
    if (up.tagName === 'DETAILS') up.open = true;
    if (up.classList.contains('folded')) up.classList.remove('folded');
  }
  if (typeof mark.scrollIntoView === 'function') mark.scrollIntoView({ block: 'center' });
  E('findn').textContent = `${findIdx + 1}/${findHits.length}`;
}

// ---------- quote ----------
let quoteText = '';

function hideQuote() {
  const button = E('quotebtn');
  if (button) button.hidden = true;
}

function showQuote() {
  const button = E('quotebtn');
  const selection = window.getSelection();
  const text = selection ? selection.toString() : '';
  const start = selection && selection.anchorNode;
  if (!text.trim() || !start || !msgsEl().contains(start) || !selection.rangeCount) {
    hideQuote();
    return;
  }
  quoteText = text;
  const rect = selection.getRangeAt(0).getBoundingClientRect();
  const left = Math.min(Math.max(rect.left + rect.width / 2 - 40, 8), window.innerWidth - 120);
  button.style.left = `${Math.round(left)}px`;
  button.style.top = `${Math.round(Math.max(rect.top - 36, 8))}px`;
  button.hidden = false;
}

function insertQuote() {
  const input = E('input');
  const quoted = '> ' + quoteText.replace(/\n/g, '\n> ') + '\n\n';
  input.value = quoted + input.value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.focus();
  const selection = window.getSelection();
  if (selection) selection.removeAllRanges();
  hideQuote();
}

atStart(() => {
  const list = msgsEl();
  list.addEventListener('click', onMsgsClick);
  watchBottom();
  E('stepsbtn').addEventListener('click', toggleAllSteps);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && lightbox && !lightbox.hidden) hideLightbox();
  });
  const query = E('findq');
  query.addEventListener('input', () => {
    clearTimeout(findTimer);
    findTimer = setTimeout(() => {
      findTimer = null;
      runFind();
    }, FIND_DELAY_MS);
  });
  query.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      // A search still waiting for its delay runs now; Enter then stands on its first hit.
      if (findTimer !== null) {
        clearTimeout(findTimer);
        findTimer = null;
        runFind();
        if (!event.shiftKey) return;
      }
      stepFind(event.shiftKey ? -1 : 1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      closeFind();
    }
  });
  E('findprev').addEventListener('click', () => stepFind(-1));
  E('findnext').addEventListener('click', () => stepFind(1));
  E('findclose').addEventListener('click', closeFind);
  list.addEventListener('mouseup', () => setTimeout(showQuote, 10));
  document.addEventListener('mousedown', (event) => {
    if (event.target !== E('quotebtn')) hideQuote();
  });
  E('quotebtn').addEventListener('click', insertQuote);
});
