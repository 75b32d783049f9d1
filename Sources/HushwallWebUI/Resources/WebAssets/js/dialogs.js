// Notices and the page's own dialogs.
'use strict';

// ---- notices ----
// Notices show in an area of their own over the page, so that nothing
// under the pointer moves when one comes or goes. Each has a kind, and a
// new notice takes the place of the one of its kind. A notice that reports
// a state (`holds`) goes when that state ends, also when it was drawn
// anew by `text`; every other one goes after a while (not while the
// pointer rests on it) unless it `stays` until it is closed or replaced.
const NOTICE_LIFE_MS = { ok: 8000, warn: 15000, error: 15000 };
const MAX_NOTICES = 5;
let shownNotices = [];
let noticeTimer = 0;

function noticeBox(level, content, actions) {
  const box = el('div', { className: 'notice ' + level, role: level === 'error' ? 'alert' : 'status' }, content);
  for (const action of actions || []) {
    box.append(el('button', { type: 'button', className: 'button small', text: action.label, onclick: action.run }));
  }
  box.append(el('button', {
    type: 'button', className: 'notice-close', 'aria-label': t('common.close'), text: '\u00d7',
    onclick: () => { box.remove(); sweepNotices(); },
  }));
  return box;
}

function showNotice(box, level, options) {
  const o = options || {};
  const record = {
    box, kind: o.kind || null, holds: o.holds || null, text: o.text || null,
    life: o.stays ? Infinity : (NOTICE_LIFE_MS[level] || NOTICE_LIFE_MS.warn), hovered: false,
  };
  record.expiresAt = Date.now() + record.life;
  if (record.kind) for (const r of shownNotices) if (r.kind === record.kind) r.box.remove();
  box.dataset.kind = record.kind || '';
  box.addEventListener('mouseenter', () => { record.hovered = true; });
  box.addEventListener('mouseleave', () => {
    record.hovered = false;
    record.expiresAt = Math.max(record.expiresAt, Date.now() + 3000);
  });
  shownNotices.push(record);
  if (o.first) $('notices').prepend(box);
  else $('notices').append(box);
  sweepNotices();
  return box;
}

function notice(level, text, actions, options) {
  return showNotice(noticeBox(level, [el('span', { className: 'notice-text', text })], actions), level, options);
}

// Whether a notice's state still holds; a state that cannot be read has ended.
function stillHolds(record) {
  try {
    return record.holds();
  } catch (e) {
    return false;
  }
}

// Drops the notices whose state ended or whose time is up, draws the
// others' texts anew, and keeps at most MAX_NOTICES (the oldest that
// would expire go first). Runs once a second while some notice may change.
function sweepNotices() {
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = 0;
  const now = Date.now();
  for (const r of shownNotices) {
    if (!r.box.isConnected) continue;
    if ((r.holds && !stillHolds(r)) || (!r.hovered && now >= r.expiresAt)) {
      r.box.remove();
      continue;
    }
    if (r.text) {
      const text = r.text();
      const node = r.box.querySelector('.notice-text');
      if (node && typeof text === 'string') setText(node, text);
    }
  }
  shownNotices = shownNotices.filter((r) => r.box.isConnected);
  while (shownNotices.length > MAX_NOTICES) {
    const i = shownNotices.findIndex((r) => r.life !== Infinity);
    shownNotices.splice(i >= 0 ? i : 0, 1)[0].box.remove();
  }
  if (document.hidden) return;
  if (shownNotices.some((r) => r.holds || r.text || r.life !== Infinity)) noticeTimer = setTimeout(sweepNotices, 1000);
}
roundsWhileShown.add({ stop: () => { clearTimeout(noticeTimer); noticeTimer = 0; }, resume: sweepNotices });

let loadNotice = null;
function renderLoadProblems(problems) {
  if (loadNotice) loadNotice.remove();
  loadNotice = null;
  if (problems.length === 0) {
    sweepNotices();
    return;
  }
  const box = noticeBox('warn load-problems', [
    el('strong', { text: t('load.heading') }),
    el('ul', null, problems.map((p) => el('li', { text: p }))),
    el('span', { className: 'muted', text: t('load.untilChange') }),
  ]);
  loadNotice = showNotice(box, 'warn', { kind: 'load', stays: true, first: true });
}

// ---- the page's own dialogs ----
// What a page dialog is made of: its fields' inputs, the lines that say
// why it waits or what was wrong, its buttons, the form and its backdrop.
function dialogParts(options) {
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
  return { inputs, wait, error, confirm, cancel, form, backdrop };
}

// While `waitUntil()` lies ahead, a dialog's fields and its confirm button
// wait, with the time left shown (and so they do while `busy()`).
// `refresh()` draws that and is true while it waits; the wait counts down
// once a second while the page can be seen, and when it is over the first
// field takes the focus.
function dialogWait(parts, options, busy) {
  const { inputs, wait, confirm } = parts;
  const focusFirst = () => (inputs[0] || confirm).focus();
  const refresh = () => {
    const left = options.waitUntil ? options.waitUntil() - Date.now() : 0;
    const waiting = left > 0;
    setText(wait, waiting ? t('dialog.wait', { time: durationText(left) }) : '');
    for (const node of [...inputs, confirm]) if (node.disabled !== (waiting || busy())) node.disabled = waiting || busy();
    return waiting;
  };
  let timer = 0;
  const round = () => {
    const was = confirm.disabled;
    if (!refresh() && was && !busy()) focusFirst();
  };
  const rounds = {
    stop: () => { clearInterval(timer); timer = 0; },
    resume: () => { if (!timer && options.waitUntil) { round(); timer = setInterval(round, 1000); } },
  };
  const start = () => {
    roundsWhileShown.add(rounds);
    if (!document.hidden && options.waitUntil) timer = setInterval(round, 1000);
  };
  const end = () => {
    rounds.stop();
    roundsWhileShown.delete(rounds);
  };
  return { refresh, focusFirst, start, end };
}

// A modal dialog of the page. Resolves to the values of its fields, or to
// null when cancelled (button or Escape). `check` may refuse the values
// with a message, and the dialog stays; while `waitUntil()` lies ahead,
// the fields and the confirm button wait, with the time left shown.
function pageDialog(options) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const parts = dialogParts(options);
    const { inputs, error, cancel, form, backdrop } = parts;
    const behind = [document.querySelector('header'), $('notices'), document.querySelector('main')];
    let busy = false;
    const waits = dialogWait(parts, options, () => busy);
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      finish(null);
    };
    function finish(value) {
      waits.end();
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      for (const node of behind) if (node) node.inert = false;
      if (previous && previous.isConnected && typeof previous.focus === 'function') previous.focus();
      resolve(value);
    }
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (busy || waits.refresh()) return;
      const values = Object.fromEntries(inputs.map((i) => [i.name, i.value]));
      if (options.check) {
        busy = true;
        setText(error, '');
        waits.refresh();
        const problem = await options.check(values);
        busy = false;
        if (problem) {
          setText(error, problem);
          for (const i of inputs) i.value = '';
          if (!waits.refresh()) waits.focusFirst();
          return;
        }
      }
      finish(values);
    });
    cancel.addEventListener('click', () => finish(null));
    document.addEventListener('keydown', onKey, true);
    for (const node of behind) if (node) node.inert = true;
    document.body.append(backdrop);
    waits.refresh();
    waits.focusFirst();
    waits.start();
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
