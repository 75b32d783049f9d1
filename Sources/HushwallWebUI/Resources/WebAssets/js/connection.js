// The Connection tab: the hub, and the groups linked with other programs.
'use strict';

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
  const rows = list.map((p) => [
    typeof p.program === 'string' && p.program !== '' ? peerText(p.program) : t('hub.unnamed'), !!p.connected,
  ]);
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
  renderOrigins(hub);
  dropGoneRejections(hub);
  renderLinkChoices();
}

// Whether the application starts at login, as the native side last said.
let loginItem = null;
function renderLoginItem() {
  const item = loginItem;
  if (!item) { setText($('login-item'), t('connection.loginUnknown')); return; }
  const shown = item.startsAtLogin ? t('connection.loginYes', { entry: item.entry }) : t('connection.loginNo');
  setText($('login-item'), item.problem ? t('connection.loginProblem', { state: shown, problem: item.problem }) : shown);
}

// A clock time of today, or the date and time of another day.
function askedAtText(ms) {
  const d = new Date(ms);
  const time = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  return d.toDateString() === new Date().toDateString() ? time : d.toLocaleDateString() + ' ' + time;
}

// The extensions that asked to connect, oldest first, as the hub lists
// them: one a program, with the first origin it asked with.
function originRequestsOf(hub) {
  const list = hub && Array.isArray(hub.originRequests) ? hub.originRequests : [];
  const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return list.filter((r) => isObject(r) && typeof r.origin === 'string' && r.origin !== '')
    .map((r) => ({
      origin: r.origin, program: typeof r.program === 'string' ? r.program : '', first: number(r.firstAskedMs),
      last: number(r.lastAskedMs), count: number(r.count), others: number(r.otherOrigins),
    }));
}

// A request's row is that of its program and origin.
const requestKey = (r) => r.program + '\n' + r.origin;

function askedText(r) {
  const asked = r.count > 1 ? t('connection.askedOften', { first: askedAtText(r.first), last: askedAtText(r.last), count: r.count })
    : t('connection.askedOnce', { first: askedAtText(r.first) });
  return r.others > 0 ? asked + ' ' + t('connection.otherOrigins', { count: r.others }) : asked;
}

// A request's row; Allow asks first, naming the origin exactly.
function originRequestRow(r, act) {
  const origin = r.origin;
  return el('li', { className: 'origin-request', dataset: { origin, program: r.program } }, [
    el('bdi', { className: 'origin', text: origin }),
    el('bdi', { className: 'program badge', text: r.program !== '' ? peerText(r.program) : t('connection.unknownProgram') }),
    el('button', { type: 'button', className: 'button small primary allow', text: t('connection.allow'),
      onclick: async () => {
        const answer = await pageDialog({
          title: t('connection.allowTitle'), text: t('connection.allowConfirm', { origin }), confirmLabel: t('connection.allow'),
        });
        if (answer) act('connection-origin-allow', origin);
      } }),
    el('button', { type: 'button', className: 'button small refuse', text: t('connection.refuse'),
      onclick: () => act('connection-origin-refuse', origin) }),
    el('span', { className: 'muted asked' }),
  ]);
}

// The extensions that asked to connect, and those allowed. A request's row
// stays where it is while it is listed, and new ones go below it, so a
// request never takes the place of the row under the pointer.
function renderOrigins(hub) {
  const requests = originRequestsOf(hub);
  const allowed = hub && Array.isArray(hub.allowedOrigins) ? hub.allowedOrigins.filter((v) => typeof v === 'string') : [];
  const act = (kind, origin) => post({ kind, message: { origin } });
  if (changed(rendered, 'originRequests', requests)) {
    const list = $('origin-requests');
    const rows = new Map();
    for (const li of [...list.children]) {
      const key = requestKey(li.dataset);
      if (requests.some((r) => requestKey(r) === key) && !rows.has(key)) rows.set(key, li);
      else li.remove();
    }
    for (const r of requests) {
      let li = rows.get(requestKey(r));
      if (!li) {
        li = originRequestRow(r, act);
        rows.set(requestKey(r), li);
        list.append(li);
      }
      const asked = li.querySelector('.asked');
      setText(asked, askedText(r));
      if (asked.title !== asked.textContent) asked.title = asked.textContent;
    }
  }
  renderRefusedOrigins(hub, act);
  if (changed(rendered, 'allowedOrigins', allowed)) {
    const list = $('allowed-origins');
    clear(list);
    if (allowed.length === 0) list.append(el('li', { className: 'empty', text: t('connection.noAllowed') }));
    for (const origin of allowed) {
      list.append(el('li', { className: 'allowed-origin', dataset: { origin } }, [
        el('bdi', { className: 'origin', text: origin }),
        el('button', { type: 'button', className: 'button small remove', text: t('connection.remove'),
          onclick: async () => {
            const answer = await pageDialog({
              title: t('connection.removeTitle'), text: t('connection.removeConfirm', { origin }),
              confirmLabel: t('connection.remove'),
            });
            if (answer) act('connection-origin-remove', origin);
          } }),
      ]));
    }
  }
}

