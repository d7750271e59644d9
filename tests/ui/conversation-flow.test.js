// Chat event routing, sending and question cards: the rule order and what the recent-events log
// never sees, a new conversation created and echoed once, one send at a time, input methods,
// refine and the permission mode, and the cards' answers and endings.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite, openAt, openChat, calls, emit, stored } = require('./page.js');

const suite = pageSuite();
const chat = (page, payload) => emit(page, 'qavo-chat', JSON.stringify(payload));
const ev = (session, kind, text) => ({ t: 'event', session, kind, text: typeof text === 'string' ? text : JSON.stringify(text) });
const sent = async (page) => (await calls(page, 'control')).map((c) => c.msg);

test('routing: content answers never reach the log, rule order holds, bad payloads change nothing', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    current = 'S1';
    resetChat();
  });
  await emit(page, 'qavo-chat', '{not json');
  await chat(page, ev('S1', 'file_part', { data: 'secret bytes' }));
  await chat(page, ev('', 'sub_state', { link: 'pay' }));
  await chat(page, ev('S1', 'sub_state', 'kept'));
  await chat(page, ev('S1', 'conv_data', 'private'));
  await chat(page, { t: 'sessions', sessions: 'not a list' });
  await chat(page, { t: 'history', session: 'S1', events: [{ id: 1, at: 1, text: 'no kind' }, { id: 2, at: 1, kind: 'user', text: 'hi' }], more: false });
  await chat(page, ev('S1', 'error', 'stopped by the user'));
  await chat(page, ev('', 'deleted_all', '3 0'));
  await chat(page, ev('', 'deleted_all', '3 2'));
  const got = await page.evaluate(() => ({
    log: recent.map((r) => r.replace(/^\S+ /, '')),
    notice: acctNotice,
    users: [...document.querySelectorAll('.m.user')].map((m) => m.childNodes[1].textContent),
  }));
  assert.deepEqual(got.log, ['event:sub_state S1 kept', 'event:error S1 stopped by the user', 'event:deleted_all  3 0', 'event:deleted_all  3 2']);
  assert.equal(got.notice, '3 conversation(s) deleted. 2 running ones were not deleted; stop them first.');
  assert.deepEqual(got.users, []);
  assert.deepEqual(await calls(page, 'notify'), []);
  await context.close();
  assert.deepEqual(problems, []);
});

test('a new conversation: the first message is drawn once, a "created" for someone else changes only the title', async () => {
  const { page, context, problems } = await openChat(suite, { lastFolder: '/w/p' }, { waitFor: 'is_running' });
  await page.fill('#input', 'hello there');
  await page.press('#input', 'Enter');
  assert.deepEqual((await sent(page)).filter((m) => m.t === 'chat_send'), [{ t: 'chat_send', session: null, text: 'hello there', model: null, effort: null,
    images: [], folder: '/w/p', plan: false, place: null, ask: null }]);
  assert.equal(await page.inputValue('#input'), '');
  await chat(page, ev('N1', 'created', 'Greeting'));
  const starting = await page.evaluate(() => [current, lastMark, [...document.querySelectorAll('.m.user')].length, Boolean(document.querySelector('.note.starting'))]);
  assert.deepEqual(starting, ['N1', null, 1, true]);
  await chat(page, ev('N1', 'user', 'hello there'));
  await chat(page, ev('N1', 'delta', 'Hi'));
  await chat(page, ev('N1', 'user', 'another text'));
  const after = await page.evaluate(() => [[...document.querySelectorAll('.m.user')].map((m) => m.childNodes[1].textContent), Boolean(document.querySelector('.note.starting'))]);
  assert.deepEqual(after, [['hello there', 'another text'], false]);
  await chat(page, ev('OTHER', 'created', 'Elsewhere'));
  assert.deepEqual(await page.evaluate(() => [current, lastTitle]), ['N1', 'Elsewhere']);
  assert.equal((await sent(page)).filter((m) => m.t === 'chat_list').length, 2);
  // In an open conversation a folder goes only when one was chosen for it.
  await page.fill('#input', 'next');
  await page.press('#input', 'Enter');
  assert.equal((await sent(page)).pop().folder, null);
  await context.close();
  assert.deepEqual(problems, []);
});

