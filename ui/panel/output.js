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

// Sets a long command output or error into `pre` as runs of lines, each run keeping its line
// break, so the element's text, what is copied and what is seen are those of one text; only
// the runs in view are laid out (an output of 100 KB costs tens of milliseconds to lay out
// whole, and its box shows a few dozen lines).
function setLongText(pre, text) {
  const runs = [];
  let from = 0;
  while (from < text.length) {
    let end = from;
    for (let n = 0; n < TEXT_RUN_LINES && end < text.length; n += 1) {
      const next = text.indexOf('\n', end);
      end = next === -1 ? text.length : next + 1;
    }
    runs.push(text.slice(from, end));
    from = end;
  }
  if (runs.length < 2) {
    pre.textContent = text;
    return;
  }
  for (const lines of runs) {
    const run = el('span', 'textrun');
    run.textContent = lines;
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
  if (open) {
    card.open = true;
    card.appendChild(build());
  } else {
    cardBodies.set(card, build);
  }
  return card;
}

// "toggle" does not bubble: the page listens in the capturing phase.
function fillCard(event) {
  const card = event.target;
  const build = cardBodies.get(card);
  if (!build || !card.open) return;
  cardBodies.delete(card);
  card.appendChild(build());
}

atStart(() => document.addEventListener('toggle', fillCard, true));

function drawOutput(body) {
  const list = here().filter((rec) => !isChange(rec)).reverse();
  const box = el('div', 'plist');
  if (!list.length) box.appendChild(muted(t(panelCloud() ? 'panel.cloudNoOutput' : 'panel.noOutput')));
  list.forEach((rec, index) => {
    const summary = el('summary');
    const command = el('code', 'cmd');
    const job = rec.tool === 'job_output' ? t('panel.job', { n: rec.job }) + ' ' : '';
    command.textContent = job + String(rec.command || '');
    command.title = command.textContent;
    const [text, cls] = outputState(rec);
    const state = el('span', 'state ' + cls);
    state.textContent = text;
    const time = el('span', 'hint');
    time.textContent = clock(rec.at, true);
    summary.append(command, state, time);
    box.appendChild(lazyCard(summary, index === 0, () => outputBody(rec), rec.ok === false ? 'err' : ''));
  });
  body.replaceChildren(box);
}
