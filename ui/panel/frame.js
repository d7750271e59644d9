// The side panel's frame: opening and closing, the tabs, docked or floating, the floating
// card's place, and the drags that move it and set its width and height.
'use strict';

function pageZoom() {
  const zoom = Number(prefs.zoom);
  return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
}

// The view in page units (the page is zoomed as a whole).
function viewSize() {
  const zoom = pageZoom();
  return { w: window.innerWidth / zoom, h: window.innerHeight / zoom };
}

const clamp = (value, low, high) => Math.max(low, Math.min(high, value));

function setPanel(open) {
  prefs.panel = Boolean(open);
  savePrefs();
  E('panel').hidden = !open;
  E('paneltoggle').classList.toggle('on', Boolean(open));
  if (open) {
    placeFloat();
    drawPanel();
  } else {
    drawBadges();
  }
}

function togglePanel() {
  setPanel(!panelOpen());
}

function drawPanel() {
  if (panelOpen() && (ptab === 'changes' || ptab === 'output')) unseen[ptab] = 0;
  for (const button of document.querySelectorAll('.ptabs [data-ptab]')) {
    button.classList.toggle('cur', button.getAttribute('data-ptab') === ptab);
  }
  drawBadges();
  if (!panelOpen()) return;
  const [body, scroll] = showBody(ptab);
  if (ptab === 'info') drawInfo(body);
  else if (ptab === 'files') drawFiles(body);
  else if (ptab === 'changes') drawChanges(body);
  else drawOutput(body);
  // The place in the list goes with the body shown, as when one body held every tab.
  if (scroll !== null && body.scrollTop !== scroll) body.scrollTop = scroll;
}

// The changes and the output tab each draw into a body of their own, kept with its list while
// another tab shows: a list of hundreds of collapsible cards taken out of the page and put back
// costs tens of milliseconds (each card sets up its own inner parts again), while a body set
// aside keeps its cards styled and laid out and shows again at once. The body showing carries
// the id "pbody"; the others are set aside with the class "away", out of sight, find, focus and
// reading. The overview and the files tab share the first body.
const tabBodies = new Map();

// Makes the body of `tab` the one shown. Answers it and the scroll place of the body shown
// before, or null when that body stays.
function showBody(tab) {
  const shown = E('pbody');
  if (!tabBodies.size) tabBodies.set('', shown);
  const key = tab === 'changes' || tab === 'output' ? tab : '';
  let body = tabBodies.get(key);
  if (!body) {
    body = el('div', 'pbody away');
    tabBodies.get('').after(body);
    tabBodies.set(key, body);
  }
  if (body === shown) return [body, null];
  const scroll = shown.scrollTop;
  shown.removeAttribute('id');
  shown.classList.add('away');
  body.classList.remove('away');
  body.id = 'pbody';
  return [body, scroll];
}

function showTab(tab) {
  ptab = tab;
  if (!panelOpen()) setPanel(true);
  else drawPanel();
}

// ---------- docked or floating ----------
function floating() {
  return isRecord(prefs.panelFloat);
}

// The button keeps the skeleton's drawn icon (the glyphs "▣" and "⧉" are missing from common
// desktop fonts); its title and state say which way it switches.
function drawFloatButton() {
  const button = E('panelfloat');
  const on = floating();
  button.classList.toggle('on', on);
  button.setAttribute('aria-label', on ? '▣' : '⧉');
  button.setAttribute('data-i18n-title', on ? 'panel.dock' : 'panel.float');
  button.title = t(on ? 'panel.dock' : 'panel.float');
}

function panelWidth() {
  const width = Number(prefs.panelWidth);
  return Number.isFinite(width) && width > 0 ? width : 400;
}

