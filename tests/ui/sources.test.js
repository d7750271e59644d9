// The page's source files and the assets built from them: each served script is its source
// files joined in the order of its folder's order.txt, the served set is the page's thirteen
// files, and every source file is small and says what it holds.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { SOURCES, UI } = require('./harness.js');
const { scriptFiles } = require('./hooks.js');

const ASSETS = ['accounts.js', 'app.js', 'billing.js', 'bridge.js', 'cards.js', 'cli.js', 'export.js', 'i18n.js',
  'index.html', 'local.js', 'panel.js', 'privacy.js', 'style.css'];
// The language tables hold one language each and may be longer than any other file.
const LONG_ALLOWED = /^i18n\/texts-[a-z]+\.js$/;
const MAX_LINES = 600;

function listed(folder) {
  return fs.readFileSync(path.join(SOURCES, folder, 'order.txt'), 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
}

function folders() {
  return fs.readdirSync(SOURCES, { withFileTypes: true }).filter((entry) => entry.isDirectory()).map((entry) => entry.name).sort();
}

test('the build serves the thirteen assets, each joined script being its listed sources in order', () => {
  assert.deepEqual(fs.readdirSync(UI).sort(), ASSETS);
  assert.deepEqual(folders(), ['app', 'i18n', 'panel']);
  for (const asset of ASSETS) {
    const folder = asset.replace(/\.js$/, '');
    const joined = folders().includes(folder)
      ? listed(folder).map((file) => fs.readFileSync(path.join(SOURCES, folder, file), 'utf8')).join('')
      : fs.readFileSync(path.join(SOURCES, asset), 'utf8');
    assert.ok(fs.readFileSync(path.join(UI, asset), 'utf8') === joined, `${asset} is served as its sources`);
  }
});

test('every source file of a joined script is listed once in its order', () => {
  for (const folder of folders()) {
    const files = fs.readdirSync(path.join(SOURCES, folder)).filter((name) => name !== 'order.txt').sort();
    assert.deepEqual([...listed(folder)].sort(), files, folder);
    assert.equal(new Set(listed(folder)).size, listed(folder).length, folder);
  }
  assert.deepEqual(listed('app').slice(0, 2), ['shell.js', 'hooks.js'], 'the footing and the hooks come first');
});

test('no source file is over 600 lines but the language tables, and each opens by saying what it holds', () => {
  const long = [];
  for (const file of scriptFiles(SOURCES)) {
    const text = fs.readFileSync(path.join(SOURCES, file), 'utf8');
    const lines = text.split('\n').length - 1;
    if (lines > MAX_LINES && !LONG_ALLOWED.test(file.split(path.sep).join('/'))) long.push(`${file}: ${lines}`);
    assert.match(text, /^\/\/ \S.{20,}\n/, `${file} opens with a line on its purpose`);
    assert.match(text, /\n'use strict';\n/, `${file} is strict`);
  }
  assert.deepEqual(long, []);
});
