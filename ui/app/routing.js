// Chat event routing: every chat, account and service answer of the server arrives as one
// "qavo-chat" event and is handed to the code that owns it, first match wins. Answers that carry
// the owner's content or secret links go to their code before anything reaches the recent-events
// log a problem report carries.
'use strict';

let lastTitle = ''; // the title of the last conversation created
let echoText = null; // the first message of a new conversation, drawn before the server echoes it
let rewindSent = false; // the conversation being created is a rewind
let draftFor = ''; // the conversation whose draft the composer shows

const SIGN_IN_OVER = ['did not accept this code', 'no sign-in is waiting', 'sign-in ended without a token', 'did not show a link',
  'could not read it', 'sign-in failed', 'did not finish', 'does not say it is signed in'];
const SIGN_IN_AGAIN = ['did not accept this code', 'no sign-in is waiting'];
const FILE_ANSWERS = ['part', 'done', 'error', 'list', 'data', 'removed'];

function sessionTitle(id) {
  const known = sessions.find((s) => isRecord(s) && s.id === id);
  return known && known.title ? String(known.title) : lastTitle;
}

function askList() {
  sendMsg({ t: 'chat_list' }).catch(() => {});
}

function clearBusy() {
  acctBusy = false;
  cloudBusy = false;
  plugBusy = '';
  ccSaving = false;
  shopBusy = false;
  instSaving = false;
}

function redrawAccountTabs() {
  redrawSettings('account');
  redrawSettings('subscription');
}

function removeStarting() {
  for (const note of msgsEl().querySelectorAll('.starting')) note.remove();
}

// Answers true when the event was handled and nothing further applies.
function routeBeforeLog(v, kind, session) {
  if (v.t === 'transcript') {
    callHook('transcriptPart', v);
    return true;
  }
  if (v.t !== 'event') return false;
  if (kind === 'error' && callHook('transcriptFailed', session, v.text) === true) return true;
  if (kind === 'error' && callHook('exportFailed', session, v.text) === true) return true;
  if (kind.startsWith('conv_')) {
    callHook('onConvAnswer', kind, str(v.text));
    return true;
  }
  if (kind.startsWith('file_') && FILE_ANSWERS.includes(kind.slice(5))) {
    callHook('onFileAnswer', kind, str(v.text));
    return true;
  }
  if (kind === 'undo_done' || kind === 'undo_error') {
    callHook('onUndoAnswer', kind, str(v.text));
    return true;
  }
  if (kind === 'shell_done') {
    callHook('onShellDone', str(v.text));
    return true;
  }
  if (!session && (kind.startsWith('sub_') || kind.startsWith('inv_') || kind.startsWith('tk_'))) {
    callHook('onBilling', kind, str(v.text));
    return true;
  }
  return false;
}

function writeLog(v, kind, session) {
  if (v.t === 'history' || v.t === 'sessions') return;
  // A backup part carries the conversations themselves: its kind alone is kept.
  if (v.t === 'event' && kind === 'lbackup_chunk') logRecent(`event:${kind}`, `${session.slice(0, 8)} `);
  else if (v.t === 'event') logRecent(`event:${kind}`, `${session.slice(0, 8)} ${str(v.text)}`);
  else logRecent(str(v.t), JSON.stringify(v));
}

function routeAccount(v, kind, text, session) {
  switch (kind) {
    case 'report_ok':
      callHook('reportSent', text);
      return true;
    case 'acct_button': {
      const record = parseJson(text);
      if (isRecord(record) && isRecord(account)) {
        account.ask_button = typeof record.text === 'string' ? record.text : '';
        redrawAccountTabs();
      } else if (isRecord(record)) {
        account = { ask_button: typeof record.text === 'string' ? record.text : '' };
        redrawAccountTabs();
      }
      return true;
    }
    case 'account_ask_ok':
      acctAskBusy = false;
      acctAskNote = t('acct.askSent');
      redrawSettings();
      return true;
    case 'error':
      if (!session && acctAskBusy) {
        acctAskBusy = false;
        redrawSettings();
      }
      return false;
    case 'refined':
      onRefined(text);
      return true;
    case 'transfer_code':
      callHook('showTransfer', text);
      return true;
    case 'mobile_pair':
      callHook('showPhonePair', text);
      return true;
    case 'lbackup_chunk':
    case 'lbackup_empty':
    case 'lbackup_error':
    case 'lrestore_error':
    case 'lrestore_done':
      callHook('onBackupEvent', kind, text);
      return true;
    case 'limit_resets':
      onResets(text, false);
      return true;
    case 'limit_resets_error':
      onResets(text, true);
      return true;
    case 'shop': {
      const record = parseJson(text);
      if (record !== undefined) shop = record;
      shopBusy = false;
      redrawSettings('account');
      return true;
    }
    default:
      return false;
  }
}

