/*
 * Tests the host that runs custom rules written in JavaScript, from source text through to the C++
 * results it hands back. A test loads a rule for a group, which registers handlers, then
 * dispatches a C++ event and checks the decisions, intents, timers and panels that come back. The
 * first half runs the built-in runtime script. The second half installs a replacement script in a
 * temporary folder, so that it can choose the exact JSON the host has to decode. Handlers stay
 * registered in a runtime between calls, so the order of load, dispatch and unload within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <fstream>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/RuleScriptContext.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/RuleHostTesting.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using Error = CustomJavaScriptPolicyRuntimeError;
using Data = std::map<std::string, std::string>;

// The engine reads the zone once: fix it before any context exists.
const bool zoneFixed = [] {
    // This initializer belongs to a namespace constant, so it runs before the test runner starts
    // any test. The last argument replaces a TZ already set in the environment, which keeps the
    // results the same on machines in other zones.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    return true;
}();

// 2026-01-01T00:00:00Z
constexpr double kNewYear2026 = 1767225600;

// Builds an event with a fixed instant unless the caller gives one, so results don't depend on the
// clock. It takes no url; a test that needs one assigns it afterwards.
CustomRuleEvent event(std::string type, std::string group, Data data = {}, std::optional<BlockTarget> target = {},
                      Instant now = Instant::fromSeconds(kNewYear2026)) {
    return CustomRuleEvent(std::move(type), std::move(group), std::move(target), now, "", "", std::move(data));
}

// The single tag "work" is what the hasTag checks look for, and the id is what later appears in a
// decision's targetIDs.
BlockTarget appTarget(std::string id) {
    BlockTarget t;
    t.id = id;
    t.kind = BlockTarget::Kind::application;
    t.displayName = "App";
    t.normalizedValue = id;
    t.tags = {"work"};
    return t;
}

// Text a script passes to log arrives as the reason of a decision, so comparing this list checks
// which handlers ran and in what order at once.
std::vector<std::string> reasons(const std::vector<PolicyDecision>& decisions) {
    std::vector<std::string> out;
    for (const auto& d : decisions) out.push_back(d.reason);
    return out;
}

// The empty folder list leaves nowhere to find a replacement script, so these tests run the
// built-in one. GoogleTest builds a new fixture for each test, so no handlers carry over from one
// to the next.
class RuleRuntime : public ::testing::Test {
protected:
    CustomJavaScriptPolicyRuntime runtime{std::vector<fs::path>{}};
};

TEST_F(RuleRuntime, RegistersEachHandlerKindAndDispatchesByType) {
    // The first four registrations are refused with false rather than an exception: an empty type,
    // an empty id, a handler that is not a function and a type that is not a string. The seven
    // that follow succeed, which gives the count of 7. The log call made during the load comes
    // back in the load's own decisions.
    LoadResult loaded = runtime.load("g", R"((registry, helpers) => {
        const f = () => {};
        helpers.log(JSON.stringify([registry.register("", "x", f), registry.register("t", "", f),
                                    registry.register("t", "x", 5), registry.register(7, "x", f)]));
        registry.register("tickEvent", "t", (e, h) => h.log("tick " + e.data.intervalMs));
        registry.registerSnoozePress("s", (e) => e.allow("snooze"));
        registry.register("snoozePress", "s2", (e, h) => h.log("second snooze handler"));
        registry.registerUsageThresholdReached("u", (e, h) => h.overlay.show({title: "T", message: "M", timerId: "X"}));
        registry.registerScheduleChanged("c", (e) => e.block());
        registry.registerShieldAction("a", (e) => { e.close("com.x"); e.unblock("com.z"); });
        registry.registerTimerEnded("e", (e) => e.open("com.y"));
    })");
    EXPECT_EQ(loaded.handlers, 7);
    ASSERT_EQ(loaded.decisions.size(), 1u);
    EXPECT_EQ(loaded.decisions[0].reason, "[false,false,false,false]");
    EXPECT_EQ(loaded.decisions[0].groupID, "g");

    DispatchResult tick = runtime.dispatch(event("tickEvent", "g", {{"intervalMs", "1000"}}));
    EXPECT_EQ(reasons(tick.decisions), std::vector<std::string>{"tick 1000"});
    EXPECT_TRUE(tick.intents.empty());
    EXPECT_TRUE(tick.timers.empty());
    EXPECT_TRUE(tick.panels.empty());

    // registerSnoozePress and register("snoozePress", ...) feed the same event type, so one
    // dispatch runs both handlers. allow takes its target id from the event's target.
    DispatchResult snooze = runtime.dispatch(event("snoozePress", "g", {}, appTarget("com.app")));
    ASSERT_EQ(snooze.decisions.size(), 2u);
    EXPECT_EQ(snooze.decisions[0].action, PolicyAction::allow);
    EXPECT_EQ(snooze.decisions[0].targetIDs, std::set<std::string>{"com.app"});
    EXPECT_EQ(snooze.decisions[1].reason, "second snooze handler");

    // For an overlay, the message doubles as the decision's reason and timerId arrives as
    // timerGroupID. No expiry was given, so expiresAt stays unset instead of becoming some default
    // date.
    DispatchResult usage = runtime.dispatch(event("usageThresholdReached", "g", {}, appTarget("com.app")));
    ASSERT_EQ(usage.decisions.size(), 1u);
    const PolicyDecision& shown = usage.decisions[0];
    EXPECT_EQ(shown.action, PolicyAction::showStatus);
    EXPECT_EQ(shown.reason, "M");
    EXPECT_EQ(shown.targetIDs, std::set<std::string>{"com.app"});
    ASSERT_TRUE(shown.overlayStatus);
    EXPECT_EQ(shown.overlayStatus->title, "T");
    EXPECT_EQ(shown.overlayStatus->timerGroupID, "X");
    EXPECT_FALSE(shown.overlayStatus->expiresAt);

    // block() has no argument here, so the target falls back to the appId in the event's data.
    DispatchResult schedule = runtime.dispatch(event("scheduleChanged", "g", {{"appId", "com.front"}}));
    ASSERT_EQ(schedule.intents.size(), 1u);
    EXPECT_EQ(schedule.intents[0].kind, "window");
    EXPECT_EQ(schedule.intents[0].action, "blockApp");
    EXPECT_EQ(schedule.intents[0].target, "com.front");

    // This event has no appId, so both targets come from the arguments. Note the action names:
    // close stays "close", while unblock becomes "unblockApp". The handlers run in one dispatch
    // and their intents keep the order of the calls.
    DispatchResult shield = runtime.dispatch(event("shieldAction", "g"));
    ASSERT_EQ(shield.intents.size(), 2u);
    EXPECT_EQ(shield.intents[0].action, "close");
    EXPECT_EQ(shield.intents[0].target, "com.x");
    EXPECT_EQ(shield.intents[1].action, "unblockApp");
    EXPECT_EQ(shield.intents[1].target, "com.z");
    EXPECT_FALSE(shield.intents[1].groupId);

    DispatchResult ended = runtime.dispatch(event("timerEnded", "g"));
    ASSERT_EQ(ended.intents.size(), 1u);
    EXPECT_EQ(ended.intents[0].action, "openApp");

    // A type without a handler and a group that was never loaded both give an empty result, not an
    // error.
    EXPECT_TRUE(runtime.dispatch(event("focusEvent", "g")).decisions.empty());
    EXPECT_TRUE(runtime.dispatch(event("tickEvent", "other")).decisions.empty());
}

TEST_F(RuleRuntime, EventMethodsAndHelpers) {
    // The handler makes five decisions in this order: log(0), the two overlays, allow and the
    // final log. The indexes checked below rely on that order. Of the five calls on the first
    // line, the two open calls yield nothing, because open does not fall back to the application
    // in front.
    runtime.load("g", R"((r) => {
        r.register("tickEvent", "h", (e, h) => {
            e.block(); e.close(); e.unblock(""); e.open(); e.open("");
            h.log(0); e.setShieldMessage("shown");
            h.overlay.show({});
            h.overlay.show();
            e.allow();
            h.log([h.groupId, h.now, h.target.hasTag(e.target, "work"), h.target.hasTag(e.target, "x"),
                   h.target.hasTag(null, "work"), h.target.hasTag({tags: "work"}, "work")].join("|"));
        });
    })");
    // Data values are strings, and a non-empty string such as "false" is truthy in JavaScript, so
    // isBrowser has to be judged by its text for the fallback to com.front to work here.
    DispatchResult r = runtime.dispatch(event("tickEvent", "g", {{"appId", "com.front"}, {"isBrowser", "false"}},
                                              appTarget("com.app"), Instant::fromSeconds(kNewYear2026 + 0.75)));
    ASSERT_EQ(r.intents.size(), 3u);
    EXPECT_EQ(r.intents[0].action, "blockApp");
    EXPECT_EQ(r.intents[1].action, "close");
    EXPECT_EQ(r.intents[2].action, "unblockApp");
    // An empty string counts as no target, so unblock("") falls back just as block() and close()
    // do.
    for (const auto& i : r.intents) EXPECT_EQ(i.target, "com.front");

    ASSERT_EQ(r.decisions.size(), 5u);
    EXPECT_EQ(r.decisions[0].action, PolicyAction::log);
    // log(0) gives an empty reason, not "0". setShieldMessage, called after it, writes to the
    // decision already recorded, and the later allow still has an empty message.
    EXPECT_EQ(r.decisions[0].reason, "");
    EXPECT_EQ(r.decisions[0].shieldMessage, "shown");
    // A log decision does not take over the event's target, unlike allow and overlay decisions.
    EXPECT_TRUE(r.decisions[0].targetIDs.empty());
    EXPECT_TRUE(r.decisions[0].metadata.empty());
    // show({}) and show() are filled with the same defaults: a standard title, an empty message
    // and the rule's own group as the timer group.
    for (int i : {1, 2}) {
        ASSERT_TRUE(r.decisions[i].overlayStatus);
        EXPECT_EQ(r.decisions[i].overlayStatus->title, "Tolvane Status");
        EXPECT_EQ(r.decisions[i].overlayStatus->message, "");
        EXPECT_EQ(r.decisions[i].overlayStatus->timerGroupID, "g");
    }
    EXPECT_EQ(r.decisions[3].action, PolicyAction::allow);
    EXPECT_EQ(r.decisions[3].shieldMessage, "");
    // The fraction of a second is dropped on the way.
    EXPECT_EQ(r.decisions[4].reason, "g|2026-01-01T00:00:00Z|true|false|false|false");

    // A browser in front: no focused application.
    DispatchResult browser = runtime.dispatch(event("tickEvent", "g", {{"appId", "com.front"}, {"isBrowser", "true"}}));
    EXPECT_TRUE(browser.intents.empty());
}

TEST_F(RuleRuntime, TimeHelpersUseTheLocalZone) {
    runtime.load("g", R"((r) => { r.register("tickEvent", "h", (e, h) => h.log(h.time.hour() + " " + h.time.isWeekday())); })");
    struct Case {
        const char* utc;
        const char* expected;  // in Asia/Tokyo, nine hours ahead
    };
    // Each row adds nine hours: 23:30 on Monday the 5th becomes 08:30 on Tuesday the 6th, hence "8
    // true". The hour differs from the UTC hour in every row, and the middle two also change
    // between weekday and weekend, so reading UTC by mistake can't pass.
    const Case cases[] = {
        {"2026-01-05T23:30:00Z", "8 true"},   // Tuesday morning
        {"2026-01-09T20:00:00Z", "5 false"},  // Saturday morning, still Friday in UTC
        {"2026-01-04T15:00:00Z", "0 true"},   // Monday midnight, still Sunday in UTC
        {"2026-01-02T14:59:59Z", "23 true"},  // Friday night
    };
    for (const auto& c : cases) {
        // The time helpers follow the event's instant, not the current clock, which is what lets a
        // table of past or future moments work. The dereference relies on the literals in the
        // table being well formed.
        DispatchResult r = runtime.dispatch(event("tickEvent", "g", {}, {}, *parseIso8601(c.utc)));
        ASSERT_EQ(r.decisions.size(), 1u);
        EXPECT_EQ(r.decisions[0].reason, c.expected) << c.utc;
    }
}

TEST_F(RuleRuntime, HandlersRunByPriorityThenRegistration) {
    // Priorities are converted to numbers: "5" counts as 5, true as 1, and "x", which is not a
    // number, as 0. Registering "a" a second time replaces the first handler, so seven remain of
    // eight calls. The loop waits until the millisecond clock moves, so that the second "a" is
    // registered at a later time than the rest.
    LoadResult loaded = runtime.load("g", R"((r) => {
        const log = (name) => (e, h) => h.log(name);
        r.register("tickEvent", "a", log("a"));
        r.register("tickEvent", "b", log("b"));
        r.register("tickEvent", "low", log("low"), {priority: -1});
        r.register("tickEvent", "high", log("high"), {priority: 10});
        r.register("tickEvent", "text", log("text"), {priority: "5"});
        r.register("tickEvent", "flag", log("flag"), {priority: true});
        r.register("tickEvent", "nan", log("nan"), {priority: "x"});
        const t = Date.now(); while (Date.now() === t) {}
        r.register("tickEvent", "a", log("a again"));
    })");
    EXPECT_EQ(loaded.handlers, 7);
    // Higher numbers run first: 10, 5, 1, then the zeros, then -1. Among the zeros the order is b,
    // nan, "a again", which shows that a replaced handler loses its old place and goes to the end
    // of its equals.
    EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "g")).decisions),
              (std::vector<std::string>{"high", "text", "flag", "b", "nan", "a again", "low"}));
}

TEST_F(RuleRuntime, ReloadStartsFromNothingAndUnloadForgets) {
    runtime.load("g", R"((r) => { r.register("tickEvent", "a", (e, h) => h.log("first")); })");
    runtime.load("other", R"((r) => { r.register("tickEvent", "a", (e, h) => h.log("other")); })");
    // A load clears the group's handlers first, so a source that registers nothing leaves the
    // group empty, and the count covers this load alone.
    EXPECT_EQ(runtime.load("g", R"((r) => {})").handlers, 0);
    EXPECT_TRUE(runtime.dispatch(event("tickEvent", "g")).decisions.empty());
    runtime.unload("other");
    // Unloading a group that was never loaded is allowed and does nothing.
    runtime.unload("never-loaded");
    DispatchResult r = runtime.dispatch(event("tickEvent", "other"));
    EXPECT_TRUE(r.decisions.empty());
    EXPECT_TRUE(r.intents.empty());
    EXPECT_TRUE(r.timers.empty());
    EXPECT_TRUE(r.panels.empty());
    // A kept registry object still registers later, from a handler.
    runtime.load("late", R"((r) => { r.register("tickEvent", "a", (e, h) => {
        h.log("tick");
        r.register("tickEvent", "b", (e2, h2) => h2.log("added"));
    }); })");
    // A handler added during a dispatch waits for the next one, so "added" is missing here. The
    // second dispatch registers "b" again under the same id, yet it runs once.
    EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "late")).decisions), std::vector<std::string>{"tick"});
    EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "late")).decisions),
              (std::vector<std::string>{"tick", "added"}));
}

TEST_F(RuleRuntime, TextsReachTheScriptUnchanged) {
    // Gathers characters that break naive quoting: quotes, backslashes, line breaks, the
    // separators U+2028 and U+2029, and a character outside the basic plane, which takes two
    // UTF-16 units in JavaScript.
    const std::string tricky = "q\"uote \\back\\slash\nline\r\t\u2028sep\u2029par \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 '</script>";
    // The group id carries the same text, because it crosses into the script on its own path at
    // load and again at dispatch.
    const std::string group = "group " + tricky;
    // The source holds the text as a string literal of its own.
    const std::string source = "(r, h) => { h.log(h.groupId); h.log(\"" +
                               std::string("q\\\"uote \\\\back\\\\slash\\nline\\r\\t\u2028sep\u2029par \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 '</script>") +
                               "\"); r.register(\"tickEvent\", \"h\", (e, h2) => { h2.log(e.data.text); h2.log(e.url); }); }";
    // The load checks two crossings, the group id and the source text. The dispatch below checks
    // the event's data and its url.
    LoadResult loaded = runtime.load(group, source);
    EXPECT_EQ(reasons(loaded.decisions), (std::vector<std::string>{group, tricky}));
    CustomRuleEvent e = event("tickEvent", group, {{"text", tricky}});
    e.url = "app://" + tricky;
    EXPECT_EQ(reasons(runtime.dispatch(e).decisions), (std::vector<std::string>{tricky, "app://" + tricky}));
}

TEST_F(RuleRuntime, SourcesEndingInALineCommentLoad) {
    // Anything the host put after the source on the same line would be swallowed by the trailing
    // comment, so this load fails if a wrapper closes without a line break first.
    EXPECT_EQ(runtime.load("g", "(r) => { r.register(\"tickEvent\", \"h\", () => {}); } // done").handlers, 1);
}

TEST_F(RuleRuntime, LiteralsAreJsonStrings) {
    EXPECT_EQ(CustomJavaScriptPolicyRuntime::javaScriptStringLiteral("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    // U+2028 is escaped, but the accented letter passes through as plain UTF-8. Escaping is kept
    // to what needs it, not applied to everything outside ASCII.
    EXPECT_EQ(CustomJavaScriptPolicyRuntime::javaScriptStringLiteral("\xE2\x80\xA8\xC3\xA9"), "\"\\u2028\xC3\xA9\"");
    // Bytes that are not UTF-8 are an error here and for the group id of a load. They are not
    // replaced, since two different bad ids could then end up as the same group.
    EXPECT_EQ(test::ruleHostErrorOf([] { CustomJavaScriptPolicyRuntime::javaScriptStringLiteral("bad\xFF"); }),
              Error::invalidResult());
    EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.load("g\xFF", "(r) => {}"); }), Error::invalidResult());
    runtime.unload("g\xFF");  // does nothing
}

TEST_F(RuleRuntime, EventTextsThatAreNotUtf8ArriveReplaced) {
    runtime.load("g", R"((r) => { r.register("tickEvent", "h", (e, h) => h.log(e.data.appName)); })");
    // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD. Event texts are
    // repaired so that the dispatch still goes ahead, whereas a bad group id makes a load throw.
    EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "g", {{"appName", "Caf\xE9"}})).decisions),
              std::vector<std::string>{"Caf\xEF\xBF\xBD"});
}

TEST_F(RuleRuntime, LoadFailures) {
    LogCapture log;
    runtime.load("g", R"((r) => { r.register("tickEvent", "old", (e, h) => h.log("old")); })");
    // The source "42" compiles and runs without trouble, so the failure comes from the check that
    // the result is a function. The message holds the script's error text alone; what() adds the
    // prefix, and the log has a prefix of its own.
    Error notFunction = test::ruleHostErrorOf([&] { runtime.load("g", "42"); });
    EXPECT_EQ(notFunction.kind, Error::Kind::compileFailed);
    EXPECT_EQ(notFunction.message, "Error: Custom rule must evaluate to a function.");
    EXPECT_STREQ(notFunction.what(), "Rule failed to load: Error: Custom rule must evaluate to a function.");
    EXPECT_TRUE(log.contains("Hushwall JS exception: Error: Custom rule must evaluate to a function."));
    // The failed load still dropped the group's earlier handlers.
    EXPECT_TRUE(runtime.dispatch(event("tickEvent", "g")).decisions.empty());

    Error syntax = test::ruleHostErrorOf([&] { runtime.load("g", "(r) => {"); });
    EXPECT_EQ(syntax.kind, Error::Kind::compileFailed);
    // rfind from position 0 tests for a prefix. The rest of the message is the engine's own
    // wording and is left open.
    EXPECT_EQ(syntax.message.rfind("SyntaxError: ", 0), 0u) << syntax.message;

    // The handler is registered before the throw, so this load both reports a failure and changes
    // the group. A caller can't take an exception from load to mean that the group has no
    // handlers.
    Error throwing = test::ruleHostErrorOf([&] {
        runtime.load("g", R"((r) => { r.register("tickEvent", "kept", (e, h) => h.log("kept")); throw new TypeError("nope"); })");
    });
    EXPECT_EQ(throwing, Error::compileFailed("TypeError: nope"));
    // What registered before the exception stays registered.
    EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "g")).decisions), std::vector<std::string>{"kept"});
    // null has no message or name to read, so the thrown value's string form is used.
    EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.load("g2", "(r) => { throw null; }"); }), Error::compileFailed("null"));
    EXPECT_EQ(runtime.load("probe", "(r) => {}").handlers, 0);
}

TEST_F(RuleRuntime, ThrowingHandlerFailsTheDispatchAndLosesItsResults) {
    // Priority 1 makes "a" run first, so a decision and an intent already exist when "b" throws.
    // The dispatch then throws instead of returning, and those results are gone. The handler for
    // another event type remains usable.
    runtime.load("g", R"((r) => {
        r.register("tickEvent", "a", (e, h) => { h.log("before"); e.block("com.x"); }, {priority: 1});
        r.register("tickEvent", "b", () => { throw new RangeError("bad range"); });
        r.register("focusEvent", "c", (e, h) => h.log("still fine"));
    })");
    LogCapture log;
    Error e = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "g")); });
    EXPECT_EQ(e, Error::dispatchFailed("RangeError: bad range"));
    EXPECT_STREQ(e.what(), "Rule failed to run: RangeError: bad range");
    EXPECT_TRUE(log.contains("Hushwall JS exception: RangeError: bad range"));
    // No exception is left pending for the next call.
    EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "g")).decisions), std::vector<std::string>{"still fine"});
    EXPECT_EQ(runtime.load("h", "(r) => {}").handlers, 0);
}

TEST_F(RuleRuntime, ThrownValuesWithoutAStringFormStillFail) {
    // The first handler throws a value with no properties. The second throws an object whose own
    // toString throws, so turning the error into text raises another exception, which must not
    // escape or stay pending.
    runtime.load("g", R"((r) => {
        r.register("tickEvent", "a", () => { throw null; });
        r.register("focusEvent", "b", () => { throw {toString() { throw 1; }}; });
    })");
    LogCapture log;
    EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "g")); }), Error::dispatchFailed("null"));
    Error noText = test::ruleHostErrorOf([&] { runtime.dispatch(event("focusEvent", "g")); });
    EXPECT_EQ(noText.kind, Error::Kind::dispatchFailed);
    // The wording is left open for this case; what counts is that the error has some text.
    EXPECT_FALSE(noText.message.empty());
    EXPECT_EQ(runtime.load("h", "(r) => {}").handlers, 0);
}

TEST_F(RuleRuntime, WatchdogStopsARuleThatNeverReturns) {
    // The loop sits inside a try with an empty catch, so this also shows that a rule can't catch
    // the stop and carry on. The second handler in the same group is there to prove that the group
    // survives.
    runtime.load("spin", R"((r) => {
        r.register("tickEvent", "forever", () => { try { for (;;) {} } catch (e) {} });
        r.register("focusEvent", "fine", (e, h) => h.log("alive"));
    })");
    runtime.load("other", R"((r) => { r.register("tickEvent", "h", (e, h) => h.log("other alive")); })");
    Error stopped = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "spin")); });
    EXPECT_EQ(stopped, Error::dispatchFailed(std::string(kRuleScriptTimeLimitMessage)));
    // The flag does not follow from the message: an error built by hand with the same text,
    // checked below, reports false. Equality ignores the flag, as the comparison just above holds
    // between a flagged and an unflagged error.
    EXPECT_TRUE(stopped.stoppedByTimeLimit());
    EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "spin")).decisions), std::vector<std::string>{"alive"});
    EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "other")).decisions), std::vector<std::string>{"other alive"});

    // Here the loop runs while the source is being evaluated, before there is a function to call.
    // The time limit covers that step too, and the failure counts as a load failure.
    Error atLoad = test::ruleHostErrorOf([&] { runtime.load("spin2", "(() => { for (;;) {} })()"); });
    EXPECT_EQ(atLoad, Error::compileFailed(std::string(kRuleScriptTimeLimitMessage)));
    EXPECT_TRUE(atLoad.stoppedByTimeLimit());
    EXPECT_FALSE(Error::dispatchFailed(std::string(kRuleScriptTimeLimitMessage)).stoppedByTimeLimit());
    EXPECT_EQ(runtime.load("after", R"((r) => { r.register("tickEvent", "h", () => {}); })").handlers, 1);
}

TEST(RuleRuntimeError, EqualityAndDescriptions) {
    EXPECT_EQ(Error::compileFailed("x"), Error::compileFailed("x"));
    EXPECT_NE(Error::compileFailed("x"), Error::dispatchFailed("x"));
    EXPECT_NE(Error::compileFailed("x"), Error::compileFailed("y"));
    // The two texts differ in bytes: C3 A9 is a single accented letter, while e followed by CC 81
    // is the letter plus a combining accent. They are canonically equivalent in Unicode, and
    // equality treats them as the same.
    EXPECT_EQ(Error::dispatchFailed("Error: caf\xC3\xA9"), Error::dispatchFailed("Error: cafe\xCC\x81"));
    EXPECT_STREQ(Error::javaScriptCoreUnavailable().what(), "JavaScriptCore is unavailable.");
    EXPECT_STREQ(Error::invalidResult().what(), "The rule runtime gave no usable result.");
}

// ---- a replacement runtime script ----

// load answers the source text itself and dispatch answers data.answer, so
// each test chooses the answer the host reads.
constexpr const char* kEchoRuntime = R"(
const HushwallRuntime = {
  load(groupId, source) {
    if (source === "symbol") return Symbol("x");
    if (source === "throwing toString") return { toString() { throw new Error("no text"); } };
    return source;
  },
  unload(groupId) { globalThis.unloaded = groupId; },
  dispatch(event) {
    if (event.data.answer === "symbol") return Symbol("x");
    if (event.data.answer === "unloaded") return JSON.stringify({decisions: [], unloaded: globalThis.unloaded});
    return event.data.answer;
  },
};
// a trailing comment)";

// Each test must call install before it constructs a runtime, because the script is looked up and
// run during construction. The temporary folder lives as long as the test, so no script reaches
// another test.
class ReplacementRuntime : public ::testing::Test {
protected:
    test::TempDir temp;

    // Binary mode writes the bytes as given, which the test with invalid UTF-8 needs. The stream
    // is a temporary, so the file is flushed and closed by the end of the statement, before a
    // runtime can read it.
    void install(const std::string& text, bool inResources = true) {
        fs::path dir = temp.path() / "hushwallSuite_HushwallCore.bundle";
        if (inResources) dir /= "Resources";
        fs::create_directories(dir);
        std::ofstream(dir / "custom-rule-runtime.js", std::ios::binary) << text;
    }
    // Sends the JSON in as event data; the echo script returns it unchanged, so the host decodes
    // exactly this text as the answer to the dispatch.
    DispatchResult answer(CustomJavaScriptPolicyRuntime& runtime, const std::string& json) {
        return runtime.dispatch(event("tickEvent", "g", {{"answer", json}}));
    }
};

TEST_F(ReplacementRuntime, ReturnsTimersPanelsAndIntents) {
    install(kEchoRuntime);
    CustomJavaScriptPolicyRuntime runtime({temp.path()});
    // Some values test tolerance: the repeated target "a" collapses in the set, windowIndex 2.0 is
    // accepted as the integer 2, and the unknown key "extra" is ignored.
    DispatchResult r = answer(runtime, R"({
        "decisions": [{"action": "showStatus", "groupID": "g", "targetIDs": ["a", "a"], "reason": "r",
                       "shieldMessage": "", "metadata": {"level": "info"},
                       "overlayStatus": {"title": "T", "message": "M", "expiresAt": 0}}],
        "intents": [{"kind": "localFile", "action": "write", "path": "a.txt", "text": "hi", "groupId": "g",
                     "requestId": "1", "windowIndex": 2.0}],
        "timers": [{"id": "t", "groupId": "g", "displayName": "Left", "direction": "down", "currentMs": -500, "isPaused": false},
                   {"id": "p", "groupId": "g", "displayName": "Paused", "direction": "up", "currentMs": 5, "isPaused": true}],
        "panels": [{"id": "p1", "groupId": "g", "controls": [{"id": "b", "type": "button", "label": "Go"}]}],
        "extra": true})");
    ASSERT_EQ(r.decisions.size(), 1u);
    EXPECT_EQ(r.decisions[0].targetIDs, std::set<std::string>{"a"});
    ASSERT_TRUE(r.decisions[0].overlayStatus);
    // Dates in an answer count seconds from 2001-01-01.
    EXPECT_EQ(r.decisions[0].overlayStatus->expiresAt, Instant::fromSeconds(978307200));
    ASSERT_EQ(r.intents.size(), 1u);
    EXPECT_EQ(r.intents[0].kind, "localFile");
    EXPECT_EQ(r.intents[0].windowIndex, 2);
    EXPECT_EQ(r.intents[0].requestId, "1");
    ASSERT_EQ(r.timers.size(), 2u);
    // The row's id joins group and timer, "g" and "t" giving "g.t". A countdown that has run past
    // its end, here -500 ms, shows 0 and not a negative number. The other timer, which counts up
    // and is paused, gives no row.
    auto row = r.timers[0].overlayRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->groupID, "g.t");
    EXPECT_EQ(row->name, "Left");
    EXPECT_EQ(row->remainingSeconds, 0);
    EXPECT_FALSE(r.timers[1].overlayRow());
    ASSERT_EQ(r.panels.size(), 1u);
    EXPECT_EQ((*r.panels[0].controls)[0].label, "Go");
}

TEST_F(ReplacementRuntime, AnswerShapes) {
    install(kEchoRuntime);
    CustomJavaScriptPolicyRuntime runtime({temp.path()});
    DispatchResult nulls = answer(runtime, R"({"decisions": [], "intents": null, "timers": null, "panels": null})");
    EXPECT_TRUE(nulls.intents.empty() && nulls.timers.empty() && nulls.panels.empty());

    // One bad part rejects the whole answer. decisions is required and may not be null, unlike the
    // other three lists. Further cases are an unknown action, a fractional windowIndex, a number
    // as target and a timer without isPaused. The last three are not a JSON object at all.
    const char* failing[] = {
        R"({"intents": []})",
        R"({"decisions": null})",
        R"({"decisions": [{"action": "explode", "targetIDs": [], "reason": "", "shieldMessage": "", "metadata": {}}]})",
        R"({"decisions": [], "intents": [{"kind": "window", "action": "close", "windowIndex": 1.5}]})",
        R"({"decisions": [], "intents": [{"kind": "window", "action": "close", "target": 7}]})",
        R"({"decisions": [], "timers": [{"id": "t", "groupId": "g", "displayName": "d", "direction": "up", "currentMs": 1}]})",
        R"({"decisions": [], "panels": [{"id": "p", "controls": [{"id": "c"}]}]})",
        R"([])",
        "not json",
        "",
    };
    // A malformed answer raises json::DecodingError, not the runtime's own error type, so a caller
    // of dispatch or load has to expect both.
    for (const char* text : failing) EXPECT_THROW(answer(runtime, text), json::DecodingError) << text;
    // A Symbol can't be converted to a string implicitly, so there is no text to decode. For a
    // dispatch that is invalidResult; for a load, further down, it counts as zero handlers without
    // an error.
    EXPECT_EQ(test::ruleHostErrorOf([&] { answer(runtime, "symbol"); }), Error::invalidResult());

    // A load reverses the rule for dispatch: handlers is required, while decisions may be missing
    // or null. Whole numbers written as 2.0 pass, but 1.5 is refused.
    LoadResult noDecisions = runtime.load("g", R"({"handlers": 3})");
    EXPECT_EQ(noDecisions.handlers, 3);
    EXPECT_TRUE(noDecisions.decisions.empty());
    EXPECT_EQ(runtime.load("g", R"({"handlers": 2.0, "decisions": null})").handlers, 2);
    EXPECT_THROW(runtime.load("g", R"({"decisions": []})"), json::DecodingError);
    EXPECT_THROW(runtime.load("g", R"({"handlers": 1.5})"), json::DecodingError);
    LoadResult noText = runtime.load("g", "symbol");
    EXPECT_EQ(noText.handlers, 0);
    // The exception raised while asking for the text is not left pending.
    EXPECT_EQ(runtime.load("g", "throwing toString").handlers, 0);
    EXPECT_EQ(runtime.load("g", R"({"handlers": 4})").handlers, 4);

    runtime.unload("gone \"group\"");
    EXPECT_EQ(answer(runtime, "unloaded").decisions.size(), 0u);
}

TEST_F(ReplacementRuntime, IsFoundBesideTheResourcesFolderToo) {
    install(kEchoRuntime, false);
    // The missing first folder is passed over and the search goes on to the second. A count of 9
    // proves that the replacement runs, since the built-in script would reject a source that is
    // not a function.
    CustomJavaScriptPolicyRuntime runtime({temp.path() / "missing", temp.path()});
    EXPECT_EQ(runtime.load("g", R"({"handlers": 9})").handlers, 9);
}

TEST_F(ReplacementRuntime, OneThatThrowsLeavesTheBuiltInScript) {
    // The second also leaves a declared but never initialised HushwallRuntime behind.
    for (const char* text : {"throw new Error('broken runtime');",
                             "throw new Error('broken runtime'); const HushwallRuntime = 1;"}) {
        // The second pass overwrites the file of the first. A const can't be declared twice in one
        // global scope, so the successful load at the end shows that the leftover name does not
        // get in the way of the built-in script.
        install(text);
        LogCapture log;
        CustomJavaScriptPolicyRuntime runtime({temp.path()});
        EXPECT_TRUE(log.contains("Hushwall JS exception: Error: broken runtime")) << text;
        EXPECT_EQ(runtime.load("g", R"((r) => { r.register("tickEvent", "h", () => {}); })").handlers, 1) << text;
    }
}

TEST_F(ReplacementRuntime, OneThatIsNotUtf8IsIgnored) {
    // The bad byte sits in a comment, but the file is refused as a whole. Had it been used, its
    // empty object would offer no load, so the successful call below comes from the built-in
    // script.
    install("const HushwallRuntime = {}; // \xFF");
    CustomJavaScriptPolicyRuntime runtime({temp.path()});
    EXPECT_EQ(runtime.load("g", "(r) => {}").handlers, 0);
}

TEST_F(ReplacementRuntime, OneWithoutTheInterfaceFailsEveryCall) {
    // This script runs without an exception, so it is kept, and there is no fallback to the
    // built-in one. The missing name shows up later, at each load and dispatch, while unload stays
    // silent.
    install("var somethingElse = 1;");
    CustomJavaScriptPolicyRuntime runtime({temp.path()});
    Error load = test::ruleHostErrorOf([&] { runtime.load("g", "(r) => {}"); });
    EXPECT_EQ(load.kind, Error::Kind::compileFailed);
    EXPECT_NE(load.message.find("ReferenceError"), std::string::npos) << load.message;
    runtime.unload("g");
    Error dispatch = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "g")); });
    EXPECT_EQ(dispatch.kind, Error::Kind::dispatchFailed);
}

TEST(RuleRuntimeResources, SearchesOnlyBesideTheExecutable) {
    auto bases = CustomJavaScriptPolicyRuntime::runtimeResourceBaseURLs();
    ASSERT_EQ(bases.size(), 2u);
    // Reads the running program's path from Linux's proc file system. A program at /opt/x/bin/app
    // gives /opt/x/bin first and /opt/x/share/hushwall second.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(bases[0], exe.parent_path());
    EXPECT_EQ(bases[1], (exe.parent_path().parent_path() / "share" / "hushwall").lexically_normal());
    // With no folders to search, the lookup returns nothing, which is the case the RuleRuntime
    // fixture relies on.
    EXPECT_FALSE(CustomJavaScriptPolicyRuntime::resourceURL({}, "custom-rule-runtime", "js"));
}

}  // namespace
}  // namespace hushwall
