// The Groups tab: the group list, and writing a group after the freeze check.
'use strict';

// ---- the group list ----
function typeLabel(type) { return t('type.' + type); }

function remainingText(model) {
  if (!isTimed(model)) return t('group.instant');
  const used = Number((state.usage.usageTimersMs || {})[model.id]) || 0;
  const left = Math.max(0, model.allowedMinutes * 60000 - used);
  if (left <= 0) return t('group.usedUp');
  return t('group.remaining', { minutes: Math.ceil(left / 60000) });
}

function renderGroupList() {
  const list = $('group-list');
  // The keyboard focus stays on its row when the list is drawn again.
  const focused = document.activeElement && list.contains(document.activeElement) ? document.activeElement : null;
  const focusKey = focused ? focused.closest('.group-item').dataset.key : null;
  const focusToggle = focused && focused.matches('input');
  clear(list);
  const now = Date.now();
  $('groups-empty').hidden = state.groups.length > 0;
  for (const g of state.groups) {
    const m = g.model;
    const toggle = el('input', {
      type: 'checkbox', checked: m.enabled, 'aria-label': t('group.enabled'),
      onclick: (e) => e.stopPropagation(),
      onchange: async (e) => {
        e.target.checked = m.enabled;
        const current = state.groups.find((x) => x.key === g.key);
        if (!current) return;
        const next = Object.assign({}, current.model, { enabled: !current.model.enabled });
        await commitGroup(current, next);
      },
    });
    const badges = el('div', { className: 'badges' }, [
      el('span', { className: 'badge', text: typeLabel(m.groupType) }),
      m.freezeMode !== 'none' ? el('span', { className: 'badge frozen', text: t('freeze.badge.' + m.freezeMode) }) : null,
      g.problems.length > 0 ? el('span', { className: 'badge warn', text: t('group.problems') }) : null,
    ]);
    const item = el('li', {
      className: 'group-item' + (state.selectedKey === g.key ? ' selected' : '') + (m.enabled ? '' : ' disabled'),
      tabIndex: 0,
      dataset: { key: g.key },
      onclick: () => selectGroup(g.key),
      onkeydown: (e) => { if (e.key === 'Enter') selectGroup(g.key); },
    }, [
      el('div', { className: 'group-item-main' }, [
        el('bdi', { className: 'group-name', text: m.name }),
        el('span', { className: 'group-remaining', dataset: { remaining: g.key }, text: remainingText(m) }),
        el('span', { className: snoozeClass('group-snooze', m, now), dataset: { snooze: g.key }, text: snoozeText(m, now) }),
        badges,
      ]),
      el('label', { className: 'switch-row compact', onclick: (e) => e.stopPropagation() }, [
        toggle, el('span', { className: 'switch', 'aria-hidden': 'true' }),
      ]),
    ]);
    list.append(item);
    if (focusKey === g.key) (focusToggle ? toggle : item).focus();
  }
  renderLinkChoices();
}

function updateRemaining() {
  for (const node of document.querySelectorAll('#group-list [data-remaining]')) {
    const g = state.groups.find((x) => x.key === node.dataset.remaining);
    if (g) setText(node, remainingText(g.model));
  }
  const editorRemaining = $('editor-remaining');
  if (editorRemaining && state.draft) setText(editorRemaining, remainingText(state.draft.original));
}

function selectGroup(key) {
  const g = state.groups.find((x) => x.key === key);
  if (!g) return;
  state.selectedKey = key;
  state.draft = { key, isNew: false, original: g.model, model: structuredClone(g.model), password: '', password2: '', numbers: {} };
  renderGroupList();
  renderEditor();
}

function addGroup() {
  const { model } = readGroup({}, Date.now());
  model.id = newId();
  model.name = t('group.newName');
  state.selectedKey = null;
  state.draft = { key: model.id, isNew: true, original: structuredClone(model), model, password: '', password2: '', numbers: {} };
  renderGroupList();
  renderEditor();
  const name = document.querySelector('#editor input[name="name"]');
  if (name) { name.focus(); name.select(); }
}

// Writes a group (or deletes it, with next null) after the freeze check.
async function commitGroup(g, next) {
  let before = g ? g.model : null;
  if (before) {
    const changes = weakenings(before, next);
    if (!(await mayWeaken(before, changes))) return false;
    // The document may have changed while the page asked.
    g = state.groups.find((x) => x.key === g.key);
    if (!g) return false;
    before = g.model;
  }
  if (!mayReplaceUnreadable()) return false;
  const list = (groupsArray() || []).slice();
  let syncTs = 0;
  if (next === null) {
    list.splice(g.index, 1);
  } else {
    if (!next.id) next.id = newId();
    const freezing = next.freezeMode !== 'none' && (!before || before.freezeMode !== next.freezeMode);
    if (freezing) next.frozenAtMs = Date.now();
    const raw = writeGroup(g ? g.raw : {}, before, next);
    syncTs = stampLinked(raw, next);
    if (g) list[g.index] = raw;
    else list.push(raw);
  }
  setGroupsArray(list);
  persist();
  if (syncTs) syncGroup(next, syncTs);
  if (next) state.selectedKey = g ? g.key : next.id;
  renderAll();
  return true;
}
