// The Groups tab: the editor of one group.
'use strict';

// ---- the editor ----
function field(labelKey, input, help) {
  return el('label', { className: 'field' }, [
    el('span', { className: 'field-label', text: t(labelKey) }),
    input,
    help ? el('span', { className: 'field-help', text: help }) : null,
  ]);
}

// The least value of each number field; every one takes whole numbers only.
const NUMBER_MINIMUM = {
  allowedMinutes: 0, resetIntervalHours: 1, snoozeMinutes: 0, snoozeActivationDelayMinutes: 0,
  snoozeCooldownMinutes: 0, snoozeConfirmations: 0, strictFreezeHours: 1,
};

function numberProblem(name, text, badInput) {
  const s = String(text).trim();
  const n = Number(s);
  if (badInput || !/^[+-]?[0-9]+$/.test(s) || !Number.isSafeInteger(n) || n < NUMBER_MINIMUM[name]) {
    return t('error.number', { min: NUMBER_MINIMUM[name] });
  }
  return null;
}

// What a number field shows and whether it is wrong: the user's own text
// while it is not a valid value, else the model's value. Only what the
// user typed can be wrong: a stored value is kept as it is.
function numberState(draft, name) {
  const typed = draft.numbers[name];
  if (typed) return typed;
  return { text: String(draft.model[name]), bad: false, problem: null };
}

function showFieldError(input, box, problem) {
  setText(box, problem || '');
  if (problem) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

// A number field with its error beside it. The model takes only valid
// values; nothing is saved while the field is wrong.
function numberField(labelKey, name, draft) {
  const m = draft.model;
  const shown = numberState(draft, name);
  const error = el('span', { className: 'field-error', dataset: { errorFor: name } });
  const input = el('input', {
    type: 'number', name, value: shown.text, min: String(NUMBER_MINIMUM[name]), step: '1', inputMode: 'numeric',
    oninput: (e) => {
      const bad = e.target.validity.badInput;
      // The stored value typed again is the stored value.
      const same = !bad && e.target.value.trim() === String(draft.original[name]);
      const problem = same ? null : numberProblem(name, e.target.value, bad);
      if (problem) {
        draft.numbers[name] = { text: e.target.value, bad, problem };
      } else {
        delete draft.numbers[name];
        m[name] = Number(e.target.value.trim());
      }
      showFieldError(input, error, problem);
      markDirty();
    },
  });
  showFieldError(input, error, shown.problem);
  return el('label', { className: 'field' }, [el('span', { className: 'field-label', text: t(labelKey) }), input, error]);
}

// The number fields the editor shows for a model.
function shownNumbers(m) {
  const names = ['snoozeMinutes', 'snoozeActivationDelayMinutes', 'snoozeCooldownMinutes', 'snoozeConfirmations'];
  if (isTimed(m)) names.unshift('allowedMinutes', 'resetIntervalHours');
  if (m.freezeMode === 'strict') names.push('strictFreezeHours');
  return names;
}

function select(name, values, labelOf, value, onValue) {
  const node = el('select', { name, onchange: (e) => { onValue(e.target.value); markDirty(); renderEditor(); } },
    values.map((v) => el('option', { value: v, text: labelOf(v), selected: v === value })));
  return node;
}

function checkbox(name, labelKey, value, onValue) {
  return el('label', { className: 'switch-row' }, [
    el('input', { type: 'checkbox', name, checked: value, onchange: (e) => { onValue(e.target.checked); markDirty(); } }),
    el('span', { className: 'switch', 'aria-hidden': 'true' }),
    el('span', { text: t(labelKey) }),
  ]);
}

function section(titleKey, children, className) {
  return el('section', { className: 'editor-section ' + (className || '') }, [el('h3', { text: t(titleKey) })].concat(children));
}

// Chips of a list's elements ({ label, icon, unreadable } each); removing
// one removes that element of the list.
function chipList(list, chipOf, listName) {
  return el('ul', { className: 'chips', dataset: { list: listName } }, list.map((element, i) => {
    const item = chipOf(element);
    return el('li', { className: 'chip-item' + (item.unreadable ? ' unreadable' : ''), dataset: item.appId ? { appId: item.appId } : null }, [
      item.icon ? el('img', { src: item.icon, alt: '', width: 18, height: 18 }) : null,
      el('bdi', { text: item.label }),
      item.never ? el('span', { className: 'badge warn never-badge', title: item.never, text: t('app.neverBadge') }) : null,
      el('button', {
        type: 'button', className: 'chip-remove', 'aria-label': t('common.remove'), text: '\u00d7',
        onclick: () => { list.splice(i, 1); markDirty(); renderEditor(); },
      }),
    ]);
  }));
}

// A text element of a list as a chip; anything else stays, marked.
const textChip = (v) => (typeof v === 'string' && trimSpace(v) !== ''
  ? { label: trimSpace(v) }
  : { label: t('editor.entryUnreadable'), unreadable: true });

function textAdder(name, placeholderKey, onAdd) {
  const input = el('input', { type: 'text', name, placeholder: t(placeholderKey), autocomplete: 'off' });
  const add = () => {
    const value = input.value.trim();
    if (value === '') return;
    onAdd(value);
    markDirty();
    renderEditor();
    const again = document.querySelector('#editor input[name="' + name + '"]');
    if (again) again.focus();
  };
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } });
  return el('div', { className: 'adder' }, [input, el('button', { type: 'button', className: 'button', text: t('common.add'), name: name + '-add', onclick: add })]);
}

