// Tabs, the pushes from the native side, and the start. Loaded last: the
// native side reaches the page only through what this file installs.
'use strict';

// ---- tabs ----
// Each tab opens at its own top, not where the last one was scrolled to.
function showTab(name) {
  const panel = document.getElementById('tab-' + name);
  const opening = panel !== null && panel.hidden;
  for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.tab === name);
  for (const p of document.querySelectorAll('.tab-panel')) p.hidden = p.id !== 'tab-' + name;
  if (opening) window.scrollTo(0, 0);
}

function renderAll() {
  const selected = state.groups.find((g) => g.key === state.selectedKey);
  if (state.draft && !state.draft.isNew && !selected) state.draft = null;
  renderGroupList();
  renderEditor();
  renderHub();
  renderLoginItem();
  renderClusters();
  renderPermission();
  // A notice whose state the new document ended goes now.
  sweepNotices();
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
// What keeps window control from working (the compositor's side), shown
// until it is gone or changes.
let windowProblemNotice = null;
window.__mgPermissionState = function (value) {
  if (!isObject(value)) return;
  const windowProblem = typeof value.windowProblem === 'string' ? value.windowProblem : '';
  state.permission = { appBlockingGranted: value.appBlockingGranted === true, windowProblem };
  if (state.permission.appBlockingGranted && permissionNotice) { permissionNotice.remove(); permissionNotice = null; }
  if (windowProblemNotice && windowProblemNotice.text !== windowProblem) {
    windowProblemNotice.box.remove();
    windowProblemNotice = null;
  }
  if (windowProblem && !windowProblemNotice) {
    if (permissionNotice) { permissionNotice.remove(); permissionNotice = null; }
    windowProblemNotice = {
      text: windowProblem,
      box: notice('warn', windowProblem, null, {
        kind: 'window-control', stays: true, holds: () => !!state.permission && state.permission.windowProblem === windowProblem,
      }),
    };
  }
  renderPermission();
};

window.__mgPromptPermissionOnOpen = function () {
  if (!state.permission || state.permission.appBlockingGranted || permissionNotice || windowProblemNotice) return;
  permissionNotice = notice('warn', t('permission.prompt'), [
    { label: t('activity.requestPermission'), run: () => post({ kind: 'request-app-blocking-permission' }) },
    { label: t('activity.openPermission'), run: () => post({ kind: 'open-permission-settings' }) },
  ], { kind: 'permission', stays: true, holds: () => !state.permission || !state.permission.appBlockingGranted });
};

// The installed applications again, when desktop entries came or went.
window.__mgApplyInventory = applyInventory;

window.__mgSavingState = showSavingState;

window.__mgConnectionState = function (value) {
  if (!isObject(value)) return;
  state.hub = value;
  renderHub();
};

window.__mgLoginItemState = function (value) {
  if (!isObject(value)) return;
  loginItem = {
    startsAtLogin: value.startsAtLogin === true,
    entry: typeof value.entry === 'string' ? value.entry : '',
    problem: typeof value.problem === 'string' ? value.problem : '',
  };
  renderLoginItem();
};

window.__mgClustersState = function (value) {
  if (!Array.isArray(value)) return;
  state.clusters = value.filter(isObject);
  applySharedStates();
  renderClusters();
};

// Only what changed in the cluster list: the clusters new or changed, the
// ids gone and the order of the whole list. True once applied.
window.__mgClustersChanged = function (value) {
  if (!isObject(value) || !Array.isArray(value.order)) return false;
  const byId = new Map(state.clusters.map((c) => [String(c.id), c]));
  for (const c of Array.isArray(value.changed) ? value.changed : []) {
    if (isObject(c)) byId.set(String(c.id), c);
  }
  for (const id of Array.isArray(value.removed) ? value.removed : []) byId.delete(String(id));
  state.clusters = value.order.map((id) => byId.get(String(id))).filter(isObject);
  applySharedStates();
  renderClusters();
  return true;
};

window.__mgGroupRejected = function (value) {
  if (!isObject(value)) return;
  noteRejection(typeof value.reason === 'string' ? peerText(value.reason) : '');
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
wakeSnoozes();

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
