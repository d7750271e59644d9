// Screenshots of the side panel's four tabs (docked and floating) and of every settings tab of
// this screen, in the three languages at 1180×780 and 560×420, written to the artifact folder;
// on each, no text runs out of its box sideways.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { artifactPath } = require('./harness.js');
const { pageSuite, openAt, showChat } = require('./page.js');

const suite = pageSuite();
const SIZES = [[1180, 780], [560, 420]];
const LANGS = ['zh', 'fr', 'en'];
const SETTINGS = ['general', 'connection', 'permissions', 'mcp', 'notify', 'display', 'shortcuts', 'snippets', 'schedules',
  'claude', 'plugins', 'instructions', 'account', 'usage'];

// Elements under `root` whose content is wider than they are and that do not scroll sideways.
function overflowing(page, root) {
  return page.evaluate((selector) => {
    const found = [];
    for (const node of document.querySelectorAll(selector + ', ' + selector + ' *')) {
      const style = getComputedStyle(node);
      if (style.display === 'none' || ['auto', 'scroll', 'hidden'].includes(style.overflowX) || node.closest('pre, .diff, .numbered, .log') || ['INPUT', 'TEXTAREA', 'SELECT'].includes(node.tagName)) continue;
      if (node.scrollWidth > node.clientWidth + 1 && node.clientWidth > 0) found.push(`${node.tagName}.${node.className}: ${node.scrollWidth} > ${node.clientWidth}`);
    }
    return found;
  }, root);
}

async function seed(page) {
  await page.evaluate(() => {
    online = true;
    sessions = [{ id: 'c1', running: false }];
    current = 'c1';
    lastUsage = { today: { requests: 3, input: 1200, cache_write: 300, cache_read: 9000, output: 800, cost_usd: 0.42 }, week: { requests: 40, input: 52000, cache_write: 3000, cache_read: 190000, output: 12000, cost_usd: 6.1 }, month: {}, budget_usd: 5, expires_at: Date.now() / 1000 + 86400 * 40 };
    account = { cloud: true, logged_in: true, method: 'oauth', subscription: 'max', tier: 'max_5x', org_name: 'Example Org', org_id: 'org-123456', renews_on: '2027-01-05', login_expires_at: Date.now() / 1000 + 86400 * 5, token: { tail: 'x9Qa', saved_at: Date.now() / 1000 - 86400 } };
    cloud = { running: true, folder: '/home/user/qavo-work', files: { used: 120000000, quota: 2000000000, file_max: 500000000 } };
    shop = { plans: [{ id: 'm', name: 'Month', days: 30, price: '¥99' }], orders: [{ id: 12, plan: 'Month', at: Date.now() / 1000, status: 'pending' }] };
    ccValues = { autoCompactEnabled: true, fallbackModel: ['sonnet', 'haiku'] };
    instText = 'Always explain the plan first.';
    plugins = { installed: [{ id: 'p1', name: 'code-review', version: '1.2.0', official: true }], found: [{ id: 'p2', name: 'pdf-tools', version: '0.3', description: 'Read and write PDF files from the assistant with a long description that wraps' }], total: 42 };
    prefs.mcp = [{ name: 'unity', command: 'uvx unity-mcp --port 8080 --with-a-long-argument-list' }, { name: 'web', url: 'http://127.0.0.1:8080/mcp', off: true }];
    prefs.snippets = [{ n: 'review', v: 'Review the last commit for risks.' }];
    prefs.schedules = [{ id: 's1', n: 'Daily check', v: "Check yesterday's commits", folder: '/home/user/projects/rozaz', at: '09:00', days: 'weekdays', on: true, last: '2026-12-09' }];
    const root = activeConn().root || prefs.lastFolder;
    const base = { root, ok: true };
    const lines = (n, tag) => Array.from({ length: n }, (_, i) => `${tag} line ${i} with some text`).join('\n');
    for (let i = 0; i < 3; i += 1) {
      window.__fake.emit('qavo-activity', JSON.stringify({ ...base, tool: 'fs_edit', path: `src/module_${i}/a_rather_long_file_name_${i}.ts`, old: lines(30, 'old'), new: lines(31, 'old').replace('old line 12', 'new line 12'), at: Date.now() - i * 60000 }));
    }
    window.__fake.emit('qavo-activity', JSON.stringify({ ...base, tool: 'exec', command: 'npm test -- --runInBand --verbose a/very/long/path/that/goes/on', code: 1, stdout: lines(40, 'out'), stderr: 'Error: one test failed', at: Date.now() }));
    window.__fake.emit('qavo-activity', JSON.stringify({ ...base, tool: 'job_output', job: 3, command: 'cargo build', code: 0, stdout: 'Finished', at: Date.now() }));
  });
}

test('screenshots of the panel and the settings, with nothing running out sideways', async () => {
  const faults = [];
  for (const [width, height] of SIZES) {
    for (const lang of LANGS) {
      const { page, context, problems } = await openAt(suite, { lang, lastFolder: '/home/user/projects/rozaz', folders: ['/home/user/projects/rozaz'] }, {
        waitFor: 'is_running', viewport: { width, height },
        answers: { list_dir: { value: [['src', true], ['README.md', false], ['package.json', false]] }, read_text: { value: 'ref: refs/heads/main\n' }, mcp_status: { value: [{ name: 'unity', state: 'ready', tools: ['a', 'b'] }] } },
      });
      await showChat(page);
      await seed(page);
      for (const float of [false, true]) {
        await page.evaluate((f) => { prefs.panelFloat = f ? { x: null, y: null, h: null } : null; setPanel(true); }, float);
        for (const tab of ['info', 'files', 'changes', 'output']) {
          await page.evaluate((name) => showTab(name), tab);
          await page.evaluate(async () => { for (let i = 0; i < 20; i += 1) await null; });
          await page.screenshot({ path: artifactPath(`panel-${tab}-${float ? 'float' : 'dock'}-${lang}-${width}.png`) });
          for (const fault of await overflowing(page, '#pbody')) faults.push(`${lang} ${width} panel ${tab}: ${fault}`);
        }
      }
      await page.evaluate(() => setPanel(false));
      for (const tab of SETTINGS) {
        await page.evaluate((name) => { openSettings(); document.querySelector(`#snav [data-tab="${name}"]`).click(); }, tab);
        await page.evaluate(async () => { for (let i = 0; i < 20; i += 1) await null; });
        await page.screenshot({ path: artifactPath(`settings-${tab}-${lang}-${width}.png`) });
        for (const fault of await overflowing(page, '#spane')) faults.push(`${lang} ${width} settings ${tab}: ${fault}`);
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
  }
  assert.deepEqual(faults, []);
});
