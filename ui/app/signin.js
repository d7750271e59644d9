// The assistant's sign-in (the reminder before it runs out and the code taken from the
// clipboard), then the page's start: the last actions of the main script.
'use strict';

// ---------- the assistant's sign-in ----------
function loginDaysLeft(state) {
  if (!isRecord(state) || !state.logged_in || !state.login_expires_at) return null;
  return Math.floor((Number(state.login_expires_at) * 1000 - Date.now()) / 86400000);
}

function loginReminder(state) {
  const days = loginDaysLeft(state);
  if (days === null || days > 10) return;
  const today = todayKey();
  if (storeGet('loginNoteDay') === today) return;
  storeSet('loginNoteDay', today);
  if (days < 0) addNote(t('acct.loginGone'), 'note warn');
  else addNote(t('acct.loginSoon', { n: days }), 'note warn');
}

// Coming back from the browser's sign-in page: the code it showed is on the clipboard; the page
// sends it once, so the owner does not have to paste it.
let codeTaken = '';

async function takeClipboardCode() {
  if (!isRecord(account) || !account.login_url || acctBusy) return;
  let code = null;
  try {
    code = await invoke('clipboard_code');
  } catch (error) {
    code = null;
  }
  if (typeof code !== 'string' || !code || code === codeTaken) return;
  codeTaken = code;
  acctBusy = true;
  settingsError = '';
  cloudCode = '';
  sendMsg({ t: 'account_code', code }).catch((error) => {
    acctBusy = false;
    settingsError = serverText(String(error));
    redrawSettings();
  });
  redrawSettings();
}

atStart(() => {
  window.addEventListener('focus', () => {
    takeClipboardCode();
  });
  listen('qavo-usage', (event) => onUsageEvent(event.payload));
  setInterval(() => {
    if (lastUsage) drawQuota();
  }, 60000);
  setInterval(() => {
    if (online) sendMsg({ t: 'limit_resets' }).catch(() => {});
  }, RESETS_PERIOD_MS);
});

// ---------- start ----------
// The session lives in the shell and outlives a reload of the page: the page asks before it
// starts one, so a reload never starts a second session.
async function startStep() {
  let isRunning = false;
  try {
    isRunning = (await invoke('is_running')) === true;
  } catch (error) {
    isRunning = false;
  }
  if (isRunning) {
    running = true;
    redrawSettings();
  } else if (prefs.autoConnect && prefs.connected) {
    connect();
  } else {
    openSettingsOn('connection');
  }
}

atStart(() => {
  callHook('drawList');
  callHook('drawBar');
  callHook('drawFolder');
  // Nothing connects to the server before the current privacy notice is accepted.
  privacyGate(prefs.lang, startStep);
});
