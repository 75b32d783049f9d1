// The settings document: groups read as models and written back, the page's
// state, the document the native side hands over, and saves.
'use strict';

// A group object read as the editor's model; `problems` names the keys
// that were present with a value of the wrong kind. Lists hold the
// document's own elements, so that a save keeps every element and every
// key of it that the user did not change.
function readGroup(raw, now) {
  const problems = [];
  const take = (key, reader, fallback) => {
    if (!(key in raw)) return fallback;
    const value = reader(raw[key]);
    if (value === undefined) {
      problems.push(key);
      return fallback;
    }
    return value;
  };
  const groupTypeText = take('groupType', readText, 'site');
  const groupType = GROUP_TYPES.includes(groupTypeText) ? groupTypeText : 'site';
  const modeText = take('mode', readText, 'instant');
  const list = (key, fits) => {
    if (!(key in raw)) return [];
    if (!Array.isArray(raw[key])) { problems.push(key); return []; }
    if (!raw[key].every(fits)) problems.push(key);
    return structuredClone(raw[key]);
  };
  let activeDays = DAYS.slice();
  if ('activeDays' in raw) {
    const days = Array.isArray(raw.activeDays) ? raw.activeDays.filter((d) => DAYS.includes(d)) : [];
    if (!Array.isArray(raw.activeDays)) problems.push('activeDays');
    if (days.length > 0) activeDays = DAYS.filter((d) => days.includes(d));
  }
  const hasId = typeof raw.id === 'string';
  if ('id' in raw && !hasId) problems.push('id');
  const freezeMode = freezeModeOf(take('freezeMode', readText, 'none'));
  let frozenAtMs = take('frozenAtMs', readInstant, undefined);
  // A strict or parental group without a freeze instant counts as frozen
  // now; the next save gives it that instant.
  const frozenAtAssumed = frozenAtMs === undefined && (freezeMode === 'strict' || freezeMode === 'parental');
  if (frozenAtAssumed) frozenAtMs = now;
  const model = {
    id: hasId ? raw.id : null,
    groupType,
    name: take('name', readText, groupType === 'custom' ? t('group.defaultCustomName') : t('group.defaultName')),
    enabled: take('enabled', readFlag, true),
    mode: MODES.includes(modeText) ? modeText : 'instant',
    allowedMinutes: take('allowedMinutes', readWhole, 15),
    resetIntervalHours: take('resetIntervalHours', readWhole, 24),
    allowSnooze: take('allowSnooze', readFlag, true),
    snoozeMinutes: take('snoozeMinutes', readWhole, 30),
    snoozeActivationDelayMinutes: take('snoozeActivationDelayMinutes', readWhole, 0),
    snoozeCooldownMinutes: take('snoozeCooldownMinutes', readWhole, 0),
    snoozeConfirmations: take('snoozeConfirmations', readWhole, 0),
    activeDays,
    timeWindows: windowRows(take('timeWindowsText', readText, '')),
    freezeMode,
    strictFreezeHours: take('strictFreezeHours', readWhole, 24),
    frozenAtMs,
    frozenAtAssumed,
    parentalPasswordHash: take('parentalPasswordHash', readText, undefined),
    // A freeze taken from linked browsers: theirs to lift.
    freezeFromCluster: raw.freezeFromCluster === true,
    parentalPasswordSalt: take('parentalPasswordSalt', readText, undefined),
    blockingRulesText: take('blockingRulesText', readText, ''),
    sites: list('sites', (v) => typeof v === 'string'),
    apps: list('apps', isObject),
    urlPatterns: list('urlPatterns', (v) => typeof v === 'string'),
    categories: list('categories', (v) => typeof v === 'string'),
    skipToNextOnBlock: take('skipToNextOnBlock', readFlag, false),
    fallbackUrl: take('fallbackUrl', readText, ''),
  };
  return { model, problems };
}

