// Rule runtime: keeps the handlers each group's rule registered and answers
// the host's load, unload and dispatch calls with JSON text.
const HushwallRuntime = (function () {
  "use strict";

  // Captured once, so that a rule replacing the globals cannot break the runtime.
  const FunctionConstructor = Function;
  const stringify = JSON.stringify;
  const isArray = Array.isArray;
  const toNumber = Number;
  const toText = String;
  const nowMs = Date.now;
  const DateConstructor = Date;
  const RangeErrorConstructor = RangeError;
  // Built-in methods as plain functions (method(target, ...args)), so that a
  // rule patching a prototype never sees the registry or another group's
  // events through the runtime's own calls.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const arrayPush = uncurry(Array.prototype.push);
  const arraySlice = uncurry(Array.prototype.slice);
  const arraySort = uncurry(Array.prototype.sort);
  const arrayIncludes = uncurry(Array.prototype.includes);
  const assign = Object.assign;
  const dateHours = uncurry(Date.prototype.getHours);
  const dateDay = uncurry(Date.prototype.getDay);
  const dateISOString = uncurry(Date.prototype.toISOString);

  // group id -> handler entries, sorted by priority (descending), then by
  // registration time (ascending); the sort is stable.
  const registry = new Map();

  // Longest answer the host reads; the text is measured while it is made,
  // so that a huge answer fails early instead of running on past the host's
  // time limit inside the engine's serializer.
  const kAnswerLimit = 1048576;

  function answerText(value) {
    let size = 0;
    return stringify(value, function (key, v) {
      size += key.length + (typeof v === "string" ? v.length : 4);
      if (size > kAnswerLimit) throw new RangeErrorConstructor("The answer is longer than the limit of 1048576 bytes.");
      return v;
    });
  }

  function isNonEmptyText(value) {
    return typeof value === "string" && value.length > 0;
  }

  // A false-like value gives the fallback, anything else its string form.
  function textOf(value, fallback) {
    return value ? toText(value) : fallback === undefined ? "" : fallback;
  }

  function byPriorityThenTime(a, b) {
    if (a.priority !== b.priority) return a.priority > b.priority ? -1 : 1;
    if (a.registeredAt !== b.registeredAt) return a.registeredAt < b.registeredAt ? -1 : 1;
    return 0;
  }

  function register(groupId, type, id, handler, options) {
    if (!isNonEmptyText(type)) return false;
    if (!isNonEmptyText(id)) return false;
    if (typeof handler !== "function") return false;
    let list = mapGet(registry, groupId);
    if (!list) {
      list = [];
      mapSet(registry, groupId, list);
    }
    const priority = toNumber(options === undefined || options === null ? undefined : options.priority);
    const entry = {
      groupId: groupId,
      type: type,
      id: id,
      handler: handler,
      priority: priority ? priority : 0,  // missing, NaN and 0 all give 0
      registeredAt: nowMs(),
    };
    let index = -1;
    for (let i = 0; i < list.length; i++) {
      if (list[i].type === type && list[i].id === id) {
        index = i;
        break;
      }
    }
    if (index >= 0) list[index] = entry;
    else arrayPush(list, entry);
    arraySort(list, byPriorityThenTime);
    return true;
  }

  function makeRegistry(groupId) {
    const named = (type) => (id, handler, options) =>
      register(groupId, type, id, handler, options === undefined ? {} : options);
    return {
      register: (type, id, handler, options) => register(groupId, type, id, handler, options),
      registerUsageThresholdReached: named("usageThresholdReached"),
      registerScheduleChanged: named("scheduleChanged"),
      registerShieldAction: named("shieldAction"),
      registerSnoozePress: named("snoozePress"),
      registerTimerEnded: named("timerEnded"),
    };
  }

  function focusedAppId(event) {
    const data = event.data;
    if (!data || typeof data !== "object") return "";
    if (data.isBrowser === "true") return "";
    return data.appId ? toText(data.appId) : "";
  }

  function targetIds(event) {
    const target = event.target;
    if (target && typeof target === "object" && target.id) return [toText(target.id)];
    return [];
  }

  function decision(event, action, reason, overlayStatus, withTarget) {
    return {
      action: action,
      groupID: event.groupID,
      targetIDs: withTarget ? targetIds(event) : [],
      reason: reason,
      shieldMessage: "",
      overlayStatus: overlayStatus,
      metadata: {},
    };
  }

  // The handler's event: a shallow copy with result lists and methods.
  function makeEvent(source) {
    const event = assign({}, source);
    event.__decisions = [];
    event.__intents = [];
    const intent = (action, target) => {
      arrayPush(event.__intents, { kind: "window", action: action, target: target });
    };
    const explicitOrFocused = (id) => (isNonEmptyText(id) ? id : focusedAppId(event));
    event.close = (id) => {
      const target = explicitOrFocused(id);
      if (target) intent("close", target);
    };
    event.block = (id) => {
      const target = explicitOrFocused(id);
      if (target) intent("blockApp", target);
    };
    event.unblock = (id) => {
      const target = explicitOrFocused(id);
      if (target) intent("unblockApp", target);
    };
    event.open = (id) => {
      if (isNonEmptyText(id)) intent("openApp", id);
    };
    event.allow = (reason) => {
      arrayPush(event.__decisions, decision(event, "allow", textOf(reason), null, true));
    };
    event.setShieldMessage = (message) => {
      const list = event.__decisions;
      if (!isArray(list) || list.length === 0) return;
      const last = list[list.length - 1];
      if (last !== null && typeof last === "object") last.shieldMessage = textOf(message);
    };
    return event;
  }

  function makeHelpers(event) {
    const date = () => new DateConstructor(event.now);
    return {
      now: event.now,
      groupId: event.groupID,
      target: {
        hasTag: (target, tag) =>
          target !== null && typeof target === "object" && isArray(target.tags) && arrayIncludes(target.tags, tag),
      },
      time: {
        hour: () => dateHours(date()),
        isWeekday: () => {
          const day = dateDay(date());
          return day >= 1 && day <= 5;
        },
      },
      log: (message) => {
        arrayPush(event.__decisions, decision(event, "log", textOf(message), null, false));
      },
      overlay: {
        show: (status) => {
          const s = status === undefined || status === null ? {} : status;
          const overlayStatus = {
            title: textOf(s.title, "Tolvane Status"),
            message: textOf(s.message),
            timerGroupID: textOf(s.timerId, event.groupID),
            expiresAt: null,
          };
          arrayPush(event.__decisions, decision(event, "showStatus", textOf(s.message), overlayStatus, true));
        },
      },
    };
  }

  function load(groupId, source) {
    mapSet(registry, groupId, []);
    // The line break keeps a trailing line comment from swallowing the ")".
    const factory = new FunctionConstructor('"use strict"; return (' + source + "\n);");
    const rule = factory();
    if (typeof rule !== "function") throw new Error("Custom rule must evaluate to a function.");
    const event = makeEvent({ type: "_register", groupID: groupId, now: dateISOString(new DateConstructor()), data: {} });
    rule(makeRegistry(groupId), makeHelpers(event));
    const list = mapGet(registry, groupId);
    return answerText({ handlers: list ? list.length : 0, decisions: event.__decisions });
  }

  function unload(groupId) {
    mapDelete(registry, groupId);
  }

  function dispatch(source) {
    const type = source.type;
    // Handlers registered during this dispatch take part from the next one.
    const list = arraySlice(mapGet(registry, source.groupID) || []);
    const event = makeEvent(source);
    const helpers = makeHelpers(event);
    for (let i = 0; i < list.length; i++) {
      const entry = list[i];
      if (entry.type === type) entry.handler(event, helpers);
    }
    return answerText({ decisions: event.__decisions, intents: event.__intents });
  }

  return Object.freeze({ load: load, unload: unload, dispatch: dispatch });
})();
