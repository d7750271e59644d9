// The page's own dialogs, driven with the keyboard and the mouse as a person would.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness.js');

let harness;
let shared;
before(async () => {
  harness = await startHarness();
  shared = await harness.open();
});
after(async () => {
  if (shared) await shared.context.close();
  if (harness) await harness.stop();
});

// Opens a dialog in the page with `opener` (a function run in the page) and keeps its outcome in
// window.__answers[name] without waiting for it.
async function ask(page, name, opener) {
  const key = JSON.stringify(name);
  await page.evaluate(`(() => {
    window.__answers = window.__answers || {};
    window.__answers[${key}] = 'pending';
    Promise.resolve((${opener.toString()})()).then((value) => { window.__answers[${key}] = value; });
  })()`);
}

async function answer(page, name) {
  await page.waitForFunction((n) => window.__answers[n] !== 'pending', name, { timeout: 10000 }).catch(() => {});
  return page.evaluate((n) => window.__answers[n], name);
}

async function dialogCount(page) {
  return page.evaluate(() => document.querySelectorAll('.dlgback').length);
}

// The tests share one page; each leaves no dialog open and the language back on Chinese.
async function withPage(run) {
  const { page, problems } = shared;
  try {
    await run(page);
    assert.deepEqual(problems, []);
    assert.equal(await dialogCount(page), 0);
  } finally {
    await page.evaluate(() => {
      closeDialog(null);
      setLang('zh');
    });
  }
}

test('askText: Enter gives the typed text, the prefilled text is selected', async () => {
  await withPage(async (page) => {
    await ask(page, 'a', () => askText('Rename', 'old name'));
    const state = await page.evaluate(() => {
      const field = document.activeElement;
      return {
        tag: field.tagName,
        selected: [field.selectionStart, field.selectionEnd, field.value.length],
        title: document.querySelector('.dlg > b').textContent,
        buttons: [...document.querySelectorAll('.dlg .row button')].map((b) => [b.textContent, b.className]),
      };
    });
    assert.equal(state.tag, 'INPUT');
    assert.deepEqual(state.selected, [0, 8, 8]);
    assert.equal(state.title, 'Rename');
    assert.deepEqual(state.buttons, [['取消', 'ghost'], ['确定', 'primary']]);
    await page.keyboard.type('new name');
    await page.keyboard.press('Enter');
    assert.equal(await answer(page, 'a'), 'new name');
    assert.equal(await dialogCount(page), 0);
  });
});

test('askText: Escape, Cancel and an emptied field', async () => {
  await withPage(async (page) => {
    await ask(page, 'escape', () => askText('Name'));
    assert.equal(await page.evaluate(() => document.activeElement.value), '');
    await page.keyboard.type('typed');
    await page.keyboard.press('Escape');
    assert.equal(await answer(page, 'escape'), null);

    await ask(page, 'cancel', () => askText('Name', 'x'));
    await page.click('.dlg .ghost');
    assert.equal(await answer(page, 'cancel'), null);

    await ask(page, 'empty', () => askText('Name', 'x'));
    await page.keyboard.press('Backspace');
    await page.click('.dlg .primary');
    assert.equal(await answer(page, 'empty'), '');
    assert.equal(await dialogCount(page), 0);
  });
});

test('askConfirm: Escape gives false, the OK button true, with its own label and class', async () => {
  await withPage(async (page) => {
    await ask(page, 'escape', () => askConfirm('Delete it?', 'Delete', true));
    const look = await page.evaluate(() => ({
      focused: document.activeElement.textContent,
      buttons: [...document.querySelectorAll('.dlg .row button')].map((b) => [b.textContent, b.className]),
      body: document.querySelector('.dlgbody').childElementCount,
    }));
    assert.deepEqual(look.buttons, [['取消', 'ghost'], ['Delete', 'danger']]);
    assert.equal(look.focused, '取消', 'without a primary button the first button has the focus');
    assert.equal(look.body, 0);
    await page.keyboard.press('Escape');
    assert.equal(await answer(page, 'escape'), false);

    await ask(page, 'ok', () => askConfirm('Go on?'));
    assert.deepEqual(await page.evaluate(() => [document.activeElement.textContent, document.activeElement.className]), ['确定', 'primary']);
    await page.keyboard.press('Enter');
    assert.equal(await answer(page, 'ok'), true);

    await ask(page, 'cancel', () => askConfirm('Go on?'));
    await page.click('.dlg .ghost');
    assert.equal(await answer(page, 'cancel'), false);
  });
});