// The origins refused, each with an Undo: listed again when it asks.
function renderRefusedOrigins(hub, act) {
  const refused = (hub && Array.isArray(hub.refusedOrigins) ? hub.refusedOrigins : [])
    .filter((r) => isObject(r) && typeof r.origin === 'string' && r.origin !== '')
    .map((r) => ({ origin: r.origin, program: typeof r.program === 'string' ? r.program : '' }));
  if (!changed(rendered, 'refusedOrigins', refused)) return;
  const list = $('refused-origins');
  clear(list);
  if (refused.length === 0) list.append(el('li', { className: 'empty', text: t('connection.noRefused') }));
  for (const r of refused) {
    list.append(el('li', { className: 'refused-origin', dataset: { origin: r.origin } }, [
      el('bdi', { className: 'origin', text: r.origin }),
      el('bdi', { className: 'program badge', text: r.program !== '' ? peerText(r.program) : t('connection.unknownProgram') }),
      el('button', { type: 'button', className: 'button small undo', text: t('connection.undoRefusal'),
        onclick: () => act('connection-origin-unrefuse', r.origin) }),
    ]));
  }
}

// A refused link, as the hub's reason says, tied to the program the link
// was asked with; it is listed, and its notice shown, while that program
// is connected: a refusal naming an extension goes with it.
function noteRejection(reason) {
  const rejection = { reason, program: state.linkAsked };
  state.rejections.push(rejection);
  if (state.rejections.length > MAX_REJECTIONS) state.rejections.splice(0, state.rejections.length - MAX_REJECTIONS);
  renderRejections();
  notice('warn', t('cluster.rejected', { reason }), null, { kind: 'link', holds: () => state.rejections.includes(rejection) });
}

const connectedPrograms = (hub) => (hub && Array.isArray(hub.peers) ? hub.peers : [])
  .filter((p) => isObject(p) && p.connected === true && typeof p.program === 'string').map((p) => p.program);

// Drops the refusals whose program is no longer connected.
function dropGoneRejections(hub) {
  const online = connectedPrograms(hub);
  const kept = state.rejections.filter((r) => online.includes(r.program));
  if (kept.length === state.rejections.length) return;
  state.rejections = kept;
  renderRejections();
  sweepNotices();
}

function renderRejections() {
  const list = $('rejections');
  clear(list);
  for (const r of state.rejections) list.append(el('li', { text: t('cluster.rejected', { reason: r.reason }) }));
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
// What a group keeps of its cluster, all gone with the cluster: the
// cluster and the stamp of the newest shared state it holds, whether its
// freeze came from the cluster, and its own freeze keys from before.
const CLUSTER_MARKS = ['clusterId', 'clusterTs', 'freezeFromCluster', 'freezeBeforeCluster'];
// How far ahead of the clock a stamp may be (the hub's bound); a stored
// stamp further ahead is not believed.
const STAMP_SKEW_MS = 5000;

// Characters not drawn as themselves: controls, line and paragraph
// separators, direction controls and other invisible ones.
const INVISIBLE = /[\p{Cc}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/u;
const INVISIBLE_ALL = new RegExp(INVISIBLE.source, 'gu');
// A text a peer gave, as it is read: each invisible character shown as its code.
function peerText(text) {
  return String(text).replace(INVISIBLE_ALL, (ch) => '<U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '>');
}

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
  raw.clusterId = String(c.id || '');
  return raw.clusterTs;
}

// The stamp of the newest state of cluster `c` the group object holds: 0
// for another cluster's, or one further ahead of the clock than a stamp
// can be.
function storedClusterTs(raw, c, now) {
  if (raw.clusterId !== String(c.id || '')) return 0;
  const ts = readInstant(raw.clusterTs) || 0;
  return ts > now + STAMP_SKEW_MS ? 0 : ts;
}

// The hub takes sites and application names up to a few hundred bytes.
const utf8Bytes = (text) => new TextEncoder().encode(text).length;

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
      sites: siteTexts(model).filter((s) => utf8Bytes(s) <= 253),
      apps: model.apps.filter(isObject).map(appEntry).filter((a) => a.id !== '').map((a) => a.name)
        .filter((a) => utf8Bytes(a) <= 256),
    },
  });
}

