// The panel's changes tab: every change the assistant made to a file, as a line diff, with undo
// of one change or of all, the cloud undo through the server, and the checkpoints of a rewind.
'use strict';

const UNDO_WAIT_MS = 30000;
const RESTORE_LIST = 20;

const undoWait = new Map(); // request id → the function waiting for the server's answer
const undoing = new Set(); // the records whose undo is on its way
let undoSeries = false; // "undo all" or a checkpoint runs

function canUndo(rec) {
  return rec.ok !== false && !rec.undone && !rec.cut && !rec.running && !undoing.has(rec);
}

function changeKind(rec) {
  if (rec.undone) return t('panel.undone');
  if (rec.halted) return t('panel.stopped');
  if (rec.cloud && rec.running) return t(convRuns(rec.conv) ? 'panel.running' : 'panel.stopped');
  if (rec.tool === 'fs_edit') return t('panel.edited');
  if (rec.whole) return t('panel.wrote');
  if (rec.old === null || rec.old === undefined) return t('panel.created');
  return t('panel.rewrote');
}

// A record's texts never change, so its line counts are worked out once.
const countsKept = new WeakMap();

function changeCounts(rec) {
  if (rec.cloud && typeof rec.added === 'number') return [rec.added, Number(rec.removed) || 0];
  if (countsKept.has(rec)) return countsKept.get(rec);
  const counts = diffTextCounts(rec.old, rec.new);
  countsKept.set(rec, counts);
  return counts;
}

// The folded rows of a change, worked out the first time its card opens and kept for the last
// few opened (the newest card opens each time the tab is drawn; long texts cost milliseconds to
// split and compare, and a rewritten file has a row per line).
const ROWS_KEPT = 20;
const rowsKept = new Map();

function changeRows(rec) {
  let rows = rowsKept.get(rec);
  if (rows) {
    rowsKept.delete(rec);
  } else {
    rows = diffFold(recordDiff(rec));
    if (rowsKept.size >= ROWS_KEPT) rowsKept.delete(rowsKept.keys().next().value);
  }
  rowsKept.set(rec, rows);
  return rows;
}

// The 1-based first line where the previous and the new text differ, or null.
function firstChangedLine(rec) {
  if (rec.old === null || rec.old === undefined || rec.old === '') return null;
  const a = textLines(rec.old);
  const b = textLines(rec.new);
  let at = 0;
  while (at < a.length && at < b.length && a[at] === b[at]) at += 1;
  return at + 1;
}

function showChangedFile(rec) {
  if (rec.cloud) showCloudFile(rec.path);
  else openPanelFile(rec.path);
}

// What a click on a card's path or button does: one listener on the list for all its cards.
const cardActs = new WeakMap();

function onCardClick(event) {
  for (let node = event.target; node && node !== event.currentTarget; node = node.parentNode) {
    const act = cardActs.get(node);
    if (!act) continue;
    // A disabled button does nothing, as it would with a listener of its own.
    if (node.disabled) return;
    event.preventDefault();
    act(node);
    return;
  }
}

// The texts every card of a drawing shares, looked up once for hundreds of cards.
function changeLabels() {
  const editor = editorLabel();
  return {
    openFile: t('panel.openFile') + ': ',
    editor,
    openIn: t('panel.openIn', { e: editor }),
    undo: t('panel.undo'),
    undoHint: t('panel.undoHint'),
  };
}

// The card of a change, drawn from its look: [language, the shared labels…, ok, error, kind,
// added, removed, time, undo shown, undo disabled].
function changeLook(rec, labels) {
  const failed = rec.ok === false;
  const [added, removed] = failed ? [0, 0] : changeCounts(rec);
  const undoShown = !failed && !rec.undone && !rec.cut && !rec.running;
  return [LANG, labels.openFile, labels.editor, labels.openIn, labels.undo, labels.undoHint,
    rec.ok, rec.error, failed ? t('panel.failed') : changeKind(rec), added, removed, clock(rec.at, false),
    undoShown, undoShown && (undoing.has(rec) || undoSeries)];
}

