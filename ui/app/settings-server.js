// The settings screen's server-kept tabs: the assistant's user settings (their list, in Chinese
// and in English), the global instructions, the plugins and the usage table. Their records are
// filled by the chat router from the server's answers; each is asked for once while on its way.
'use strict';

let ccValues = null;
let ccSaving = false;
const ccTyped = {};
let instText = null;
let instNotice = '';
let instSaving = false;
let plugins = null;
let plugBusy = '';
let plugQ = '';

// ---------- the assistant's settings ----------
const tokensLabel = (n) => (n >= 1000000 ? n / 1000000 + 'M' : n / 1000 + 'K') + ' tokens';
const CACHE_TTL = [['5m', '5 minutes', '5 分钟'], ['1h', '1 hour', '1 小时']];

// [key, kind, title, detail, extra]; texts as {en, zh}. kind: toggle, number, text-choice,
// false-choice, list, text. mark: "may" or "no".
const CC_GROUPS = [
  {
    name: { en: 'Context and memory', zh: '上下文与记忆' },
    tips: {
      en: ['These settings are kept on the server, so they follow you to another computer.',
        'Picking an auto-compact window replaces the server\'s default (about 150K); pick "Default" to get it back.',
        'With auto-compact off, conversations are never compacted and use quota fastest: best left on.',
        'The server allows 100K at the least, so there is no lower step.',
        'To save quota, keep "Default" or pick 100K.'],
      zh: ['这些设置保存在服务器上，换一台电脑也会跟着你。',
        '选择自动压缩窗口会取代服务器的默认值（约 150K）；选“默认”即可恢复。',
        '关闭自动压缩后，对话永远不会被压缩，额度消耗最快：建议保持开启。',
        '服务器最低允许 100K，所以没有更低的档位。',
        '想节省额度，请保持“默认”或选择 100K。'],
    },
    items: [
      { key: 'autoCompactEnabled', kind: 'toggle', title: { en: 'Auto-compact', zh: '自动压缩' }, detail: { en: 'Summarize and go on when the context nears its limit', zh: '上下文接近上限时自动总结并继续' } },
      { key: 'autoCompactWindow', kind: 'number', title: { en: 'Auto-compact window', zh: '自动压缩窗口' }, detail: { en: "Compaction triggers around this size. Setting it replaces the server's early compaction (about 150K)", zh: '在此大小附近触发压缩。设置后将取代服务器的提前压缩（约 150K）' },
        def: { en: "Default (server's early compaction)", zh: '默认（服务器提前压缩）' },
        options: [100000, 200000, 300000, 400000, 500000, 750000, 1000000].map((n) => [n, tokensLabel(n), tokensLabel(n)]) },
      { key: 'precomputeCompactionEnabled', kind: 'toggle', title: { en: 'Precompute compaction', zh: '预先计算压缩' }, detail: { en: 'Prepare the summary in the background so compaction waits less', zh: '在后台预先准备摘要，压缩时等待更短' } },
      { key: 'autoMemoryEnabled', kind: 'toggle', mark: 'may', title: { en: 'Auto memory', zh: '自动记忆' }, detail: { en: 'Read and write the auto-memory folder', zh: '读写自动记忆文件夹' } },
      { key: 'autoDreamEnabled', kind: 'toggle', mark: 'may', title: { en: 'Background memory tidy-up', zh: '后台整理记忆' }, detail: { en: 'Merge and tidy memories in the background when idle', zh: '空闲时在后台合并、整理记忆' } },
      { key: 'fileCheckpointingEnabled', kind: 'toggle', mark: 'no', title: { en: 'File checkpoints', zh: '文件检查点' }, detail: { en: 'Snapshots before edits for /rewind. Edits here happen on your computer over the tunnel, so Claude Code cannot snapshot them', zh: '编辑前为 /rewind 保存快照。这里的编辑通过隧道在你的电脑上进行，Claude Code 无法为其保存快照' } },
    ],
  },
  {
    name: { en: 'Model and quota', zh: '模型与额度' },
    items: [
      { key: 'alwaysThinkingEnabled', kind: 'toggle', title: { en: 'Thinking', zh: '思考' }, detail: { en: 'Off: the model does no extended thinking', zh: '关闭：模型不做扩展思考' } },
      { key: 'showThinkingSummaries', kind: 'toggle', title: { en: 'Show thinking', zh: '显示思考' }, detail: { en: 'Ask for thinking summaries and show them (on by default); off still thinks, just not shown', zh: '请求并显示思考摘要（默认开启）；关闭后仍会思考，只是不显示' } },
      { key: 'fallbackModel', kind: 'list', title: { en: 'Fallback models', zh: '备用模型' }, detail: { en: 'Used in turn when the main model is overloaded; comma-separated, up to 5', zh: '主模型过载时依次使用；用逗号分隔，最多 5 个' }, ph: { en: 'e.g. sonnet, haiku', zh: '例如 sonnet, haiku' } },
      { key: 'autoContinueAtUsageLimit', kind: 'toggle', title: { en: 'Continue after the usage limit', zh: '达到用量上限后继续' }, detail: { en: 'Wait for the reset and go on when the subscription limit is hit', zh: '触及订阅上限时等待重置后继续' } },
      { key: 'switchModelsOnFlag', kind: 'toggle', title: { en: 'Switch models when flagged', zh: '被标记时切换模型' }, detail: { en: 'Go on with another model when a message is flagged; off pauses', zh: '消息被标记时换一个模型继续；关闭则暂停' } },
      { key: 'promptCacheTtl', kind: 'choice', title: { en: 'Prompt cache time', zh: '提示缓存时长' }, detail: { en: "How long the main conversation's prompt cache lives", zh: '主对话提示缓存的保留时长' }, def: { en: 'Default (automatic)', zh: '默认（自动）' }, options: CACHE_TTL },
      { key: 'subagentPromptCacheTtl', kind: 'choice', title: { en: 'Subtask prompt cache time', zh: '子任务提示缓存时长' }, detail: { en: 'Requests outside the main conversation', zh: '主对话之外的请求' }, def: { en: 'Default (automatic)', zh: '默认（自动）' }, options: CACHE_TTL },
    ],
  },
  {
    name: { en: 'Behaviour', zh: '行为' },
    items: [
      { key: 'language', kind: 'text', title: { en: 'Reply language', zh: '回复语言' }, detail: { en: 'e.g. chinese, japanese; empty leaves it to Claude Code', zh: '例如 chinese、japanese；留空则由 Claude Code 决定' } },
      { key: 'askUserQuestionTimeout', kind: 'choice', mark: 'no', title: { en: 'Unanswered questions', zh: '未回答的问题' }, detail: { en: 'How long a question waits before Claude goes on. Question cards are not supported yet', zh: '问题等待多久后 Claude 继续。暂不支持问题卡片' }, def: { en: 'Default (wait)', zh: '默认（等待）' },
        options: [['60s', 'after 60 s', '60 秒后'], ['5m', 'after 5 min', '5 分钟后'], ['10m', 'after 10 min', '10 分钟后'], ['never', 'wait', '一直等待']] },
      { key: 'bashOutputMaxChars', kind: 'number', title: { en: 'Command output limit', zh: '命令输出上限' }, detail: { en: "How much of a command's output reaches Claude; beyond it only the head and tail are kept", zh: '命令输出有多少交给 Claude；超出部分只保留开头和结尾' }, def: { en: 'Default (16K)', zh: '默认（16K）' },
        options: [10000, 30000, 60000, 100000, 128000].map((n) => [n, n / 1000 + 'K chars', n / 1000 + 'K 字符']) },
      { key: 'toolSearch', kind: 'toggle', title: { en: 'Tool search', zh: '工具搜索' }, detail: { en: 'Describe tools only when looked for. This version has only 7 tools, so it matters little', zh: '只在查找时才描述工具。此版本只有 7 个工具，影响不大' } },
    ],
  },
  {
    name: { en: 'Git', zh: 'Git' },
    items: [
      { key: 'attribution', kind: 'false', title: { en: 'Commit and PR attribution', zh: '提交和 PR 署名' }, detail: { en: 'Claude Code signs commit messages and PR descriptions by default', zh: 'Claude Code 默认在提交信息和 PR 描述中署名' }, def: { en: 'Default (signed)', zh: '默认（署名）' }, options: [['false', 'unsigned', '不署名']] },
      { key: 'includeGitInstructions', kind: 'toggle', title: { en: 'Built-in commit and PR instructions', zh: '内置提交和 PR 说明' }, detail: { en: 'How to commit and open PRs, in the system prompt', zh: '系统提示中关于如何提交和开 PR 的说明' } },
    ],
  },
];

