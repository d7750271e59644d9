// The server's answers that belong to kept conversations, backups, export, the subscription and
// support, moving computer and problem reports: picked out of the "qavo-chat" events before
// anything is written to the recent-events log, since they carry the customer's content, codes
// or payment links. What none of them takes goes on to the log.
'use strict';

const BILLING_KINDS = /^(sub_|inv_|tk_)/;

// True when the payload was taken here and must not be handled further.
function takeOwnAnswer(v) {
  if (v.t === 'transcript') {
    // A part of an assistant's record is the customer's content, whether or not an export
    // still waits for it.
    callHook('transcriptPart', v);
    return true;
  }
  if (v.t === 'history') return Boolean(callHook('exportPage', v));
  if (v.t === 'sessions') {
    if (Array.isArray(v.sessions)) sessions = v.sessions;
    callHook('localSync');
    return false;
  }
  if (v.t !== 'event') return false;
  const kind = typeof v.kind === 'string' ? v.kind : '';
  const text = v.text === undefined || v.text === null ? '' : String(v.text);
  if (kind === 'error' && v.session) {
    if (callHook('transcriptFailed', v.session, text)) return true;
    if (callHook('exportFailed', v.session, text)) return true;
  }
  if (kind.startsWith('conv_')) {
    callHook('onConvAnswer', kind, text);
    return true;
  }
  if (!v.session && BILLING_KINDS.test(kind)) {
    callHook('onBilling', kind, text);
    return true;
  }
  return false;
}

// The answers whose kind names them, after the log (their texts hold nothing secret, or the log
// hides it).
function takeServiceAnswer(v) {
  const kind = typeof v.kind === 'string' ? v.kind : '';
  const text = v.text === undefined || v.text === null ? '' : String(v.text);
  const handlers = {
    report_ok: () => reportSent(text),
    transfer_code: () => showTransfer(text),
    mobile_pair: () => showPhonePair(text),
    lbackup_chunk: () => onBackupChunk(text),
    lbackup_empty: () => backupDone(null, 0),
    lbackup_error: () => onBackupError(text),
    lrestore_done: () => onRestoreDone(text),
    lrestore_error: () => onRestoreError(text),
  };
  if (!Object.prototype.hasOwnProperty.call(handlers, kind)) return false;
  handlers[kind]();
  return true;
}

function onChatAnswer(payload) {
  const v = parseJson(String(payload));
  if (!isRecord(v)) return;
  if (takeOwnAnswer(v)) return;
  if (v.t === 'event') {
    const session = typeof v.session === 'string' ? v.session.slice(0, 8) : '';
    // A backup part is the owner's whole archive: the log names it only.
    const logged = v.kind === 'lbackup_chunk' ? '' : v.text;
    logRecent(`event:${v.kind}`, `${session} ${logged === undefined || logged === null ? '' : logged}`);
  } else if (v.t !== 'history' && v.t !== 'sessions') {
    logRecent(String(v.t), JSON.stringify(v));
  }
  takeServiceAnswer(v);
}

atStart(() => {
  listen('qavo-chat', (event) => onChatAnswer(event.payload));
});
