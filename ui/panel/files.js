// The panel's files tab on this computer: the shown folder as a tree read with list_dir, a
// read-only numbered view of one file, and opening a path written in the conversation.
'use strict';

let openDirs = new Set(['']);
let treeFolder = null;
let viewing = null;
let treeDraw = 0; // tells a newer drawing of the tree from an older one

function joinRel(dir, name) {
  return dir ? dir + '/' + name : name;
}

function extOf(path) {
  const name = baseOf(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function editorLabel() {
  return typeof editorName === 'function' ? editorName() : String(prefs.editor || '');
}

function openEditor(rel, line) {
  if (typeof openInEditor === 'function') {
    openInEditor(rel, line);
    return;
  }
  invoke('open_in_editor', { editor: prefs.editor || 'vscode', root: panelFolder(), rel, line: line || null })
    .catch((error) => addNote(t('ed.failed', { e: editorLabel(), err: String(error) }), 'note err'));
}

// Numbered lines set as text; `lang` is the file's extension.
function numberedLines(lines, lang) {
  const box = el('div', 'code numbered');
  box.setAttribute('data-lang', lang);
  lines.forEach((text, index) => {
    const row = el('div', 'ln');
    const number = el('span', 'no');
    number.textContent = String(index + 1);
    const code = el('span', 'tx');
    code.textContent = text === '' ? ' ' : text;
    row.append(number, code);
    box.appendChild(row);
  });
  return box;
}

function touchedPaths() {
  const paths = new Set();
  for (const rec of here()) if (isChange(rec) && rec.ok && rec.path) paths.add(rec.path);
  return paths;
}

// Lists `dir` and, recursively, its open folders into `into`.
async function listInto(folder, dir, depth, into, touched) {
  let entries;
  try {
    entries = await invoke('list_dir', { root: folder, rel: dir });
  } catch (error) {
    into.push(muted(String(error)));
    return;
  }
  if (!Array.isArray(entries)) entries = [];
  if (!dir && !entries.length) into.push(muted(t('panel.emptyFolder')));
  for (const entry of entries) {
    if (!Array.isArray(entry)) continue;
    const [name, isDir] = entry;
    const rel = joinRel(dir, String(name));
    const row = el('div', 'trow' + (!isDir && touched.has(rel) ? ' touched' : ''));
    row.style.paddingLeft = 8 + 14 * depth + 'px';
    row.title = rel;
    const caret = el('span', 'caret');
    caret.textContent = isDir ? (openDirs.has(rel) ? '▾' : '▸') : '';
    const label = el('span');
    label.textContent = String(name);
    row.append(caret, label);
    row.addEventListener('click', () => {
      if (isDir) {
        if (openDirs.has(rel)) openDirs.delete(rel);
        else openDirs.add(rel);
      } else {
        viewing = rel;
      }
      drawPanel();
    });
    into.push(row);
    if (isDir && openDirs.has(rel)) await listInto(folder, rel, depth + 1, into, touched);
  }
}

function refreshButton() {
  const button = el('button', 'ibtn');
  button.textContent = '↻';
  button.title = t('panel.refresh');
  button.addEventListener('click', () => drawPanel());
  return button;
}

async function drawFiles(body) {
  if (panelCloud()) {
    drawCloudFiles(body);
    return;
  }
  const folder = panelFolder();
  treeFolder = folder;
  if (!folder) {
    body.replaceChildren(muted(t('panel.noFolder')));
    return;
  }
  if (viewing) {
    drawFile(body, folder, viewing);
    return;
  }
  const draw = ++treeDraw;
  const head = el('div', 'phead');
  const name = el('span', 'grow');
  name.textContent = baseOf(folder);
  name.title = folder;
  head.append(icon('folder'), name, refreshButton());
  const rows = [];
  await listInto(folder, '', 0, rows, touchedPaths());
  // Only when the same folder is still wanted and no newer drawing began.
  if (draw !== treeDraw || panelFolder() !== folder || !panelOpen() || ptab !== 'files' || viewing) return;
  const scroll = body.scrollTop;
  const tree = el('div', 'tree');
  tree.append(...rows);
  body.replaceChildren(head, tree);
  body.scrollTop = scroll;
}

async function drawFile(body, folder, rel) {
  const draw = ++treeDraw;
  const head = el('div', 'phead');
  const back = el('button', 'ibtn');
  back.textContent = '‹';
  back.addEventListener('click', () => {
    viewing = null;
    drawPanel();
  });
  const path = el('span', 'grow path');
  path.textContent = rel;
  const open = el('button', 'ghost small');
  open.textContent = t('panel.openIn', { e: editorLabel() });
  open.addEventListener('click', () => openEditor(rel, null));
  head.append(back, path, open);
  let content;
  try {
    content = numberedLines(textLines(await invoke('read_text', { root: folder, rel })), extOf(rel));
  } catch (error) {
    content = muted(String(error));
  }
  if (draw !== treeDraw || viewing !== rel || panelFolder() !== folder || !panelOpen() || ptab !== 'files') return;
  body.replaceChildren(head, content);
  body.scrollTop = 0;
}

// A path as written in the conversation: without a trailing ":line[:column]" and a leading "./".
function cleanPath(text) {
  return String(text).trim().replace(/:\d+(?::\d+)?$/, '').replace(/^\.\//, '');
}

async function openPanelFile(text) {
  let path = cleanPath(text);
  if (panelCloud()) {
    const at = path.indexOf('/qavo-work/');
    if (at >= 0) path = path.slice(at + '/qavo-work/'.length);
    path = path.replace(/^\/+/, '');
    if (path) showCloudFile(path);
    return;
  }
  const folder = panelFolder();
  if (!path || !folder) return;
  try {
    const found = await invoke('find_file', { root: folder, rel: path });
    if (Array.isArray(found) && found.length === 1) path = String(found[0]);
  } catch (error) {
    // The path is opened as written.
  }
  treeFolder = folder;
  viewing = path;
  showTab('files');
}
