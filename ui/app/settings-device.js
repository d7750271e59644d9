// The settings screen's connection and permissions tabs: the connection records (use, rename,
// delete, add), the fields of the active one with its invite, the connection wait and log, and
// the owner's switches that the shell must know.
'use strict';

function connRow(conn) {
  const active = conn.id === activeConn().id;
  const box = el('div', 'setting connrow' + (active ? ' cur' : ''));
  const name = el('div', 'what');
  name.textContent = String(conn.name || '') + (active ? '（' + t('conn.current') + '）' : '');
  const use = button(t('conn.use'), 'ghost small', async () => {
    const wasRunning = running;
    if (wasRunning) await disconnect();
    prefs.active = conn.id;
    savePrefs();
    if (wasRunning) await connect();
    renderSettings();
  });
  use.disabled = active;
  const rename = button(t('conn.rename'), 'ghost small', async () => {
    const answer = await askText(t('conn.renameAsk'), conn.name);
    if (answer === null || !answer.trim()) return;
    conn.name = answer.trim();
    savePrefs();
    renderSettings();
    callHook('drawAccount');
  });
  const remove = button(t('conn.delete'), 'danger small', async () => {
    if (prefs.connections.length < 2) {
      tell(t('conn.needOne'));
      return;
    }
    if (!(await askConfirm(t('conn.deleteAsk', { n: conn.name }), t('conv.deleteBtn'), true))) return;
    const wasActive = conn.id === activeConn().id;
    prefs.connections = prefs.connections.filter((c) => c !== conn);
    if (wasActive) prefs.active = prefs.connections[0].id;
    savePrefs();
    renderSettings();
  });
  const acts = el('div', 'acts');
  acts.append(use, rename, remove);
  box.append(name, acts);
  return box;
}

function connField(label, key, value, onCommit, placeholder) {
  const box = el('label', 'field');
  const name = el('span');
  name.textContent = label;
  const field = keepField(el('input'), key, value);
  field.type = 'text';
  if (placeholder) field.placeholder = placeholder;
  field.addEventListener('change', () => onCommit(field.value.trim()));
  box.append(name, field);
  return box;
}

function afterConnEdit() {
  savePrefs();
  if (typeof handFolders === 'function') handFolders();
  callHook('drawFolder');
}

// The invite field: a pasted invite gives the connection its server and, for a code it has not
// registered with, a new identity (the earlier one is kept to go back to).
function takeInvite(conn, text, note) {
  const clean = String(text).replace(/\s+/g, '');
  const parsed = parseInvite(clean);
  if (parsed === false) {
    note.textContent = t('conn.invite.bad');
    note.className = 'hint status-err';
    return;
  }
  const code = parsed ? parsed.c : clean;
  const known = Array.isArray(conn.invites) ? conn.invites : [];
  if (code && !known.includes(code)) {
    if (conn.prevProfile === undefined) conn.prevProfile = conn.profile || '';
    conn.profile = 'p' + Date.now();
  }
  if (parsed) {
    conn.url = parsed.u;
    conn.pin = parsed.p || '';
    conn.invite = parsed.c;
    conn.inviteText = clean;
    note.textContent = t('conn.invite.ok');
    note.className = 'hint status-ok';
  } else {
    conn.invite = clean;
    delete conn.inviteText;
    note.textContent = '';
    note.className = 'hint';
  }
  savePrefs();
}