const ccLang = () => (LANG === 'zh' ? 'zh' : 'en');
const ccText = (texts) => (texts ? texts[ccLang()] : '');

// The fallback models as typed: split at commas (also "，") and white space, at most five.
function readModels(text) {
  const names = String(text).split(/[,，\s]+/).filter(Boolean);
  return names.length ? names.slice(0, 5) : null;
}

function ccValue(item, raw) {
  const text = String(raw).trim();
  if (item.kind === 'list') return readModels(text);
  if (text === '') return null;
  if (item.kind === 'toggle') return text === 'true';
  if (item.kind === 'number') return Number(text);
  if (item.kind === 'false') return false;
  return text;
}

function ccShown(item) {
  const value = ccValues[item.key];
  if (item.kind === 'list') return Array.isArray(value) ? value.join(', ') : '';
  if (value === undefined || value === null) return '';
  return String(value);
}

function ccSave(item, value) {
  ccSaving = true;
  settingsError = '';
  send({ t: 'settings_set', values: { [item.key]: value } }, () => {
    ccSaving = false;
  });
  renderSettings();
}

function ccControl(item) {
  if (item.kind === 'list' || item.kind === 'text') {
    const field = keepField(el('input', 'cctext'), 'cc.' + item.key, ccTyped[item.key] !== undefined ? ccTyped[item.key] : ccShown(item));
    if (item.ph) field.placeholder = ccText(item.ph);
    field.disabled = ccSaving;
    field.addEventListener('input', () => {
      ccTyped[item.key] = field.value;
    });
    field.addEventListener('change', () => {
      delete ccTyped[item.key];
      ccSave(item, ccValue(item, field.value));
    });
    return field;
  }
  let options;
  if (item.kind === 'toggle') options = [['', t('set.default')], ['true', t('set.on')], ['false', t('set.off')]];
  else options = [['', item.def ? ccText(item.def) : t('set.default')], ...item.options.map(([v, en, zh]) => [String(v), ccLang() === 'zh' ? zh : en])];
  const box = select(options, ccShown(item), (value) => ccSave(item, ccValue(item, value)));
  box.disabled = ccSaving;
  return box;
}

