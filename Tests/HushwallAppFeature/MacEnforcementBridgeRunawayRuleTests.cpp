// A rule that keeps running into the script time limit is paused instead of
// taking the main thread for a second on every tick. Real rule host, built-in
// runtime.
#include <gtest/gtest.h>

#include "BridgeHarness.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

// Registers one tick handler that never returns, so a dispatch of it can only end by the script
// time limit and is logged as "dispatch failed: ". kCalm is its counterpart: it logs one line per
// tick, which makes the number of ticks countable.
constexpr const char* kRunaway = R"((r) => r.register("tickEvent", "spin", () => { for (;;) {} }))";
constexpr const char* kCalm = R"((r) => r.register("tickEvent", "calm", (e, h) => h.log("calm tick")))";

// Matches level and message exactly, adding 1 for an entry where both hold. BridgeHarness::count,
// by contrast, is used below with only part of a message, such as "ok " for "ok 2".
int countEntries(const MacEnforcementBridge& bridge, const std::string& level, const std::string& message) {
    int n = 0;
    for (const auto& entry : bridge.ruleLog()) n += entry.level == level && entry.message == message;
    return n;
}

int countToasts(const MacEnforcementBridge& bridge, const std::string& message) {
    int n = 0;
    for (const auto& toast : bridge.toastOverlay().model().toasts.get()) n += toast.message == message;
    return n;
}

// Runs three ticks past the pause so that a further dispatch of the paused rule would show up as a
// higher failure count.
TEST(BridgeRunawayRule, IsDispatchedAtMostTheChosenNumberOfTimesThenPausedUntilChanged) {
    BridgeHarness h;
    LogCapture log;
    h.writeDocument(documentWith({groupJSON("spin", "Spinner", "instant", {}, kRunaway),
                                  groupJSON("calm", "Calm", "instant", {}, kCalm)}));
    auto bridge = h.makeBridge();
    bridge->start();
    for (int i = 0; i < MacEnforcementBridge::kTimeLimitStopsBeforePause + 3; ++i) h.loop.advance(1.0);

    // start() already ticks once, so the loop above makes kTimeLimitStopsBeforePause + 4 ticks.
    // The failure count stops at the constant while the calm rule logs on each of those ticks.
    EXPECT_EQ(BridgeHarness::count(*bridge, "dispatch failed: "), MacEnforcementBridge::kTimeLimitStopsBeforePause);
    const std::string paused = MacEnforcementBridge::kRulePausedMessage;
    // The rule log holds the bare message, while the log line and the toast carry the group's name
    // in front. One entry and one toast over the extra ticks show that the pause is announced
    // once, not per tick.
    EXPECT_EQ(countEntries(*bridge, "error", paused), 1);
    EXPECT_TRUE(log.contains("[MacEnforcementBridge] [Spinner] error: " + paused));
    EXPECT_EQ(countToasts(*bridge, "[Spinner] " + paused), 1);
    EXPECT_EQ(bridge->pausedRuleSources().count("spin"), 1u);
    EXPECT_EQ(bridge->loadedRuleSources().count("spin"), 0u);
    // The other rule and the group itself go on.
    EXPECT_EQ(BridgeHarness::count(*bridge, "calm tick"), MacEnforcementBridge::kTimeLimitStopsBeforePause + 4);
    EXPECT_EQ(BridgeHarness::count(*bridge, "Rule build failed"), 0) << "a paused rule is not rebuilt";

    // A single event does not wake it either.
    bridge->fireSnoozePress("spin");
    EXPECT_EQ(BridgeHarness::count(*bridge, "dispatch failed: "), MacEnforcementBridge::kTimeLimitStopsBeforePause);

    // Its source changes in the document: it loads again and runs.
    h.writeDocument(documentWith({groupJSON("spin", "Spinner", "instant", {},
                                            R"((r) => r.register("tickEvent", "t", (e, h) => h.log("fixed")))"),
                                  groupJSON("calm", "Calm", "instant", {}, kCalm)}));
    // One tick is enough: it picks up the rewritten document, loads the new source and dispatches
    // to it, hence exactly one "fixed".
    h.loop.advance(1.0);
    EXPECT_EQ(BridgeHarness::count(*bridge, "fixed"), 1);
    EXPECT_TRUE(bridge->pausedRuleSources().empty());
}

TEST(BridgeRunawayRule, ThePagesRunActionLoadsAPausedRuleAgain) {
    BridgeHarness h;
    h.writeDocument(documentWith({groupJSON("spin", "Spinner", "instant", {}, kRunaway)}));
    auto bridge = h.makeBridge();
    bridge->start();
    // Counts from 1 because the tick of start() is the first stop. With a limit of 3 this would be
    // two advances and three stops, just enough to pause.
    for (int i = 1; i < MacEnforcementBridge::kTimeLimitStopsBeforePause; ++i) h.loop.advance(1.0);
    ASSERT_EQ(bridge->pausedRuleSources().count("spin"), 1u);

    bridge->cleanRule("spin");
    bridge->buildRule("spin");
    EXPECT_EQ(bridge->loadedRuleSources().count("spin"), 1u);
    EXPECT_TRUE(bridge->pausedRuleSources().empty());
    // One build at start and one from buildRule. The source is the same runaway one, so here it is
    // the explicit request, not a changed document, that lifts the pause. No tick follows, so it
    // does not run again.
    EXPECT_EQ(BridgeHarness::count(*bridge, "Rule built: 1 handler(s)"), 2);
}

// The counter n lives in the rule's closure and is raised before the endless loop, so it survives
// a stopped call: call 1 is stopped, call 2 logs "ok 2", call 3 is stopped. A normal return in
// between has to restart the count of stops.
TEST(BridgeRunawayRule, StoppedOnceThenReturningNormallyIsNotPaused) {
    BridgeHarness h;
    // Every other call runs away: never the chosen number in a row.
    h.writeDocument(documentWith({groupJSON(
        "flaky", "Flaky", "instant", {},
        R"((r) => { let n = 0; r.register("tickEvent", "f", (e, h) => { n++; if (n % 2 === 1) for (;;) {}
                                                                         h.log("ok " + n); }); })")}));
    auto bridge = h.makeBridge();
    bridge->start();
    // With the tick of start() this makes twice the constant in calls, half stopped and half
    // returning. The total of stops therefore reaches the limit, and only the lack of a run in a
    // row keeps the rule loaded.
    for (int i = 0; i < 2 * MacEnforcementBridge::kTimeLimitStopsBeforePause - 1; ++i) h.loop.advance(1.0);
    EXPECT_TRUE(bridge->pausedRuleSources().empty());
    EXPECT_EQ(BridgeHarness::count(*bridge, "dispatch failed: "), MacEnforcementBridge::kTimeLimitStopsBeforePause);
    EXPECT_EQ(BridgeHarness::count(*bridge, "ok "), MacEnforcementBridge::kTimeLimitStopsBeforePause);
    EXPECT_EQ(countEntries(*bridge, "error", MacEnforcementBridge::kRulePausedMessage), 0);
}

}  // namespace
}  // namespace hushwall