function iconOf(appId) {
  const entry = (state.inventory || []).find((a) => a.id === appId);
  const icon = entry && typeof entry.icon === 'string' ? entry.icon : '';
  return icon.startsWith('data:image/') ? icon : '';
}

// Why the application is never blocked ('self', 'browser', 'webApp'), or ''.
const NEVER_BLOCKED = ['self', 'browser', 'webApp'];
function neverBlockedReason(appId) {
  const entry = (state.inventory || []).find((a) => a.id === appId);
  return entry ? entry.neverBlocked : '';
}

// The inventory's entries as the page uses them.
function inventoryOf(list) {
  return Array.isArray(list)
    ? list.filter((a) => isObject(a) && typeof a.id === 'string' && a.id !== '')
      .map((a) => ({
        id: a.id, name: typeof a.name === 'string' && a.name !== '' ? a.name : a.id,
        icon: typeof a.icon === 'string' ? a.icon : '',
        neverBlocked: NEVER_BLOCKED.includes(a.neverBlocked) ? a.neverBlocked : '',
      }))
    : [];
}

let inventoryRequest = null;
async function loadInventory() {
  if (state.inventory) return state.inventory;
  if (!inventoryRequest) {
    inventoryRequest = (async () => {
      let list = [];
      try {
        const response = await fetch('/app-inventory.json', { cache: 'no-store' });
        list = inventoryOf(await response.json());
      } catch (e) {
        list = [];
      }
      // A list the native side pushed meanwhile is newer.
      if (!state.inventory) state.inventory = list;
      inventoryRequest = null;
      return state.inventory;
    })();
  }
  return inventoryRequest;
}

// The picker on show, to draw again when the inventory changes.
let pickerShown = null;

// A fresh inventory from the native side (desktop entries installed or
// removed): the open picker, the chips and the group lines follow it.
function applyInventory(list) {
  if (!Array.isArray(list)) return;
  state.inventory = inventoryOf(list);
  if (pickerShown && pickerShown.isConnected()) pickerShown.show();
  for (const chip of document.querySelectorAll('#editor [data-list="apps"] [data-app-id]')) {
    const reason = neverBlockedReason(chip.dataset.appId);
    const badge = chip.querySelector('.never-badge');
    if (!!badge !== !!reason || (badge && badge.title !== t('app.never.' + reason))) {
      renderEditor();
      break;
    }
  }
  updateRemaining();
}

