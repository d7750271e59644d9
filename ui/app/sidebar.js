// The sidebar: the list of conversations with its pins, periods, projects, shared projects and
// archive, each conversation's menu, search and the sidebar's width. The rail, the folder chip
// and the tab strip follow in folders.js.
'use strict';

let filter = ''; // the search text, trimmed and lower-cased; empty when not searching
let hits = new Map(); // conversation id → the server's search snippet
let hitsFor = ''; // the search text those hits answer
const closedGroups = new Set(); // shared projects folded for this run of the page
let showArchived = false;
let pendingFolder = null; // a folder chosen for the open conversation, used from its next message
let versionClicks = 0;
let searchTimer = null;

const SIDE_MIN = 200;
const SIDE_MAX = 480;
const FOLDERS_MAX = 12;
const TABS_MAX = 8;
const SEARCH_MS = 250;
const DAY_S = 86400;
// The project key of conversations without a folder: no path and not the empty pick.
const NO_FOLDER = '\u0000none';

// Calls into sections that other work provides (the conversation view, kept conversations);
// each is looked up when it is needed, so the list works without them.
function sideFn(name) {
  const fn = globalThis[name];
  return typeof fn === 'function' ? fn : null;
}

function keptConvs() {
  return typeof localConvs !== 'undefined' && Array.isArray(localConvs) ? localConvs : [];
}

// The server's list followed by the conversations kept only on this computer, each id once.
function listed() {
  const all = Array.isArray(sessions) ? sessions.filter((c) => c && typeof c === 'object' && c.id) : [];
  const seen = new Set(all.map((c) => c.id));
  for (const c of keptConvs()) {
    if (c && c.id && !seen.has(c.id)) {
      seen.add(c.id);
      all.push(c);
    }
  }
  return all;
}

function convMoving(id) {
  return (typeof moving !== 'undefined' && moving === id) || (typeof returning !== 'undefined' && returning === id);
}

function convTitle(c) {
  return (c && c.title) || t('conv.untitled');
}

function baseName(path) {
  const text = String(path ?? '');
  const trimmed = text.replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || text;
}

function closeSettingsScreen() {
  if (settingsOpen) callHook('closeSettings');
}

function openConversation(id) {
  const open = sideFn('openConv');
  if (open) open(id);
}

function startNewConversation() {
  callHook('newConversation');
}

