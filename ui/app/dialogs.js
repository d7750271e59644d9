// The page's own dialogs: a question with buttons, a text to type, a confirmation and a plain
// message, each a promise settled when the dialog closes.
'use strict';

// ---------- page dialogs ----------
// At most one dialog exists at a time. The webview's own prompt() does nothing, so every
// question of the page goes through these; each answers a promise settled when it closes.

let openDialog = null;

// Closes the open dialog, settling its promise with `value`. A dialog that another one
// replaces, or whose backdrop someone else removed, settles as cancelled (null), so that no
// caller waits for ever.
function closeDialog(value) {
  if (openDialog) openDialog.finish(value === undefined ? null : value);
}

const TEXT_FIELDS = 'input:not([type]), input[type="text"], input[type="search"], input[type="url"], '
  + 'input[type="email"], input[type="password"], input[type="number"], input[type="tel"], textarea';

function dialog(title, body, buttons) {
  closeDialog(null);
  // Richer dialogs of other screens share the backdrop class and the one-at-a-time rule.
  for (const stray of document.querySelectorAll('.dlgback')) stray.remove();

  return new Promise((resolve) => {
    const back = el('div', 'dlgback');
    const box = el('div', 'dlg');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const head = el('b');
    head.textContent = title === undefined || title === null ? '' : String(title);
    const holder = el('div', 'dlgbody');
    if (body) holder.appendChild(body);
    const row = el('div', 'row');
    row.appendChild(el('div', 'grow'));

    let watcher = null;
    const current = {
      back,
      finish(value) {
        if (openDialog !== current) return;
        openDialog = null;
        if (watcher) watcher.disconnect();
        back.remove();
        resolve(value);
      },
    };

    for (const [label, cls, value] of buttons || []) {
      const button = el('button', cls);
      button.type = 'button';
      button.textContent = label;
      button.addEventListener('click', () => current.finish(value));
      row.appendChild(button);
    }

    box.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      current.finish(null);
    });

    box.append(head, holder, row);
    back.appendChild(box);
    openDialog = current;
    document.body.appendChild(back);

    watcher = new MutationObserver(() => {
      if (!back.isConnected) current.finish(null);
    });
    watcher.observe(document.body, { childList: true });

    const target = box.querySelector(TEXT_FIELDS) || row.querySelector('.primary') || row.querySelector('button');
    if (target) target.focus();
  });
}

function askText(title, value) {
  const field = el('input', 'full');
  field.type = 'text';
  field.value = value === undefined || value === null ? '' : String(value);
  field.addEventListener('keydown', (event) => {
    // Enter that ends an input-method composition only picks the characters.
    if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    const ok = field.closest('.dlg') && field.closest('.dlg').querySelector('.primary');
    if (ok) ok.click();
  });
  const answer = dialog(title, field, [[t('sw.cancel'), 'ghost', null], [t('dlg.ok'), 'primary', true]]);
  field.select();
  return answer.then((result) => (result === true ? field.value : null));
}

function askConfirm(question, okLabel, danger) {
  return dialog(question, null, [
    [t('sw.cancel'), 'ghost', false],
    [okLabel || t('dlg.ok'), danger ? 'danger' : 'primary', true],
  ]).then((result) => result === true);
}

function tell(text) {
  return dialog(text, null, [[t('dlg.ok'), 'primary', true]]);
}