// A snooze granted here for a linked group, shared with its cluster.
function syncSnooze(model, entry, grantedAtMs) {
  const c = clusterOf(model.name, model.groupType);
  if (!c) return;
  const shared = isObject(c.shared) ? c.shared : {};
  const total = typeof shared.snoozeTotalMs === 'number' && Number.isFinite(shared.snoozeTotalMs) ? shared.snoozeTotalMs : 0;
  const length = entry.untilMs - (entry.startsAtMs ?? grantedAtMs);
  // The shared snooze it replaces is not one to take any more.
  state.snoozeSeen[c.id] = readInstant(shared.snoozeTs) || 0;
  post({
    kind: 'group-sync',
    message: {
      groupName: model.name, groupType: model.groupType,
      snoozeTs: grantedAtMs, snooze: entry, snoozeTotalMs: total + Math.max(0, length),
    },
  });
}

// What a shared snooze's note says for each thing that keeps the group from a snooze.
const SHARED_SNOOZE_BARS = { off: 'cluster.snoozeOff', pending: 'cluster.snoozePending', active: 'cluster.snoozeActive',
  cooldown: 'cluster.snoozeCooldown' };

// A shared snooze judged as a snooze granted here now would be: refused
// for a custom group (its rule decides), when the group could not be
// snoozed now, when it gives more time from now (from its start, or now
// when it has begun) than one snooze of the group, when it would start
// only after a snooze granted here now would have ended, or when nothing
// of it is left once the group's delay has passed. Else the entry to
// store: started no sooner than the delay allows, followed by the group's
// own cool-down. {refusal} or {entry}.
function judgeSharedSnooze(model, snooze, justification, now) {
  if (model.groupType === 'custom') return { refusal: t('cluster.snoozeCustom') };
  const bar = snoozeBar(model, now);
  if (bar) return { refusal: t(SHARED_SNOOZE_BARS[bar.reason]) };
  const own = snoozeSpan(model, now);
  const from = Math.max(now, snooze.startsAtMs ?? now);
  if (snooze.untilMs - from > own.end - own.start) return { refusal: t('cluster.snoozeLong') };
  if (from > own.end) return { refusal: t('cluster.snoozeLate') };
  const start = Math.max(from, own.start);
  if (!(snooze.untilMs > start)) return { refusal: t('cluster.snoozeDelay') };
  const cooldownUntil = snooze.untilMs + (own.cooldownUntil - own.end);
  return { entry: snoozeEntry(start, snooze.untilMs, cooldownUntil, now, justification) };
}

