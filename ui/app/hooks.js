// The hooks table and the start list: how the main script reaches screens that other sections
// and scripts provide, and how every script's load-time actions run once, after all have loaded.
'use strict';

// ---------- hooks ----------
// A classic script cannot see a function of a script that loads after it, and a check such as
// `typeof drawList === 'function'` made too early is skipped without a word. So a call into a
// screen that may be absent goes through this table: the script that holds the screen provides
// its function when it loads, and a caller asks the table when it needs it. A screen that is not
// part of the page yet simply has no entry, and its callers go on without it.
//
// Every hook is named here, with what it does and where it comes from. Providing or calling a
// name that is not in this list throws, and the page tests check both sides by name: each name
// called somewhere, each provided name listed, each listed name called.
const HOOKS = Object.freeze({
  // The conversation view.
  add: 'appends an element to the open conversation',
  showGreeting: 'shows the greeting of an empty conversation',
  newConversation: 'closes the open conversation and starts a new one',
  drawBar: 'redraws the session line under the composer',
  // The sidebar, the rail and the menus.
  drawList: 'redraws the conversation list',
  drawRail: 'redraws the rail',
  drawFolder: 'redraws the project folder chip of the composer',
  closeMenu: 'closes the open menu',
  // The settings screen.
  openSettings: 'opens the settings screen on a named tab',
  renderSettings: 'redraws the open settings screen',
  // The side panel (panel.js).
  togglePanel: 'opens or closes the side panel',
  // Accounts (accounts.js).
  drawAccount: 'redraws the account button',
  switchBack: 'after the server refused an account just added: stops its session and connects the account it came from',
  // Subscription, invoices and support (billing.js).
  billingOnline: 'once online, asks the server for the subscription and the tickets',
  billingForget: "forgets the previous account's subscription and tickets",
  onBilling: 'takes an answer of the subscription or support (its kind and text)',
  // Conversation backups on this computer.
  maybeBackup: 'tries the daily backup',
  // Conversations kept on this computer (local.js).
  localSync: 'moves idle conversations when the usage figures allow it',
  onConvAnswer: 'takes an answer of a move or a return of a conversation kept here (its kind and text)',
  ensureOnServer: 'before a send: brings a conversation kept here back to the server, true when it is there',
  localSection: "draws the kept conversations' section at the top of the backup tab",
  // Conversation export (export.js).
  exportPage: 'offers a history page to a running short export; true when it took it',
  exportFailed: 'offers an error of a conversation to a running short export; true when it took it',
  exportSettled: 'a promise that settles once no short export of the conversation runs',
  transcriptPart: 'takes a part of a full transcript being exported; true when it belonged to one',
  transcriptFailed: 'offers an error of a conversation to a running full export; true when it took it',
  // What the sidebar and the rail open and redraw.
  closeSettings: 'closes the settings screen',
  openPanel: 'opens the side panel on a named tab',
  panelFolder: 'lets the side panel follow the project folder in use',
  drawPlanChip: 'redraws the plan chip of the composer',
  // The composer's attachments.
  drawAttachments: "redraws the composer's attachments and upload chips",
  // The side panel.
  cloudFilesChanged: "tells the side panel that the container's files changed",
  cloudBang: 'records a command run in the cloud container for the Output tab',
  // Where a conversation runs.
  convCloud: 'true when the open conversation runs in the cloud container',
  drawPlaceChip: 'redraws the chip that says where the conversation runs',
  // The conversation: where its folder, files and steps meet other screens.
  pendingFolder: 'the folder chosen for the next message, or empty',
  dropPendingFolder: 'forgets the folder chosen for the next message',
  tabsAdd: 'gives a conversation a tab',
  // The side panel (panel.js).
  panelOpenFile: 'opens a file of the shown folder in the side panel',
  panelOpenTab: 'opens the side panel on a named tab',
  panelInfoRedraw: "redraws the side panel's info tab when it shows",
  cloudTurn: 'tells the panel a turn began in the open conversation',
  cloudStep: 'tells the panel of a step of the cloud container',
  cloudStepDone: 'tells the panel a step of the cloud container ended',
  changesSince: 'the number of file changes of a conversation since a time',
  restoreSince: 'puts the files of a conversation back as they were at a time; true on success',
  handedFile: "adds a file the assistant handed over to the panel's list",
  onUndoAnswer: 'takes an answer to an undo in the cloud container',
  // Question cards and plan approval (cards.js).
  renderCard: 'draws a question, plan or approval card',
  closeCard: 'settles a card with its answer',
  expireCards: 'settles the open cards of a turn that ended',
  // Files for and out of the cloud container, attachments.
  splitFiles: 'splits a user message into its text and uploaded file paths',
  fileChips: 'the chips of uploaded file paths',
  dlButton: 'a download button for a file of the cloud container',
  fileSize: 'a file size as the page shows it',
  onFileAnswer: 'takes an answer about a file of the cloud container',
  uploadsList: 'the files on their way to the cloud container',
  pendingImages: 'the images attached to the next message',
  keepSentImages: 'keeps the display addresses of the images just sent',
  takeSentImages: 'answers and forgets the display addresses of the images just sent',
  clearAttachments: 'clears the attachments and uploads and redraws them',
  takePath: 'takes a dropped file for the next message',
  // New conversation with a summary.
  handoffButton: 'the button that starts a new conversation with a summary',
  finishHandoff: 'ends a pending handover once the turn ended',
  handoffDrop: 'drops a pending handover',
  idleRestart: 'restarts the idle clock of a conversation',
  idleCheck: 'checks the idle note against the records of a history page',
  // Conversations kept on this computer (local.js).
  isLocal: 'true when a conversation is kept on this computer',
  openLocal: 'opens a conversation kept on this computer from its file',
  // Markdown export (export.js).
  // The composer's popup, input history and "!" commands.
  closePopup: "closes the composer's popup",
  popupOpen: "true while the composer's popup shows",
  slashCommand: 'runs a "/" command the page answers itself; true when it did',
  expandCommand: 'the text of a project command or skill, or nothing',
  bangCommand: 'runs a "!" command; true when it ran',
  bangNotes: 'the notes of "!" commands run since the last message, taken once',
  drawBang: 'redraws the bar of "!" commands',
  historyPush: "adds a text to the composer's input history",
  onShellDone: 'takes the answer of a shell command in the cloud container',
  // Subscription, support, moving and backups.
  reportSent: 'the problem report was received',
  showTransfer: 'shows the code for moving to a new computer',
  showPhonePair: 'shows the link for pairing a phone',
  onBackupEvent: 'takes an answer about backups kept on this computer',
});