function appPicker(model) {
  const results = el('ul', { className: 'app-results', id: 'app-results' });
  const search = el('input', { type: 'search', name: 'app-search', placeholder: t('editor.appSearch'), autocomplete: 'off' });
  const show = () => {
    clear(results);
    const q = search.value.trim().toLowerCase();
    const apps = (state.inventory || []).filter((a) => !appIds(model).includes(a.id))
      .filter((a) => q === '' || a.name.toLowerCase().includes(q) || a.id.toLowerCase().includes(q))
      .slice(0, 50);
    if (state.inventory && apps.length === 0) results.append(el('li', { className: 'empty', text: t('editor.appNone') }));
    for (const a of apps) {
      const icon = a.icon.startsWith('data:image/') ? a.icon : '';
      const never = a.neverBlocked ? t('app.never.' + a.neverBlocked) : '';
      results.append(el('li', null, [el('button', {
        type: 'button', className: 'app-choice' + (never ? ' never-blocked' : ''), dataset: { appId: a.id },
        title: never || null,
        onclick: () => { model.apps.push({ id: a.id, name: a.name }); markDirty(); renderEditor(); },
      }, [
        icon ? el('img', { src: icon, alt: '', width: 24, height: 24 }) : el('span', { className: 'app-icon-blank' }),
        el('span', { className: 'app-choice-text' }, [
          el('bdi', { className: 'app-name', text: a.name }),
          el('span', { className: 'app-id', text: a.id }),
          never ? el('span', { className: 'app-never', text: never }) : null,
        ]),
      ])]));
    }
  };
  search.addEventListener('input', show);
  pickerShown = { show, isConnected: () => results.isConnected };
  loadInventory().then(show);
  return el('div', { className: 'app-picker' }, [search, results]);
}

// One row a line of the window text. A line the import cannot read is
// shown as written, marked, and can only be removed; an edited line is
// written anew, every other line stays as it was.
function windowsEditor(model) {
  const rows = model.timeWindows.map((w, i) => {
    if (w.kind === 'blank') return null;
    const remove = el('button', {
      type: 'button', className: 'button small', name: 'window-remove-' + i, text: t('common.remove'),
      onclick: () => { model.timeWindows.splice(i, 1); markDirty(); renderEditor(); },
    });
    if (w.kind === 'unreadable') {
      return el('div', { className: 'window-row unreadable', dataset: { window: i } }, [
        el('code', { className: 'window-raw', text: w.raw }),
        el('span', { className: 'badge warn', text: t('editor.windowUnreadable') }),
        remove,
      ]);
    }
    const edit = (side) => (e) => {
      w[side] = e.target.value;
      w.raw = w.start + '-' + w.end;
      markDirty();
    };
    return el('div', { className: 'window-row', dataset: { window: i } }, [
      el('input', { type: 'time', name: 'window-start-' + i, value: w.start, oninput: edit('start') }),
      el('span', { className: 'muted', text: t('editor.windowTo') }),
      el('input', { type: 'time', name: 'window-end-' + i, value: w.end, oninput: edit('end') }),
      remove,
    ]);
  });
  const add = () => {
    const last = model.timeWindows[model.timeWindows.length - 1];
    if (last && last.sep === '') last.sep = '\n';
    model.timeWindows.push({ raw: '09:00-17:00', sep: '', kind: 'window', start: '09:00', end: '17:00' });
    markDirty();
    renderEditor();
  };
  return el('div', { className: 'windows' }, [
    windowsOf(model).length === 0 ? el('p', { className: 'muted', text: t('editor.allDay') }) : null,
    ...rows,
    el('button', { type: 'button', className: 'button', name: 'window-add', text: t('editor.windowAdd'), onclick: add }),
  ]);
}

function freezeEditor(draft) {
  const model = draft.model;
  const original = draft.original;
  const children = [
    field('editor.freezeMode', select('freezeMode', FREEZE_MODES, (v) => t('freeze.mode.' + v), model.freezeMode, (v) => { model.freezeMode = v; })),
    el('p', { className: 'field-help', text: t('freeze.help.' + model.freezeMode) }),
    el('p', { className: 'field-help freeze-while-open', text: t('blocking.whileOpen') }),
  ];
  if (model.freezeMode === 'strict') {
    children.push(numberField('editor.strictFreezeHours', 'strictFreezeHours', draft));
  }
  if (model.freezeMode === 'parental') {
    const needs = original.freezeMode !== 'parental';
    children.push(el('div', { className: 'grid two' }, [
      field(needs ? 'editor.password' : 'editor.passwordChange', el('input', {
        type: 'password', name: 'password', autocomplete: 'new-password', value: draft.password,
        oninput: (e) => { draft.password = e.target.value; markDirty(); },
      })),
      field('editor.passwordRepeat', el('input', {
        type: 'password', name: 'password2', autocomplete: 'new-password', value: draft.password2,
        oninput: (e) => { draft.password2 = e.target.value; markDirty(); },
      })),
    ]));
  }
  if (original.freezeMode !== 'none') {
    let status = t('freeze.status.' + original.freezeMode);
    if (original.freezeMode === 'strict') {
      const unlock = strictUnlockAt(original);
      status = Date.now() < unlock ? t('freeze.strictUntil', { time: new Date(unlock).toLocaleString() }) : t('freeze.strictOver');
    }
    children.push(el('p', { className: 'freeze-status', text: status }));
  }
  if (original.freezeFromCluster && original.freezeMode === 'parental') {
    children.push(el('p', { className: 'freeze-warning', role: 'status', text: t('freeze.fromCluster', { name: original.name }) }));
  }
  const problem = original.freezeMode === 'parental' && !original.freezeFromCluster ? hashProblem(original) : null;
  if (problem) children.push(el('p', { className: 'freeze-warning', role: 'status', text: t('freeze.hashUnchecked.' + problem, { name: original.name }) }));
  return section('editor.freeze', children, 'freeze');
}

