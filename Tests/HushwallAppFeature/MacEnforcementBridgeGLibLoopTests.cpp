// The loop on a real GLib main loop and the system clock: the one-second
// timer drives the ticks, and a runaway rule stops holding the loop up once
// it is paused.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>

#include "BridgeHarness.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;
using Clock = std::chrono::steady_clock;

class BridgeGLibLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = g_main_context_new();
        loop_ = std::make_unique<GLibMainLoop>(context_);
    }
    void TearDown() override {
        loop_.reset();
        g_main_context_unref(context_);
    }

    MacEnforcementBridge::Environment environment() {
        auto env = h.environment();
        env.mainLoop = loop_.get();
        env.clock.reset();  // the system clock
        env.overlays = OverlayServices::headless(*loop_, SystemClock::shared(), OverlayRect{0, 0, 1280, 1024});
        return env;
    }

    // Runs the context until the condition holds or the time is up.
    template <typename F>
    bool runUntil(F condition, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() >= deadline) return false;
            g_main_context_iteration(context_, FALSE);
            g_usleep(2000);
        }
        return true;
    }

    BridgeHarness h;
    GMainContext* context_ = nullptr;
    std::unique_ptr<GLibMainLoop> loop_;
};

TEST_F(BridgeGLibLoopTest, TheOneSecondTimerChargesWallClockTime) {
    h.writeDocument(documentWith({groupJSON("games", "Games", "timer", {"org.example.Game"})}));
    h.workspace->addApplication(100, std::string("org.example.Game"), true, "Game");
    h.workspace->setFrontmostProcess(100);
    MacEnforcementBridge bridge(h.store, 1.0, environment());
    bridge.start();
    const auto started = Clock::now();
    ASSERT_TRUE(runUntil([&] { return h.usageMs("games") >= 3000; }, std::chrono::seconds(6)));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(seconds, 2.9) << "ticks come once a second, not faster";
    // The first tick may come up to a second late (ticks share the
    // program's one wake-up a second); what is charged is the time that passed.
    EXPECT_LE(h.usageMs("games"), seconds * 1000 + 250) << "each second is charged once";
    bridge.stop();
    const double stopped = h.usageMs("games");
    runUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_DOUBLE_EQ(h.usageMs("games"), stopped) << "a stopped loop does not tick";
}

TEST_F(BridgeGLibLoopTest, TimeoutsRunOnTimeOnceARunawayRuleIsPaused) {
    h.writeDocument(documentWith(
        {groupJSON("spin", "Spinner", "instant", {}, R"((r) => r.register("tickEvent", "s", () => { for (;;) {} }))")}));
    MacEnforcementBridge bridge(h.store, 1.0, environment());
    bridge.start();
    ASSERT_TRUE(runUntil([&] { return !bridge.pausedRuleSources().empty(); }, std::chrono::seconds(15)));

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        bool fired = false;
        const auto due = Clock::now() + std::chrono::milliseconds(400);
        Clock::time_point ranAt;
        loop_->addTimeout(0.4, [&] {
            fired = true;
            ranAt = Clock::now();
        });
        ASSERT_TRUE(runUntil([&] { return fired; }, std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::duration<double>(ranAt - due).count(), 1.0);
    }
}

}  // namespace
}  // namespace hushwall
