// The rail beside the sidebar, the project folders the device may work in with the folder chip
// of the composer, and the tab strip that keeps up to eight conversations at hand; the start-up
// actions of the sidebar.
'use strict';

// ---------- folding and the rail ----------
function sideHidden() {
  return E('side').classList.contains('hide');
}

function sideShown(on) {
  E('side').classList.toggle('hide', !on);
  E('expand').hidden = on || prefs.rail !== false;
  drawRail();
}

const CHEVRON_RIGHT = 'M9.5 6l6 6-6 6';
const CHEVRON_LEFT = 'M14.5 6l-6 6 6 6';

function drawRail() {
  const shows = prefs.rail !== false;
  E('rail').hidden = !shows;
  document.body.classList.toggle('withrail', shows);
  const folded = sideHidden();
  E('expand').hidden = shows || !folded;
  const side = E('r-side');
  const path = side.querySelector('path');
  if (path) path.setAttribute('d', folded ? CHEVRON_RIGHT : CHEVRON_LEFT);
  side.title = t(folded ? 'side.expand' : 'side.collapse');
  E('r-chats').classList.toggle('on', !folded && !settingsOpen);
  E('r-settings').classList.toggle('on', settingsOpen);
}

function wireRail() {
  E('r-chats').addEventListener('click', () => {
    closeSettingsScreen();
    sideShown(true);
  });
  E('r-files').addEventListener('click', () => callHook('openPanel', 'files'));
  E('r-search').addEventListener('click', () => {
    sideShown(true);
    showSearch(true);
  });
  E('r-plugins').addEventListener('click', () => {
    const cloud = typeof cloudOn === 'function' && cloudOn();
    openSettingsOn(cloud ? 'plugins' : 'mcp');
  });
  E('r-settings').addEventListener('click', () => {
    if (settingsOpen) callHook('closeSettings');
    else openSettingsOn(currentTab || undefined);
    drawRail();
  });
  E('r-side').addEventListener('click', () => sideShown(sideHidden()));
}

// ---------- project folders ----------
function syncFolders() {
  const conn = activeConn();
  const folders = [];
  for (const folder of [...prefs.folders, conn && conn.root]) {
    if (folder && !folders.includes(folder)) folders.push(folder);
  }
  return invoke('set_folders', { folders }).catch(() => {});
}

function shownFolder() {
  if (pendingFolder) return pendingFolder;
  const open = current ? (Array.isArray(sessions) ? sessions : []).find((c) => c && c.id === current) : null;
  if (open) {
    if (open.folder) return open.folder;
  } else if (prefs.lastFolder) {
    return prefs.lastFolder;
  }
  const conn = activeConn();
  return (conn && conn.root) || '';
}

function drawFolder() {
  const folder = shownFolder();
  E('foldername').textContent = folder ? baseName(folder) : t('folder.none');
  E('folderchip').title = folder || t('folder.none');
  callHook('panelFolder');
  callHook('drawPlanChip');
}

function useFolder(path) {
  prefs.folders = [path, ...prefs.folders.filter((f) => f !== path)].slice(0, FOLDERS_MAX);
  if (current) pendingFolder = path;
  else prefs.lastFolder = path;
  savePrefs();
  syncFolders();
  drawFolder();
}

async function pickFolder() {
  let chosen;
  try {
    chosen = await invoke('pick_folder', {});
  } catch (error) {
    line(`folder: ${error}`);
    return;
  }
  if (chosen) useFolder(String(chosen));
}

// Closes whatever menu is open; the account menu is its own script's to close.
function closeMenu() {
  closeConvMenu();
  for (const menu of document.querySelectorAll('.menu, .cmenu, .ctxmenu')) {
    if (!menu.classList.contains('acctmenu')) menu.remove();
  }
}

async function newWorktree(root) {
  try {
    const path = String(await invoke('new_worktree', { root }));
    startNewConversation();
    useFolder(path);
    addNote(t('wt.made', { p: path }));
  } catch (error) {
    addNote(t('wt.failed', { err: serverText(String(error)) }), 'note err');
  }
}

function folderMenu(event) {
  event.stopPropagation();
  if (document.querySelector('.menu.foldermenu')) {
    closeMenu();
    return;
  }
  closeConvMenu();
  const menu = el('div', 'menu foldermenu');
  menu.setAttribute('role', 'menu');
  const inUse = shownFolder();
  const item = (cls, build, action) => {
    const button = el('button', cls);
    button.type = 'button';
    build(button);
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      closeMenu();
      action();
    });
    menu.appendChild(button);
  };
  for (const folder of prefs.folders) {
    item(folder === inUse ? 'cur' : '', (b) => {
      const name = el('span');
      name.textContent = `📁 ${baseName(folder)}`;
      const path = el('small');
      path.textContent = folder;
      b.append(name, path);
    }, () => useFolder(folder));
  }
  item('pick', (b) => { b.textContent = t('folder.pick'); }, () => pickFolder());
  if (inUse) item('pick', (b) => { b.textContent = t('wt.new'); }, () => newWorktree(inUse));
  const chip = E('folderchip');
  chip.parentElement.appendChild(menu);
  const box = chip.getBoundingClientRect();
  menu.style.position = 'fixed';
  menu.style.left = `${Math.max(8, box.left)}px`;
  menu.style.bottom = `${Math.max(8, window.innerHeight - box.top + 6)}px`;
  // Kept inside the window on the right and at the top, as the other menus are: a list too
  // tall for the room above the chip scrolls.
  const excess = menu.getBoundingClientRect().right - (window.innerWidth - 8);
  if (excess > 0) menu.style.left = `${Math.max(8, box.left - excess)}px`;
  menu.style.maxHeight = `${Math.max(80, box.top - 6 - 8)}px`;
}

