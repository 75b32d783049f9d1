// Snoozes: their phases, when one may be granted, and "Snooze now".
'use strict';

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
  return {
    startsAtMs: instant(s.startsAtMs), untilMs: instant(s.untilMs), cooldownUntilMs: instant(s.cooldownUntilMs),
    grantedAtMs: instant(s.grantedAtMs),
  };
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

// The group whose settings decide a snooze of this id: the first with it.
const snoozeGroup = (id) => state.groups.find((g) => g.model.id === id) || null;

// What keeps the group from a new snooze now: 'off', or the phase of its
// snooze ('pending', 'active', 'cooldown') and when that ends; null when
// nothing does.
function snoozeBar(model, now) {
  if (!model.allowSnooze) return { reason: 'off', endsAt: 0 };
  const { phase, endsAt } = snoozePhase(snoozeOf(model.id), now);
  return phase === 'none' ? null : { reason: phase, endsAt };
}

// Why a snooze of the group cannot be granted now, or null.
function snoozeRefusal(model, now) {
  const bar = snoozeBar(model, now);
  if (!bar) return null;
  return t('snooze.refused.' + bar.reason, { name: model.name, time: durationText(bar.endsAt - now) });
}

// The snooze the group's settings grant at `now`: its start (after the
// delay), its end and the end of its cool-down, in epoch ms.
function snoozeSpan(model, now) {
  const start = now + minutesOf(model.snoozeActivationDelayMinutes) * 60000;
  const end = start + minutesOf(model.snoozeMinutes) * 60000;
  return { start, end, cooldownUntil: end + minutesOf(model.snoozeCooldownMinutes) * 60000 };
}

// The "groupSnoozes" entry of a snooze granted at `now`: no start when it
// starts at once, no cool-down when there is none. The grant instant lets
// the native side bound a snooze that starts at once.
function snoozeEntry(start, end, cooldownUntil, now, justification) {
  const entry = {};
  if (start > now) entry.startsAtMs = start;
  entry.untilMs = end;
  if (cooldownUntil > end) entry.cooldownUntilMs = cooldownUntil;
  entry.grantedAtMs = now;
  entry.justification = justification;
  return entry;
}

// The outcome of the last "Snooze now": one notice, the newest. One that
// tells of a snooze's phase goes when that phase ends.
function snoozeNotice(level, text, options) {
  notice(level, text, null, Object.assign({ kind: 'snooze' }, options));
}

// The phase of the snooze of a group id now.
const phaseNow = (id) => snoozePhase(snoozeOf(id), Date.now()).phase;

// A refusal's notice: it counts down, and goes once the group is no longer
// refused for the same reason.
function refusalNotice(id, refusal) {
  const group = snoozeGroup(id);
  const phase = phaseNow(id);
  const off = !group.model.allowSnooze;
  const current = () => snoozeGroup(id);
  snoozeNotice('error', refusal, {
    holds: () => current() !== null && (off ? !current().model.allowSnooze : current().model.allowSnooze && phaseNow(id) === phase),
    text: () => snoozeRefusal(current().model, Date.now()),
  });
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
    refusalNotice(id, refusal);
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
    refusalNotice(id, refusal);
    return;
  }
  if (!mayReplaceUnreadable()) return;
  const g = group.model;
  const { start, end, cooldownUntil } = snoozeSpan(g, now);
  const delay = start - now;
  const entry = snoozeEntry(start, end, cooldownUntil, now, justification || 'Approved from shield');
  if (!isObject(state.doc.groupSnoozes)) state.doc.groupSnoozes = {};
  state.doc.groupSnoozes[id] = entry;
  persist();
  post({ kind: 'fire-snooze-press', message: { groupId: id } });
  syncSnooze(g, entry, now);
  renderAll();
  // The grant's notice goes by itself, or sooner when its snooze no longer
  // waits or runs.
  snoozeNotice('ok', delay !== 0
    ? t('snooze.grantedDelayed', { name: g.name, start: durationText(delay), length: durationText(end - start) })
    : t('snooze.granted', { name: g.name, time: durationText(end - now) }), {
    holds: () => { const s = snoozeOf(id); return s !== null && s.untilMs === end && ['pending', 'active'].includes(phaseNow(id)); },
  });
}

// Every second: the lines of groups with a snooze, counting it down.
// Whether any stored snooze is in a phase at `now`.
function snoozesRunning(now) {
  const all = state.doc.groupSnoozes;
  if (!isObject(all)) return false;
  return Object.keys(all).some((id) => snoozePhase(snoozeOf(id), now).phase !== 'none');
}

// The texts last drawn may show a snooze: the next round draws them again.
let snoozesShown = true;
// Rounds run once a second while a snooze is shown or running, and stop
// after the round that clears the last one: an idle page has no timer. A
// drawing of the list or the editor starts them again.
// No round runs while the page cannot be seen; the first one after it
// shows again runs at once.
let snoozeTimer = 0;
function wakeSnoozes() {
  snoozesShown = true;
  if (!snoozeTimer && !document.hidden) snoozeTimer = setTimeout(snoozeRound, 1000);
}
function snoozeRound() {
  snoozeTimer = 0;
  updateSnoozes();
  if (snoozesShown && !document.hidden) snoozeTimer = setTimeout(snoozeRound, 1000);
}
roundsWhileShown.add({
  stop: () => { clearTimeout(snoozeTimer); snoozeTimer = 0; },
  resume: () => { if (!snoozeTimer) snoozeRound(); },
});
function updateSnoozes() {
  const now = Date.now();
  // Nothing to count down and nothing left to clear: the round costs nothing.
  const running = snoozesRunning(now);
  if (!running && !snoozesShown) return;
  snoozesShown = running;
  updateGroupLines(now);
}
