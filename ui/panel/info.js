// The panel's overview tab: where the conversation runs, its folder and branch, how full its
// context is, its connectors and the files it made.
'use strict';

const OUTPUTS_FEW = 5;
const OUTPUTS_MANY = 50;

let infoMore = false;
let infoBranch = null; // {key, name} of the last folder read
let infoAsking = ''; // the key of the branch read on its way
let mcpKnown = null; // the servers' states from the shell, once one answered
let mcpAsking = false;

function infoShows() {
  return panelOpen() && ptab === 'info';
}

// Drawn icons: emoji are missing from many desktop fonts.
const ICONS = {
  pc: 'M3 5h18v11H3zM8 20h8M12 16v4',
  folder: 'M3 6.5h7l2 2h9V19H3z',
  cloud: 'M7 18h10a4 4 0 0 0 .5-7.97A6 6 0 0 0 6 9.5 4.25 4.25 0 0 0 7 18z',
  branch: 'M7 4v16M7 8a4 4 0 0 0 4 4h2a4 4 0 0 1 4 4v4M17 4v4',
};

function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'ic sm');
  svg.setAttribute('viewBox', '0 0 24 24');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', ICONS[name]);
  svg.appendChild(path);
  return svg;
}

function infoRow(kind, label, value, onClick) {
  const row = el('div', 'inforow' + (onClick ? ' click' : ''));
  const ic = el('span', 'infoic');
  ic.appendChild(icon(kind));
  const text = el('div', 'infotext');
  const name = el('b');
  name.textContent = label;
  text.appendChild(name);
  if (value) {
    const sub = el('div', 'hint');
    sub.textContent = value;
    text.appendChild(sub);
  }
  row.append(ic, text);
  if (onClick) row.addEventListener('click', onClick);
  return row;
}

function infoHead(text, value, onClick) {
  const head = el('h4', 'infohead' + (onClick ? ' click' : ''));
  const label = el('span');
  label.textContent = text;
  head.appendChild(label);
  if (value !== undefined) {
    const right = el('span', 'infoval');
    right.textContent = value;
    head.appendChild(right);
  }
  if (onClick) head.addEventListener('click', onClick);
  return head;
}

function baseOf(path) {
  const clean = String(path).replace(/[\\/]+$/, '');
  const parts = clean.split(/[\\/]/);
  return parts[parts.length - 1] || clean;
}

// The branch of ".git/HEAD": the name after "ref: refs/heads/", else a detached head's first 8.
function branchOf(head) {
  const text = String(head);
  const first = text.split('\n')[0];
  if (first.startsWith('ref: refs/heads/')) return first.slice('ref: refs/heads/'.length).trim();
  return text.trim().slice(0, 8);
}

function readHead(cloud, folder) {
  if (cloud) {
    if (typeof cloudPeek !== 'function') return Promise.reject(new Error('no container files'));
    return Promise.resolve(cloudPeek('.git/HEAD')).then((part) => new TextDecoder().decode(part.bytes));
  }
  return invoke('read_text', { root: folder, rel: '.git/HEAD' });
}

function askBranch(cloud, folder, row) {
  const key = (cloud ? 'cloud:' : 'pc:') + folder;
  if (infoBranch && infoBranch.key === key) {
    if (infoBranch.name) {
      row.hidden = false;
      row.querySelector('b').textContent = infoBranch.name;
    }
    return;
  }
  if (infoAsking === key || (!cloud && !folder)) return;
  infoAsking = key;
  readHead(cloud, folder).then((text) => {
    infoBranch = { key, name: branchOf(text) };
  }, () => {
    infoBranch = { key, name: '' };
  }).finally(() => {
    if (infoAsking === key) infoAsking = '';
    // Only while the overview still shows the folder that was asked for.
    const nowKey = (panelCloud() ? 'cloud:' : 'pc:') + (panelCloud() ? '' : panelFolder());
    if (infoShows() && nowKey === key) drawPanel();
  });
}

function readyServers() {
  return (Array.isArray(mcpKnown) ? mcpKnown : []).filter((s) => isRecord(s) && s.state === 'ready').length;
}