function connection(pane) {
  pane.appendChild(heading('conn.list'));
  for (const conn of prefs.connections) pane.appendChild(connRow(conn));
  pane.appendChild(button(t('sw.add'), 'ghost small', () => {
    if (typeof addAccount === 'function') addAccount();
  }));

  const conn = activeConn();
  pane.appendChild(subheading('conn.current'));
  const grid = el('div', 'fields');
  grid.appendChild(connField(t('conn.name'), 'conn.name', conn.name, (value) => {
    conn.name = value;
    afterConnEdit();
  }));
  if (!conn.url || conn.url === 'wss://' || conn.invite || conn.needInvite) {
    const box = el('label', 'field');
    const name = el('span');
    name.textContent = t('conn.invite');
    const area = keepField(el('textarea'), 'conn.invite', conn.inviteText || conn.invite || '');
    area.rows = 2;
    area.placeholder = 'ABCD-2345 · qavo1.…';
    const note = hint('');
    area.addEventListener('change', () => takeInvite(conn, area.value, note));
    box.append(name, area, note);
    grid.appendChild(box);
  }
  grid.appendChild(connField(t('conn.root'), 'conn.root', conn.root, (value) => {
    conn.root = value;
    afterConnEdit();
  }, t('conn.root.ph')));
  if (showServer) {
    const fold = el('details', 'advanced');
    const summary = el('summary');
    summary.textContent = t('conn.advanced');
    fold.append(summary,
      connField(t('conn.url'), 'conn.url', conn.url, (value) => {
        conn.url = value;
        afterConnEdit();
      }),
      connField(t('conn.pin'), 'conn.pin', conn.pin, (value) => {
        conn.pin = value;
        afterConnEdit();
      }));
    grid.appendChild(fold);
  }
  pane.appendChild(grid);

  const acts = el('div', 'row');
  acts.appendChild(button(t(running ? 'conn.disconnect' : 'conn.connect'), 'primary', () => (running ? disconnect() : connect())));
  if (running) {
    acts.appendChild(button(t(paused ? 'conn.resume' : 'conn.pause'), 'ghost', async () => {
      paused = !paused;
      await invoke(paused ? 'pause' : 'resume').catch(() => {});
      renderSettings();
    }));
  }
  pane.appendChild(acts);
  pane.appendChild(hint(t('conn.hint')));

  const wait = keepField(el('input'), 'conn.wait', prefs.wait);
  wait.type = 'number';
  wait.min = '5';
  wait.max = '600';
  wait.addEventListener('change', () => {
    prefs.wait = waitValue(wait.value);
    wait.value = String(prefs.wait);
    wait.qvDrawn = wait.value;
    savePrefs();
  });
  pane.appendChild(row(t('conn.wait'), t('conn.wait.d'), wait));

  pane.appendChild(subheading('conn.log'));
  const log = el('pre', 'log');
  log.id = 'connlog';
  log.textContent = logLines.join('\n');
  pane.appendChild(log);
  requestAnimationFrame(() => {
    log.scrollTop = log.scrollHeight;
  });
}

// The connection wait as typed: not a number or 0 is 15; held between 5 and 600.
function waitValue(text) {
  const n = Number(text);
  if (!Number.isFinite(n) || n === 0 || String(text).trim() === '') return 15;
  return Math.min(600, Math.max(5, n));
}

// ---------- permissions ----------
async function setSwitch(field, on, cmd, args) {
  prefs[field] = on;
  savePrefs();
  await invoke(cmd, args).catch(() => {});
}

function permissions(pane) {
  if (typeof cloudOn === 'function' && cloudOn()) {
    pane.appendChild(row(t('perm.askCloud'), t('perm.askCloud.d'), check(prefs.askFirst, (on) => {
      prefs.askFirst = on;
      savePrefs();
    })));
  }
  pane.appendChild(row(t('perm.mode'), t('perm.mode.d'), select([['skip', t('perm.skip')], ['exec', t('perm.exec')], ['all', t('perm.all')]],
    prefs.consent, async (mode) => {
      try {
        await invoke('set_consent', { mode });
        prefs.consent = mode;
        savePrefs();
      } catch (error) {
        settingsError = String(error);
      }
      renderSettings();
    })));
  pane.appendChild(row(t('perm.deny'), t('perm.deny.d'), check(prefs.denyAsk, async (on) => {
    await setSwitch('denyAsk', on, 'set_consent_deny', { on });
    renderSettings();
  })));
  pane.appendChild(row(t('perm.folder'), t('perm.folder.d'), check(prefs.writesInFolder, async (on) => {
    await setSwitch('writesInFolder', on, 'set_writes_in_folder', { on });
    renderSettings();
  })));
  let netNote = '';
  if (!adminNet) netNote = ' ' + t('perm.netAdmin');
  else if (!prefs.net) netNote = ' ' + t('perm.netMine');
  pane.appendChild(row(t('perm.net'), t('perm.net.d') + netNote, check(prefs.net, async (allowed) => {
    await setSwitch('net', allowed, 'set_network', { allowed });
    renderSettings();
  })));
  pane.appendChild(row(t('perm.hooks'), t('perm.hooks.d'), check(prefs.hooks, (on) => setSwitch('hooks', on, 'set_hooks', { on }))));
}