function ccDetail(item) {
  let detail = ccText(item.detail);
  if (item.mark === 'may') detail += '（' + t('cc.mayNot').replace(/[:：\s]+$/, '') + '）';
  return detail;
}

function claude(pane) {
  pane.appendChild(hint(t('cc.intro')));
  if (!online) {
    pane.appendChild(hint(t('cc.offline')));
    return;
  }
  if (!ccValues) {
    askOnce('settings_get', { t: 'settings_get' });
    pane.appendChild(hint('…'));
    return;
  }
  for (const group of CC_GROUPS) {
    const head = el('h3');
    head.textContent = ccText(group.name);
    pane.appendChild(head);
    if (group.tips) {
      const tips = el('ul', 'cctips');
      for (const tip of ccText(group.tips)) {
        const item = el('li');
        item.textContent = tip;
        tips.appendChild(item);
      }
      pane.appendChild(tips);
    }
    for (const item of group.items) pane.appendChild(row(ccText(item.title), ccDetail(item), ccControl(item)));
  }
}

// ---------- instructions ----------
function instructions(pane) {
  pane.appendChild(heading('inst.title'));
  pane.appendChild(hint(t('inst.d')));
  if (!online) {
    pane.appendChild(hint(t('cc.offline')));
    return;
  }
  if (instText === null) {
    askOnce('instructions_get', { t: 'instructions_get' });
    pane.appendChild(hint('…'));
    return;
  }
  const area = keepField(el('textarea', 'instructions'), 'inst.text', instText);
  area.placeholder = t('inst.ph');
  const acts = el('div', 'row');
  const save = button(t(instSaving ? 'set.saving' : 'inst.save'), 'primary', () => {
    instSaving = true;
    instNotice = '';
    instText = area.value;
    area.qvDrawn = area.value;
    send({ t: 'instructions_set', text: instText }, () => {
      instSaving = false;
    });
    renderSettings();
  });
  save.disabled = instSaving;
  acts.append(save, hint(instNotice, 'status-ok'));
  pane.append(area, acts);
}

// ---------- plugins ----------
function plugSend(msg, busy) {
  plugBusy = busy;
  settingsError = '';
  if (plugins) plugins.notice = '';
  send(msg, () => {
    plugBusy = '';
  });
  renderSettings();
}

function plugRow(plugin, action) {
  const box = el('div', 'setting plugrow');
  const what = el('div', 'what');
  const name = el('b');
  name.textContent = String(plugin.name || plugin.id || '') + (plugin.version ? ' v' + plugin.version : '');
  what.appendChild(name);
  const detail = plugin.description !== undefined ? String(plugin.description || '') : plugin.official ? '' : t('plug.other');
  if (detail) what.appendChild(hint(detail));
  box.append(what, action);
  return box;
}

