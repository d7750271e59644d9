// Subscription, invoices and support: the settings screen's "subscription" tab (when the
// subscription ends, the container's plan, renewal and upgrade, the purchases with their
// invoices) and its "support" tab (open a ticket, read the answers, reply, close). Payment and
// invoice links are opened at once and kept nowhere.
'use strict';

let subState = null;
let subBusy = false;
let subNote = '';
let subNoteErr = false;
// The link kind this page asked for ("sub_renew" or "inv_open"); a link nobody asked for is
// never opened.
let billingAsked = '';
let tkList = null;
let tkThread = null;
let tkBusy = false;
let tkErr = '';
let tkNewSent = false; // a new ticket was handed to the shell; its drafts stay until the server answers
const tkDraft = { subject: '', text: '', reply: '' };

function billingOnline() {
  sendMsg({ t: 'sub_get' }).catch(() => {});
  sendMsg({ t: 'ticket_list' }).catch(() => {});
}

function billingForget() {
  subState = null;
  subBusy = false;
  subNote = '';
  subNoteErr = false;
  billingAsked = '';
  tkList = null;
  tkThread = null;
  tkBusy = false;
  tkErr = '';
  tkNewSent = false;
  Object.assign(tkDraft, { subject: '', text: '', reply: '' });
  billingNav();
}

function unreadCount() {
  const tickets = tkList && Array.isArray(tkList.tickets) ? tkList.tickets.filter(isRecord) : [];
  return tickets.reduce((sum, ticket) => sum + (Number(ticket.unread) || 0), 0);
}

function subscriptionShown() {
  const cloud = typeof cloudOn === 'function' ? cloudOn() : Boolean((lastUsage && lastUsage.cloud) || (account && account.cloud));
  return Boolean(cloud || (subState && subState.expires_at));
}

function billingNav() {
  const nav = E('snav');
  const unread = unreadCount();
  if (nav) {
    const sub = nav.querySelector('[data-tab="subscription"]');
    if (sub) sub.hidden = !subscriptionShown();
    const support = nav.querySelector('[data-tab="support"]');
    if (support) {
      support.hidden = !(tkList && tkList.on);
      support.textContent = t('set.support') + (unread > 0 ? ` (${unread})` : '');
    }
  }
  const settings = E('opensettings');
  if (settings) settings.classList.toggle('dotted', unread > 0);
}

function billingDay(seconds) {
  const at = Number(seconds);
  if (!Number.isFinite(at) || at <= 0) return '';
  return new Date(at * 1000).toLocaleDateString(locale(), { year: 'numeric', month: '2-digit', day: '2-digit' });
}