// The editor's parts, each a function of the draft: its head (title,
// what the group does now, the buttons) and one section a concern.
// The group's line under the title, as in the list.
function editorLine(model) {
  const line = groupLine.of(model, Date.now());
  return el('span', { className: line.className, id: 'editor-state' }, [document.createTextNode(line.text)]);
}

function editorHead(draft) {
  return el('div', { className: 'editor-head' }, [
    el('div', null, [
      el('h2', { text: draft.isNew ? t('editor.newTitle') : t('editor.title') }),
      draft.isNew ? null : editorLine(draft.original),
    ]),
    el('div', { className: 'row' }, [
      draft.isNew || !draft.original.id ? null : el('button', { type: 'button', className: 'button', name: 'snooze', text: t('editor.snoozeNow'), onclick: () => snoozeNow(draft.key) }),
      draft.isNew ? null : el('button', { type: 'button', className: 'button danger', name: 'delete', text: t('editor.delete'), onclick: deleteDraft }),
      el('button', { type: 'button', className: 'button', name: 'cancel', text: t('common.cancel'), onclick: cancelDraft }),
      el('button', { type: 'button', className: 'button primary', name: 'save', id: 'save-group', text: t('common.save'), disabled: !draft.dirty && !draft.isNew, onclick: () => saveDraft() }),
    ]),
  ]);
}

function generalSection(m) {
  return section('editor.general', [
    el('div', { className: 'grid two' }, [
      field('editor.name', el('input', { type: 'text', name: 'name', value: m.name, dir: 'auto', oninput: (e) => { m.name = e.target.value; markDirty(); } })),
      field('editor.type', select('groupType', GROUP_TYPES, typeLabel, m.groupType, (v) => { m.groupType = v; })),
    ]),
    checkbox('enabled', 'editor.enabled', m.enabled, (v) => { m.enabled = v; }),
  ]);
}

function modeSection(draft) {
  const m = draft.model;
  const typed = isTimed(m);
  return section('editor.mode', [
    el('div', { className: 'grid three' }, [
      field('editor.mode', select('mode', MODES, (v) => t('mode.' + v), m.mode, (v) => { m.mode = v; })),
      typed ? numberField('editor.allowedMinutes', 'allowedMinutes', draft) : null,
      typed ? numberField('editor.resetIntervalHours', 'resetIntervalHours', draft) : null,
    ]),
    el('p', { className: 'field-help', text: t('mode.help.' + m.mode) }),
  ]);
}