function routeRecord(v) {
  switch (v.t) {
    case 'sessions':
      if (!Array.isArray(v.sessions)) return true;
      sessions = v.sessions.filter(isRecord);
      redrawList();
      callHook('localSync');
      return true;
    case 'chat_search_hits':
      onSearchHits(v);
      return true;
    case 'history':
      if (callHook('exportPage', v) === true) return true;
      if (!current || v.session !== current) return true;
      onHistory(v);
      return true;
    case 'settings':
      ccValues = v.values;
      ccSaving = false;
      redrawSettings('claude');
      return true;
    case 'instructions':
      instText = str(v.text);
      instNotice = instSaving ? t('set.saved') : '';
      instSaving = false;
      redrawSettings('instructions');
      return true;
    case 'plugins':
      plugins = v.state;
      plugBusy = '';
      redrawSettings('plugins');
      return true;
    case 'cloud':
      cloud = v.state;
      cloudBusy = false;
      redrawSettings('account');
      callHook('drawPlaceChip');
      drawPermMode();
      return true;
    case 'account':
      account = v.state;
      acctBusy = false;
      loginReminder(account);
      redrawAccountTabs();
      return true;
    default:
      return false;
  }
}

function onCreated(session, text) {
  lastTitle = text;
  if (wantNew || !current) {
    if (Object.prototype.hasOwnProperty.call(planBy, '')) {
      planBy[session] = planBy[''];
      delete planBy[''];
    }
    current = session;
    wantNew = false;
    const mark = lastMark;
    resetChat();
    lastMark = mark;
    callHook('tabsAdd', session);
    // What the box holds now belongs to the conversation just made (its first message may be
    // still on its way, and is taken out of the box once sent): it is no new one's draft.
    delete drafts[draftFor];
    draftFor = session;
    keepDraft();
    if (lastMark === undefined && !rewindSent) lastMark = null;
    rewindSent = false;
    if (echoText !== null) {
      render('user', echoText);
      add(noteNode(t('chat.starting'), 'note starting'));
    }
    drawBar();
  }
  askList();
}

function onStatus(session, text) {
  const known = sessions.find((s) => isRecord(s) && s.id === session);
  const wasRunning = Boolean(known && known.running);
  if (known) known.running = text === 'running';
  redrawList();
  if (wasRunning && text === 'idle') {
    chime(false);
    notify('done', t('ntf.doneBody', { t: sessionTitle(session) }));
  }
  if (session === current && text === 'idle') {
    setWorking(false);
    callHook('expireCards');
  }
  if (session === current && text === 'running') setWorking(true);
}

function onDeletedAll(text) {
  const [n, k] = String(text).trim().split(/\s+/).map((x) => Number(x) || 0);
  acctNotice = t('acct.deletedAll', { n }) + (k ? ` ${t('acct.deletedKept', { k })}` : '');
  const open = sessions.find((s) => isRecord(s) && s.id === current);
  if (current && !(open && open.running)) {
    current = null;
    resetChat('chat.newEmpty');
  }
  redrawSettings('account');
}

function onError(session, text) {
  if (session && session === current) {
    render('error', text);
  } else if (!session) {
    const signIn = isRecord(account) && account.login_url && SIGN_IN_OVER.some((s) => text.includes(s));
    if (signIn) {
      settingsError = serverText(text);
      account.login_url = '';
      cloudCode = '';
      if (SIGN_IN_AGAIN.some((s) => text.includes(s))) {
        acctBusy = true;
        sendMsg({ t: 'account_login' }).catch(() => {
          acctBusy = false;
          redrawSettings();
        });
      } else {
        acctBusy = false;
      }
      redrawSettings();
    } else {
      if (settingsOpen) {
        settingsError = serverText(text);
      } else {
        addNote(serverText(text), 'note err');
      }
      clearBusy();
      redrawSettings();
    }
  }
  if (text === 'stopped by the user') return;
  if (session) chime(true);
  notify('failed', t('ntf.failedBody', { t: serverText(text.slice(0, 120)) }));
}

function routeConversation(v, kind, text, session) {
  if (kind === 'created') {
    onCreated(session, text);
    return;
  }
  const open = Boolean(session) && session === current;
  if (open) {
    removeStarting();
    if (kind === 'user') {
      const echoed = echoText !== null && text === echoText;
      echoText = null;
      if (echoed) return;
    }
  }
  if (kind === 'plan' && text === 'off') {
    if (session) delete planBy[session];
    callHook('drawPlanChip');
    return;
  }
  if ((kind === 'question' || kind === 'plan') && session) notify('question', t('ntf.questionBody', { t: sessionTitle(session) }));
  switch (kind) {
    case 'status':
      onStatus(session, text);
      return;
    case 'deleted_all':
      onDeletedAll(text);
      return;
    case 'queued':
      if (!session || open) addNote(t('chat.queued'), 'note');
      return;
    case 'error':
      onError(session, text);
      return;
    default:
      if (open) render(kind, text);
  }
}

function onChatEvent(payload) {
  const v = typeof payload === 'string' ? parseJson(payload) : payload;
  if (!isRecord(v)) return;
  const kind = str(v.kind);
  const session = str(v.session);
  const text = str(v.text);
  if (routeBeforeLog(v, kind, session)) return;
  writeLog(v, kind, session);
  if (routeAccount(v, kind, text, session)) return;
  if (routeRecord(v)) return;
  if (v.t === 'event') routeConversation(v, kind, text, session);
}

atStart(() => {
  listen('qavo-chat', (event) => {
    try {
      onChatEvent(event.payload);
    } catch (error) {
      // One failing handler never stops the events after it; the error is kept for reports.
      if (typeof window.reportError === 'function') window.reportError(error);
    }
  });
});
