// The panel's files tab for a conversation in the cloud container: the container's work folder
// read through the server, a view of one file's first part, deleting, and the redraw after the
// container's files changed.
'use strict';

const CLOUD_IMG = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' };
const CLOUD_LINES = 5000;
const CLOUD_LINE_CHARS = 2000;
const BINARY_PROBE = 8000;
const CLOUD_SOON_MS = 500;

let cloudDirs = new Set(['']);
let cloudViewing = null;
let cloudDraw = 0;
let cloudShown = null; // the object address of the image on screen
let cloudTimer = null;

function sizeText(n) {
  if (typeof sz === 'function') return sz(n);
  const v = Number(n) || 0;
  if (v >= 1073741824) return (v / 1073741824).toFixed(1) + ' GB';
  if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB';
  if (v >= 1024) return Math.round(v / 1024) + ' KB';
  return v + ' B';
}

function cloudCall(name, ...args) {
  const fn = { cloudList: typeof cloudList === 'function' ? cloudList : null, cloudPeek: typeof cloudPeek === 'function' ? cloudPeek : null, cloudRemove: typeof cloudRemove === 'function' ? cloudRemove : null }[name];
  if (!fn) return Promise.reject(new Error('the container files are not available'));
  return Promise.resolve(fn(...args));
}

function errorText(error) {
  return serverText(String(error && error.message ? error.message : error));
}

function releaseImage() {
  if (cloudShown) URL.revokeObjectURL(cloudShown);
  cloudShown = null;
}

function showCloudFile(path) {
  cloudViewing = path;
  showTab('files');
}

function downloadButton(path) {
  if (typeof dlButton === 'function') return dlButton(path);
  return null;
}

function removeButton(path, isDir) {
  const button = el('button', 'ibtn danger');
  button.textContent = '×';
  button.title = t('panel.remove');
  button.addEventListener('click', async (event) => {
    event.stopPropagation();
    const ask = t(isDir ? 'panel.removeDirAsk' : 'panel.removeAsk', { p: path });
    if (!(await askConfirm(ask, t('panel.remove'), true))) return;
    button.disabled = true;
    try {
      await cloudCall('cloudRemove', path);
      if (cloudViewing && (cloudViewing === path || cloudViewing.startsWith(path + '/'))) cloudViewing = null;
      if (typeof downloads !== 'undefined' && downloads && typeof downloads.delete === 'function') downloads.delete(path);
    } catch (error) {
      addNote(t('panel.removeFail', { p: path, err: errorText(error) }), 'note err');
    }
    if (panelOpen() && ptab === 'files') drawPanel();
  });
  return button;
}

async function cloudListInto(dir, depth, into) {
  let answer;
  try {
    answer = await cloudCall('cloudList', dir);
  } catch (error) {
    into.push(muted(errorText(error)));
    return;
  }
  const entries = isRecord(answer) && Array.isArray(answer.entries) ? answer.entries : [];
  if (!dir && !entries.length) into.push(muted(t('panel.cloudEmpty')));
  for (const entry of entries) {
    if (!isRecord(entry)) continue;
    const rel = joinRel(dir, String(entry.name));
    const row = el('div', 'trow' + (entry.dir ? '' : ' cfile'));
    row.style.paddingLeft = 8 + 14 * depth + 'px';
    row.title = rel;
    const caret = el('span', 'caret');
    caret.textContent = entry.dir ? (cloudDirs.has(rel) ? '▾' : '▸') : '';
    const label = el('span', 'grow');
    label.textContent = String(entry.name);
    row.append(caret, label);
    if (!entry.dir) {
      const size = el('span', 'hint');
      size.textContent = sizeText(entry.size);
      row.appendChild(size);
      const down = downloadButton(rel);
      if (down) row.appendChild(down);
    }
    row.appendChild(removeButton(rel, Boolean(entry.dir)));
    row.addEventListener('click', () => {
      if (entry.dir) {
        if (cloudDirs.has(rel)) cloudDirs.delete(rel);
        else cloudDirs.add(rel);
        drawPanel();
      } else {
        showCloudFile(rel);
      }
    });
    into.push(row);
    if (entry.dir && cloudDirs.has(rel)) await cloudListInto(rel, depth + 1, into);
  }
  if (answer && answer.more) into.push(muted(t('panel.cloudMore')));
}