// Takes the newest shared snooze of each linked group into "groupSnoozes"
// when it fits the group's own rules here; notes say why one was not.
// True when the document changed.
function applySharedSnoozes(notes) {
  let taken = false;
  const now = Date.now();
  for (const c of state.clusters) {
    if (!hasLocalMember(c) || !isObject(c.shared)) continue;
    const g = linkedGroup(c);
    const snoozeTs = readInstant(c.shared.snoozeTs);
    if (!g || !(snoozeTs > 0)) continue;
    const kept = state.snoozeNotes[c.id];
    // A shared snooze is looked at once: the hub's stamp tells them apart,
    // and is never compared with this page's clock.
    if (snoozeTs === state.snoozeSeen[c.id]) {
      if (kept && kept.ts === snoozeTs) notes[c.id] = kept.note;
      continue;
    }
    state.snoozeSeen[c.id] = snoozeTs;
    const raw = isObject(c.shared.snooze) ? c.shared.snooze : {};
    const instant = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : undefined);
    const snooze = { startsAtMs: instant(raw.startsAtMs), untilMs: instant(raw.untilMs), cooldownUntilMs: instant(raw.cooldownUntilMs) };
    // Ended, or ours coming back: nothing to take.
    const mine = snoozeOf(g.model.id);
    if (snooze.untilMs === undefined || snooze.untilMs <= now || (mine && mine.untilMs === snooze.untilMs)) continue;
    const justification = typeof raw.justification === 'string' && raw.justification !== ''
      ? raw.justification.slice(0, 500) : t('cluster.snoozeJustification');
    const { refusal, entry } = judgeSharedSnooze(g.model, snooze, justification, now);
    if (refusal) {
      const note = t('cluster.snoozeRefused', { name: g.model.name, reason: refusal });
      state.snoozeNotes[c.id] = { ts: snoozeTs, note };
      notes[c.id] = note;
      continue;
    }
    delete state.snoozeNotes[c.id];
    if (state.status === 'notJson' || state.status === 'notObject') continue;
    if (!isObject(state.doc.groupSnoozes)) state.doc.groupSnoozes = {};
    state.doc.groupSnoozes[g.model.id] = entry;
    taken = true;
  }
  return taken;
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
  const sites = g.model.sites.slice();
  const have = new Set(siteTexts(g.model).map((s) => s.toLowerCase()));
  for (const site of Array.isArray(shared.sites) ? shared.sites : []) {
    const s = typeof site === 'string' ? site.trim() : '';
    // A site with a character that is not drawn is no site: not taken.
    if (s !== '' && !INVISIBLE.test(s) && !have.has(s.toLowerCase())) { have.add(s.toLowerCase()); sites.push(s); }
  }
  raw.sites = sites;
  return raw;
}

// How the shared freeze in `shared` would loosen the freeze of `own`, a
// group frozen here: another mode, a shorter strict freeze, an earlier start.
function freezeLoosenings(own, shared) {
  if (shared.freezeMode !== own.freezeMode) return [t('loosen.mode')];
  const out = [];
  if (own.freezeMode === 'strict' && shared.strictFreezeHours < own.strictFreezeHours) out.push(t('loosen.hours'));
  if (own.frozenAtMs !== undefined && shared.frozenAtMs !== undefined && shared.frozenAtMs < own.frozenAtMs) {
    out.push(t('loosen.start'));
  }
  return out;
}

// The freeze keys a group object has of its own.
function ownFreezeOf(raw) {
  const own = {};
  for (const key of SHARED_FREEZE) if (key in raw) own[key] = raw[key];
  return own;
}

// The group object without what its cluster left in it: a freeze that came
// from the cluster gives way to the group's own from before.
function releasedFromCluster(raw) {
  const out = Object.assign({}, raw);
  if (raw.freezeFromCluster === true) {
    const own = isObject(raw.freezeBeforeCluster) ? raw.freezeBeforeCluster : {};
    for (const key of SHARED_FREEZE) {
      if (key in own) out[key] = own[key];
      else delete out[key];
    }
  }
  for (const key of CLUSTER_MARKS) delete out[key];
  return out;
}

// Groups whose cluster is gone, or that another cluster links now, lose
// what their cluster left in them. A cluster is gone when this page saw
// it link the group and it no longer does, or when the running hub (which
// then lists every cluster) lists none that links it. True when the
// document changed.
function releaseGoneClusters() {
  const linkedNow = new Map();
  for (const c of state.clusters) {
    if (!hasLocalMember(c)) continue;
    const g = linkedGroup(c);
    if (g) linkedNow.set(g.key, String(c.id || ''));
  }
  const hubListsAll = isObject(state.hub) && state.hub.state === 'running';
  let list = null;
  for (const g of state.groups) {
    const id = linkedNow.get(g.key);
    const seen = state.linkedSeen[g.key];
    if (id !== undefined) state.linkedSeen[g.key] = id;
    else delete state.linkedSeen[g.key];
    if (!CLUSTER_MARKS.some((key) => key in g.raw)) continue;
    const marked = typeof g.raw.clusterId === 'string' ? g.raw.clusterId : null;
    const gone = id === undefined ? seen !== undefined || hubListsAll : marked !== null && marked !== id;
    if (!gone) continue;
    if (!list) list = (groupsArray() || []).slice();
    list[g.index] = releasedFromCluster(g.raw);
  }
  if (!list) return false;
  setGroupsArray(list);
  readDocument();
  return true;
}

