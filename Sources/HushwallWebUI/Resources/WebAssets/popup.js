// The settings page. It owns the settings document: it shows and edits the
// block groups in it, keeps every key it does not edit, and hands the whole
// document to the native side with a "persist-store" message, only after the
// user has changed something. Every text from the document or the native
// side is shown with textContent.
'use strict';

(function () {
  const DAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
  const GROUP_TYPES = ['site', 'youtube', 'tiktok', 'facebook', 'instagram', 'twitch', 'reddit', 'discord',
    'twitter', 'custom', 'app', 'category'];
  const MODES = ['instant', 'after-minutes', 'timer'];
  const FREEZE_MODES = ['none', 'normal', 'strict', 'parental'];
  const CATEGORIES = ['social', 'video', 'games', 'news', 'shopping', 'entertainment', 'messaging', 'adult'];
  const PBKDF2_ITERATIONS = 600000;
  const PBKDF2_PREFIX = 'pbkdf2-sha256';
  const MIN_PASSWORD_LENGTH = 4;
  const MAX_LOG_LINES = 500;
  const DEFAULT_PORT = 8787;

  const info = {
    messagesAtStart: typeof window.MARROWGATE_INLINE_MESSAGES === 'object' && window.MARROWGATE_INLINE_MESSAGES !== null,
    manualsAtStart: typeof window.MARROWGATE_INLINE_MANUALS === 'object' && window.MARROWGATE_INLINE_MANUALS !== null,
    documentAtStart: false,
    loadProblems: [],
    persisted: 0,
    missingTexts: [],
  };
  // What the page knows of its start, for diagnostics.
  Object.defineProperty(window, '__mgPageInfo', { value: info });

  // ---- translations ----
  const allMessages = info.messagesAtStart ? window.MARROWGATE_INLINE_MESSAGES : {};
  const language = (navigator.language || 'en').slice(0, 2);
  const messages = Object.assign({}, allMessages.en || {}, allMessages[language] || {});

  function t(key, params) {
    let text = messages[key];
    if (typeof text !== 'string') {
      if (!info.missingTexts.includes(key)) info.missingTexts.push(key);
      text = key;
    }
    if (params) {
      text = text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
    }
    return text;
  }

  // ---- small DOM helpers (text only, never HTML) ----
  function el(tag, props, children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'text') node.textContent = value;
        else if (key === 'className') node.className = value;
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
        else if (key in node && key !== 'list') node[key] = value;
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (const child of children || []) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }
  const $ = (id) => document.getElementById(id);
  function clear(node) { while (node.firstChild) node.firstChild.remove(); }
  // Writes that leave a node alone when it already shows the value, so a
  // refresh that changes nothing changes nothing in the document.
  function setText(node, text) { if (node.textContent !== text) node.textContent = text; }
  function setClass(node, name) { if (node.className !== name) node.className = name; }
  function setHidden(node, hidden) { if (node.hidden !== hidden) node.hidden = hidden; }

  function post(message) {
    try {
      window.webkit.messageHandlers.mgBridge.postMessage(message);
    } catch (e) {
      console.warn('The native bridge is not available.');
    }
  }

  // ---- loose readers, the same rules as the native import ----
  const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  const readText = (v) => (typeof v === 'string' ? v : undefined);
  function readWhole(v) {
    if (typeof v === 'boolean') return v ? 1 : 0;
    if (typeof v === 'number' && Number.isFinite(v)) return Math.trunc(v);
    return undefined;
  }
  function readFlag(v) {
    if (typeof v === 'boolean') return v;
    if (v === 1 || v === 0) return v === 1;
    return undefined;
  }
  function readInstant(v) {
    if (typeof v === 'boolean') return v ? 1 : 0;
    if (typeof v === 'number' && Number.isFinite(v)) return v;
    return undefined;
  }
  function freezeModeOf(v) {
    if (v === 'frozen' || v === 'normal') return 'normal';
    if (v === 'strict' || v === 'parental') return v;
    return 'none';
  }

  // ---- time windows, read by the import's grammar ----
  // Unicode white space at both ends, as the import trims.
  const trimSpace = (text) => String(text).replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  const LINE_BREAK = /(\r\n|[\n\v\f\r\u0085\u2028\u2029])/;

  // Four ASCII characters, each half two digits or a sign and a digit.
  function parseTime(text) {
    const s = trimSpace(text);
    if (s.length !== 4 || !/^[\x00-\x7f]*$/.test(s)) return null;
    const half = (a, b) => {
      if (!/[0-9]/.test(b)) return null;
      if (/[0-9]/.test(a)) return Number(a) * 10 + Number(b);
      if (a === '+') return Number(b);
      if (a === '-') return -Number(b);
      return null;
    };
    const h = half(s[0], s[1]);
    const min = half(s[2], s[3]);
    if (h === null || min === null || h < 0 || h > 23 || min < 0 || min > 59) return null;
    return h * 60 + min;
  }
  const pad = (n) => String(n).padStart(2, '0');
  const timeText = (minutes) => pad(Math.floor(minutes / 60)) + ':' + pad(minutes % 60);

  // One line: colons dropped, exactly one hyphen, start before end.
  function parseWindow(line) {
    const parts = trimSpace(line).replace(/:/g, '').split('-');
    if (parts.length !== 2) return null;
    const start = parseTime(parts[0]);
    const end = parseTime(parts[1]);
    if (start === null || end === null || !(start < end)) return null;
    return { start, end };
  }

  // The window text as rows, each line kept as written with the break after
  // it: "window" rows the import reads, "unreadable" rows it skips, "blank"
  // rows (empty lines) it drops.
  function windowRows(text) {
    const pieces = String(text).split(LINE_BREAK);
    const rows = [];
    for (let i = 0; i < pieces.length; i += 2) {
      const raw = pieces[i];
      const sep = pieces[i + 1] || '';
      if (raw === '' && sep === '' && i > 0) continue;
      const w = raw === '' ? null : parseWindow(raw);
      rows.push({
        raw, sep,
        kind: raw === '' ? 'blank' : w ? 'window' : 'unreadable',
        start: w ? timeText(w.start) : '',
        end: w ? timeText(w.end) : '',
      });
    }
    return rows.filter((r) => !(r.kind === 'blank' && r.sep === ''));
  }

  // A model's windows as the text saved under "timeWindowsText".
  function windowsText(model) {
    return model.timeWindows.map((r) => r.raw + r.sep).join('');
  }

  // The windows the import gets from a model, in minutes.
  function windowsOf(model) {
    return model.timeWindows.map((r) => parseWindow(r.raw)).filter((w) => w !== null);
  }

  let generatedIds = 0;
  function newId() {
    if (crypto.randomUUID) return crypto.randomUUID().toUpperCase();
    generatedIds += 1;
    return 'GROUP-' + Date.now() + '-' + generatedIds;
  }

  // The id and name of an application entry as the import reads them; an
  // entry without a usable id gives the empty id.
  function appEntry(a) {
    if (!isObject(a)) return { id: '', name: '' };
    const id = trimSpace(readText(a.id) ?? '');
    const name = trimSpace(readText(a.name) ?? '');
    return { id, name: name || id };
  }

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
    rejections: [],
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
    // In place: the editor's handlers hold the model.
    for (const f of FIELDS) if (!edited.includes(f)) draft.model[f] = structuredClone(g.model[f]);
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
      notice('warn', state.rebased === 'gone' ? t('doc.deletedElsewhere', { name }) : t('doc.changedElsewhere', { name }));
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

  // ---- freeze ----
  // The minutes of the day a model's windows cover (all of them without windows).
  function minutesCovered(model) {
    const windows = windowsOf(model);
    const covered = new Uint8Array(24 * 60);
    if (windows.length === 0) covered.fill(1);
    for (const w of windows) covered.fill(1, w.start, w.end);
    return covered;
  }

  // The targets of a model as the import reads them.
  const siteTexts = (m) => m.sites.filter((v) => typeof v === 'string').map(trimSpace).filter((v) => v !== '');
  const appIds = (m) => (m.apps.every(isObject) ? m.apps.map((a) => appEntry(a).id).filter((id) => id !== '') : []);
  const textsOf = (list) => list.filter((v) => typeof v === 'string');

  const isTimed = (m) => m.mode !== 'instant';
  const removed = (before, after, same) => before.filter((b) => !after.some((a) => same(a, b)));

  // What makes `after` block less than `before`.
  function weakenings(before, after) {
    const out = [];
    if (!after) return [t('weaken.delete')];
    if (before.enabled && !after.enabled) out.push(t('weaken.disable'));
    if (before.groupType !== after.groupType) out.push(t('weaken.type'));
    if (!isTimed(before) && isTimed(after)) out.push(t('weaken.mode'));
    if (isTimed(before) && isTimed(after)) {
      if (after.allowedMinutes > before.allowedMinutes) out.push(t('weaken.budget'));
      if (after.resetIntervalHours < before.resetIntervalHours) out.push(t('weaken.reset'));
    }
    const targetsGone = removed(siteTexts(before), siteTexts(after), (a, b) => a.toLowerCase() === b.toLowerCase()).length +
      removed(appIds(before), appIds(after), (a, b) => a === b).length +
      removed(textsOf(before.urlPatterns), textsOf(after.urlPatterns), (a, b) => a === b).length +
      removed(textsOf(before.categories), textsOf(after.categories), (a, b) => a === b).length;
    if (targetsGone > 0) out.push(t('weaken.targets'));
    if (removed(before.activeDays, after.activeDays, (a, b) => a === b).length > 0) out.push(t('weaken.days'));
    const was = minutesCovered(before);
    const now = minutesCovered(after);
    if (was.some((v, i) => v && !now[i])) out.push(t('weaken.windows'));
    if ((!before.allowSnooze && after.allowSnooze) ||
        (after.allowSnooze && (after.snoozeMinutes > before.snoozeMinutes ||
          after.snoozeActivationDelayMinutes < before.snoozeActivationDelayMinutes ||
          after.snoozeCooldownMinutes < before.snoozeCooldownMinutes ||
          after.snoozeConfirmations < before.snoozeConfirmations))) {
      out.push(t('weaken.snooze'));
    }
    if (before.blockingRulesText !== after.blockingRulesText) out.push(t('weaken.rule'));
    if (before.freezeMode !== after.freezeMode || after.strictFreezeHours < before.strictFreezeHours ||
        after.parentalPasswordHash !== before.parentalPasswordHash) {
      out.push(t('weaken.freeze'));
    }
    return out;
  }

  function strictUnlockAt(model) {
    if (model.frozenAtMs === undefined) return 0;
    return model.frozenAtMs + model.strictFreezeHours * 3600 * 1000;
  }

  // Whether the user may make these weakening changes to a frozen group.
  async function mayWeaken(model, changes) {
    if (changes.length === 0 || model.freezeMode === 'none') return true;
    const list = changes.join(', ');
    if (model.freezeMode === 'normal') {
      return window.confirm(t('freeze.confirmNormal', { name: model.name, changes: list }));
    }
    if (model.freezeMode === 'strict') {
      const unlock = strictUnlockAt(model);
      if (Date.now() >= unlock) return true;
      notice('error', t('freeze.strictRefused', { name: model.name, time: new Date(unlock).toLocaleString() }));
      return false;
    }
    const problem = hashProblem(model);
    if (problem) {
      notice('error', t('freeze.hashUnchecked.' + problem, { name: model.name }));
      return false;
    }
    return askParentalPassword(model);
  }

  // Wrong parental passwords: after three in a row, each try waits, twice as
  // long as the one before.
  const passwordGuard = { failures: 0, until: 0 };
  const passwordWaitMs = (failures) => (failures < 3 ? 0 : Math.min(5000 * 2 ** (failures - 3), 15 * 60000));

  // The parental password in the page's own dialog; true once it is right.
  async function askParentalPassword(model) {
    const answer = await pageDialog({
      title: t('freeze.parentalTitle'),
      text: t('freeze.parentalPrompt', { name: model.name }),
      fields: [{ name: 'password', type: 'password', label: t('editor.password'), autocomplete: 'current-password' }],
      confirmLabel: t('freeze.unlock'),
      waitUntil: () => passwordGuard.until,
      check: async (values) => {
        const ok = await verifyPassword(values.password, model.parentalPasswordHash, model.parentalPasswordSalt);
        if (ok) {
          passwordGuard.failures = 0;
          passwordGuard.until = 0;
          return null;
        }
        passwordGuard.failures += 1;
        passwordGuard.until = Date.now() + passwordWaitMs(passwordGuard.failures);
        return t('freeze.parentalWrong');
      },
    });
    return answer !== null;
  }

  // ---- parental password: PBKDF2-SHA-256 with a random salt ----
  function toBase64(bytes) {
    let s = '';
    for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  async function derive(password, salt, iterations) {
    const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits']);
    return new Uint8Array(await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, key, 256));
  }
  async function hashPassword(password) {
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const hash = await derive(password, salt, PBKDF2_ITERATIONS);
    return { hash: PBKDF2_PREFIX + '$' + PBKDF2_ITERATIONS + '$' + toBase64(hash), salt: toBase64(salt) };
  }
  // Why the page cannot check a group's parental password: 'none' without a
  // stored hash, 'format' for a hash or salt it does not know; null when it can.
  function hashProblem(model) {
    const hash = model.parentalPasswordHash;
    const salt = model.parentalPasswordSalt;
    if (typeof hash !== 'string' || hash === '') return 'none';
    const parts = hash.split('$');
    if (parts.length !== 3 || parts[0] !== PBKDF2_PREFIX || !/^[0-9]{1,8}$/.test(parts[1])) return 'format';
    const iterations = Number(parts[1]);
    if (iterations < 1 || iterations > 10000000 || typeof salt !== 'string' || salt === '') return 'format';
    try {
      if (fromBase64(parts[2]).length !== 32) return 'format';
      fromBase64(salt);
    } catch (e) {
      return 'format';
    }
    return null;
  }

  async function verifyPassword(password, stored, saltText) {
    if (typeof stored !== 'string' || typeof saltText !== 'string') return false;
    const parts = stored.split('$');
    if (parts.length !== 3 || parts[0] !== PBKDF2_PREFIX) return false;
    const iterations = Number(parts[1]);
    if (!Number.isInteger(iterations) || iterations < 1 || iterations > 10000000) return false;
    try {
      const expected = fromBase64(parts[2]);
      const got = await derive(password, fromBase64(saltText), iterations);
      if (expected.length !== got.length) return false;
      let diff = 0;
      for (let i = 0; i < got.length; i++) diff |= got[i] ^ expected[i];
      return diff === 0;
    } catch (e) {
      return false;
    }
  }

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

  // ---- snoozes ----
  // The stored snooze of a group id, its instants read as the native side
  // reads them (numbers above 0; true and false count as 1 and 0).
  function snoozeOf(id) {
    const all = state.doc.groupSnoozes;
    if (typeof id !== 'string' || !isObject(all) || !Object.prototype.hasOwnProperty.call(all, id)) return null;
    const s = all[id];
    if (!isObject(s)) return null;
    const instant = (v) => {
      const n = readInstant(v);
      return n !== undefined && n > 0 ? n : undefined;
    };
    return { startsAtMs: instant(s.startsAtMs), untilMs: instant(s.untilMs), cooldownUntilMs: instant(s.cooldownUntilMs) };
  }

  // The phase of a snooze at `now`, and when that phase ends.
  function snoozePhase(snooze, now) {
    if (snooze) {
      if (snooze.startsAtMs !== undefined && now < snooze.startsAtMs) return { phase: 'pending', endsAt: snooze.startsAtMs };
      if (snooze.untilMs !== undefined && now < snooze.untilMs) return { phase: 'active', endsAt: snooze.untilMs };
      if (snooze.cooldownUntilMs !== undefined && now < snooze.cooldownUntilMs) return { phase: 'cooldown', endsAt: snooze.cooldownUntilMs };
    }
    return { phase: 'none', endsAt: 0 };
  }

  function snoozeText(model, now) {
    const { phase, endsAt } = snoozePhase(snoozeOf(model.id), now);
    return phase === 'none' ? '' : t('snooze.phase.' + phase, { time: durationText(endsAt - now) });
  }
  const snoozeClass = (base, model, now) => base + ' phase-' + snoozePhase(snoozeOf(model.id), now).phase;

  // The group whose settings decide a snooze of this id: the first with it.
  const snoozeGroup = (id) => state.groups.find((g) => g.model.id === id) || null;

  // Why a snooze of the group cannot be granted now, or null.
  function snoozeRefusal(model, now) {
    if (!model.allowSnooze) return t('snooze.refused.off', { name: model.name });
    const { phase, endsAt } = snoozePhase(snoozeOf(model.id), now);
    if (phase === 'none') return null;
    return t('snooze.refused.' + phase, { name: model.name, time: durationText(endsAt - now) });
  }

  // The outcome of the last "Snooze now": one notice, the newest.
  let lastSnoozeNotice = null;
  function snoozeNotice(level, text) {
    if (lastSnoozeNotice) lastSnoozeNotice.remove();
    lastSnoozeNotice = notice(level, text);
  }

  // "Snooze now": custom groups leave it to their rule; others get a snooze
  // after their confirmations, saved in the document under "groupSnoozes".
  async function snoozeNow(key) {
    const row = state.groups.find((g) => g.key === key);
    if (!row || !row.model.id) return;
    const id = row.model.id;
    const first = snoozeGroup(id);
    if (first.model.groupType === 'custom') {
      post({ kind: 'fire-snooze-press', message: { groupId: id } });
      snoozeNotice('warn', t('snooze.refused.custom', { name: first.model.name }));
      return;
    }
    let refusal = snoozeRefusal(first.model, Date.now());
    if (refusal) {
      snoozeNotice('error', refusal);
      return;
    }
    const m = first.model;
    const minutes = (v) => Math.max(0, v);
    const needed = Math.max(m.snoozeConfirmations, 1);
    let justification = '';
    for (let i = 1; i <= needed; i++) {
      const last = i === needed;
      const answer = await pageDialog({
        title: t('snooze.title', { name: m.name }),
        text: t('snooze.confirm', { minutes: minutes(m.snoozeMinutes) }) +
          (minutes(m.snoozeActivationDelayMinutes) > 0 ? ' ' + t('snooze.confirmDelay', { minutes: minutes(m.snoozeActivationDelayMinutes) }) : '') +
          (minutes(m.snoozeCooldownMinutes) > 0 ? ' ' + t('snooze.confirmCooldown', { minutes: minutes(m.snoozeCooldownMinutes) }) : '') +
          (needed > 1 ? ' ' + t('snooze.confirmCount', { number: i, count: needed }) : ''),
        fields: last ? [{ name: 'justification', label: t('snooze.justification'), maxLength: 500 }] : [],
        confirmLabel: t('snooze.grant'),
      });
      if (answer === null) return;
      if (last) justification = trimSpace(answer.justification);
    }
    // The settings or the snooze may have changed while the dialogs were open.
    const group = snoozeGroup(id);
    if (!group) return;
    const now = Date.now();
    refusal = snoozeRefusal(group.model, now);
    if (refusal) {
      snoozeNotice('error', refusal);
      return;
    }
    if (!mayReplaceUnreadable()) return;
    const g = group.model;
    const delay = minutes(g.snoozeActivationDelayMinutes) * 60000;
    const start = now + delay;
    const end = start + minutes(g.snoozeMinutes) * 60000;
    const cooldown = minutes(g.snoozeCooldownMinutes) * 60000;
    const entry = {};
    if (delay !== 0) entry.startsAtMs = start;
    entry.untilMs = end;
    if (cooldown !== 0) entry.cooldownUntilMs = end + cooldown;
    entry.justification = justification || 'Approved from shield';
    if (!isObject(state.doc.groupSnoozes)) state.doc.groupSnoozes = {};
    state.doc.groupSnoozes[id] = entry;
    persist();
    post({ kind: 'fire-snooze-press', message: { groupId: id } });
    renderAll();
    snoozeNotice('ok', t('snooze.granted', { name: g.name, time: durationText(end - now) }));
  }

  // Every second: each group's snooze phase and the time left in it.
  function updateSnoozes() {
    const now = Date.now();
    for (const node of document.querySelectorAll('#group-list [data-snooze]')) {
      const g = state.groups.find((x) => x.key === node.dataset.snooze);
      if (!g) continue;
      setText(node, snoozeText(g.model, now));
      setClass(node, snoozeClass('group-snooze', g.model, now));
    }
    const editorSnooze = $('editor-snooze');
    if (editorSnooze && state.draft && !state.draft.isNew) {
      setText(editorSnooze, snoozeText(state.draft.original, now));
      setClass(editorSnooze, snoozeClass('snooze-phase', state.draft.original, now));
    }
  }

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
    allowedMinutes: 1, resetIntervalHours: 1, snoozeMinutes: 1, snoozeActivationDelayMinutes: 0,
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
  // while it is not a valid value, else the model's value.
  function numberState(draft, name) {
    const typed = draft.numbers[name];
    if (typed) return typed;
    const text = String(draft.model[name]);
    return { text, bad: false, problem: numberProblem(name, text, false) };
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
        const problem = numberProblem(name, e.target.value, bad);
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
      return el('li', { className: 'chip-item' + (item.unreadable ? ' unreadable' : '') }, [
        item.icon ? el('img', { src: item.icon, alt: '', width: 18, height: 18 }) : null,
        el('bdi', { text: item.label }),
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

  async function loadInventory() {
    if (state.inventory) return state.inventory;
    try {
      const response = await fetch('/app-inventory.json', { cache: 'no-store' });
      const list = await response.json();
      state.inventory = Array.isArray(list)
        ? list.filter((a) => isObject(a) && typeof a.id === 'string' && a.id !== '')
          .map((a) => ({ id: a.id, name: typeof a.name === 'string' && a.name !== '' ? a.name : a.id, icon: typeof a.icon === 'string' ? a.icon : '' }))
        : [];
    } catch (e) {
      state.inventory = [];
    }
    return state.inventory;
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
        results.append(el('li', null, [el('button', {
          type: 'button', className: 'app-choice', dataset: { appId: a.id },
          onclick: () => { model.apps.push({ id: a.id, name: a.name }); markDirty(); renderEditor(); },
        }, [
          icon ? el('img', { src: icon, alt: '', width: 24, height: 24 }) : el('span', { className: 'app-icon-blank' }),
          el('span', { className: 'app-choice-text' }, [el('bdi', { className: 'app-name', text: a.name }), el('span', { className: 'app-id', text: a.id })]),
        ])]));
      }
    };
    search.addEventListener('input', show);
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
    const problem = original.freezeMode === 'parental' ? hashProblem(original) : null;
    if (problem) children.push(el('p', { className: 'freeze-warning', role: 'status', text: t('freeze.hashUnchecked.' + problem, { name: original.name }) }));
    return section('editor.freeze', children, 'freeze');
  }

  function renderEditor() {
    const editor = $('editor');
    const placeholder = $('editor-placeholder');
    const draft = state.draft;
    // The field that has the focus keeps it when the editor is drawn again.
    const active = document.activeElement;
    const focus = active && editor.contains(active) && active.name ? { name: active.name, start: active.selectionStart, end: active.selectionEnd } : null;
    clear(editor);
    editor.hidden = !draft;
    placeholder.hidden = !!draft;
    if (!draft) return;
    const m = draft.model;
    const typed = isTimed(m);

    const head = el('div', { className: 'editor-head' }, [
      el('div', null, [
        el('h2', { text: draft.isNew ? t('editor.newTitle') : t('editor.title') }),
        draft.isNew ? null : el('span', { className: 'muted', id: 'editor-remaining', text: remainingText(draft.original) }),
        draft.isNew ? null : el('span', { className: snoozeClass('snooze-phase', draft.original, Date.now()), id: 'editor-snooze', text: snoozeText(draft.original, Date.now()) }),
      ]),
      el('div', { className: 'row' }, [
        draft.isNew || !draft.original.id ? null : el('button', { type: 'button', className: 'button', name: 'snooze', text: t('editor.snoozeNow'), onclick: () => snoozeNow(draft.key) }),
        draft.isNew ? null : el('button', { type: 'button', className: 'button danger', name: 'delete', text: t('editor.delete'), onclick: deleteDraft }),
        el('button', { type: 'button', className: 'button', name: 'cancel', text: t('common.cancel'), onclick: cancelDraft }),
        el('button', { type: 'button', className: 'button primary', name: 'save', id: 'save-group', text: t('common.save'), disabled: !draft.dirty && !draft.isNew, onclick: () => saveDraft() }),
      ]),
    ]);
    const errors = el('div', { id: 'editor-errors', className: 'editor-errors', role: 'alert' });

    const general = section('editor.general', [
      el('div', { className: 'grid two' }, [
        field('editor.name', el('input', { type: 'text', name: 'name', value: m.name, dir: 'auto', oninput: (e) => { m.name = e.target.value; markDirty(); } })),
        field('editor.type', select('groupType', GROUP_TYPES, typeLabel, m.groupType, (v) => { m.groupType = v; })),
      ]),
      checkbox('enabled', 'editor.enabled', m.enabled, (v) => { m.enabled = v; }),
    ]);

    const mode = section('editor.mode', [
      el('div', { className: 'grid three' }, [
        field('editor.mode', select('mode', MODES, (v) => t('mode.' + v), m.mode, (v) => { m.mode = v; })),
        typed ? numberField('editor.allowedMinutes', 'allowedMinutes', draft) : null,
        typed ? numberField('editor.resetIntervalHours', 'resetIntervalHours', draft) : null,
      ]),
      el('p', { className: 'field-help', text: t('mode.help.' + m.mode) }),
    ]);

    const targets = section('editor.targets', [
      el('h4', { text: t('editor.apps') }),
      chipList(m.apps, (a) => {
        const entry = appEntry(a);
        return entry.id ? { label: entry.name, icon: iconOf(entry.id) } : { label: t('editor.entryUnreadable'), unreadable: true };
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

    const schedule = section('editor.schedule', [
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

    const snooze = section('editor.snooze', [
      checkbox('allowSnooze', 'editor.allowSnooze', m.allowSnooze, (v) => { m.allowSnooze = v; }),
      el('div', { className: 'grid four' }, [
        numberField('editor.snoozeMinutes', 'snoozeMinutes', draft),
        numberField('editor.snoozeDelay', 'snoozeActivationDelayMinutes', draft),
        numberField('editor.snoozeCooldown', 'snoozeCooldownMinutes', draft),
        numberField('editor.snoozeConfirmations', 'snoozeConfirmations', draft),
      ]),
    ]);

    const rule = section('editor.rule', [
      el('p', { className: 'field-help', text: t('editor.ruleHelp') }),
      el('textarea', { name: 'blockingRulesText', rows: 8, spellcheck: false, value: m.blockingRulesText, oninput: (e) => { m.blockingRulesText = e.target.value; markDirty(); } }),
      el('div', { className: 'row' }, [
        el('button', { type: 'button', className: 'button', name: 'run', text: t('editor.run'), onclick: runRule }),
        el('button', { type: 'button', className: 'button', name: 'reveal', text: t('activity.revealFolder'), onclick: () => post({ kind: 'local-folder-reveal' }) }),
      ]),
    ]);

    const legacy = section('editor.more', [
      checkbox('skipToNextOnBlock', 'editor.skipToNextOnBlock', m.skipToNextOnBlock, (v) => { m.skipToNextOnBlock = v; }),
      field('editor.fallbackUrl', el('input', { type: 'url', name: 'fallbackUrl', value: m.fallbackUrl, oninput: (e) => { m.fallbackUrl = e.target.value; markDirty(); } }), t('editor.fallbackHelp')),
    ]);

    editor.append(head, errors, general, mode, targets, schedule, snooze, freezeEditor(draft), rule, legacy);
    const again = focus && editor.querySelector('[name="' + CSS.escape(focus.name) + '"]');
    if (again) {
      again.focus();
      try {
        if (typeof focus.start === 'number') again.setSelectionRange(focus.start, focus.end);
      } catch (e) {
        // Not a text field.
      }
    }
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
    if (m.name.trim() === '') errors.push(t('error.name'));
    for (const w of m.timeWindows) {
      if (w.kind === 'window' && parseWindow(w.raw) === null) errors.push(t('error.window', { start: w.start, end: w.end }));
    }
    if (m.activeDays.length === 0) errors.push(t('error.days'));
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
    const g = draft.isNew ? null : state.groups.find((x) => x.key === draft.key);
    // The editor's own changes, over the latest document.
    const edited = changedFields(draft.original, draft.model);
    const next = structuredClone(g ? g.model : draft.model);
    if (g) for (const f of edited) next[f] = structuredClone(draft.model[f]);
    if (!g || edited.includes('name')) next.name = next.name.trim();
    if (next.freezeMode === 'parental' && draft.password !== '') {
      const { hash, salt } = await hashPassword(draft.password);
      next.parentalPasswordHash = hash;
      next.parentalPasswordSalt = salt;
    }
    draft.password = '';
    draft.password2 = '';
    const ok = await commitGroup(g, next);
    if (ok) {
      notice('ok', t('editor.saved', { name: next.name }));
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
    if (await commitGroup(g, null)) {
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

  // ---- activity ----
  // Local time as HH:MM:SS, the way the toasts show it.
  function logTime(value) {
    const d = typeof value === 'number' ? new Date(value) : new Date(String(value));
    return Number.isNaN(d.getTime()) ? '' : pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  // Consecutive log lines that say the same are one run, shown once.
  function sameLine(a, b) {
    return a.level === b.level && a.group === b.group && JSON.stringify(a.message) === JSON.stringify(b.message);
  }

  function ruleLogLine(run) {
    const entry = run.entry;
    const level = typeof entry.level === 'string' ? entry.level : 'log';
    const first = logTime(run.first);
    const last = logTime(entry.timestamp);
    return el('li', { className: 'log-line level-' + (level === 'error' ? 'error' : level === 'warn' ? 'warn' : 'log') }, [
      el('time', { text: run.count > 1 && first !== last ? first + '\u2013' + last : last }),
      el('span', { className: 'badge', text: level }),
      el('bdi', { className: 'log-group', text: typeof entry.group === 'string' ? entry.group : '' }),
      el('span', { className: 'log-message', text: typeof entry.message === 'string' ? entry.message : JSON.stringify(entry.message) }),
      run.count > 1 ? el('span', { className: 'badge log-count', title: t('activity.repeated', { count: run.count }), text: '\u00d7' + run.count }) : null,
    ]);
  }

  function panelEventLine(ev) {
    const parts = Object.entries(ev.data).map(([k, v]) => k + ': ' + (typeof v === 'string' ? v : JSON.stringify(v)));
    return el('li', { className: 'log-line' }, [
      el('time', { text: logTime(ev.at) }),
      el('span', { className: 'log-message', text: parts.join(' \u00b7 ') }),
    ]);
  }

  // Newest first.
  function renderLines(list, empty, items, line) {
    clear(list);
    setHidden(empty, items.length > 0);
    for (const item of items.slice().reverse()) list.append(line(item));
  }

  // New lines go on top; the oldest beyond the limit leave at the bottom.
  function addLines(list, empty, added, line) {
    if (added.length === 0) return;
    for (const item of added) list.prepend(line(item));
    while (list.childElementCount > MAX_LOG_LINES) list.lastElementChild.remove();
    setHidden(empty, true);
  }

  function renderRuleLog() { renderLines($('rule-log'), $('rule-log-empty'), state.ruleLog, ruleLogLine); }
  function renderPanelEvents() { renderLines($('panel-events'), $('panel-events-empty'), state.panelEvents, panelEventLine); }

  function renderPermission() {
    const granted = state.permission && state.permission.appBlockingGranted === true;
    const chip = $('chip-permission');
    setHidden(chip, state.permission === null);
    setClass(chip, 'chip ' + (granted ? 'ok' : 'warn'));
    setText(chip, granted ? t('permission.granted') : t('permission.missing'));
    setText($('permission-text'), state.permission === null ? t('permission.unknown') : (granted ? t('permission.grantedText') : t('permission.missingText')));
  }

  // ---- connection ----
  function renderHub() {
    const hub = state.hub;
    const chip = $('chip-hub');
    const hubState = hub && typeof hub.state === 'string' ? hub.state : 'off';
    setClass(chip, 'chip ' + (hubState === 'running' ? 'ok' : hubState === 'error' ? 'error' : ''));
    setText(chip, t('hub.chip.' + (['running', 'error'].includes(hubState) ? hubState : 'off')));
    setText($('hub-state'), t('hub.state.' + (['running', 'error'].includes(hubState) ? hubState : 'off')));
    setText($('hub-address'), hub && typeof hub.address === 'string' ? hub.address : '');
    setText($('hub-error'), hub && typeof hub.error === 'string' && hub.error !== '' ? hub.error : t('hub.noError'));
    const list = hub && Array.isArray(hub.peers) ? hub.peers.filter(isObject) : [];
    const rows = list.map((p) => [typeof p.program === 'string' && p.program !== '' ? p.program : t('hub.unnamed'), !!p.connected]);
    if (changed(rendered, 'peers', rows)) {
      const peers = $('hub-peers');
      clear(peers);
      if (rows.length === 0) peers.append(el('li', { className: 'empty', text: t('hub.noPeers') }));
      for (const [program, connected] of rows) {
        peers.append(el('li', null, [
          el('bdi', { text: program }),
          el('span', { className: 'badge ' + (connected ? 'ok' : ''), text: connected ? t('hub.connected') : t('hub.waiting') }),
        ]));
      }
    }
    const enabled = serverEnabled();
    if ($('server-enabled').checked !== enabled) $('server-enabled').checked = enabled;
    renderLinkChoices();
  }

  // What a list was last drawn from, by list; a list is drawn again only
  // when that changes.
  const rendered = {};
  function changed(memo, name, source) {
    const key = JSON.stringify(source);
    if (memo[name] === key) return false;
    memo[name] = key;
    return true;
  }

  // ---- linked groups ----
  const LOCAL_PROGRAM = 'macapp';
  // The group settings that linked programs share, as group object keys.
  const SHARED_SCALARS = ['enabled', 'mode', 'allowedMinutes', 'resetIntervalHours', 'allowSnooze', 'snoozeMinutes',
    'snoozeActivationDelayMinutes', 'snoozeCooldownMinutes', 'snoozeConfirmations', 'activeDays', 'timeWindowsText',
    'freezeMode', 'strictFreezeHours', 'frozenAtMs'];
  // The keys that come and go together with the cluster's freeze.
  const SHARED_FREEZE = ['freezeMode', 'strictFreezeHours', 'frozenAtMs'];

  const hasLocalMember = (c) => Array.isArray(c.members) && c.members.some((m) => isObject(m) && m.program === LOCAL_PROGRAM);
  const sharedTsOf = (c) => (isObject(c.shared) && typeof c.shared.ts === 'number' && Number.isFinite(c.shared.ts) ? c.shared.ts : 0);

  // The cluster that links this group of the application, if any.
  function clusterOf(name, groupType) {
    return state.clusters.find((c) => c.groupName === name && c.groupType === groupType && hasLocalMember(c));
  }

  // The group of the application that a cluster links.
  function linkedGroup(c) {
    const local = c.members.find((m) => isObject(m) && m.program === LOCAL_PROGRAM);
    const id = local && typeof local.groupId === 'string' ? local.groupId : '';
    return state.groups.find((g) => g.model.id && g.model.name === c.groupName && g.model.groupType === c.groupType &&
      (id === '' || g.model.id === id));
  }

  // Marks the object of a group about to be saved as the newest state of
  // its cluster; the timestamp to sync it with, or 0 when it is not linked.
  function stampLinked(raw, model) {
    const c = clusterOf(model.name, model.groupType);
    if (!c) return 0;
    raw.clusterTs = Math.max(Date.now(), sharedTsOf(c) + 1);
    return raw.clusterTs;
  }

  function syncGroup(model, ts) {
    const scalars = {};
    for (const f of FIELDS) {
      const value = fieldValue(model, f);
      if (SHARED_SCALARS.includes(FIELD_KEYS[f]) && value !== undefined) scalars[FIELD_KEYS[f]] = value;
    }
    post({
      kind: 'group-sync',
      message: {
        groupName: model.name, groupType: model.groupType, ts, scalars,
        sites: siteTexts(model),
        apps: model.apps.filter(isObject).map(appEntry).filter((a) => a.id !== '').map((a) => ({ name: a.name, icon: '' })),
      },
    });
  }

  // Whether weakening changes to the group need the user (and so are not
  // taken from linked browsers).
  function frozenHere(model) {
    if (model.freezeMode === 'none') return false;
    return model.freezeMode !== 'strict' || Date.now() < strictUnlockAt(model);
  }

  // The group object with the cluster's shared settings and sites over it.
  function withShared(g, shared) {
    const raw = Object.assign({}, g.raw);
    const scalars = isObject(shared.scalars) ? shared.scalars : {};
    for (const key of SHARED_SCALARS) {
      if (key in scalars) {
        // A value this page cannot read leaves the group's own.
        if (readGroup({ [key]: scalars[key] }, Date.now()).problems.length === 0) raw[key] = scalars[key];
      } else if ('freezeMode' in scalars && SHARED_FREEZE.includes(key)) {
        delete raw[key];
      }
    }
    // A parental freeze without this group's own password is kept as a
    // normal freeze: nobody here could lift it.
    if (raw.freezeMode === 'parental' && typeof g.raw.parentalPasswordHash !== 'string') raw.freezeMode = 'frozen';
    const sites = g.model.sites.slice();
    const have = new Set(siteTexts(g.model).map((s) => s.toLowerCase()));
    for (const site of Array.isArray(shared.sites) ? shared.sites : []) {
      const s = typeof site === 'string' ? site.trim() : '';
      if (s !== '' && !have.has(s.toLowerCase())) { have.add(s.toLowerCase()); sites.push(s); }
    }
    raw.sites = sites;
    return raw;
  }

  // Takes newer shared states of linked groups into the document, without
  // syncing them back. A change that would weaken a group frozen here is
  // left out, and its cluster says why.
  function applySharedStates() {
    const notes = {};
    let list = null;
    const refreshed = [];
    for (const c of state.clusters) {
      if (!hasLocalMember(c) || !isObject(c.shared)) continue;
      const g = linkedGroup(c);
      if (!g) continue;
      const ts = sharedTsOf(c);
      const since = Math.max(readInstant(g.raw.clusterTs) || 0, state.clusterSeen[c.id] || 0);
      if (!(ts > since)) continue;
      const { model: next } = readGroup(withShared(g, c.shared), Date.now());
      next.id = g.model.id;
      const raw = writeGroup(g.raw, g.model, next);
      raw.clusterTs = ts;
      if (JSON.stringify(raw) === JSON.stringify(Object.assign({}, g.raw, { clusterTs: ts }))) {
        state.clusterSeen[c.id] = ts;
        continue;
      }
      const changes = weakenings(g.model, next);
      if (changes.length > 0 && frozenHere(g.model)) {
        notes[c.id] = t('cluster.notApplied', { name: g.model.name, changes: changes.join(', ') });
        continue;
      }
      if (!list) list = (groupsArray() || []).slice();
      list[g.index] = raw;
      refreshed.push(g.key);
    }
    state.clusterNotes = notes;
    if (!list) return;
    setGroupsArray(list);
    persist();
    const draft = state.draft;
    if (draft && !draft.isNew && !draft.dirty && refreshed.includes(draft.key)) selectGroup(draft.key);
    renderAll();
  }

  function renderLinkChoices() {
    const groupSelect = $('link-group');
    const programSelect = $('link-program');
    const groupChoices = state.groups.filter((g) => g.model.id && !clusterOf(g.model.name, g.model.groupType))
      .map((g) => [g.model.id, g.model.name]);
    const programs = new Set();
    const peers = state.hub && Array.isArray(state.hub.peers) ? state.hub.peers : [];
    for (const p of peers) {
      if (isObject(p) && p.connected && typeof p.program === 'string' && p.program !== '') programs.add(p.program);
    }
    const fill = (select, name, choices) => {
      if (!changed(rendered, name, choices)) return;
      const keep = select.value;
      clear(select);
      for (const [value, text] of choices) select.append(el('option', { value, text }));
      if (keep && choices.some(([value]) => value === keep)) select.value = keep;
    };
    fill(groupSelect, 'linkGroups', groupChoices);
    fill(programSelect, 'linkPrograms', [...programs].map((p) => [p, p]));
    const disabled = groupSelect.options.length === 0 || programSelect.options.length === 0;
    if ($('link-button').disabled !== disabled) $('link-button').disabled = disabled;
  }

  // What the linked programs share for a group: budget, freeze and lists.
  function sharedFacts(shared) {
    if (!isObject(shared)) return [el('p', { className: 'muted', text: t('cluster.nothingShared') })];
    const s = isObject(shared.scalars) ? shared.scalars : {};
    const facts = [];
    const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
    if (s.mode === 'instant') {
      facts.push(t('cluster.instant'));
    } else if (MODES.includes(s.mode) && number(s.allowedMinutes) !== null) {
      facts.push(t('cluster.budget', { minutes: s.allowedMinutes, hours: number(s.resetIntervalHours) ?? 24 }));
    }
    const used = number(shared.usageMs);
    if (used !== null && used > 0) facts.push(t('cluster.used', { minutes: Math.floor(used / 60000) }));
    if (s.enabled === false) facts.push(t('cluster.off'));
    const freeze = freezeModeOf(s.freezeMode);
    const nodes = [el('p', { className: 'cluster-budget' }, [
      facts.join(' \u00b7 '),
      freeze !== 'none' ? el('span', { className: 'badge frozen', text: t('freeze.badge.' + freeze) }) : null,
    ])];
    const names = (key, name) => (Array.isArray(shared[key]) ? shared[key] : [])
      .map(name).filter((v) => typeof v === 'string' && v !== '');
    const lists = [
      ['cluster.sites', names('sites', (v) => v)],
      ['cluster.apps', names('apps', (a) => (isObject(a) ? a.name : null))],
    ];
    for (const [label, items] of lists) {
      if (items.length === 0) continue;
      nodes.push(el('div', { className: 'cluster-list' }, [
        el('span', { className: 'muted', text: t(label) }),
        el('ul', { className: 'chips' }, items.map((item) => el('li', { className: 'chip-item' }, [el('bdi', { text: item })]))),
      ]));
    }
    return nodes;
  }

  function renderClusters() {
    if (!changed(rendered, 'clusters', [state.clusters, state.clusterNotes])) return;
    const list = $('clusters');
    clear(list);
    setHidden($('clusters-empty'), state.clusters.length > 0);
    for (const c of state.clusters) {
      const members = Array.isArray(c.members) ? c.members.filter(isObject) : [];
      const name = typeof c.groupName === 'string' ? c.groupName : '';
      const note = state.clusterNotes[c.id];
      list.append(el('li', { className: 'cluster', dataset: { cluster: String(c.id || '') } }, [
        el('div', { className: 'cluster-head' }, [
          el('bdi', { className: 'cluster-name', text: name }),
          el('span', { className: 'badge', text: typeof c.groupType === 'string' ? typeLabel(c.groupType) : '' }),
          el('span', { className: 'badge ' + (c.allOnline ? 'ok' : 'warn'), text: c.allOnline ? t('cluster.allOnline') : t('cluster.someOffline') }),
          el('button', {
            type: 'button', className: 'button small', text: t('cluster.unlink'),
            onclick: () => {
              if (!window.confirm(t('cluster.unlinkConfirm', { name }))) return;
              post({ kind: 'group-disconnect', message: { clusterId: String(c.id || ''), groupName: name } });
            },
          }),
        ]),
        el('ul', { className: 'members' }, members.map((m) => el('li', null, [
          el('bdi', { text: typeof m.program === 'string' ? m.program : '' }),
          el('span', { className: 'muted', text: m.online ? t('hub.online') : t('hub.offline') }),
        ]))),
        el('div', { className: 'cluster-shared' }, sharedFacts(c.shared)),
        note ? el('p', { className: 'cluster-note', role: 'status', text: note }) : null,
      ]));
    }
    renderLinkChoices();
  }

  function linkGroup() {
    const g = state.groups.find((x) => x.model.id === $('link-group').value);
    const program = $('link-program').value;
    if (!g || !program) return;
    post({ kind: 'group-connect', message: { toProgram: program, groupName: g.model.name, groupType: g.model.groupType } });
  }

  function serverEnabled() {
    const g = state.doc.globalSettings;
    const c = isObject(g) ? g.connection : undefined;
    return isObject(c) && (c.serverEnabled === true || c.serverEnabled === 1);
  }

  function setServerEnabled(on) {
    if (!mayReplaceUnreadable()) { $('server-enabled').checked = serverEnabled(); return; }
    if (!isObject(state.doc.globalSettings)) state.doc.globalSettings = {};
    if (!isObject(state.doc.globalSettings.connection)) state.doc.globalSettings.connection = {};
    state.doc.globalSettings.connection.serverEnabled = on;
    persist();
    post(on ? { kind: 'connection-server-start', message: { port: DEFAULT_PORT } } : { kind: 'connection-server-stop' });
  }

  // ---- manual ----
  function inline(text) {
    const out = [];
    const re = /(`[^`]+`|\*\*[^*]+\*\*)/g;
    let last = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      if (m.index > last) out.push(text.slice(last, m.index));
      const token = m[0];
      out.push(token.startsWith('`') ? el('code', { text: token.slice(1, -1) }) : el('strong', { text: token.slice(2, -2) }));
      last = m.index + token.length;
    }
    if (last < text.length) out.push(text.slice(last));
    return out;
  }

  function renderMarkdown(text) {
    const nodes = [];
    const lines = String(text).split('\n');
    let para = [];
    let list = null;
    const flush = () => {
      if (para.length > 0) nodes.push(el('p', null, inline(para.join(' '))));
      para = [];
      list = null;
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (line.startsWith('```')) {
        flush();
        const code = [];
        for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
        nodes.push(el('pre', null, [el('code', { text: code.join('\n') })]));
        continue;
      }
      const heading = /^(#{1,3})\s+(.*)$/.exec(line);
      if (heading) { flush(); nodes.push(el('h' + (heading[1].length + 1), { text: heading[2] })); continue; }
      const item = /^\s*[-*]\s+(.*)$/.exec(line);
      if (item) {
        if (para.length > 0) flush();
        if (!list) { list = el('ul'); nodes.push(list); }
        list.append(el('li', null, inline(item[1])));
        continue;
      }
      if (line.trim() === '') { flush(); continue; }
      list = null;
      para.push(line.trim());
    }
    flush();
    return nodes;
  }

  function renderManual() {
    const manuals = info.manualsAtStart ? window.MARROWGATE_INLINE_MANUALS : {};
    const names = Object.keys(manuals).filter((k) => typeof manuals[k] === 'string').sort();
    const index = $('manual-index');
    const body = $('manual-body');
    clear(index);
    const show = (name) => {
      clear(body);
      body.append(...renderMarkdown(manuals[name]));
      for (const b of index.querySelectorAll('button')) b.classList.toggle('active', b.dataset.manual === name);
    };
    for (const name of names) {
      const title = (/^#\s+(.*)$/m.exec(manuals[name]) || [null, name])[1];
      index.append(el('li', null, [el('button', { type: 'button', className: 'manual-link', dataset: { manual: name }, text: title, onclick: () => show(name) })]));
    }
    if (names.length > 0) show(names[0]);
    else body.append(el('p', { className: 'empty', text: t('manual.none') }));
  }

  // ---- tabs ----
  function showTab(name) {
    for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.tab === name);
    for (const p of document.querySelectorAll('.tab-panel')) p.hidden = p.id !== 'tab-' + name;
  }

  function renderAll() {
    const selected = state.groups.find((g) => g.key === state.selectedKey);
    if (state.draft && !state.draft.isNew && !selected) state.draft = null;
    renderGroupList();
    renderEditor();
    renderHub();
    renderClusters();
    renderPermission();
  }

  // ---- pushes from the native side ----
  window.__mgApplyNativeUsage = function (payload) {
    if (!isObject(payload)) return;
    for (const key of ['usageTimersMs', 'usageResetAtMs']) {
      if (!isObject(payload[key])) continue;
      const merged = Object.assign({}, state.usage[key]);
      for (const [id, v] of Object.entries(payload[key])) if (typeof v === 'number' && Number.isFinite(v)) merged[id] = v;
      state.usage[key] = merged;
    }
    state.usageReceived = true;
    updateRemaining();
  };

  // The newest run is the top line: a repeat redraws it with its count.
  window.__mgApplyNativeRuleLog = function (entries) {
    if (!Array.isArray(entries)) return;
    const list = $('rule-log');
    const added = [];
    for (const entry of entries.filter(isObject)) {
      const last = state.ruleLog[state.ruleLog.length - 1];
      if (last && sameLine(last.entry, entry)) {
        last.count += 1;
        last.entry = entry;
        if (added.length === 0 && list.firstElementChild) list.firstElementChild.replaceWith(ruleLogLine(last));
      } else {
        const run = { entry, count: 1, first: entry.timestamp };
        state.ruleLog.push(run);
        added.push(run);
      }
    }
    if (state.ruleLog.length > MAX_LOG_LINES) state.ruleLog.splice(0, state.ruleLog.length - MAX_LOG_LINES);
    // Runs added now are drawn once, with the counts they reached.
    addLines(list, $('rule-log-empty'), added.slice(-MAX_LOG_LINES), ruleLogLine);
  };

  window.__mgSystemPanelEvent = function (events) {
    const list = Array.isArray(events) ? events : [events];
    const added = list.filter(isObject).slice(-MAX_LOG_LINES).map((e) => ({ at: Date.now(), data: e }));
    state.panelEvents.push(...added);
    if (state.panelEvents.length > MAX_LOG_LINES) state.panelEvents.splice(0, state.panelEvents.length - MAX_LOG_LINES);
    addLines($('panel-events'), $('panel-events-empty'), added, panelEventLine);
  };

  let permissionNotice = null;
  window.__mgPermissionState = function (value) {
    if (!isObject(value)) return;
    state.permission = { appBlockingGranted: value.appBlockingGranted === true };
    if (state.permission.appBlockingGranted && permissionNotice) { permissionNotice.remove(); permissionNotice = null; }
    renderPermission();
  };

  window.__mgPromptPermissionOnOpen = function () {
    if (!state.permission || state.permission.appBlockingGranted || permissionNotice) return;
    permissionNotice = notice('warn', t('permission.prompt'), [
      { label: t('activity.requestPermission'), run: () => post({ kind: 'request-app-blocking-permission' }) },
      { label: t('activity.openPermission'), run: () => post({ kind: 'open-permission-settings' }) },
    ]);
  };

  window.__mgConnectionState = function (value) {
    if (!isObject(value)) return;
    state.hub = value;
    renderHub();
  };

  window.__mgClustersState = function (value) {
    if (!Array.isArray(value)) return;
    state.clusters = value.filter(isObject);
    applySharedStates();
    renderClusters();
  };

  window.__mgGroupRejected = function (value) {
    if (!isObject(value)) return;
    const reason = typeof value.reason === 'string' ? value.reason : '';
    state.rejections.push(reason);
    const list = $('rejections');
    list.append(el('li', { text: t('cluster.rejected', { reason }) }));
    notice('warn', t('cluster.rejected', { reason }));
  };

  // ---- start ----
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  document.title = t('app.title');
  for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('add-group').addEventListener('click', addGroup);
  $('clear-log').addEventListener('click', () => { state.ruleLog = []; renderRuleLog(); });
  $('dismiss-panels').addEventListener('click', () => post({ kind: 'dismiss-system-panel', message: {} }));
  $('request-permission').addEventListener('click', () => post({ kind: 'request-app-blocking-permission' }));
  $('open-permission').addEventListener('click', () => post({ kind: 'open-permission-settings' }));
  $('reveal-folder').addEventListener('click', () => post({ kind: 'local-folder-reveal' }));
  $('server-enabled').addEventListener('change', (e) => setServerEnabled(e.target.checked));
  $('link-button').addEventListener('click', linkGroup);
  renderManual();
  renderRuleLog();
  renderPanelEvents();
  setInterval(updateSnoozes, 1000);

  // Installing the function takes the document the native side handed over
  // before this script ran.
  window.__mgApplyNativeStore = applyNativeStore;
  pageReady = true;
  if (state.status === 'none') {
    readDocument();
    renderAll();
  }
  post({ kind: 'connection-status' });
  post({ kind: 'clusters-status' });
})();
