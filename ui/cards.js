// Question cards and plan approval: the cards the assistant shows when it asks questions,
// presents a plan or waits for the owner to allow a step, the answers sent back, the cards
// settled when the answer event comes, and the plan chip of the composer. The plan-mode switch
// itself (`planBy`) is kept with the composer, which sends it with every message.
'use strict';

// ---------- plan chip ----------
function drawPlanChip() {
  const chip = E('planchip');
  const on = planOn();
  chip.classList.toggle('on', on);
  chip.title = t(on ? 'plan.chipOn' : 'plan.chipOff');
}

// ---------- building cards ----------
function cardButton(label, cls) {
  const button = textEl('button', cls || '', label);
  button.type = 'button';
  return button;
}

function controlsOf(card) {
  return Array.from(card.querySelectorAll('button, input, textarea'));
}

function cardScope() {
  return sink || msgsEl();
}

// The card whose question id is `id`, compared as text, never looked up by a selector built
// from the server's id.
function findCard(id) {
  const wanted = String(id);
  return Array.from(cardScope().querySelectorAll('.qcard')).find((card) => card.getAttribute('data-qid') === wanted) || null;
}

async function answerCard(card, answer) {
  if (card.classList.contains('sending') || card.classList.contains('done')) return;
  for (const control of controlsOf(card)) control.disabled = true;
  card.classList.add('sending');
  try {
    await sendMsg({ t: 'chat_answer', session: card.getAttribute('data-session') || '', id: card.getAttribute('data-qid') || '', answer });
  } catch (error) {
    card.classList.remove('sending');
    for (const control of controlsOf(card)) control.disabled = false;
    addNote(serverText(String(error)), 'note err');
  }
}

function baseCard(cls, v) {
  const card = el('div', cls);
  card.setAttribute('data-qid', String(v.id === undefined || v.id === null ? '' : v.id));
  card.setAttribute('data-session', current || '');
  return card;
}

function questionCard(v) {
  const questions = (Array.isArray(v.questions) ? v.questions : []).filter(isRecord);
  const single = questions.length === 1 && !questions[0].multiSelect;
  const card = baseCard('qcard', v);
  const submit = cardButton(t('q.submit'), 'primary');
  submit.disabled = true;
  const blocks = questions.map((q) => {
    const multi = Boolean(q.multiSelect);
    const state = { q, chosen: [], other: null, options: [] };
    const block = el('div', 'qblock');
    if (q.header) block.appendChild(textEl('div', 'qhead', q.header));
    block.appendChild(textEl('div', 'qtext', str(q.question) + (multi ? t('q.multi') : '')));
    const row = el('div', 'qopts');
    for (const option of (Array.isArray(q.options) ? q.options : []).filter(isRecord)) {
      const label = str(option.label);
      const button = el('button', 'qopt');
      button.type = 'button';
      button.appendChild(textEl('b', '', label));
      if (option.description) button.appendChild(textEl('small', '', option.description));
      button._label = label;
      button.addEventListener('click', () => {
        if (multi) {
          const at = state.chosen.indexOf(label);
          if (at >= 0) state.chosen.splice(at, 1);
          else state.chosen.push(label);
        } else {
          state.chosen = [label];
          state.other.value = '';
        }
        drawChoices();
        if (single) answerCard(card, { answers: collect() });
      });
      state.options.push(button);
      row.appendChild(button);
    }
    block.appendChild(row);
    const other = el('input', 'qother');
    other.type = 'text';
    other.placeholder = t('q.other');
    other.addEventListener('input', () => {
      if (!multi && other.value.trim()) state.chosen = [];
      drawChoices();
    });
    other.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !imeBusy(event)) {
        event.preventDefault();
        if (single ? other.value.trim() : !submit.disabled) answerCard(card, { answers: collect() });
      }
    });
    state.other = other;
    block.appendChild(other);
    card.appendChild(block);
    return state;
  });
  function collect() {
    const answers = {};
    for (const state of blocks) {
      const parts = state.chosen.slice();
      if (state.other.value.trim()) parts.push(state.other.value.trim());
      if (parts.length) answers[str(state.q.question)] = parts.join(', ');
    }
    return answers;
  }
  function drawChoices() {
    for (const state of blocks) for (const button of state.options) button.classList.toggle('on', state.chosen.includes(button._label));
    submit.disabled = !blocks.some((s) => s.chosen.length || s.other.value.trim());
  }
  const bottom = el('div', 'qrow');
  if (!single) bottom.appendChild(submit);
  submit.addEventListener('click', () => answerCard(card, { answers: collect() }));
  const skip = cardButton(t('q.skip'), 'ghost');
  skip.addEventListener('click', () => answerCard(card, { skipped: true }));
  bottom.append(skip, textEl('span', 'hint', t('q.orType')));
  card.appendChild(bottom);
  return card;
}

