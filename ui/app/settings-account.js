// The settings screen's account tab: the cloud container, the owner's own sign-in of the
// assistant (with the pasted token, which is kept nowhere in the page), the administrator's
// button, the facts of the account, renewal orders, moving to a new computer and deleting all
// conversations.
'use strict';

let acctAskBusy = false;
let acctAskNote = '';
let acctNotice = '';
let cloud = null;
let cloudBusy = false;
let shopBusy = false;

// The assistant provider's long-lived sign-in tokens: this prefix, two digits, "-", then 20 to
// 480 letters, digits, "_" or "-".
const TOKEN_PREFIX = 'sk-ant-oat';
const TOKEN_FORM = new RegExp('^' + TOKEN_PREFIX + '\\d{2}-[A-Za-z0-9_-]{20,480}$');

function localDay(ms) {
  return new Date(ms).toLocaleDateString(locale(), { year: 'numeric', month: '2-digit', day: '2-digit' });
}

function busyAction(set, msg, clear) {
  set();
  settingsError = '';
  send(msg, clear);
  renderSettings();
}

function askButton(pane) {
  if (!isRecord(account) || !account.ask_button) return;
  const box = el('div', 'row');
  const ask = button(String(account.ask_button), 'ghost', () => busyAction(() => {
    acctAskBusy = true;
    acctAskNote = '';
  }, { t: 'account_ask' }, () => {
    acctAskBusy = false;
  }));
  ask.disabled = acctAskBusy;
  box.append(ask, hint(acctAskNote, 'status-ok'));
  pane.appendChild(box);
}

function cloudSection(pane) {
  pane.appendChild(subheading('cloud.title'));
  pane.appendChild(hint(t('cloud.hint')));
  const get = button(t(cloudBusy ? 'cloud.getting' : cloud ? 'cloud.again' : 'cloud.get'), 'ghost', () => busyAction(() => {
    cloudBusy = true;
  }, { t: 'cloud_get' }, () => {
    cloudBusy = false;
  }));
  get.disabled = cloudBusy;
  pane.appendChild(get);
  if (isRecord(cloud) && cloud.running) pane.appendChild(hint(t('cloud.ready', { f: String(cloud.folder || '') }), 'status-ok'));
  const files = isRecord(cloud) && isRecord(cloud.files) ? cloud.files : null;
  if (files) {
    const size = (n) => sizeOf(n);
    pane.appendChild(hint(files.quota
      ? t('cloud.disk', { used: size(files.used), quota: size(files.quota), max: size(files.file_max) })
      : t('cloud.diskFree', { used: size(files.used), max: size(files.file_max) })));
  }
  pane.appendChild(subheading('tok.title'));
}

function sizeOf(n) {
  if (typeof sz === 'function') return sz(n);
  const v = Number(n) || 0;
  if (v >= 1073741824) return (v / 1073741824).toFixed(1) + ' GB';
  if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB';
  if (v >= 1024) return Math.round(v / 1024) + ' KB';
  return v + ' B';
}

function cloudSignIn(pane) {
  const clearBusy = () => {
    acctBusy = false;
  };
  if (account.logged_in) {
    const token = isRecord(account.token) ? account.token : null;
    if (token) {
      let text = t('tok.have', { tail: String(token.tail || ''), d: token.saved_at ? localDay(Number(token.saved_at) * 1000) : '' });
      if (token.ends_about) text += ' ' + t('tok.ends', { d: localDay(Number(token.ends_about) * 1000) });
      pane.appendChild(hint(text));
    }
    const out = button(t('acct.logout'), 'ghost', () => busyAction(() => {
      acctBusy = true;
    }, { t: 'account_logout' }, clearBusy));
    out.disabled = acctBusy;
    pane.appendChild(out);
    return;
  }
  pane.appendChild(hint(t('tok.hint')));
  const make = button(t(acctBusy ? 'cloud.getting' : 'tok.make'), 'primary', () => busyAction(() => {
    acctBusy = true;
    account.login_url = '';
    cloudCode = '';
  }, { t: 'account_login' }, clearBusy));
  make.disabled = acctBusy;
  pane.appendChild(make);
  if (account.login_url) {
    const link = button(t('cloud.openLink'), 'link', () => {
      invoke('open_url', { url: String(account.login_url) }).catch(() => {});
    });
    pane.appendChild(link);
    pane.appendChild(hint(t('cloud.codeAuto')));
    const box = el('div', 'row');
    const code = keepField(el('input', 'grow'), 'acct.code', cloudCode);
    code.placeholder = t('cloud.codePh');
    code.addEventListener('input', () => {
      cloudCode = code.value;
    });
    const finish = button(t('cloud.codeOk'), 'primary', () => {
      const typed = cloudCode.trim();
      if (!typed) return;
      cloudCode = '';
      code.qvDrawn = '';
      code.value = '';
      busyAction(() => {
        acctBusy = true;
      }, { t: 'account_code', code: typed }, clearBusy);
    });
    finish.disabled = acctBusy;
    box.append(code, finish);
    pane.appendChild(box);
  }
  const fold = el('details', 'tokpaste');
  const summary = el('summary');
  summary.textContent = t('tok.pasteTitle');
  const field = el('input', 'grow');
  field.type = 'password';
  field.autocomplete = 'off';
  field.spellcheck = false;
  field.placeholder = TOKEN_PREFIX + '01-…';
  const save = button(t('tok.save'), 'ghost', () => {
    const token = field.value.trim();
    field.value = '';
    if (!TOKEN_FORM.test(token)) {
      settingsError = t('tok.bad');
      renderSettings();
      return;
    }
    acctBusy = true;
    settingsError = '';
    // The token goes to the server and nowhere else: a refusal's text is shown without it.
    sendMsg({ t: 'account_token', token }).catch((error) => {
      acctBusy = false;
      settingsError = serverText(String(error).split(token).join('[hidden]'));
      redrawSettings();
    });
    renderSettings();
  });
  save.disabled = acctBusy;
  const line = el('div', 'row');
  line.append(field, save);
  fold.append(summary, hint(t('tok.pasteHint')), line);
  pane.appendChild(fold);
}

