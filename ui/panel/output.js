// The panel's output tab: the commands run in the shown folder or conversation, newest first,
// each a card whose output is built when it is first opened.
'use strict';

// [state text, class] of a command record, by the first rule that applies.
function outputState(rec) {
  if (rec.ok === false) return [t('panel.failed'), 'bad'];
  if (rec.halted) return [t('panel.stopped'), 'bad'];
  if (rec.cloud && rec.running) return convRuns(rec.conv) ? [t('panel.running'), 'run'] : [t('panel.stopped'), 'bad'];
  if (rec.cloud) return rec.bad ? ['✗', 'bad'] : ['✓', 'good'];
  if (rec.timed_out) return [t('panel.timedOut'), 'bad'];
  if (rec.tool === 'exec' && rec.job != null) return [t('panel.started', { n: rec.job }), 'run'];
  if (rec.running) return [t('panel.running'), 'run'];
  return rec.code === 0 ? ['✓ 0', 'good'] : ['✗ ' + rec.code, 'bad'];
}

function muted(text) {
  const node = el('div', 'hint');
  node.textContent = text;
  return node;
}

// Lines of a long text laid out together: a run out of view costs no layout until scrolled to.
const TEXT_RUN_LINES = 100;

// About how many characters of output a line of the panel holds: its width less the margins
// of the list, the card and the box, over the width of a 12 px monospace character. A run not
// yet laid out is given the height its lines would wrap to, so the box's scroll bar is near
// its real size before the runs are seen.
function outputColumns() {
  return Math.max(20, Math.floor((panelWidth() - 80) / 7.2));
}

// Sets a long command output or error into `pre` as runs of lines, each run keeping its line
// break, so the element's text, what is copied and what is seen are those of one text; only
// the runs in view are laid out (an output of 100 KB costs tens of milliseconds to lay out
// whole, and its box shows a few dozen lines).
function setLongText(pre, text) {
  const columns = outputColumns();
  const runs = [];
  let from = 0;
  while (from < text.length) {
    let end = from;
    let rows = 0;
    for (let n = 0; n < TEXT_RUN_LINES && end < text.length; n += 1) {
      const next = text.indexOf('\n', end);
      const stop = next === -1 ? text.length : next;
      rows += Math.max(1, Math.ceil((stop - end) / columns));
      end = next === -1 ? text.length : next + 1;
    }
    runs.push([text.slice(from, end), rows]);
    from = end;
  }
  if (runs.length < 2) {
    pre.textContent = text;
    return;
  }
  for (const [lines, rows] of runs) {
    const run = el('span', 'textrun');
    run.textContent = lines;
    run.style.containIntrinsicSize = `auto ${rows}lh`;
    pre.appendChild(run);
  }
}

function outputBody(rec) {
  const box = el('div', 'outbody');
  if (rec.ok === false) {
    const err = el('pre', 'stderr');
    setLongText(err, String(rec.error || ''));
    box.appendChild(err);
    return box;
  }
  if (rec.stdout) {
    const out = el('pre', 'stdout');
    setLongText(out, String(rec.stdout));
    box.appendChild(out);
  }
  if (rec.stderr) {
    const err = el('pre', 'stderr');
    setLongText(err, String(rec.stderr));
    box.appendChild(err);
  }
  if (!rec.stdout && !rec.stderr) {
    const [state] = outputState(rec);
    const word = state === t('panel.stopped') || state === t('panel.running') ? state : t('panel.noText');
    box.appendChild(muted(word));
  }
  if (rec.truncated) box.appendChild(muted(t('panel.cut')));
  if (rec.more > 0) box.appendChild(muted(t('panel.moreLines', { n: rec.more })));
  return box;
}

// The bodies of the cards drawn closed, built the first time each opens. Hundreds of cards are
// drawn at a time: one listener on the page builds them all.
const cardBodies = new WeakMap();

// A collapsible card whose body is built by `build` the first time it opens.
function lazyCard(summary, open, build, cls) {
  const card = el('details', 'pcard' + (cls ? ' ' + cls : ''));
  card.appendChild(summary);
  cardBodies.set(card, build);
  if (open) {
    card.open = true;
    fillCard(card);
  }
  return card;
}

function fillCard(card) {
  const build = cardBodies.get(card);
  if (!build || !card.open) return;
  cardBodies.delete(card);
  card.appendChild(build());
}

// "toggle" does not bubble: the page listens in the capturing phase.
atStart(() => document.addEventListener('toggle', (event) => fillCard(event.target), true));

// The cards of the records, kept between drawings with the look each was drawn from (every value
// its summary and body show): a tab of hundreds of cards is drawn again on each new record and
// each undo, and a card whose look is the same is used again as it is.
const cardsKept = new WeakMap();

function sameLook(a, b) {
  return a.length === b.length && a.every((value, i) => value === b[i]);
}

// The card of `rec` for `look`, opened or closed: the kept one, else a new one from `make`.
function keptCard(rec, look, open, make) {
  const kept = cardsKept.get(rec);
  let card = kept && sameLook(kept.look, look) ? kept.card : null;
  if (!card) {
    card = make();
    cardsKept.set(rec, { look, card });
  }
  if (card.open !== open) card.open = open;
  fillCard(card);
  return card;
}

// A card changed where it stands (a button disabled on a click) is drawn anew next time.
function forgetCard(rec) {
  cardsKept.delete(rec);
}

// Each tab's list, kept with its cards: drawn again, only the cards that changed move.
const listBoxes = new Map();

function listBox(tab, setUp) {
  let box = listBoxes.get(tab);
  if (!box) {
    box = el('div', 'plist');
    if (setUp) setUp(box);
    listBoxes.set(tab, box);
  }
  return box;
}

// Makes `nodes` the children of `box` in order, leaving in place those already there.
function setChildren(box, nodes) {
  const wanted = new Set(nodes);
  let at = box.firstChild;
  for (const node of nodes) {
    while (at && !wanted.has(at)) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
    if (node === at) at = at.nextSibling;
    else box.insertBefore(node, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

function outputCard(rec, command, state, cls, time) {
  const summary = el('summary');
  const code = el('code', 'cmd');
  code.textContent = command;
  code.title = command;
  const stateText = el('span', 'state ' + cls);
  stateText.textContent = state;
  const timeText = el('span', 'hint');
  timeText.textContent = time;
  summary.append(code, stateText, timeText);
  return lazyCard(summary, false, () => outputBody(rec), rec.ok === false ? 'err' : '');
}

function drawOutput(body) {
  const list = here().filter((rec) => !isChange(rec)).reverse();
  const nodes = [];
  if (!list.length) nodes.push(muted(t(panelCloud() ? 'panel.cloudNoOutput' : 'panel.noOutput')));
  list.forEach((rec, index) => {
    const job = rec.tool === 'job_output' ? t('panel.job', { n: rec.job }) + ' ' : '';
    const command = job + String(rec.command || '');
    const [state, cls] = outputState(rec);
    const time = clock(rec.at, true);
    const look = [LANG, command, state, cls, time, rec.ok, rec.error, rec.stdout, rec.stderr, rec.truncated, rec.more];
    nodes.push(keptCard(rec, look, index === 0, () => outputCard(rec, command, state, cls, time)));
  });
  const box = listBox('output');
  setChildren(box, nodes);
  if (body.firstChild !== box || box.nextSibling) body.replaceChildren(box);
}
