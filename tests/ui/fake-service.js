// A fake shell's file commands and a fake service for the page tests: the conversation files (a
// "QVCONV1" line, a head line, one record a line) and the backup files live in memory, and
// control messages about moving conversations, backups and restores are answered as
// "qavo-chat" events the way the service answers them. A test changes an answer through
// window.__svc.tamper(msg), which may return 'drop' (no answer), an event to send instead, or
// nothing (the usual answer).
'use strict';

function fakeFilesAndService() {
  const base = window.__QV_SHELL__.invoke;
  const kept = {}; // "account/id" -> Uint8Array
  const staging = {};
  const backups = {}; // "dir/name" -> Uint8Array
  const backupParts = {};
  const svc = {
    convs: {}, // id -> Uint8Array the server holds
    part: 262144, // bytes per conv_data
    received: {}, // id -> Uint8Array sent back
    cancelled: [],
    restore: [], // local_restore_chunk messages
    tamper: null,
  };
  window.__kept = kept;
  window.__backups = backups;
  window.__svc = svc;

  const toB64 = (bytes) => {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
    return btoa(binary);
  };
  const fromB64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  const join = (a, b) => {
    const out = new Uint8Array(a.length + b.length);
    out.set(a);
    out.set(b, a.length);
    return out;
  };
  svc.toB64 = toB64;
  svc.fromB64 = fromB64;
  svc.hex = hex;
  const event = (session, kind, text) => ({ t: 'event', session, kind, text: typeof text === 'string' ? text : JSON.stringify(text) });
  const send = (v) => Promise.resolve().then(() => window.__fake.emit('qavo-chat', JSON.stringify(v)));

  async function answer(msg) {
    const id = msg.session;
    const held = svc.convs[id];
    switch (msg.t) {
      case 'conv_move':
        return held ? event(id, 'conv_ready', { session: id, digest: await hex(held), size: held.length }) : event(id, 'conv_error', { session: id, error: 'no such conversation' });
      case 'conv_get': {
        const part = held.subarray(msg.offset, msg.offset + svc.part);
        return event(id, 'conv_data', { session: id, offset: msg.offset, data: toB64(part), sum: await hex(part), last: msg.offset + part.length >= held.length });
      }
      case 'conv_stored':
        if (!held || msg.digest !== (await hex(held))) return event(id, 'conv_error', { session: id, error: 'the digest does not match' });
        delete svc.convs[id];
        return event(id, 'conv_cleared', { session: id });
      case 'conv_cancel':
        svc.cancelled.push(id);
        return null;
      case 'conv_put': {
        const got = svc.received[id] || new Uint8Array(0);
        const bytes = fromB64(msg.data);
        if ((await hex(bytes)) !== msg.sum) return event(id, 'conv_error', { session: id, error: 'damaged part' });
        if (msg.offset === got.length) svc.received[id] = join(got, bytes);
        if (msg.last) {
          svc.convs[id] = svc.received[id];
          return event(id, 'conv_back', { session: id });
        }
        return event(id, 'conv_part', { session: id, next: svc.received[id].length });
      }
      case 'local_restore_chunk':
        svc.restore.push(msg);
        return null;
      default:
        return null;
    }
  }

  async function control(msg) {
    const changed = svc.tamper ? svc.tamper(msg) : undefined;
    if (changed === 'drop') return;
    const reply = changed || (await answer(msg));
    if (reply) send(reply);
  }

  const key = (a, b) => `${a}/${b}`;
  function files(cmd, a) {
    switch (cmd) {
      case 'conv_list':
        return Object.keys(kept).filter((k) => k.startsWith(a.account + '/')).map((k) => {
          const text = new TextDecoder().decode(kept[k]);
          let head = {};
          try { head = JSON.parse(text.split('\n')[1]); } catch (error) { head = {}; }
          return { id: k.slice(a.account.length + 1), size: kept[k].length, head };
        });
      case 'conv_begin': staging[key(a.account, a.id)] = new Uint8Array(0); return null;
      case 'conv_write': {
        const k = key(a.account, a.id);
        if (!staging[k]) throw new Error('not being written');
        staging[k] = join(staging[k], fromB64(a.data));
        return null;
      }
      case 'conv_end': {
        const k = key(a.account, a.id);
        const bytes = staging[k];
        delete staging[k];
        if (!a.ok) return null;
        kept[k] = bytes;
        return hex(bytes).then((digest) => ({ digest, size: bytes.length }));
      }
      case 'conv_digest': {
        const bytes = kept[key(a.account, a.id)];
        if (!bytes) throw new Error('no such conversation');
        return hex(bytes).then((digest) => ({ digest, size: bytes.length }));
      }
      case 'conv_read': {
        const bytes = kept[key(a.account, a.id)];
        return toB64(bytes.subarray(a.offset, a.offset + a.len));
      }
      case 'conv_events': {
        const bytes = kept[key(a.account, a.id)];
        if (!bytes) throw new Error('no such conversation');
        return new TextDecoder().decode(bytes).split('\n').slice(2).filter(Boolean).map((l) => JSON.parse(l));
      }
      case 'conv_remove': delete kept[key(a.account, a.id)]; return null;
      case 'backup_append': {
        const k = key(a.dir, a.name);
        if (a.first) backupParts[k] = new Uint8Array(0);
        if (!backupParts[k]) throw new Error('no backup is being written');
        backupParts[k] = join(backupParts[k], fromB64(a.data));
        return null;
      }
      case 'backup_finish': {
        const k = key(a.dir, a.name);
        backups[k] = backupParts[k];
        delete backupParts[k];
        return backups[k].length;
      }
      case 'backup_list':
        return Object.keys(backups).filter((k) => k.startsWith(a.dir + '/')).map((k) => ({ name: k.slice(a.dir.length + 1), size: backups[k].length }))
          .sort((x, y) => (x.name < y.name ? 1 : -1));
      case 'backup_remove':
        if (a.part) delete backupParts[key(a.dir, a.name)];
        else delete backups[key(a.dir, a.name)];
        return null;
      case 'backup_read': {
        const bytes = backups[key(a.dir, a.name)];
        const part = bytes.subarray(a.offset, a.offset + a.len);
        return [toB64(part), a.offset + part.length >= bytes.length];
      }
      default:
        return undefined;
    }
  }

  window.__QV_SHELL__.invoke = (cmd, args) => {
    const recorded = base(cmd, args);
    if (Object.prototype.hasOwnProperty.call(window.__fake.answers, cmd)) return recorded;
    if (cmd === 'control') {
      control(args.msg);
      return recorded;
    }
    try {
      const result = files(cmd, args || {});
      return result === undefined ? recorded : Promise.resolve(result);
    } catch (error) {
      return Promise.reject(error.message);
    }
  };
}

module.exports = { fakeFilesAndService };
