// The conversation's text: the state the conversation screens share and the light Markdown of
// the assistant's answers (code blocks, tables, inline marks, file paths, code colouring).
//
// Everything the server, the assistant or a tool wrote reaches the page as text: Markdown is
// turned into DOM nodes of a fixed set of elements, classes and data attributes, and never into
// markup that the browser would parse.
'use strict';

// ---------- state of the open conversation ----------
// `current` and `sessions` are declared with the shared page state (shell.js).
let wantNew = false; // this page asked for a new conversation
let turn = null; // the turn being drawn
let convStats = { turns: 0, steps: 0, tokens: 0, cost: 0, up: 0, down: 0, context: 0 };
let sink = null; // while an older history page is drawn: the detached container it goes into
const mcpOffSaid = new Set(); // local MCP servers already reported as off during this page's life
let oldestId = null; // the first loaded record of the open conversation
let follow = true; // the view keeps to the bottom

const CTX_WARN = 80000;
const CTX_HIGH = 130000;
const EDITORS = { vscode: 'VS Code', cursor: 'Cursor', windsurf: 'Windsurf', jetbrains: 'JetBrains', system: null };
const PATH_EXT = new Set(('rs js ts tsx jsx mjs py md json toml yaml yml html css scss sh cs cpp cc c h hpp java go rb txt csv xml sql ' +
  'swift kt m mm php vue svelte lock env cfg ini conf plist gradle unity prefab asset meta').split(' '));
const KEYWORDS = new Set(('as async await break case catch class const continue def default del do elif else enum export extends ' +
  'false final finally fn for foreach from func function go if impl import in interface is let match mod mut new nil none not ' +
  'null or package pass private protected pub public raise return self static struct super switch this throw throws trait true ' +
  'try type typeof use using var void where while with yield and echo fi then esac done select insert update delete create ' +
  'table into values join on group by order limit namespace override virtual readonly int float double bool string char long ' +
  'short unsigned').split(' '));
const KEYWORD_CASED = ['True', 'False', 'None', 'SELECT', 'FROM', 'WHERE'];
const HIGHLIGHT_MAX = 20000;

function msgsEl() {
  return E('msgs');
}

// ---------- small node builders ----------
function textNode(text) {
  return document.createTextNode(String(text));
}

function node(tag, cls, children) {
  const made = document.createElement(tag);
  if (cls) made.className = cls;
  if (children !== undefined) made.append(...(Array.isArray(children) ? children : [children]));
  return made;
}

// The child element of `parent` with the class `cls`, or null: a message or a block has a
// handful of children, cheaper to walk than to match a selector against.
function childWith(parent, cls) {
  for (let child = parent.firstElementChild; child; child = child.nextElementSibling) {
    if (child.classList.contains(cls)) return child;
  }
  return null;
}

function textEl(tag, cls, text) {
  const made = el(tag, cls);
  made.textContent = text === undefined || text === null ? '' : String(text);
  return made;
}

// ---------- Markdown ----------
// An answer as nodes, appended to `into` (a new fragment when not given): odd pieces between
// runs of three backticks are code blocks (an unfinished last block too), the rest goes through
// the line rules. Every builder below appends straight into the node that holds its output: a
// history page draws thousands of answers, and lists of nodes moved from fragment to fragment
// cost more than the nodes.
function md(text, into) {
  const fragment = into || document.createDocumentFragment();
  const pieces = String(text === undefined || text === null ? '' : text).split('```');
  const last = pieces.length - 1;
  for (let index = 0; index <= last; index += 1) {
    const piece = pieces[index];
    if (index % 2 === 1) {
      fragment.appendChild(codeBlock(piece));
      continue;
    }
    let part = piece;
    if (index > 0 && part.startsWith('\n')) part = part.slice(1);
    if (index < last && part.endsWith('\n')) part = part.slice(0, -1);
    tables(part, fragment);
  }
  return fragment;
}