function planCard(v) {
  const card = baseCard('qcard plancard', v);
  const body = el('div', 'planbody');
  body.appendChild(md(str(v.plan)));
  const approve = cardButton(t('plan.approve'), 'primary');
  const revise = cardButton(t('plan.revise'), 'ghost');
  const feedback = el('div', 'planfb');
  feedback.hidden = true;
  const box = el('textarea');
  box.rows = 2;
  box.placeholder = t('plan.feedbackPh');
  const back = cardButton(t('plan.sendFeedback'));
  feedback.append(box, back);
  approve.addEventListener('click', () => answerCard(card, { approve: true }));
  revise.addEventListener('click', () => {
    feedback.hidden = false;
    box.focus();
  });
  back.addEventListener('click', () => answerCard(card, { approve: false, feedback: box.value.trim() }));
  const row = el('div', 'qrow');
  row.append(approve, revise);
  card.append(textEl('div', 'qhead', t('plan.title')), body, row, feedback);
  return card;
}

function approveCard(v) {
  const card = baseCard('qcard actcard', v);
  card.append(textEl('div', 'qhead', t('act.title')), textEl('div', 'qtext', str(v.title || v.name)));
  const hasCommand = v.command !== undefined && v.command !== null && str(v.command) !== '';
  if (hasCommand) card.appendChild(textEl('pre', 'cccmd', `$ ${str(v.command)}`));
  if (typeof v.new === 'string') card.appendChild(diffNode(typeof v.old === 'string' ? v.old : '', v.new));
  if (!hasCommand && v.input !== undefined && v.input !== null) {
    card.appendChild(textEl('pre', '', typeof v.input === 'string' ? v.input : JSON.stringify(v.input, null, 2)));
  }
  const allow = cardButton(t('act.allow'), 'primary');
  const deny = cardButton(t('act.deny'), 'ghost');
  allow.addEventListener('click', () => answerCard(card, { approve: true }));
  deny.addEventListener('click', () => answerCard(card, { approve: false }));
  const row = el('div', 'qrow');
  row.append(allow, deny, textEl('span', 'hint', t('act.orType')));
  card.appendChild(row);
  return card;
}

const CARD_BUILDERS = { question: questionCard, plan: planCard, approve: approveCard };

function renderCard(kind, text) {
  const v = parseJson(String(text));
  if (!isRecord(v) || !Object.prototype.hasOwnProperty.call(CARD_BUILDERS, kind)) return;
  ensureTurn();
  flushStream();
  closeTurnGroup();
  turn.streaming = null;
  add(CARD_BUILDERS[kind](v));
}

// ---------- settling ----------
function outcome(v) {
  if (v.stopped) return [t('q.stopped'), 'no'];
  if (v.typed) return [t('q.typed'), 'yes'];
  if (v.skipped) return [t('q.skipped'), 'no'];
  if (isRecord(v.act)) return v.act.approve ? [t('act.allowed'), 'yes'] : [t('act.denied'), 'no'];
  if (v.approve !== undefined) {
    const said = v.approve ? t('plan.approved') : t('plan.sentBack');
    return [said + (v.feedback ? `：${str(v.feedback)}` : ''), v.approve ? 'yes' : 'no'];
  }
  const answers = isRecord(v.answers) ? Object.values(v.answers).map(str) : [];
  return [t('q.answered') + answers.join('；'), 'yes'];
}

function settle(card, text, cls, v) {
  card.classList.remove('sending');
  card.classList.add('done');
  for (const control of controlsOf(card)) control.disabled = true;
  const feedback = card.querySelector('.planfb');
  if (feedback) feedback.hidden = true;
  for (const old of card.querySelectorAll('.qstate')) old.remove();
  card.appendChild(textEl('div', `qstate ${cls}`, text));
  if (v && isRecord(v.answers)) {
    const chosen = Object.values(v.answers).map(str).join(', ').split(', ');
    for (const option of card.querySelectorAll('.qopt')) option.classList.toggle('on', chosen.includes(option._label));
  }
}

function closeCard(text) {
  const v = parseJson(String(text));
  if (!isRecord(v)) return;
  const [said, cls] = outcome(v);
  const card = findCard(v.id === undefined || v.id === null ? '' : v.id);
  if (!card) {
    add(textEl('div', 'note', said));
    return;
  }
  settle(card, said, cls, v);
}

function expireCards() {
  for (const card of msgsEl().querySelectorAll('.qcard:not(.done)')) settle(card, t('q.expired'), 'no', null);
}

provideHook('renderCard', renderCard);
provideHook('closeCard', closeCard);
provideHook('expireCards', expireCards);
provideHook('drawPlanChip', drawPlanChip);

atStart(() => {
  E('planchip').addEventListener('click', () => {
    const key = current || '';
    planBy[key] = !planOn();
    drawPlanChip();
  });
  drawPlanChip();
});
