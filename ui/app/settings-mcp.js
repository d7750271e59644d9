// The settings screen's local MCP servers tab: one card per server with its state from the
// shell, reconnecting, importing another assistant's servers, and the two-second status poll
// that never redraws while the owner types.
'use strict';

const MCP_POLL_MS = 2000;

let mcpState = [];
let mcpPoll = null;
let mcpImport = null;

function mcpOn() {
  return (Array.isArray(prefs.mcp) ? prefs.mcp : []).filter((entry) => isRecord(entry) && !entry.off);
}

// The name as the shell keeps it: ASCII letters, digits, "_" and "-" only, at most 24.
function mcpKey(name) {
  return String(name === undefined || name === null ? '' : name).replace(/[^A-Za-z0-9_-]/g, '').slice(0, 24);
}

function mcpRefresh() {
  return invoke('mcp_status').then((list) => {
    mcpState = Array.isArray(list) ? list : [];
    redrawSettings('mcp');
  }, () => {});
}

async function mcpSave() {
  savePrefs();
  try {
    await invoke('set_mcp', { servers: mcpOn() });
  } catch (error) {
    settingsError = String(error);
    redrawSettings();
    return;
  }
  mcpRefresh();
}

function mcpEntryState(entry, status) {
  if (entry.off) return 'off';
  if (!entry.command && !entry.url) return 'empty';
  if (!status) return 'connecting';
  return String(status.state || 'connecting');
}

const MCP_DOTS = { ready: 'ok', connecting: 'warn', failed: 'err' };
const MCP_WORDS = { off: 'mcp.disabled', empty: 'mcp.unfilled' };

function mcpCard(entry, index) {
  const status = entry.off ? null : mcpState.find((s) => isRecord(s) && s.name === mcpKey(entry.name)) || null;
  const state = mcpEntryState(entry, status);
  const card = el('div', 'mcpcard');
  const line1 = el('div', 'mcpline');
  const dot = el('span', 'dot' + (MCP_DOTS[state] ? ' ' + MCP_DOTS[state] : ''));
  const name = keepField(el('input', 'mcpname'), `mcp.${index}.name`, entry.name);
  name.placeholder = t('mcp.name');
  name.addEventListener('change', () => {
    entry.name = name.value.trim();
    mcpSave();
  });
  const how = keepField(el('input', 'mcphow'), `mcp.${index}.how`, entry.command || entry.url || '');
  how.placeholder = t('mcp.how');
  how.addEventListener('change', () => {
    delete entry.command;
    delete entry.url;
    const value = how.value.trim();
    if (/^https?:\/\//.test(value)) entry.url = value;
    else if (value) entry.command = value;
    mcpSave();
  });
  const acts = el('div', 'mcpacts');
  const enabled = check(!entry.off, (on) => {
    if (on) delete entry.off;
    else entry.off = true;
    mcpSave();
  });
  enabled.title = t('mcp.enabled');
  const reconnect = button(t('mcp.reconnect'), 'ghost small', async () => {
    reconnect.disabled = true;
    reconnect.textContent = t('mcp.connecting');
    try {
      const answer = await invoke('mcp_reconnect', { name: mcpKey(entry.name) });
      if (Array.isArray(answer)) mcpState = answer;
    } catch (error) {
      // The state stays as it was; the poll shows the next one.
    }
    redrawSettings();
  });
  reconnect.disabled = state === 'off' || state === 'empty' || state === 'connecting';
  const remove = button(t('conn.delete'), 'danger small', () => {
    prefs.mcp.splice(prefs.mcp.indexOf(entry), 1);
    mcpSave();
    renderSettings();
  });
  acts.append(enabled, reconnect, remove);
  line1.append(dot, name, how, acts);
  card.appendChild(line1);
  let text = t(MCP_WORDS[state] || 'mcp.' + state, { n: status && Array.isArray(status.tools) ? status.tools.length : 0 });
  const env = isRecord(entry.env) ? Object.keys(entry.env).length : 0;
  if (env) text += ' · ' + t('mcp.env', { n: env });
  card.appendChild(hint(text, state === 'ready' ? 'status-ok' : state === 'failed' ? 'status-err' : ''));
  if (state === 'ready' && status && Array.isArray(status.tools) && status.tools.length) {
    const tools = el('div', 'mcptools');
    tools.textContent = status.tools.slice(0, 40).map(String).join(', ');
    card.appendChild(tools);
  }
  if (state === 'failed' && status && status.error) {
    const error = el('pre', 'mcperr');
    error.textContent = String(status.error);
    card.appendChild(error);
  }
  return card;
}

async function mcpImportRun() {
  let answer;
  try {
    answer = await invoke('import_mcp');
  } catch (error) {
    settingsError = String(error);
    renderSettings();
    return;
  }
  const servers = isRecord(answer) && Array.isArray(answer.servers) ? answer.servers : Array.isArray(answer) ? answer : [];
  if (!Array.isArray(prefs.mcp)) prefs.mcp = [];
  const have = new Set(prefs.mcp.map((entry) => mcpKey(entry.name)));
  const added = [];
  for (const server of servers) {
    if (!isRecord(server) || have.has(mcpKey(server.name))) continue;
    have.add(mcpKey(server.name));
    prefs.mcp.push(server);
    added.push(String(server.name));
  }
  mcpImport = {
    added,
    skipped: isRecord(answer) && Array.isArray(answer.skipped) ? answer.skipped : [],
    found: isRecord(answer) && Array.isArray(answer.found) ? answer.found : [],
  };
  await mcpSave();
  renderSettings();
}

function mcpTick() {
  if (!settingsShows('mcp')) {
    clearInterval(mcpPoll);
    mcpPoll = null;
    mcpImport = null;
    return;
  }
  invoke('mcp_status').then((list) => {
    if (!Array.isArray(list) || JSON.stringify(list) === JSON.stringify(mcpState)) return;
    mcpState = list;
    const focused = document.activeElement;
    const typing = focused && (focused.tagName === 'TEXTAREA' || (focused.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(focused.type)));
    if (!typing && settingsShows('mcp')) renderSettings();
  }, () => {});
}

function mcpTab(pane) {
  pane.appendChild(hint(t('mcp.intro')));
  if (!Array.isArray(prefs.mcp)) prefs.mcp = [];
  prefs.mcp.forEach((entry, index) => {
    if (isRecord(entry)) pane.appendChild(mcpCard(entry, index));
  });
  const acts = el('div', 'row');
  acts.append(
    button(t('mcp.add'), 'ghost', () => {
      prefs.mcp.push({ name: 'unity', command: '' });
      savePrefs();
      renderSettings();
    }),
    button(t('mcp.import'), 'ghost', mcpImportRun),
  );
  pane.appendChild(acts);
  if (mcpImport) {
    if (!mcpImport.found.length) pane.appendChild(hint(t('mcp.noConfig')));
    else if (mcpImport.added.length) pane.appendChild(hint(t('mcp.imported', { n: mcpImport.added.length, list: mcpImport.added.join(', ') }), 'status-ok'));
    else pane.appendChild(hint(t('mcp.importNone')));
    if (mcpImport.skipped.length) pane.appendChild(hint(t('mcp.skipped', { list: mcpImport.skipped.map(String).join(', ') })));
  }
  pane.appendChild(hint(t('mcp.when')));
  if (!mcpPoll) {
    mcpRefresh();
    mcpPoll = setInterval(mcpTick, MCP_POLL_MS);
  }
}
