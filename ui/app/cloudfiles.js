// Files for and out of the cloud container. A conversation that runs in the owner's container
// cannot read this computer's disk: a file the person dropped or picked is sent there in parts,
// each answered before the next goes. The other way, the container's files are fetched part by
// part, each part checked against its SHA-256, and written by the shell into the Downloads
// folder. Every exchange is a request sent with `control` and an answer that comes back as a
// chat event (`onFileAnswer`); a request without an answer is sent again, since the server's
// steps can be repeated without harm.
'use strict';

// The server's marker line before the paths of files sent to the container.
const FILES_MARK = '[uploaded files]';
const UP_CHUNK = 524288;
const FILE_TRIES = 8;
const FILE_ANSWER_MS = 30000;
const FILE_PAUSE_MS = 3000;

const NO_ANSWER = 'no answer from the server';
const WRONG_SIZE = 'the file is not the size it was said to be';
const DAMAGED_DOWNLOAD = 'a part arrived damaged; download the file again';
const DAMAGED_PEEK = 'a part arrived damaged; open the file again';
const CHANGED_DOWNLOAD = 'the file changed while it was being read; download it again';

let uploads = []; // the files going with the next message, in order
let upChain = Promise.resolve(); // one upload at a time, in the order they were added
const upWait = new Map(); // upload id → {seq, resolve, reject}
const fileWait = new Map(); // request id → {kind, offset, resolve, reject}
const downloads = new Map(); // container path → {state, got, size, local, error}

// A failure of a file request; `refused` when the server said no ("file_error"), which is
// never asked again.
class FileFailure extends Error {
  constructor(message, refused) {
    super(message);
    this.refused = Boolean(refused);
  }
}

function newId(prefix) {
  const random = new Uint32Array(6);
  crypto.getRandomValues(random);
  let tail = '';
  for (const value of random) tail += (value % 36).toString(36);
  return prefix + Date.now().toString(36) + tail;
}

