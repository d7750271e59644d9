// The composer's attachments and where a conversation runs: images held to six (also while
// they are read), paths named with "@" relative to the folder in use, uploads in a cloud
// conversation, the 5 MiB limit and the place chip.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness.js');
const { showChat } = require('./page.js');

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

// A fake shell whose read_attachment answers after the test lets it (so reads overlap), and
// whose file_stat answers for uploads.
async function openPage() {
  const opened = await harness.open({});
  await showChat(opened.page);
  await opened.page.evaluate(() => {
    setLang('en');
    window.__reads = [];
    const shell = window.__QV_SHELL__;
    const plain = shell.invoke;
    shell.invoke = (cmd, args) => {
      if (cmd === 'read_attachment') {
        window.__fake.calls.push({ cmd, args });
        return new Promise((resolve, reject) => window.__reads.push({ path: args.path, resolve, reject }));
      }
      if (cmd === 'file_stat') {
        window.__fake.calls.push({ cmd, args });
        return Promise.resolve({ name: args.path.split('/').pop(), size: 3 });
      }
      if (cmd === 'file_read' || cmd === 'control') return new Promise(() => {});
      return plain(cmd, args);
    };
  });
  return opened;
}

test('images: six at most, also while they are read; the seventh is uploaded in a cloud conversation', async () => {
  const { page, context, problems } = await openPage();
  const here = await page.evaluate(async () => {
    const takes = Array.from({ length: 8 }, (_, i) => takePath(`/p/i${i}.PNG`));
    const asked = window.__reads.length;
    for (const read of window.__reads) read.resolve({ media_type: 'image/png', data: 'AAAA' });
    await Promise.all(takes);
    return { asked, pending: pending.length, thumbs: document.querySelectorAll('#attachments .thumb img').length, uploads: uploads.length };
  });
  assert.deepEqual(here, { asked: 6, pending: 6, thumbs: 6, uploads: 0 });
  const cloud = await page.evaluate(async () => {
    lastUsage = { cloud: true };
    prefs.place = 'cloud';
    current = null;
    await takePath('/p/seventh.png');
    return { pending: pending.length, uploads: uploads.map((u) => u.path), chips: document.querySelectorAll('#attachments .filechip').length };
  });
  assert.deepEqual(cloud, { pending: 6, uploads: ['/p/seventh.png'], chips: 1 });
  assert.deepEqual(problems, []);
  await context.close();
});

test('a failed image read: too big gives the size note, another refusal the shell text, a cloud conversation uploads it', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(async () => {
    const notes = () => Array.from(document.querySelectorAll('.note.err'), (n) => n.textContent);
    const big = takePath('/p/big.jpg');
    window.__reads.shift().reject('larger than 5 MB');
    await big;
    const gone = takePath('/p/gone.gif');
    window.__reads.shift().reject('this file was not dropped or picked here');
    await gone;
    lastUsage = { cloud: true };
    prefs.place = 'cloud';
    const cloud = takePath('/p/huge.webp');
    window.__reads.shift().reject('larger than 5 MB');
    await cloud;
    return { notes: notes(), uploads: uploads.map((u) => u.path) };
  });
  assert.deepEqual(result.notes, ['That image is over 5 MB; send a smaller one.', 'this file was not dropped or picked here']);
  assert.deepEqual(result.uploads, ['/p/huge.webp']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a path on this computer is named with "@", relative to the folder in use', async () => {
  const { page, context, problems } = await openPage();
  const cases = [
    ['/w/proj/', '', '/w/proj', '@. '],
    ['/w/proj', 'look at', '/w/proj/src/main.rs', 'look at @src/main.rs '],
    ['/w/proj', 'x ', '/w/project/a.txt', 'x @/w/project/a.txt '],
    ['C:\\w\\proj\\', '', 'C:\\w\\proj\\src\\a.rs', '@src/a.rs '],
    ['', '', '/etc/hosts', '@/etc/hosts '],
  ];
  const got = await page.evaluate(async (table) => {
    const out = [];
    for (const [folder, before, path] of table) {
      current = null;
      pendingFolder = null;
      prefs.lastFolder = folder;
      activeConn().root = '';
      E('input').value = before;
      await takePath(path);
      out.push(E('input').value);
    }
    return out;
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[3]));
  assert.deepEqual(problems, []);
  await context.close();
});

test('an image file of exactly 5 MiB is taken; one byte more gives the size note; other types are ignored', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(async () => {
    await addImageFile(new File([new Uint8Array(5242880)], 'a.png', { type: 'image/png' }));
    await addImageFile(new File([new Uint8Array(5242881)], 'b.png', { type: 'image/png' }));
    await addImageFile(new File(['x'], 'c.txt', { type: 'text/plain' }));
    return { pending: pending.map((p) => [p.media_type, p.data.length, p.url.startsWith('data:image/png;base64,')]), notes: Array.from(document.querySelectorAll('.note.err'), (n) => n.textContent) };
  });
  assert.deepEqual(result, { pending: [['image/png', 6990508, true]], notes: ['That image is over 5 MB; send a smaller one.'] });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the place chip: hidden without the cloud, chosen for a new conversation, only told for an open one', async () => {
  const { page, context, problems } = await openPage();
  const result = await page.evaluate(async () => {
    const chip = E('placechip');
    const seen = [];
    drawPlaceChip();
    seen.push([chip.hidden]);
    lastUsage = { cloud: true };
    current = null;
    prefs.place = '';
    drawPlaceChip();
    seen.push([chip.hidden, E('placet').textContent, chip.classList.contains('fixed')]);
    chip.click();
    const entries = Array.from(document.querySelectorAll('.placemenu button'), (b) => [b.querySelector('b').textContent, b.classList.contains('cur')]);
    document.querySelectorAll('.placemenu button')[1].click();
    seen.push([prefs.place, E('placet').textContent, convCloud()]);
    sessions = [{ id: 'a', on_computer: true }];
    current = 'a';
    drawPlaceChip();
    chip.click();
    seen.push([E('placet').textContent, chip.classList.contains('fixed'), document.querySelector('.dlg b').textContent, prefs.place, convCloud()]);
    return { seen, entries };
  });
  assert.deepEqual(result.entries, [['This computer', true], ['Rozaz', false]]);
  assert.deepEqual(result.seen, [
    [true],
    [false, 'This computer', false],
    ['cloud', 'Rozaz', true],
    ['This computer', true, 'This conversation runs on this computer. Where it runs is chosen when it starts and does not change: to work in the cloud, start a new conversation and choose Rozaz.', 'cloud', false],
  ]);
  assert.deepEqual(problems, []);
  await context.close();
});
