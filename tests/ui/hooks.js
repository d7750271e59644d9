// The hooks of the page's scripts, read from their source files: which names each file
// provides and which it calls, checked against the hooks table of the main script.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const USE = /\b(provideHook|callHook|hasHook)\(\s*([^)]*)/g;
const NAME = /^'([A-Za-z0-9_]+)'|^"([A-Za-z0-9_]+)"/;

// Every .js file under `root`, as paths relative to it.
function scriptFiles(root) {
  const found = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith('.js')) found.push(path.relative(root, path.join(entry.parentPath || entry.path, entry.name)));
  }
  return found.sort();
}

// The names of the hooks table, evaluated from its source.
function declaredHooks(source) {
  const match = /const HOOKS = Object\.freeze\((\{[\s\S]*?\n\})\);/.exec(source);
  if (!match) throw new Error('the hooks table was not found');
  return Object.keys(vm.runInNewContext(`(${match[1]})`));
}

// {file: {provides: [...], calls: [...], unnamed: [...]}} for the files given as {file: text}.
// A use whose name is not a plain text written there cannot be checked and counts as unnamed.
function hookUses(files) {
  const uses = {};
  for (const [file, text] of Object.entries(files)) {
    const entry = { provides: [], calls: [], unnamed: [] };
    for (const match of text.matchAll(USE)) {
      if (text.slice(Math.max(0, match.index - 9), match.index) === 'function ') continue;
      const name = NAME.exec(match[2].trim());
      if (!name) entry.unnamed.push(`${match[1]}(${match[2].trim()}`);
      else (match[1] === 'provideHook' ? entry.provides : entry.calls).push(name[1] || name[2]);
    }
    uses[file] = entry;
  }
  return uses;
}

// The faults, one line each: a name called or provided that the table lacks, a name of the
// table that nothing calls, a name provided twice, a use without a written name.
function hookFaults(declared, uses) {
  const faults = [];
  const providers = {};
  const called = new Set();
  for (const [file, entry] of Object.entries(uses)) {
    for (const name of entry.calls) {
      called.add(name);
      if (!declared.includes(name)) faults.push(`${file} calls ${name}, which no hook is named`);
    }
    for (const name of entry.provides) {
      if (!declared.includes(name)) faults.push(`${file} provides ${name}, which no hook is named`);
      if (providers[name]) faults.push(`${file} provides ${name}, which ${providers[name]} provides already`);
      providers[name] = file;
    }
    for (const use of entry.unnamed) faults.push(`${file}: ${use} names no hook in writing`);
  }
  for (const name of declared) {
    if (!called.has(name)) faults.push(`the hook ${name} is called nowhere`);
  }
  return faults;
}

module.exports = { scriptFiles, declaredHooks, hookUses, hookFaults };
