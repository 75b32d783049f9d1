// Rules that run away, stopped the way the enforcement loop meets them: the
// same runaway dispatched again and again, after warm-up, in built-ins, in
// places the host itself touches, at load, and rules that allocate without
// end, next to a group that keeps working, with the machine busy.
#include "CustomJavaScriptPolicyRuntimeLimitsTesting.hpp"

namespace hushwall {
namespace {

using test::BusyNeighbour;
using test::Clock;
using test::Error;
using test::childCount;
using test::event;
using test::failureWithinBound;
using test::peakResidentBytes;
using test::reasons;
using test::RuleRuntimeLimits;
using test::threadCount;

TEST_F(RuleRuntimeLimits, RunawayHandlerIsStoppedEveryTimeInARow) {
    BusyNeighbour busy;
    runtime.load("spin", R"((r) => {
        r.register("tickEvent", "forever", () => { for (;;) {} });
        r.register("focusEvent", "fine", (e, h) => h.log("alive"));
    })");
    for (int i = 1; i <= 24; ++i) {
        SCOPED_TRACE(i);
        Error stopped = failureWithinBound([&] { runtime.dispatch(event("tickEvent", "spin")); });
        EXPECT_TRUE(stopped.stoppedByTimeLimit());
        EXPECT_EQ(stopped, Error::dispatchFailed(std::string(kRuleScriptTimeLimitMessage)));
        expectHealthyTick(i);
        EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "spin"))), std::vector<std::string>{"alive"});
    }
}

// Built-ins that run long inside one call never reach the engine's own
// limit check: the call still returns within the bound, as stopped, every
// time, and the rules loaded beside it answer again from the next call on.
TEST_F(RuleRuntimeLimits, LongBuiltInCallsReturnWithinTheBoundEveryTime) {
    const auto callBound = std::chrono::milliseconds(kRuleEngineCallLimitMilliseconds + 400);
    struct Case {
        const char* name;
        const char* work;  // an expression that runs long inside built-ins
    } cases[] = {
        {"huge string repeat", "'x'.repeat(2 ** 31 - 2).length"},
        {"sort of 64 M elements", "new Array(2 ** 26).fill(7).sort().length"},
        {"join of 64 M elements", "new Array(2 ** 26).fill(1).join('').length"},
    };
    for (int i = 1; i <= 50; ++i) expectHealthyTick(i);
    BusyNeighbour busy;
    const int threadsBefore = threadCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.load("slow", std::string("(r) => { r.register('tickEvent', 'h', (e, h) => h.log('' + (") + c.work +
                                 "))); r.register('focusEvent', 'h', (e, h) => h.log('fine')); }");
        for (int i = 0; i < 4; ++i) {
            auto start = Clock::now();
            Error e = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "slow")); });
            EXPECT_LT(Clock::now() - start, callBound) << e.what();
            EXPECT_EQ(e.kind, Error::Kind::dispatchFailed);
            // Whichever bound comes first on this machine.
            EXPECT_TRUE(e.stoppedByTimeLimit() || e.message == kRuleScriptMemoryLimitMessage) << e.what();
            // The next calls start a fresh engine with both groups loaded again.
            start = Clock::now();
            DispatchResult healthy = runtime.dispatch(event("tickEvent", "healthy"));
            EXPECT_LT(Clock::now() - start, callBound);
            ASSERT_EQ(healthy.decisions.size(), 1u);
            EXPECT_EQ(healthy.decisions[0].reason.rfind("tick ", 0), 0u);
            EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "slow"))), std::vector<std::string>{"fine"});
            // Killed engines end (a big one may take a moment to give its
            // memory back); they never pile up, nor do threads here.
            EXPECT_LE(RuleEngineProcess::endingCount(), kRuleEngineMaximumEnding);
            EXPECT_LE(childCount(), 1 + kRuleEngineMaximumEnding);
            EXPECT_LE(threadCount(), threadsBefore);
        }
        runtime.unload("slow");
    }
    // Loads too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        Error e = test::ruleHostErrorOf([&] { runtime.load("slowload", std::string("(r) => { ") + c.work + "; }"); });
        EXPECT_LT(Clock::now() - start, callBound) << e.what();
        EXPECT_EQ(e.kind, Error::Kind::compileFailed);
        EXPECT_TRUE(e.stoppedByTimeLimit() || e.message == kRuleScriptMemoryLimitMessage) << e.what();
        EXPECT_EQ(runtime.dispatch(event("tickEvent", "healthy")).decisions.size(), 1u);
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while ((RuleEngineProcess::endingCount() > 0 || childCount() > 1) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(RuleEngineProcess::endingCount(), 0);
    EXPECT_EQ(childCount(), 1);
    EXPECT_LT(peakResidentBytes(), size_t{512} << 20);
}

TEST_F(RuleRuntimeLimits, HandlerThatRunsAwayAfterWarmUpIsStoppedEveryTime) {
    BusyNeighbour busy;
    // Normal for 300 ticks (long enough for the optimising compilers), then
    // loops in three ways, one per tick.
    runtime.load("late", R"((r) => {
        let ticks = 0;
        let total = 0;
        r.register("tickEvent", "late", (e, h) => {
            ticks++;
            if (ticks > 300) {
                const kind = ticks % 3;
                if (kind === 0) { for (;;) { total += ticks; } }
                if (kind === 1) { while (true) { try { total++; } catch (x) {} } }
                for (;;) { try { for (;;) {} } finally { total++; } }
            }
            for (let i = 0; i < 200; i++) total += i;
            h.log("ok");
        });
    })");
    for (int i = 1; i <= 300; ++i) ASSERT_EQ(reasons(runtime.dispatch(event("tickEvent", "late"))), std::vector<std::string>{"ok"});
    for (int i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "late")); }).stoppedByTimeLimit());
        expectHealthyTick(i);
    }
}