const hookTable = new Map();

function knownHook(name) {
  if (!Object.prototype.hasOwnProperty.call(HOOKS, name)) throw new Error(`no such hook: ${name}`);
}

// Called by the script that holds the screen, once, while it loads.
function provideHook(name, fn) {
  knownHook(name);
  if (typeof fn !== 'function') throw new Error(`hook ${name} is not a function`);
  if (hookTable.has(name)) throw new Error(`hook ${name} is provided twice`);
  hookTable.set(name, fn);
}

function hasHook(name) {
  knownHook(name);
  return hookTable.has(name);
}

// Runs the hook with the arguments given and answers its result; undefined while it is absent.
function callHook(name, ...args) {
  knownHook(name);
  const fn = hookTable.get(name);
  return fn ? fn(...args) : undefined;
}

// ---------- start ----------
// Nothing runs while the scripts load but definitions (and the catcher of uncaught errors that
// the connection log keeps): applying the look, installing listeners
// and timers and the start itself are queued here, in the order of the page's scripts and of the
// sections within them, and run once when the document is complete (every script of the page
// has run by then, so every hook is in place).
const startActions = [];
let pageStarted = false;

function atStart(action) {
  if (pageStarted) throw new Error('the page has started already');
  startActions.push(action);
}

// One failing action does not keep the others from running; its error is reported as an
// uncaught one, so the recent events and the page tests see it.
function startPage() {
  if (pageStarted) return;
  pageStarted = true;
  // Until now the style sheet kept the page out of the layout (see "started" there); from here
  // its parts can be shown, as an action that gives one of them the focus needs.
  document.documentElement.classList.add('started');
  for (const action of startActions) {
    try {
      action();
    } catch (error) {
      if (typeof window.reportError === 'function') window.reportError(error);
      else setTimeout(() => { throw error; });
    }
  }
}

document.addEventListener('DOMContentLoaded', startPage, { once: true });