test('one send at a time, a failed send keeps the text, and Enter while an input method composes sends nothing', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    window.__release = null;
    window.__fake.answers.control = { fn: (args) => (args.msg.t === 'chat_send' ? new Promise((resolve) => { window.__release = resolve; }) : null) };
  });
  await page.fill('#input', 'once');
  await page.press('#input', 'Enter');
  await page.press('#input', 'Enter');
  await page.evaluate(() => window.__release(null));
  await page.waitForFunction(() => document.getElementById('input').value === '');
  assert.equal((await sent(page)).filter((m) => m.t === 'chat_send').length, 1);
  await page.evaluate(() => {
    window.__fake.answers.control = { error: 'not connected to the server' };
  });
  await page.fill('#input', 'keep me');
  await page.press('#input', 'Enter');
  await page.waitForSelector('.note.err');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('input').value, echoText, wantNew, document.querySelector('.note.err').textContent]),
    ['keep me', null, false, 'Not sent: not connected to the server']);
  await page.evaluate(() => {
    window.__fake.answers.control = { value: null };
    const input = document.getElementById('input');
    input.dispatchEvent(new CompositionEvent('compositionstart'));
    input.dispatchEvent(new CompositionEvent('compositionend'));
  });
  const before = (await sent(page)).length;
  await page.press('#input', 'Enter');
  await page.clock.runFor(79);
  await page.press('#input', 'Enter');
  assert.equal((await sent(page)).length, before, 'an Enter within 80 ms of the composition end sends nothing');
  assert.deepEqual(await page.evaluate(() => [imeBusy({ keyCode: 229 }), imeBusy({ isComposing: true })]), [true, true]);
  await page.clock.runFor(10);
  await page.press('#input', 'Enter');
  assert.equal((await sent(page)).length, before + 1);
  await context.close();
  assert.deepEqual(problems, []);
});

test('drafts are kept per conversation 400 ms after typing, and a blank one is removed', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.fill('#input', 'draft for new');
  await page.clock.runFor(399);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qavo-drafts'))), {});
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qavo-drafts'))), { '': 'draft for new' });
  await page.evaluate(() => openConv('S9'));
  assert.equal(await page.inputValue('#input'), '');
  await page.fill('#input', 'for S9');
  await page.evaluate(() => newConversation());
  assert.equal(await page.inputValue('#input'), 'draft for new');
  await page.fill('#input', '   ');
  await page.clock.runFor(400);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qavo-drafts'))), { S9: 'for S9' });
  await context.close();
  assert.deepEqual(problems, []);
});

test('a conversation made while its first message is on its way leaves no draft of that message behind', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    window.__release = null;
    window.__fake.answers.control = { fn: (args) => (args.msg.t === 'chat_send' ? new Promise((resolve) => { window.__release = resolve; }) : null) };
  });
  await page.fill('#input', 'first words');
  await page.press('#input', 'Enter');
  // The service says the conversation is made before the shell answered the send.
  await chat(page, ev('N2', 'created', 'First'));
  await page.evaluate(() => window.__release(null));
  await page.waitForFunction(() => document.getElementById('input').value === '');
  await page.clock.runFor(400);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qavo-drafts'))), {});
  await page.evaluate(() => newConversation());
  assert.equal(await page.inputValue('#input'), '');
  await context.close();
  assert.deepEqual(problems, []);
});

test('refine: busy, verdicts, bracket selection, late answers dropped, notes gone after 6 s, undo', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  const refineWith = async (draft, answer, typeMeanwhile) => {
    await page.fill('#input', draft);
    await page.click('#refine');
    if (typeMeanwhile) await page.fill('#input', typeMeanwhile);
    await chat(page, ev('', 'refined', answer));
    return page.evaluate(() => {
      const input = document.getElementById('input');
      return [input.value, input.value.slice(input.selectionStart, input.selectionEnd), document.getElementById('refineundo').hidden,
        [...document.querySelectorAll('.refinenote')].map((n) => n.textContent).pop() || ''];
    });
  };
  assert.deepEqual(await refineWith('do it', { verdict: 'clear', text: 'x' }), ['do it', '', true, 'Already clear, send it as it is']);
  assert.deepEqual(await refineWith('fix', { verdict: 'missing', text: 'Fix [which file] in [where]' }),
    ['Fix [which file] in [where]', '[which file]', false, 'Some details are missing: fill in the brackets']);
  await page.click('#refineundo');
  assert.equal(await page.inputValue('#input'), 'fix');
  assert.deepEqual(await refineWith('fix', { verdict: 'better', text: 'Fix it well' }, 'fix!'), ['fix!', '', true, 'Some details are missing: fill in the brackets']);
  assert.deepEqual((await sent(page)).filter((m) => m.t === 'chat_refine').pop(), { t: 'chat_refine', session: null, text: 'fix' });
  // A second answer with no refine waiting changes nothing.
  await chat(page, ev('', 'refined', { verdict: 'better', text: 'late' }));
  assert.equal(await page.inputValue('#input'), 'fix!');
  assert.deepEqual(await refineWith('go', { verdict: 'failed', text: 'not connected to the server' }), ['go', '', true, 'Could not refine: not connected to the server']);
  await page.clock.runFor(6000);
  assert.equal(await page.locator('.refinenote').count(), 0);
  await context.close();
  assert.deepEqual(problems, []);
});

test('permission mode: the chip and the consent mode it sets', async () => {
  const { page, context, problems } = await openChat(suite, { consent: 'all' }, { waitFor: 'is_running' });
  assert.equal(await page.textContent('#permmode + .selchip .sellabel'), 'Manual');
  const choose = async (label) => {
    await page.click('#permmode + .selchip');
    await page.click(`.menu.sel button:has-text("${label}")`);
    await page.waitForFunction((l) => document.querySelector('#permmode + .selchip .sellabel').textContent === l, label);
    return (await stored(page)).consent;
  };
  assert.equal(await choose('Auto'), 'skip');
  assert.equal(await choose('Manual'), 'exec');
  const modes = (await calls(page, 'set_consent')).map((c) => c.mode);
  assert.deepEqual(modes.slice(-2), ['skip', 'exec']);
  await page.evaluate(() => {
    prefs.consent = 'all';
    choosePermMode('manual');
  });
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'set_consent').length === 4);
  assert.equal((await calls(page, 'set_consent')).pop().mode, 'all');
  await context.close();
  assert.deepEqual(problems, []);
});

