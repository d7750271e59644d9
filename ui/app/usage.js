// Usage figures: the shared formatters of counts, amounts and durations, the quota box with its
// thresholds, the account's validity, and the limit resets the owner may use.
'use strict';

// ---------- usage, quota and limit resets ----------

// Counts: "1.23M", "45.6k" or the number. A count that would round up to the next unit is shown
// in it: 999,999 is "1.00M", never "1000.0k".
function tk(count) {
  const n = Number(count) || 0;
  if (n >= 1000000 || Math.round(n / 100) >= 10000) return (n / 1000000).toFixed(2) + 'M';
  if (n >= 1000 || Math.round(n) >= 1000) return (n / 1000).toFixed(1) + 'k';
  return String(n);
}

// Amounts in dollars: four decimals below one dollar, two from one up; an amount that rounds to a
// whole dollar is shown as one ("$1.00", never "$1.0000").
function usd(amount) {
  const c = Number(amount) || 0;
  if (c < 1 && Math.round(c * 10000) < 10000) return '$' + c.toFixed(4);
  return '$' + c.toFixed(2);
}

// Durations in milliseconds: "1m2s" from a minute, "1.5s" below. The whole duration is rounded
// once, so 119.6 s is "2m0s", never "1m60s", and 59.96 s is "1m0s", never "60.0s".
function secs(ms) {
  const n = Number(ms) || 0;
  if (Math.round(n / 100) >= 600) {
    const total = Math.round(n / 1000);
    return `${Math.floor(total / 60)}m${total % 60}s`;
  }
  return (Math.round(n / 100) / 10).toFixed(1) + 's';
}

const QUOTA_NAMES = {
  five_hour: 'quota.five',
  seven_day: 'quota.week',
  seven_day_overage_included: 'quota.fable',
  seven_day_oauth_apps: null,
};

function qname(name) {
  const key = Object.prototype.hasOwnProperty.call(QUOTA_NAMES, name) ? QUOTA_NAMES[name] : undefined;
  if (key === null) return null;
  if (key) return t(key);
  return t('quota.weekModel', { m: String(name).replace(/^seven_day_/, '') });
}

const nowSeconds = () => Date.now() / 1000;

// A window whose reset time has passed counts as empty until the server reports new figures with
// the next request.
function windowReset(quotaWindow) {
  const resetsAt = Number(quotaWindow.resets_at);
  return Number.isFinite(resetsAt) && resetsAt > 0 && resetsAt <= nowSeconds();
}

function windowPercent(quotaWindow) {
  if (windowReset(quotaWindow)) return 0;
  const value = Math.round(Number(quotaWindow.utilization) || 0);
  return Math.min(100, Math.max(0, value));
}

function percentClass(percent) {
  if (percent >= 90) return 'high';
  if (percent >= 70) return 'mid';
  return '';
}

function localTime(seconds, options) {
  return new Date(seconds * 1000).toLocaleString(locale(), options);
}

function hintLine(text, cls) {
  const node = el('div', cls || 'hint');
  node.textContent = text;
  return node;
}

