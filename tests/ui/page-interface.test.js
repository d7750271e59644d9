// The window's page interface, run in Node from the program's source: the page gets exactly
// invoke, listen and version, a frozen object that cannot be replaced, and only in the top frame
// of the window. The shell's own commands ("plugin:…") are no program commands, so the program
// refuses them like any unknown name: the page cannot open dialogs or change windows through
// them, while listen and version work without any grant.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SOURCES } = require('./harness.js');

function interfaceScript() {
  const source = fs.readFileSync(path.join(SOURCES, '..', 'desktop', 'app_context.cpp'), 'utf8');
  const match = /page_interface_script\(std::string_view version\) \{\n\s*std::string script = R"JS\(([\s\S]*?)\)JS";/.exec(source);
  assert.ok(match, 'the page interface script is found in its source');
  return match[1].replace('  const shell =', '  const VERSION = "0.1.38";\n  const shell =');
}

// A window whose program answers every command as its dispatcher does for a name it lacks.
function windowWith({ top = true } = {}) {
  const posted = [];
  const window = {
    webkit: {
      messageHandlers: {
        qv: {
          postMessage(text) {
            const { cmd } = JSON.parse(text);
            posted.push(cmd);
            return Promise.resolve(JSON.stringify({ ok: false, value: `Command ${cmd} not found` }));
          },
        },
      },
    },
    console,
  };
  window.window = window;
  window.top = top ? window : {};
  const context = vm.createContext(window);
  vm.runInContext('Object.defineProperty(this, "window", { value: this }); Object.defineProperty(this, "top", { value: ' + (top ? 'this' : '{}') + ' });', context);
  vm.runInContext(interfaceScript(), context);
  return { context, posted };
}

test('the top frame gets invoke, listen and version only, frozen and fixed in place', async () => {
  const { context } = windowWith();
  const shell = vm.runInContext('window.__QV_SHELL__', context);
  assert.deepEqual(Object.keys(shell), ['invoke', 'listen', 'version']);
  assert.equal(Object.isFrozen(shell), true);
  assert.equal(vm.runInContext('window.__QV_SHELL__ = null; delete window.__QV_SHELL__; typeof window.__QV_SHELL__.invoke', context), 'function');
  assert.equal(await shell.version(), '0.1.38');
  const seen = [];
  const unlisten = shell.listen('qavo-status', (event) => seen.push([event.event, event.payload]));
  shell.__emit('qavo-status', 'online');
  unlisten();
  shell.__emit('qavo-status', 'offline');
  assert.deepEqual(seen, [['qavo-status', 'online']]);
});

test('the shell\'s own dialog and window commands are refused; a frame gets no interface at all', async () => {
  const { context, posted } = windowWith();
  const shell = vm.runInContext('window.__QV_SHELL__', context);
  for (const cmd of ['plugin:dialog|open', 'plugin:window|close', 'plugin:window|hide', 'plugin:app|exit']) {
    await assert.rejects(shell.invoke(cmd, {}), (error) => error === `Command ${cmd} not found`);
  }
  assert.deepEqual(posted, ['plugin:dialog|open', 'plugin:window|close', 'plugin:window|hide', 'plugin:app|exit']);
  const frame = windowWith({ top: false });
  assert.equal(vm.runInContext('typeof window.__QV_SHELL__', frame.context), 'undefined');
});
