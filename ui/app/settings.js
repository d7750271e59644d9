// The settings screen: its tabs, opening and closing, the redraw that keeps what the owner is
// typing, the row builders every tab uses, the sender of client messages, and the general and
// notification tabs.
'use strict';

const TABS = ['general', 'connection', 'permissions', 'mcp', 'notify', 'display', 'shortcuts', 'snippets', 'schedules',
  'claude', 'plugins', 'instructions', 'account', 'subscription', 'support', 'backup', 'usage'];

currentTab = 'general';

// The builders of the tabs; the ones of other screens are looked up when drawn.
function tabBuilder(tab) {
  const builders = {
    general, connection, permissions, mcp: mcpTab, notify: notifyTab, display, shortcuts, snippets: snippetsTab,
    schedules: schedulesTab, claude, plugins: pluginsTab, instructions, account: accountTab, usage,
  };
  if (builders[tab]) return builders[tab];
  const later = { subscription: 'subscriptionTab', support: 'supportTab', backup: 'backupTab' }[tab];
  return later && typeof window[later] === 'function' ? window[later] : null;
}

function openSettings(tab) {
  settingsOpen = true;
  // An error set just before opening (a refused start, say) stays on show.
  if (tab && TABS.includes(tab) && tab !== currentTab) {
    currentTab = tab;
    keptFields = null;
  }
  E('settingsview').classList.add('show');
  E('chatview').classList.add('hide');
  renderSettings();
  callHook('drawRail');
}

function closeSettings() {
  settingsOpen = false;
  E('settingsview').classList.remove('show');
  E('chatview').classList.remove('hide');
  callHook('drawRail');
}

function chooseTab(tab) {
  currentTab = tab;
  settingsError = '';
  keptFields = null;
  askedRecords.clear();
  renderSettings();
}

// ---------- keeping what is typed across redraws ----------
// A redraw rebuilds the whole pane. Text fields built with `keepField` carry a key; a redraw the
// owner did not ask for (a status, a policy, a server answer, the poll) would otherwise drop
// what they typed and the focus, so both are carried over to the new field of the same key.
let keptFields = null;

function keepField(field, key, value) {
  field.setAttribute('data-keep', key);
  field.value = value === undefined || value === null ? '' : String(value);
  field.qvDrawn = field.value;
  field.spellcheck = false;
  return field;
}

function gatherFields(pane) {
  const kept = { values: {}, focus: null };
  for (const field of pane.querySelectorAll('[data-keep]')) {
    if (field.value !== field.qvDrawn) kept.values[field.getAttribute('data-keep')] = field.value;
  }
  const focused = document.activeElement;
  if (focused && pane.contains(focused) && focused.hasAttribute('data-keep')) {
    kept.focus = { key: focused.getAttribute('data-keep'), start: focused.selectionStart, end: focused.selectionEnd };
  }
  return kept;
}

function restoreFields(pane, kept) {
  if (!kept) return;
  for (const field of pane.querySelectorAll('[data-keep]')) {
    const key = field.getAttribute('data-keep');
    if (Object.prototype.hasOwnProperty.call(kept.values, key) && !field.disabled) field.value = kept.values[key];
    if (kept.focus && kept.focus.key === key) {
      field.focus();
      try {
        if (kept.focus.start !== null) field.setSelectionRange(kept.focus.start, kept.focus.end);
      } catch (error) {
        // Number fields have no selection.
      }
    }
  }
}

function renderSettings() {
  const pane = E('spane');
  const kept = keptFields === null ? null : gatherFields(pane);
  keptFields = {};
  for (const button of E('snav').querySelectorAll('[data-tab]')) {
    button.classList.toggle('cur', button.getAttribute('data-tab') === currentTab);
  }
  pane.replaceChildren();
  if (settingsError) {
    const note = el('div', 'note err');
    note.textContent = settingsError;
    pane.appendChild(note);
  }
  const builder = tabBuilder(currentTab);
  if (builder) builder(pane);
  applyI18n(pane);
  restoreFields(pane, kept);
}

// ---------- sending ----------
// Records asked for by a tab while their answer is on its way: each is asked once, not at every
// redraw. A failed ask is not repeated by the redraw that shows its error (that would ask again
// at once, for ever); choosing the tab anew asks again.
const askedRecords = new Set();

function askOnce(kind, msg) {
  if (askedRecords.has(kind)) return;
  askedRecords.add(kind);
  send(msg);
}

// Sends a client message; the answer comes as a chat event. When the message cannot be sent,
// `undo` clears what its action set (a busy flag), the error shows at the top and the pane is
// redrawn.
function send(msg, undo) {
  return sendMsg(msg).catch((error) => {
    if (undo) undo();
    settingsError = serverText(String(error));
    redrawSettings();
  });
}

// ---------- row builders ----------
function row(title, detail, control) {
  const box = el('div', 'setting');
  const what = el('div', 'what');
  const name = el('b');
  name.textContent = title;
  what.appendChild(name);
  if (detail) {
    const small = el('div', 'hint');
    small.textContent = detail;
    what.appendChild(small);
  }
  box.appendChild(what);
  if (control) box.appendChild(control);
  return box;
}