function b64bytes(text) {
  const binary = atob(String(text || ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function sha256hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const byte of digest) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

function sz(n) {
  const v = Number(n) || 0;
  if (v >= 1073741824) return `${(v / 1073741824).toFixed(1)} GB`;
  if (v >= 1048576) return `${(v / 1048576).toFixed(1)} MB`;
  if (v >= 1024) return `${Math.round(v / 1024)} KB`;
  return `${v} B`;
}

// One request and its answer, with the tries the server's answers allow: each try waits
// FILE_ANSWER_MS in `table` under the request's id; a refusal ends at once, anything else is
// asked again unchanged after FILE_PAUSE_MS, up to FILE_TRIES tries.
async function askWithTries(msg, table, wait) {
  let failure = new FileFailure(NO_ANSWER);
  for (let attempt = 1; attempt <= FILE_TRIES; attempt += 1) {
    let timer = null;
    let entry = null;
    try {
      return await new Promise((resolve, reject) => {
        entry = { ...wait, resolve, reject };
        table.set(msg.id, entry);
        timer = setTimeout(() => reject(new FileFailure(NO_ANSWER)), FILE_ANSWER_MS);
        sendMsg(msg).catch((error) => reject(new FileFailure(failureText(error))));
      });
    } catch (error) {
      if (error instanceof FileFailure && error.refused) throw error;
      failure = error;
    } finally {
      clearTimeout(timer);
      if (table.get(msg.id) === entry) table.delete(msg.id);
    }
    if (attempt < FILE_TRIES) await delay(FILE_PAUSE_MS);
  }
  throw failure;
}

function sendPart(msg) {
  return askWithTries(msg, upWait, { seq: msg.seq });
}

function cloudAsk(msg, kind) {
  const wait = { kind };
  if (msg.offset !== undefined) wait.offset = msg.offset;
  return askWithTries(msg, fileWait, wait);
}

// An answer of the server about files, handed over by the chat router. Answers are matched by
// request id, and parts by offset or part number, so late or repeated answers to an earlier
// try change nothing.
function onFileAnswer(kind, text) {
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (error) {
    return;
  }
  if (!answer || typeof answer !== 'object') return;
  const request = fileWait.get(answer.id);
  if (request) {
    if (kind === 'file_error') request.reject(new FileFailure(String(answer.error ?? ''), true));
    else if (kind === request.kind && (request.offset === undefined || answer.offset === request.offset)) {
      request.resolve({ ...answer, kind });
    }
    return;
  }
  const upload = upWait.get(answer.id);
  if (!upload) return;
  if (kind === 'file_error') upload.reject(new FileFailure(String(answer.error ?? ''), true));
  else if (kind === 'file_done' || answer.seq === upload.seq) upload.resolve({ ...answer, kind });
}

// ---------- uploads ----------
async function uploadPath(path) {
  let info;
  try {
    info = await invoke('file_stat', { path });
  } catch (error) {
    addNote(serverText(failureText(error)), 'note err');
    return null;
  }
  const up = {
    id: newId('f'),
    path,
    name: String(info && info.name !== undefined ? info.name : path),
    size: Number(info && info.size) || 0,
    sent: 0,
    state: 'waiting',
    remote: '',
    error: '',
    node: null,
  };
  uploads.push(up);
  callHook('drawAttachments');
  upChain = upChain.then(() => runUpload(up)).catch(() => {});
  return up;
}

async function runUpload(up) {
  if (up.state !== 'waiting') return;
  up.state = 'sending';
  drawUpload(up);
  let offset = 0;
  let seq = 0;
  try {
    for (;;) {
      // At most the announced size is read, and one byte past it with the last part, so a file
      // that grew is found; a file that shrank gives a short part. Either way the upload ends
      // with an error rather than sending empty parts again or bytes past the size.
      const left = up.size - offset;
      const len = left <= UP_CHUNK ? left + 1 : UP_CHUNK;
      const data = await invoke('file_read', { path: up.path, offset, len });
      if (up.state !== 'sending') return;
      const bytes = b64bytes(data);
      if (bytes.length > left || (bytes.length < len && bytes.length < left)) throw new FileFailure(WRONG_SIZE);
      const last = offset + bytes.length >= up.size;
      const msg = { t: 'file_put', id: up.id, seq, data, sum: await sha256hex(bytes), last };
      if (seq === 0) {
        msg.name = up.name;
        msg.size = up.size;
      }
      const answer = await sendPart(msg);
      if (up.state !== 'sending') return;
      offset += bytes.length;
      up.sent = offset;
      if (answer.kind === 'file_done') {
        up.state = 'done';
        up.remote = String(answer.path ?? '');
        if (answer.name !== undefined) up.name = String(answer.name);
        callHook('cloudFilesChanged');
        break;
      }
      if (last) throw new FileFailure(WRONG_SIZE);
      seq += 1;
      drawUpload(up);
    }
  } catch (error) {
    if (up.state === 'sending') {
      up.state = 'error';
      up.error = serverText(failureText(error));
      addNote(`${up.name}: ${up.error}`, 'note err');
    }
  }
  drawUpload(up);
}

// The chip of an upload is built with the composer's attachments; this gives it its look.
function drawUpload(up) {
  const chip = up.node;
  if (!chip) return;
  chip.classList.toggle('err', up.state === 'error');
  chip.classList.toggle('done', up.state === 'done');
  chip.title = up.state === 'error' ? up.error : up.state === 'done' ? up.remote : up.path;
  const name = chip.querySelector('.upname');
  if (name) name.textContent = up.name;
  let state = chip.querySelector('.upstate');
  if (!state) {
    state = el('span', 'upstate');
    chip.appendChild(state);
  }
  if (up.state === 'done') state.textContent = `${sz(up.size)} ✓`;
  else if (up.state === 'error') state.textContent = t('up.failed');
  else if (up.state === 'waiting') state.textContent = t('up.waiting');
  else {
    const percent = up.size > 0 ? Math.floor((up.sent * 100) / up.size) : 0;
    state.textContent = `${percent}% · ${sz(up.size)}`;
  }
}

function dropUpload(up) {
  const going = up.state === 'waiting' || up.state === 'sending';
  up.state = 'cancelled';
  if (going) sendMsg({ t: 'file_cancel', id: up.id }).catch(() => {});
  uploads = uploads.filter((other) => other !== up);
  callHook('drawAttachments');
}

// ---------- the container's files ----------
function cloudList(path) {
  return cloudAsk({ t: 'file_list', id: newId('l'), path }, 'file_list');
}

function cloudRemove(path) {
  return cloudAsk({ t: 'file_remove', id: newId('r'), path }, 'file_removed');
}

async function cloudPeek(path) {
  const answer = await cloudAsk({ t: 'file_get', id: newId('p'), path, offset: 0 }, 'file_data');
  const bytes = b64bytes(answer.data);
  if ((await sha256hex(bytes)) !== answer.sum) throw new FileFailure(DAMAGED_PEEK);
  return { bytes, size: Number(answer.size) || 0, last: answer.last === true, data: String(answer.data ?? '') };
}

async function downloadCloud(path) {
  const known = downloads.get(path);
  if (known && known.state === 'getting') return;
  const state = { state: 'getting', got: 0, size: 0, local: '', error: '' };
  downloads.set(path, state);
  const id = newId('d');
  const name = path.slice(path.lastIndexOf('/') + 1);
  drawDownloads();
  let begun = false;
  try {
    await invoke('download_begin', { id, name });
    begun = true;
    let offset = 0;
    let stamp = null;
    for (;;) {
      const answer = await cloudAsk({ t: 'file_get', id, path, offset }, 'file_data');
      const bytes = b64bytes(answer.data);
      if ((await sha256hex(bytes)) !== answer.sum) throw new FileFailure(DAMAGED_DOWNLOAD);
      if (stamp && (answer.size !== stamp.size || answer.at !== stamp.at)) throw new FileFailure(CHANGED_DOWNLOAD);
      stamp = { size: answer.size, at: answer.at };
      const last = answer.last === true;
      const size = Number(answer.size) || 0;
      // A part past the size, an empty part before the end, or a last part that leaves the
      // file short: the file changed, and a short file is never reported done.
      if (offset + bytes.length > size || (last ? offset + bytes.length !== size : bytes.length === 0)) {
        throw new FileFailure(CHANGED_DOWNLOAD);
      }
      await invoke('download_write', { id, data: String(answer.data ?? '') });
      offset += bytes.length;
      state.got = offset;
      state.size = size;
      if (last) break;
      drawDownloads();
    }
    state.local = String(await invoke('download_end', { id, ok: true }));
    begun = false;
    state.state = 'done';
  } catch (error) {
    if (begun) invoke('download_end', { id, ok: false }).catch(() => {});
    state.state = 'error';
    state.error = serverText(failureText(error));
    addNote(`${name}: ${state.error}`, 'note err');
  }
  drawDownloads();
}

const DOWNLOAD_PATH = 'M12 4v11m-5-5 5 5 5-5M5 20h14';
const FILE_PATH = 'M7 3h7l5 5v13H7zM14 3v5h5';

function dlButton(path) {
  const button = el('button', 'dl');
  button.type = 'button';
  button.dataset.path = path;
  button.appendChild(svgIcon(DOWNLOAD_PATH));
  button.appendChild(el('span', 'dlstate'));
  button.addEventListener('click', (event) => {
    // Neither a link followed nor the enclosing step folded.
    event.preventDefault();
    event.stopPropagation();
    const known = downloads.get(path);
    if (known && known.state === 'done') invoke('download_show', { path: known.local }).catch(() => {});
    else downloadCloud(path);
  });
  drawDownload(button);
  return button;
}

function drawDownload(button) {
  const path = button.dataset.path;
  const known = downloads.get(path);
  const state = known ? known.state : '';
  button.classList.toggle('going', state === 'getting');
  button.classList.toggle('done', state === 'done');
  button.classList.toggle('err', state === 'error');
  let text;
  if (state === 'getting') text = known.size > 0 ? `${Math.floor((known.got * 100) / known.size)}%` : '…';
  else if (state === 'done') text = `✓ ${t('dl.show')}`;
  else if (state === 'error') text = t('dl.retry');
  else text = t('dl.get');
  button.querySelector('.dlstate').textContent = text;
  button.title = state === 'done' ? known.local : state === 'error' ? known.error : path;
}

function drawDownloads() {
  for (const button of document.querySelectorAll('button.dl')) drawDownload(button);
}

// ---------- uploaded files in a message ----------
// The body of a message and the container paths named by its last line, when that line is the
// marker, a blank and the paths joined by " | ".
function splitFiles(text) {
  const whole = String(text ?? '');
  const marker = `${FILES_MARK} `;
  let at = whole.lastIndexOf(`\n${marker}`);
  let start = at + 1;
  if (at < 0) {
    if (!whole.startsWith(marker)) return { body: whole, paths: [] };
    at = 0;
    start = 0;
  }
  const rest = whole.slice(start + marker.length);
  if (rest.includes('\n')) return { body: whole, paths: [] };
  return {
    body: whole.slice(0, at).replace(/\s+$/, ''),
    paths: rest.split(' | ').map((part) => part.trim()).filter((part) => part !== ''),
  };
}

function fileChips(paths) {
  const box = el('div', 'files');
  for (const path of paths) {
    const chip = el('span', 'filechip');
    chip.title = path;
    chip.appendChild(svgIcon(FILE_PATH));
    const name = el('span');
    name.textContent = path.slice(path.lastIndexOf('/') + 1);
    chip.appendChild(name);
    box.appendChild(chip);
  }
  return box;
}

provideHook('splitFiles', splitFiles);
provideHook('fileChips', fileChips);
provideHook('dlButton', dlButton);
provideHook('fileSize', sz);
provideHook('onFileAnswer', onFileAnswer);
provideHook('uploadsList', () => uploads);