function billingTime(seconds) {
  const at = Number(seconds);
  if (!Number.isFinite(at) || at <= 0) return '';
  return new Date(at * 1000).toLocaleString(locale(), { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
}

async function openAskedLink(kind, v) {
  const url = isRecord(v) && typeof v.url === 'string' ? v.url : '';
  try {
    await invoke('open_url', { url });
    subNote = kind === 'inv_open' ? t('sub.invOpened') : t('sub.opened');
    subNoteErr = false;
  } catch (error) {
    subNote = String(error);
    subNoteErr = true;
  }
  redrawSettings('subscription');
}

// The server took the new ticket: its form starts empty again.
function takeNewTicket() {
  if (!tkNewSent) return;
  tkNewSent = false;
  tkDraft.subject = '';
  tkDraft.text = '';
}

function onBilling(kind, text) {
  const parsed = parseJson(String(text));
  const v = isRecord(parsed) ? parsed : {};
  if (kind === 'sub_state') {
    subState = v;
    subBusy = false;
  } else if (kind === 'sub_renew' || kind === 'inv_open') {
    subBusy = false;
    if (billingAsked === kind) {
      billingAsked = '';
      openAskedLink(kind, v);
    }
  } else if (kind === 'sub_error') {
    subBusy = false;
    billingAsked = '';
    subNote = serverText(String(v.error === undefined ? '' : v.error));
    subNoteErr = true;
  } else if (kind === 'tk_list') {
    tkList = v;
    takeNewTicket();
  } else if (kind === 'tk_thread') {
    tkBusy = false;
    tkErr = '';
    const ticket = isRecord(v.ticket) ? v.ticket : {};
    const msgs = Array.isArray(v.msgs) ? v.msgs : [];
    const shown = tkThread && isRecord(tkThread.ticket) ? tkThread : null;
    const shownMsgs = shown && Array.isArray(shown.msgs) ? shown.msgs : [];
    // Only the owner's own reply that went through empties the box: an answer of support that
    // arrives meanwhile adds a message too, but not one of the owner's.
    const mine = (list) => list.filter((m) => isRecord(m) && m.by !== 'support').length;
    if (!shown || shown.ticket.id !== ticket.id || mine(msgs) !== mine(shownMsgs)) tkDraft.reply = '';
    tkThread = v;
    takeNewTicket();
    sendMsg({ t: 'ticket_list' }).catch(() => {});
  } else if (kind === 'tk_error') {
    tkBusy = false;
    tkNewSent = false;
    tkErr = serverText(String(v.error === undefined ? '' : v.error));
  }
  billingNav();
  if (kind.startsWith('tk_')) redrawSettings('support');
  else redrawSettings('subscription');
}

// ---------- the subscription tab ----------
function billingButton(label, cls, disabled, action) {
  const button = el('button', cls);
  button.type = 'button';
  button.textContent = label;
  button.disabled = Boolean(disabled);
  button.addEventListener('click', action);
  return button;
}

function askLink(msg, kind) {
  subBusy = true;
  subNote = '';
  billingAsked = kind;
  redrawSettings('subscription');
  sendMsg(msg).catch((error) => onBilling('sub_error', JSON.stringify({ error: String(error) })));
}

function subscriptionTab(p) {
  const head = el('h2');
  head.textContent = t('sub.title');
  p.appendChild(head);
  if (!subState) {
    const wait = el('p', 'sd');
    wait.textContent = t('sub.loading');
    p.appendChild(wait);
    billingOnline();
    return;
  }
  const s = subState;
  const ends = el('span');
  if (s.ends_on) {
    const day = el('b');
    day.textContent = String(s.ends_on);
    ends.append(day, ' · ' + (Number(s.days_left) > 0 ? t('sub.left', { n: Number(s.days_left) }) : t('sub.ended')));
  } else {
    ends.textContent = t('sub.noEnd');
  }
  p.appendChild(tabRow(t('sub.ends'), t('sub.endsD'), ends));
  if (isRecord(s.plan)) {
    const plan = el('span');
    const name = el('b');
    name.textContent = String(s.plan.name || s.plan.tier || '');
    plan.append(name, ` · ${s.plan.cpus} vCPU · ${s.plan.mem_gb} GB RAM · ${s.plan.disk_gb} GB`);
    p.appendChild(tabRow(t('sub.plan'), t('sub.planD', { fits: s.plan.fits === undefined ? '' : s.plan.fits }), plan));
    if (s.can_upgrade) {
      const up = billingButton(subBusy ? t('sub.opening') : t('sub.upgrade'), 'ghost', subBusy,
        () => askLink({ t: 'sub_renew', lang: LANG, up: true }, 'sub_renew'));
      p.appendChild(tabRow(t('sub.upgrade'), t('sub.upgradeD'), up));
    }
  }
  const renew = billingButton(subBusy ? t('sub.opening') : t('sub.renew'), 'primary', subBusy || s.can_renew === false,
    () => askLink({ t: 'sub_renew', lang: LANG }, 'sub_renew'));
  p.appendChild(tabRow(t('sub.renew'), s.can_renew === false ? serverText(String(s.why_not || '')) : t('sub.renewD'), renew));
  if (subNote) {
    const note = el('div', subNoteErr ? 'note err' : 'note');
    note.textContent = subNote;
    p.appendChild(note);
  }
  if (typeof askButton === 'function' && account) {
    const ask = askButton();
    if (ask) p.appendChild(ask);
  } else if (!account && online) {
    sendMsg({ t: 'account_get' }).catch(() => {});
  }
  const bought = el('h3');
  bought.textContent = t('sub.bought');
  p.appendChild(bought);
  const orders = Array.isArray(s.orders) ? s.orders.filter(isRecord) : [];
  if (!orders.length) {
    const none = el('p', 'sd');
    none.textContent = t('sub.none');
    p.appendChild(none);
  }
  for (const order of orders) {
    const months = Number(order.months) || 0;
    const title = `${order.plan === undefined ? '' : order.plan} · ${months === 1 ? t('sub.month1') : t('sub.months', { n: months })} · ${order.price === undefined ? '' : order.price}`;
    let detail = billingDay(order.paid_at);
    if (order.test) detail += ' · TEST';
    if (order.state === 'held') detail += ' · ' + t('sub.held');
    else if (order.state === 'review') detail += ' · ' + t('sub.review');
    else if (order.end) detail += ' · ' + t('sub.until', { d: billingDay(order.end) });
    const invoice = order.invoice ? billingButton(t('sub.invoice', { n: order.invoice }), 'ghost', false, () => {
      subNote = '';
      billingAsked = 'inv_open';
      sendMsg({ t: 'invoice_open', number: String(order.invoice) }).catch((error) => onBilling('sub_error', JSON.stringify({ error: String(error) })));
    }) : null;
    p.appendChild(tabRow(title, detail, invoice));
  }
}

// ---------- the support tab ----------
function supportTab(p) {
  const head = el('h2');
  head.textContent = t('tk.title');
  if (!tkList) {
    const wait = el('p', 'sd');
    wait.textContent = t('sub.loading');
    p.append(head, wait);
    billingOnline();
    return;
  }
  if (tkErr) {
    const error = el('div', 'note err');
    error.textContent = tkErr;
    p.appendChild(error);
  }
  if (tkThread) {
    tkThreadView(p);
    return;
  }
  const hint = el('p', 'sd');
  hint.textContent = t('tk.hint');
  const subject = el('input', 'full');
  subject.type = 'text';
  subject.maxLength = 120;
  subject.placeholder = t('tk.subject');
  subject.value = tkDraft.subject;
  subject.addEventListener('input', () => { tkDraft.subject = subject.value; });
  const text = el('textarea', 'full');
  text.maxLength = 4000;
  text.rows = 5;
  text.placeholder = t('tk.textPh');
  text.value = tkDraft.text;
  text.addEventListener('input', () => { tkDraft.text = text.value; });
  const send = billingButton(tkBusy ? t('tk.sending') : t('tk.send'), 'primary', tkBusy, () => {
    if (!tkDraft.subject.trim() || !tkDraft.text.trim()) {
      tkErr = t('tk.empty');
      redrawSettings('support');
      return;
    }
    tkBusy = true;
    tkErr = '';
    redrawSettings('support');
    tkNewSent = true;
    sendMsg({ t: 'ticket_new', subject: tkDraft.subject, text: tkDraft.text })
      .catch((error) => onBilling('tk_error', JSON.stringify({ error: String(error) })));
  });
  const row = el('div', 'row');
  row.append(el('div', 'grow'), send);
  const mine = el('h3');
  mine.textContent = t('tk.mine');
  p.append(head, hint, subject, text, row, mine);
  const tickets = Array.isArray(tkList.tickets) ? tkList.tickets.filter(isRecord) : [];
  if (!tickets.length) {
    const none = el('p', 'sd');
    none.textContent = t('tk.none');
    p.appendChild(none);
  }
  for (const ticket of tickets) {
    const state = ticket.state === 'closed' ? t('tk.closed') : ticket.last_by === 'support' ? t('tk.answered') : t('tk.waiting');
    let detail = `${state} · ${billingDay(ticket.updated_at)}`;
    if (Number(ticket.unread) > 0) detail += ' · ' + t('tk.new', { n: Number(ticket.unread) });
    const open = billingButton(t('tk.open'), 'ghost', false, () => {
      tkErr = '';
      sendMsg({ t: 'ticket_get', ticket: ticket.id }).catch((error) => onBilling('tk_error', JSON.stringify({ error: String(error) })));
    });
    const row2 = tabRow(`#${ticket.id} · ${ticket.subject === undefined ? '' : ticket.subject}`, detail, open);
    if (Number(ticket.unread) > 0) row2.classList.add('unread');
    p.appendChild(row2);
  }
}

function tkThreadView(p) {
  const thread = tkThread;
  const ticket = isRecord(thread.ticket) ? thread.ticket : {};
  const back = billingButton(t('tk.back'), 'ghost', false, () => {
    tkThread = null;
    redrawSettings('support');
  });
  const head = el('h2');
  head.textContent = `#${ticket.id} · ${ticket.subject === undefined ? '' : ticket.subject}`;
  p.append(back, head);
  for (const msg of Array.isArray(thread.msgs) ? thread.msgs.filter(isRecord) : []) {
    const them = msg.by === 'support';
    const bubble = el('div', `tkmsg ${them ? 'them' : 'me'}`);
    const who = el('div', 'sd');
    who.textContent = `${them ? t('tk.support') : t('tk.me')} · ${billingTime(msg.at)}`;
    const body = el('div');
    body.textContent = msg.text === undefined ? '' : String(msg.text);
    bubble.append(who, body);
    p.appendChild(bubble);
  }
  if (ticket.state === 'closed') {
    const closed = el('p', 'sd');
    closed.textContent = t('tk.closedD');
    p.appendChild(closed);
    return;
  }
  const reply = el('textarea', 'full');
  reply.maxLength = 4000;
  reply.rows = 4;
  reply.placeholder = t('tk.replyPh');
  reply.value = tkDraft.reply;
  reply.addEventListener('input', () => { tkDraft.reply = reply.value; });
  const close = billingButton(t('tk.close'), 'ghost', false, async () => {
    if (!(await askConfirm(t('tk.closeAsk'), t('tk.close')))) return;
    sendMsg({ t: 'ticket_close', ticket: ticket.id }).catch((error) => onBilling('tk_error', JSON.stringify({ error: String(error) })));
  });
  const answer = billingButton(tkBusy ? t('tk.sending') : t('tk.reply'), 'primary', tkBusy, () => {
    if (!tkDraft.reply.trim()) return;
    tkBusy = true;
    redrawSettings('support');
    sendMsg({ t: 'ticket_reply', ticket: ticket.id, text: tkDraft.reply })
      .catch((error) => onBilling('tk_error', JSON.stringify({ error: String(error) })));
  });
  const row = el('div', 'row');
  row.append(el('div', 'grow'), close, answer);
  p.append(reply, row);
}

provideHook('billingOnline', billingOnline);
provideHook('billingForget', billingForget);
provideHook('onBilling', onBilling);
