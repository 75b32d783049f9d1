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
  const arraySort = uncurry(Array.prototype.sort);
  const arrayIncludes = uncurry(Array.prototype.includes);
  const dateHours = uncurry(Date.prototype.getHours);
  const dateDay = uncurry(Date.prototype.getDay);
  const dateISOString = uncurry(Date.prototype.toISOString);
  const dateTime = uncurry(Date.prototype.getTime);
  const stringValue = uncurry(String.prototype.valueOf);
  const numberValue = uncurry(Number.prototype.valueOf);
  const booleanValue = uncurry(Boolean.prototype.valueOf);
  const callFunction = uncurry(Function.prototype.call);
  const hasOwn = Object.hasOwn;
  const enumerableKeys = Object.keys;
  const ownDescriptor = Reflect.getOwnPropertyDescriptor;
  const definePropertyOf = Reflect.defineProperty;
  const ObjectCreate = Object.create;
  const prototypeOf = Reflect.getPrototypeOf;
  const isFiniteNumber = Number.isFinite;
  const TypeErrorConstructor = TypeError;
  const builtInPrototypes = new Set();
  const setAdd = uncurry(Set.prototype.add);
  const setHas = uncurry(Set.prototype.has);
  // Objects that every group shares: what a rule plants there is never
  // looked up or run on another group's data by the runtime.
  {
    const shared = [Object, Function, Array, String, Number, Boolean, Symbol, Date, RegExp, Error, TypeError,
                    RangeError, SyntaxError, ReferenceError, EvalError, URIError, Map, Set, WeakMap, WeakSet,
                    Promise, ArrayBuffer, DataView, Int8Array, Uint8Array, Uint8ClampedArray, Int16Array,
                    Uint16Array, Int32Array, Uint32Array, Float32Array, Float64Array];
    if (typeof BigInt === "function") arrayPush(shared, BigInt);
    if (typeof BigInt64Array === "function") arrayPush(shared, BigInt64Array, BigUint64Array);
    for (let i = 0; i < shared.length; i++) setAdd(builtInPrototypes, shared[i].prototype);
    setAdd(builtInPrototypes, prototypeOf(Int8Array.prototype));
    setAdd(builtInPrototypes, prototypeOf(function* () {}).prototype);
    setAdd(builtInPrototypes, prototypeOf(prototypeOf([][Symbol.iterator]())));
  }

  function isObjectLike(value) {
    return (typeof value === "object" && value !== null) || typeof value === "function";
  }

  // What the runtime needs of the shared prototypes to turn values into
  // text, taken before any rule runs.
  const toPrimitiveKey = Symbol.toPrimitive;
  const toStringTagKey = Symbol.toStringTag;
  const functionText = uncurry(Function.prototype.toString);
  const dateText = uncurry(Date.prototype.toString);
  const symbolText = uncurry(Symbol.prototype.toString);
  const numberText = uncurry(Number.prototype.toString);
  const TypedArrayPrototype = prototypeOf(Int8Array.prototype);
  const typedArrayJoin = uncurry(TypedArrayPrototype.join);
  const regExpPart = (name) => uncurry(ownDescriptor(RegExp.prototype, name).get);
  const regExpSource = regExpPart("source");
  const regExpFlags = [];
  {
    const flags = [["d", "hasIndices"], ["g", "global"], ["i", "ignoreCase"], ["m", "multiline"], ["s", "dotAll"],
                   ["u", "unicode"], ["v", "unicodeSets"], ["y", "sticky"]];
    for (let i = 0; i < flags.length; i++) {
      if (ownDescriptor(RegExp.prototype, flags[i][1])) arrayPush(regExpFlags, [flags[i][0], regExpPart(flags[i][1])]);
    }
  }
  const errorNames = new Map();
  {
    const errors = [Error, TypeError, RangeError, SyntaxError, ReferenceError, EvalError, URIError];
    for (let i = 0; i < errors.length; i++) mapSet(errorNames, errors[i].prototype, errors[i].prototype.name);
  }
  // Each shared prototype's Symbol.toStringTag as its chain held it.
  const sharedTags = new Map();
  builtInPrototypes.forEach((shared) => {
    for (let p = shared; p !== null; p = prototypeOf(p)) {
      const d = ownDescriptor(p, toStringTagKey);
      if (d !== undefined) {
        mapSet(sharedTags, shared, d);
        break;
      }
    }
  });

  // The property as a plain read would give it, except that nothing on a
  // shared prototype is consulted: inherited from there, it is undefined.
  // The two commonest shared prototypes are told apart before the set.
  const ObjectPrototype = Object.prototype;
  const ArrayPrototype = Array.prototype;
  function read(object, key) {
    if (!isObjectLike(object)) return object === undefined || object === null ? undefined : object[key];
    // An own property is read as it is: no prototype is consulted.
    if (hasOwn(object, key)) return object[key];
    let holder = prototypeOf(object);
    while (holder !== null && holder !== ObjectPrototype && holder !== ArrayPrototype &&
           !setHas(builtInPrototypes, holder)) {
      const d = ownDescriptor(holder, key);
      if (d !== undefined) {
        if (hasOwn(d, "value")) return d.value;
        return d.get === undefined ? undefined : callFunction(d.get, object);
      }
      holder = prototypeOf(holder);
    }
    return undefined;
  }

  // Sets an own data property the way an assignment to a fresh property
  // does, without reaching a setter that a rule planted on a prototype.
  const dataDescriptor = ObjectCreate(null);
  dataDescriptor.writable = true;
  dataDescriptor.enumerable = true;
  dataDescriptor.configurable = true;
  function put(object, key, value) {
    dataDescriptor.value = value;
    definePropertyOf(object, key, dataDescriptor);
    dataDescriptor.value = undefined;
  }

  function append(list, value) {
    put(list, list.length, value);
  }
  // group id -> handler entries, sorted by priority (descending), then by
  // registration time (ascending); the sort is stable.
  const registry = new Map();

  // Longest answer the host reads; the text is measured while it is made,
  // so that a huge answer fails early instead of running on past the host's
  // time limit inside the engine's serializer.
  const kAnswerLimit = 1048576;

  // A Date, or an object of a class made from Date.
  function isDate(v) {
    for (let p = prototypeOf(v); p !== null; p = prototypeOf(p)) {
      if (p !== DateConstructor.prototype) continue;
      try {
        dateTime(v);
        return true;
      } catch (notADate) {
        return false;
      }
    }
    return false;
  }

  // Whether the value is one of the first `depth` objects of the path.
  function onPath(path, depth, v) {
    for (let i = 0; i < depth; i++) if (path[i] === v) return true;
    return false;
  }

  // The answer as JSON text, encoded as JSON.stringify would, but walking
  // the values with the captured built-ins only: a toJSON or getter on a
  // shared prototype is never run on the answer. Dates keep their ISO form.
  function answerText(value) {
    // The objects being encoded, outermost first. Slots it holds are its
    // own elements and are written as such; one more is defined.
    const path = [undefined, undefined, undefined, undefined, undefined, undefined, undefined, undefined];
    let depth = 0;
    let size = 0;
    function grow(text) {
      size += text.length;
      if (size > kAnswerLimit) throw new RangeErrorConstructor("The answer is longer than the limit of 1048576 bytes.");
      return text;
    }
    function unwrapped(v) {
      if (!isObjectLike(v) || typeof v === "function") return v;
      if (isDate(v)) {
        const t = dateTime(v);
        return isFiniteNumber(t) ? dateISOString(v) : null;
      }
      const prototype = prototypeOf(v);
      if (prototype === String.prototype) return stringValue(v);
      if (prototype === Number.prototype) return numberValue(v);
      if (prototype === Boolean.prototype) return booleanValue(v);
      return v;
    }
    function plain(v, key) {
      if (isObjectLike(v) && typeof v !== "function") {
        const toJSON = read(v, "toJSON");
        if (typeof toJSON === "function") v = callFunction(toJSON, v, key);
      }
      return unwrapped(v);
    }
    function encode(raw, key) {
      const v = plain(raw, key);
      if (v === null) return grow("null");
      switch (typeof v) {
        case "string":
          return grow(stringify(v));
        case "number":
          return grow(isFiniteNumber(v) ? stringify(v) : "null");
        case "boolean":
          return grow(v ? "true" : "false");
        case "bigint":
          throw new TypeErrorConstructor("JSON.stringify cannot serialize BigInt.");
        case "object":
          break;
        default:
          return undefined;
      }
      if (onPath(path, depth, v)) throw new TypeErrorConstructor("JSON.stringify cannot serialize cyclic structures.");
      if (depth < path.length) path[depth] = v;
      else append(path, v);
      depth++;
      let text = "";
      if (isArray(v)) {
        text = grow("[");
        const length = read(v, "length");
        for (let i = 0; i < length; i++) {
          if (i > 0) text += grow(",");
          const item = encode(hasOwn(v, i) ? v[i] : undefined, toText(i));
          text += item === undefined ? grow("null") : item;
        }
        text += grow("]");
      } else {
        text = grow("{");
        const keys = enumerableKeys(v);
        let first = true;
        for (let i = 0; i < keys.length; i++) {
          const key = keys[i];
          const item = encode(v[key], key);
          if (item === undefined) continue;
          text += (first ? "" : grow(",")) + grow(stringify(key)) + grow(":") + item;
          first = false;
        }
        text += grow("}");
      }
      depth--;
      return text;
    }
    return encode(value, "");
  }

  function isNonEmptyText(value) {
    return typeof value === "string" && value.length > 0;
  }

  // Marks a property that the value and its own classes do not have.
  const absent = ObjectCreate(null);

  // The property as read() gives it, or `absent` when nothing up to the
  // shared prototypes holds it.
  function lookUp(object, key) {
    for (let holder = object; holder !== null; holder = prototypeOf(holder)) {
      if (holder !== object && setHas(builtInPrototypes, holder)) break;
      const d = ownDescriptor(holder, key);
      if (d === undefined) continue;
      if (hasOwn(d, "value")) return d.value;
      return d.get === undefined ? undefined : callFunction(d.get, object);
    }
    return absent;
  }

  // The first shared prototype on the value's chain, or null.
  function sharedPrototypeOf(v) {
    for (let p = prototypeOf(v); p !== null; p = prototypeOf(p)) {
      if (setHas(builtInPrototypes, p)) return p;
    }
    return null;
  }

  function isRegExp(v) {
    try {
      regExpSource(v);
      return true;
    } catch (notOne) {
      return false;
    }
  }

  // Object.prototype.toString's "[object Tag]", the tag read as above.
  function objectText(v, shared) {
    let tag = lookUp(v, toStringTagKey);
    if (typeof tag !== "string" && shared !== null) {
      const d = mapGet(sharedTags, shared);
      if (d !== undefined) tag = hasOwn(d, "value") ? d.value : d.get === undefined ? undefined : callFunction(d.get, v);
    }
    if (typeof tag !== "string") {
      if (isArray(v)) tag = "Array";
      else if (typeof v === "function") tag = "Function";
      else if (isDate(v)) tag = "Date";
      else if (isRegExp(v)) tag = "RegExp";
      else if (shared !== null && mapGet(errorNames, shared) !== undefined) tag = "Error";
      else tag = "Object";
    }
    return "[object " + tag + "]";
  }

  // What the original toString of the value's built-in class gives.
  function builtInText(v, shared, seen) {
    if (isArray(v)) {
      // As join: holes, undefined and null give "", and so does a cycle.
      if (arrayIncludes(seen, v)) return "";
      append(seen, v);
      const length = ownDescriptor(v, "length").value;
      let text = "";
      for (let i = 0; i < length; i++) {
        if (i > 0) text += ",";
        const item = hasOwn(v, i) ? v[i] : undefined;
        if (item !== undefined && item !== null) text += textFrom(item, seen);
      }
      seen.length -= 1;
      return text;
    }
    if (typeof v === "function") return functionText(v);
    if (prototypeOf(shared) === TypedArrayPrototype) {
      try {
        return typedArrayJoin(v, ",");
      } catch (notOne) {
        // an object made from a typed array's prototype without being one
      }
    }
    if (shared === DateConstructor.prototype && isDate(v)) return dateText(v);
    if (shared === RegExp.prototype && isRegExp(v)) {
      let flags = "";
      for (let i = 0; i < regExpFlags.length; i++) if (regExpFlags[i][1](v)) flags += regExpFlags[i][0];
      return "/" + regExpSource(v) + "/" + flags;
    }
    const errorName = mapGet(errorNames, shared);
    if (errorName !== undefined) {
      const ownName = lookUp(v, "name");
      const name = ownName === absent || ownName === undefined ? errorName : textFrom(ownName, seen);
      const ownMessage = lookUp(v, "message");
      const message = ownMessage === absent || ownMessage === undefined ? "" : textFrom(ownMessage, seen);
      if (name === "") return message;
      return message === "" ? name : name + ": " + message;
    }
    if (shared === String.prototype) return stringValue(v);
    if (shared === Number.prototype) return numberText(v);
    if (shared === Boolean.prototype) return booleanValue(v) ? "true" : "false";
    if (shared === Symbol.prototype) return symbolText(v);
    return objectText(v, shared);
  }

  // What the original valueOf of the value's class gives when that is no
  // object, else `absent`.
  function builtInValue(v, shared) {
    if (shared === String.prototype) return stringValue(v);
    if (shared === Number.prototype) return numberValue(v);
    if (shared === Boolean.prototype) return booleanValue(v);
    if (shared === DateConstructor.prototype && isDate(v)) return dateTime(v);
    return absent;
  }

  // The value's text as String(value) gives it, except that nothing a rule
  // planted on a shared prototype runs: the value's own conversion methods
  // (on it or its own classes) run as they would, and where it has none,
  // the original ones of its built-in class.
  function textFrom(value, seen) {
    if (!isObjectLike(value)) return toText(value);
    const exotic = lookUp(value, toPrimitiveKey);
    if (exotic !== absent && exotic !== undefined && exotic !== null) {
      const primitive = callFunction(exotic, value, "string");
      if (isObjectLike(primitive)) throw new TypeErrorConstructor("Symbol.toPrimitive returned an object");
      return toText(primitive);
    }
    const shared = sharedPrototypeOf(value);
    const method = lookUp(value, "toString");
    if (method === absent && shared !== null) return builtInText(value, shared, seen || []);
    if (typeof method === "function") {
      const primitive = callFunction(method, value);
      if (!isObjectLike(primitive)) return toText(primitive);
    }
    const valueOf = lookUp(value, "valueOf");
    if (valueOf === absent && shared !== null) {
      const primitive = builtInValue(value, shared);
      if (primitive !== absent) return toText(primitive);
    } else if (typeof valueOf === "function") {
      const primitive = callFunction(valueOf, value);
      if (!isObjectLike(primitive)) return toText(primitive);
    }
    throw new TypeErrorConstructor("Cannot convert object to primitive value");
  }

  // A false-like value gives the fallback, anything else its string form.
  function textOf(value, fallback) {
    return value ? textFrom(value) : fallback === undefined ? "" : fallback;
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
    const priority = toNumber(read(options, "priority"));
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
    if (index >= 0) put(list, index, entry);
    else append(list, entry);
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
    const data = read(event, "data");
    if (!data || typeof data !== "object") return "";
    if (read(data, "isBrowser") === "true") return "";
    const appId = read(data, "appId");
    return appId ? textFrom(appId) : "";
  }

  function targetIds(event) {
    const target = read(event, "target");
    const id = read(target, "id");
    if (target && typeof target === "object" && id) return [textFrom(id)];
    return [];
  }

  function decision(event, action, reason, overlayStatus, withTarget) {
    return {
      action: action,
      groupID: read(event, "groupID"),
      targetIDs: withTarget ? targetIds(event) : [],
      reason: reason,
      shieldMessage: "",
      overlayStatus: overlayStatus,
      metadata: {},
    };
  }

  // The handler's event: a shallow copy with result lists and methods.
  function makeEvent(source) {
    const event = { ...source, __decisions: [], __intents: [] };
    // Results go to the lists the event holds when they are made.
    const resultList = (name) => {
      const list = read(event, name);
      return isArray(list) ? list : null;
    };
    const intent = (action, target) => {
      const list = resultList("__intents");
      if (list) append(list, { kind: "window", action: action, target: target });
    };
    const explicitOrFocused = (id) => (isNonEmptyText(id) ? id : focusedAppId(event));
    put(event, "close", (id) => {
      const target = explicitOrFocused(id);
      if (target) intent("close", target);
    });
    put(event, "block", (id) => {
      const target = explicitOrFocused(id);
      if (target) intent("blockApp", target);
    });
    put(event, "unblock", (id) => {
      const target = explicitOrFocused(id);
      if (target) intent("unblockApp", target);
    });
    put(event, "open", (id) => {
      if (isNonEmptyText(id)) intent("openApp", id);
    });
    put(event, "allow", (reason) => {
      const list = resultList("__decisions");
      if (list) append(list, decision(event, "allow", textOf(reason), null, true));
    });
    put(event, "setShieldMessage", (message) => {
      const list = resultList("__decisions");
      if (!list || list.length === 0) return;
      const last = read(list, list.length - 1);
      if (last !== null && typeof last === "object") put(last, "shieldMessage", textOf(message));
    });
    return event;
  }

  function makeHelpers(event) {
    const now = read(event, "now");
    const groupID = read(event, "groupID");
    const date = () => new DateConstructor(now);
    const addDecision = (made) => {
      const list = read(event, "__decisions");
      if (isArray(list)) append(list, made);
    };
    return {
      now: now,
      groupId: groupID,
      target: {
        hasTag: (target, tag) => {
          if (target === null || typeof target !== "object") return false;
          const tags = read(target, "tags");
          return isArray(tags) && arrayIncludes(tags, tag);
        },
      },
      time: {
        hour: () => dateHours(date()),
        isWeekday: () => {
          const day = dateDay(date());
          return day >= 1 && day <= 5;
        },
      },
      log: (message) => {
        addDecision(decision(event, "log", textOf(message), null, false));
      },
      overlay: {
        show: (status) => {
          const s = status === undefined || status === null ? {} : status;
          const message = read(s, "message");
          const overlayStatus = {
            title: textOf(read(s, "title"), "Tolvane Status"),
            message: textOf(message),
            timerGroupID: textOf(read(s, "timerId"), groupID),
            expiresAt: null,
          };
          addDecision(decision(event, "showStatus", textOf(message), overlayStatus, true));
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
    return answerText({ handlers: list ? list.length : 0, decisions: read(event, "__decisions") });
  }

  function unload(groupId) {
    mapDelete(registry, groupId);
  }

  function dispatch(source) {
    const type = read(source, "type");
    // Handlers registered during this dispatch take part from the next one.
    const registered = mapGet(registry, read(source, "groupID")) || [];
    const list = [];
    for (let i = 0; i < registered.length; i++) append(list, registered[i]);
    const event = makeEvent(source);
    const helpers = makeHelpers(event);
    for (let i = 0; i < list.length; i++) {
      const entry = list[i];
      if (entry.type === type) entry.handler(event, helpers);
    }
    return answerText({ decisions: read(event, "__decisions"), intents: read(event, "__intents") });
  }

  return Object.freeze({ load: load, unload: unload, dispatch: dispatch });
})();