test('tell shows its text as text with one OK button', async () => {
  await withPage(async (page) => {
    await page.evaluate(() => { setLang('fr'); });
    await ask(page, 'told', () => tell('<img src=x> done'));
    const look = await page.evaluate(() => ({
      title: document.querySelector('.dlg > b').textContent,
      images: document.querySelectorAll('.dlg img').length,
      buttons: [...document.querySelectorAll('.dlg .row button')].map((b) => [b.textContent, b.className]),
    }));
    assert.deepEqual(look, { title: '<img src=x> done', images: 0, buttons: [['OK', 'primary']] });
    await page.click('.dlg .primary');
    assert.equal(await answer(page, 'told'), true);
  });
});

test('dialog: a body node, buttons in order, the focus on the first text field', async () => {
  await withPage(async (page) => {
    await ask(page, 'd', () => {
      const body = el('div');
      const note = el('p');
      note.textContent = 'note';
      const area = el('textarea');
      area.id = 'area';
      body.append(note, area);
      return dialog('Pick', body, [['One', 'ghost', 1], ['Two', 'primary', 2], ['Three', 'danger', 'three']]);
    });
    const look = await page.evaluate(() => ({
      focused: document.activeElement.id,
      order: [...document.querySelector('.dlg').children].map((n) => n.className || n.tagName),
      buttons: [...document.querySelectorAll('.dlg .row button')].map((b) => b.textContent),
    }));
    assert.equal(look.focused, 'area');
    assert.deepEqual(look.order, ['B', 'dlgbody', 'row']);
    assert.deepEqual(look.buttons, ['One', 'Two', 'Three']);
    await page.click('text=Three');
    assert.equal(await answer(page, 'd'), 'three');
  });
});

test('Escape outside the dialog leaves it open', async () => {
  await withPage(async (page) => {
    await ask(page, 'd', () => dialog('Stay', null, [['OK', 'primary', true]]));
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__answers.d), 'pending');
    assert.equal(await dialogCount(page), 1);
    await page.focus('.dlg .primary');
    await page.keyboard.press('Escape');
    assert.equal(await answer(page, 'd'), null);
  });
});

test('a second dialog replaces the first, whose caller gets the cancelled answer', async () => {
  await withPage(async (page) => {
    await ask(page, 'first', () => askConfirm('First?'));
    await ask(page, 'second', () => askText('Second', 'v'));
    assert.equal(await dialogCount(page), 1);
    assert.equal(await page.evaluate(() => document.querySelector('.dlg > b').textContent), 'Second');
    assert.equal(await answer(page, 'first'), false);
    await ask(page, 'third', () => dialog('Third', null, [['OK', 'primary', true]]));
    assert.equal(await answer(page, 'second'), null);
    await page.keyboard.press('Enter');
    assert.equal(await answer(page, 'third'), true);
    assert.equal(await dialogCount(page), 0);
  });
});

test('a dialog whose backdrop another screen removed settles as cancelled', async () => {
  await withPage(async (page) => {
    await ask(page, 'gone', () => askText('Will vanish', 'x'));
    await page.evaluate(() => document.querySelector('.dlgback').remove());
    assert.equal(await answer(page, 'gone'), null);
    // The next dialog still works after that.
    await ask(page, 'next', () => askConfirm('Next?'));
    await page.keyboard.press('Enter');
    assert.equal(await answer(page, 'next'), true);
  });
});
