/*
 * Runs the sandbox scripts in a JavaScriptCore context and turns their message exchange into plain
 * synchronous calls. Construction has a fixed order: host functions, bootstrap script, the two
 * sandbox scripts, a check that they posted "ready", then the "init" request. Each request passes
 * through `handle`, which empties the reply slot in the shared `State` and has `deliver` call the
 * sandbox's listeners. While that call runs, the host functions write the reply and the
 * notifications into the same `State`, and `handle` reads them once it returns. Failures on this
 * path surface as `BridgeError`.
 */
#include "HushwallCore/SafariCustomRuleBridge.hpp"

#include <jsc/jsc.h>

#include <charconv>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

constexpr std::string_view kExceptionPrefix = "[SafariCustomRuleBridge] JS exception: ";

// Sets up the frame the sandbox expects and gives back the host's delivery
// function. Runs once, before any sandbox or rule script; its state stays
// private, and it works only with the built-ins it captured here, so that a
// rule replacing JSON or a prototype's method sees no other group's requests
// or replies through it.
constexpr std::string_view kBootstrapScript = R"JS(
(function (global) {
  var hostReply = global.__mgHostReply;
  var hostReady = global.__mgHostReady;
  var hostNotify = global.__mgHostNotify;
  var stringify = JSON.stringify;
  var toText = String;
  var listeners = [];
  var count = 0;

  var parentBridge = {
    postMessage: function (message) {
      try {
        if (message === null || typeof message !== 'object') { return; }
        if (message.type === 'reply') {
          var id = (message.id === undefined || message.id === null) ? -1 : message.id;
          var text = stringify(message.result === undefined ? null : message.result);
          hostReply(id, text === undefined ? 'null' : text);
        } else if (message.type === 'ready') {
          hostReady();
        } else {
          var type = (message.type === undefined || message.type === null) ? '' : toText(message.type);
          hostNotify(type, stringify(message));
        }
      } catch (e) {}
    }
  };

  var frame = {
    addEventListener: function (type, fn) {
      if (type === 'message' && typeof fn === 'function') { listeners[count++] = fn; }
    },
    removeEventListener: function (type, fn) {
      var kept = [];
      var n = 0;
      for (var i = 0; i < count; i++) {
        if (listeners[i] !== fn) { kept[n++] = listeners[i]; }
      }
      listeners = kept;
      count = n;
    },
    parent: parentBridge,
    postMessage: function () {}
  };

  global.window = frame;
  global.self = global;

  if (typeof global.console === 'undefined' || global.console === null) {
    var noop = function () {};
    global.console = { log: noop, warn: noop, error: noop, info: noop, debug: noop };
  }
  if (typeof global.performance === 'undefined' || global.performance === null) {
    global.performance = { now: function () { return Date.now(); } };
  } else if (typeof global.performance.now !== 'function') {
    global.performance.now = function () { return Date.now(); };
  }

  var deliver = function (id, payload) {
    var event = {
      data: { source: 'marrowgate-offscreen', id: id, payload: payload },
      source: parentBridge,
      origin: ''
    };
    var current = [];
    var n = count;
    for (var i = 0; i < n; i++) { current[i] = listeners[i]; }
    for (var k = 0; k < n; k++) {
      try { current[k](event); } catch (e) {}
    }
  };
  global.__mgDeliver = deliver;
  return deliver;
})(this);
)JS";