// The editable fields of a model and the document keys they are saved under.
const FIELD_KEYS = {
  groupType: 'groupType', name: 'name', enabled: 'enabled', mode: 'mode',
  allowedMinutes: 'allowedMinutes', resetIntervalHours: 'resetIntervalHours',
  allowSnooze: 'allowSnooze', snoozeMinutes: 'snoozeMinutes',
  snoozeActivationDelayMinutes: 'snoozeActivationDelayMinutes', snoozeCooldownMinutes: 'snoozeCooldownMinutes',
  snoozeConfirmations: 'snoozeConfirmations', activeDays: 'activeDays', timeWindows: 'timeWindowsText',
  freezeMode: 'freezeMode', strictFreezeHours: 'strictFreezeHours', frozenAtMs: 'frozenAtMs',
  parentalPasswordHash: 'parentalPasswordHash', parentalPasswordSalt: 'parentalPasswordSalt',
  blockingRulesText: 'blockingRulesText', sites: 'sites', apps: 'apps', urlPatterns: 'urlPatterns',
  categories: 'categories', skipToNextOnBlock: 'skipToNextOnBlock', fallbackUrl: 'fallbackUrl',
};
const FIELDS = Object.keys(FIELD_KEYS);

function fieldValue(model, field) {
  if (field === 'timeWindows') return windowsText(model);
  // "frozen" is the normal freeze as linked browsers and the import spell it.
  if (field === 'freezeMode' && model.freezeMode === 'normal') return 'frozen';
  return model[field];
}
const sameValue = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The fields in which `after` differs from `before`.
function changedFields(before, after) {
  return FIELDS.filter((f) => !sameValue(fieldValue(before, f), fieldValue(after, f)));
}

// The model written back into its group object: only the keys of fields
// that differ from `before` (all of them for a new group); other keys stay.
function writeGroup(raw, before, model) {
  const out = Object.assign({}, raw);
  if (!before || before.id !== model.id) out.id = model.id;
  const fields = before ? changedFields(before, model) : FIELDS;
  for (const f of fields) {
    const value = fieldValue(model, f);
    if (value === undefined) delete out[FIELD_KEYS[f]];
    else out[FIELD_KEYS[f]] = structuredClone(value);
  }
  // One element that is not an object makes the import skip every
  // application: a changed list keeps those elements aside.
  if (fields.includes('apps') && !model.apps.every(isObject)) {
    const kept = Array.isArray(out.unreadableApps) ? out.unreadableApps : [];
    out.unreadableApps = kept.concat(model.apps.filter((a) => !isObject(a)));
    out.apps = out.apps.filter(isObject);
  }
  // A freeze set here is this machine's own.
  if (fields.some((f) => f === 'freezeMode' || f === 'strictFreezeHours')) {
    delete out.freezeFromCluster;
    delete out.freezeBeforeCluster;
  }
  if (fields.includes('freezeMode')) {
    if (model.freezeMode === 'none') delete out.frozenAtMs;
    if (model.freezeMode !== 'parental') {
      delete out.parentalPasswordHash;
      delete out.parentalPasswordSalt;
    }
  }
  return out;
}

// ---- the document ----
const state = {
  doc: { blockedGroups: [] },
  status: 'none', // none, ok, notJson, notObject
  groups: [], // { key, index, raw, model, problems }
  usage: { usageTimersMs: {}, usageResetAtMs: {} },
  usageReceived: false,
  selectedKey: null,
  draft: null,
  inventory: null,
  ruleLog: [],
  panelEvents: [],
  permission: null,
  hub: null,
  clusters: [],
  clusterNotes: {}, // cluster id -> why its shared state was not applied
  clusterSeen: {}, // cluster id -> shared timestamp found equal to the group
  clusterKeptNotes: {}, // cluster id -> { ts, note }: what a taken shared state left out
  snoozeSeen: {}, // cluster id -> the hub's stamp of the shared snooze last looked at
  linkedSeen: {}, // group row key -> the cluster last seen linking it
  snoozeNotes: {}, // cluster id -> { ts, note }: why a shared snooze was not taken
  rejections: [], // {reason, program}: refused links, with the program each was asked with
  linkAsked: '', // the program of the last link asked
  announced: false,
  rebased: null,
};

