// Conversation backups on this computer: the daily copy the server sends in parts, written in
// order into the chosen folder, the oldest copies pruned, a copy sent back to restore lost
// conversations, and the settings screen's backup tab.
'use strict';

const BACKUP_EVERY_MS = 30 * 60 * 1000;
const RESTORE_PART = 524288;
const KEEP_DEFAULT = 7;

// busy: a backup is on its way; restoring: a restore is; error: the last error, shown on the
// tab; chain: the writes, one after another in arrival order.
const lb = { busy: false, restoring: false, error: '', chain: Promise.resolve() };
// The backup being written: {name, next (the seq expected), bytes (appended so far), failed}.
let lbWrite = null;

// A settings row: a title, a detail line and, at its end, a control.
function tabRow(title, detail, control) {
  const row = el('div', 'srow');
  const label = el('div', 'sl');
  const head = el('div');
  head.textContent = title;
  label.appendChild(head);
  if (detail !== undefined && detail !== null && detail !== '') {
    const sub = el('div', 'sd');
    sub.textContent = detail;
    label.appendChild(sub);
  }
  row.appendChild(label);
  if (control) row.appendChild(control);
  return row;
}

function utcDay() {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${now.getUTCFullYear()}${two(now.getUTCMonth() + 1)}${two(now.getUTCDate())}`;
}

function keepCount() {
  const keep = Math.round(Number(prefs.backupKeep));
  if (!Number.isFinite(keep) || keep === 0) return KEEP_DEFAULT;
  return Math.min(30, Math.max(1, keep));
}

// The number of bytes a base64 text holds, without decoding it.
function base64Bytes(data) {
  const text = String(data || '').replace(/\s+/g, '');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.max(0, Math.floor((text.length * 3) / 4) - padding);
}

// ---------- asking for a backup ----------
function maybeBackup(force) {
  if (!online || !prefs.backupDir || lb.busy) return;
  if (!force && prefs.backupDay === utcDay()) return;
  lb.busy = true;
  lb.error = '';
  lb.chain = Promise.resolve();
  lbWrite = null;
  sendMsg({ t: 'local_backup' }).catch((error) => {
    lb.busy = false;
    lb.error = serverText(String(error));
    redrawSettings('backup');
  });
  redrawSettings('backup');
}

// ---------- writing the parts ----------
function onBackupChunk(text) {
  const part = parseJson(String(text));
  if (!isRecord(part)) return;
  lb.chain = lb.chain.then(() => writeBackupPart(part)).catch(() => {});
}

async function backupFailed(dir, name, why) {
  if (lbWrite) lbWrite.failed = true;
  lb.busy = false;
  lb.error = why;
  if (dir && name) await invoke('backup_remove', { dir, name, part: true }).catch(() => {});
  redrawSettings('backup');
}

// One part, after every earlier one. The parts of a backup come as seq 0, 1, 2… of one name; a
// gap, a repeat or another name would make a file that is not the server's archive, so it ends
// that backup, and the rest of a backup that failed is not written.
async function writeBackupPart(part) {
  const dir = prefs.backupDir;
  const name = typeof part.name === 'string' ? part.name : '';
  const seq = Number(part.seq);
  if (seq === 0) lbWrite = { name, next: 0, bytes: 0, failed: false };
  if (!lbWrite) {
    await backupFailed('', '', 'a backup part came without its beginning');
    return;
  }
  if (lbWrite.failed) return;
  if (!dir) {
    await backupFailed('', '', 'no backup folder is chosen');
    return;
  }
  if (name !== lbWrite.name || seq !== lbWrite.next) {
    await backupFailed(dir, lbWrite.name, 'a backup part is missing or came twice');
    return;
  }
  try {
    await invoke('backup_append', { dir, name, data: String(part.data || ''), first: seq === 0 });
    lbWrite.next += 1;
    lbWrite.bytes += base64Bytes(part.data);
    if (!part.last) return;
    const size = await invoke('backup_finish', { dir, name });
    lbWrite.failed = true; // finished: nothing more belongs to it
    if (Number(size) !== lbWrite.bytes) {
      // What the disk holds is not what arrived: it is no backup, and the server is not told.
      await invoke('backup_remove', { dir, name, part: false }).catch(() => {});
      lb.busy = false;
      lb.error = 'the backup file is not the size of its parts';
      redrawSettings('backup');
      return;
    }
    await backupDone(name, Number(size));
  } catch (error) {
    await backupFailed(dir, name, String(error));
  }
}

async function backupDone(name, size) {
  lb.busy = false;
  prefs.backupDay = utcDay();
  savePrefs();
  const dir = prefs.backupDir;
  if (name && dir) {
    let list = [];
    try {
      const answer = await invoke('backup_list', { dir });
      if (Array.isArray(answer)) list = answer.filter((entry) => isRecord(entry) && typeof entry.name === 'string');
    } catch (error) {
      list = [];
    }
    for (const old of list.slice(keepCount())) {
      await invoke('backup_remove', { dir, name: old.name, part: false }).catch(() => {});
    }
    await sendMsg({ t: 'local_backup_done', name, size }).catch(() => {});
  }
  redrawSettings('backup');
}

function onBackupError(text) {
  lb.busy = false;
  lb.error = serverText(String(text));
  redrawSettings('backup');
}

// ---------- restoring ----------
async function restoreBackup(name) {
  const body = el('p');
  body.textContent = t('lb.restoreBody');
  const answer = await dialog(t('lb.restoreTitle'), body, [[t('sw.cancel'), 'ghost', false], [t('lb.restore'), 'primary', true]]);
  if (answer !== true) return;
  const dir = prefs.backupDir;
  lb.restoring = true;
  lb.error = '';
  redrawSettings();
  const id = 'r' + Date.now().toString(36);
  try {
    let offset = 0;
    for (let seq = 0; ; seq += 1) {
      const read = await invoke('backup_read', { dir, name, offset, len: RESTORE_PART });
      if (!Array.isArray(read) || typeof read[0] !== 'string') throw new Error('the backup file could not be read');
      const [data, last] = read;
      await sendMsg({ t: 'local_restore_chunk', id, seq, data: String(data || ''), last: Boolean(last) });
      if (last) break;
      const bytes = base64Bytes(data);
      if (!bytes) throw new Error('the backup file ended early');
      offset += bytes;
    }
  } catch (error) {
    lb.restoring = false;
    lb.error = serverText(String(error && error.message ? error.message : error));
    redrawSettings();
  }
}

function onRestoreDone(text) {
  lb.restoring = false;
  const result = parseJson(String(text));
  const record = isRecord(result) ? result : {};
  addNote(t('lb.restored', { d: Number(record.restored) || 0, k: Number(record.present) || 0 }));
  sendMsg({ t: 'chat_list' }).catch(() => {});
  redrawSettings('backup');
}

function onRestoreError(text) {
  lb.restoring = false;
  lb.error = serverText(String(text));
  redrawSettings('backup');
}

// ---------- the backup tab ----------
function backupButton(label, cls, disabled, action) {
  const button = el('button', cls);
  button.type = 'button';
  button.textContent = label;
  button.disabled = Boolean(disabled);
  button.addEventListener('click', action);
  return button;
}

function backupTab(p) {
  callHook('localSection', p);
  const head = el('h3');
  head.textContent = t('set.backup');
  const hint = el('p', 'sd');
  hint.textContent = t('lb.hint');
  p.append(head, hint);

  const change = backupButton(t('lb.change'), 'ghost', false, async () => {
    let folder = null;
    try {
      folder = await invoke('pick_folder');
    } catch (error) {
      folder = null;
    }
    if (typeof folder !== 'string' || !folder) return;
    prefs.backupDir = folder;
    savePrefs();
    redrawSettings('backup');
  });
  p.appendChild(tabRow(t('lb.folder'), prefs.backupDir || t('lb.none'), change));

  const keep = el('input', 'lbkeep');
  keep.type = 'number';
  keep.min = '1';
  keep.max = '30';
  keep.value = String(keepCount());
  keep.addEventListener('change', () => {
    prefs.backupKeep = keep.value.trim() === '' ? KEEP_DEFAULT : Number(keep.value);
    prefs.backupKeep = keepCount();
    savePrefs();
    keep.value = String(prefs.backupKeep);
  });
  p.appendChild(tabRow(t('lb.keep'), t('lb.keepD'), keep));

  const day = typeof prefs.backupDay === 'string' && /^\d{8}$/.test(prefs.backupDay)
    ? t('lb.last', { d: `${prefs.backupDay.slice(0, 4)}-${prefs.backupDay.slice(4, 6)}-${prefs.backupDay.slice(6, 8)}` })
    : t('lb.never');
  const now = backupButton(lb.busy ? t('lb.working') : t('lb.now'), 'primary', lb.busy || !online, () => maybeBackup(true));
  p.appendChild(tabRow(t('lb.nowT'), day, now));

  if (lb.error) {
    const error = el('div', 'note err');
    error.textContent = lb.error;
    p.appendChild(error);
  }
  if (prefs.backupDir) drawBackupList(p, prefs.backupDir);
}

async function drawBackupList(p, dir) {
  const box = el('div', 'lblist');
  p.appendChild(box);
  let list;
  try {
    list = await invoke('backup_list', { dir });
  } catch (error) {
    return;
  }
  if (!Array.isArray(list)) return;
  if (!list.length) {
    const none = el('p', 'sd');
    none.textContent = t('lb.empty');
    box.appendChild(none);
    return;
  }
  for (const entry of list.filter(isRecord)) {
    const name = String(entry.name || '');
    const stamp = name.slice(10, 25);
    const when = `${stamp.slice(0, 4)}-${stamp.slice(4, 6)}-${stamp.slice(6, 8)} ${stamp.slice(9, 11)}:${stamp.slice(11, 13)}`;
    const size = `${((Number(entry.size) || 0) / 1048576).toFixed(1)} MB`;
    const button = backupButton(lb.restoring ? t('lb.restoring') : t('lb.restore'), 'ghost', lb.restoring || !online, () => restoreBackup(name));
    box.appendChild(tabRow(when, size, button));
  }
}

provideHook('maybeBackup', maybeBackup);

atStart(() => {
  setInterval(() => maybeBackup(false), BACKUP_EVERY_MS);
  // Going offline disables the tab's buttons.
  listen('qavo-status', () => redrawSettings('backup'));
});

// The backup answers of the server, by kind.
provideHook('onBackupEvent', (kind, text) => {
  if (kind === 'lbackup_chunk') onBackupChunk(text);
  else if (kind === 'lbackup_empty') backupDone(null, 0);
  else if (kind === 'lbackup_error') onBackupError(text);
  else if (kind === 'lrestore_done') onRestoreDone(text);
  else if (kind === 'lrestore_error') onRestoreError(text);
});
