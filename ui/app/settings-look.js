// The settings screen's display and shortcuts tabs, and the page-wide key handler: recording a
// key combination, showing one, running the owner's shortcuts, the zoom, and the cheat sheet.
'use strict';

const ZOOM_MIN = 0.6;
const ZOOM_MAX = 2;

let recording = null; // the action whose new key is awaited

// The open conversation drawn again, so that its steps and summaries follow a new choice.
function reopenConversation() {
  if (current && typeof openConv === 'function') openConv(current);
}

function display(pane) {
  pane.appendChild(heading('look.title'));
  const looks = el('div', 'looks');
  for (const name of Object.keys(LOOKS)) {
    const look = el('button', 'look look-' + name + (prefs.look === name ? ' cur' : ''));
    look.type = 'button';
    const preview = el('span', 'preview');
    for (let i = 0; i < 3; i += 1) preview.appendChild(el('i'));
    const title = el('b');
    title.textContent = t('look.' + name);
    const detail = hint(t('look.' + name + 'D'));
    look.append(preview, title, detail);
    look.addEventListener('click', () => {
      setLook(name);
      renderSettings();
    });
    looks.appendChild(look);
  }
  pane.appendChild(looks);

  const swatches = el('div', 'swatches');
  const swatch = (color, title, cls) => {
    const node = el('button', 'swatch' + (cls ? ' ' + cls : '') + ((prefs.accent || '') === color ? ' cur' : ''));
    node.type = 'button';
    node.title = title;
    if (color) node.style.background = color;
    node.addEventListener('click', () => {
      prefs.accent = color;
      savePrefs();
      applyAccent();
      renderSettings();
    });
    return node;
  };
  swatches.appendChild(swatch('', t('disp.accentDefault'), 'default'));
  for (const color of ACCENTS) swatches.appendChild(swatch(color, color));
  const picker = el('input');
  picker.type = 'color';
  picker.title = t('disp.accentPick');
  picker.value = /^#[0-9a-fA-F]{6}$/.test(prefs.accent || '') ? prefs.accent : '#e5702a';
  picker.addEventListener('input', () => {
    const saved = prefs.accent;
    prefs.accent = picker.value;
    applyAccent();
    prefs.accent = saved;
  });
  picker.addEventListener('change', () => {
    prefs.accent = picker.value;
    savePrefs();
    applyAccent();
    renderSettings();
  });
  swatches.appendChild(picker);
  pane.appendChild(row(t('disp.accent'), t('disp.accentD'), swatches));

  const flag = (key, field, redraw) => row(t(key), t(key + 'D'), check(prefs[field] !== false, (on) => {
    prefs[field] = on;
    savePrefs();
    redraw();
  }));
  pane.appendChild(flag('disp.rail', 'rail', () => callHook('drawRail')));
  pane.appendChild(flag('disp.tabs', 'tabsOn', () => {
    if (typeof drawTabs === 'function') drawTabs();
  }));
  pane.appendChild(flag('disp.projList', 'projList', () => callHook('drawList')));
  if (isMac() && prefs.look !== 'starry') {
    pane.appendChild(row(t('disp.glass'), t('disp.glassD'), check(prefs.glass, (on) => {
      prefs.glass = on;
      savePrefs();
      applyGlass();
      renderSettings();
    })));
    if (prefs.glass) {
      const slider = el('input');
      slider.type = 'range';
      slider.min = '40';
      slider.max = '100';
      slider.value = String(Number(prefs.glassOp) || 78);
      slider.addEventListener('input', () => {
        prefs.glassOp = Number(slider.value);
        applyGlass();
      });
      slider.addEventListener('change', savePrefs);
      pane.appendChild(row(t('disp.glassOp'), t('disp.glassOpD'), slider));
    }
  }

  pane.appendChild(subheading('disp.view'));
  for (const view of ['standard', 'expanded']) {
    const label = el('label', 'radio');
    const radio = el('input');
    radio.type = 'radio';
    radio.name = 'view';
    radio.checked = (prefs.view || 'standard') === view;
    radio.addEventListener('change', () => {
      prefs.view = view;
      savePrefs();
      reopenConversation();
    });
    const text = el('span');
    const title = el('b');
    title.textContent = t('disp.' + view);
    text.append(title, hint(t('disp.' + view + '.d')));
    label.append(radio, text);
    pane.appendChild(label);
  }
  pane.appendChild(row(t('disp.codeWrap'), t('disp.codeWrap.d'), check(prefs.codeWrap, (on) => {
    prefs.codeWrap = on;
    savePrefs();
    applyLook();
  })));

  pane.appendChild(subheading('disp.stats'));
  pane.appendChild(row(t('disp.stats'), t('disp.stats.d'), check(prefs.stats.enabled, (on) => {
    prefs.stats.enabled = on;
    savePrefs();
    reopenConversation();
    renderSettings();
  })));
  if (prefs.stats.enabled) {
    prefs.stats.fields = isRecord(prefs.stats.fields) ? prefs.stats.fields : {};
    for (const field of STAT_FIELDS) {
      pane.appendChild(row(t('stat.' + field), '', check(prefs.stats.fields[field], (on) => {
        prefs.stats.fields[field] = on;
        savePrefs();
        reopenConversation();
      })));
    }
  }
  pane.appendChild(subheading('disp.bar'));
  pane.appendChild(row(t('disp.bar'), t('disp.bar.d'), check(prefs.sessionBar.enabled, (on) => {
    prefs.sessionBar.enabled = on;
    savePrefs();
    callHook('drawBar');
    renderSettings();
  })));
  if (prefs.sessionBar.enabled) {
    prefs.sessionBar.fields = isRecord(prefs.sessionBar.fields) ? prefs.sessionBar.fields : {};
    for (const field of BAR_FIELDS) {
      pane.appendChild(row(t('stat.' + field), '', check(prefs.sessionBar.fields[field], (on) => {
        prefs.sessionBar.fields[field] = on;
        savePrefs();
        callHook('drawBar');
      })));
    }
  }
}