function groupsArray() {
  return Array.isArray(state.doc.blockedGroups) ? state.doc.blockedGroups : null;
}

// Every group is its own row, also when the import allows two with one id:
// the row keys of a group list, by index.
function rowKeys(list) {
  const used = new Set();
  return list.map((raw, index) => {
    if (!isObject(raw)) return null;
    const base = typeof raw.id === 'string' ? raw.id : 'unsaved-' + index;
    let key = base;
    for (let n = 2; used.has(key); n++) key = base + ' (' + n + ')';
    used.add(key);
    return key;
  });
}

// When the page first saw each strict or parental group without a freeze
// instant, by row key: that group counts as frozen from then on.
const assumedFreeze = {};

function readDocument() {
  state.groups = [];
  info.loadProblems = [];
  const problems = [];
  if (state.status === 'notJson') problems.push(t('load.notJson'));
  if (state.status === 'notObject') problems.push(t('load.notObject'));
  const list = groupsArray();
  if (state.status === 'ok' && 'blockedGroups' in state.doc && !list) problems.push(t('load.groupsNotArray'));
  const keys = rowKeys(list || []);
  (list || []).forEach((raw, index) => {
    if (!isObject(raw)) {
      problems.push(t('load.groupUnreadable', { number: index + 1 }));
      return;
    }
    const key = keys[index];
    const { model, problems: fields } = readGroup(raw, assumedFreeze[key] ?? Date.now());
    if (model.frozenAtAssumed) assumedFreeze[key] = model.frozenAtMs;
    if (fields.length > 0) {
      problems.push(t('load.groupFields', { name: model.name, fields: fields.join(', ') }));
    }
    state.groups.push({ key, index, raw, model, problems: fields });
  });
  info.loadProblems = problems;
  renderLoadProblems(problems);
  state.rebased = rebaseDraft();
}

// The editor's draft over the latest document: the fields the user changed
// in the editor keep the user's values, all others take the document's.
// Returns what happened to a draft with unsaved changes: 'kept' when its
// group changed underneath, 'gone' when its group is no longer there.
function rebaseDraft() {
  const draft = state.draft;
  if (!draft || draft.isNew) return null;
  const g = state.groups.find((x) => x.key === draft.key);
  const edited = changedFields(draft.original, draft.model);
  if (!g) {
    if (!draft.dirty || edited.length === 0) return null;
    draft.isNew = true;
    return 'gone';
  }
  if (changedFields(draft.original, g.model).length === 0) return null;
  // In place: the editor's handlers hold the model. A list the user
  // edited keeps the user's additions and removals over the new list.
  for (const f of FIELDS) {
    if (!edited.includes(f)) draft.model[f] = structuredClone(g.model[f]);
    else draft.model[f] = editedValue(f, draft.original, draft.model, g.model);
  }
  draft.model.id = g.model.id;
  draft.model.frozenAtAssumed = g.model.frozenAtAssumed;
  draft.original = g.model;
  return draft.dirty && edited.length > 0 ? 'kept' : null;
}

let pageReady = false;

