// What the page tests of one file share: one harness for the file, started before its first test
// and stopped after its last, the page opened on a fixed clock with stored preferences, and the
// small readers of what the page asked the fake shell for and what it stored.
'use strict';

const { before, after } = require('node:test');
const { startHarness, PRIVACY_VERSION } = require('./harness.js');

// 2026-12-10 12:00 UTC, a Thursday.
const NOW = Date.UTC(2026, 11, 10, 12, 0, 0);

// The harness of the calling test file; `suite.harness` is set once its `before` has run.
function pageSuite() {
  const suite = { harness: null };
  before(async () => {
    suite.harness = await startHarness();
  });
  after(async () => {
    if (suite.harness) await suite.harness.stop();
  });
  return suite;
}

// Local storage with the current privacy notice accepted and a preferences record: the plain
// look, English texts, and the fields given.
function withPrefs(prefs) {
  return { 'qavo-privacy': PRIVACY_VERSION, 'qavo-prefs': JSON.stringify({ look: 'official', lang: 'en', ...(prefs || {}) }) };
}

// Opens the page at NOW with `prefs` stored. `waitFor` names a command the page must have
// invoked before the test goes on; with `paused` the page's clock then moves only when the test
// moves it, so that a slow machine never adds a tick.
async function openAt(suite, prefs, { waitFor, paused = true, ...options } = {}) {
  const opened = await suite.harness.open({ clock: NOW, storage: withPrefs(prefs), ...options });
  if (waitFor) await opened.page.waitForFunction((cmd) => window.__fake.calls.some((c) => c.cmd === cmd), waitFor);
  if (paused) await opened.page.clock.pauseAt(NOW + 60 * 1000);
  return opened;
}

// The arguments of every call of `cmd`, in order.
const calls = (page, cmd) => page.evaluate((name) => window.__fake.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
// Emits a front-end event as the shell would.
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
// The preferences record as local storage holds it.
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qavo-prefs')));

// A page that never connected opens the settings screen on its connection tab once it knows no
// session runs; a test of the conversation view closes it again.
async function showChat(page) {
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'is_running'));
  await page.evaluate(async () => {
    for (let i = 0; i < 10; i += 1) await null;
    if (typeof closeSettings === 'function') closeSettings();
  });
}

// openAt, then the conversation view shown.
async function openChat(suite, prefs, options) {
  const opened = await openAt(suite, prefs, options);
  await showChat(opened.page);
  return opened;
}

module.exports = { NOW, pageSuite, withPrefs, openAt, openChat, calls, emit, stored, showChat };