function planName(state) {
  const sub = String(state.subscription || '');
  if (!sub) return '';
  const tier = String(state.tier || '').toLowerCase();
  let name = sub.charAt(0).toUpperCase() + sub.slice(1);
  if (tier.includes('max_20x')) name += ' 20x';
  else if (tier.includes('max_5x')) name += ' 5x';
  return name;
}

function factsBox() {
  const box = el('div', 'acctfacts');
  const fact = (key, value, extra) => {
    if (!value) return;
    const label = el('span', 'hint');
    label.textContent = t(key);
    const text = el('span');
    text.textContent = value;
    box.append(label, text);
    if (extra) text.appendChild(extra);
  };
  fact('acct.plan', planName(account));
  fact('acct.org', account.org_name ? String(account.org_name) : '');
  if (account.org_id) {
    const copy = button(t('move.copy'), 'ghost small', () => navigator.clipboard && navigator.clipboard.writeText(String(account.org_id)).catch(() => {}));
    fact('acct.orgId', String(account.org_id) + ' ', copy);
  }
  if (account.renews_on) fact('acct.renews', localDay(new Date(String(account.renews_on) + 'T12:00:00').getTime()));
  const ends = isRecord(lastUsage) && lastUsage.expires_at ? Number(lastUsage.expires_at) * 1000 : null;
  fact('acct.until', ends ? new Date(ends).toLocaleString(locale()) : t('acct.noEnd'));
  if (account.login_expires_at) fact('acct.loginEnds', localDay(Number(account.login_expires_at) * 1000));
  return box;
}

function shopSection(pane) {
  if (!shop) {
    askOnce('shop_get', { t: 'shop_get' });
    return;
  }
  const plans = Array.isArray(shop.plans) ? shop.plans : [];
  const orders = Array.isArray(shop.orders) ? shop.orders : [];
  if (!plans.length && !orders.length) return;
  pane.appendChild(subheading('shop.title'));
  pane.appendChild(hint(t('shop.intro')));
  for (const plan of plans) {
    const order = button(t('shop.order'), 'ghost small', async () => {
      const note = await askText(t('shop.ask', { n: plan.name }), '');
      if (note === null) return;
      busyAction(() => {
        shopBusy = true;
      }, { t: 'shop_order', plan: plan.id, note }, () => {
        shopBusy = false;
      });
    });
    order.disabled = shopBusy;
    const detail = t('shop.line', { n: plan.days, p: plan.price === undefined || plan.price === null ? '' : plan.price }).replace(/ · $/, '');
    pane.appendChild(row(String(plan.name || ''), detail, order));
  }
  const STATES = { done: ['shop.done', 'status-ok'], refused: ['shop.refused', 'status-err'] };
  for (const order of orders.slice(0, 5)) {
    const [key, cls] = STATES[order.status] || ['shop.pending', 'status-warn'];
    const line = el('div', 'orderline');
    line.textContent = `#${order.id} · ${order.plan} · ${localDay(Number(order.at) * 1000)} · `;
    const state = el('span', cls);
    state.textContent = t(key);
    line.appendChild(state);
    pane.appendChild(line);
  }
}

function accountTab(pane) {
  const isCloud = isRecord(account) && account.cloud;
  if (!isCloud) {
    pane.appendChild(heading('acct.status'));
    if (!online) {
      pane.appendChild(hint(t('cc.offline')));
      return;
    }
    if (!isRecord(account)) {
      askOnce('account_get', { t: 'account_get' });
      pane.appendChild(hint('…'));
      return;
    }
  } else {
    cloudSection(pane);
  }
  pane.appendChild(account.logged_in
    ? hint(t('acct.in', { m: String(account.method || ''), s: String(account.subscription || '') }), 'status-ok')
    : hint(t('acct.out'), 'status-err'));
  if (isCloud) {
    cloudSignIn(pane);
  } else {
    pane.appendChild(hint(t(account.logged_in ? 'acct.byAdmin' : 'acct.askAdmin')));
    askButton(pane);
  }
  if (account.logged_in) {
    pane.appendChild(factsBox());
    if (!account.renews_on) pane.appendChild(hint(t('acct.billing')));
    const days = loginDaysLeft(account);
    if (days !== null && days <= 10) {
      pane.appendChild(hint(days < 0 ? t('acct.loginGone') : t('acct.loginSoon', { n: days }), 'status-warn'));
    }
  }
  shopSection(pane);
  pane.appendChild(subheading('move.title'));
  pane.appendChild(button(t('move.button'), 'ghost', async () => {
    if (await askConfirm(t('move.ask'))) send({ t: 'transfer_start' });
  }));
  pane.appendChild(hint(t('move.hint')));
  pane.appendChild(subheading('acct.data'));
  const data = el('div', 'row');
  data.append(button(t('acct.deleteAll'), 'bad', async () => {
    if (!(await askConfirm(t('acct.deleteAllAsk'), t('conv.deleteBtn'), true))) return;
    acctNotice = '…';
    send({ t: 'chat_delete_all' }, () => {
      acctNotice = '';
    });
    renderSettings();
  }), hint(acctNotice, 'status-ok'));
  pane.appendChild(data);
  pane.appendChild(hint(t('acct.deleteAllHint')));
}
