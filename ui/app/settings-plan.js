// The settings screen's saved prompts and scheduled tasks, and the scheduler: a task is due from
// its time of day for two hours, on its days, once a day; a 30-second tick starts the first due
// task while the page is free.
'use strict';

const SCHEDULE_TICK_MS = 30000;
const SCHEDULE_WINDOW_MS = 2 * 60 * 60 * 1000;

// ---------- saved prompts ----------
function snippetName(list) {
  const names = new Set(list.map((s) => s && s.n));
  let n = 1;
  while (names.has('prompt' + n)) n += 1;
  return 'prompt' + n;
}

function snippetsTab(pane) {
  if (!Array.isArray(prefs.snippets)) prefs.snippets = [];
  pane.appendChild(heading('set.snippets'));
  pane.appendChild(hint(t('snip.intro')));
  if (!prefs.snippets.length) pane.appendChild(hint(t('snip.none')));
  prefs.snippets.forEach((snip, index) => {
    if (!isRecord(snip)) return;
    const card = el('div', 'snipcard');
    const top = el('div', 'row');
    const name = keepField(el('input', 'grow'), `snip.${index}.n`, snip.n);
    name.placeholder = t('snip.name');
    name.addEventListener('change', () => {
      const clean = name.value.trim().replace(/\s+/g, '-');
      if (clean) snip.n = clean;
      name.value = snip.n;
      name.qvDrawn = snip.n;
      savePrefs();
    });
    top.append(name, button(t('conn.delete'), 'danger small', () => {
      prefs.snippets.splice(prefs.snippets.indexOf(snip), 1);
      savePrefs();
      renderSettings();
    }));
    const text = keepField(el('textarea'), `snip.${index}.v`, snip.v);
    text.rows = 3;
    text.placeholder = t('snip.text');
    text.addEventListener('change', () => {
      snip.v = text.value;
      text.qvDrawn = text.value;
      savePrefs();
    });
    card.append(top, text);
    pane.appendChild(card);
  });
  pane.appendChild(button(t('snip.add'), 'ghost', () => {
    prefs.snippets.push({ n: snippetName(prefs.snippets), v: '' });
    savePrefs();
    renderSettings();
    const names = E('spane').querySelectorAll('.snipcard input');
    if (names.length) names[names.length - 1].select();
  }));
}

// ---------- scheduled tasks ----------
const TIME_OF_DAY = /^(\d{1,2}):(\d{2})$/;

function scheduleDue(task, now) {
  if (!isRecord(task) || !task.on || !String(task.v || '').trim()) return false;
  const match = TIME_OF_DAY.exec(String(task.at || ''));
  if (!match) return false;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  // A time outside the day is never due (the date arithmetic would carry it to another day).
  if (hours > 23 || minutes > 59) return false;
  const day = now.getDay();
  if (task.days === 'weekdays' && (day === 0 || day === 6)) return false;
  if (task.last === dayKey(now)) return false;
  const moment = new Date(now.getFullYear(), now.getMonth(), now.getDate(), hours, minutes, 0, 0).getTime();
  return now.getTime() >= moment && now.getTime() - moment < SCHEDULE_WINDOW_MS;
}

function composerText() {
  const box = E('input');
  return box ? box.value : '';
}

function pageBusy() {
  if (!online) return true;
  if ((Array.isArray(sessions) ? sessions : []).some((s) => isRecord(s) && s.running)) return true;
  if (composerText().trim()) return true;
  return typeof redoing !== 'undefined' && Boolean(redoing);
}

function scheduleTick() {
  if (pageBusy()) return;
  const now = new Date();
  const task = (Array.isArray(prefs.schedules) ? prefs.schedules : []).find((s) => scheduleDue(s, now));
  if (task) runSchedule(task);
}

function runSchedule(task) {
  task.last = todayKey();
  savePrefs();
  callHook('newConversation');
  if (task.folder && typeof useFolder === 'function') useFolder(task.folder);
  const box = E('input');
  if (box) {
    box.value = String(task.v || '');
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }
  // Sent as the owner's own click would send it.
  if (E('send')) E('send').click();
  if (prefs.notify.enabled && !document.hasFocus()) {
    invoke('notify', { title: 'QV Rozaz', body: t('sched.started', { n: task.n }), sound: Boolean(prefs.notify.sound) }).catch(() => {});
  }
}

function folderChoices(task) {
  const seen = new Set();
  const list = [['', t('sched.anyFolder')]];
  for (const folder of [task.folder, ...(Array.isArray(prefs.folders) ? prefs.folders : [])]) {
    if (!folder || seen.has(folder)) continue;
    seen.add(folder);
    list.push([folder, folderBase(folder)]);
  }
  return list;
}

function folderBase(path) {
  const clean = String(path).replace(/[\\/]+$/, '');
  const parts = clean.split(/[\\/]/);
  return parts[parts.length - 1] || String(path);
}

function scheduleCard(task, index) {
  const card = el('div', 'snipcard schedcard');
  const top = el('div', 'row wrap');
  const save = () => savePrefs();
  const on = check(task.on, (value) => {
    task.on = value;
    save();
  });
  on.title = t('sched.on');
  const name = keepField(el('input', 'grow'), `sched.${index}.n`, task.n);
  name.placeholder = t('sched.name');
  name.addEventListener('change', () => {
    if (name.value.trim()) task.n = name.value.trim();
    name.value = task.n;
    name.qvDrawn = task.n;
    save();
  });
  const at = el('input');
  at.type = 'time';
  at.value = String(task.at || '');
  at.addEventListener('change', () => {
    task.at = at.value;
    task.last = '';
    save();
  });
  const days = select([['daily', t('sched.daily')], ['weekdays', t('sched.weekdays')]], task.days, (value) => {
    task.days = value;
    save();
  });
  const folder = select(folderChoices(task), task.folder || '', (value) => {
    task.folder = value;
    save();
  });
  const now = button(t('sched.now'), 'ghost small', () => {
    if (online) runSchedule(task);
  });
  const remove = button(t('conn.delete'), 'danger small', () => {
    prefs.schedules.splice(prefs.schedules.indexOf(task), 1);
    save();
    renderSettings();
  });
  top.append(on, name, at, days, folder, now, remove);
  const text = keepField(el('textarea'), `sched.${index}.v`, task.v);
  text.rows = 3;
  text.placeholder = t('sched.text');
  text.addEventListener('change', () => {
    task.v = text.value;
    text.qvDrawn = text.value;
    save();
  });
  card.append(top, text);
  if (task.last) card.appendChild(hint(t('sched.last', { d: task.last })));
  return card;
}

function schedulesTab(pane) {
  if (!Array.isArray(prefs.schedules)) prefs.schedules = [];
  pane.appendChild(heading('set.schedules'));
  pane.appendChild(hint(t('sched.intro')));
  if (!prefs.schedules.length) pane.appendChild(hint(t('sched.none')));
  prefs.schedules.forEach((task, index) => {
    if (isRecord(task)) pane.appendChild(scheduleCard(task, index));
  });
  pane.appendChild(button(t('sched.add'), 'ghost', () => {
    prefs.schedules.push({
      id: 's' + Date.now(), n: t('sched.default'), v: '', folder: typeof shownFolder === 'function' ? shownFolder() || '' : '',
      at: '09:00', days: 'weekdays', on: true, last: '',
    });
    savePrefs();
    renderSettings();
  }));
}

atStart(() => {
  setInterval(scheduleTick, SCHEDULE_TICK_MS);
});