test('question cards: answers by shape, found by their id as text, settled and expired', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    current = 'S1';
    resetChat();
  });
  const answers = async () => (await sent(page)).filter((m) => m.t === 'chat_answer').map((m) => [m.id, m.answer]);
  await chat(page, ev('S1', 'question', { id: 'a"]', questions: [{ question: 'Pick', options: [{ label: 'A' }, { label: 'B' }, { label: 'C' }] }] }));
  const opt = (qid, label) => page.locator(`.qcard[data-qid="${qid}"] .qopt`).filter({ hasText: new RegExp(`^${label}$`) });
  await page.locator('.qcard .qopt').filter({ hasText: /^B$/ }).click();
  await chat(page, ev('S1', 'question', { id: 'm', questions: [{ question: 'Many', multiSelect: true, options: [{ label: 'X' }, { label: 'Y' }] }] }));
  const multi = page.locator('.qcard[data-qid="m"]');
  await opt('m', 'Y').click();
  await opt('m', 'X').click();
  await multi.locator('.qother').fill('Z');
  await multi.locator('button.primary').click();
  await chat(page, ev('S1', 'question', { id: 't', questions: [{ question: 'One', options: [{ label: 'p' }] }, { question: 'Two', options: [{ label: 'q' }] }] }));
  await opt('t', 'q').click();
  await page.locator('.qcard[data-qid="t"] button.primary').click();
  await chat(page, ev('S1', 'plan', { id: 'p', plan: '1. **do** it' }));
  await page.locator('.plancard >> text=Suggest changes').click();
  await page.locator('.plancard >> text=Send back').click();
  await chat(page, ev('S1', 'approve', { id: 'x', title: 'Bash(rm)', command: 'rm -rf build' }));
  await page.locator('.actcard >> text=Deny').click();
  assert.deepEqual(await answers(page), [
    ['a"]', { answers: { Pick: 'B' } }],
    ['m', { answers: { Many: 'Y, X, Z' } }],
    ['t', { answers: { Two: 'q' } }],
    ['p', { approve: false, feedback: '' }],
    ['x', { approve: false }],
  ]);
  await chat(page, ev('S1', 'answer', { id: 'p', approve: false, feedback: 'smaller steps' }));
  await chat(page, ev('S1', 'answer', { id: 'a"]', answers: { Pick: 'B' } }));
  await chat(page, ev('S1', 'answer', { id: 'gone', stopped: true }));
  await chat(page, ev('S1', 'question', { id: 'open', questions: [{ question: 'Still?', options: [{ label: 'y' }] }] }));
  await page.evaluate(() => {
    sessions = [{ id: 'S1', running: true }];
  });
  await chat(page, ev('S1', 'status', 'idle'));
  const states = await page.evaluate(() => [...document.querySelectorAll('.qcard')].map((c) => [c.getAttribute('data-qid'), c.classList.contains('done'),
    (c.querySelector('.qstate') || {}).className || '', (c.querySelector('.qstate') || {}).textContent || '',
    [...c.querySelectorAll('.qopt.on')].map((o) => o.textContent)]));
  assert.deepEqual(states, [
    ['a"]', true, 'qstate yes', '✓ Answered: B', ['B']],
    ['m', true, 'qstate no', 'No longer waiting (the turn ended)', ['X', 'Y']],
    ['t', true, 'qstate no', 'No longer waiting (the turn ended)', ['q']],
    ['p', true, 'qstate no', 'Sent back：smaller steps', []],
    ['x', true, 'qstate no', 'No longer waiting (the turn ended)', []],
    ['open', true, 'qstate no', 'No longer waiting (the turn ended)', []],
  ]);
  assert.equal(await page.textContent('#msgs > .note:not(.err)'), 'Stopped without an answer');
  await context.close();
  assert.deepEqual(problems, []);
});

test('a failed answer leaves the card answerable and says why', async () => {
  const { page, context, problems } = await openChat(suite, {}, { waitFor: 'is_running' });
  await page.evaluate(() => {
    current = 'S1';
    resetChat();
    window.__fake.answers.control = { error: 'not connected to the server' };
  });
  await chat(page, ev('S1', 'approve', { id: 'x', name: 'Write', old: 'a', new: 'b' }));
  await page.locator('.actcard >> text=Allow').click();
  await page.waitForSelector('.note.err');
  assert.deepEqual(await page.evaluate(() => {
    const card = document.querySelector('.actcard');
    return [card.className, card.querySelector('button').disabled, card.querySelector('.ccdiff').textContent];
  }), ['qcard actcard', false, '- a+ b']);
  await context.close();
  assert.deepEqual(problems, []);
});