function targetsSection(m) {
  return section('editor.targets', [
    el('h4', { text: t('editor.apps') }),
    chipList(m.apps, (a) => {
      const entry = appEntry(a);
      if (!entry.id) return { label: t('editor.entryUnreadable'), unreadable: true };
      const reason = neverBlockedReason(entry.id);
      return { label: entry.name, icon: iconOf(entry.id), appId: entry.id, never: reason ? t('app.never.' + reason) : '' };
    }, 'apps'),
    appPicker(m),
    el('h4', { text: t('editor.sites') }),
    chipList(m.sites, textChip, 'sites'),
    textAdder('site', 'editor.sitePlaceholder', (v) => { if (!siteTexts(m).includes(v)) m.sites.push(v); }),
    el('h4', { text: t('editor.urlPatterns') }),
    chipList(m.urlPatterns, textChip, 'urlPatterns'),
    textAdder('urlPattern', 'editor.urlPatternPlaceholder', (v) => { if (!m.urlPatterns.includes(v)) m.urlPatterns.push(v); }),
    el('h4', { text: t('editor.categories') }),
    el('div', { className: 'toggle-chips' }, CATEGORIES.map((c) => el('label', { className: 'toggle-chip' }, [
      el('input', { type: 'checkbox', name: 'category-' + c, checked: m.categories.includes(c), onchange: (e) => {
        if (e.target.checked) { if (!m.categories.includes(c)) m.categories.push(c); } else m.categories = m.categories.filter((x) => x !== c);
        markDirty();
      } }),
      el('span', { text: t('category.' + c) }),
    ]))),
  ]);
}

function scheduleSection(m) {
  return section('editor.schedule', [
    el('h4', { text: t('editor.days') }),
    el('div', { className: 'toggle-chips days' }, DAYS.map((d) => el('label', { className: 'toggle-chip' }, [
      el('input', { type: 'checkbox', name: 'day-' + d, checked: m.activeDays.includes(d), onchange: (e) => {
        const set = new Set(m.activeDays);
        if (e.target.checked) set.add(d); else set.delete(d);
        m.activeDays = DAYS.filter((x) => set.has(x));
        markDirty();
      } }),
      el('span', { text: t('day.' + d) }),
    ]))),
    el('h4', { text: t('editor.windows') }),
    windowsEditor(m),
  ]);
}

function snoozeSection(draft) {
  const m = draft.model;
  // Snoozes read no freeze: under a strict or parental one, anyone may
  // snooze the group as its settings allow.
  const unguarded = m.allowSnooze && (m.freezeMode === 'strict' || m.freezeMode === 'parental');
  return section('editor.snooze', [
    checkbox('allowSnooze', 'editor.allowSnooze', m.allowSnooze, (v) => { m.allowSnooze = v; renderEditor(); }),
    unguarded ? el('p', { className: 'field-help snooze-freeze-note', role: 'note', text: t('editor.snoozeUnguarded.' + m.freezeMode) }) : null,
    el('div', { className: 'grid four' }, [
      numberField('editor.snoozeMinutes', 'snoozeMinutes', draft),
      numberField('editor.snoozeDelay', 'snoozeActivationDelayMinutes', draft),
      numberField('editor.snoozeCooldown', 'snoozeCooldownMinutes', draft),
      numberField('editor.snoozeConfirmations', 'snoozeConfirmations', draft),
    ]),
  ]);
}

function ruleSection(m) {
  return section('editor.rule', [
    el('p', { className: 'field-help', text: t('editor.ruleHelp') }),
    el('textarea', { name: 'blockingRulesText', rows: 8, spellcheck: false, value: m.blockingRulesText, oninput: (e) => { m.blockingRulesText = e.target.value; markDirty(); } }),
    el('div', { className: 'row' }, [
      el('button', { type: 'button', className: 'button', name: 'run', text: t('editor.run'), onclick: runRule }),
      el('button', { type: 'button', className: 'button', name: 'reveal', text: t('activity.revealFolder'), onclick: () => post({ kind: 'local-folder-reveal' }) }),
    ]),
  ]);
}

function moreSection(m) {
  return section('editor.more', [
    checkbox('skipToNextOnBlock', 'editor.skipToNextOnBlock', m.skipToNextOnBlock, (v) => { m.skipToNextOnBlock = v; }),
    field('editor.fallbackUrl', el('input', { type: 'url', name: 'fallbackUrl', value: m.fallbackUrl, oninput: (e) => { m.fallbackUrl = e.target.value; markDirty(); } }), t('editor.fallbackHelp')),
  ]);
}

// The field that has the focus, to take it again once the editor is drawn anew.
function focusedField(editor) {
  const active = document.activeElement;
  return active && editor.contains(active) && active.name ? { name: active.name, start: active.selectionStart, end: active.selectionEnd } : null;
}

function refocus(editor, focus) {
  const again = focus && editor.querySelector('[name="' + CSS.escape(focus.name) + '"]');
  if (!again) return;
  again.focus();
  try {
    if (typeof focus.start === 'number') again.setSelectionRange(focus.start, focus.end);
  } catch (e) {
    // Not a text field.
  }
}

