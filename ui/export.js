// Conversation export: Markdown, a self-contained web page, the full record or the raw
// transcript, built from the stored history or from the transcript the server sends in parts,
// and saved where the owner picks or copied to the clipboard.
'use strict';

let exporting = null; // {session, events, fmt, done}: history pages of a short export
let fullJob = null; // {session, fmt, parts}: a full record coming in
let exportSettle = null; // settles the waits of the view while a short export runs
let exportWaits = null;

function exportButtonState() {
  const button = E('exportbtn');
  if (button) button.disabled = Boolean(exporting || fullJob);
}

// The conversation view asks for a conversation's history only once its short export is over:
// the export would otherwise take the view's page for its own and hold its records twice.
function exportSettled(id) {
  return exporting && exporting.session === id && exportWaits ? exportWaits : Promise.resolve();
}

function endShortExport() {
  exporting = null;
  if (exportSettle) exportSettle();
  exportSettle = null;
  exportWaits = null;
  exportButtonState();
}

// ---------- texts ----------
function fileName(title) {
  const cleaned = String(title === undefined || title === null ? '' : title)
    .replace(/[\\/:*?"<>|\n\r\t]+/g, ' ').trim().slice(0, 80);
  return cleaned || 'conversation';
}

// The runs of white space an inline code span folds into one blank: all but a lone blank, which
// it keeps as it is (fewer runs to replace than every run of white space).
const LOOSE_SPACE = /[^\S ]\s*| \s+/g;
// What an inline code span changes: white space to fold, or a backtick.
const CODE_CHANGES = /[^\S ]| {2}|`/;

function inlineCode(text) {
  const raw = String(text);
  if (!CODE_CHANGES.test(raw)) return '`' + raw + '`';
  const flat = raw.replace(LOOSE_SPACE, ' ');
  return flat.includes('`') ? '`` ' + flat + ' ``' : '`' + flat + '`';
}

// The locale's date and time of a record. Formatting each heading anew costs more than the rest
// of the export together, so the locale's form is learnt once a local day, the zone's offset once
// a minute (offsets change only on whole minutes), and the clock time is put into the form.
let exportTimeFormat = null;
let timeLocale = '';
const dayForms = new Map();
const minuteOffsets = new Map();

function localSecondsOf(seconds) {
  const minute = Math.floor(seconds / 60);
  let offset = minuteOffsets.get(minute);
  if (offset === undefined) {
    offset = -new Date(minute * 60000).getTimezoneOffset() * 60;
    if (minuteOffsets.size > 100000) minuteOffsets.clear();
    minuteOffsets.set(minute, offset);
  }
  return seconds + offset;
}

function exportTime(seconds) {
  const at = Math.floor(Number(seconds));
  if (!Number.isFinite(at)) return '';
  if (!exportTimeFormat || timeLocale !== locale()) {
    timeLocale = locale();
    exportTimeFormat = new Intl.DateTimeFormat(timeLocale, { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    dayForms.clear();
  }
  const local = localSecondsOf(at);
  const day = Math.floor(local / 86400);
  let form = dayForms.get(day);
  if (!form) {
    form = exportTimeFormat.formatToParts(new Date(at * 1000)).map((part) => (part.type === 'hour' || part.type === 'minute' || part.type === 'second' ? part.type : part.value));
    if (dayForms.size > 400) dayForms.clear();
    dayForms.set(day, form);
  }
  const clock = local - day * 86400;
  const two = (n) => (n < 10 ? '0' + n : String(n));
  const hour = two(Math.floor(clock / 3600));
  const minute = two(Math.floor(clock / 60) % 60);
  const second = two(clock % 60);
  let text = '';
  for (const piece of form) text += piece === 'hour' ? hour : piece === 'minute' ? minute : piece === 'second' ? second : piece;
  return text;
}

function metaItems(conv, extra) {
  const items = [];
  if (conv && conv.folder) items.push(t('export.folder', { f: conv.folder }));
  items.push(t('export.at', { t: new Date().toLocaleString(locale()) }));
  if (extra) items.push(extra);
  return items;
}

function stepLabel(text) {
  return typeof toolLine === 'function' ? toolLine(text) : String(text);
}

// A call of one text field that an inline code span takes as it is: not empty, no blank at
// either end nor two in a row, no other white space, no backtick. Nearly every call has this form
// (it is a case of the one toolCall reads first), and its step line is the label's text around
// the field's text. PLAIN_FIELD_END reads the part past the call's head (its text up to the
// field's text); the whole call is a head followed by that part.
const PLAIN_FIELD_END = /(?! )(?:[^"\\\x00-\x1f\s`]| (?! |"))+"\}\)$/y;
const PLAIN_ONE_FIELD_CALL = new RegExp(String.raw`^[A-Za-z0-9_-]+\(\{"[^"\\\x00-\x1f]*":"` + PLAIN_FIELD_END.source);

// The ends of the step line of such a call, by its head: the line's start with the label's text
// before the fill, and the text after it with the closing backtick. Null when the label is
// another shape, its text holds what the span changes, or no single mark.
function oneFieldEnds(head) {
  const open = head.indexOf('(');
  const label = oneFieldLabel(head.slice(0, open), head.slice(open + 3, head.length - 3));
  if (!label) return null;
  const cut = textCut(label[0], label[1]);
  if (cut.pieces.length !== 2 || cut.pieces.some((piece) => CODE_CHANGES.test(piece))) return null;
  return ['- 🔧 `' + cut.pieces[0], cut.pieces[1] + '`'];
}

// What one export learns of its calls' labels: the heads of plain calls met so far with the ends
// of their lines, and per cut whether its pieces are plain. A conversation calls a few tools
// with the same fields again and again, so a call is compared with the heads it knows: that
// costs less than finding its head and cutting it out. Past HEADS_KEPT heads, calls of others
// take the general way.
const HEADS_KEPT = 32;

function stepForms() {
  return { heads: [], ends: [], cuts: new Map() };
}

// Whether a call's text past a plain call's head is what PLAIN_FIELD_END takes. Nearly every
// field is ASCII, read here one character at a time; a field with any other character is left to
// PLAIN_FIELD_END itself, which knows what else counts as white space.
function plainFieldEnd(text, start) {
  const end = text.length - 3;
  if (end <= start || text.charCodeAt(start) === 32) return false;
  for (let at = start; at < end; at += 1) {
    const code = text.charCodeAt(at);
    if (code > 32 && code < 127) {
      // A quote, a backslash or a backtick.
      if (code === 34 || code === 92 || code === 96) return false;
    } else if (code === 32) {
      // A blank neither ends the field nor meets another.
      const next = text.charCodeAt(at + 1);
      if (next === 32 || next === 34) return false;
    } else if (code < 32) {
      return false;
    } else {
      PLAIN_FIELD_END.lastIndex = start;
      return PLAIN_FIELD_END.test(text);
    }
  }
  return text.charCodeAt(end) === 34 && text.charCodeAt(end + 1) === 125 && text.charCodeAt(end + 2) === 41;
}

// The place of the call's head among the heads an export knows, learning it when the call is the
// first plain call of its tool and field; -1 for a call of no known head.
function headAt(text, forms) {
  const heads = forms.heads;
  for (let at = 0; at < heads.length; at += 1) if (text.startsWith(heads[at])) return at;
  if (heads.length >= HEADS_KEPT || typeof oneFieldLabel !== 'function' || !PLAIN_ONE_FIELD_CALL.test(text)) return -1;
  const cut = text.indexOf('"', text.indexOf('(') + 3) + 3;
  // A head is compared with thousands of calls: kept as a string of its own, which compares
  // faster than a part of the first call's text.
  heads.push(text.slice(0, cut).split('').join(''));
  forms.ends.push(oneFieldEnds(heads[heads.length - 1]));
  return heads.length - 1;
}

// The step line of a call, pushed onto the pieces of an export's text. A plain call whose head
// has ends is three pieces, those ends around its field's text: never read into a call object
// nor a label, nor made a line of its own for the join to copy again. Any other call is its line.
function pushCallStep(out, text, forms) {
  const at = headAt(text, forms);
  if (at >= 0) {
    const ends = forms.ends[at];
    const start = forms.heads[at].length;
    if (ends !== null && plainFieldEnd(text, start)) {
      out.push(ends[0], text.slice(start, text.length - 3), ends[1]);
      return;
    }
  }
  out.push(callLine(text, forms));
}

// The Markdown line of a call that is not a plain one. Most labels are one text with one fill;
// when neither the text's pieces nor the fill hold anything an inline code span changes, and the
// fill neither starts nor ends with a blank (two blanks could meet around it), the label is the
// span's content as it is: the line is put together from the pieces, with no label made to be
// read again.
function callLine(text, forms) {
  const call = typeof toolWords === 'function' ? toolCall(text) : null;
  if (!call) return `- 🔧 ${inlineCode(stepLabel(text))}`;
  const words = toolWords(call);
  const vars = typeof words === 'string' ? null : words[1];
  const names = vars ? Object.keys(vars) : [];
  if (names.length === 1) {
    const value = String(vars[names[0]]);
    const cut = textCut(words[0], names[0]);
    let clean = forms.cuts.get(cut);
    if (clean === undefined) {
      clean = !cut.pieces.some((piece) => CODE_CHANGES.test(piece));
      forms.cuts.set(cut, clean);
    }
    const edge = value.charCodeAt(0) === 32 || value.charCodeAt(value.length - 1) === 32;
    if (clean && value && !edge && !CODE_CHANGES.test(value)) return '- 🔧 `' + joinCut(cut.pieces, value) + '`';
  }
  return `- 🔧 ${inlineCode(wordsText(words))}`;
}

function answerWords(v) {
  if (v.stopped) return t('q.stopped');
  if (v.typed) return t('q.typed');
  if (Object.prototype.hasOwnProperty.call(v, 'approve')) {
    const said = v.approve ? t('plan.approved') : t('plan.sentBack');
    return v.feedback ? `${said}：${v.feedback}` : said;
  }
  const answers = isRecord(v.answers) ? Object.values(v.answers) : Array.isArray(v.answers) ? v.answers : [];
  return t('q.answered') + answers.map(String).join('；');
}

const SPEAKERS = { user: 'you', attach: 'you', text: 'claude', tool_call: 'claude', question: 'claude', plan: 'claude' };
// Step lines a blank line apart, once runs of blank lines are one: what the export's own steps
// leave loose (an empty record between two) and lines of other texts that read as steps.
const STEP_LINE = /^((?:- 🔧|  - ⚠️).*)\n\n(?=- 🔧|  - ⚠️)/gm;

// The text of an export from its pieces (see toMarkdown). `tidy` says that no line can make a
// run of three line feeds or a loose step, so the passes over the whole text would change
// nothing. Then (no piece of a tidy line is a bare line feed), when the last line that is not
// blank ends in no white space, the text is the pieces up to it and one line feed: the join
// writes it whole, where trimming the joined text would leave a text in pieces that the reader
// of an export of thousands of lines copies once more. The passes and the trimming take the line
// feed after the last line as one blank more.
function finishText(out, tidy) {
  if (tidy) {
    let end = out.length;
    while (end > 0 && (out[end - 1] === '\n\n' || out[end - 1] === '\n')) end -= 1;
    const last = end > 0 ? out[end - 1] : '';
    if (last !== '' && !/\s/.test(last.charAt(last.length - 1))) {
      out.length = end;
      out.push('\n');
      return out.join('');
    }
  }
  const text = out.join('');
  return (tidy ? text : text.replace(/\n{3,}/g, '\n\n').replace(STEP_LINE, '$1\n')).trimEnd() + '\n';
}

// Three line feeds in a row, or the start of a step line.
const UNTIDY = /\n\n\n|- 🔧|  - ⚠️/;

// A line of the conversation's own words that is not empty, neither starts nor ends with a line
// feed, holds no three in a row and nothing that reads as a step. Between such lines, blank ones
// and headings, the export's own step lines (one line each, tight where they follow each other)
// leave the passes of finishText nothing to do. One scan looks for the three at once.
function tidyLine(line) {
  return line !== '' && line.charCodeAt(0) !== 10 && line.charCodeAt(line.length - 1) !== 10 && !UNTIDY.test(line);
}

// The text is written as its pieces in order, joined as they are: a line ends in a piece of its
// own, '\n', or '\n\n' when a blank line follows it. Besides a step line in three pieces, a
// heading with a time is two: the speaker's part, the same in every heading, and the time.
function toMarkdown(title, conv, events) {
  const out = [`# ${title}`, '\n\n', `> ${metaItems(conv).join(' · ')}`, '\n\n'];
  const names = { you: t('export.you'), claude: t('export.claude') };
  const timed = { you: `## ${names.you} · `, claude: `## ${names.claude} · ` };
  const forms = stepForms();
  // Records of the rarer kinds write lines of several shapes: they take the whole passes.
  let tidy = tidyLine(out[0]) && tidyLine(out[2]) && tidyLine(names.you) && tidyLine(names.claude);
  let speaker = null;
  // Where the blank line after the last step ends while nothing came after it. A step that
  // follows at once ends the last one's line there, so steps in a row are written as one tight
  // list and the pass over the whole text only meets what other records and texts leave loose.
  let stepEnd = -1;
  for (const record of events) {
    const kind = record.kind;
    const text = record.text === undefined || record.text === null ? '' : String(record.text);
    let json = null;
    if (kind === 'question' || kind === 'plan' || kind === 'answer') {
      json = parseJson(text);
      if (!isRecord(json)) continue;
    }
    const who = SPEAKERS[kind];
    if (who && who !== speaker) {
      speaker = who;
      if (record.at) out.push(timed[who], exportTime(record.at), '\n\n');
      else out.push(`## ${names[who]}`, '\n\n');
    }
    switch (kind) {
      case 'user': case 'text':
        if (tidy && !tidyLine(text)) tidy = false;
        out.push(text, '\n\n');
        break;
      case 'attach': tidy = false; out.push(`_${t('attach.note', { n: text })}_`, '\n\n'); break;
      // A step is one line: its label is flattened onto it.
      case 'tool_call': case 'tool_error':
        if (stepEnd === out.length) out[stepEnd - 1] = '\n';
        if (kind === 'tool_call') pushCallStep(out, text, forms);
        else out.push(`  - ⚠️ ${inlineCode(text.slice(0, 300))}`);
        out.push('\n\n');
        stepEnd = out.length;
        break;
      case 'question':
        tidy = false;
        for (const q of Array.isArray(json.questions) ? json.questions.filter(isRecord) : []) {
          out.push(`**${t('q.question')}：** ${q.question === undefined ? '' : q.question}`, '\n\n');
          for (const option of Array.isArray(q.options) ? q.options.filter(isRecord) : []) {
            out.push(`- ${option.label === undefined ? '' : option.label}${option.description ? ' — ' + option.description : ''}`, '\n');
          }
          out.push('\n');
        }
        break;
      case 'plan': tidy = false; out.push(`**${t('plan.title')}**`, '\n\n', String(json.plan === undefined ? '' : json.plan), '\n\n'); break;
      case 'answer': tidy = false; out.push(`> ${answerWords(json)}`, '\n\n'); break;
      case 'compaction': tidy = false; out.push(`_${t('chat.compacted')}_`, '\n\n'); break;
      case 'error': case 'budget': case 'locked': tidy = false; out.push(`> ⚠️ ${serverText(text)}`, '\n\n'); break;
      default: break;
    }
  }
  return finishText(out, tidy);
}

// ---------- the web page ----------
const PAGE_STYLE = `:root{color-scheme:light dark;--bg:#fff;--fg:#1b1a18;--muted:#6b6760;--bubble:#f1efe9;--line:#e3e0d8;--code:#f6f5f1;--accent:#c25a1c;--err:#b42318}
@media (prefers-color-scheme:dark){:root{--bg:#1c1b19;--fg:#ece9e2;--muted:#a19d95;--bubble:#2b2a27;--line:#3a3834;--code:#252422;--accent:#f0873f;--err:#f97066}}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.65 system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:820px;margin:0 auto;padding:32px 20px 60px}
h1{font-size:24px;margin:0 0 6px}.meta{color:var(--muted);font-size:13px;margin:0 0 24px}
.m{margin:14px 0;overflow-wrap:anywhere}.m.user{background:var(--bubble);border-radius:14px;padding:10px 14px;margin-left:15%;white-space:pre-wrap}
.m.user time{display:block;color:var(--muted);font-size:12px}.note,.m.note{background:none;color:var(--muted);font-style:italic;padding:0}
code,pre{font:13px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace}code{background:var(--code);border-radius:4px;padding:1px 4px}
pre{background:var(--code);border:1px solid var(--line);border-radius:10px;padding:10px 12px;overflow-x:auto;position:relative}
pre code{background:none;padding:0}pre[data-lang]::before,pre code[data-lang]::before{content:attr(data-lang);display:block;font-variant:small-caps;color:var(--muted);font-size:11px}
table{border-collapse:collapse;margin:8px 0}th,td{border:1px solid var(--line);padding:4px 8px}th{background:var(--code)}
ul,ol{padding-left:24px}li{margin:2px 0}blockquote{border-left:3px solid var(--line);margin:8px 0;padding:0 12px;color:var(--muted)}
h2,h3,h4{margin:16px 0 6px;line-height:1.3}
.steps{list-style:none;padding:0;margin:6px 0;font-size:12.5px;color:var(--muted)}.steps li.err{color:var(--err)}
.sys{text-align:center;color:var(--muted);font-size:13px}.sys.err{color:var(--err)}a{color:var(--accent)}`;

const escapeText = (text) => escHtml(text === undefined || text === null ? '' : text);

function answerHtml(text) {
  if (typeof md === 'function') {
    // The page's renderer builds nodes; the exported page is their markup.
    const holder = document.createElement('div');
    holder.appendChild(md(text));
    return safeLinks(holder.innerHTML);
  }
  return `<p>${escapeText(text).replace(/\n/g, '<br>')}</p>`;
}

// Links of the exported page lead only to web pages or mail; anything else loses its address.
function safeLinks(html) {
  if (!/<a\b|\ssrc=|\son[a-z]+=|<script|<iframe|<object|<embed|<form/i.test(html)) return html;
  const holder = document.createElement('template');
  holder.innerHTML = html;
  for (const node of holder.content.querySelectorAll('script, iframe, object, embed, form')) node.remove();
  for (const node of holder.content.querySelectorAll('*')) {
    for (const attr of Array.from(node.attributes)) {
      if (/^on/i.test(attr.name)) node.removeAttribute(attr.name);
    }
  }
  for (const link of holder.content.querySelectorAll('[href], [src]')) {
    for (const name of ['href', 'src']) {
      const value = link.getAttribute(name);
      if (value !== null && !/^(https?:|mailto:)/i.test(value.trim()) && !(name === 'src' && /^data:image\/(png|jpeg|gif|webp);/i.test(value))) {
        link.removeAttribute(name);
      }
    }
  }
  return holder.innerHTML;
}

function toHtml(title, conv, events) {
  const items = [];
  let steps = null;
  const closeSteps = () => {
    if (steps) items.push(`<ul class="steps">${steps.join('')}</ul>`);
    steps = null;
  };
  for (const record of events) {
    const kind = record.kind;
    const text = record.text === undefined || record.text === null ? '' : String(record.text);
    if (kind === 'tool_call' || kind === 'tool_error') {
      steps = steps || [];
      steps.push(kind === 'tool_call'
        ? `<li>🔧 <code>${escapeText(stepLabel(text))}</code></li>`
        : `<li class="err">⚠️ <code>${escapeText(text.slice(0, 300))}</code></li>`);
      continue;
    }
    closeSteps();
    let json = null;
    if (kind === 'question' || kind === 'plan' || kind === 'answer') {
      json = parseJson(text);
      if (!isRecord(json)) continue;
    }
    switch (kind) {
      case 'user':
        items.push(`<div class="m user">${escapeText(text)}${record.at ? `<time>${escapeText(exportTime(record.at))}</time>` : ''}</div>`);
        break;
      case 'attach': items.push(`<div class="m user note">${escapeText(t('attach.note', { n: text }))}</div>`); break;
      case 'text': items.push(`<div class="m ai">${answerHtml(text)}</div>`); break;
      case 'question':
        for (const q of Array.isArray(json.questions) ? json.questions.filter(isRecord) : []) {
          const options = (Array.isArray(q.options) ? q.options.filter(isRecord) : [])
            .map((o) => `<li>${escapeText(o.label)}${o.description ? ' — ' + escapeText(o.description) : ''}</li>`).join('');
          items.push(`<div class="m ai"><b>${escapeText(t('q.question'))}：</b>${escapeText(q.question)}<ul>${options}</ul></div>`);
        }
        break;
      case 'plan': items.push(`<div class="m ai"><b>${escapeText(t('plan.title'))}</b>${answerHtml(String(json.plan === undefined ? '' : json.plan))}</div>`); break;
      case 'answer': items.push(`<div class="m user note">${escapeText(answerWords(json))}</div>`); break;
      case 'compaction': items.push(`<p class="sys">${escapeText(t('chat.compacted'))}</p>`); break;
      case 'error': case 'budget': case 'locked': items.push(`<p class="sys err">⚠️ ${escapeText(serverText(text))}</p>`); break;
      default: break;
    }
  }
  closeSteps();
  const lang = typeof LANG === 'string' && LANG ? LANG : 'zh';
  return '<!doctype html>\n'
    + `<html lang="${escapeText(lang)}">\n<head>\n<meta charset="utf-8">\n`
    + '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'; img-src data: https:">\n'
    + '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
    + `<title>${escapeText(title)}</title>\n<style>\n${PAGE_STYLE}\n</style>\n</head>\n<body>\n<main>\n`
    + `<h1>${escapeText(title)}</h1>\n<p class="meta">${escapeText(metaItems(conv).join(' · '))}</p>\n`
    + items.join('\n')
    + '\n</main>\n</body>\n</html>\n';
}

// ---------- the full record ----------
function fenced(text, lang) {
  const body = String(text);
  let longest = 0;
  for (const run of body.match(/`+/g) || []) longest = Math.max(longest, run.length);
  const fence = '`'.repeat(Math.max(3, longest + 1));
  return `${fence}${lang || ''}\n${body}\n${fence}`;
}

function fold(summary, body) {
  return `<details><summary>${escHtml(summary)}</summary>\n\n${body}\n\n</details>`;
}

function resultText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return content === undefined || content === null ? '' : JSON.stringify(content);
  return content.map((item) => (isRecord(item) && item.type === 'text' ? String(item.text === undefined ? '' : item.text)
    : `[${isRecord(item) ? item.type : typeof item}]`)).join('\n');
}

function fullMarkdown(title, conv, jsonl) {
  const out = [`# ${title}`, '', `> ${metaItems(conv, t('export.fullNote')).join(' · ')}`, ''];
  let speaker = null;
  const heading = (who, side, time) => {
    const key = `${side ? 'side:' : ''}${who}`;
    if (key === speaker) return;
    speaker = key;
    out.push(`## ${side ? '🧩 ' : ''}${who === 'you' ? t('export.you') : t('export.claude')}${time ? ' · ' + time : ''}`, '');
  };
  for (const raw of String(jsonl).split('\n')) {
    const entry = parseJson(raw);
    if (!isRecord(entry) || entry.isMeta || (entry.type !== 'user' && entry.type !== 'assistant') || !isRecord(entry.message)) continue;
    const stamp = typeof entry.timestamp === 'string' ? entry.timestamp : '';
    const time = stamp && !Number.isNaN(Date.parse(stamp)) ? new Date(stamp).toLocaleString(locale()) : '';
    const who = entry.type === 'user' ? 'you' : 'claude';
    const side = Boolean(entry.isSidechain);
    const content = entry.message.content;
    if (typeof content === 'string') {
      if (content.trim()) {
        heading(who, side, time);
        out.push(content, '');
      }
      continue;
    }
    for (const block of Array.isArray(content) ? content.filter(isRecord) : []) {
      if (block.type === 'text' && String(block.text || '').trim()) {
        heading(who, side, time);
        out.push(String(block.text), '');
      } else if (block.type === 'thinking' && String(block.thinking || '').trim()) {
        heading('claude', side, time);
        out.push(fold(`💭 ${t('export.thinking')}`, String(block.thinking)), '');
      } else if (block.type === 'tool_use') {
        heading('claude', side, time);
        out.push(`**🔧 ${block.name === undefined ? '' : block.name}**`, '', fenced(JSON.stringify(block.input === undefined ? null : block.input, null, 2), 'json'), '');
      } else if (block.type === 'tool_result') {
        heading('claude', side, time);
        out.push(fold(`${block.is_error ? '⚠️ ' : '📄 '}${t('export.result')}`, fenced(resultText(block.content), '')), '');
      } else if (block.type === 'image') {
        heading(who, side, time);
        out.push('_[image]_', '');
      }
    }
  }
  return out.join('\n').replace(/\n{3,}/g, '\n\n').trimEnd() + '\n';
}

// ---------- running an export ----------
function exportConv(session) {
  const conv = sessions.find((s) => isRecord(s) && s.id === session) || {};
  const title = typeof conv.title === 'string' && conv.title ? conv.title : t('conv.untitled');
  return { conv, title };
}

async function exportDeliver(name, text, fmt) {
  try {
    if (fmt === 'copy') {
      await navigator.clipboard.writeText(text);
      addNote(t('export.copied'));
      return;
    }
    const path = await invoke('save_text', { name, text });
    if (typeof path === 'string' && path) addNote(t('export.saved', { p: path }));
  } catch (error) {
    addNote(t('export.failed', { err: String(error && error.message ? error.message : error) }), 'note err');
  }
}

async function chooseExport() {
  if (!current || exporting) return;
  const help = el('p', 'sd');
  help.textContent = t('export.help');
  const fmt = await dialog(t('export.fmt'), help, [
    ['Markdown', 'primary', 'md'], [t('export.html'), 'ghost', 'html'], [t('export.full'), 'ghost', 'full'],
    [t('export.raw'), 'ghost', 'raw'], [t('export.copy'), 'ghost', 'copy'], [t('rewind.cancel'), 'ghost', null],
  ]);
  const session = current;
  if (!fmt || !session) return;
  if (fmt === 'full' || fmt === 'raw') {
    if (fullJob) return;
    fullJob = { session, fmt, parts: [] };
    exportButtonState();
    sendMsg({ t: 'chat_transcript', session }).catch((error) => transcriptFailed(session, String(error)));
    return;
  }
  if (exporting) return;
  exporting = { session, events: [], fmt };
  exportWaits = new Promise((resolve) => {
    exportSettle = resolve;
  });
  exportButtonState();
  sendMsg({ t: 'chat_export', session }).catch((error) => exportFailed(session, String(error)));
}

function exportPage(v) {
  if (!exporting || v.session !== exporting.session) return false;
  const page = Array.isArray(v.events) ? v.events.filter(isRecord) : [];
  exporting.events = page.concat(exporting.events);
  if (v.more && page.length) return true;
  const job = exporting;
  endShortExport();
  const { conv, title } = exportConv(job.session);
  if (job.fmt === 'html') exportDeliver(fileName(title) + '.html', toHtml(title, conv, job.events), 'html');
  else exportDeliver(fileName(title) + '.md', toMarkdown(title, conv, job.events), job.fmt);
  return true;
}

function exportFailed(session, err) {
  if (!exporting || session !== exporting.session) return false;
  endShortExport();
  addNote(t('export.failed', { err: serverText(String(err)) }), 'note err');
  return true;
}

function transcriptPart(v) {
  if (!fullJob || v.session !== fullJob.session) return false;
  fullJob.parts.push(v.text === undefined || v.text === null ? '' : String(v.text));
  if (!v.done) return true;
  const job = fullJob;
  fullJob = null;
  exportButtonState();
  const raw = job.parts.join('');
  const { conv, title } = exportConv(job.session);
  if (job.fmt === 'raw') exportDeliver(fileName(title) + '.jsonl', raw, 'raw');
  else exportDeliver(fileName(title) + t('export.fullSuffix') + '.md', fullMarkdown(title, conv, raw), 'full');
  return true;
}

function transcriptFailed(session, err) {
  if (!fullJob || session !== fullJob.session) return false;
  fullJob = null;
  exportButtonState();
  addNote(t('export.failed', { err: serverText(String(err)) }), 'note err');
  return true;
}

atStart(() => {
  const button = E('exportbtn');
  if (button) button.addEventListener('click', () => chooseExport());
});

provideHook('exportPage', exportPage);
provideHook('exportFailed', exportFailed);
provideHook('exportSettled', exportSettled);
provideHook('transcriptPart', transcriptPart);
provideHook('transcriptFailed', transcriptFailed);
