// The Groups tab: the group list, and writing a group after the freeze check.
'use strict';

// ---- the group list ----
function typeLabel(type) { return t('type.' + type); }

// Whether everything the group names is an application that is never
// blocked (this application, a browser, a web app): it blocks nothing here.
function blocksNothing(model) {
  if (model.groupType === 'custom' || siteTexts(model).length > 0) return false;
  if (textsOf(model.urlPatterns).length > 0 || textsOf(model.categories).length > 0) return false;
  const ids = appIds(model);
  return ids.length > 0 && ids.every((id) => neverBlockedReason(id) !== '');
}

function remainingText(model) {
  if (blocksNothing(model)) return t('group.blocksNothing');
  if (!isTimed(model)) return t('group.instant');
  const used = Number((state.usage.usageTimersMs || {})[model.id]) || 0;
  const left = Math.max(0, model.allowedMinutes * 60000 - used);
  if (left <= 0) return t('group.usedUp');
  return t('group.remaining', { minutes: Math.ceil(left / 60000) });
}

function renderGroupList() {
  wakeSnoozes();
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
        const enabled = !current.model.enabled;
        await commitGroup(current.key, (stored) => Object.assign(stored, { enabled }));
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
        el('span', { className: remainingClass(m), dataset: { remaining: g.key }, text: remainingText(m) }),
        groupLineBox(g, now),
        badges,
      ]),
      el('label', { className: 'switch-row compact', onclick: (e) => e.stopPropagation() }, [
        toggle, el('span', { className: 'switch', 'aria-hidden': 'true' }),
      ]),
    ]);
    list.append(item);
    if (focusKey === g.key) (focusToggle ? toggle : item).focus();
  }
  // Whether a group blocks anything here depends on its applications.
  if (!state.inventory && state.groups.some((g) => appIds(g.model).length > 0)) loadInventory().then(updateRemaining);
  renderLinkChoices();
}

// The line under a group's name that changes by the second (its snooze,
// counting down): one text node a row, of which only the data is replaced,
// and only when the text is another. `groupLine` says what the line shows
// and how it is marked; another text plugs in there.
const groupLine = {
  text: (model, now) => snoozeText(model, now),
  className: (model, now) => snoozeClass('group-snooze', model, now),
};

function groupLineBox(g, now) {
  const box = el('span', { className: groupLine.className(g.model, now), dataset: { snooze: g.key } });
  box.append(document.createTextNode(groupLine.text(g.model, now)));
  return box;
}

// A text node's data, replaced only when it is another.
function setData(textNode, text) { if (textNode.data !== text) textNode.data = text; }

// The one text node of a line box (made when something else replaced it).
function lineText(box) {
  if (!(box.firstChild instanceof Text) || box.childNodes.length !== 1) box.replaceChildren(document.createTextNode(''));
  return box.firstChild;
}

function updateGroupLines(now) {
  for (const box of document.querySelectorAll('#group-list [data-snooze]')) {
    const g = state.groups.find((x) => x.key === box.dataset.snooze);
    if (!g) continue;
    setData(lineText(box), groupLine.text(g.model, now));
    setClass(box, groupLine.className(g.model, now));
  }
}

const remainingClass = (model) => 'group-remaining' + (blocksNothing(model) ? ' never-blocked' : '');

function updateRemaining() {
  for (const node of document.querySelectorAll('#group-list [data-remaining]')) {
    const g = state.groups.find((x) => x.key === node.dataset.remaining);
    if (!g) continue;
    setData(lineText(node), remainingText(g.model));
    setClass(node, remainingClass(g.model));
  }
  const editorRemaining = $('editor-remaining');
  if (editorRemaining && state.draft) setData(lineText(editorRemaining), remainingText(state.draft.original));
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

// What a freeze judgement was made under.
const freezeOf = (m) => JSON.stringify([m.freezeMode, m.strictFreezeHours, m.frozenAtMs, m.parentalPasswordHash, m.parentalPasswordSalt]);

// Writes the group of row `key` (null for a new group) as `edit` makes it
// from the group as stored (null deletes it), after the freeze check. The
// check and the write both use the group as stored when the write
// happens: a group that changed while the page asked is judged again,
// unless its freeze is the same and its weakenings were all allowed.
// The model written, or null for a deletion; false when nothing was.
async function commitGroup(key, edit) {
  if (!mayReplaceUnreadable()) return false;
  let allowed = null;
  for (;;) {
    const g = key === null ? null : state.groups.find((x) => x.key === key);
    if (key !== null && !g) return false;
    const before = g ? g.model : null;
    const next = edit(before ? structuredClone(before) : null);
    if (before) {
      const changes = weakenings(before, next);
      const covered = allowed !== null && allowed.freeze === freezeOf(before) && changes.every((c) => allowed.changes.includes(c));
      if (!covered && changes.length > 0 && before.freezeMode !== 'none') {
        if (!(await mayWeaken(before, changes))) return false;
        allowed = { freeze: freezeOf(before), changes };
        continue;
      }
    }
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
    return next;
  }
}

// The lists whose elements a user adds and removes one by one.
const ELEMENT_LISTS = ['sites', 'apps', 'urlPatterns', 'categories', 'activeDays'];

// An edited field of the draft applied onto the group as stored: the
// draft's value, or for a list that changed underneath, the stored list
// with the user's removals and additions.
function editedValue(field, original, model, stored) {
  const mine = structuredClone(model[field]);
  if (!ELEMENT_LISTS.includes(field) || sameValue(original[field], stored[field])) return mine;
  const has = (list, v) => list.some((x) => sameValue(x, v));
  const dropped = original[field].filter((v) => !has(model[field], v));
  const out = stored[field].filter((v) => !has(dropped, v));
  for (const v of model[field]) if (!has(original[field], v) && !has(out, v)) out.push(structuredClone(v));
  return field === 'activeDays' ? DAYS.filter((d) => out.includes(d)) : out;
}
