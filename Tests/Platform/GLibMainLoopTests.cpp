/*
 * Checks that posted tasks, one-shot timers and repeating timers behave as promised on two loops:
 * a manual one, where time moves only through advance(), and one driven by a GLib context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/MainLoop.hpp"

using namespace hushwall;

TEST(ManualMainLoop, TimersRunInDueOrderAndMoveTheClock) {
    ManualClock clock(Instant{100});
    ManualMainLoop loop(&clock);
    std::vector<std::string> ran;
    loop.addTimeout(2.5, [&] { ran.push_back("once@" + std::to_string(int(clock.now().secondsSince1970 * 10))); });
    auto every = loop.addRepeating(1, [&] { ran.push_back("tick"); });
    loop.post([&] { ran.push_back("posted"); });
    loop.advance(3);
    // From 100, the posted task runs first, then ticks at 101 and 102, the timeout at 102.5
    // (printed times ten as 1025) and the tick at 103.
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "tick", "tick", "once@1025", "tick"}));
    EXPECT_DOUBLE_EQ(clock.now().secondsSince1970, 103);
    loop.cancel(every);
    loop.advance(5);
    EXPECT_EQ(ran.size(), 5u);
    EXPECT_EQ(loop.activeTimers(), 0u);
}

TEST(ManualMainLoop, TaskMayCancelItsOwnTimerAndPostMore) {
    ManualMainLoop loop;
    int ticks = 0;
    MainLoop::TimerId id = 0;
    id = loop.addRepeating(1, [&] {
        if (++ticks == 2) loop.cancel(id);
        // The posted task posts another, so an empty queue at the end shows that nested posts are
        // run too.
        loop.post([&] { loop.post([] {}); });
    });
    loop.advance(10);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(loop.pendingTasks(), 0u);
}

TEST(GLibMainLoop, PostFromAnotherThreadAndTimersOnTheContext) {
    GMainContext* context = g_main_context_new();
    std::vector<std::string> ran;
    {
        GLibMainLoop loop(context);
        std::atomic<bool> posted{false};
        std::thread other([&] {
            loop.post([&] { ran.push_back("posted"); posted = true; });
        });
        // Joined before the context runs, so the task is already queued and only this thread
        // touches ran.
        other.join();
        int repeats = 0;
        MainLoop::TimerId repeating = 0;
        repeating = loop.addRepeating(0.01, [&] {
            if (++repeats == 3) loop.cancel(repeating);
        });
        loop.addTimeout(0.005, [&] { ran.push_back("timeout"); });
        auto cancelled = loop.addTimeout(0.001, [&] { ran.push_back("cancelled"); });
        loop.cancel(cancelled);
        // Bounds the wait, so a lost timer fails the test instead of hanging it.
        gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while ((repeats < 3 || ran.size() < 2) && g_get_monotonic_time() < deadline) {
            g_main_context_iteration(context, TRUE);
        }
        EXPECT_EQ(repeats, 3);
        EXPECT_EQ(ran, (std::vector<std::string>{"posted", "timeout"}));
        // A pending timer is removed with the loop.
        loop.addTimeout(0.001, [&] { ran.push_back("after"); });
    }
    // Longer than the timer's 1 ms: had it survived the loop, it would be due now.
    g_usleep(5000);
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(ran.size(), 2u);
    g_main_context_unref(context);
}
