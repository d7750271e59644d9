// Test harness of the page: serves the front end on the loopback interface with the strict
// content security policy the window uses, starts Debian's chromium through playwright-core, and
// puts a fake shell in place of the window's page interface before any script of the page runs.
//
// What it serves is what the window serves: the build's asset generator joins the source files
// of ui/ and writes the thirteen assets, byte for byte as embedded, to build/dev/generated/ui
// (QV_SERVED_UI names another folder). Build it first: cmake --build --preset dev --target
// qv_assets.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const SOURCES = path.join(ROOT, 'ui');
const UI = path.resolve(process.env.QV_SERVED_UI || path.join(ROOT, 'build', 'dev', 'generated', 'ui'));
const ARTIFACTS = path.join(ROOT, 'build', 'ui', 'screenshots');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// No inline script, no inline style attribute or element, nothing from elsewhere.
const CSP = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "font-src 'self'",
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

function serveUi() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    // The browser asks for an icon on its own; the window never does.
    if (url.pathname === '/favicon.ico') {
      response.writeHead(204);
      response.end();
      return;
    }
    let name = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    if (name.includes('/') || name.includes('\\') || name.startsWith('.')) name = '';
    const file = path.join(UI, name);
    fs.readFile(file, (error, bytes) => {
      if (error || !name) {
        response.writeHead(404, { 'Content-Type': 'text/plain' });
        response.end('not found');
        return;
      }
      response.writeHead(200, {
        'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      response.end(bytes);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The window's page interface as a test double: it records every invoke, answers with scripted
// values and lets a test emit events.
function fakeShell() {
  const calls = [];
  const answers = {};
  const listeners = {};
  window.__fake = {
    calls,
    answers,
    listeners,
    emit(name, payload) {
      for (const handler of (listeners[name] || []).slice()) handler({ event: name, payload });
    },
  };
  window.__QV_SHELL__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const answer = answers[cmd];
      // A test may answer with a function of the arguments, set from inside the page.
      if (answer && typeof answer.fn === 'function') return Promise.resolve().then(() => answer.fn(args));
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) return Promise.reject(answer.error);
      return Promise.resolve(answer ? answer.value : null);
    },
    listen(name, handler) {
      (listeners[name] = listeners[name] || []).push(handler);
      return Promise.resolve(() => {
        const list = listeners[name] || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      });
    },
    version() {
      return Promise.resolve('0.1.38');
    },
  };
}

const PRIVACY_VERSION = '2026-11-16';
const DEFAULT_STORAGE = {
  'qavo-privacy': PRIVACY_VERSION,
  'qavo-prefs': JSON.stringify({ look: 'official' }),
};

const LAUNCH_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function startHarness() {
  if (!fs.existsSync(path.join(UI, 'index.html'))) {
    throw new Error(`no served front end in ${UI}: build it with cmake --build --preset dev --target qv_assets`);
  }
  const server = await serveUi();
  const browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    args: LAUNCH_ARGS,
    timeout: 120000,
  });
  const base = `http://127.0.0.1:${server.address().port}/`;

  // Opens the page in a fresh context. `problems` collects page errors and console errors
  // (script failures, refused inline code, missing files). `scripts` maps a served script's
  // name to a text served in its place, for a stub of a screen that is not built yet.
  async function open(options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport || { width: 1180, height: 780 },
      locale: 'zh-CN',
      timezoneId: 'Europe/Paris',
      colorScheme: options.colorScheme || 'dark',
      reducedMotion: options.reducedMotion || 'reduce',
    });
    for (const [name, text] of Object.entries(options.scripts || {})) {
      await context.route(base + name, (route) => route.fulfill({
        status: 200,
        headers: { 'Content-Type': TYPES['.js'], 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' },
        body: text,
      }));
    }
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    if (options.clock) await page.clock.install({ time: options.clock });
    // A paused clock moves only when the test moves it, from the first script of the page on.
    if (options.clock && options.paused) await page.clock.pauseAt(options.clock + 1000);
    await page.addInitScript(fakeShell);
    // Further test doubles that build on the fake shell (files kept in memory, a fake service).
    for (const [fn, arg] of options.init || []) await page.addInitScript(fn, arg);
    // What the page finds in local storage and what the shell answers while the scripts load.
    // By default the current privacy notice is accepted and a look is chosen, so that a test of
    // another screen starts on the plain page.
    const storage = options.storage || DEFAULT_STORAGE;
    await page.addInitScript(([entries, answers]) => {
      if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        localStorage.clear();
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }
      Object.assign(window.__fake.answers, answers);
    }, [storage, options.answers || {}]);
    await page.goto(base + (options.path || 'index.html'));
    await page.waitForLoadState('load');
    return { page, context, problems };
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { open, stop, base };
}

function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

module.exports = { startHarness, artifactPath, UI, SOURCES, CSP, PRIVACY_VERSION };