async function drawCloudFiles(body) {
  if (cloudViewing) {
    drawCloudFile(body, cloudViewing);
    return;
  }
  const draw = ++cloudDraw;
  const head = el('div', 'phead');
  const name = el('span', 'grow');
  name.textContent = t('panel.cloud');
  head.append(icon('cloud'), name, refreshButton());
  const rows = [];
  await cloudListInto('', 0, rows);
  if (draw !== cloudDraw || !panelOpen() || ptab !== 'files' || !panelCloud()) return;
  const scroll = body.scrollTop;
  const tree = el('div', 'tree');
  tree.append(...rows);
  releaseImage();
  body.replaceChildren(head, tree, muted(t('panel.cloudHint')));
  body.scrollTop = scroll;
}

// The text of a file's first part: a part that is not the whole file loses everything after its
// last line break (it may end inside a line or a character); at most 5,000 lines of 2,000
// characters. Answers {lines, note}.
function cloudText(part) {
  const bytes = part.bytes instanceof Uint8Array ? part.bytes : new Uint8Array(part.bytes || []);
  let cut = bytes;
  if (!part.whole) {
    const last = bytes.lastIndexOf(10);
    cut = last >= 0 ? bytes.subarray(0, last + 1) : bytes.subarray(0, 0);
  }
  let lines = textLines(new TextDecoder('utf-8').decode(cut));
  let note = '';
  if (!part.whole) note = t('panel.firstPart', { s: sizeText(cut.length), all: sizeText(part.size) });
  if (lines.length > CLOUD_LINES) {
    lines = lines.slice(0, CLOUD_LINES);
    note = t('panel.firstPart', { s: t('panel.lines', { n: CLOUD_LINES }), all: sizeText(part.size) });
  }
  lines = lines.map((line) => (line.length > CLOUD_LINE_CHARS ? line.slice(0, CLOUD_LINE_CHARS) + '…' : line));
  return { lines, note };
}

async function drawCloudFile(body, path) {
  const draw = ++cloudDraw;
  const head = el('div', 'phead');
  const back = el('button', 'ibtn');
  back.textContent = '‹';
  back.addEventListener('click', () => {
    cloudViewing = null;
    drawPanel();
  });
  const label = el('span', 'grow path');
  label.textContent = path;
  head.append(back, label);
  const down = downloadButton(path);
  if (down) head.appendChild(down);
  head.appendChild(removeButton(path, false));
  const content = [];
  let image = null;
  try {
    const part = await cloudCall('cloudPeek', path);
    const bytes = part.bytes instanceof Uint8Array ? part.bytes : new Uint8Array(part.bytes || []);
    const type = CLOUD_IMG[extOf(path)];
    if (type && part.whole) {
      image = URL.createObjectURL(new Blob([bytes], { type }));
      const img = el('img', 'cimg');
      img.src = image;
      img.alt = path;
      content.push(img);
    } else if (type) {
      content.push(muted(t('panel.tooLarge', { s: sizeText(part.size) })));
    } else if (bytes.subarray(0, BINARY_PROBE).includes(0)) {
      content.push(muted(t('panel.binary', { s: sizeText(part.size) })));
    } else {
      const { lines, note } = cloudText(part);
      if (note) content.push(muted(note));
      content.push(numberedLines(lines, extOf(path)));
    }
  } catch (error) {
    content.push(muted(errorText(error)));
  }
  if (draw !== cloudDraw || cloudViewing !== path || !panelOpen() || ptab !== 'files') {
    if (image) URL.revokeObjectURL(image);
    return;
  }
  releaseImage();
  cloudShown = image;
  body.replaceChildren(head, ...content);
  body.scrollTop = 0;
}

function cloudFilesChanged() {
  if (typeof dropCloudFileCache === 'function') dropCloudFileCache();
  if (!panelOpen() || ptab !== 'files' || !(typeof cloudOn === 'function' && cloudOn())) return;
  clearTimeout(cloudTimer);
  cloudTimer = setTimeout(() => {
    cloudTimer = null;
    if (panelOpen() && ptab === 'files') drawPanel();
  }, CLOUD_SOON_MS);
}