function changeCard(rec, look) {
  const [, openFile, editorText, openIn, undoText, undoHint, , , kind, added, removed, when, undoShown, undoOff] = look;
  const summary = el('summary');
  const path = el('span', 'path click');
  path.textContent = String(rec.path || '');
  path.title = openFile + String(rec.path || '');
  cardActs.set(path, () => showChangedFile(rec));
  summary.appendChild(path);
  const state = el('span', 'state');
  state.textContent = kind;
  if (rec.ok === false) {
    state.classList.add('bad');
    summary.appendChild(state);
  } else {
    const plus = el('span', 'good');
    plus.textContent = '+' + added;
    const minus = el('span', 'bad');
    minus.textContent = '−' + removed;
    summary.append(state, plus, minus);
  }
  const time = el('span', 'hint');
  time.textContent = when;
  summary.appendChild(time);
  if (rec.ok !== false && !rec.cloud) {
    const editor = el('button', 'ghost small');
    editor.textContent = editorText;
    editor.title = openIn;
    cardActs.set(editor, () => openEditor(rec.path, rec.tool === 'fs_write' ? firstChangedLine(rec) : null));
    summary.appendChild(editor);
  }
  if (undoShown) {
    const undo = el('button', 'ghost small');
    undo.textContent = undoText;
    undo.title = undoHint;
    undo.disabled = undoOff;
    cardActs.set(undo, () => {
      undo.disabled = true;
      forgetCard(rec);
      undoChange(rec, false);
    });
    summary.appendChild(undo);
  }
  return lazyCard(summary, false, () => {
    if (rec.ok === false) {
      const err = el('pre', 'stderr');
      err.textContent = String(rec.error || '');
      return err;
    }
    const rows = changeRows(rec);
    return rows.length ? diffView(rows) : muted(t('panel.noDiff'));
  }, rec.ok === false ? 'err' : '');
}

function drawChanges(body) {
  const list = here().filter(isChange).reverse();
  const nodes = [];
  if (!list.length) nodes.push(muted(t(panelCloud() ? 'panel.cloudNoChanges' : 'panel.noChanges')));
  const undoable = list.filter(canUndo);
  if (undoable.length > 1) {
    const bar = el('div', 'pbar');
    const all = el('button', 'ghost small');
    all.textContent = t('panel.undoAll', { n: undoable.length });
    all.disabled = undoSeries;
    all.addEventListener('click', () => undoAll(undoable));
    bar.appendChild(all);
    nodes.push(bar);
  }
  const labels = changeLabels();
  list.forEach((rec, index) => {
    const look = changeLook(rec, labels);
    nodes.push(keptCard(rec, look, index === 0, () => changeCard(rec, look)));
  });
  const box = listBox('changes', (fresh) => fresh.addEventListener('click', onCardClick));
  setChildren(box, nodes);
  if (body.firstChild === box && !box.nextSibling) return;
  const scroll = body.scrollTop;
  body.replaceChildren(box);
  // Setting the place lays the list out at once; a list seen from its top needs no setting.
  if (scroll) body.scrollTop = scroll;
}

function redrawChanges() {
  if (panelOpen()) drawPanel();
  else drawBadges();
}

// Runs the undos one by one, newest first, quietly, stopping at the first failure. Answers the
// number undone and whether all went back. Never two series at once.
async function undoSeriesRun(list) {
  undoSeries = true;
  let done = 0;
  try {
    for (const rec of list) {
      if (rec.undone) {
        done += 1;
        continue;
      }
      if (!(await undoChange(rec, true))) return { done, all: false };
      done += 1;
    }
    return { done, all: true };
  } finally {
    undoSeries = false;
  }
}

async function undoAll(list) {
  if (undoSeries) return;
  if (!(await askConfirm(t('panel.undoAllAsk', { n: list.length }), t('panel.undo'), true))) return;
  if (undoSeries) return;
  await undoSeriesRun(list.slice());
  redrawChanges();
}