// For text returned by `jsc_exception_to_string` and `jsc_value_to_string`: the caller owns it,
// and it comes from GLib's allocator, so `delete` would be wrong.
template <typename T>
struct GFreeDeleter {
    void operator()(T* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter<char>>;

// For references the caller owns, such as results of `jsc_context_evaluate` and the
// `jsc_value_new_*` calls. Do not wrap what `jsc_context_get_exception` returns or the callback
// arguments: those are borrowed, and releasing them would drop a reference held elsewhere.
struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

// The result goes into log lines and error payloads, so it is sanitized to UTF-8, and a missing
// exception or text still gives a printable word.
std::string exceptionText(JSCException* exception) {
    if (!exception) return "unknown";
    GCharPtr text(jsc_exception_to_string(exception));
    if (!text) return "unknown";
    return text::sanitizedUtf8(text.get());
}

// Copies up to the first NUL and, unlike `exceptionText`, does not sanitize. Null gives an empty
// string, so a caller that must tell "missing" from "empty" has to check the pointer first, as
// `hostReply` does.
std::string valueText(JSCValue* value) {
    if (!value) return {};
    GCharPtr text(jsc_value_to_string(value));
    return text ? std::string(text.get()) : std::string();
}

// The request text; "{}" when the request cannot be serialized.
std::string requestText(const json::Json& request) {
    try {
        return request.dump();
    } catch (const json::Json::exception&) {
        // This text is still sent as a request, one without a "kind", so the caller gets whatever
        // the sandbox makes of that.
        return "{}";
    }
}

// The longest int64_t text is the minimum value, 19 digits and a sign, so 24 bytes suffice and the
// error code can be ignored. `to_chars` writes no terminator, hence the string is built from the
// two ends.
std::string decimal(int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return std::string(buffer, end);
}

}  // namespace

// The bridge holds the owning pointer; the host functions hold weak ones. The reply fields are a
// single slot, which works because just one request is in progress at a time.
struct SafariCustomRuleBridge::State {
    JSCContext* context = nullptr;
    JSCValue* deliver = nullptr;  // the bootstrap's delivery function
    bool ready = false;
    // Counts up from 1, so -1 can stand for "no request". "init" takes the first id.
    int64_t nextRequestId = 1;
    // Empty means that no reply has come since `handle` reset it; a reply of JSON null is the text
    // "null" and does count.
    std::optional<std::string> pendingReplyJSON;
    int64_t pendingReplyId = -1;
    std::vector<Notification> lastNotifications;