const LANG_LINE = /^[A-Za-z0-9_+#-]+$/;

function codeBlock(piece) {
  const breakAt = piece.indexOf('\n');
  const first = breakAt >= 0 ? piece.slice(0, breakAt) : piece;
  let lang = '';
  let code = piece;
  if (breakAt >= 0 && LANG_LINE.test(first)) {
    lang = first.toLowerCase();
    code = piece.slice(breakAt + 1);
  } else if (breakAt === 0) {
    code = piece.slice(1);
  }
  if (code.endsWith('\n')) code = code.slice(0, -1);
  const pre = document.createElement('pre');
  if (lang) pre.setAttribute('data-lang', lang);
  pre.appendChild(highlight(code, lang, document.createElement('code')));
  return pre;
}

const TABLE_RULE = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;
const HR_LINE = /^\s*([-*_])(?:\s*\1){2,}\s*$/;
const QUOTE_LINE = /^>\s?(.*)$/;
const TASK_ITEM = /^(\s*[-*+]\s+)\[([ xX])\]\s/;
const LIST_ITEM = /^(\s*)([-*+]|\d+[.)])\s+(.*)$/;
const HEADING = /^#{1,6}\s+(.*)$/;
// The first character other than white space of a line that may be a rule, a quote, a list item
// or a heading; any other line is text, without the tests of those rules.
const LINE_MARK = /^\s*[-*_>+#\d]/;

function tableRow(line, tag) {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|')) body = body.slice(0, -1);
  const row = document.createElement('tr');
  for (const cell of body.split('|')) row.appendChild(inline(cell.trim(), document.createElement(tag)));
  return row;
}

// Only line breaks: what a table drops before itself.
const BREAKS_ONLY = /^\n*$/;

// The line rules, drawn into `into` (a new fragment when not given); the output keeps line
// breaks as text.
function tables(text, into) {
  const box = into || document.createDocumentFragment();
  const start = box.lastChild; // what was there before stays
  const lines = String(text).split('\n');
  const last = lines.length - 1;
  for (let i = 0; i < lines.length; i += 1) {
    let line = lines[i];
    if (i < last && line.includes('|') && TABLE_RULE.test(lines[i + 1])) {
      for (let end = box.lastChild; end && end !== start && end.nodeType === Node.TEXT_NODE && BREAKS_ONLY.test(end.data); end = box.lastChild) end.remove();
      const table = document.createElement('table');
      const head = document.createElement('thead');
      head.appendChild(tableRow(line, 'th'));
      const body = document.createElement('tbody');
      i += 1;
      while (i + 1 <= last && lines[i + 1].trim() && lines[i + 1].includes('|')) {
        i += 1;
        body.appendChild(tableRow(lines[i], 'td'));
      }
      table.append(head, body);
      box.appendChild(table);
      continue;
    }
    if (LINE_MARK.test(line)) {
      if (HR_LINE.test(line)) {
        box.appendChild(document.createElement('hr'));
        continue;
      }
      const quote = QUOTE_LINE.exec(line);
      if (quote) {
        box.appendChild(inline(quote[1], node('span', 'q')));
        continue;
      }
      const task = TASK_ITEM.exec(line);
      if (task) line = task[1] + (task[2] === ' ' ? '☐ ' : '☑ ') + line.slice(task[0].length);
      const item = LIST_ITEM.exec(line);
      if (item) {
        const numbered = /\d/.test(item[2]);
        const span = inline(item[3], node('span', numbered ? 'li n' : 'li'));
        if (numbered) span.setAttribute('data-n', item[2].slice(0, -1) + '.');
        const depth = Math.min(4, Math.floor(item[1].replace(/\t/g, '  ').length / 2));
        if (depth) span.style.marginLeft = `${(depth * 1.2).toFixed(1)}em`;
        box.appendChild(span);
        continue;
      }
      const heading = HEADING.exec(line);
      if (heading) box.appendChild(inline(heading[1], node('span', 'h')));
      else inline(line, box);
    } else {
      inline(line, box);
    }
    if (i < last) box.appendChild(textNode('\n'));
  }
  return box;
}

// Inline marks, in order: code spans are set aside first, then links with a label, bare web
// addresses, and strike, bold and italic text. Appends to `into` and answers it.
const CODE_SPAN = /`([^`\n]+)`/g;
const LABELLED_LINK = /\[([^\]\n]*)\]\((https?:\/\/[^\s)]+)\)/gi;
const BARE_LINK = /(^|[\s(（])(https?:\/\/[^\s<>"')）]*[^\s<>"')）.,;:!?。，])/gi;
const WEB_ADDRESS = /https?:/i;
const EMPHASIS = [
  [/~~(?!\s)([^\n]+?)~~/g, 's', '~~'],
  [/\*\*(?!\s)([^\n]+?)\*\*/g, 'strong', '**'],
  [/(?<![\p{L}\p{N}_*])\*(?![\s*])([^*\n]+?)\*/gu, 'em', '*'],
];

// Most lines hold no mark at all; they become one text node without the scans below.
const MAY_MARK = /[`[*~]|https?:/i;

// The patterns above are global and used with exec from lastIndex 0; each is walked by one loop
// at a time (a loop only calls into the later rules), and a finished walk leaves lastIndex at 0.
function inline(text, into) {
  const s = String(text === undefined || text === null ? '' : text);
  if (!MAY_MARK.test(s)) {
    if (s) into.appendChild(textNode(s));
    return into;
  }
  let at = 0;
  if (s.includes('`')) {
    CODE_SPAN.lastIndex = 0;
    for (let match = CODE_SPAN.exec(s); match; match = CODE_SPAN.exec(s)) {
      if (match.index > at) links(s.slice(at, match.index), into);
      const code = textEl('code', '', match[1]);
      if (isPath(match[1])) {
        code.className = 'fp';
        code.setAttribute('data-rel', match[1]);
      }
      into.appendChild(code);
      at = match.index + match[0].length;
    }
  }
  if (at < s.length) links(s.slice(at), into);
  return into;
}

function anchor(href) {
  const link = node('a', 'ext');
  link.setAttribute('data-href', href);
  return link;
}

