// The Activity tab: the rule log, panel events and the permission.
'use strict';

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
  const problem = state.permission ? state.permission.windowProblem : '';
  setText(chip, problem ? t('permission.windowProblem') : (granted ? t('permission.granted') : t('permission.missing')));
  setText($('permission-text'), state.permission === null ? t('permission.unknown')
    : (problem || (granted ? t('permission.grantedText') : t('permission.missingText'))));
}