// ---------- tabs ----------
function tabsAdd(id) {
  if (!Array.isArray(prefs.tabs)) prefs.tabs = [];
  if (!prefs.tabs.includes(id)) {
    const after = prefs.tabs.indexOf(prefs.tabLast);
    const at = after >= 0 ? after + 1 : Math.min(1, prefs.tabs.length);
    prefs.tabs.splice(at, 0, id);
    while (prefs.tabs.length > TABS_MAX) {
      const drop = prefs.tabs.findIndex((other) => other !== id);
      prefs.tabs.splice(drop, 1);
    }
  }
  prefs.tabLast = id;
  savePrefs();
}

function tabsClose(id) {
  if (!Array.isArray(prefs.tabs)) prefs.tabs = [];
  const at = prefs.tabs.indexOf(id);
  if (at < 0) return;
  prefs.tabs.splice(at, 1);
  savePrefs();
  if (id !== current) {
    drawTabs();
    return;
  }
  const next = prefs.tabs[at] || prefs.tabs[prefs.tabs.length - 1];
  if (next) openConversation(next);
  else startNewConversation();
}

function drawTabs() {
  if (!Array.isArray(prefs.tabs)) prefs.tabs = [];
  const all = listed();
  if (all.length) {
    const known = new Set(all.map((c) => c.id));
    const kept = prefs.tabs.filter((id) => known.has(id));
    if (kept.length !== prefs.tabs.length) {
      prefs.tabs = kept;
      savePrefs();
    }
  }
  const strip = E('tabstrip');
  const tabs = prefs.tabs;
  strip.hidden = prefs.tabsOn === false || (tabs.length < 2 && !(tabs.length === 1 && tabs[0] !== current));
  strip.replaceChildren();
  const byId = new Map(all.map((c) => [c.id, c]));
  for (const id of tabs) {
    const c = byId.get(id) || { id };
    const tab = el('div', 'tab');
    tab.classList.toggle('cur', id === current);
    tab.classList.toggle('run', c.running === true);
    tab.dataset.id = id;
    tab.appendChild(el('span', 'tdot'));
    const title = el('span', 't');
    title.textContent = convTitle(c);
    title.title = convTitle(c);
    tab.appendChild(title);
    const close = el('button', 'x');
    close.type = 'button';
    close.textContent = '×';
    close.title = t('tab.close');
    close.addEventListener('click', (event) => {
      event.stopPropagation();
      tabsClose(id);
    });
    tab.appendChild(close);
    tab.addEventListener('click', () => {
      if (id === current) return;
      closeSettingsScreen();
      openConversation(id);
    });
    tab.addEventListener('auxclick', (event) => {
      if (event.button === 1) {
        event.preventDefault();
        tabsClose(id);
      }
    });
    strip.appendChild(tab);
    if (id === current && typeof tab.scrollIntoView === 'function') tab.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }
}

// ---------- start ----------
function onVersionClick() {
  versionClicks += 1;
  if (versionClicks < 5) return;
  versionClicks = 0;
  showServer = true;
  openSettingsOn('connection');
}

provideHook('drawList', drawList);
provideHook('drawRail', drawRail);
provideHook('drawFolder', drawFolder);
provideHook('closeMenu', closeMenu);
provideHook('tabsAdd', tabsAdd);
provideHook('pendingFolder', () => pendingFolder);
provideHook('dropPendingFolder', () => {
  pendingFolder = null;
});

atStart(() => {
  if (prefs.sideWidth) E('side').style.width = `${prefs.sideWidth}px`;
  E('sgrip').addEventListener('mousedown', startSideDrag);
  for (const id of ['convlist', 'projlist', 'arclist']) {
    E(id).addEventListener('click', onListClick);
    E(id).addEventListener('contextmenu', onListMenu);
  }
  E('searchbtn').addEventListener('click', () => showSearch(E('convsearch').hidden));
  E('convsearch').addEventListener('input', onSearchInput);
  E('collapse').addEventListener('click', () => sideShown(false));
  E('expand').addEventListener('click', () => sideShown(true));
  E('arcsec').querySelector('.shead').addEventListener('click', () => {
    showArchived = !showArchived;
    drawList();
  });
  E('newconv2').addEventListener('click', () => startNewConversation());
  E('folderchip').addEventListener('click', folderMenu);
  document.addEventListener('click', (event) => {
    if (convMenuNode && !convMenuNode.contains(event.target)) closeConvMenu();
    const menu = document.querySelector('.menu.foldermenu');
    if (menu && !menu.contains(event.target)) closeMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeConvMenu();
  });
  E('version').addEventListener('click', onVersionClick);
  if (SHELL && typeof SHELL.version === 'function') {
    Promise.resolve()
      .then(() => SHELL.version())
      .then((version) => {
        if (version) E('version').textContent = `QV Rozaz ${version}`;
      })
      .catch(() => {});
  }
  wireRail();
  drawRail();
  syncFolders();
});