// The floating card's place, held inside the view; also run on every window resize.
function placeFloat() {
  const panel = E('panel');
  panel.classList.toggle('float', floating());
  drawFloatButton();
  const style = panel.style;
  // The width is held by the drags' own limits.
  style.maxWidth = 'none';
  if (!floating()) {
    style.left = style.top = style.height = style.right = '';
    style.width = panelWidth() + 'px';
    return;
  }
  const spot = prefs.panelFloat;
  const view = viewSize();
  const w = Math.max(0, Math.min(panelWidth(), view.w - 24));
  const h = clamp(spot.h == null ? view.h * 0.72 : Number(spot.h), 260, Math.max(260, view.h - 24));
  const left = clamp(spot.x == null ? view.w - w - 24 : Number(spot.x), 8, Math.max(8, view.w - w - 8));
  const top = clamp(spot.y == null ? 64 : Number(spot.y), 8, Math.max(8, view.h - 80));
  style.right = 'auto';
  style.width = w + 'px';
  style.height = h + 'px';
  style.left = left + 'px';
  style.top = top + 'px';
}

function toggleFloat() {
  prefs.panelFloat = floating() ? null : { x: null, y: null, h: null };
  savePrefs();
  placeFloat();
}

// A drag from a mouse press: `move` gets the travel in page units, `done` runs on release.
function drag(event, move, done) {
  event.preventDefault();
  const zoom = pageZoom();
  const x0 = event.clientX;
  const y0 = event.clientY;
  const onMove = (e) => move((e.clientX - x0) / zoom, (e.clientY - y0) / zoom);
  const onUp = () => {
    window.removeEventListener('mousemove', onMove);
    window.removeEventListener('mouseup', onUp);
    done();
  };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
}

function panelRect() {
  const rect = E('panel').getBoundingClientRect();
  const zoom = pageZoom();
  return { x: rect.left / zoom, y: rect.top / zoom, w: rect.width / zoom, h: rect.height / zoom };
}

function startMove(event) {
  if (!floating() || event.button !== 0 || event.target.closest('button')) return;
  const start = panelRect();
  drag(event, (dx, dy) => {
    prefs.panelFloat.x = start.x + dx;
    prefs.panelFloat.y = start.y + dy;
    placeFloat();
  }, savePrefs);
}

function startWidth(event) {
  if (event.button !== 0) return;
  const start = panelRect();
  const right = start.x + start.w;
  drag(event, (dx) => {
    const width = clamp(start.w - dx, 280, viewSize().w * (floating() ? 0.9 : 0.7));
    prefs.panelWidth = Math.round(width);
    if (floating()) prefs.panelFloat.x = right - width;
    placeFloat();
  }, savePrefs);
}

function startHeight(event) {
  if (event.button !== 0 || !floating()) return;
  const start = panelRect();
  drag(event, (dx, dy) => {
    prefs.panelFloat.h = start.h + dy;
    placeFloat();
  }, savePrefs);
}

provideHook('togglePanel', togglePanel);

atStart(() => {
  for (const button of document.querySelectorAll('.ptabs [data-ptab]')) {
    button.addEventListener('click', () => showTab(button.getAttribute('data-ptab')));
  }
  E('paneltoggle').addEventListener('click', togglePanel);
  E('panelclose').addEventListener('click', () => setPanel(false));
  E('panelfloat').addEventListener('click', toggleFloat);
  document.querySelector('.ptabs').addEventListener('mousedown', startMove);
  E('pgrip').addEventListener('mousedown', startWidth);
  E('pgripb').addEventListener('mousedown', startHeight);
  window.addEventListener('resize', () => {
    if (panelOpen()) placeFloat();
  });
  placeFloat();
  panelConv = current;
  if (prefs.panel) setPanel(true);
  else drawBadges();
});

// What the conversation view, the sidebar and the composer ask of the panel.
provideHook('openPanel', showTab);
provideHook('panelOpenTab', showTab);
provideHook('panelOpenFile', openPanelFile);
provideHook('panelFolder', panelSync);
provideHook('panelInfoRedraw', () => {
  if (panelOpen() && ptab === 'info') drawPanel();
});
provideHook('cloudTurn', cloudTurn);
provideHook('cloudStep', cloudStep);
provideHook('cloudStepDone', cloudStepDone);
provideHook('cloudBang', cloudBang);
provideHook('cloudFilesChanged', cloudFilesChanged);
provideHook('changesSince', changesSince);
provideHook('restoreSince', restoreSince);
provideHook('handedFile', (record) => handFile(record.session, record.path, record.at));
provideHook('onUndoAnswer', onUndoAnswer);
