// Drawing one event of the open conversation, live or from its history: what each kind of event
// adds to the view.
'use strict';

// ---------- drawing one event ----------
const INTERRUPTED = /^\s*\[Request interrupted by user/;

function render(kind, text) {
  const raw = str(text);
  if ((kind === 'error' || kind === 'text') && INTERRUPTED.test(raw)) return;
  if (!renderAt && current) callHook('idleRestart', current);
  const handler = Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : null;
  if (handler) handler(raw);
}

function noteNode(text, cls) {
  return textEl('div', cls || 'note', text);
}

function onceButton(label, action) {
  const button = textEl('button', '', label);
  button.type = 'button';
  button.addEventListener('click', () => {
    button.remove();
    action();
  });
  return button;
}

function sendText(text) {
  setInput(text);
  sendMsg();
}

function toolResult(kind, raw) {
  let text = raw;
  let error = kind === 'tool_error';
  if (error && text.includes('the device disconnected during this call')) {
    error = false;
    text = serverText(text);
  }
  const waiting = turn && turn.lastTool;
  if (text === '[image]' && waiting && !waiting.querySelector('img.toolimg')) localToolImage(waiting);
  if (waiting) {
    const body = waiting.querySelector(':scope > pre');
    if (body) body.textContent += `\n\n${text}`;
    if (error) waiting.classList.add('err');
    waiting.classList.remove('live');
    turn.lastTool = null;
  } else {
    add(noteNode(text, error ? 'note err' : 'note'));
  }
}

const KINDS = {
  user(raw) {
    callHook('cloudTurn');
    if (!sink) liveSince = renderAt ? renderAt * 1000 : Date.now();
    newTurn();
    convStats.turns += 1;
    // Drawn whole before it joins the list: one insertion.
    const bubble = el('div', 'm user');
    if (!sink) {
      const images = callHook('takeSentImages');
      if (Array.isArray(images) && images.length) {
        const box = el('div', 'imgs');
        for (const src of images) {
          const picture = el('img');
          picture.src = String(src);
          box.appendChild(picture);
        }
        bubble.appendChild(box);
      }
    }
    if (raw) {
      const split = callHook('splitFiles', raw);
      const body = isRecord(split) && typeof split.body === 'string' ? split.body : raw;
      const paths = isRecord(split) && Array.isArray(split.paths) ? split.paths : [];
      if (body) bubble.appendChild(textNode(body));
      if (paths.length && hasHook('fileChips')) bubble.appendChild(callHook('fileChips', paths));
      bubble._raw = raw;
      if (raw.split('\n').length > USER_FOLD_LINES || raw.length > USER_FOLD_CHARS) foldable(bubble);
      if (lastMark !== undefined && current) redoButtons(bubble, raw);
      else messageButtons(bubble, '');
    }
    add(bubble);
    if (!raw && !bubble.querySelector(':scope > .imgs')) bubble.remove();
  },
  attach(raw) {
    const scope = sink || msgsEl();
    const lastEl = Array.from(scope.children).filter((c) => c !== live).pop();
    if (lastEl && lastEl.querySelector && lastEl.querySelector('.imgs')) return;
    add(noteNode(t('attach.note', { n: raw }), 'note attachnote'));
  },
  delta: onDelta,
  text: onText,
  thinking_delta(raw) {
    const tn = ensureTurn();
    if (!tn.thinking) {
      const item = entry('think', undefined, `${t('chat.thinking')}…`);
      item.appendChild(el('pre'));
      tn.thinking = addStep(item);
    }
    markLive(tn.thinking);
    tn.thinking.querySelector(':scope > pre').textContent += raw;
  },
  thinking(raw) {
    const tn = ensureTurn();
    let item = tn.thinking;
    if (!item) {
      item = entry('think', undefined, '');
      item.appendChild(el('pre'));
      addStep(item);
    }
    item.querySelector(':scope > pre').textContent = raw;
    const head = prefs.view === 'expanded' && firstLine(raw) ? `：${firstLine(raw).slice(0, 120)}` : '';
    item.querySelector(':scope > summary .lbl').textContent = t('chat.thinking') + head;
    item.classList.remove('live');
    tn.thinking = null;
  },
  tool_call(raw) {
    const call = toolCall(raw);
    const name = call ? call.name : '';
    const item = entry('tool', toolKind(name), toolLine(raw));
    item.appendChild(textEl('pre', '', raw));
    addStep(item);
    if (name === 'fs_edit' || name === 'fs_write') {
      noteEdit(str(call.args.path) || '?', 0, 0);
      if (!sink) {
        const see = textEl('button', 'seediff', t('tool.seeDiff'));
        see.type = 'button';
        see.addEventListener('click', (event) => {
          event.preventDefault();
          event.stopPropagation();
          callHook('panelOpenTab', 'changes');
        });
        item.querySelector(':scope > summary').appendChild(see);
      }
    }
    turn.lastTool = item;
    countStep();
    markLive(item);
    updateGroup();
  },
  step(raw) {
    const v = readJson(raw);
    callHook('cloudStep', v, renderAt);
    const card = addStep(stepCard(v));
    if (v.id !== undefined) stepCards.set(str(v.id), card);
    if (EDIT_STEPS.includes(str(v.name))) noteEdit(str(v.path), v.added, v.removed);
    countStep();
    updateGroup();
  },
  step_done(raw) {
    const v = readJson(raw);
    callHook('cloudStepDone', v, renderAt === 0);
    const card = stepCards.get(str(v.id));
    if (!card) return;
    stepEnd(card, v);
    stepCards.delete(str(v.id));
  },
  todos(raw) {
    const v = readJson(raw);
    drawTodos(Array.isArray(v.todos) ? v.todos : []);
  },
  web_search(raw) {
    const v = readJson(raw);
    addStep(entry('tool', 'web', t('tool.webSearch', { q: str(v.query) })));
    countStep();
    updateGroup();
  },
  agent(raw) {
    const v = readJson(raw);
    const item = entry('tool agent run', undefined, t('agent.line', { d: str(v.description || v.type) }));
    const log = el('div', 'alog');
    log.appendChild(textEl('pre', '', str(v.prompt)));
    item.appendChild(log);
    addStep(item);
    if (v.id !== undefined) agentCards.set(str(v.id), item);
    countStep();
    updateGroup();
  },
  agent_text(raw) {
    agentEvent(readJson(raw), false);
  },
  agent_done(raw) {
    agentEvent(readJson(raw), true);
  },
  tool_image(raw) {
    const v = readJson(raw);
    if (turn && turn.lastTool && v.data) showToolImage(turn.lastTool, pictureAddress(v.media_type, v.data));
  },
  tool_result(raw) {
    toolResult('tool_result', raw);
  },
  tool_error(raw) {
    toolResult('tool_error', raw);
  },
  stats(raw) {
    onStats(readJson(raw));
  },
  question(raw) {
    callHook('renderCard', 'question', raw);
  },
  plan(raw) {
    callHook('renderCard', 'plan', raw);
  },
  approve(raw) {
    callHook('renderCard', 'approve', raw);
  },
  answer(raw) {
    callHook('closeCard', raw);
  },
  file(raw) {
    const v = readJson(raw);
    if (!v.path) return;
    closeTurnGroup();
    const card = el('div', 'filecard');
    card.title = str(v.path);
    const size = hasHook('fileSize') && v.size !== undefined ? callHook('fileSize', v.size) : '';
    const info = el('div', 'fileinfo');
    info.append(textEl('div', 'fname', str(v.name || v.path)), textEl('div', 'fmeta', [size, str(v.note)].filter(Boolean).join(' · ')));
    card.append(textEl('span', 'ficon', '📄'), info);
    if (hasHook('dlButton')) card.appendChild(callHook('dlButton', str(v.path)));
    add(card);
    if (current) callHook('handedFile', { session: current, path: str(v.path), at: renderAt ? renderAt * 1000 : Date.now() }, HANDED_MAX);
  },
  compaction() {
    add(noteNode(t('chat.compacted')));
  },
  mark(raw) {
    lastMark = raw;
  },
  mcp_off(raw) {
    if (sink) return;
    const v = readJson(raw);
    const server = str(v.server) || '?';
    if (mcpOffSaid.has(server)) return;
    mcpOffSaid.add(server);
    const note = noteNode(t('mcp.off', { n: server }), 'note warn');
    note.title = str(v.error);
    add(note);
  },
  auto_model(raw) {
    const key = { haiku: 'auto.haiku', fable_off: 'auto.fableOff', fable_refused: 'auto.fableRefused' }[raw];
    if (key) add(noteNode(t(key)));
  },
  turn_warn() {},
  turn_cap() {
    const note = noteNode(t('cap.stop'));
    if (!sink) note.appendChild(onceButton(t('cap.go'), () => sendText(t('cap.goText'))));
    add(note);
  },
  error(raw) {
    const note = noteNode(serverText(raw), 'note err');
    const again = lastSent;
    if (!sink && again) note.appendChild(onceButton(t('msg.retry'), () => sendText(again)));
    add(note);
  },
  budget(raw) {
    add(noteNode(serverText(raw), 'note err'));
  },
  locked(raw) {
    add(noteNode(serverText(raw), 'note err'));
  },
};

function agentEvent(v, done) {
  const item = agentCards.get(str(v.id));
  if (!item) return;
  if (v.text !== undefined && v.text !== null && str(v.text)) {
    const part = el('div', done ? 'aresult' : 'astep');
    part.appendChild(md(str(v.text)));
    item.querySelector('.alog').appendChild(part);
  }
  if (done) {
    item.classList.remove('run');
    if (v.error) item.classList.add('err');
    agentCards.delete(str(v.id));
  }
}

provideHook('add', add);
provideHook('showGreeting', showGreeting);
provideHook('newConversation', newConversation);
provideHook('drawBar', drawBar);

atStart(() => {
  for (const slot of document.querySelectorAll('.cubeslot')) slot.replaceChildren(cubePicture());
  E('newconv').addEventListener('click', newConversation);
  E('newconv2').addEventListener('click', newConversation);
  E('rwcancel').addEventListener('click', cancelRewind);
  E('rwonly').addEventListener('click', filesOnly);
  showGreeting();
});
