// Freeze guards: what weakens a frozen group, what the user must do to make
// such a change, and the parental password.
'use strict';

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
// The values as blocking and snoozes read them: minutes below 0 count as
// 0, fewer than one confirmation as one, and a reset interval of 0 hours
// or less never restarts the budget.
const minutesOf = (v) => Math.max(0, v);
const confirmationsOf = (m) => Math.max(1, m.snoozeConfirmations);
const resetHoursOf = (m) => (m.resetIntervalHours > 0 ? m.resetIntervalHours : Infinity);

// What makes `after` block less than `before`.
function weakenings(before, after) {
  const out = [];
  if (!after) return [t('weaken.delete')];
  if (before.enabled && !after.enabled) out.push(t('weaken.disable'));
  if (before.groupType !== after.groupType) out.push(t('weaken.type'));
  if (!isTimed(before) && isTimed(after)) out.push(t('weaken.mode'));
  if (isTimed(before) && isTimed(after)) {
    if (minutesOf(after.allowedMinutes) > minutesOf(before.allowedMinutes)) out.push(t('weaken.budget'));
    if (resetHoursOf(after) < resetHoursOf(before)) out.push(t('weaken.reset'));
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
  // The snooze settings count while snoozing is off too: they are the ones
  // in force the day it is turned on.
  if ((!before.allowSnooze && after.allowSnooze) ||
      minutesOf(after.snoozeMinutes) > minutesOf(before.snoozeMinutes) ||
      minutesOf(after.snoozeActivationDelayMinutes) < minutesOf(before.snoozeActivationDelayMinutes) ||
      minutesOf(after.snoozeCooldownMinutes) < minutesOf(before.snoozeCooldownMinutes) ||
      confirmationsOf(after) < confirmationsOf(before)) {
    out.push(t('weaken.snooze'));
  }
  if (before.blockingRulesText !== after.blockingRulesText) out.push(t('weaken.rule'));
  if (before.freezeMode !== after.freezeMode || after.strictFreezeHours < before.strictFreezeHours ||
      after.parentalPasswordHash !== before.parentalPasswordHash ||
      (before.frozenAtMs !== undefined && after.frozenAtMs !== undefined && after.frozenAtMs < before.frozenAtMs)) {
    out.push(t('weaken.freeze'));
  }
  return out;
}

function strictUnlockAt(model) {
  if (model.frozenAtMs === undefined) return 0;
  return model.frozenAtMs + model.strictFreezeHours * 3600 * 1000;
}

// A refusal of a frozen group's change, shown while the group stays as
// `frozen` tells (the group by id; one without an id only for a while).
function freezeNotice(model, text, frozen) {
  const id = model.id;
  notice('error', text, null, {
    kind: 'freeze',
    holds: () => {
      if (!id) return true;
      const g = state.groups.find((x) => x.model.id === id);
      return !!g && frozen(g.model);
    },
  });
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
    freezeNotice(model, t('freeze.strictRefused', { name: model.name, time: new Date(unlock).toLocaleString() }),
      (m) => m.freezeMode === 'strict' && Date.now() < strictUnlockAt(m));
    return false;
  }
  if (model.freezeFromCluster) {
    freezeNotice(model, t('freeze.fromCluster', { name: model.name }), (m) => m.freezeMode === 'parental' && m.freezeFromCluster);
    return false;
  }
  const problem = hashProblem(model);
  if (problem) {
    freezeNotice(model, t('freeze.hashUnchecked.' + problem, { name: model.name }),
      (m) => m.freezeMode === 'parental' && !m.freezeFromCluster && hashProblem(m) === problem);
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
