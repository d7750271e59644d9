// Accounts: the accounts this computer signs in as, one connection record each with a device key
// of its own. Adding an account always makes a new connection from a pasted invite, so an
// existing account is never overwritten; switching is one click in the account menu.
'use strict';

const INSTALLER_DELAY_MS = 600;

function drawAccount() {
  const conn = activeConn();
  E('acctname').textContent = conn && conn.name ? conn.name : 'QV Rozaz';
}

// ---------- account menu ----------
let accountMenu = null;

function closeAccountMenu() {
  if (!accountMenu) return;
  accountMenu.remove();
  accountMenu = null;
}

function otherMenuOpen() {
  return Array.from(document.querySelectorAll('.menu, .cmenu, .ctxmenu')).some((menu) => menu !== accountMenu);
}

function menuButton(text, onClick) {
  const button = el('button');
  button.type = 'button';
  button.textContent = text;
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    closeAccountMenu();
    onClick();
  });
  return button;
}

function openAccountMenu() {
  const menu = el('div', 'menu acctmenu');
  menu.setAttribute('role', 'menu');
  const active = activeConn();
  for (const conn of prefs.connections) {
    const isActive = conn === active;
    const entry = menuButton('', () => switchAccount(conn.id));
    entry.className = isActive ? 'acctentry cur' : 'acctentry';
    const name = el('span', 'acctentryname');
    name.textContent = (isActive ? '✓ ' : '') + (conn.name || 'QV Rozaz');
    entry.appendChild(name);
    if (isActive) {
      const state = el('span', 'acctentrystate');
      state.textContent = t(online ? 'sw.online' : 'sw.current');
      entry.appendChild(state);
    }
    menu.appendChild(entry);
  }
  menu.appendChild(el('div', 'menusep'));
  menu.appendChild(menuButton(t('sw.add'), () => addAccount('')));
  menu.appendChild(menuButton(t('phone.menu'), () => {
    sendMsg({ t: 'mobile_pair' }).catch((error) => tell(serverText(String(error))));
  }));
  menu.appendChild(menuButton(t('sw.manage'), () => openSettingsOn('connection')));

  // Above the account button, inside the window.
  const place = E('acctbtn').getBoundingClientRect();
  menu.style.left = Math.max(8, place.left) + 'px';
  menu.style.bottom = Math.max(8, window.innerHeight - place.top + 6) + 'px';
  document.body.appendChild(menu);
  accountMenu = menu;
}

function onAccountButton(event) {
  event.stopPropagation();
  if (accountMenu) {
    closeAccountMenu();
    return;
  }
  if (otherMenuOpen()) {
    if (hasHook('closeMenu')) callHook('closeMenu');
    else for (const menu of document.querySelectorAll('.menu, .cmenu, .ctxmenu')) menu.remove();
    return;
  }
  openAccountMenu();
}

// ---------- switching ----------
// The shell may only touch the project folders of the account in use.
function handFolders() {
  const conn = activeConn();
  const folders = [];
  for (const folder of [...(Array.isArray(prefs.folders) ? prefs.folders : []), conn.root]) {
    if (typeof folder === 'string' && folder && !folders.includes(folder)) folders.push(folder);
  }
  invoke('set_folders', { folders }).catch(() => {});
}

// A person choosing the account already in use while its session runs changes nothing.
async function switchAccount(id) {
  closeAccountMenu();
  const target = prefs.connections.find((conn) => conn.id === id);
  if (!target) return;
  if (target === activeConn() && running) return;
  await enterAccount(target);
}

// After the server refused an account just added (already removed from the preferences): its
// session is stopped and the page connects the account `id` (the first one when `id` is gone),
// even when that is the account activeConn() falls back to meanwhile. The active id is set at
// once, so that whatever arrives before the session stops is not taken for another account.
async function switchBack(id) {
  closeAccountMenu();
  const target = prefs.connections.find((conn) => conn.id === id) || prefs.connections[0];
  prefs.active = target.id;
  savePrefs();
  await disconnect();
  await enterAccount(target);
}

async function enterAccount(target) {
  if (running) await disconnect();
  prefs.active = target.id;
  savePrefs();
  handFolders();
  // The new account has conversations of its own; none shows until its list arrives.
  sessions = [];
  callHook('drawList');
  if (hasHook('newConversation')) {
    callHook('newConversation');
  } else {
    // What a new conversation does that matters here: none is open, and the settings screen
    // closes so that the new account's conversation view (and its consent cards) shows.
    current = null;
    if (settingsOpen) closeSettings();
  }
  callHook('billingForget');
  drawAccount();
  await connect();
}

// ---------- adding an account ----------
function addAccount(code) {
  closeDialog(null);
  for (const stray of document.querySelectorAll('.dlgback')) stray.remove();

  const back = el('div', 'dlgback');
  const box = el('div', 'dlg addacct');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const title = el('b');
  title.textContent = t('sw.addTitle');
  const hint = el('div', 'dlgbody');
  hint.textContent = t(code ? 'sw.fromInstaller' : 'sw.addHint');
  const invite = el('textarea', 'full');
  invite.rows = 3;
  invite.placeholder = 'ABCD-2345';
  invite.spellcheck = false;
  invite.value = code || '';
  const name = el('input', 'full');
  name.type = 'text';
  name.placeholder = t('sw.namePh');
  const error = el('div', 'hint status-err');
  const row = el('div', 'row');
  const cancel = el('button', 'ghost');
  cancel.type = 'button';
  cancel.textContent = t('sw.cancel');
  const signIn = el('button', 'primary');
  signIn.type = 'button';
  signIn.textContent = t('sw.signIn');
  row.append(el('div', 'grow'), cancel, signIn);
  box.append(title, hint, invite, name, error, row);
  back.appendChild(box);

  const close = () => back.remove();
  cancel.addEventListener('click', close);
  back.addEventListener('click', (event) => {
    if (event.target === back) close();
  });
  box.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  });
  signIn.addEventListener('click', () => {
    const parsed = parseInvite(invite.value.replace(/\s+/g, ''));
    if (!parsed) {
      error.textContent = t('conn.invite.bad');
      return;
    }
    if (prefs.connections.some((conn) => Array.isArray(conn.invites) && conn.invites.includes(parsed.c))) {
      error.textContent = t('sw.used');
      return;
    }
    const now = Date.now();
    const before = activeConn();
    const conn = {
      id: 'c' + now,
      name: name.value.trim() || t('conn.newName', { n: prefs.connections.length + 1 }),
      url: parsed.u,
      pin: parsed.p || '',
      root: before.root || '',
      invite: parsed.c,
      profile: 'p' + now,
      from: before.id,
    };
    prefs.connections.push(conn);
    savePrefs();
    close();
    switchAccount(conn.id);
  });

  document.body.appendChild(back);
  if (code) signIn.focus();
  else invite.focus();
}

provideHook('drawAccount', drawAccount);
provideHook('switchBack', switchBack);

// After the main script's start: the menu's listeners, the account button, and a code that the
// installer's file name carried, offered once in the add dialog.
atStart(() => {
  E('acctbtn').addEventListener('click', onAccountButton);
  document.addEventListener('click', (event) => {
    if (accountMenu && !accountMenu.contains(event.target)) closeAccountMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeAccountMenu();
  });
  drawAccount();
  invoke('installer_code')
    .then((code) => {
      if (typeof code === 'string' && code) setTimeout(() => addAccount(code), INSTALLER_DELAY_MS);
    })
    .catch(() => {});
});
