// The Groups tab: the group list, and writing a group after the freeze check.
'use strict';

// ---- the group list ----
function typeLabel(type) { return t('type.' + type); }

// Whether the group names anything to block.
const namesTargets = (m) => appIds(m).length > 0 || siteTexts(m).length > 0 ||
  textsOf(m.urlPatterns).length > 0 || textsOf(m.categories).length > 0;

// Whether everything the group names is an application that is never
// blocked (this application, a browser, a web app): it blocks nothing here.
function blocksNothing(model) {
  if (model.groupType === 'custom' || siteTexts(model).length > 0) return false;
  if (textsOf(model.urlPatterns).length > 0 || textsOf(model.categories).length > 0) return false;
  const ids = appIds(model);
  return ids.length > 0 && ids.every((id) => neverBlockedReason(id) !== '');
}

// ---- what a group does now ----
// Read by the loop's rules, so that the list and the loop never disagree:
// a group off does nothing; a custom group is in force whenever it is on
// and its rule decides; another is in force on its days, within one of its
// windows (all day without any), at whole minutes of local time. In force,
// an active snooze keeps it from blocking; a waiting or cooling one does
// not. An instant group then blocks; a timed one blocks once its budget
// of the period is used up.

// The weekday and the minute of the day of an instant, in local time.
function localMinute(ms) {
  const d = new Date(ms);
  return { day: DAYS[(d.getDay() + 6) % 7], minute: d.getHours() * 60 + d.getMinutes() };
}

function inForce(model, now) {
  if (model.groupType === 'custom') return model.enabled;
  if (!model.enabled) return false;
  const { day, minute } = localMinute(now);
  if (!model.activeDays.includes(day)) return false;
  const windows = windowsOf(model);
  return windows.length === 0 || windows.some((w) => w.start <= minute && minute < w.end);
}

// The next instant after `now` at which the group is (`on`) or is not in
// force, or null when none comes within eight days: the schedule changes
// only at midnight and at its windows' edges.
function nextScheduleChange(model, now, on) {
  const windows = windowsOf(model);
  const today = new Date(now);
  const edges = [];
  for (let i = 0; i <= 8; i++) {
    const [y, m, d] = [today.getFullYear(), today.getMonth(), today.getDate() + i];
    edges.push(new Date(y, m, d).getTime());
    for (const w of windows) {
      for (const at of [w.start, w.end]) edges.push(new Date(y, m, d, Math.floor(at / 60), at % 60).getTime());
    }
  }
  edges.sort((a, b) => a - b);
  return edges.find((at) => at > now && inForce(model, at) === on) ?? null;
}

// The group's snooze as the loop honours it: never longer than one snooze
// of the group from its start, or from its grant when it starts at once
// (from when this page first saw it, when the document says neither).
const snoozeSightings = new Map();
function snoozeAsHonoured(model, now) {
  const s = snoozeOf(model.id);
  if (!s || s.untilMs === undefined) return s;
  const seen = snoozeSightings.get(model.id);
  const at = seen && seen.startsAtMs === s.startsAtMs && seen.untilMs === s.untilMs ? seen.at : now;
  snoozeSightings.set(model.id, { startsAtMs: s.startsAtMs, untilMs: s.untilMs, at });
  const group = snoozeGroup(model.id);
  const minutes = group ? group.model.snoozeMinutes : model.snoozeMinutes;
  const begin = s.startsAtMs ?? Math.min(at, s.grantedAtMs ?? Infinity);
  return Object.assign({}, s, { untilMs: Math.min(s.untilMs, begin + Math.max(0, minutes) * 60000) });
}

// A timed group's budget as the loop counts it: the time used in the
// period and when the period began and ends. A period that has passed is
// followed by the next on the group's own grid, with nothing used; a start
// further ahead than a period (and the clock's skew) starts one now.
function budgetOf(model, now) {
  const period = Math.max(0, model.resetIntervalHours) * 3600000;
  let used = Number(state.usage.usageTimersMs[model.id]) || 0;
  let since = state.usage.usageResetAtMs[model.id];
  if (since !== undefined && period > 0) {
    if (!Number.isFinite(since) || since > now + Math.max(period, STAMP_SKEW_MS)) {
      since = now;
      used = 0;
    } else if (now - since >= period) {
      since += period * Math.floor((now - since) / period);
      used = 0;
    }
  }
  const left = Math.max(0, model.allowedMinutes) * 60000 - used;
  return { left: left > 0 ? left : 0, since, resetsAt: since !== undefined && period > 0 ? since + period : null };
}

// An instant as the lines show it: its weekday and time, and the date too
// when it is more than six days away.
function whenText(ms, now) {
  const d = new Date(ms);
  const time = pad(d.getHours()) + ':' + pad(d.getMinutes());
  const day = t('day.' + localMinute(ms).day);
  if (Math.abs(ms - now) <= 6 * 86400000) return day + ' ' + time;
  return day + ' ' + d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' }) + ' ' + time;
}

