// The window's side of the local bridge: the shell hands each request of a bridge client to
// __bridgeInvoke, which runs it exactly as the page itself would and answers through
// bridge_reply. Three requests only the page can answer: its stored preferences, the version
// and the recent events.
'use strict';

(function () {
  if (window.__QV_REMOTE) return;

  const RECENT_DEFAULT = 60;

  function preferences() {
    const stored = {};
    for (let index = 0; index < localStorage.length; index++) {
      const key = localStorage.key(index);
      if (key !== null && key.startsWith('qavo-')) stored[key] = localStorage.getItem(key);
    }
    return stored;
  }

  function recentTail(args) {
    const n = args && args.n ? Number(args.n) : RECENT_DEFAULT;
    return n >= recent.length ? recent.slice() : recent.slice(recent.length - n);
  }

  async function version() {
    const shell = window.__QV_SHELL__;
    if (!shell) throw 'the page runs outside the QV Rozaz window';
    return shell.version();
  }

  window.__bridgeInvoke = async function ({ client, id, cmd, args }) {
    let ok = true;
    let value = null;
    try {
      if (cmd === '__prefs') value = preferences();
      else if (cmd === '__version') value = await version();
      else if (cmd === '__recent') value = recentTail(args);
      else value = await invoke(cmd, args || {});
      if (value === undefined) value = null;
    } catch (error) {
      ok = false;
      value = String(error && error.message !== undefined ? error.message : error);
    }
    try {
      await invoke('bridge_reply', { client, id, ok, value });
    } catch (ignored) {
      // The client is gone or its id cannot come back; it gets no answer.
    }
  };
})();