async function undoChange(rec, quiet) {
  if (undoing.has(rec) || rec.undone) return Boolean(rec.undone);
  if (rec.cloud) return cloudUndo(rec, quiet);
  undoing.add(rec);
  try {
    await invoke('undo_change', {
      root: folderOf(rec),
      rel: rec.path,
      old: rec.old === undefined ? null : rec.old,
      new: rec.new === undefined ? null : rec.new,
      edit: rec.tool === 'fs_edit',
      all: Boolean(rec.all),
    });
    rec.undone = true;
    return true;
  } catch (error) {
    addNote(t('panel.undoFail', { p: rec.path, err: String(error) }), 'note err');
    return false;
  } finally {
    undoing.delete(rec);
    if (!quiet) redrawChanges();
  }
}

function laterChanges(rec) {
  return activity.filter((r) => r !== rec && r.cloud && r.conv === rec.conv && r.path === rec.path
    && isChange(r) && r.ok !== false && !r.undone && r.at > rec.at);
}

function undoId() {
  return 'u' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
}

async function cloudUndo(rec, quiet) {
  const later = laterChanges(rec);
  if (later.length && !quiet) {
    const ask = t('panel.undoLater', { p: rec.path, n: later.length });
    if (!(await askConfirm(ask, t('panel.undo'), true))) {
      redrawChanges();
      return false;
    }
  }
  undoing.add(rec);
  const id = undoId();
  let error = null;
  try {
    error = await new Promise((resolve) => {
      const timer = setTimeout(() => {
        undoWait.delete(id);
        resolve(t('bang.noAnswer'));
      }, UNDO_WAIT_MS);
      undoWait.set(id, (failure) => {
        clearTimeout(timer);
        undoWait.delete(id);
        resolve(failure);
      });
      sendMsg({ t: 'cloud_undo', id, session: rec.conv, step: rec.id }).catch((reason) => {
        const finish = undoWait.get(id);
        if (finish) finish(serverText(String(reason)));
      });
    });
  } finally {
    undoing.delete(rec);
  }
  if (error !== null) {
    addNote(t('panel.undoFail', { p: rec.path, err: serverText(String(error)) }), 'note err');
    if (!quiet) redrawChanges();
    return false;
  }
  rec.undone = true;
  for (const r of later) r.undone = true;
  cloudFilesChanged();
  if (!quiet) redrawChanges();
  return true;
}

// The server's answer to a cloud undo: "undo_done" or "undo_error", its text JSON {id, error}.
function onUndoAnswer(kind, text) {
  const answer = parseJson(String(text));
  if (!isRecord(answer)) return;
  const finish = undoWait.get(answer.id);
  if (!finish) return;
  finish(kind === 'undo_done' ? null : String(answer.error || ''));
}

// ---------- checkpoints ----------
function changesSince(conv, ms) {
  return activity.filter((r) => r.conv === conv && isChange(r) && r.ok !== false && !r.cut && !r.undone && r.at >= ms)
    .sort((a, b) => b.at - a.at);
}

async function restoreSince(conv, ms) {
  const list = changesSince(conv, ms);
  if (!list.length) return true;
  if (undoSeries) return false;
  const files = [...new Set(list.map((r) => r.path))];
  const body = el('div', 'ckpt');
  const ask = el('div');
  ask.textContent = t('ckpt.ask', { n: list.length, f: files.length });
  const names = el('ul', 'ckptfiles');
  for (const file of files.slice(0, RESTORE_LIST)) {
    const item = el('li');
    item.textContent = file;
    names.appendChild(item);
  }
  if (files.length > RESTORE_LIST) {
    const item = el('li');
    item.textContent = '…';
    names.appendChild(item);
  }
  body.append(ask, names);
  const go = await dialog(t('ckpt.title'), body, [[t('rewind.cancel'), 'ghost', false], [t('ckpt.go'), 'primary', true]]);
  if (go !== true || undoSeries) return false;
  const { done, all } = await undoSeriesRun(list);
  if (all) addNote(t('ckpt.done', { n: done }));
  else addNote(t('ckpt.partly', { n: done }), 'note err');
  if (panelOpen()) drawPanel();
  return all;
}