    ~State() {
        if (deliver) g_object_unref(deliver);
        if (context) g_object_unref(context);
    }
};

namespace {

using WeakState = std::weak_ptr<SafariCustomRuleBridge::State>;

// Runs when the engine lets go of a host function; it frees the `WeakState` allocated in
// `installHostFunction`.
void deleteWeakState(gpointer data) { delete static_cast<WeakState*>(data); }

// Gives null once the bridge's `State` is being destroyed, so a callback arriving that late
// returns without touching it.
std::shared_ptr<SafariCustomRuleBridge::State> lockState(gpointer data) {
    return static_cast<WeakState*>(data)->lock();
}

// Scripts may call a host function with any number of arguments, so the index is checked. The
// returned pointer is borrowed from the array.
JSCValue* argument(GPtrArray* args, guint index) {
    if (!args || index >= args->len) return nullptr;
    return static_cast<JSCValue*>(g_ptr_array_index(args, index));
}

// A reply id as a whole number; anything else matches no request.
int64_t replyId(JSCValue* value) {
    // The type check comes before the conversion, so the string "5" is refused instead of being
    // read as 5, and no `valueOf` of a script object runs. The result -1 cannot equal a request
    // id.
    if (!value || !jsc_value_is_number(value)) return -1;
    double number = jsc_value_to_double(value);
    if (auto whole = json::wholeNumber(number)) return *whole;
    return -1;
}

// Each reply overwrites the previous one, id and text together, so `handle` sees the last reply
// posted during a request.
void hostReply(GPtrArray* args, gpointer data) {
    auto state = lockState(data);
    if (!state) return;
    state->pendingReplyId = replyId(argument(args, 0));
    JSCValue* text = argument(args, 1);
    state->pendingReplyJSON = text ? valueText(text) : std::string("null");
}

void hostReady(GPtrArray*, gpointer data) {
    auto state = lockState(data);
    if (!state) return;
    // Nothing sets this back. The constructor tests it right after `loadEngine`, so the "ready"
    // message has to arrive while the scripts are being evaluated.
    state->ready = true;
}

void hostNotify(GPtrArray* args, gpointer data) {
    auto state = lockState(data);
    if (!state) return;
    JSCValue* type = argument(args, 0);
    JSCValue* message = argument(args, 1);
    // Kept in posting order. The next `handle` clears the list, which also drops notifications
    // posted while the scripts were loading.
    state->lastNotifications.push_back(
        SafariCustomRuleBridge::Notification{type ? valueText(type) : std::string(), message ? valueText(message) : std::string()});
}

// Once a handler is pushed, the context no longer records exceptions by itself. Throwing again
// from here leaves the exception pending, which is what `evaluate` and `deliver` look for; with
// logging alone, they would take a failed script for a success.
void exceptionHandler(JSCContext* context, JSCException* exception, gpointer) {
    Log::line(std::string(kExceptionPrefix) + exceptionText(exception));
    jsc_context_throw_exception(context, exception);
}

void installHostFunction(JSCContext* context, const std::shared_ptr<SafariCustomRuleBridge::State>& state,
                         const char* name, GCallback callback) {
    // The function gets its own heap copy of a weak pointer. A shared pointer would form a cycle,
    // with `State` owning the context, the context the function and the function `State`, and none
    // of them would be freed.
    std::unique_ptr<JSCValue, GObjectDeleter> function(jsc_value_new_function_variadic(
        context, name, callback, new WeakState(state), deleteWeakState, G_TYPE_NONE));
    jsc_context_set_value(context, name, function.get());
}

}  // namespace

SafariCustomRuleBridge::BridgeError::BridgeError(Kind kind, std::string payload)
    : kind(kind), payload(std::move(payload)) {
    switch (kind) {
        case Kind::resourcesMissing: what_ = "resourcesMissing"; break;
        case Kind::dispatchFailed: what_ = "dispatchFailed"; break;
        case Kind::javaScriptCoreUnavailable: what_ = "javaScriptCoreUnavailable"; break;
        case Kind::engineNotReady: what_ = "engineNotReady"; break;
        case Kind::timeout: what_ = "timeout"; break;
    }
    // `this->` is needed: the parameter of the same name was moved from above. With payload
    // "helpers.js" the text becomes "resourcesMissing: helpers.js".
    if (!this->payload.empty()) what_ += ": " + this->payload;
}

const char* SafariCustomRuleBridge::BridgeError::what() const noexcept { return what_.c_str(); }

bool operator==(const SafariCustomRuleBridge::BridgeError& a, const SafariCustomRuleBridge::BridgeError& b) {
    return a.kind == b.kind && text::equal(a.payload, b.payload);
}

SafariCustomRuleBridge::SafariCustomRuleBridge(std::string_view extensionURLPrefix, bool debugMode)
    : SafariCustomRuleBridge(extensionURLPrefix, debugMode, &SafariCustomRuleBridge::defaultResourceLocation) {}

SafariCustomRuleBridge::SafariCustomRuleBridge(std::string_view extensionURLPrefix, bool debugMode,
                                               ResourceLocator locator)
    : state_(std::make_shared<State>()), locator_(std::move(locator)) {
    // The engine's process-wide options (the watchdog) come before any context.
    CustomJavaScriptPolicyRuntime::prepareScriptEngine();
    state_->context = jsc_context_new();
    // A throw from here on destroys `state_`, whose destructor releases the context and, if
    // already set, the delivery function.
    if (!state_->context) throw BridgeError(BridgeError::Kind::javaScriptCoreUnavailable);
    installEnvironment();
    loadEngine();
    // Both scripts can run without raising anything and still not have posted "ready". `sendInit`
    // needs the flag, because `handle` refuses requests without it.
    if (!state_->ready) throw BridgeError(BridgeError::Kind::engineNotReady);
    sendInit(extensionURLPrefix, debugMode);
}

SafariCustomRuleBridge::~SafariCustomRuleBridge() = default;

const std::vector<SafariCustomRuleBridge::Notification>& SafariCustomRuleBridge::lastNotifications() const {
    // The reference lives as long as the bridge, but the next request clears the list behind it,
    // so copy what must outlast that.
    return state_->lastNotifications;
}

// The handler goes in first so that a failing bootstrap is logged too. The host functions must
// exist before the bootstrap runs, because it reads them from the global object once, at its
// start.
void SafariCustomRuleBridge::installEnvironment() {
    JSCContext* context = state_->context;
    jsc_context_push_exception_handler(context, exceptionHandler, nullptr, nullptr);
    installHostFunction(context, state_, "__mgHostReply", G_CALLBACK(hostReply));
    installHostFunction(context, state_, "__mgHostReady", G_CALLBACK(hostReady));
    installHostFunction(context, state_, "__mgHostNotify", G_CALLBACK(hostNotify));
    jsc_context_clear_exception(context);
    JSCValue* deliver = jsc_context_evaluate(context, kBootstrapScript.data(), static_cast<gssize>(kBootstrapScript.size()));
    // The bootstrap must evaluate to a function. On failure the value is released by hand, since
    // `State` takes over the reference only at the end.
    if (jsc_context_get_exception(context) || !deliver || !jsc_value_is_function(deliver)) {
        if (deliver) g_object_unref(deliver);
        jsc_context_clear_exception(context);
        throw BridgeError(BridgeError::Kind::javaScriptCoreUnavailable);
    }
    state_->deliver = deliver;
}

std::optional<std::string> SafariCustomRuleBridge::evaluate(std::string_view script) {
    JSCContext* context = state_->context;
    // An exception left from earlier would otherwise be reported as this script's failure.
    jsc_context_clear_exception(context);
    std::unique_ptr<JSCValue, GObjectDeleter> result(
        jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size())));
    if (JSCException* exception = jsc_context_get_exception(context)) {
        // The exception belongs to the context, so its text is copied before it is cleared.
        std::string text = exceptionText(exception);
        jsc_context_clear_exception(context);
        return text;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> SafariCustomRuleBridge::defaultResourceLocation(std::string_view name,
                                                                                    std::string_view ext) {
    return CustomJavaScriptPolicyRuntime::resourceURL(CustomJavaScriptPolicyRuntime::runtimeResourceBaseURLs(), name,
                                                      ext);
}

std::string SafariCustomRuleBridge::loadResource(std::string_view name, std::string_view ext) {
    std::string fileName = std::string(name) + "." + std::string(ext);
    // An empty `std::function` would throw `bad_function_call` when called; here it counts as "not
    // found".
    std::optional<std::filesystem::path> location = locator_ ? locator_(name, ext) : std::nullopt;
    if (!location) throw BridgeError(BridgeError::Kind::resourcesMissing, fileName);
    fileio::ReadResult read = fileio::readRegularFile(*location);
    if (!read.ok() || !text::isValidUtf8(read.bytes)) {
        throw BridgeError(BridgeError::Kind::resourcesMissing, fileName + " (unreadable)");
    }
    // `bytes` is a member of a local, which a plain return would copy, hence the explicit move.
    return std::move(read.bytes);
}

// Both files are read before either is evaluated, so a missing second file is reported before any
// sandbox code has run. They share one global scope, and the helpers run first.
void SafariCustomRuleBridge::loadEngine() {
    std::string helpers = loadResource("helpers", "js");
    std::string sandbox = loadResource("event-sandbox", "js");
    if (auto failure = evaluate(helpers)) {
        throw BridgeError(BridgeError::Kind::dispatchFailed, "helpers.js: " + *failure);
    }
    if (auto failure = evaluate(sandbox)) {
        throw BridgeError(BridgeError::Kind::dispatchFailed, "event-sandbox.js: " + *failure);
    }
}

void SafariCustomRuleBridge::sendInit(std::string_view extensionURLPrefix, bool debugMode) {
    json::Json request = json::Json::object();
    request["kind"] = "init";
    request["extensionUrlPrefix"] = std::string(extensionURLPrefix);
    request["debugMode"] = debugMode;
    // The reply is dropped, but a missing reply or a raised exception still throws and so fails
    // the construction.
    handle(requestText(request));
}

// For request 5, `deliver` passes 5 to the listeners, the sandbox posts a reply with id 5, and
// `hostReply` stores both before `deliver` returns. If the last reply carries another id, say 4,
// the call throws. The bootstrap catches ordinary exceptions from listeners, so these show up as
// "no reply" and not as the script's own message.
std::string SafariCustomRuleBridge::handle(std::string_view payloadJSON) {
    State& state = *state_;
    if (!state.ready) throw BridgeError(BridgeError::Kind::engineNotReady);
    int64_t id = state.nextRequestId++;
    state.pendingReplyJSON.reset();
    state.pendingReplyId = id;
    state.lastNotifications.clear();

    // By now the id is used up and the old notifications are gone, even if the text is refused.
    if (!text::isValidUtf8(payloadJSON)) throw BridgeError(BridgeError::Kind::dispatchFailed, "could not encode literal");
    if (auto failure = deliver(id, payloadJSON)) throw BridgeError(BridgeError::Kind::dispatchFailed, *failure);
    if (state.pendingReplyJSON && state.pendingReplyId == id) return *state.pendingReplyJSON;
    throw BridgeError(BridgeError::Kind::dispatchFailed, "engine produced no reply for request " + decimal(id));
}

std::optional<std::string> SafariCustomRuleBridge::deliver(int64_t id, std::string_view payloadJSON) {
    JSCContext* context = state_->context;
    jsc_context_clear_exception(context);
    // The payload is made by the engine's own parser and handed to the
    // delivery function the bootstrap gave back: nothing a rule can replace.
    std::string text(payloadJSON);
    // The engine reads a C string, while a string_view need not end in NUL, hence the copy above.
    std::unique_ptr<JSCValue, GObjectDeleter> payload(jsc_value_new_from_json(context, text.c_str()));
    std::optional<std::string> failure;
    if (JSCException* exception = jsc_context_get_exception(context)) {
        failure = exceptionText(exception);
    } else if (!payload) {
        // Covers a parser that returns no value and leaves no exception pending.
        failure = "SyntaxError: JSON Parse error";
    } else {
        // Script numbers are doubles, which hold whole numbers exactly up to 2^53, so the id comes
        // back unchanged within that range.
        std::unique_ptr<JSCValue, GObjectDeleter> number(jsc_value_new_number(context, static_cast<double>(id)));
        JSCValue* arguments[] = {number.get(), payload.get()};
        std::unique_ptr<JSCValue, GObjectDeleter> result(jsc_value_function_callv(state_->deliver, 2, arguments));
        if (JSCException* exception = jsc_context_get_exception(context)) failure = exceptionText(exception);
    }
    jsc_context_clear_exception(context);
    return failure;
}

// As in the two methods below, the reply text is returned without a look inside, so a problem the
// sandbox reports in its reply reaches the caller as an ordinary result, not as a `BridgeError`.
std::string SafariCustomRuleBridge::loadSource(std::string_view groupID, std::string_view source) {
    json::Json request = json::Json::object();
    request["kind"] = "load-source";
    request["groupId"] = std::string(groupID);
    request["source"] = std::string(source);
    return handle(requestText(request));
}

// The bridge keeps no list of loaded groups; the id and the flag are just passed on.
std::string SafariCustomRuleBridge::unloadGroup(std::string_view groupID, bool clearState) {
    json::Json request = json::Json::object();
    request["kind"] = "unload-group";
    request["groupId"] = std::string(groupID);
    request["clearState"] = clearState;
    return handle(requestText(request));
}

// Carries no "groupId", so the request names no group that the source belongs to.
std::string SafariCustomRuleBridge::checkSource(std::string_view source) {
    json::Json request = json::Json::object();
    request["kind"] = "check-source";
    request["source"] = std::string(source);
    return handle(requestText(request));
}

}  // namespace hushwall