function links(s, into) {
  if (!s.includes('](')) {
    bareLinks(s, into);
    return;
  }
  let at = 0;
  LABELLED_LINK.lastIndex = 0;
  for (let match = LABELLED_LINK.exec(s); match; match = LABELLED_LINK.exec(s)) {
    if (match.index > at) bareLinks(s.slice(at, match.index), into);
    const link = anchor(match[2]);
    emphasis(match[1], 0, link);
    into.appendChild(link);
    at = match.index + match[0].length;
  }
  if (at < s.length) bareLinks(s.slice(at), into);
}

function bareLinks(s, into) {
  if (!WEB_ADDRESS.test(s)) {
    emphasis(s, 0, into);
    return;
  }
  let at = 0;
  BARE_LINK.lastIndex = 0;
  for (let match = BARE_LINK.exec(s); match; match = BARE_LINK.exec(s)) {
    const start = match.index + match[1].length;
    if (start > at) emphasis(s.slice(at, start), 0, into);
    const link = anchor(match[2]);
    link.appendChild(textNode(match[2]));
    into.appendChild(link);
    at = start + match[2].length;
  }
  if (at < s.length) emphasis(s.slice(at), 0, into);
}

function emphasis(s, from, into) {
  // A rule whose sign is not in the text matches nothing: go on to the next one.
  let level = from;
  while (level < EMPHASIS.length && !s.includes(EMPHASIS[level][2])) level += 1;
  if (level >= EMPHASIS.length) {
    if (s) into.appendChild(textNode(s));
    return;
  }
  const [pattern, tag] = EMPHASIS[level];
  let at = 0;
  pattern.lastIndex = 0;
  for (let match = pattern.exec(s); match; match = pattern.exec(s)) {
    if (match.index > at) emphasis(s.slice(at, match.index), level + 1, into);
    const mark = document.createElement(tag);
    emphasis(match[1], level + 1, mark);
    into.appendChild(mark);
    at = match.index + match[0].length;
  }
  if (at < s.length) emphasis(s.slice(at), level + 1, into);
}

// Inline code that names a file of the project: relative segments joined by "/", an optional
// line and column; a bare name only with a known extension.
const PATH_SHAPE = /^[A-Za-z0-9_.@+-]+(?:\/[A-Za-z0-9_.@+-]+)*(?::\d+(?::\d+)?)?$/;

function isPath(s) {
  const text = String(s);
  if (!PATH_SHAPE.test(text) || /^https?:/i.test(text) || /^[/~.]/.test(text)) return false;
  const file = text.replace(/(?::\d+){1,2}$/, '');
  if (file.includes('/')) return true;
  const dot = file.lastIndexOf('.');
  return dot > 0 && PATH_EXT.has(file.slice(dot + 1).toLowerCase());
}

// ---------- code colouring ----------
const HASH_COMMENT_LANGS = new Set(('py python sh bash zsh shell yaml yml toml rb ruby r perl ps1 powershell dockerfile makefile ' +
  'conf ini').split(' '));
const highlighters = new Map();

function highlighter(lang) {
  const key = String(lang || '').toLowerCase();
  if (highlighters.has(key)) return highlighters.get(key);
  const comments = ['\\/\\*[\\s\\S]*?\\*\\/', HASH_COMMENT_LANGS.has(key) ? '#[^\\n]*' : '\\/\\/[^\\n]*'];
  if (key === 'sql' || key === 'lua') comments.push('--[^\\n]*');
  const strings = '"(?:[^"\\\\\\n]|\\\\.)*"|\'(?:[^\'\\\\\\n]|\\\\.)*\'|`(?:[^`\\\\]|\\\\[\\s\\S])*`';
  const numbers = '0x[0-9a-f]+|\\d[\\d_]*(?:\\.\\d+)?(?:e[+-]?\\d+)?';
  const words = '[A-Za-z_$][\\w$]*';
  const pattern = new RegExp(`(${comments.join('|')})|(${strings})|(${numbers})|(${words})`, 'gi');
  highlighters.set(key, pattern);
  return pattern;
}

// Coloured code appended to `into` (a new fragment when not given).
function highlight(code, lang, into) {
  const box = into || document.createDocumentFragment();
  const text = String(code === undefined || code === null ? '' : code);
  if (text.length > HIGHLIGHT_MAX) {
    box.appendChild(textNode(text));
    return box;
  }
  const key = String(lang || '').toLowerCase();
  const anyCase = key === 'sql' || key === 'lua';
  const pattern = highlighter(key);
  pattern.lastIndex = 0;
  let at = 0;
  let plain = '';
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    plain += text.slice(at, match.index);
    at = match.index + match[0].length;
    let cls = '';
    if (match[1] !== undefined) cls = 'tk-c';
    else if (match[2] !== undefined) cls = 'tk-s';
    else if (match[3] !== undefined) cls = 'tk-n';
    else {
      const word = match[4];
      const lower = word.toLowerCase();
      if (KEYWORDS.has(lower) && (anyCase || word === lower || KEYWORD_CASED.includes(word))) cls = 'tk-k';
    }
    if (!cls) {
      plain += match[0];
      continue;
    }
    if (plain) box.appendChild(textNode(plain));
    plain = '';
    box.appendChild(textEl('span', cls, match[0]));
  }
  plain += text.slice(at);
  if (plain) box.appendChild(textNode(plain));
  return box;
}