function renderEditor() {
  wakeSnoozes();
  const editor = $('editor');
  const placeholder = $('editor-placeholder');
  const draft = state.draft;
  const focus = focusedField(editor);
  clear(editor);
  editor.hidden = !draft;
  placeholder.hidden = !!draft;
  if (!draft) return;
  const m = draft.model;
  const errors = el('div', { id: 'editor-errors', className: 'editor-errors', role: 'alert' });
  editor.append(editorHead(draft), errors, generalSection(m), modeSection(draft), targetsSection(m), scheduleSection(m),
    snoozeSection(draft), freezeEditor(draft), ruleSection(m), moreSection(m));
  refocus(editor, focus);
}

function markDirty() {
  if (!state.draft) return;
  state.draft.dirty = true;
  const save = $('save-group');
  if (save) save.disabled = false;
}

function showErrors(list) {
  const box = $('editor-errors');
  if (!box) return;
  clear(box);
  for (const e of list) box.append(el('p', { text: e }));
}

function validate(draft) {
  const m = draft.model;
  const errors = [];
  const edited = draft.isNew ? FIELDS : changedFields(draft.original, m);
  if (edited.includes('name') && m.name.trim() === '') errors.push(t('error.name'));
  for (const w of m.timeWindows) {
    if (w.kind === 'window' && parseWindow(w.raw) === null) errors.push(t('error.window', { start: w.start, end: w.end }));
  }
  if (edited.includes('activeDays') && m.activeDays.length === 0) errors.push(t('error.days'));
  if (shownNumbers(m).some((name) => numberState(draft, name).problem)) errors.push(t('error.numbers'));
  if (m.freezeMode === 'parental') {
    // Parental mode is chosen together with its password.
    const needs = draft.original.freezeMode !== 'parental';
    if ((needs || draft.password !== '') && draft.password.length < MIN_PASSWORD_LENGTH) errors.push(t('error.passwordShort', { min: MIN_PASSWORD_LENGTH }));
    if (draft.password !== draft.password2) errors.push(t('error.passwordMismatch'));
  }
  return errors;
}

async function saveDraft() {
  const draft = state.draft;
  if (!draft) return false;
  const errors = validate(draft);
  showErrors(errors);
  if (errors.length > 0) return false;
  const secret = draft.model.freezeMode === 'parental' && draft.password !== '' ? await hashPassword(draft.password) : null;
  draft.password = '';
  draft.password2 = '';
  // The editor's own changes, onto the group as stored when it is written
  // (the draft follows the document while the page waits).
  const next = await commitGroup(draft.isNew ? null : draft.key, (stored) => {
    const edited = stored ? changedFields(draft.original, draft.model) : FIELDS;
    const out = stored || structuredClone(draft.model);
    if (stored) for (const f of edited) out[f] = editedValue(f, draft.original, draft.model, stored);
    if (edited.includes('name')) out.name = out.name.trim();
    if (secret && out.freezeMode === 'parental') {
      out.parentalPasswordHash = secret.hash;
      out.parentalPasswordSalt = secret.salt;
    }
    return out;
  });
  const ok = next !== false;
  if (ok) {
    notice('ok', t('editor.saved', { name: next.name }), null, { kind: 'saved' });
    selectGroup(state.selectedKey);
  } else {
    renderEditor();
  }
  return ok;
}

async function deleteDraft() {
  const draft = state.draft;
  const g = draft && state.groups.find((x) => x.key === draft.key);
  if (!g) return;
  if (g.model.freezeMode === 'none' && !window.confirm(t('editor.deleteConfirm', { name: g.model.name }))) return;
  if ((await commitGroup(g.key, () => null)) !== false) {
    state.draft = null;
    state.selectedKey = null;
    renderAll();
  }
}

function cancelDraft() {
  state.draft = null;
  state.selectedKey = null;
  renderAll();
}

async function runRule() {
  const draft = state.draft;
  if (!draft) return;
  if (draft.dirty || draft.isNew) {
    if (!(await saveDraft())) return;
  }
  const m = state.draft ? state.draft.model : draft.model;
  post({ kind: 'run-custom-group', message: { groupId: m.id, source: m.blockingRulesText } });
}
