// The side panel's records: one per tool call of the device ("qavo-activity") or per step of a
// conversation in the cloud container, kept in memory for the page's life, with the unseen
// counters and badges of the panel's tabs.
//
// Entry points for the conversation view and the chat router (global functions of this script):
//   cloudStep(step, at)          a "step" drawn (at: seconds when drawn from history)
//   cloudStepDone(done, live)    a "step_done" drawn
//   cloudTurn()                  a user message drawn: steps still running of the open one halt
//   cloudBang(command, result)   a "!" command run in the container
//   handFile(conv, path, at)     a file the assistant handed over in the container
//   panelSync()                  the shown folder or the open conversation may have changed
//   openPanelFile(path)          a path written in the conversation was clicked
//   cloudFilesChanged()          the container's files changed
//   onUndoAnswer(kind, text)     the "undo_done"/"undo_error" chat events
//   changesSince(conv, ms), restoreSince(conv, ms)   the checkpoints of a rewind
'use strict';

const ACTIVITY_MAX = 400;
const PANEL_HANDED_MAX = 400;
const PANEL_SOON_MS = 150;
const TREE_SOON_MS = 600;

let ptab = 'info';
const activity = [];
const unseen = { changes: 0, output: 0 };
const cloudSteps = new Map();
const handedFiles = [];
let panelConv = null;
let treeRefresh = null;
let panelTimer = null;

// ---------- what the rest of the page tells the panel ----------
// The folder the window shows and whether the open conversation runs in the container belong to
// the conversation view and the sidebar; until they are on the page the panel reads the stored
// folder and takes every conversation as one on this computer.
function panelFolder() {
  if (typeof shownFolder === 'function') return shownFolder() || '';
  const conn = activeConn();
  return prefs.lastFolder || (conn && conn.root) || '';
}

function panelCloud() {
  return Boolean(callHook('convCloud'));
}

function runningConvs() {
  return (Array.isArray(sessions) ? sessions : []).filter((s) => isRecord(s) && s.running);
}

function convRuns(conv) {
  return runningConvs().some((s) => s.id === conv);
}

// ---------- records ----------
function isChange(rec) {
  return rec.tool === 'fs_edit' || rec.tool === 'fs_write';
}

function folderOf(rec) {
  if (rec.root) return rec.root;
  const conn = activeConn();
  return (conn && conn.root) || '';
}

function pushRecord(rec) {
  activity.push(rec);
  while (activity.length > ACTIVITY_MAX) {
    const gone = activity.shift();
    if (gone.cloud && cloudSteps.get(gone.id) === gone) cloudSteps.delete(gone.id);
  }
}

// The records the panel shows: the open container conversation's steps by time, else the local
// records of the shown folder.
function here() {
  if (panelCloud()) {
    return activity.filter((r) => r.cloud && r.conv === current).sort((a, b) => a.at - b.at);
  }
  const folder = panelFolder();
  return activity.filter((r) => !r.cloud && folderOf(r) === folder);
}

function tabOf(rec) {
  return isChange(rec) ? 'changes' : 'output';
}

function panelOpen() {
  return !E('panel').hidden;
}

function onActivity(payload) {
  const rec = parseJson(typeof payload === 'string' ? payload : JSON.stringify(payload));
  if (!isRecord(rec) || typeof rec.tool !== 'string') return;
  const runs = runningConvs();
  rec.conv = runs.length === 1 ? runs[0].id : null;
  rec.cloud = false;
  if (typeof rec.at !== 'number') rec.at = Date.now();
  pushRecord(rec);
  if (panelCloud() || folderOf(rec) !== panelFolder()) return;
  const tab = tabOf(rec);
  const open = panelOpen();
  if (!(open && ptab === tab)) unseen[tab] += 1;
  if (!open) {
    drawBadges();
  } else if (ptab === tab) {
    drawPanel();
  } else if (ptab === 'files' && tab === 'changes') {
    clearTimeout(treeRefresh);
    treeRefresh = setTimeout(() => {
      treeRefresh = null;
      if (panelOpen() && ptab === 'files') drawPanel();
    }, TREE_SOON_MS);
    drawBadges();
  } else {
    drawBadges();
  }
}

const CLOUD_WRITES = { Write: 'fs_write', Edit: 'fs_edit', MultiEdit: 'fs_edit', NotebookEdit: 'fs_edit' };

