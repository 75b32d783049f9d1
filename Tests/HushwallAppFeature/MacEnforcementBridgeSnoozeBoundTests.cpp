// The enforcement loop against a snooze whose end the document pushed far
// out: the group's application is blocked again once the group's snooze
// length has passed, whatever the document says.
#include <gtest/gtest.h>

#include "BridgeHarness.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

constexpr const char* kGame = "org.example.Game";

bool gameTerminated(const BridgeHarness& h) {
    for (const auto& a : h.workspace->actions()) {
        const bool ends = a.kind == FakeWorkspace::ActionKind::terminate ||
                          a.kind == FakeWorkspace::ActionKind::forceTerminate || a.kind == FakeWorkspace::ActionKind::signal;
        if (ends && a.processIdentifier == 100) return true;
    }
    return false;
}

TEST(BridgeSnoozeBound, AFarSnoozeEndsAfterTheGroupsSnoozeLengthAndTheGameIsEndedAgain) {
    const double nowMs = BridgeHarness::kStart * 1000;
    struct Case {
        const char* what;
        json::Json snooze;
        int snoozedTicks;  // ticks the game is left alone
    };
    const Case cases[] = {
        // Read first now: one minute from the first tick.
        {"no grant, the year 2286", {{"untilMs", 1e13}, {"justification", "far"}}, 59},
        {"granted two minutes ago", {{"untilMs", 1e13}, {"grantedAtMs", nowMs - 120000}, {"justification", "far"}}, 0},
        {"started half a minute ago", {{"startsAtMs", nowMs - 30000}, {"untilMs", 1e13}, {"justification", "far"}}, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeHarness h;
        json::Json group = groupJSON("games", "Games", "instant", {kGame});
        group["allowSnooze"] = true;
        group["snoozeMinutes"] = 1;
        json::Json doc = documentWith({group});
        doc["groupSnoozes"] = {{"games", c.snooze}};
        h.writeDocument(doc);
        h.workspace->addApplication(100, std::string(kGame), true, "Game");
        h.workspace->setFrontmostProcess(100);
        auto bridge = h.makeBridge();
        bridge->start();
        // The tick of the start plus these: still snoozed.
        for (int i = 0; i < c.snoozedTicks; ++i) {
            ASSERT_TRUE(bridge->adapter().currentBlockedBundleIdentifiers().get().empty()) << "tick " << i;
            h.loop.advance(1.0);
        }
        if (c.snoozedTicks > 0) {
            EXPECT_FALSE(gameTerminated(h));
        }
        // Then blocked within two ticks, and the game in front ended.
        h.loop.advance(2.0);
        EXPECT_EQ(bridge->adapter().currentBlockedBundleIdentifiers().get(), std::set<std::string>{kGame});
        EXPECT_TRUE(gameTerminated(h));
        // And so it stays: the document's end is never honoured.
        h.loop.advance(60.0);
        EXPECT_EQ(bridge->adapter().currentBlockedBundleIdentifiers().get(), std::set<std::string>{kGame});
        bridge->stop();
    }
}

}  // namespace
}  // namespace hushwall