function pluginsTab(pane) {
  pane.appendChild(heading('plug.title'));
  if (!online) {
    pane.appendChild(hint(t('cc.offline')));
    return;
  }
  pane.appendChild(hint(t('plug.hint')));
  if (!plugins) {
    if (!settingsError && !plugBusy) {
      plugBusy = 'list';
      send({ t: 'plugins_get', q: plugQ }, () => {
        plugBusy = '';
      });
    }
    if (!settingsError) pane.appendChild(hint('…'));
    return;
  }
  if (plugins.notice) pane.appendChild(hint(String(plugins.notice), 'status-ok'));
  pane.appendChild(subheading('plug.mine'));
  const installed = Array.isArray(plugins.installed) ? plugins.installed : [];
  if (!installed.length) pane.appendChild(hint(t('plug.none')));
  for (const plugin of installed) {
    const remove = button(t(plugBusy === plugin.id ? 'plug.working' : 'plug.remove'), 'ghost small', () => plugSend({ t: 'plugin_remove', id: plugin.id }, plugin.id));
    remove.disabled = Boolean(plugBusy) || !plugin.official;
    pane.appendChild(plugRow({ ...plugin, description: undefined }, remove));
  }
  pane.appendChild(subheading('plug.find'));
  const search = el('div', 'row');
  const field = keepField(el('input', 'grow'), 'plug.q', plugQ);
  field.placeholder = t('plug.search', { n: Number(plugins.total) || 0 });
  const go = () => {
    plugQ = field.value.trim();
    field.qvDrawn = field.value;
    plugSend({ t: 'plugins_get', q: plugQ }, 'list');
  };
  field.addEventListener('input', () => {
    plugQ = field.value;
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing && !plugBusy) go();
  });
  const goButton = button(t('plug.go'), 'ghost', go);
  goButton.disabled = Boolean(plugBusy);
  search.append(field, goButton);
  pane.appendChild(search);
  const found = Array.isArray(plugins.found) ? plugins.found : [];
  if (!found.length) pane.appendChild(hint(t('plug.nothing')));
  for (const plugin of found) {
    let action;
    if (plugin.installed) {
      action = button(t('plug.installed'), 'ghost small', () => {});
      action.disabled = true;
    } else {
      action = button(t(plugBusy === plugin.id ? 'plug.working' : 'plug.install'), 'small', () => plugSend({ t: 'plugin_install', id: plugin.id }, plugin.id));
      action.disabled = Boolean(plugBusy);
    }
    pane.appendChild(plugRow({ ...plugin, description: String(plugin.description || '') }, action));
  }
}

// ---------- usage ----------
function usage(pane) {
  pane.appendChild(heading('use.title'));
  if (!isRecord(lastUsage)) {
    pane.appendChild(hint(t('use.none')));
    return;
  }
  const periods = ['today', 'week', 'month'].map((p) => (isRecord(lastUsage[p]) ? lastUsage[p] : {}));
  const table = el('table', 'usage');
  const head = el('tr');
  head.appendChild(el('th'));
  for (const label of ['24 h', '7 d', '30 d']) {
    const cell = el('th');
    cell.textContent = label;
    head.appendChild(cell);
  }
  table.appendChild(head);
  const num = (v) => Number(v) || 0;
  const rows = [
    ['use.cost', (u) => usd(u.cost_usd)],
    ['use.requests', (u) => String(num(u.requests))],
    ['use.input', (u) => tk(num(u.input) + num(u.cache_write))],
    ['use.cacheRead', (u) => tk(u.cache_read)],
    ['use.output', (u) => tk(u.output)],
    ['use.hit', (u) => {
      const all = num(u.input) + num(u.cache_write) + num(u.cache_read);
      return all ? Math.round((100 * num(u.cache_read)) / all) + '%' : '—';
    }],
  ];
  for (const [key, cellText] of rows) {
    const line = el('tr');
    const label = el('td');
    label.textContent = t(key);
    line.appendChild(label);
    for (const period of periods) {
      const cell = el('td');
      cell.textContent = cellText(period);
      line.appendChild(cell);
    }
    table.appendChild(line);
  }
  if (lastUsage.budget_usd !== null && lastUsage.budget_usd !== undefined) {
    const line = el('tr');
    const label = el('td');
    label.textContent = t('use.budget');
    const cell = el('td');
    cell.colSpan = 3;
    cell.textContent = t('use.of', { a: usd(periods[0].cost_usd), b: usd(lastUsage.budget_usd) });
    line.append(label, cell);
    table.appendChild(line);
  }
  pane.appendChild(table);
  pane.appendChild(hint(t('use.hint')));
}