// The employee's number and the account's validity, at the top of the quota box.
function expiryLine(usage) {
  const lines = [];
  if (!isRecord(usage)) return lines;
  if (usage.label) lines.push(hintLine(t('account.no', { n: usage.label })));
  const ends = Number(usage.expires_at);
  if (usage.expires_at !== undefined && usage.expires_at !== null && Number.isFinite(ends)) {
    const when = localTime(ends, { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    const left = ends - nowSeconds();
    let key = 'card.until';
    let state = '';
    if (left <= 0) {
      key = 'card.expired';
      state = 'status-err';
    } else if (left < 604800) {
      key = 'card.soon';
      state = 'status-warn';
    }
    const node = hintLine(t(key, { t: when }), state ? `hint expiry ${state}` : 'hint expiry');
    if (isRecord(shop) && Array.isArray(shop.plans) && shop.plans.length) {
      const renew = el('a', 'shoplink');
      renew.href = '#';
      renew.textContent = t('shop.renew');
      renew.addEventListener('click', (event) => {
        event.preventDefault();
        openSettingsOn('account');
      });
      node.append(' ', renew);
    }
    lines.push(node);
  }
  return lines;
}

function drawQuota() {
  const box = E('quota');
  const quick = E('quickquota');
  if (!box || !quick) return;
  box.removeAttribute('data-i18n');
  box.textContent = '';
  for (const node of expiryLine(lastUsage)) box.appendChild(node);
  const windows = (isRecord(lastUsage) && Array.isArray(lastUsage.quota) ? lastUsage.quota : [])
    .filter((quotaWindow) => isRecord(quotaWindow) && qname(quotaWindow.name) !== null);
  if (!windows.length) {
    box.appendChild(hintLine(t('quota.wait'), 'qwait'));
    quick.textContent = '';
    quick.classList.remove('show');
    return;
  }
  const short = [];
  for (const quotaWindow of windows) {
    const percent = windowPercent(quotaWindow);
    const row = el('div', 'qrow');
    const name = el('span');
    name.textContent = qname(quotaWindow.name);
    const figure = el('b');
    figure.textContent = percent + '%';
    row.append(name, figure);
    const bar = el('div', percentClass(percent) ? `qbar ${percentClass(percent)}` : 'qbar');
    const fill = el('i');
    fill.style.width = percent + '%';
    bar.appendChild(fill);
    box.append(row, bar);
    if (windowReset(quotaWindow)) box.appendChild(hintLine(t('quota.wasReset')));
    else if (Number(quotaWindow.resets_at) > 0) {
      box.appendChild(hintLine(t('quota.resets', { t: localTime(Number(quotaWindow.resets_at), { weekday: 'short', hour: '2-digit', minute: '2-digit' }) })));
    }
    if (quotaWindow.name === 'five_hour') short.push(`${t('quota.short5')} ${percent}%`);
    if (quotaWindow.name === 'seven_day') short.push(`${t('quota.shortWeek')} ${percent}%`);
  }
  if (Number(lastUsage.quota_at) > 0) {
    box.appendChild(hintLine(t('quota.asOf', { t: localTime(Number(lastUsage.quota_at), { hour: '2-digit', minute: '2-digit' }) })));
  }
  quick.textContent = short.join(' · ');
  quick.classList.toggle('show', Boolean(prefs.quotaNearComposer) && quick.textContent !== '');
}

function onUsageEvent(payload) {
  const usage = parseJson(String(payload));
  if (!isRecord(usage)) return;
  lastUsage = usage;
  callHook('localSync');
  const cloud = Boolean(callHook('convCloud'));
  E('attachbtn').setAttribute('data-i18n-title', cloud ? 'up.add' : 'attach.add');
  E('attachbtn').title = t(cloud ? 'up.add' : 'attach.add');
  callHook('drawPlaceChip');
  const locked = typeof usage.locked === 'string' ? usage.locked : '';
  E('locked').classList.toggle('show', locked !== '');
  E('lockwhy').textContent = locked ? serverText(locked) : '';
  drawQuota();
  redrawSettings('usage');
}

// ---------- limit resets ----------
const RESETS_PERIOD_MS = 15 * 60 * 1000;
let resets = null;
let resetBusy = false;

function grantUsable(grant) {
  return Number(grant.left) > 0 && !grant.paused && (Boolean(grant.usable_now) || !grant.needs_limit);
}

function drawResets() {
  const box = E('resets');
  const grants = isRecord(resets) && Array.isArray(resets.grants) ? resets.grants.filter(isRecord) : [];
  box.textContent = '';
  box.hidden = grants.length === 0;
  if (!grants.length) return;
  const title = el('b');
  title.textContent = t('resets.title');
  box.appendChild(title);
  for (const grant of grants) {
    const row = el('div', 'resetrow');
    const name = el('div');
    const label = grant.label ? String(grant.label) : t('resets.one');
    name.textContent = label;
    const hints = [];
    const ends = new Date(grant.ends_at);
    if (grant.ends_at !== undefined && grant.ends_at !== null && !Number.isNaN(ends.getTime())) {
      hints.push(t('resets.until', { d: ends.toLocaleDateString(locale(), { month: 'long', day: 'numeric' }) }));
    }
    if (Number(grant.total) > 1) hints.push(t('resets.left', { n: grant.left, total: grant.total }));
    const button = el('button', 'ghost');
    button.type = 'button';
    button.textContent = t('resets.use');
    const usable = grantUsable(grant);
    button.disabled = !usable || resetBusy;
    if (!usable) button.title = t('resets.notNow');
    button.addEventListener('click', () => useReset(grant, label));
    row.appendChild(name);
    if (hints.length) row.appendChild(hintLine(hints.join(' · ')));
    row.appendChild(button);
    box.appendChild(row);
  }
}

async function useReset(grant, label) {
  const body = el('div');
  body.textContent = t('resets.askBody', { n: label });
  const answer = await dialog(t('resets.askTitle'), body, [[t('sw.cancel'), 'ghost', false], [t('resets.use'), 'primary', true]]);
  if (answer !== true) return;
  resetBusy = true;
  drawResets();
  try {
    await sendMsg({ t: 'limit_reset_use', grant_id: String(grant.id) });
  } catch (error) {
    resetBusy = false;
    drawResets();
  }
}

const RESET_REFUSALS = ['already_used', 'not_limited', 'cooldown', 'ineligible'];

function onResets(text, failed) {
  resetBusy = false;
  if (failed) {
    if (resets) drawResets();
    return;
  }
  const record = parseJson(String(text));
  if (!isRecord(record)) return;
  resets = record;
  const result = isRecord(record.used) ? record.used.result : undefined;
  if (result !== undefined && result !== null) {
    if (result === 'reset') addNote(t('resets.done'), 'note');
    else addNote(t(RESET_REFUSALS.includes(result) ? `resets.no.${result}` : 'resets.no.other'), 'note err');
  }
  drawResets();
}