function applyNativeStore(text) {
  const again = pageReady;
  info.documentAtStart = info.documentAtStart || !pageReady;
  let value;
  try {
    value = JSON.parse(String(text));
  } catch (e) {
    value = undefined;
  }
  if (value === undefined) {
    state.status = 'notJson';
    state.doc = { blockedGroups: [] };
  } else if (Array.isArray(value)) {
    // A bare list of groups is a document the import reads too.
    state.status = 'ok';
    state.doc = { blockedGroups: value };
  } else if (!isObject(value)) {
    state.status = 'notObject';
    state.doc = { blockedGroups: [] };
  } else {
    state.status = 'ok';
    state.doc = value;
  }
  if (!again) {
    state.selectedKey = null;
    state.draft = null;
  }
  // The document's own counters until the native side pushes newer ones.
  for (const key of ['usageTimersMs', 'usageResetAtMs']) {
    const counters = {};
    if (isObject(state.doc[key])) {
      for (const [id, v] of Object.entries(state.doc[key])) if (typeof v === 'number' && Number.isFinite(v)) counters[id] = v;
    }
    state.usage[key] = Object.assign(counters, state.usage[key]);
  }
  readDocument();
  // Another window saved: unsaved edits stay, and the user is told.
  const draft = state.draft;
  if (again && draft && (draft.dirty || draft.isNew)) {
    const name = draft.model.name;
    // It holds while those edits are unsaved.
    notice('warn', state.rebased === 'gone' ? t('doc.deletedElsewhere', { name }) : t('doc.changedElsewhere', { name }), null, {
      kind: 'document', holds: () => state.draft === draft && (draft.dirty || draft.isNew),
    });
  }
  renderAll();
  announceGroups();
}

// The first change to a document that could not be read replaces it.
function mayReplaceUnreadable() {
  if (state.status !== 'notJson' && state.status !== 'notObject') return true;
  if (!window.confirm(t('load.replaceConfirm'))) return false;
  state.status = 'ok';
  return true;
}

function mergeUsage(doc) {
  if (!state.usageReceived) return;
  for (const key of ['usageTimersMs', 'usageResetAtMs']) {
    const merged = isObject(doc[key]) ? Object.assign({}, doc[key]) : {};
    Object.assign(merged, state.usage[key] || {});
    doc[key] = merged;
  }
}

// Strict and parental groups without a freeze instant get the one they
// have counted from since the page saw them.
function recordAssumedFreezes() {
  const list = groupsArray() || [];
  const keys = rowKeys(list);
  list.forEach((raw, index) => {
    if (!isObject(raw)) return;
    const mode = freezeModeOf(readText(raw.freezeMode));
    if ((mode === 'strict' || mode === 'parental') && readInstant(raw.frozenAtMs) === undefined) {
      raw.frozenAtMs = assumedFreeze[keys[index]] ?? Date.now();
    }
  });
}

// Whether the settings can be saved, as the native side last said: while
// they cannot, one notice says so; it goes once saving works again.
let savingNotice = null;
function showSavingState(value) {
  if (!isObject(value)) return;
  if (savingNotice) savingNotice.remove();
  savingNotice = null;
  if (value.failing === true) {
    const error = typeof value.error === 'string' ? value.error : '';
    savingNotice = notice('error', t('doc.savingFails', { error }), null, { kind: 'saving', stays: true });
  } else {
    sweepNotices();
  }
}

function persist() {
  recordAssumedFreezes();
  mergeUsage(state.doc);
  post({ kind: 'persist-store', store: state.doc });
  info.persisted += 1;
  readDocument();
  announceGroups();
}

// Groups that are not objects are kept aside, so that the rest imports.
function setGroupsArray(list) {
  const current = groupsArray();
  const unreadable = (current || []).filter((g) => !isObject(g));
  if (unreadable.length > 0) {
    const kept = Array.isArray(state.doc.unreadableGroups) ? state.doc.unreadableGroups : [];
    state.doc.unreadableGroups = kept.concat(unreadable);
  }
  if (current === null && 'blockedGroups' in state.doc) {
    state.doc.unreadableBlockedGroups = state.doc.blockedGroups;
  }
  state.doc.blockedGroups = list.filter(isObject);
}

function announceGroups() {
  post({
    kind: 'groups-announce',
    message: {
      groups: state.groups.filter((g) => g.model.id).map((g) => ({
        id: g.model.id, name: g.model.name, type: g.model.groupType, frozen: g.model.freezeMode !== 'none',
      })),
    },
  });
}