// Takes newer shared states of linked groups into the document, without
// syncing them back. A freeze made here keeps its own keys against a
// looser shared one; a change that would weaken a group frozen here is
// left out; its cluster says why. A freeze that came from the cluster is
// the cluster's to change or lift.
function applySharedStates() {
  const released = releaseGoneClusters();
  const notes = {};
  const snoozed = applySharedSnoozes(notes);
  let list = null;
  const refreshed = [];
  for (const c of state.clusters) {
    if (!hasLocalMember(c) || !isObject(c.shared)) continue;
    const g = linkedGroup(c);
    if (!g) continue;
    const ts = sharedTsOf(c);
    const now = Date.now();
    const since = Math.max(storedClusterTs(g.raw, c, now), state.clusterSeen[c.id] || 0);
    if (!(ts > since)) {
      const kept = state.clusterKeptNotes[c.id];
      if (kept && kept.ts === ts) notes[c.id] = [notes[c.id], kept.note].filter(Boolean).join(' ');
      continue;
    }
    const merged = withShared(g, c.shared);
    let next = readGroup(merged, now).model;
    const ownFreeze = frozenHere(g.model) && !g.model.freezeFromCluster;
    const loosened = ownFreeze ? freezeLoosenings(g.model, next) : [];
    const said = [];
    if (loosened.length > 0) {
      for (const key of SHARED_FREEZE) {
        if (key in g.raw) merged[key] = g.raw[key];
        else delete merged[key];
      }
      next = readGroup(merged, now).model;
      said.push(t('cluster.freezeKept', { name: g.model.name, changes: loosened.join(', ') }));
    }
    next.id = g.model.id;
    const raw = writeGroup(g.raw, g.model, next);
    const marks = { clusterTs: ts, clusterId: String(c.id || '') };
    Object.assign(raw, marks);
    const sharedScalars = isObject(c.shared.scalars) ? c.shared.scalars : {};
    if (!ownFreeze && 'freezeMode' in sharedScalars) {
      if (next.freezeMode !== 'none') {
        // The group's own freeze comes back when the cluster goes.
        const before = g.raw.freezeFromCluster === true ? g.raw.freezeBeforeCluster : ownFreezeOf(g.raw);
        raw.freezeBeforeCluster = isObject(before) ? before : {};
        raw.freezeFromCluster = true;
      } else {
        delete raw.freezeFromCluster;
        delete raw.freezeBeforeCluster;
      }
    }
    const changes = weakenings(g.model, next);
    if (changes.length > 0 && ownFreeze) {
      said.push(t('cluster.notApplied', { name: g.model.name, changes: changes.join(', ') }));
      notes[c.id] = [notes[c.id], ...said].filter(Boolean).join(' ');
      continue;
    }
    if (said.length > 0) {
      state.clusterKeptNotes[c.id] = { ts, note: said.join(' ') };
      notes[c.id] = [notes[c.id], ...said].filter(Boolean).join(' ');
    }
    if (JSON.stringify(raw) === JSON.stringify(Object.assign({}, g.raw, marks))) {
      state.clusterSeen[c.id] = ts;
      continue;
    }
    if (!list) list = (groupsArray() || []).slice();
    list[g.index] = raw;
    refreshed.push(g.key);
  }
  state.clusterNotes = notes;
  if (!list) {
    if (snoozed || released) {
      persist();
      renderAll();
    }
    return;
  }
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
      el('ul', { className: 'chips' }, items.slice(0, SHOWN_LIST_ITEMS)
        .map((item) => el('li', { className: 'chip-item' }, [el('bdi', { text: peerText(item) })]))),
      items.length > SHOWN_LIST_ITEMS
        ? el('span', { className: 'muted cluster-more', text: t('cluster.more', { count: items.length - SHOWN_LIST_ITEMS }) })
        : null,
    ]));
  }
  return nodes;
}

// What the Unlink and Remove questions add for a cluster whose freeze
// the linked group holds: it ends with the link.
function unlinkEnds(c) {
  const g = hasLocalMember(c) ? linkedGroup(c) : null;
  return g && g.model.freezeFromCluster && g.model.freezeMode !== 'none'
    ? ' ' + t('cluster.freezeEnds', { name: g.model.name }) : '';
}

// A cluster's list of sites or applications shows its first few; the rest
// are counted.
const SHOWN_LIST_ITEMS = 12;