// What the group does at `now`: its kind ('off', 'custom', 'nothing',
// 'later', 'snoozed', 'blocking', 'left', 'usedUp'), its line, the
// instants it names (`at`: when it next applies, is snoozed until, or gets
// its budget back; `since`: when its budget's period began), the minutes
// left, the snooze's phase, and when the line next changes by itself.
function groupNow(model, now) {
  const out = { kind: '', text: '', at: null, since: null, minutes: null, phase: 'none', changesAt: Infinity };
  let rule = '';
  const done = (kind, text) => Object.assign(out, { kind, text: text + rule });
  if (!model.enabled) return done('off', t('state.off'));
  // A custom group's rule decides; what the group names besides is blocked
  // as any group's.
  if (model.groupType === 'custom' && !namesTargets(model)) return done('custom', t('state.custom'));
  if (model.groupType === 'custom') rule = ' \u00b7 ' + t('state.ruleToo');
  if (blocksNothing(model)) return done('nothing', t('group.blocksNothing'));
  const snooze = snoozePhase(snoozeAsHonoured(model, now), now);
  const suffix = snooze.phase === 'none' ? '' : ' \u00b7 ' + t('snooze.phase.' + snooze.phase, { time: durationText(snooze.endsAt - now) });
  if (snooze.phase !== 'none') Object.assign(out, { phase: snooze.phase, changesAt: snooze.endsAt });
  const soonest = (at) => { if (at !== null) out.changesAt = Math.min(out.changesAt, at); };
  if (!inForce(model, now)) {
    out.at = nextScheduleChange(model, now, true);
    soonest(out.at);
    return done('later', (out.at === null ? t('state.notNow') : t('state.later', { when: whenText(out.at, now) })) + suffix);
  }
  soonest(nextScheduleChange(model, now, false));
  if (snooze.phase === 'active') {
    out.at = snooze.endsAt;
    return done('snoozed', t('state.snoozed', { until: whenText(snooze.endsAt, now), time: durationText(snooze.endsAt - now) }));
  }
  // A group of applications, web domains or categories blocks only what
  // it names (the others' platform is known by their type).
  if (!isTimed(model) && ['app', 'site', 'category'].includes(model.groupType) && !namesTargets(model)) {
    return done('nothing', t('state.namesNothing') + suffix);
  }
  if (!isTimed(model)) return done('blocking', t('state.blocking') + suffix);
  const budget = budgetOf(model, now);
  soonest(budget.resetsAt);
  out.since = budget.since ?? null;
  if (budget.left <= 0) {
    out.at = budget.resetsAt;
    return done('usedUp', (out.at === null ? t('state.usedUpForGood') : t('state.usedUp', { when: whenText(out.at, now) })) + suffix);
  }
  out.minutes = Math.ceil(budget.left / 60000);
  const left = out.since === null ? t('state.leftNew', { minutes: out.minutes })
    : t('state.left', { minutes: out.minutes, since: whenText(out.since, now) });
  return done('left', left + suffix);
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
  scheduleLines(now);
  renderLinkChoices();
}

// The line under a group's name that says what it does now: one text node
// a row, of which only the data is replaced, and only when the text is
// another (a countdown second changes that and nothing else). `groupLine`
// says what the line shows and how it is marked.
const groupLine = {
  of: (model, now) => {
    const s = groupNow(model, now);
    return { text: s.text, className: 'group-state state-' + s.kind + ' phase-' + s.phase };
  },
};

function groupLineBox(g, now) {
  const line = groupLine.of(g.model, now);
  const box = el('span', { className: line.className, dataset: { state: g.key } });
  box.append(document.createTextNode(line.text));
  return box;
}

// A text node's data, replaced only when it is another.
function setData(textNode, text) { if (textNode.data !== text) textNode.data = text; }

// The one text node of a line box (made when something else replaced it).
function lineText(box) {
  if (!(box.firstChild instanceof Text) || box.childNodes.length !== 1) box.replaceChildren(document.createTextNode(''));
  return box.firstChild;
}

function drawLine(box, model, now) {
  const line = groupLine.of(model, now);
  setData(lineText(box), line.text);
  setClass(box, line.className);
}

// The lines of the list and of the editor's group at `now`.
function updateGroupLines(now) {
  for (const box of document.querySelectorAll('#group-list [data-state]')) {
    const g = state.groups.find((x) => x.key === box.dataset.state);
    if (g) drawLine(box, g.model, now);
  }
  const editorLine = $('editor-state');
  if (editorLine && state.draft && !state.draft.isNew) drawLine(editorLine, state.draft.original, now);
  scheduleLines(now);
}

// The lines change by themselves where a group's state does (a window
// starts or ends, a budget period or a snooze phase ends): one timer for
// the soonest of those instants, none when nothing lies ahead or while the
// page cannot be seen. Countdowns are the snooze rounds' (snoozes.js).
let lineTimer = 0;
const MAX_TIMER_MS = 2147483647;
function scheduleLines(now) {
  clearTimeout(lineTimer);
  lineTimer = 0;
  if (document.hidden) return;
  const models = state.groups.map((g) => g.model);
  if (state.draft && !state.draft.isNew) models.push(state.draft.original);
  const next = Math.min(...models.map((m) => groupNow(m, now).changesAt));
  if (next === Infinity) return;
  lineTimer = setTimeout(() => { lineTimer = 0; updateGroupLines(Date.now()); }, Math.min(Math.max(0, next - now) + 5, MAX_TIMER_MS));
}
roundsWhileShown.add({
  stop: () => { clearTimeout(lineTimer); lineTimer = 0; },
  resume: () => updateGroupLines(Date.now()),
});

// New usage, or a fresh inventory: the lines again.
function updateRemaining() { updateGroupLines(Date.now()); }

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
