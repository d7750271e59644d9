// Files for and out of the cloud container: uploads in parts with their answers and retries,
// downloads checked part by part, the message marker and the size texts. The shell's file
// commands answer from an in-memory folder and the server's answers come back through
// onFileAnswer, as the chat router hands them over.
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startHarness } = require('./harness.js');
const { showChat } = require('./page.js');

const NOW = Date.UTC(2026, 11, 10, 12, 0, 0);

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  if (harness) await harness.stop();
});

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Opens the page with a paused clock and a fake shell over `files` (path → base64 bytes, as
// this computer's and the container's files). `window.__server(msg)` answers each control
// message (null: no answer) and may be replaced by a test.
async function openPage(files) {
  const opened = await harness.open({ clock: NOW, paused: true });
  await showChat(opened.page);
  const { page } = opened;
  await page.evaluate(() => setLang('en'));
  await page.evaluate((given) => {
    window.__files = given;
    window.__sent = [];
    window.__written = [];
    window.__statSize = {};
    const b = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const b64 = (bytes) => btoa(Array.from(bytes, (c) => String.fromCharCode(c)).join(''));
    window.__b64 = b64;
    window.__server = () => null;
    const shell = window.__QV_SHELL__;
    shell.invoke = (cmd, args) => {
      window.__fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const file = window.__files[args.path];
      switch (cmd) {
        case 'file_stat':
          if (file === undefined) return Promise.reject('this file was not dropped or picked here');
          return Promise.resolve({ name: args.path.split('/').pop(), size: window.__statSize[args.path] ?? b(file).length });
        case 'file_read':
          return Promise.resolve(b64(b(file).slice(args.offset, args.offset + args.len)));
        case 'control': {
          window.__sent.push(args.msg);
          const reply = window.__server(args.msg);
          if (reply) Promise.resolve().then(() => onFileAnswer(reply[0], JSON.stringify(reply[1])));
          return Promise.resolve(null);
        }
        case 'download_begin':
          return Promise.resolve(null);
        case 'download_write':
          window.__written.push(args.data);
          return Promise.resolve(window.__written.length);
        case 'download_end':
          return Promise.resolve(args.ok ? '/home/me/Downloads/' + 'got.bin' : '');
        default:
          return Promise.resolve(null);
      }
    };
  }, files);
  return opened;
}

// The server's side of uploads: each part stored, the last one answered as done.
function storingServer() {
  window.__server = (msg) => {
    if (msg.t !== 'file_put') return null;
    if (msg.last) return ['file_done', { id: msg.id, path: '/work/up/' + (window.__upName || 'x'), name: window.__upName || 'x' }];
    return ['file_part', { id: msg.id, seq: msg.seq }];
  };
}

const notes = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.note.err'), (n) => n.textContent));

test('sizes and the uploaded-files line of a message', async () => {
  const { page, context, problems } = await openPage({});
  const got = await page.evaluate(() => ({
    sizes: [0, undefined, 1023, 1024, 1535, 1536, 1048575, 1048576, 1073741824, 1610612736].map(sz),
    split: [
      'fix this\n[uploaded files] /work/a.txt | /work/b.txt',
      '[uploaded files] /work/a.txt',
      'fix this\n[uploaded files] /work/a.txt\nmore',
      'one\n[uploaded files] /x/1 |  | /x/2 \n\n[uploaded files] /x/3',
      'text   \n\n[uploaded files]  | ',
      'no marker [uploaded files] /x',
    ].map(splitFiles),
  }));
  assert.deepEqual(got.sizes, ['0 B', '0 B', '1023 B', '1 KB', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1.0 GB', '1.5 GB']);
  assert.deepEqual(got.split, [
    { body: 'fix this', paths: ['/work/a.txt', '/work/b.txt'] },
    { body: '', paths: ['/work/a.txt'] },
    { body: 'fix this\n[uploaded files] /work/a.txt\nmore', paths: [] },
    { body: 'one\n[uploaded files] /x/1 |  | /x/2', paths: ['/x/3'] },
    { body: 'text', paths: [] },
    { body: 'no marker [uploaded files] /x', paths: [] },
  ]);
  const chips = await page.evaluate(() => {
    const box = fileChips(['/work/a.txt', '/w/<img src=x onerror=alert(1)>']);
    return Array.from(box.querySelectorAll('.filechip'), (c) => [c.textContent, c.title, c.querySelectorAll('img').length]);
  });
  assert.deepEqual(chips, [['a.txt', '/work/a.txt', 0], ['<img src=x onerror=alert(1)>', '/w/<img src=x onerror=alert(1)>', 0]]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('an upload goes in parts of 512 KiB, each with its sum, the first with name and size', async () => {
  const sizes = [0, 524288, 524289, 1048576 + 5];
  const files = {};
  const bytesOf = {};
  for (const size of sizes) {
    const bytes = crypto.randomBytes(size);
    bytesOf[size] = bytes;
    files[`/home/me/f${size}.bin`] = bytes.toString('base64');
  }
  const { page, context, problems } = await openPage(files);
  await page.evaluate(storingServer);
  for (const size of sizes) {
    const path = `/home/me/f${size}.bin`;
    const result = await page.evaluate(async (p) => {
      window.__sent = [];
      window.__upName = 'stored-' + p.split('/').pop();
      const up = await uploadPath(p);
      up.node = el('span', 'att');
      await upChain;
      return { state: up.state, remote: up.remote, name: up.name, sent: window.__sent, chip: up.node.querySelector('.upstate').textContent, size: up.size };
    }, path);
    const expectedParts = [];
    for (let offset = 0; offset < size || (size === 0 && offset === 0); offset += 524288) {
      expectedParts.push(bytesOf[size].subarray(offset, Math.min(size, offset + 524288)));
      if (size === 0) break;
    }
    assert.equal(result.sent.length, expectedParts.length, `parts of ${size}`);
    result.sent.forEach((msg, seq) => {
      assert.equal(msg.t, 'file_put');
      assert.equal(msg.seq, seq);
      assert.equal(msg.data, expectedParts[seq].toString('base64'));
      assert.equal(msg.sum, sha(expectedParts[seq]));
      assert.equal(msg.last, seq === expectedParts.length - 1);
      assert.equal(msg.name, seq === 0 ? `f${size}.bin` : undefined);
      assert.equal(msg.size, seq === 0 ? size : undefined);
    });
    assert.equal(result.state, 'done');
    assert.equal(result.name, `stored-f${size}.bin`);
    assert.equal(result.remote, `/work/up/stored-f${size}.bin`);
    assert.ok(result.chip.endsWith(' ✓'), result.chip);
  }
  assert.deepEqual(await notes(page), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a file that shrinks or grows while it is sent, or is not readable, ends its upload with an error', async () => {
  const ten = Buffer.alloc(10, 7).toString('base64');
  const { page, context, problems } = await openPage({ '/a/shrunk': Buffer.alloc(600000, 1).toString('base64'), '/a/grown': ten });
  await page.evaluate(storingServer);
  const result = await page.evaluate(async () => {
    window.__statSize['/a/shrunk'] = 2000000; // it was bigger when it was looked at
    window.__statSize['/a/grown'] = 9;
    const states = [];
    for (const path of ['/a/shrunk', '/a/grown']) {
      const up = await uploadPath(path);
      await upChain;
      states.push([up.state, up.error, up.sent]);
    }
    const missing = await uploadPath('/a/never-picked');
    return { states, puts: window.__sent.filter((m) => m.t === 'file_put').map((m) => [m.seq, m.last]), missing };
  });
  // The shrunk file's first part (512 KiB of the 600,000 bytes there) goes; the short second
  // read ends it. The grown file is refused before any part.
  assert.deepEqual(result.states, [
    ['error', 'the file is not the size it was said to be', 524288],
    ['error', 'the file is not the size it was said to be', 0],
  ]);
  assert.deepEqual(result.puts, [[0, false]]);
  assert.equal(result.missing, null);
  assert.deepEqual(await notes(page), [
    'shrunk: the file is not the size it was said to be',
    'grown: the file is not the size it was said to be',
    'this file was not dropped or picked here',
  ]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a part without an answer is sent again unchanged; answers to other parts are ignored; a refusal is not retried', async () => {
  const { page, context, problems } = await openPage({ '/a/f': Buffer.from('hello').toString('base64'), '/a/g': Buffer.from('x').toString('base64') });
  await page.evaluate(() => {
    window.__up = null;
    uploadPath('/a/f').then((up) => { window.__up = up; });
  });
  await page.waitForFunction(() => window.__sent.length === 1);
  await page.clock.runFor(30000); // no answer: the try fails
  await page.clock.runFor(3000); // the pause, then the same part again
  await page.waitForFunction(() => window.__sent.length === 2);
  const [first, second] = await page.evaluate(() => window.__sent);
  assert.deepEqual(first, second);
  await page.evaluate(() => {
    const id = window.__sent[0].id;
    onFileAnswer('file_part', JSON.stringify({ id, seq: 3 })); // another part: ignored
    onFileAnswer('file_part', 'not json');
  });
  assert.equal(await page.evaluate(() => window.__up.state), 'sending');
  await page.evaluate(() => onFileAnswer('file_done', JSON.stringify({ id: window.__sent[0].id, path: '/w/f', name: 'f' })));
  await page.waitForFunction(() => window.__up.state === 'done');

  // A refusal ends the upload at once with the server's text.
  await page.evaluate(() => {
    window.__sent = [];
    window.__server = (msg) => ['file_error', { id: msg.id, error: 'the container is full' }];
    uploadPath('/a/g').then((up) => { window.__up = up; });
  });
  await page.waitForFunction(() => window.__up && window.__up.path === '/a/g' && window.__up.state === 'error');
  assert.equal(await page.evaluate(() => window.__sent.length), 1);
  assert.deepEqual(await notes(page), ['g: the container is full']);

  // Eight tries without an answer, then the failure.
  await page.evaluate(() => {
    window.__sent = [];
    window.__server = () => null;
    uploadPath('/a/g').then((up) => { window.__up = up; });
  });
  for (let i = 1; i <= 8; i += 1) {
    await page.waitForFunction((n) => window.__sent.length === n, i);
    await page.clock.runFor(33000);
  }
  await page.waitForFunction(() => window.__up.state === 'error');
  assert.equal(await page.evaluate(() => window.__sent.length), 8);
  assert.equal(await page.evaluate(() => window.__up.error), 'no answer from the server');
  assert.deepEqual(problems, []);
  await context.close();
});

test('removing a chip while its part is on its way cancels the upload without a note', async () => {
  const { page, context, problems } = await openPage({ '/a/f': Buffer.alloc(700000, 3).toString('base64') });
  await page.evaluate(() => uploadPath('/a/f').then((up) => { window.__up = up; }));
  await page.waitForFunction(() => window.__sent.length === 1);
  const result = await page.evaluate(async () => {
    dropUpload(window.__up);
    onFileAnswer('file_part', JSON.stringify({ id: window.__up.id, seq: 0 }));
    await upChain;
    return { state: window.__up.state, sent: window.__sent.map((m) => m.t), left: uploads.length };
  });
  assert.deepEqual(result, { state: 'cancelled', sent: ['file_put', 'file_cancel'], left: 0 });
  assert.deepEqual(await notes(page), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('downloads: parts checked by sum, size and stamp; a short or changed file is never reported done', async () => {
  const whole = crypto.randomBytes(10);
  const part = (from, to) => whole.subarray(from, to);
  // Each case: the parts the server answers, at the offsets asked.
  const good = (o) => ({ data: part(o, o + 4), size: 10, at: 5, last: o + 4 >= 10 });
  const cases = [
    ['whole file in three parts', good, 'done', ''],
    ['damaged part', (o) => ({ ...good(o), sum: '0'.repeat(64) }), 'error', 'a part arrived damaged; download the file again'],
    ['size changed', (o) => ({ ...good(o), size: o === 0 ? 10 : 11, last: false }), 'error', 'the file changed while it was being read; download it again'],
    ['stamp changed', (o) => ({ ...good(o), at: o === 0 ? 5 : 6 }), 'error', 'the file changed while it was being read; download it again'],
    ['last part short', (o) => ({ ...good(o), last: o >= 4 }), 'error', 'the file changed while it was being read; download it again'],
    ['empty part before the end', (o) => (o === 0 ? good(o) : { data: Buffer.alloc(0), size: 10, at: 5, last: false }), 'error', 'the file changed while it was being read; download it again'],
  ];
  const { page, context, problems } = await openPage({});
  for (const [name, answer, state, error] of cases) {
    const answers = {};
    for (const offset of [0, 4, 8]) {
      const a = answer(offset);
      answers[offset] = { offset, data: a.data.toString('base64'), sum: a.sum || sha(a.data), size: a.size, at: a.at, last: a.last };
    }
    const result = await page.evaluate(async (given) => {
      window.__written = [];
      window.__fake.calls.length = 0;
      window.__server = (msg) => (msg.t === 'file_get' ? ['file_data', { id: msg.id, ...given[msg.offset] }] : null);
      const path = '/work/out/got.bin';
      downloads.delete(path);
      document.body.appendChild(dlButton(path));
      await downloadCloud(path);
      const d = downloads.get(path);
      const ends = window.__fake.calls.filter((c) => c.cmd === 'download_end').map((c) => c.args.ok);
      const button = document.querySelector('button.dl');
      const look = [button.className, button.textContent, button.title];
      button.remove();
      return { state: d.state, error: d.error, written: window.__written, ends, look };
    }, answers);
    assert.equal(result.state, state, name);
    assert.equal(result.error, error, name);
    if (state === 'done') {
      assert.equal(Buffer.concat(result.written.map((w) => Buffer.from(w, 'base64'))).toString('hex'), whole.toString('hex'));
      assert.deepEqual(result.ends, [true], name);
      assert.deepEqual(result.look, ['dl done', '✓ Show in folder', '/home/me/Downloads/got.bin']);
    } else {
      assert.deepEqual(result.ends, [false], name);
      assert.deepEqual(result.look, ['dl err', 'Retry', error]);
    }
  }
  assert.deepEqual(problems, []);
  await context.close();
});