// Runaways hidden in places the host itself touches: the thrown value's
// text, the answer's conversion, work queued for after the call.
TEST_F(RuleRuntimeLimits, RunawaysOutsideTheHandlerBodyAreStoppedToo) {
    struct Case {
        const char* name;
        const char* handler;
    } cases[] = {
        {"thrown value whose toString loops", "() => { throw { toString() { for (;;) {} } }; }"},
        {"error whose message getter loops",
         "() => { const e = new Error('x'); Object.defineProperty(e, 'message', { get() { for (;;) {} } }); throw e; }"},
        {"error whose name getter loops",
         "() => { const e = new TypeError('x'); Object.defineProperty(e, 'name', { get() { for (;;) {} } }); throw e; }"},
        {"answer whose toJSON loops", "(e) => { e.__decisions = { toJSON() { for (;;) {} } }; }"},
        {"promise callback that loops", "(e, h) => { h.log('queued'); Promise.resolve().then(() => { for (;;) {} }); }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.load("bad", std::string("(r) => { r.register('tickEvent', 'h', ") + c.handler + "); }");
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "bad")); }).stoppedByTimeLimit());
        }
        runtime.unload("bad");
    }
    expectHealthyTick(1);
}

TEST_F(RuleRuntimeLimits, LoadsThatRunAwayFailAsStopped) {
    const char* sources[] = {
        "(() => { for (;;) {} })()",
        "(r) => { for (;;) {} }",
        // Registers, then loops after the load's answer was made: the load
        // must not report success with 0 handlers.
        "(r) => { Promise.resolve().then(() => { r.register('tickEvent', 'late', (e, h) => h.log('late')); for (;;) {} }); }",
        "(r) => { throw { toString() { for (;;) {} } }; }",
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        for (int i = 0; i < 2; ++i) {
            Error stopped = failureWithinBound([&] { runtime.load("bad", source); });
            EXPECT_TRUE(stopped.stoppedByTimeLimit());
            EXPECT_EQ(stopped, Error::compileFailed(std::string(kRuleScriptTimeLimitMessage)));
        }
    }
    expectHealthyTick(1);
    EXPECT_EQ(runtime.load("after", "(r) => { r.register('tickEvent', 'h', () => {}); }").handlers, 1);
}

TEST_F(RuleRuntimeLimits, AThrownValueIsNeverTakenForTheTimeLimit) {
    const char* terminated = "JavaScript execution terminated.";
    runtime.load("liar", std::string("(r) => { r.register('tickEvent', 'h', () => { throw '") + terminated + "'; }); }");
    Error thrown = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "liar")); });
    EXPECT_EQ(thrown, Error::dispatchFailed(terminated));
    EXPECT_FALSE(thrown.stoppedByTimeLimit());
    Error atLoad = test::ruleHostErrorOf([&] { runtime.load("liar2", std::string("(r) => { throw '") + terminated + "'; }"); });
    EXPECT_EQ(atLoad, Error::compileFailed(terminated));
    EXPECT_FALSE(atLoad.stoppedByTimeLimit());
    // Nor the host's own stop message.
    Error mimic = test::ruleHostErrorOf([&] {
        runtime.load("liar3", "(r) => { throw " + CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(kRuleScriptTimeLimitMessage) + "; }");
    });
    EXPECT_EQ(mimic, Error::compileFailed(std::string(kRuleScriptTimeLimitMessage)));
    EXPECT_FALSE(mimic.stoppedByTimeLimit());
}

TEST_F(RuleRuntimeLimits, RulesThatAllocateWithoutEndAreStoppedAndTheMemoryComesBack) {
    BusyNeighbour busy;
    const char* hogs[] = {
        "() => { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); }",
        "() => { const a = []; for (let i = 0;; i++) a.push('x'.repeat(1 << 16) + i); }",
        "() => { const m = new Map(); for (let i = 0;; i++) m.set(i, { i: i, s: 'v' + i, list: [i, i, i] }); }",
        "() => { const a = []; for (;;) a.push(new Float64Array(1 << 17)); }",
        // Keeps what it took across dispatches.
        "() => { const keep = globalThis.kept || (globalThis.kept = []); for (;;) keep.push(new Array(100000).fill(2.5)); }",
    };
    for (const char* hog : hogs) {
        SCOPED_TRACE(hog);
        runtime.load("hog", std::string("(r) => { r.register('tickEvent', 'h', ") + hog + "); }");
        for (int i = 0; i < 4; ++i) {
            Error e = failureWithinBound([&] { runtime.dispatch(event("tickEvent", "hog")); });
            EXPECT_EQ(e.kind, Error::Kind::dispatchFailed);
            // Either limit may come first, depending on the machine's speed;
            // an engine error (out of memory) is no stop but is fine too.
            EXPECT_TRUE(e.stoppedByTimeLimit() || e.message == kRuleScriptMemoryLimitMessage ||
                        e.message.find("RangeError") == 0)
                << e.message;
        }
        runtime.unload("hog");
    }
    expectHealthyTick(1);
    EXPECT_LT(peakResidentBytes(), size_t{1} << 30);
}

}  // namespace
}  // namespace hushwall
