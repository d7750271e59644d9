// The hooks between the page's scripts and the start after load: every hook name is used on
// both sides, a misspelt one is caught, a later script's hook is called at the start, and no
// script acts while the page's scripts are still loading.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { SOURCES } = require('./harness.js');
const { scriptFiles, declaredHooks, hookUses, hookFaults } = require('./hooks.js');
const { pageSuite, openAt, calls } = require('./page.js');

const suite = pageSuite();

function sources() {
  const files = {};
  for (const file of scriptFiles(SOURCES)) files[file] = fs.readFileSync(path.join(SOURCES, file), 'utf8');
  return files;
}

test('every hook the scripts call or provide is in the table, and every name of the table is called', () => {
  const files = sources();
  const declared = declaredHooks(files[path.join('app', 'hooks.js')]);
  const uses = hookUses(files);
  // What each script does with the table, as the fault messages would name it.
  assert.deepEqual(uses['accounts.js'].provides, ['drawAccount', 'switchBack']);
  assert.ok(uses[path.join('app', 'signin.js')].calls.includes('drawList'));
  assert.deepEqual(hookFaults(declared, uses), []);
});

test('a misspelt hook name on either side is a fault, and so is a name nothing calls or a name not written out', () => {
  const files = sources();
  const declared = declaredHooks(files[path.join('app', 'hooks.js')]);
  files['fixtures/misspelt-hooks.js'] = fs.readFileSync(path.join(__dirname, 'fixtures', 'misspelt-hooks.js'), 'utf8');
  assert.deepEqual(hookFaults(declared, hookUses(files)), [
    'fixtures/misspelt-hooks.js calls drawLsit, which no hook is named',
    'fixtures/misspelt-hooks.js provides drawRial, which no hook is named',
  ]);
  const more = {
    'a.js': "provideHook('drawList', a);\ncallHook(name);\n",
    'b.js': "provideHook(\"drawList\", b);\n",
  };
  assert.deepEqual(hookFaults(['drawList', 'drawRail'], hookUses(more)), [
    'a.js: callHook(name names no hook in writing',
    'b.js provides drawList, which a.js provides already',
    'the hook drawList is called nowhere',
    'the hook drawRail is called nowhere',
  ]);
});

test('in the page, an unknown or twice provided hook throws, and an absent one answers nothing', async () => {
  const { page, context, problems } = await openAt(suite, {}, { waitFor: 'is_running' });
  const outcome = await page.evaluate(() => {
    const attempt = (fn) => {
      try {
        return fn();
      } catch (error) {
        return `throws: ${error.message}`;
      }
    };
    return [
      attempt(() => callHook('drawLsit')),
      attempt(() => provideHook('drawRial', () => {})),
      attempt(() => provideHook('drawAccount', () => {})),
      attempt(() => provideHook('drawRail', 'not a function')),
      attempt(() => hasHook('drawRail')),
      attempt(() => callHook('drawRail') === undefined),
      attempt(() => hasHook('switchBack')),
    ];
  });
  assert.deepEqual(outcome, [
    'throws: no such hook: drawLsit',
    'throws: no such hook: drawRial',
    'throws: hook drawAccount is provided twice',
    'throws: hook drawRail is not a function',
    false,
    true,
    true,
  ]);
  assert.deepEqual(problems, []);
  await context.close();
});

// A stand-in for a screen that is not built yet, served as a script that loads after the main
// script. Loading, it records what the page had done so far; its hooks record their calls.
const STUB = `'use strict';
window.__atLoad = { calls: window.__fake.calls.length, listeners: Object.keys(window.__fake.listeners).length };
window.__hookCalls = [];
for (const name of ['drawList', 'drawFolder']) {
  provideHook(name, () => window.__hookCalls.push([name, prefs.look, window.__fake.calls.length]));
}
`;

test('a hook of a later script is called at the start, after the preferences are loaded and before the session is asked for', async () => {
  const { page, context, problems } = await openAt(suite, { look: 'workbench' }, { waitFor: 'installer_code', scripts: { 'panel.js': STUB } });
  const seen = await page.evaluate(() => ({ atLoad: window.__atLoad, hooks: window.__hookCalls, commands: window.__fake.calls.map((c) => c.cmd) }));
  // While the scripts load, the main script has asked the shell for nothing and listens to nothing.
  assert.deepEqual(seen.atLoad, { calls: 0, listeners: 0 });
  assert.deepEqual(seen.hooks.map(([name, look]) => [name, look]), [['drawList', 'workbench'], ['drawFolder', 'workbench']]);
  // The switches go to the shell first; the start asks is_running after both are drawn.
  const before = seen.hooks[0][2];
  assert.ok(seen.commands.slice(0, before).includes('set_consent'));
  assert.equal(seen.commands.indexOf('is_running'), seen.hooks[1][2]);
  assert.deepEqual(await calls(page, 'installer_code'), [{}]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a start action that throws is reported and the later ones still run', async () => {
  const failing = "'use strict';\natStart(() => { throw new Error('broken screen'); });\n";
  const { page, context, problems } = await openAt(suite, {}, { waitFor: 'installer_code', scripts: { 'cards.js': failing } });
  assert.deepEqual(problems, ['page error: broken screen']);
  assert.ok((await page.evaluate(() => recent)).some((entry) => entry.includes('script-error') && entry.includes('broken screen')));
  await context.close();
});
