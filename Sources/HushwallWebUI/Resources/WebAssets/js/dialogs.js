// Notices and the page's own dialogs.
'use strict';

// ---- notices ----
function notice(level, text, actions) {
  const box = el('div', { className: 'notice ' + level, role: level === 'error' ? 'alert' : 'status' }, [
    el('span', { className: 'notice-text', text }),
  ]);
  for (const action of actions || []) {
    box.append(el('button', { type: 'button', className: 'button small', text: action.label, onclick: action.run }));
  }
  box.append(el('button', {
    type: 'button', className: 'notice-close', 'aria-label': t('common.close'), text: '\u00d7',
    onclick: () => box.remove(),
  }));
  $('notices').append(box);
  return box;
}

let loadNotice = null;
function renderLoadProblems(problems) {
  if (loadNotice) loadNotice.remove();
  loadNotice = null;
  if (problems.length === 0) return;
  const box = el('div', { className: 'notice warn load-problems', role: 'status' }, [
    el('strong', { text: t('load.heading') }),
    el('ul', null, problems.map((p) => el('li', { text: p }))),
    el('span', { className: 'muted', text: t('load.untilChange') }),
  ]);
  $('notices').prepend(box);
  loadNotice = box;
}

// ---- the page's own dialogs ----
// A modal dialog of the page. Resolves to the values of its fields, or to
// null when cancelled (button or Escape). `check` may refuse the values
// with a message, and the dialog stays; while `waitUntil()` lies ahead,
// the fields and the confirm button wait, with the time left shown.
function pageDialog(options) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const fields = options.fields || [];
    const inputs = fields.map((f) => el('input', {
      type: f.type || 'text', name: f.name, autocomplete: f.autocomplete || 'off', maxLength: f.maxLength || 1000,
    }));
    const wait = el('p', { className: 'modal-wait', role: 'status' });
    const error = el('p', { className: 'modal-error', role: 'alert' });
    const confirm = el('button', { type: 'submit', className: 'button primary', name: 'confirm', text: options.confirmLabel });
    const cancel = el('button', { type: 'button', className: 'button', name: 'cancel', text: t('common.cancel') });
    const form = el('form', { className: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': options.title }, [
      el('h2', { text: options.title }),
      el('p', { className: 'modal-text', text: options.text }),
      ...fields.map((f, i) => el('label', { className: 'field' }, [el('span', { className: 'field-label', text: f.label }), inputs[i]])),
      wait,
      error,
      el('div', { className: 'row modal-buttons' }, [cancel, confirm]),
    ]);
    const backdrop = el('div', { className: 'modal-backdrop', id: 'page-dialog' }, [form]);
    const behind = [document.querySelector('header'), $('notices'), document.querySelector('main')];
    let busy = false;
    const focusFirst = () => (inputs[0] || confirm).focus();
    // True while the dialog waits.
    const refresh = () => {
      const left = options.waitUntil ? options.waitUntil() - Date.now() : 0;
      const waiting = left > 0;
      setText(wait, waiting ? t('dialog.wait', { time: durationText(left) }) : '');
      for (const node of [...inputs, confirm]) if (node.disabled !== (waiting || busy)) node.disabled = waiting || busy;
      return waiting;
    };
    const timer = setInterval(() => {
      const was = confirm.disabled;
      if (!refresh() && was && !busy) focusFirst();
    }, 1000);
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      finish(null);
    };
    function finish(value) {
      clearInterval(timer);
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      for (const node of behind) if (node) node.inert = false;
      if (previous && previous.isConnected && typeof previous.focus === 'function') previous.focus();
      resolve(value);
    }
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (busy || refresh()) return;
      const values = Object.fromEntries(inputs.map((i) => [i.name, i.value]));
      if (options.check) {
        busy = true;
        setText(error, '');
        refresh();
        const problem = await options.check(values);
        busy = false;
        if (problem) {
          setText(error, problem);
          for (const i of inputs) i.value = '';
          if (!refresh()) focusFirst();
          return;
        }
      }
      finish(values);
    });
    cancel.addEventListener('click', () => finish(null));
    document.addEventListener('keydown', onKey, true);
    for (const node of behind) if (node) node.inert = true;
    document.body.append(backdrop);
    refresh();
    focusFirst();
  });
}

// A span of time as h:mm:ss, or m:ss under an hour; whole seconds, rounded up.
function durationText(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? h + ':' + pad(m) + ':' + pad(s) : m + ':' + pad(s);
}