function select(options, value, onChange) {
  const box = el('select');
  for (const [optionValue, label] of options) {
    const option = el('option');
    option.value = String(optionValue);
    option.textContent = label;
    box.appendChild(option);
  }
  box.value = value === undefined || value === null ? '' : String(value);
  box.addEventListener('change', () => onChange(box.value));
  // The page's own drop-down wraps the select; the wrapper is what goes into the row.
  const holder = el('span');
  holder.appendChild(box);
  ownSelect(box);
  return holder.firstChild;
}

function check(value, onChange) {
  const box = el('input', 'switch');
  box.type = 'checkbox';
  box.checked = Boolean(value);
  box.addEventListener('change', () => onChange(box.checked));
  return box;
}

function heading(key) {
  const head = el('h2');
  head.textContent = t(key);
  return head;
}

function subheading(key) {
  const head = el('h3');
  head.textContent = t(key);
  return head;
}

function hint(text, cls) {
  const node = el('div', 'hint' + (cls ? ' ' + cls : ''));
  node.textContent = text;
  return node;
}

function button(text, cls, onClick) {
  const node = el('button', cls || 'ghost');
  node.type = 'button';
  node.textContent = text;
  node.addEventListener('click', onClick);
  return node;
}

// ---------- general ----------
const LANG_NAMES = [['zh', '中文'], ['fr', 'Français'], ['en', 'English']];
const EDITOR_FALLBACK = [['vscode', 'VS Code']];

function editorOptions() {
  const list = typeof EDITORS !== 'undefined' && Array.isArray(EDITORS) ? EDITORS.map((e) => [e.key || e.id, e.name]) : EDITOR_FALLBACK;
  return [...list, ['system', t('ed.system')]];
}

function general(pane) {
  pane.appendChild(row(t('gen.lang'), '', select(LANG_NAMES, prefs.lang, (value) => {
    prefs.lang = value;
    savePrefs();
    applyLook();
    callHook('drawList');
    drawQuota();
    renderSettings();
  })));
  pane.appendChild(row(t('gen.theme'), '', select([['system', t('gen.theme.system')], ['light', t('gen.theme.light')], ['dark', t('gen.theme.dark')]],
    prefs.theme, (value) => {
      prefs.theme = value;
      savePrefs();
      applyLook();
    })));
  pane.appendChild(row(t('gen.editor'), t('gen.editor.hint'), select(editorOptions(), prefs.editor || 'vscode', (value) => {
    prefs.editor = value;
    savePrefs();
  })));
  pane.appendChild(row(t('gen.keep'), t('gen.keep.d'), check(prefs.keepRunning, (on) => {
    prefs.keepRunning = on;
    savePrefs();
    invoke('set_keep_running', { on }).catch(() => {});
  })));
  pane.appendChild(row(t('gen.auto'), t('gen.auto.d'), check(prefs.autoConnect, (on) => {
    prefs.autoConnect = on;
    savePrefs();
  })));
  pane.appendChild(row(t('gen.privacy'), t('gen.privacy.d'), button(t('gen.privacy.open'), 'ghost', () => showPrivacy(prefs.lang))));
  pane.appendChild(row(t('report.title'), t('report.d'), button(t('report.open'), 'ghost', () => {
    if (typeof openReport === 'function') openReport();
  })));
  pane.appendChild(row(t('gen.quota'), t('gen.quota.d'), check(prefs.quotaNearComposer, (on) => {
    prefs.quotaNearComposer = on;
    savePrefs();
    drawQuota();
  })));
  pane.appendChild(row(t('gen.autoUpdate'), t('gen.autoUpdate.d'), check(prefs.autoUpdate, (on) => {
    prefs.autoUpdate = on;
    savePrefs();
  })));
}

// ---------- notifications ----------
const NOTIFY_ROWS = [['enabled', 'ntf.enabled.d'], ['chime', 'ntf.chime.d'], ['sound', ''], ['done', ''], ['failed', ''],
  ['approval', ''], ['question', 'ntf.question.d'], ['connection', '']];

function notifyTab(pane) {
  for (const [flag, detail] of NOTIFY_ROWS) {
    pane.appendChild(row(t('ntf.' + flag), detail ? t(detail) : '', check(prefs.notify[flag], (on) => {
      prefs.notify[flag] = on;
      savePrefs();
      if (flag === 'chime' && on) chime(false);
    })));
  }
}

provideHook('openSettings', openSettings);
provideHook('closeSettings', closeSettings);
provideHook('renderSettings', renderSettings);

atStart(() => {
  const nav = E('snav');
  for (const tab of TABS) {
    const tabButton = el('button');
    tabButton.type = 'button';
    tabButton.setAttribute('data-tab', tab);
    tabButton.setAttribute('data-i18n', 'set.' + tab);
    tabButton.textContent = t('set.' + tab);
    tabButton.addEventListener('click', () => chooseTab(tab));
    nav.appendChild(tabButton);
  }
  E('opensettings').addEventListener('click', () => (settingsOpen ? closeSettings() : openSettings()));
  E('closesettings').addEventListener('click', closeSettings);
});