// What a cluster's card shows, as text: a card is drawn again only when
// this changes. Of a long list it holds only what the card shows.
function clusterCardKey(c, note) {
  const shared = isObject(c.shared) ? c.shared : null;
  const list = (key) => (shared && Array.isArray(shared[key]) ? shared[key] : []);
  const shown = (key) => [list(key).length, list(key).slice(0, SHOWN_LIST_ITEMS)];
  return JSON.stringify([c.id, c.groupName, c.groupType, c.allOnline, c.members, note,
    shared && Object.assign({}, shared, { sites: shown('sites'), apps: shown('apps') })]);
}

// The cluster list is drawn once the script that changed it has run, from
// the newest list then: a list replaced meanwhile is never drawn. Nothing
// is drawn while the page cannot be seen; the newest list is drawn when it
// shows again. Cards keep their place; only a card whose content changed is
// made again.
let clustersPending = false;
const drawnCards = new WeakMap();
function renderClusters() {
  renderLinkChoices();
  if (clustersPending) return;
  clustersPending = true;
  if (!document.hidden) queueMicrotask(drawClusters);
}
roundsWhileShown.add({ stop: () => {}, resume: () => drawClusters() });

function drawClusters() {
  if (!clustersPending || document.hidden) return;
  clustersPending = false;
  const list = $('clusters');
  setHidden($('clusters-empty'), state.clusters.length > 0);
  const cards = new Map();
  for (const li of [...list.children]) {
    if (li.dataset.cluster !== undefined && !cards.has(li.dataset.cluster)) cards.set(li.dataset.cluster, li);
    else li.remove();
  }
  let at = list.firstElementChild;
  for (const c of state.clusters) {
    const id = String(c.id || '');
    const note = state.clusterNotes[c.id];
    const key = clusterCardKey(c, note);
    let card = cards.get(id);
    cards.delete(id);
    if (!card || drawnCards.get(card) !== key) {
      const fresh = clusterCard(c, note);
      drawnCards.set(fresh, key);
      if (card) card.replaceWith(fresh);
      if (at === card) at = fresh;
      card = fresh;
    }
    if (card !== at) list.insertBefore(card, at);
    at = card.nextElementSibling;
  }
  for (const gone of cards.values()) gone.remove();
}

function clusterCard(c, note) {
  const members = Array.isArray(c.members) ? c.members.filter(isObject) : [];
  const name = typeof c.groupName === 'string' ? peerText(c.groupName) : '';
  return el('li', { className: 'cluster', dataset: { cluster: String(c.id || '') } }, [
    el('div', { className: 'cluster-head' }, [
      el('bdi', { className: 'cluster-name', text: name }),
      el('span', { className: 'badge', text: typeof c.groupType === 'string' ? typeLabel(c.groupType) : '' }),
      el('span', { className: 'badge ' + (c.allOnline ? 'ok' : 'warn'), text: c.allOnline ? t('cluster.allOnline') : t('cluster.someOffline') }),
      el('button', {
        type: 'button', className: 'button small', text: t('cluster.unlink'),
        onclick: () => {
          if (!window.confirm(t('cluster.unlinkConfirm', { name }) + unlinkEnds(c))) return;
          post({ kind: 'group-disconnect', message: { clusterId: String(c.id || ''), groupName: c.groupName } });
        },
      }),
      el('button', {
        type: 'button', className: 'button small remove-cluster', text: t('cluster.remove'),
        onclick: () => {
          if (!window.confirm(t('cluster.removeConfirm', { name }) + unlinkEnds(c))) return;
          post({ kind: 'group-disconnect', message: { clusterId: String(c.id || ''), wholeCluster: true } });
        },
      }),
    ]),
    el('ul', { className: 'members' }, members.map((m) => el('li', null, [
      el('bdi', { text: typeof m.program === 'string' ? peerText(m.program) : '' }),
      el('span', { className: 'muted', text: m.online ? t('hub.online') : t('hub.offline') }),
    ]))),
    el('div', { className: 'cluster-shared' }, sharedFacts(c.shared)),
    note ? el('p', { className: 'cluster-note', role: 'status', text: note }) : null,
  ]);
}

function linkGroup() {
  const g = state.groups.find((x) => x.model.id === $('link-group').value);
  const program = $('link-program').value;
  if (!g || !program) return;
  state.linkAsked = program;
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