// ---------- sidebar width ----------
function startSideDrag(event) {
  const side = E('side');
  const startX = event.clientX;
  const startWidth = side.getBoundingClientRect().width;
  let width = startWidth;
  event.preventDefault();
  const move = (e) => {
    const zoom = Number(prefs.zoom) || 1;
    width = Math.min(SIDE_MAX, Math.max(SIDE_MIN, startWidth + (e.clientX - startX) / zoom));
    side.style.width = `${width}px`;
  };
  const up = () => {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
    prefs.sideWidth = Math.round(width);
    savePrefs();
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
}

// ---------- rows and the conversation menu ----------
function isOwnConv(c) {
  return !c.project_id;
}

// The date and time of a row's tooltip: one formatter per language, as toLocaleString gives
// with no options (building one for each of thousands of rows is most of a long list's cost).
let rowDates = null;
function rowDate(seconds) {
  const loc = locale();
  if (!rowDates || rowDates.locale !== loc) {
    rowDates = {
      locale: loc,
      format: new Intl.DateTimeFormat(loc, { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' }),
    };
  }
  return rowDates.format.format(new Date(seconds * 1000));
}

// The conversation each drawn row stands for; the lists listen for their rows' clicks and
// menus once (see onListClick), not each row on its own.
const rowConvs = new WeakMap();
// The rows drawn last, by conversation id, each with what it shows: a redraw reuses a row that
// would come out the same instead of building thousands again (a search keystroke, a pin, a new
// message in one conversation). Only conversations still listed are kept.
const rowCache = new Map();
let rowDraw = 0;

function convRow(c) {
  const kept = c.local === true;
  const moved = convMoving(c.id);
  const cls = `conv${c.id === current ? ' cur' : ''}${c.archived === true ? ' arc' : ''}${kept ? ' local' : ''}${moved ? ' moving' : ''}`;
  const snippet = filter && hitsFor === filter && hits.has(c.id) ? hits.get(c.id) : null;
  const sig = JSON.stringify([LANG, cls, c.title || '', Boolean(c.running), c.folder || '', c.updated_at || 0, c.device || '', isOwnConv(c), snippet]);
  const cached = rowCache.get(c.id);
  if (cached && cached.sig === sig && cached.draw !== rowDraw) {
    cached.draw = rowDraw;
    // Whatever another script set on the row since is reset, as a fresh row would be.
    cached.row.className = cls;
    cached.row.title = cached.tip;
    rowConvs.set(cached.row, c);
    return cached.row;
  }
  const row = el('div', cls);
  row.setAttribute('data-id', c.id);
  const title = el('span', 't');
  title.textContent = convTitle(c);
  row.appendChild(title);
  if (c.running) row.appendChild(el('span', 'run'));
  if (kept || moved) {
    const mark = el('span', 'loc');
    mark.textContent = '⌂';
    row.appendChild(mark);
  }
  const tip = [];
  if (c.folder) tip.push(baseName(c.folder));
  if (c.updated_at) tip.push(rowDate(c.updated_at));
  if (c.device) tip.push(t('conv.on', { d: c.device }));
  if (kept) tip.push(t('local.mark'));
  row.title = tip.join(' · ');
  if (isOwnConv(c)) {
    const more = el('button', 'more');
    more.type = 'button';
    more.textContent = '⋯';
    row.appendChild(more);
  }
  if (snippet !== null) {
    const snip = el('div', 'snip');
    snip.textContent = snippet;
    row.appendChild(snip);
  }
  // A conversation drawn twice in one draw (a pin named twice) gets a row of its own each time.
  if (!cached || cached.draw !== rowDraw) rowCache.set(c.id, { sig, row, tip: row.title, draw: rowDraw });
  rowConvs.set(row, c);
  return row;
}

// Makes `nodes` the children of `box`, in order, leaving in place the rows that stay: a row
// that is neither removed nor moved needs no new style or layout.
function fillList(box, nodes) {
  const keep = new Set(nodes);
  let stays = false;
  for (let node = box.firstChild; node && !stays; node = node.nextSibling) stays = keep.has(node);
  if (!stays) {
    box.replaceChildren(...nodes);
    return;
  }
  for (let node = box.firstChild; node;) {
    const next = node.nextSibling;
    if (!keep.has(node)) node.remove();
    node = next;
  }
  let at = box.firstChild;
  for (const node of nodes) {
    if (node === at) at = at.nextSibling;
    else box.insertBefore(node, at);
  }
}

// Drops the kept rows of conversations no longer listed.
function pruneRows(all) {
  if (rowCache.size <= all.length) return;
  const ids = new Set(all.map((c) => c.id));
  for (const id of rowCache.keys()) if (!ids.has(id)) rowCache.delete(id);
}

// A click on a row opens its conversation; on its "⋯" button, the conversation's menu.
function onListClick(event) {
  const row = event.target.closest('.conv');
  const c = row && this.contains(row) ? rowConvs.get(row) : null;
  if (!c) return;
  const more = event.target.closest('.more');
  if (more && row.contains(more) && isOwnConv(c)) {
    event.stopPropagation();
    convMenu(c, event.clientX, event.clientY);
    return;
  }
  closeSettingsScreen();
  openConversation(c.id);
}

function onListMenu(event) {
  const row = event.target.closest('.conv');
  const c = row && this.contains(row) ? rowConvs.get(row) : null;
  if (!c || !isOwnConv(c)) return;
  event.preventDefault();
  convMenu(c, event.clientX, event.clientY);
}

let convMenuNode = null;

function closeConvMenu() {
  if (convMenuNode) convMenuNode.remove();
  convMenuNode = null;
}

function sideMenuItem(menu, text, action, bad) {
  const item = el('button', bad ? 'bad' : '');
  item.type = 'button';
  item.textContent = text;
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    closeConvMenu();
    action();
  });
  menu.appendChild(item);
}

function sideControl(msg) {
  return sendMsg(msg).catch(() => {});
}

function convMenu(c, x, y) {
  closeMenu();
  const menu = el('div', 'menu cmenu convmenu');
  menu.setAttribute('role', 'menu');
  const isOpen = c.id === current;
  if (c.local === true) {
    sideMenuItem(menu, t('local.sendBack'), () => {
      if (!online) {
        tell(t('err.notConnected'));
        return;
      }
      const back = sideFn('sendBack');
      if (!back) return;
      Promise.resolve(back(c.id)).then(() => {
        if (current === c.id) openConversation(c.id);
      }).catch(() => {});
    });
    sideMenuItem(menu, t('conv.delete'), async () => {
      const ok = await askConfirm(t('local.deleteAsk', { n: convTitle(c) }), t('conv.deleteBtn'), true);
      if (!ok) return;
      const who = sideFn('localAccount');
      await invoke('conv_remove', { account: who ? who() : '', id: c.id }).catch(() => {});
      if (current === c.id) startNewConversation();
      const reload = sideFn('loadLocal');
      if (reload) await Promise.resolve(reload()).catch(() => {});
      drawList();
    }, true);
  } else {
    const cloud = typeof cloudOn === 'function' && cloudOn();
    if (cloud && !c.running) {
      sideMenuItem(menu, t('local.moveHere'), () => {
        const move = sideFn('moveConv');
        if (move) Promise.resolve(move(c.id, 'hand')).catch(() => {});
      });
    }
    sideMenuItem(menu, t('conv.rename'), async () => {
      const answer = await askText(t('conv.renameAsk'), c.title || '');
      const title = typeof answer === 'string' ? answer.trim() : '';
      if (title && title !== c.title) sideControl({ t: 'chat_rename', session: c.id, title });
    });
    const pinned = prefs.pinned.includes(c.id);
    sideMenuItem(menu, t(pinned ? 'conv.unpin' : 'conv.pin'), () => {
      prefs.pinned = prefs.pinned.filter((id) => id !== c.id);
      if (!pinned) prefs.pinned.unshift(c.id);
      savePrefs();
      drawList();
    });
    sideMenuItem(menu, t(c.archived ? 'conv.unarchive' : 'conv.archive'), () => {
      sideControl({ t: 'chat_archive', session: c.id, archived: !c.archived });
      if (!c.archived && isOpen) startNewConversation();
    });
    sideMenuItem(menu, t('conv.delete'), async () => {
      if (c.running) {
        tell(t('conv.deleteRunning'));
        return;
      }
      const ok = await askConfirm(t('conv.deleteAsk', { n: convTitle(c) }), t('conv.deleteBtn'), true);
      if (!ok) return;
      sideControl({ t: 'chat_delete', session: c.id });
      if (current === c.id) startNewConversation();
    }, true);
  }
  menu.style.position = 'fixed';
  menu.style.bottom = 'auto';
  menu.style.left = '0px';
  menu.style.top = '0px';
  document.body.appendChild(menu);
  // Kept at least 8 pixels inside the window.
  const box = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - box.width - 8))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - box.height - 8))}px`;
  convMenuNode = menu;
}

// ---------- projects ----------
function projOf(c) {
  const cloud = typeof cloudOn === 'function' && cloudOn();
  if (cloud && c.local !== true && !c.on_computer) return 'cloud';
  return c.folder ? c.folder : NO_FOLDER;
}

function drawProjects(all) {
  const head = E('projhead');
  const pick = E('projpick');
  if (prefs.projList === false) {
    head.hidden = true;
    pick.hidden = true;
    if (prefs.proj) {
      prefs.proj = '';
      savePrefs();
    }
    return;
  }
  head.hidden = false;
  pick.hidden = false;
  const counts = new Map();
  for (const c of all) counts.set(projOf(c), (counts.get(projOf(c)) || 0) + 1);
  if (prefs.proj && !counts.has(prefs.proj)) {
    prefs.proj = '';
    savePrefs();
  }
  E('projn').textContent = counts.size ? String(counts.size) : '';
  pick.replaceChildren();
  const button = (key, icon, label, count, tip) => {
    const b = el('button', 'proj');
    b.type = 'button';
    b.classList.toggle('cur', key === (prefs.proj || ''));
    const i = el('span', 'pi');
    i.textContent = icon;
    const l = el('span', 'pl');
    l.textContent = label;
    const n = el('span', 'pn');
    n.textContent = String(count);
    b.append(i, l, n);
    b.title = tip;
    b.addEventListener('click', () => {
      prefs.proj = key === '' || prefs.proj === key ? '' : key;
      savePrefs();
      drawList();
    });
    pick.appendChild(b);
  };
  button('', '◎', t('proj.all'), all.length, t('proj.all'));
  if (counts.has('cloud')) button('cloud', '☁', t('proj.cloud'), counts.get('cloud'), t('proj.cloud'));
  const label = (key) => (key === NO_FOLDER ? t('proj.none') : baseName(key));
  const sortKey = (key) => (key === NO_FOLDER ? '~' : baseName(key));
  const folders = Array.from(counts.keys()).filter((key) => key !== 'cloud');
  folders.sort((a, b) => sortKey(a).localeCompare(sortKey(b), locale()));
  for (const key of folders) button(key, '▢', label(key), counts.get(key), key === NO_FOLDER ? label(key) : key);
}

// ---------- the list ----------
function sideMidnight(now) {
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  return day.getTime() / 1000;
}

function periodOf(updated, midnight) {
  if (updated >= midnight) return 'side.today';
  if (updated >= midnight - DAY_S) return 'side.yesterday';
  if (updated >= midnight - 7 * DAY_S) return 'side.week';
  if (updated >= midnight - 30 * DAY_S) return 'side.month';
  return 'side.older';
}

function sideHeading(key) {
  const node = el('div', 'day');
  node.textContent = t(key);
  return node;
}

function sideHint(key) {
  const node = el('div', 'hint');
  node.textContent = t(key);
  return node;
}

function sideMatches(c) {
  if (prefs.proj && projOf(c) !== prefs.proj) return false;
  if (!filter) return true;
  if (String(c.title || '').toLowerCase().includes(filter)) return true;
  return hitsFor === filter && hits.has(c.id);
}

function drawList() {
  drawTabs();
  const all = listed();
  rowDraw += 1;
  drawProjects(all.filter((c) => isOwnConv(c) && !c.archived));
  const found = all.filter(sideMatches);
  const shown = found.filter((c) => !c.archived);
  const mine = shown.filter(isOwnConv);

  const list = [];
  if (!mine.length) {
    list.push(sideHint(filter ? 'side.noMatch' : 'conv.none'));
  } else {
    const byId = new Map(mine.map((c) => [c.id, c]));
    const pins = prefs.pinned.filter((id) => byId.has(id));
    if (pins.length) {
      list.push(sideHeading('side.pinned'));
      for (const id of pins) list.push(convRow(byId.get(id)));
    }
    const pinned = new Set(pins);
    const rest = mine.filter((c) => !pinned.has(c.id));
    rest.sort((a, b) => (Number(b.updated_at) || 0) - (Number(a.updated_at) || 0));
    const midnight = sideMidnight(Date.now());
    let period = '';
    for (const c of rest) {
      const key = periodOf(Number(c.updated_at) || 0, midnight);
      if (key !== period) {
        period = key;
        list.push(sideHeading(key));
      }
      list.push(convRow(c));
    }
  }
  fillList(E('convlist'), list);

  // Shared projects, grouped in order of first appearance.
  const groups = new Map();
  for (const c of shown) {
    if (isOwnConv(c)) continue;
    if (!groups.has(c.project_id)) groups.set(c.project_id, { name: c.project || c.project_id, rows: [] });
    groups.get(c.project_id).rows.push(c);
  }
  E('projsec').hidden = groups.size === 0;
  const projects = [];
  for (const [id, group] of groups) {
    const folded = closedGroups.has(id);
    const head = el('div', 'pgroup');
    const caret = el('span', 'caret');
    caret.textContent = folded ? '▸' : '▾';
    const name = el('span');
    name.textContent = `★ ${group.name}`;
    head.append(caret, name);
    head.addEventListener('click', () => {
      if (closedGroups.has(id)) closedGroups.delete(id);
      else closedGroups.add(id);
      drawList();
    });
    projects.push(head);
    if (!folded) for (const c of group.rows) projects.push(convRow(c));
  }
  fillList(E('projlist'), projects);

  // The archive.
  const archived = found.filter((c) => c.archived);
  const arcsec = E('arcsec');
  arcsec.hidden = archived.length === 0;
  E('arcn').textContent = archived.length ? ` (${archived.length})` : '';
  // The caret is the skeleton's chevron, turned while the archive is open.
  arcsec.classList.toggle('open', showArchived);
  const arclist = E('arclist');
  arclist.hidden = !showArchived;
  fillList(arclist, showArchived ? archived.map(convRow) : []);

  pruneRows(all);

  try {
    callHook('drawPlaceChip');
  } catch (error) {
    // The place chip may not be ready at the first draw.
  }

  // The open conversation in the title bar.
  const open = current ? all.find((c) => c.id === current) : null;
  const working = sideFn('setWorking');
  if (working && open) working(open.running === true);
  E('convtitle').textContent = current ? convTitle(open) : t('conv.newShort');
  E('exportbtn').hidden = !current || (open && open.local === true);
  E('stepsbtn').hidden = !current;
  const meta = [];
  if (open && open.project) meta.push(`★ ${open.project}`);
  if (open && open.device) meta.push(t('conv.on', { d: open.device }));
  E('convmeta').textContent = meta.join(' · ');
  drawFolder();
}

// ---------- search ----------
function showSearch(on) {
  const box = E('convsearch');
  box.hidden = !on;
  if (on) {
    box.focus();
    return;
  }
  box.value = '';
  clearTimeout(searchTimer);
  filter = '';
  drawList();
}

function onSearchInput() {
  filter = E('convsearch').value.trim().toLowerCase();
  clearTimeout(searchTimer);
  if (filter.length < 2) {
    hits = new Map();
    hitsFor = '';
  } else {
    const q = filter;
    searchTimer = setTimeout(() => {
      if (online) sideControl({ t: 'chat_search', q });
    }, SEARCH_MS);
  }
  drawList();
}

// A "chat_search_hits" payload from the router: used only for the current search text.
function onSearchHits(payload) {
  if (!payload || payload.q !== filter || !filter) return;
  const next = new Map();
  for (const hit of Array.isArray(payload.hits) ? payload.hits : []) {
    if (hit && hit.session) next.set(hit.session, String(hit.snippet ?? ''));
  }
  hits = next;
  hitsFor = payload.q;
  drawList();
}