function cloudStep(step, at) {
  if (!isRecord(step) || !step.id || !current || cloudSteps.has(step.id)) return;
  let rec;
  if (step.name === 'Bash') {
    rec = { tool: 'exec', command: typeof step.command === 'string' ? step.command : '' };
  } else if (CLOUD_WRITES[step.name] && step.path) {
    rec = {
      tool: CLOUD_WRITES[step.name],
      path: String(step.path),
      old: typeof step.old === 'string' ? step.old : '',
      new: typeof step.new === 'string' ? step.new : '',
      added: step.added,
      removed: step.removed,
      whole: step.name === 'Write',
    };
  } else {
    return;
  }
  const live = typeof at !== 'number';
  Object.assign(rec, {
    cloud: true, conv: current, id: step.id, at: live ? Date.now() : at * 1000, ok: true, cut: rec.tool === 'exec', running: true,
  });
  cloudSteps.set(step.id, rec);
  pushRecord(rec);
  if (live) panelSoon();
}

function lineCount(text) {
  if (!text) return 0;
  return String(text).replace(/\n$/, '').split('\n').length;
}

function cloudStepDone(done, live) {
  if (!isRecord(done)) return;
  const rec = cloudSteps.get(done.id);
  if (!rec || !rec.running) return;
  rec.running = false;
  if (rec.tool === 'exec') {
    rec.stdout = typeof done.text === 'string' ? done.text : '';
    rec.bad = Boolean(done.error);
    rec.more = Math.max(0, (Number(done.lines) || 0) - lineCount(rec.stdout));
  } else if (done.error) {
    rec.ok = false;
    rec.error = String(done.text || done.summary || '');
  }
  if (!live) return;
  const tab = tabOf(rec);
  if (!(panelOpen() && ptab === tab)) unseen[tab] += 1;
  panelSoon();
  if (isChange(rec) && rec.ok) cloudFilesChanged();
}

function cloudBang(command, result) {
  if (!current) return;
  const answer = isRecord(result) ? result : {};
  pushRecord({
    cloud: true, conv: current, tool: 'exec', command: '! ' + String(command), stdout: String(answer.out || ''),
    bad: answer.code !== 0, at: Date.now(), ok: true, cut: true,
  });
  panelSoon();
}

function cloudTurn() {
  for (const rec of activity) {
    if (rec.cloud && rec.conv === current && rec.running) {
      rec.running = false;
      rec.halted = true;
    }
  }
}

function handFile(conv, path, at) {
  if (!conv || !path) return;
  handedFiles.push({ conv, path: String(path), at: typeof at === 'number' ? at : Date.now() });
  if (handedFiles.length > PANEL_HANDED_MAX) handedFiles.splice(0, handedFiles.length - PANEL_HANDED_MAX);
}

// ---------- counters ----------
function countText(n) {
  if (!n) return '';
  return n > 99 ? '99+' : String(n);
}

function drawBadges() {
  E('pn-changes').textContent = countText(unseen.changes);
  E('pn-output').textContent = countText(unseen.output);
  const sum = Math.min(99, unseen.changes + unseen.output);
  E('panelbadge').textContent = !panelOpen() && sum ? String(sum) : '';
}

// Several steps in a row are drawn once.
function panelSoon() {
  if (!panelOpen() || ptab === 'files') {
    drawBadges();
    return;
  }
  clearTimeout(panelTimer);
  panelTimer = setTimeout(() => {
    panelTimer = null;
    if (panelOpen()) drawPanel();
    else drawBadges();
  }, PANEL_SOON_MS);
}

function panelSync() {
  if (panelFolder() !== treeFolder) {
    openDirs = new Set(['']);
    viewing = null;
  }
  if (current !== panelConv) {
    panelConv = current;
    unseen.changes = 0;
    unseen.output = 0;
  }
  if (panelOpen()) drawPanel();
  else drawBadges();
}

// Times of the records: hours and minutes, or with seconds.
// One formatter per language and form: a new one for each of hundreds of cards is slow; and a
// record's time is formatted once, since a panel of hundreds is drawn again on each new record.
const clockFormats = new Map();
const CLOCK_KEPT = 2000;

function clock(ms, seconds) {
  const key = locale() + (seconds ? ':s' : '');
  let format = clockFormats.get(key);
  if (!format) {
    const options = { hour: '2-digit', minute: '2-digit', hour12: false };
    if (seconds) options.second = '2-digit';
    format = { format: new Intl.DateTimeFormat(locale(), options), texts: new Map() };
    clockFormats.set(key, format);
  }
  let text = format.texts.get(ms);
  if (text === undefined) {
    if (format.texts.size >= CLOCK_KEPT) format.texts.clear();
    text = format.format.format(new Date(ms));
    format.texts.set(ms, text);
  }
  return text;
}

atStart(() => {
  listen('qavo-activity', (event) => onActivity(event.payload)).catch(() => {});
});