// ---------- key combinations ----------
const MODIFIER_CODES = ['Control', 'Shift', 'Alt', 'Meta', 'OS', 'AltGraph', 'CapsLock'];

function comboOf(event) {
  if (MODIFIER_CODES.includes(event.key) || /^(Control|Shift|Alt|Meta|OS)(Left|Right)?$/.test(event.code)) return null;
  const mac = isMac();
  const parts = [];
  if (mac ? event.metaKey : event.ctrlKey) parts.push('Mod');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (!mac && event.metaKey) parts.push('Meta');
  parts.push(event.code);
  return parts.join('+');
}

const KEY_SIGNS = [['Comma', ','], ['Equal', '='], ['Minus', '-'], ['Slash', '/'], ['Period', '.'], ['Backquote', '`']];

function showCombo(combo) {
  if (!combo) return t('sc.none');
  const mac = isMac();
  const names = { Mod: mac ? '⌘' : 'Ctrl', Alt: mac ? '⌥' : 'Alt', Shift: mac ? '⇧' : 'Shift' };
  const parts = String(combo).split('+').map((part) => {
    if (names[part]) return names[part];
    let key = part.replace(/^(Key|Digit)/, '');
    for (const [word, sign] of KEY_SIGNS) {
      if (key.includes(word)) {
        key = key.replace(word, sign);
        break;
      }
    }
    return key;
  });
  return parts.join(mac ? '' : '+');
}

function keyFor(action) {
  const keys = isRecord(prefs.shortcuts.keys) ? prefs.shortcuts.keys : {};
  return Object.prototype.hasOwnProperty.call(keys, action) ? keys[action] : KEY_DEFAULTS[action];
}

function shortcuts(pane) {
  pane.appendChild(row(t('sc.enabled'), '', check(prefs.shortcuts.enabled, (on) => {
    prefs.shortcuts.enabled = on;
    savePrefs();
  })));
  for (const action of ACTIONS) {
    const acts = el('div', 'acts');
    const cap = el('button', 'kbd' + (recording === action ? ' rec' : ''));
    cap.type = 'button';
    cap.textContent = recording === action ? t('sc.press') : showCombo(keyFor(action));
    cap.addEventListener('click', () => {
      recording = action;
      renderSettings();
    });
    const reset = button(t('sc.reset'), 'ghost small', () => {
      if (isRecord(prefs.shortcuts.keys)) delete prefs.shortcuts.keys[action];
      savePrefs();
      renderSettings();
    });
    acts.append(cap, reset);
    pane.appendChild(row(t('sc.' + action), '', acts));
  }
}

function setZoom(zoom) {
  prefs.zoom = Math.round(zoom * 100) / 100;
  savePrefs();
  document.documentElement.style.zoom = String(prefs.zoom);
  window.dispatchEvent(new Event('resize'));
}

function runAction(action) {
  const zoom = Number(prefs.zoom) || 1;
  if (action === 'newSession') callHook('newConversation');
  else if (action === 'find' && typeof openFind === 'function') openFind();
  else if (action === 'settings') (settingsOpen ? closeSettings() : openSettings());
  else if (action === 'toggleSide') E('side').classList.toggle('hidden');
  else if (action === 'togglePanel') callHook('togglePanel');
  else if (action === 'zoomIn') setZoom(Math.min(ZOOM_MAX, zoom + 0.1));
  else if (action === 'zoomOut') setZoom(Math.max(ZOOM_MIN, zoom - 0.1));
  else if (action === 'zoomReset') setZoom(1);
  else if (action === 'help') showShortcuts();
}

function onKey(event) {
  if (recording) {
    if (event.key === 'Escape') {
      recording = null;
      redrawSettings();
      return;
    }
    const combo = comboOf(event);
    if (!combo) return;
    event.preventDefault();
    if (!isRecord(prefs.shortcuts.keys)) prefs.shortcuts.keys = {};
    prefs.shortcuts.keys[recording] = event.code === 'Backspace' ? '' : combo;
    recording = null;
    savePrefs();
    redrawSettings();
    return;
  }
  if (!prefs.shortcuts.enabled) return;
  const combo = comboOf(event);
  if (!combo) return;
  const action = ACTIONS.find((name) => {
    const key = keyFor(name);
    return key && key === combo;
  });
  if (!action) return;
  event.preventDefault();
  runAction(action);
}

function showShortcuts() {
  const list = el('div', 'cheats');
  const line = (label, keys) => {
    const item = el('div', 'cheat');
    const name = el('span', 'grow');
    name.textContent = label;
    const cap = el('span', 'kbd');
    cap.textContent = keys;
    item.append(name, cap);
    list.appendChild(item);
  };
  for (const action of ACTIONS) line(t('sc.' + action), showCombo(keyFor(action)));
  line(t('help.send'), 'Enter');
  line(t('help.newline'), 'Shift+Enter');
  line(t('help.stop'), 'Esc');
  line(t('help.last'), '↑');
  line(t('help.slash'), '/');
  line(t('help.at'), '@');
  line(t('help.snip'), ';');
  const mod = String(navigator.platform || '').startsWith('Mac') ? '⌘' : 'Ctrl';
  line(t('help.editor'), mod + ' + ' + t('help.click'));
  return dialog(t('help.title'), list, [[t('dlg.ok'), 'primary', true]]);
}

atStart(() => {
  document.addEventListener('keydown', onKey);
});