function askMcp() {
  if (mcpKnown || mcpAsking || !(Array.isArray(prefs.mcp) && prefs.mcp.length)) return;
  mcpAsking = true;
  invoke('mcp_status').then((list) => {
    if (Array.isArray(list) && list.length) {
      mcpKnown = list;
      if (infoShows()) drawPanel();
    }
  }, () => {}).finally(() => {
    mcpAsking = false;
  });
}

// The files the open conversation made, newest first: its successful changes not undone, each
// path once at its newest time, and the files it handed over.
function outputsOf(cloud) {
  const byPath = new Map();
  if (!current) return [];
  for (const rec of activity) {
    if (!isChange(rec) || !rec.ok || rec.undone || !rec.path || rec.conv !== current || Boolean(rec.cloud) !== cloud) continue;
    const seen = byPath.get(rec.path);
    if (!seen || seen.at < rec.at) byPath.set(rec.path, { path: rec.path, at: rec.at, handed: false });
  }
  if (cloud) {
    for (const file of handedFiles) {
      if (file.conv !== current) continue;
      const seen = byPath.get(file.path);
      if (!seen || !seen.handed || seen.at < file.at) byPath.set(file.path, { path: file.path, at: file.at, handed: true });
    }
  }
  return [...byPath.values()].sort((a, b) => b.at - a.at);
}

function drawInfo(body) {
  const cloud = panelCloud();
  const folder = panelFolder();
  const box = el('div', 'info');
  box.appendChild(infoHead(t('info.env')));
  box.appendChild(infoRow(cloud ? 'cloud' : 'pc', t(cloud ? 'info.cloud' : 'info.pc')));
  if (cloud) box.appendChild(infoRow('folder', 'qavo-work', t('info.container'), () => showTab('files')));
  else box.appendChild(infoRow('folder', folder ? baseOf(folder) : t('folder.none'), folder));
  const branch = infoRow('branch', '', '');
  branch.classList.add('branch');
  branch.hidden = true;
  box.appendChild(branch);
  askBranch(cloud, cloud ? '' : folder, branch);

  const tokens = typeof ctxTokens === 'function' ? ctxTokens() : null;
  const pct = typeof ctxPct === 'function' && tokens ? ctxPct(tokens) : null;
  box.appendChild(infoHead(t('info.ctx'), pct === null ? '—' : pct + '%'));
  const meter = el('div', 'meter');
  const bar = el('span');
  bar.style.width = (pct || 0) + '%';
  if (tokens >= 130000) bar.classList.add('high');
  else if (tokens >= 80000) bar.classList.add('warn');
  meter.appendChild(bar);
  box.appendChild(meter);
  if (pct !== null) {
    const line = el('div', 'hint');
    line.textContent = t('info.ctxD', { n: tk(tokens) });
    box.appendChild(line);
  }

  askMcp();
  let conn = t('info.connN', { n: readyServers() });
  const plugCount = cloud && isRecord(plugins) && Array.isArray(plugins.installed) ? plugins.installed.length : null;
  if (plugCount !== null) conn += ' · ' + t('info.plugN', { n: plugCount });
  box.appendChild(infoHead(t('info.conn'), conn, () => openSettingsOn(plugCount !== null ? 'plugins' : 'mcp')));

  box.appendChild(infoHead(t('info.out')));
  const outputs = outputsOf(cloud);
  if (!outputs.length) {
    const none = el('div', 'hint');
    none.textContent = t(current ? 'info.outNone' : 'info.outNew');
    box.appendChild(none);
  }
  for (const file of outputs.slice(0, infoMore ? OUTPUTS_MANY : OUTPUTS_FEW)) {
    const row = el('div', 'outrow');
    row.title = file.path;
    const name = el('span', 'grow');
    name.textContent = baseOf(file.path);
    const time = el('span', 'hint');
    time.textContent = clock(file.at, false);
    row.append(name, time);
    row.addEventListener('click', () => (cloud ? showCloudFile(file.path) : openPanelFile(file.path)));
    box.appendChild(row);
  }
  if (outputs.length > OUTPUTS_FEW) {
    const more = el('button', 'ghost small');
    more.textContent = t(infoMore ? 'info.less' : 'info.more');
    more.addEventListener('click', () => {
      infoMore = !infoMore;
      drawPanel();
    });
    box.appendChild(more);
  }
  body.replaceChildren(box);
}
