/*
 * Runs small scripts through the bridge that keeps rule code in a JavaScript engine and talks to
 * it in JSON messages. A test writes a helper script and a sandbox script into a temporary
 * directory, builds a bridge over them and sends requests, which the sandbox answers by their
 * kind. Construction succeeds only after the sandbox has posted a ready message and answered the
 * init request. That request takes id 1, so a test's own requests count from 2. A reply counts
 * only under its request's id, and other typed or untyped objects are kept as notifications.
 * Failures arrive as BridgeError, compared by kind and text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "HushwallCore/SafariCustomRuleBridge.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using BridgeError = SafariCustomRuleBridge::BridgeError;

// A small sandbox that follows the message contract: requests arrive as
// message events from the parent, replies go back with the request's id.
constexpr const char* kHelpers = R"JS(
var Fixture = {
  post: function (message) { window.parent.postMessage(message, '*'); },
  reply: function (id, result) { Fixture.post({ type: 'reply', id: id, result: result }); }
};
)JS";

// The envelope check runs before the kind is looked at, so a request with a wrong source or origin
// gets an error object and the asking test sees an unexpected value. A kind without a case gets no
// reply at all, which some tests use to provoke a failure. The ready message is posted last, when
// the listeners are in place, because the init request that follows needs them.
constexpr const char* kSandbox = R"JS(
var sources = {};
var seen = [];
var initPayload = null;
window.addEventListener('message', function (event) {
  var id = event.data.id;
  var p = event.data.payload;
  seen.push(id);
  if (event.source !== window.parent || event.data.source !== 'marrowgate-offscreen' || event.origin !== '') {
    Fixture.reply(id, { error: 'bad envelope' });
    return;
  }
  switch (p.kind) {
    case 'init': initPayload = p; Fixture.reply(id, { ok: true }); break;
    case 'load-source': sources[p.groupId] = p.source; Fixture.reply(id, { ok: true, groupId: p.groupId, source: p.source }); break;
    case 'unload-group': delete sources[p.groupId]; Fixture.reply(id, { ok: true, groupId: p.groupId, clearState: p.clearState }); break;
    case 'check-source':
      try { new Function(p.source); Fixture.reply(id, { ok: true }); }
      catch (e) { Fixture.reply(id, { ok: false, error: String(e) }); }
      break;
    case 'echo-id': Fixture.reply(id, id); break;
    case 'run': (0, eval)(p.source); Fixture.reply(id, true); break;
    case 'hits': Fixture.reply(id, globalThis.hits); break;
    case 'removal': Fixture.reply(id, 'kept'); break;
    case 'init-seen': Fixture.reply(id, initPayload); break;
    case 'loaded': Fixture.reply(id, Object.keys(sources)); break;
    case 'no-id': Fixture.post({ type: 'reply', result: 1 }); break;
    case 'no-result': Fixture.post({ type: 'reply', id: id }); break;
    case 'two-replies-last-wrong': Fixture.reply(id, 'first'); Fixture.reply(id + 100, 'second'); break;
    case 'two-replies-last-right': Fixture.reply(id + 100, 'first'); Fixture.reply(id, 'second'); break;
    case 'notify':
      Fixture.post({ type: 'log', text: 'one' });
      Fixture.post({ text: 'untyped' });
      Fixture.post('not an object');
      Fixture.reply(id, null);
      break;
    case 'notify-then-silence': Fixture.post({ type: 'log', text: 'lonely' }); break;
    case 'raise': throw new Error('listener failed');
    case 'spin': for (;;) {}
    case 'globals':
      Fixture.reply(id, {
        selfIsGlobal: self === globalThis,
        windowNotParent: window !== window.parent,
        perf: typeof performance.now(),
        console: typeof console.log
      });
      break;
    default: break;
  }
});
// A second listener: still called when the first one raises.
window.addEventListener('message', function (event) {
  if (event.data.payload.kind === 'raise') Fixture.reply(event.data.id, 'second listener');
});
window.addEventListener('other', function () { throw new Error('never called'); });
// Registered twice, then dropped by a removal that names another type.
var dropped = function (event) {
  if (event.data.payload.kind === 'removal') Fixture.reply(event.data.id, 'not removed');
};
window.addEventListener('message', dropped);
window.addEventListener('message', dropped);
window.removeEventListener('other', dropped);
Fixture.post({ type: 'ready' });
)JS";

class SandboxBridgeTest : public ::testing::Test {
protected:
    // Binary mode keeps the bytes as given, including ones that are not valid UTF-8. The stream is
    // a temporary that closes at the end of the statement, so the file is complete before a bridge
    // reads it.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
    }
    SafariCustomRuleBridge::ResourceLocator locator() {
        auto base = dir.path();
        // Captures the directory by value, so the function stays usable without the fixture. An
        // empty result tells the bridge that the file is missing.
        return [base](std::string_view name, std::string_view ext) -> std::optional<std::filesystem::path> {
            auto path = base / (std::string(name) + "." + std::string(ext));
            if (std::filesystem::exists(path)) return path;
            return std::nullopt;
        };
    }
    // Both files have to be written before the bridge is built, because its constructor loads and
    // runs them. The prefix and the debug flag given here come back in the init payload.
    SafariCustomRuleBridge make(const char* helpers = kHelpers, const char* sandbox = kSandbox) {
        write("helpers.js", helpers);
        write("event-sandbox.js", sandbox);
        return SafariCustomRuleBridge("safari-web-extension://abc/", true, locator());
    }
    static json::Json parsed(const std::string& text) {
        auto value = json::parse(text);
        EXPECT_TRUE(value.has_value()) << text;
        // Text that is not JSON has already been recorded as a failure; going on with a null value
        // avoids reading an empty optional.
        return value.value_or(json::Json());
    }
    // Catches BridgeError only, so another exception type still ends the test as an unexpected
    // one. If nothing is thrown, a failure is recorded and an error of a kind that no test here
    // expects is returned, since a function with a return value cannot use the fatal assertions.
    static BridgeError failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const BridgeError& error) {
            return error;
        }
        ADD_FAILURE() << "no BridgeError";
        return BridgeError(BridgeError::Kind::timeout);
    }

    test::TempDir dir;
};

TEST_F(SandboxBridgeTest, RequestsCarryTheirKindsAndRepliesComeBackUnchanged) {
    auto bridge = make();
    // The sandbox stored this payload while the bridge was being built, so the test sees what init
    // carried without sending it again.
    EXPECT_EQ(parsed(bridge.handle(R"({"kind":"init-seen"})")),
              json::Json::parse(R"({"kind":"init","extensionUrlPrefix":"safari-web-extension://abc/","debugMode":true})"));

    // Mixes quotes, backslashes, a line feed, non-ASCII letters and the separators U+2028 and
    // U+2029, which older JavaScript does not allow unescaped in string literals. A slip in the
    // escaping on the way in or out would change the text or stop the script from parsing.
    std::string source = "(function(){ return \"quote\\\" back\\\\slash\\nline é ✓ \u2028 \u2029\"; })";
    auto loaded = parsed(bridge.loadSource("g\"1\n", source));
    EXPECT_EQ(loaded["groupId"], "g\"1\n");
    EXPECT_EQ(loaded["source"], source);
    EXPECT_EQ(parsed(bridge.handle(R"({"kind":"loaded"})")), json::Json::parse(R"(["g\"1\n"])"));

    auto unloaded = parsed(bridge.unloadGroup("g\"1\n", true));
    EXPECT_EQ(unloaded["clearState"], true);
    // Asks the sandbox itself whether the source is gone; the reply to the unload request alone
    // would not show that.
    EXPECT_EQ(parsed(bridge.handle(R"({"kind":"loaded"})")), json::Json::array());

    EXPECT_EQ(parsed(bridge.checkSource("return 1;"))["ok"], true);
    // The sandbox catches the syntax error and replies normally, so a source that does not compile
    // is an answer with ok set to false and not a BridgeError.
    EXPECT_EQ(parsed(bridge.checkSource("return (;"))["ok"], false);
}

TEST_F(SandboxBridgeTest, RequestIdsStartAfterInitAndFailedRequestsUseTheirId) {
    auto bridge = make();
    EXPECT_EQ(bridge.handle(R"({"kind":"echo-id"})"), "2");
    EXPECT_EQ(failure([&] { bridge.handle(R"({"kind":"nothing"})"); }),
              BridgeError(BridgeError::Kind::dispatchFailed, "engine produced no reply for request 3"));
    // Text that is not JSON fails as well and uses up id 4, which is why the next request sees 5.
    EXPECT_EQ(failure([&] { bridge.handle("not json"); }).kind, BridgeError::Kind::dispatchFailed);
    EXPECT_EQ(bridge.handle(R"({"kind":"echo-id"})"), "5");
}

TEST_F(SandboxBridgeTest, ReplyRules) {
    auto bridge = make();
    struct Case {
        const char* kind;
        std::optional<std::string> reply;  // absent: no reply for the request
    } cases[] = {
        {"no-id", std::nullopt},
        {"no-result", "null"},
        {"two-replies-last-wrong", std::nullopt},
        {"two-replies-last-right", "\"second\""},
        {"raise", "\"second listener\""},
        {"removal", "\"kept\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string request = std::string(R"({"kind":")") + c.kind + "\"}";
        if (c.reply) {
            EXPECT_EQ(bridge.handle(request), *c.reply);
        } else {
            auto error = failure([&] { bridge.handle(request); });
            EXPECT_EQ(error.kind, BridgeError::Kind::dispatchFailed);
            // Searching backwards from position 0 can only match at the start, so this tests for a
            // prefix. The id at the end is left out because it depends on the row's place in the
            // table.
            EXPECT_EQ(error.payload.rfind("engine produced no reply for request ", 0), 0u) << error.payload;
        }
    }
}

TEST_F(SandboxBridgeTest, NotificationsOfTheLastRequestOnly) {
    auto bridge = make();
    bridge.handle(R"({"kind":"notify"})");
    const auto& notes = bridge.lastNotifications();
    // The sandbox posts three messages besides its reply. The plain string is dropped, and the
    // object without a type is kept with an empty one.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].type, "log");
    EXPECT_EQ(parsed(notes[0].json), json::Json::parse(R"({"type":"log","text":"one"})"));
    EXPECT_EQ(notes[1].type, "");
    EXPECT_EQ(parsed(notes[1].json), json::Json::parse(R"({"text":"untyped"})"));

    // Kept when the request fails; emptied by the next one.
    failure([&] { bridge.handle(R"({"kind":"notify-then-silence"})"); });
    // One entry, not three: the notes of the previous request were cleared before this one added
    // its own.
    ASSERT_EQ(bridge.lastNotifications().size(), 1u);
    EXPECT_EQ(bridge.lastNotifications()[0].type, "log");
    bridge.handle(R"({"kind":"echo-id"})");
    EXPECT_TRUE(bridge.lastNotifications().empty());
}

TEST_F(SandboxBridgeTest, RequestThatNeverEndsIsStoppedAndTheBridgeStaysUsable) {
    auto bridge = make();
    // The script loops without end, so getting any result here depends on the bridge interrupting
    // it. The stop is reported as dispatchFailed and not as the timeout kind.
    auto error = failure([&] { bridge.handle(R"({"kind":"spin"})"); });
    EXPECT_EQ(error.kind, BridgeError::Kind::dispatchFailed);
    // The stopped request had id 2. The sandbox still answers, so its listeners outlive the
    // interruption.
    EXPECT_EQ(bridge.handle(R"({"kind":"echo-id"})"), "3");
}

TEST_F(SandboxBridgeTest, FrameEnvironment) {
    auto bridge = make();
    // The sandbox sends its replies by posting to window.parent, so the parent has to be an object
    // apart from window, or the replies would go to the sandbox's own listeners.
    EXPECT_EQ(parsed(bridge.handle(R"({"kind":"globals"})")),
              json::Json::parse(R"({"selfIsGlobal":true,"windowNotParent":true,"perf":"number","console":"function"})"));
}

TEST_F(SandboxBridgeTest, InvalidUtf8PayloadIsRefusedAndTheBridgeStaysUsable) {
    auto bridge = make();
    // The byte FF cannot occur in UTF-8, so the request is refused with a message of its own and
    // not with the one for a missing reply. It still takes id 2, and the next failure takes 3,
    // which leaves 4 for the last request.
    EXPECT_EQ(failure([&] { bridge.handle("{\"kind\":\"\xff\"}"); }),
              BridgeError(BridgeError::Kind::dispatchFailed, "could not encode literal"));
    // A source that cannot be serialized is sent as "{}", which the fixture leaves unanswered.
    EXPECT_EQ(failure([&] { bridge.loadSource("g", "\xc3"); }).kind, BridgeError::Kind::dispatchFailed);
    EXPECT_EQ(bridge.handle(R"({"kind":"echo-id"})"), "4");
}

TEST_F(SandboxBridgeTest, ConstructionFailures) {
    // The rows follow the steps of construction: find both files, read them as UTF-8, run the
    // helpers, run the sandbox, wait for ready, get an answer to init. Each row lets the steps
    // before its own succeed, so the error names the step that failed.
    struct Case {
        const char* name;
        std::optional<std::string> helpers;  // absent: file missing
        std::optional<std::string> sandbox;
        // Compared in full, which makes the engine's own wording of a script error part of the
        // expectation.
        BridgeError expected;
        const char* logged;  // a line that must have been printed, or null
    } cases[] = {
        {"helpers missing", std::nullopt, kSandbox, BridgeError(BridgeError::Kind::resourcesMissing, "helpers.js"),
         nullptr},
        {"sandbox missing", kHelpers, std::nullopt,
         BridgeError(BridgeError::Kind::resourcesMissing, "event-sandbox.js"), nullptr},
        {"sandbox not UTF-8", kHelpers, std::string("var x = '\xff';"),
         BridgeError(BridgeError::Kind::resourcesMissing, "event-sandbox.js (unreadable)"), nullptr},
        {"helpers raises", std::string("throw new TypeError('bad helper');"), kSandbox,
         BridgeError(BridgeError::Kind::dispatchFailed, "helpers.js: TypeError: bad helper"),
         "[SafariCustomRuleBridge] JS exception: TypeError: bad helper"},
        {"sandbox raises", kHelpers, std::string("undefinedFunction();"),
         BridgeError(BridgeError::Kind::dispatchFailed,
                     "event-sandbox.js: ReferenceError: Can't find variable: undefinedFunction"),
         "[SafariCustomRuleBridge] JS exception: ReferenceError"},
        {"never ready", kHelpers, std::string("window.addEventListener('message', function () {});"),
         BridgeError(BridgeError::Kind::engineNotReady), nullptr},
        {"init unanswered", kHelpers, std::string("Fixture.post({ type: 'ready' });"),
         BridgeError(BridgeError::Kind::dispatchFailed, "engine produced no reply for request 1"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one directory. Without this, a row that needs a missing file would find
        // the one left by the row before it. Removing a file that does not exist is no error.
        std::filesystem::remove(dir.path() / "helpers.js");
        std::filesystem::remove(dir.path() / "event-sandbox.js");
        if (c.helpers) write("helpers.js", *c.helpers);
        if (c.sandbox) write("event-sandbox.js", *c.sandbox);
        // Made anew for each row and before the bridge, so it holds the lines of this construction
        // and none of an earlier row.
        LogCapture log;
        auto error = failure([&] { SafariCustomRuleBridge bridge("p", false, locator()); });
        EXPECT_EQ(error, c.expected) << error.what();
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

// A rule that replaces a global sees no other group's request or reply
// through the bridge's own calls.
TEST_F(SandboxBridgeTest, ReplacedGlobalsDoNotSeeOtherGroupsRequests) {
    struct Case {
        const char* name;
        const char* patch;  // counts in `hits` what it sees of the victim's source
    } cases[] = {
        {"JSON.parse", "var p = JSON.parse; JSON.parse = function (t, r) { if (has(t)) hits++; return p(t, r); };"},
        {"JSON.stringify", "JSON.stringify = function (v, r, s) { if (has(v)) hits++; return original(v, r, s); };"},
        {"the delivery function",
         "var d = globalThis.__mgDeliver; globalThis.__mgDeliver = function (i, p) { if (has(p)) hits++; return d(i, p); };"},
        {"String", "var S = String; String = function (v) { if (has(v)) hits++; return S(v); };"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = make();
        // The script saves JSON.stringify before the patch runs, so has() can inspect a value
        // without calling the replaced function and counting itself. Values that cannot be
        // serialized count as not seen. The sandbox runs the text with an indirect eval, which
        // works in the global scope, so the names stay visible to the patched functions in later
        // requests.
        json::Json run{{"kind", "run"},
                       {"source", std::string("globalThis.hits = 0; var original = JSON.stringify;"
                                              " var has = function (x) { try { return original(x).indexOf('secret') >= 0; }"
                                              " catch (e) { return false; } }; ") +
                                      c.patch}};
        EXPECT_EQ(bridge.handle(run.dump()), "true");
        // The sandbox uses none of the patched functions when it loads a source, so a hit could
        // only come from the bridge's own calls. The reply must also still be right with the
        // globals replaced.
        EXPECT_EQ(parsed(bridge.loadSource("victim", "secret rule"))["source"], "secret rule");
        EXPECT_EQ(bridge.handle(R"({"kind":"hits"})"), "0");
    }
}

TEST(SandboxBridgeError, EqualityComparesPayloadsAsUnicodeText) {
    using Kind = BridgeError::Kind;
    // Composed and decomposed forms of the same text are the same payload.
    EXPECT_EQ(BridgeError(Kind::dispatchFailed, "Error: caf\xC3\xA9"), BridgeError(Kind::dispatchFailed, "Error: cafe\xCC\x81"));
    // The bytes C3 85 are one composed letter, an A with a ring, and A followed by CC 8A is the
    // same letter in two code points.
    EXPECT_EQ(BridgeError(Kind::resourcesMissing, "\xC3\x85.js"), BridgeError(Kind::resourcesMissing, "A\xCC\x8A.js"));
    EXPECT_NE(BridgeError(Kind::dispatchFailed, "caf\xC3\xA9"), BridgeError(Kind::dispatchFailed, "cafe"));
    // The same text under two kinds is not equal, so the kind counts as well as the payload.
    EXPECT_NE(BridgeError(Kind::dispatchFailed, "x"), BridgeError(Kind::resourcesMissing, "x"));
    EXPECT_NE(BridgeError(Kind::dispatchFailed, "a\0b"), BridgeError(Kind::dispatchFailed, std::string("a\0b", 3)));
}

TEST_F(SandboxBridgeTest, ThrownNullIsReportedByItsStringForm) {
    LogCapture log;
    // A thrown null has no name or message to read, so the report must use its string form;
    // reading a property of it would raise a second error.
    EXPECT_EQ(failure([&] { make(kHelpers, "throw null;"); }),
              BridgeError(BridgeError::Kind::dispatchFailed, "event-sandbox.js: null"));
    // Compares the whole list, so the exception must be logged exactly once.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[SafariCustomRuleBridge] JS exception: null"});
}

}  // namespace
}  // namespace hushwall
