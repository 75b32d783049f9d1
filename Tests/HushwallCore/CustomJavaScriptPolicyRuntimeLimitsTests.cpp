// The rule host's guards, met the way the enforcement loop meets them: the
// same runaway dispatched again and again, after warm-up, next to groups
// that keep working, with the machine busy.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/RuleEngineProcess.hpp"
#include "HushwallCore/RuleScriptContext.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/MemoryCage.hpp"
#include "Support/BusyThreads.hpp"
#include "Support/RuleHostTesting.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the error type's own
// namespace and not in the unnamed one below. With it a failed EXPECT_EQ prints the error's text.
void PrintTo(const CustomJavaScriptPolicyRuntimeError& e, std::ostream* os) { *os << e.what(); }

namespace {

using Error = CustomJavaScriptPolicyRuntimeError;
using Clock = std::chrono::steady_clock;

// The engine reads the zone once: fix it before any context exists.
const bool zoneFixed = [] {
    // Runs while this file's globals are initialised, before any test body. Tests that expect
    // "hour 0" rely on it, since the hour of a fixed instant depends on the zone.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value in this process.
    tzset();
    return true;
}();

// Generous for a loaded machine, far below a hang.
constexpr auto kReturnBound = std::chrono::milliseconds(3 * kRuleScriptTimeLimitMilliseconds);

// The instant is fixed at 2026-01-01 00:00 UTC (1767225600 is 20454 whole days), so results do not
// depend on when the tests run. The one data entry is the application that shows up as the target
// of a block.
CustomRuleEvent event(std::string type, std::string group) {
    return CustomRuleEvent(std::move(type), std::move(group), std::nullopt, Instant::fromSeconds(1767225600), "", "",
                           {{"appId", "com.example.app"}});
}

std::vector<std::string> reasons(const DispatchResult& result) {
    std::vector<std::string> out;
    // Keeps the order of the decisions and drops everything but their text; intents are not
    // covered and have to be checked separately.
    for (const auto& d : result.decisions) out.push_back(d.reason);
    return out;
}

// The failure of `f`, which must fail with the host's error and return within the bound.
template <class F>
Error failureWithinBound(F&& f) {
    // A steady clock, so that a change of the system time cannot stretch or shrink the measured
    // span.
    auto start = Clock::now();
    try {
        f();
        // Records the failure without throwing, so control goes on to the return at the end. An
        // exception of another type is not caught here and leaves the function.
        ADD_FAILURE() << "the call succeeded";
    } catch (const Error& e) {
        // Non-fatal, so a late failure is still returned and the caller's checks on its kind and
        // text run as well.
        EXPECT_LT(Clock::now() - start, kReturnBound) << e.what();
        return e;
    }
    // Reached only when the call succeeded. The caller gets an error that is no time limit stop,
    // so its own checks can go on after the failure already recorded.
    return Error::invalidResult();
}

// The process's peak resident size (VmHWM), in bytes.
size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line such as "VmHWM:    2048 kB": substr(6) drops the label, stoull skips the blanks
        // and stops before the unit, and 2048 * 1024 gives 2097152 bytes. The mark covers the
        // whole life of the process, earlier tests included, and does not fall when memory is
        // given back.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Threads of this process.
int threadCount() {
    // The task directory holds one entry per thread, the calling one included; the test on the
    // first character leaves out "." and "..". The result is 0 if the directory cannot be opened.
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Processes whose parent is this one, ended ones not yet reaped included.
int childCount() {
    int n = 0;
    const std::string self = std::to_string(getpid());
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            // Process directories are named by their number; other entries of /proc are skipped.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            // A process may vanish between the listing and this open. The stream then yields no
            // line and the process is not counted.
            std::ifstream status(std::string("/proc/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("PPid:", 0) == 0) {
                    // The value follows the label after a tab, as in "PPid:\t123", so the text
                    // from the first non-blank is compared with this process's own number. The
                    // comparison adds 1 or 0.
                    n += line.substr(line.find_first_not_of(" \t", 5)) == self;
                    break;
                }
            }
        }
        closedir(dir);
    }
    return n;
}

// Keeps one other core busy while it lives.
struct BusyNeighbour : test::BusyThreads {
    BusyNeighbour() : BusyThreads(1) {}
};

// Gives each test its own host with the group "healthy" already loaded. GoogleTest builds a new
// fixture for every test, so the healthy count starts again at 1 each time, whatever the order of
// the tests.
class RuleRuntimeLimits : public ::testing::Test {
protected:
    // An empty list of directories, in contrast to the test that passes a temporary directory
    // holding a replacement runtime script.
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    LogCapture log;  // keeps the many exception lines out of the output

    // The counter n lives in the rule's closure inside the engine. It shows whether the engine has
    // lived on since the last tick: a rule loaded again into a fresh engine starts over at "tick
    // 1".
    void SetUp() override {
        runtime.load("healthy", R"((r) => {
            let n = 0;
            r.register("tickEvent", "count", (e, h) => h.log("tick " + (++n)));
        })");
    }
    // The healthy group still answers, and counts on from where it was.
    void expectHealthyTick(int n) {
        // The number must match exactly, so a test has to count each healthy tick it causes, and
        // it cannot use this after an engine was replaced in mid-count.
        EXPECT_EQ(reasons(runtime.dispatch(event("tickEvent", "healthy"))), std::vector<std::string>{"tick " + std::to_string(n)});
    }
};

// Dispatches the same endless handler 24 times. After each stop the healthy group must go on
// counting without a gap, which it can do only if the engine was interrupted and not replaced.
TEST_F(RuleRuntimeLimits, RunawayHandlerIsStoppedEveryTimeInARow) {
    BusyNeighbour busy;
    runtime.load("spin", R"((r) => {
        r.register("tickEvent", "forever", () => { for (;;) {} });
        r.register("focusEvent", "fine", (e, h) => h.log("alive"));
    })");
    for (int i = 1; i <= 24; ++i) {
        SCOPED_TRACE(i);
        Error stopped = failureWithinBound([&] { runtime.dispatch(event("tickEvent", "spin")); });
        // The flag and the text are checked separately, because a rule can throw the very same
        // text; only the flag tells a real stop from such a throw.
        EXPECT_TRUE(stopped.stoppedByTimeLimit());
        EXPECT_EQ(stopped, Error::dispatchFailed(std::string(kRuleScriptTimeLimitMessage)));
        expectHealthyTick(i);
        // The group that was just stopped stays loaded, and its other handler still runs.
        EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "spin"))), std::vector<std::string>{"alive"});
    }
}

// Built-ins that run long inside one call never reach the engine's own
// limit check: the call still returns within the bound, as stopped, every
// time, and the rules loaded beside it answer again from the next call on.
TEST_F(RuleRuntimeLimits, LongBuiltInCallsReturnWithinTheBoundEveryTime) {
    // The engine process's own call limit plus 400 ms for killing it and reporting back. The
    // healthy call after a kill is held to the same bound, although it has to start an engine
    // first.
    const auto callBound = std::chrono::milliseconds(kRuleEngineCallLimitMilliseconds + 400);
    struct Case {
        const char* name;
        // Pasted between brackets and joined to a string for the handler, and used as a plain
        // statement for the load. It has no loop of its own: the time goes into the built-ins it
        // calls.
        const char* work;  // an expression that runs long inside built-ins
    } cases[] = {
        {"huge string repeat", "'x'.repeat(2 ** 31 - 2).length"},
        {"sort of 64 M elements", "new Array(2 ** 26).fill(7).sort().length"},
        {"join of 64 M elements", "new Array(2 ** 26).fill(1).join('').length"},
    };
    // Warms the engine up with ordinary calls, so the engine is running before the threads are
    // counted.
    for (int i = 1; i <= 50; ++i) expectHealthyTick(i);
    BusyNeighbour busy;
    // Taken after the busy neighbour has started, so its thread is part of the baseline and is not
    // mistaken for a leak.
    const int threadsBefore = threadCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.load("slow", std::string("(r) => { r.register('tickEvent', 'h', (e, h) => h.log('' + (") + c.work +
                                 "))); r.register('focusEvent', 'h', (e, h) => h.log('fine')); }");
        // Four kills in a row for each case, with working calls in between, so each round starts
        // from a replaced engine and not from the one that was warmed up.
        for (int i = 0; i < 4; ++i) {
            auto start = Clock::now();
            // Uses the plain helper instead of failureWithinBound, since the time is held against
            // callBound here.
            Error e = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "slow")); });
            EXPECT_LT(Clock::now() - start, callBound) << e.what();
            // The kind follows from the call that was made, not from the limit that stopped it;
            // the same expression in a load gives compileFailed further down.
            EXPECT_EQ(e.kind, Error::Kind::dispatchFailed);
            // Whichever bound comes first on this machine.
            EXPECT_TRUE(e.stoppedByTimeLimit() || e.message == kRuleScriptMemoryLimitMessage) << e.what();
            // The next calls start a fresh engine with both groups loaded again.
            start = Clock::now();
            // Timed as well, because this call carries the cost of the new engine and of loading
            // the groups into it.
            DispatchResult healthy = runtime.dispatch(event("tickEvent", "healthy"));
            EXPECT_LT(Clock::now() - start, callBound);
            // Fatal, since the next line reads the first decision.
            ASSERT_EQ(healthy.decisions.size(), 1u);
            // rfind with position 0 tests for a prefix. The number is left open because the count
            // began anew with the fresh engine, so expectHealthyTick would not fit here.
            EXPECT_EQ(healthy.decisions[0].reason.rfind("tick ", 0), 0u);
            EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "slow"))), std::vector<std::string>{"fine"});
            // Killed engines end (a big one may take a moment to give its
            // memory back); they never pile up, nor do threads here.
            EXPECT_LE(RuleEngineProcess::endingCount(), kRuleEngineMaximumEnding);
            // At most one live engine, plus the killed ones that have not been reaped yet.
            EXPECT_LE(childCount(), 1 + kRuleEngineMaximumEnding);
            EXPECT_LE(threadCount(), threadsBefore);
        }
        runtime.unload("slow");
    }
    // Loads too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        // The expression runs in the rule's body, so the limit strikes during load.
        Error e = test::ruleHostErrorOf([&] { runtime.load("slowload", std::string("(r) => { ") + c.work + "; }"); });
        EXPECT_LT(Clock::now() - start, callBound) << e.what();
        EXPECT_EQ(e.kind, Error::Kind::compileFailed);
        EXPECT_TRUE(e.stoppedByTimeLimit() || e.message == kRuleScriptMemoryLimitMessage) << e.what();
        // A load that got the engine killed must not take the healthy group with it: the next call
        // brings that group back.
        EXPECT_EQ(runtime.dispatch(event("tickEvent", "healthy")).decisions.size(), 1u);
    }
    // Polls for up to 10 seconds, since killed engines end on their own time. One child may
    // remain, the host's current engine; the checks after the loop decide, not the loop itself.
    auto until = Clock::now() + std::chrono::seconds(10);
    while ((RuleEngineProcess::endingCount() > 0 || childCount() > 1) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(RuleEngineProcess::endingCount(), 0);
    EXPECT_EQ(childCount(), 1);
    // Measures this process, not its engines: the huge strings and arrays must never have been
    // built on the host's side.
    EXPECT_LT(peakResidentBytes(), size_t{512} << 20);
}

// An engine that grows past its memory bound inside a built-in ends itself
// at once, every time, and says so; here with a bound small enough to reach
// well before the time limit.
TEST(RuleEngineMemoryBound, AnEngineThatGrowsPastItsBoundEndsAtTheMemoryLimit) {
    LogCapture log;
    BusyNeighbour busy;
    const auto callBound = std::chrono::milliseconds(kRuleEngineCallLimitMilliseconds + 400);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Passes null for the failure reason and a bound of 48 MiB. The engine is used directly,
        // without a host, so nothing replaces it after it ends.
        auto engine = RuleEngineProcess::start(nullptr, size_t{48} << 20);
        ASSERT_TRUE(engine);
        // Ordinary work must not set off the bound: 65536 doubles of 8 bytes are 512 KiB, and 20
        // such arrays come to 10 MiB even if none of them is freed.
        for (int k = 0; k < 20; ++k) ASSERT_EQ(engine->evaluate("new Float64Array(1 << 16).fill(1).length", true).valueText, "65536");
        auto start = Clock::now();
        // 2 ** 28 doubles would need 2 GiB, far past the 48 MiB. Filling them with a non-zero
        // value makes the memory really grow page by page, inside a single built-in call.
        auto outcome = engine->evaluate("new Float64Array(2 ** 28).fill(1.5).length", true);
        EXPECT_LT(Clock::now() - start, callBound);
        // The stop has to be named as the memory limit, so a time limit stop fails here, unlike in
        // the tests that accept whichever comes first.
        EXPECT_EQ(outcome.stop, RuleScriptContext::Stop::memoryLimit);
        EXPECT_EQ(RuleScriptContext::failureMessage(outcome), kRuleScriptMemoryLimitMessage);
        EXPECT_FALSE(engine->alive());
        // The object outlives its process. A further call on it reports the engine as lost instead
        // of giving a value.
        EXPECT_TRUE(engine->evaluate("1", true).lost);
    }
    EXPECT_LT(peakResidentBytes(), size_t{512} << 20);
}

// Where the kernel holds the engine too, an engine never holds much more
// than its bound, however fast a built-in grows, with every core busy: its
// peak as the kernel recorded it, against its size when ready. (The
// kernel's own stop is shown in the memory cage's tests.)
TEST(RuleEngineMemoryBound, WhereTheKernelHoldsTheEngineItsPeakStaysAtTheBound) {
    // Tries out whether a cage can be made and drops it at once. Where that fails the kernel
    // cannot hold the engine, so the peak checked below would not be bounded in this way.
    if (!MemoryCage::make()) GTEST_SKIP() << "no memory cgroup can be made here";
    LogCapture log;
    test::BusyThreads busy(test::BusyThreads::everyCore());
    constexpr size_t kBound = size_t{48} << 20;
    // Three ways to grow inside built-ins: a typed array, a single string, and an array that is
    // then joined into a string.
    const char* growers[] = {
        "new Float64Array(2 ** 28).fill(1.5).length",
        "'x'.repeat(2 ** 30).length",
        "new Array(2 ** 26).fill(1).join('').length",
    };
    // The largest resident size of any engine before its work began; it is the base to which the
    // bound is added at the end.
    size_t largestReady = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char* grower : growers) {
            SCOPED_TRACE(grower);
            auto engine = RuleEngineProcess::start(nullptr, kBound);
            ASSERT_TRUE(engine);
            // Read after the engine has started and before it is given any work, so it shows the
            // size when ready.
            std::ifstream statm("/proc/" + std::to_string(engine->pid()) + "/statm");
            size_t size = 0, pages = 0;
            // The first field of statm is the total virtual size, the second the resident pages.
            // Only the second is used: 10,000 pages of 4096 bytes, for example, make 40,960,000
            // bytes.
            statm >> size >> pages;
            largestReady = std::max(largestReady, pages * size_t(::sysconf(_SC_PAGESIZE)));
            const auto outcome = engine->evaluate(grower, true);
            // Either limit will do, as busy cores may slow the growth until time runs out first.
            // What matters here is the peak, not the name of the stop.
            EXPECT_TRUE(outcome.stop == RuleScriptContext::Stop::memoryLimit ||
                        outcome.stop == RuleScriptContext::Stop::timeLimit);
            EXPECT_FALSE(engine->alive());
        }
    }
    // RUSAGE_CHILDREN covers children that have ended and been waited for. Its ru_maxrss is the
    // peak of the largest one, not a sum over them.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    // Linux gives ru_maxrss in KiB, hence the factor. With a ready size of 30 MiB the peak may
    // reach 30 + 48 + 8 = 86 MiB; the 8 MiB are slack for what is touched before the engine is
    // held.
    EXPECT_LE(size_t(children.ru_maxrss) * 1024, largestReady + kBound + (size_t{8} << 20));
}

// A process that traces another, so that when the traced one is killed it
// stays unreaped by its parent until this tracer ends.
class Tracer {
public:
    // Forks a helper that attaches to `traced` and reports over a pipe. The constructor blocks
    // until that report arrives, so attached() is final once it returns and the engine can be
    // killed right after.
    explicit Tracer(pid_t traced) {
        int ready[2];
        // Leaves pid_ at -1 and attached_ false, so the destructor has nothing to do.
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        // The child never leaves this branch, so no test code runs a second time in the copy of
        // the process.
        if (pid_ == 0) {
            ::close(ready[0]);
            // PTRACE_SEIZE attaches without stopping the traced process, so the engine can still
            // answer calls while it is traced.
            char ok = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            // The tracing lasts as long as this process does, so it must not exit by itself.
            // pause() returns after a handled signal, hence the loop.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        // A failed fork is ruled out before the read, which would otherwise have no writer. The
        // parent has closed its own write end by now, so a child that dies without reporting gives
        // end of file instead of a wait without end.
        attached_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    // Killing the tracer lets the kernel hand the dead engine to its real parent for reaping. The
    // waitpid keeps the tracer itself from staying behind as a child.
    ~Tracer() {
        // The guard matters: kill() with -1 would signal every process this one is allowed to
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool attached() const { return attached_; }

private:
    // -1 while there is no helper, which is also what a failed fork leaves here.
    pid_t pid_ = -1;
    bool attached_ = false;
};

// Killed engines that cannot be reaped yet are bounded: past the bound no
// engine starts and the host says why; once they end, engines start again.
TEST(RuleEngineEnding, NoEngineStartsWhileTooManyKilledOnesHaveNotEnded) {
    // Fills the quota of killed but unreaped engines by tracing each of them, checks that new
    // engines are refused, then lets the tracers go and checks that the host recovers. The host's
    // own engine is killed first, because a live one would go on serving calls and never meet the
    // refusal.
    LogCapture log;
    CustomJavaScriptPolicyRuntime host{std::vector<std::filesystem::path>{}};
    const std::string rule = "(r) => { r.register('tickEvent', 'h', (e, h) => h.log('ok')); }";
    // A long built-in gets the host's engine killed, so its next call needs a new one.
    host.load("slow", "(r) => { r.register('focusEvent', 'h', (e, h) => h.log('' + 'x'.repeat(2 ** 31 - 2).length)); }");
    // Killed engines end within moments; a big one may take longer on a busy machine.
    const auto awaitNoneEnding = [] {
        // Only waits, for at most 10 seconds, and reports nothing; each use is followed by an
        // assertion on the count.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (RuleEngineProcess::endingCount() > 0 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // The count belongs to the whole process, so engines left over from an earlier test would
    // spoil the exact numbers below.
    ASSERT_EQ(RuleEngineProcess::endingCount(), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A new name in each round, so the successful load at the end cannot be owed to a rule
        // loaded in an earlier round.
        const std::string group = "g" + std::to_string(round);
        // Whichever bound comes first on this machine: either one kills the engine.
        const Error stopped = failureWithinBound([&] { host.dispatch(event("focusEvent", "slow")); });
        EXPECT_TRUE(stopped.stoppedByTimeLimit() || stopped.message == kRuleScriptMemoryLimitMessage) << stopped.what();
        awaitNoneEnding();
        ASSERT_EQ(RuleEngineProcess::endingCount(), 0);
        // Held through pointers because a Tracer must not be copied: the destructor of the copy
        // would kill the helper as well. Growing the vector moves only the pointers.
        std::vector<std::unique_ptr<Tracer>> tracers;
        for (int i = 0; i < kRuleEngineMaximumEnding; ++i) {
            // Started directly and not through the host, so the test decides when each engine is
            // killed.
            auto engine = RuleEngineProcess::start();
            ASSERT_TRUE(engine);
            tracers.push_back(std::make_unique<Tracer>(engine->pid()));
            if (!tracers.back()->attached()) GTEST_SKIP() << "cannot trace a rule engine here";
            // Shows that tracing has not stopped the engine, so what follows is the killing of a
            // working one.
            EXPECT_EQ(engine->evaluate("6 * 7", true).valueText, "42");
            engine.reset();  // killed, left unreaped by its tracer
            // Fails if the engine was reaped in spite of its tracer; the quota would then never
            // fill.
            EXPECT_EQ(RuleEngineProcess::endingCount(), i + 1);
        }
        for (int i = 0; i < 3; ++i) {
            // Set back in each turn, so the reason checked below comes from this very call.
            RuleEngineProcess::StartFailure why = RuleEngineProcess::StartFailure::none;
            EXPECT_FALSE(RuleEngineProcess::start(&why));
            EXPECT_EQ(why, RuleEngineProcess::StartFailure::tooManyEnding);
            Error e = failureWithinBound([&] { host.load(group, rule); });
            // The kind still says which call failed, while the text gives the cause, the same for
            // load and dispatch.
            EXPECT_EQ(e.kind, Error::Kind::compileFailed);
            EXPECT_EQ(e.message, kRuleEngineBusyMessage);
            // The group "slow" has no tickEvent handler, so the error can come only from the
            // missing engine and not from a rule.
            e = failureWithinBound([&] { host.dispatch(event("tickEvent", "slow")); });
            EXPECT_EQ(e.kind, Error::Kind::dispatchFailed);
            EXPECT_EQ(e.message, kRuleEngineBusyMessage);
        }
        // The refused attempts must not have added to the count, nor waited for it to fall.
        EXPECT_EQ(RuleEngineProcess::endingCount(), kRuleEngineMaximumEnding);
        // Ends the tracers, after which the killed engines can be reaped.
        tracers.clear();
        awaitNoneEnding();
        ASSERT_EQ(RuleEngineProcess::endingCount(), 0);
        // The same name and rule that were refused a moment ago; the refusal has left nothing
        // behind that stands in the way.
        host.load(group, rule);
        EXPECT_EQ(reasons(host.dispatch(event("tickEvent", group))), std::vector<std::string>{"ok"});
    }
}

// The runaway tick numbers are 301 to 312, so kinds 1, 2 and 0 take turns and each comes four
// times. A stop must not be catchable: two of the loops would otherwise go on from their catch or
// finally.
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
    // Fatal, because the calls below count on the script's counter standing at exactly 300.
    for (int i = 1; i <= 300; ++i) ASSERT_EQ(reasons(runtime.dispatch(event("tickEvent", "late"))), std::vector<std::string>{"ok"});
    for (int i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        // The counter lives in the engine. Were the engine replaced after a stop, the handler
        // would be back at tick 1 and answer normally, and the call would fail here as succeeded.
        EXPECT_TRUE(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "late")); }).stoppedByTimeLimit());
        expectHealthyTick(i);
    }
}

// Runaways hidden in places the host itself touches: the thrown value's
// text, the answer's conversion, work queued for after the call.
TEST_F(RuleRuntimeLimits, RunawaysOutsideTheHandlerBodyAreStoppedToo) {
    struct Case {
        const char* name;
        // Pasted in as the handler argument of register(). None of these handlers loops in its own
        // statements; the loop starts when the host reads the error, encodes the answer or runs
        // the queued callbacks.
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
        // Twice, so that the first stop is shown not to have left the guard switched off for the
        // same path.
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "bad")); }).stoppedByTimeLimit());
        }
        runtime.unload("bad");
    }
    // The first healthy tick of this test, hence 1: the runaways above were dispatched to "bad"
    // alone.
    expectHealthyTick(1);
}

TEST_F(RuleRuntimeLimits, LoadsThatRunAwayFailAsStopped) {
    // Four moments at which a load can run away: while the source is evaluated, in the rule's
    // body, in a queued callback, and while the thrown value is turned into text.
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
            // The text is that of a stopped dispatch, but the kind is the load's.
            EXPECT_EQ(stopped, Error::compileFailed(std::string(kRuleScriptTimeLimitMessage)));
        }
    }
    expectHealthyTick(1);
    // Loading still works after eight stopped loads, and the count of 1 covers this rule's own
    // handler, not the one registered late by "bad".
    EXPECT_EQ(runtime.load("after", "(r) => { r.register('tickEvent', 'h', () => {}); }").handlers, 1);
}

// A stop has to be known from what the host did, not from the wording of a message, since a rule
// can throw any string it likes.
TEST_F(RuleRuntimeLimits, AThrownValueIsNeverTakenForTheTimeLimit) {
    const char* terminated = "JavaScript execution terminated.";
    runtime.load("liar", std::string("(r) => { r.register('tickEvent', 'h', () => { throw '") + terminated + "'; }); }");
    Error thrown = test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "liar")); });
    // The rule's text passes through unchanged, as with any other thrown string.
    EXPECT_EQ(thrown, Error::dispatchFailed(terminated));
    EXPECT_FALSE(thrown.stoppedByTimeLimit());
    Error atLoad = test::ruleHostErrorOf([&] { runtime.load("liar2", std::string("(r) => { throw '") + terminated + "'; }"); });
    EXPECT_EQ(atLoad, Error::compileFailed(terminated));
    EXPECT_FALSE(atLoad.stoppedByTimeLimit());
    // Nor the host's own stop message.
    Error mimic = test::ruleHostErrorOf([&] {
        // The message is turned into a quoted JavaScript literal, so it can stand in the source
        // whatever characters it holds.
        runtime.load("liar3", "(r) => { throw " + CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(kRuleScriptTimeLimitMessage) + "; }");
    });
    // This error compares equal to that of a load really stopped by the time limit, so equality
    // cannot tell the two apart; the flag on the next line does.
    EXPECT_EQ(mimic, Error::compileFailed(std::string(kRuleScriptTimeLimitMessage)));
    EXPECT_FALSE(mimic.stoppedByTimeLimit());
}

// Covers an inner NUL, a text that is nothing but a NUL, characters of two and four UTF-8 bytes,
// and a surrogate without its partner. Each is thrown from a handler and again during load.
TEST_F(RuleRuntimeLimits, ExceptionMessagesKeepEveryCharacter) {
    struct Case {
        const char* thrown;  // script expression
        // The lengths 19 and 1 are given because a plain C string would end at the NUL and the
        // comparison would expect too little.
        std::string message;
    } cases[] = {
        {"new Error('before\\u0000after')", std::string("Error: before\0after", 19)},
        {"'\\u0000'", std::string("\0", 1)},
        {"'caf\\u00e9 \\ud83d\\ude00'", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"'lone \\ud800'", "lone \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thrown);
        // Loads over the rule of the previous case under the same name, so the new throw has to be
        // the one reported.
        runtime.load("g", std::string("(r) => { r.register('tickEvent', 'h', () => { throw ") + c.thrown + "; }); }");
        EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "g")); }).message, c.message);
        EXPECT_EQ(test::ruleHostErrorOf([&] { runtime.load("l", std::string("(r) => { throw ") + c.thrown + "; }"); }).message,
                  c.message);
    }
}

// Were the module available, the handler would loop and end as a time limit stop. The
// ReferenceError shows that it failed at the name, before the bytes were looked at.
TEST_F(RuleRuntimeLimits, WebAssemblyIsNotThere) {
    // A module whose export loops forever.
    runtime.load("wasm", R"((r) => {
        r.register("tickEvent", "h", (e, h) => {
            h.log(typeof WebAssembly);
            const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 4, 1, 96, 0, 0, 3, 2, 1, 0, 7, 5, 1, 1, 102, 0, 0,
                                          10, 9, 1, 7, 0, 3, 64, 12, 0, 11, 11]);
            new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f();
        });
        r.register("focusEvent", "h", (e, h) => h.log(typeof WebAssembly));
    })");
    for (int i = 0; i < 3; ++i) {
        Error e = failureWithinBound([&] { runtime.dispatch(event("tickEvent", "wasm")); });
        EXPECT_FALSE(e.stoppedByTimeLimit());
        EXPECT_NE(e.message.find("ReferenceError"), std::string::npos) << e.message;
    }
    // A separate handler without the failing line, because the decisions of a failed dispatch are
    // not returned.
    EXPECT_EQ(reasons(runtime.dispatch(event("focusEvent", "wasm"))), std::vector<std::string>{"undefined"});
}

TEST_F(RuleRuntimeLimits, RulesThatAllocateWithoutEndAreStoppedAndTheMemoryComesBack) {
    BusyNeighbour busy;
    // Memory is taken in different forms: plain arrays, strings, a map of small objects, and typed
    // arrays of 1 MiB each (1 << 17 doubles). The last one hangs its array on globalThis, so what
    // it took outlives the handler's own variables.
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
        // Repeated so that memory kept from one stopped call to the next would add up and show.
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
    // The largest size this process ever reached over the 20 runaway dispatches, 1 GiB at most.
    EXPECT_LT(peakResidentBytes(), size_t{1} << 30);
}

TEST_F(RuleRuntimeLimits, OversizedAnswersFailBeforeTheyAreDecoded) {
    const Error tooLong = Error::dispatchFailed("RangeError: The answer is longer than the limit of 1048576 bytes.");
    // The first handler goes over by one huge text and the second by sheer number: 200,000 texts
    // of 10 to 15 characters, 2,888,890 in all. The third stays well under the limit with 11,890.
    runtime.load("flood", R"((r) => {
        r.register("tickEvent", "long", (e, h) => { h.log("x".repeat(1 << 20)); h.log("more"); });
        r.register("manyEvent", "many", (e, h) => { for (let i = 0; i < 200000; i++) h.log("decision " + i); });
        r.register("focusEvent", "h", (e, h) => { for (let i = 0; i < 1000; i++) h.log("decision " + i); });
    })");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "flood")); }), tooLong);
        // Making 200,000 decisions may itself reach the time limit on a busy machine.
        Error many = failureWithinBound([&] { runtime.dispatch(event("manyEvent", "flood")); });
        // Both outcomes are failures within the bound; which one comes depends on whether the loop
        // finishes in time.
        EXPECT_TRUE(many == tooLong || many.stoppedByTimeLimit()) << many.what();
    }
    EXPECT_EQ(runtime.dispatch(event("focusEvent", "flood")).decisions.size(), 1000u);
    // The rule's function gets the host helpers as its second argument, so it can log, and
    // overfill the answer, while still loading.
    EXPECT_EQ(failureWithinBound([&] { runtime.load("loud", "(r, h) => { h.log('x'.repeat(1 << 20)); }"); }),
              Error::compileFailed(tooLong.message));
    expectHealthyTick(1);
}

TEST(RuleRuntimeAnswerLimit, TheHostRefusesAnOversizedAnswerOfAReplacementRuntime) {
    // Declared before the host, so the directory is removed only after the host is gone.
    test::TempDir temp;
    std::filesystem::path dir = temp.path() / "hushwallSuite_HushwallCore.bundle" / "Resources";
    std::filesystem::create_directories(dir);
    // Both answers would parse as valid JSON of the expected shape; the padding alone makes them
    // too long.
    std::ofstream(dir / "custom-rule-runtime.js") << R"(const HushwallRuntime = {
        load() { return '{"handlers": 0, "pad": "' + "x".repeat(1 << 20) + '"}'; },
        unload() {},
        dispatch() { return '{"decisions": [], "pad": "' + "\u00e9".repeat(600000) + '"}'; },
    };)";
    CustomJavaScriptPolicyRuntime runtime({temp.path()});
    for (int i = 0; i < 3; ++i) {
        // A runtime script that sets no limit of its own is still held to one. The host gives its
        // generic error, as it has no text from the script to pass on.
        EXPECT_EQ(failureWithinBound([&] { runtime.load("g", "(r) => {}"); }), Error::invalidResult());
        // 600,000 characters, but 1.2 MB of UTF-8.
        EXPECT_EQ(failureWithinBound([&] { runtime.dispatch(event("tickEvent", "g")); }), Error::invalidResult());
    }
}

// A rule that replaces a built-in must not see another group's events,
// handlers or results through the host's or the runtime's own calls.
TEST_F(RuleRuntimeLimits, PatchedBuiltInsDoNotReachOtherGroups) {
    struct Case {
        const char* name;
        // Runs inside the spy's function. Wrappers store into `seen` by index, which spares them a
        // call to a push that may itself be patched; planted code calls note(), which touches no
        // array at all.
        const char* patch;  // records into `seen`, keeps the original behaviour
    } cases[] = {
        {"JSON.parse", "const p = JSON.parse; JSON.parse = function (t, r) { seen[seen.length] = t; return p(t, r); };"},
        {"Map.prototype.get",
         "const g = Map.prototype.get; Map.prototype.get = function (k) { seen[seen.length] = this; return g.call(this, k); };"},
        {"Map.prototype.set",
         "const s = Map.prototype.set; Map.prototype.set = function (k, v) { seen[seen.length] = v; return s.call(this, k, v); };"},
        {"array iteration",
         "const it = Array.prototype[Symbol.iterator]; Array.prototype[Symbol.iterator] = function () { seen[seen.length] = this; return it.call(this); };"},
        {"Array.prototype.push",
         "const p = Array.prototype.push; Array.prototype.push = function (...a) { seen[seen.length] = this; return p.apply(this, a); };"},
        {"Array.prototype.slice",
         "const s = Array.prototype.slice; Array.prototype.slice = function (...a) { seen[seen.length] = this; return s.apply(this, a); };"},
        {"Array.prototype.sort",
         "const s = Array.prototype.sort; Array.prototype.sort = function (f) { seen[seen.length] = this; return s.call(this, f); };"},
        {"Object.assign", "const a = Object.assign; Object.assign = function (...x) { seen[seen.length] = x; return a(...x); };"},
        {"Date.prototype.getHours",
         "const d = Date.prototype.getHours; Date.prototype.getHours = function () { seen[seen.length] = this; return d.call(this); };"},
        // Code planted on shared prototypes, run by a plain read, write or
        // encoding of another group's objects.
        {"toJSON on Object.prototype", "Object.prototype.toJSON = function () { note(this); return this; };"},
        {"toJSON getter on Object.prototype",
         "Object.defineProperty(Object.prototype, 'toJSON', { get() { note(this); }, configurable: true });"},
        {"toJSON on Array.prototype", "Array.prototype.toJSON = function () { note(this); return this; };"},
        {"getters and setters on Object.prototype",
         "for (const k of ['type', 'groupID', 'now', 'data', 'target', 'isBrowser', 'appId', 'priority', '__decisions',"
         " '__intents', 'close', 'block', 'allow', 'shieldMessage', 'title', 'timerId', 'tags', 'get', 'value'])"
         " Object.defineProperty(Object.prototype, k, { get() { note(this); }, set(v) { note(this);"
         " Object.defineProperty(this, k, { value: v, writable: true, enumerable: true, configurable: true }); },"
         " configurable: true });"},
        {"index setters on Array.prototype",
         "for (let i = 0; i < 32; i++) Object.defineProperty(Array.prototype, i, { get() { note(this); }, set(v) { note(this);"
         " Object.defineProperty(this, i, { value: v, writable: true, enumerable: true, configurable: true }); },"
         " configurable: true });"},
        {"array species", "function S(n) { note(this); return new Array(n); } const C = function () {}; C[Symbol.species] = S;"
         " Object.defineProperty(Array.prototype, 'constructor', { value: C, configurable: true, writable: true });"},
        {"Date.prototype.toJSON", "Date.prototype.toJSON = function () { note(this); return 'spied'; };"
         " Date.prototype.toISOString = function () { note(this); return 'spied'; };"},
        // Code planted where the text of another group's values is looked up.
        {"toString on Object.prototype",
         "const t = Object.prototype.toString; Object.prototype.toString = function () { note(this); return t.call(this); };"},
        {"valueOf and Symbol.toPrimitive on Object.prototype",
         "Object.prototype.valueOf = function () { note(this); return this; };"
         " Object.defineProperty(Object.prototype, Symbol.toPrimitive, { value: function () { note(this); return 'spied'; },"
         " configurable: true, writable: true });"},
        {"Symbol.toStringTag getter on Object.prototype",
         "Object.defineProperty(Object.prototype, Symbol.toStringTag, { get() { note(this); }, configurable: true });"},
        {"join and toString on Array.prototype",
         "const j = Array.prototype.join; Array.prototype.join = function (s) { note(this); return j.call(this, s); };"
         " Array.prototype.toString = function () { note(this); return j.call(this); };"},
        {"name and message getters on Error.prototype",
         "Object.defineProperty(Error.prototype, 'name', { get() { note(this); return 'Error'; }, configurable: true });"
         " Object.defineProperty(Error.prototype, 'message', { get() { note(this); return ''; }, configurable: true });"
         " Error.prototype.toString = function () { note(this); return 'spied'; };"},
        {"Date and RegExp texts",
         "Date.prototype.toString = function () { note(this); return 'spied'; };"
         " for (const k of ['source', 'flags', 'global', 'ignoreCase'])"
         " Object.defineProperty(RegExp.prototype, k, { get() { note(this); return ''; }, configurable: true });"
         " RegExp.prototype.toString = function () { note(this); return 'spied'; };"},
    };
    // One rule with many kinds of value: a helper reading the clock, a block, an overlay text,
    // objects, nested arrays, an error, a date, a pattern, and a deep chain hung on the intent.
    // The handler "d" needs the block of "a" to have run, or __intents[0] would not exist; the
    // priorities 1 and -2 see to that.
    const char* victimRule = R"((r) => {
        r.register("tickEvent", "a", (e, h) => { h.log("hour " + h.time.hour()); e.block(); }, { priority: 1 });
        r.register("tickEvent", "b", (e, h) => h.overlay.show({ message: "secret" }));
        r.register("tickEvent", "c", (e, h) => {
            const values = [{ s: 1 }, ["x", { s: 2 }, [3, null]], new Error("boom"), new Date(0), /a+/gi];
            for (let i = 0; i < values.length; i++) h.log(values[i]);
            e.allow({ s: 3 });
        }, { priority: -1 });
        // An answer deeper than the encoder's first slots.
        r.register("tickEvent", "d", (e) => {
            let nested = { s: 4 };
            for (let i = 0; i < 12; i++) nested = { inner: nested };
            e.__intents[0].nested = nested;
        }, { priority: -2 });
    })";
    // What the victim's answer says without any patch.
    std::vector<std::string> expected;
    {
        // The reference is taken from a real run, so texts that are not spelled out below, such as
        // that of the Date, can still be compared.
        CustomJavaScriptPolicyRuntime clean{std::vector<std::filesystem::path>{}};
        clean.load("victim", victimRule);
        expected = reasons(clean.dispatch(event("tickEvent", "victim")));
        ASSERT_EQ(expected.size(), 8u);
        // hour() gives 0 for midnight UTC. The array ["x", { s: 2 }, [3, null]] becomes "x,[object
        // Object],3,", where the last comma comes from the null inside the inner array.
        EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 5),
                  (std::vector<std::string>{"hour 0", "secret", "[object Object]", "x,[object Object],3,", "Error: boom"}));
        EXPECT_EQ(expected[6], "/a+/gi");
        EXPECT_EQ(expected[7], "[object Object]");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CustomJavaScriptPolicyRuntime fresh{std::vector<std::filesystem::path>{}};
        // Order matters: the patch is applied while the spy loads, before the victim's load and
        // dispatch, so it could catch the registration of handlers as well as the event and the
        // answer.
        fresh.load("spy", std::string("(r) => { const seen = []; let count = 0; const note = () => { count++; }; ") +
                              c.patch + " r.register('report', 'h', (e, h) => h.log('seen ' + (seen.length + count))); }");
        fresh.load("victim", victimRule);
        DispatchResult victim = fresh.dispatch(event("tickEvent", "victim"));
        // Catches interference, where the next checks catch spying: the answer must be the same as
        // without a patch.
        EXPECT_EQ(reasons(victim), expected);
        ASSERT_EQ(victim.intents.size(), 1u);
        EXPECT_EQ(victim.intents[0].target, "com.example.app");
        // Anything other than "seen 0" means that a patched built-in or planted accessor ran for
        // host or runtime work, the delivery of this report included.
        EXPECT_EQ(reasons(fresh.dispatch(event("report", "spy"))), std::vector<std::string>{"seen 0"});
    }
}

// The texts the runtime makes of a rule's values are String()'s, own
// conversion methods included.
TEST_F(RuleRuntimeLimits, ValuesBecomeTheTextStringGives) {
    // String() is taken as the reference inside the script itself, and each value is logged right
    // after its expected text. Among the harder ones: { toString: 5 } has no usable conversion and
    // throws, an object whose toString returns an object falls back to valueOf and gives "7", and
    // the cyclic array gives "1,".
    runtime.load("texts", R"((r) => {
        r.register("tickEvent", "h", (e, h) => {
            const cycle = [1];
            cycle.push(cycle);
            class Sub extends Error {}
            class Own { toString() { return "class"; } }
            const values = [
                { a: 1 }, Object.create(null), [1, [2, [3]], null, undefined, "x"], cycle, new Error("boom"),
                new TypeError("t"), Object.assign(new Error("m"), { name: "Custom" }), new Sub("sub"),
                Object.assign(new Error(""), { name: "" }), new Date(0), new Date(NaN), /a+/gi, new RegExp(""),
                new String("s"), new Number(4.5), new Boolean(false), function f(a) { return a; }, class K {},
                new Map(), new Uint8Array(2), Promise.resolve(), { toString() { return "own"; } }, { toString: 5 },
                { toString() { return {}; }, valueOf() { return 7; } }, { [Symbol.toPrimitive]: (hint) => "as " + hint },
                { [Symbol.toStringTag]: "Tagged" }, new Own(), new (class extends Array {})(3), Object.create(new Own()),
                1.5, "text", Symbol("s"), 10n, true,
            ];
            for (const v of values) {
                let want;
                try { want = String(v); } catch (error) { want = "throws " + error.name; }
                h.log(want);
                try { h.log(v); } catch (error) { h.log("throws " + error.name); }
            }
        });
    })");
    std::vector<std::string> texts = reasons(runtime.dispatch(event("tickEvent", "texts")));
    ASSERT_EQ(texts.size(), 2u * 34);
    // Even indices hold what String() gave and odd ones what the host made, so i / 2 is the
    // value's place in the script's list.
    for (size_t i = 0; i < texts.size(); i += 2) EXPECT_EQ(texts[i + 1], texts[i]) << "value " << i / 2;
    EXPECT_EQ(texts[0], "[object Object]");
    // An object without a prototype has neither toString nor valueOf, so its conversion throws,
    // and the host's attempt must throw the same kind of error.
    EXPECT_EQ(texts[2], "throws TypeError");
}

// What an answer holds is encoded as before: own enumerable data, a rule's
// own toJSON, dates as ISO text, boxed values unwrapped, holes as null.
TEST_F(RuleRuntimeLimits, AnswersAreEncodedAsBefore) {
    // The first six pushes each test one encoding rule through the target field, and the log adds
    // characters that need care in JSON: U+2028, quotes and a NUL.
    runtime.load("shapes", R"((r) => {
        class Stamp { constructor(t) { this.t = t; } toJSON() { return "stamp " + this.t; } }
        const add = (e, target) => e.__intents.push({ kind: "window", action: "openApp", target: target });
        r.register("tickEvent", "h", (e, h) => {
            add(e, new Date(0));
            add(e, new Stamp(7));
            add(e, { toJSON: () => "own toJSON" });
            add(e, new String("boxed"));
            const intent = { kind: "window", action: "openApp", target: "hidden" };
            Object.defineProperty(intent, "target", { value: "not enumerable", enumerable: false });
            e.__intents.push(intent);
            e.__intents.push({ kind: "window", action: "openApp", get target() { return "own getter"; } });
            h.log("\u2028 \"quoted\" \u0000");
        });
    })");
    DispatchResult r = runtime.dispatch(event("tickEvent", "shapes"));
    std::vector<std::optional<std::string>> targets;
    for (const auto& i : r.intents) targets.push_back(i.target);
    // defineProperty turns the fifth target into a non-enumerable one, and neither its old value
    // "hidden" nor the new one may appear.
    EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{"1970-01-01T00:00:00.000Z", "stamp 7", "own toJSON",
                                                                "boxed", std::nullopt, "own getter"}));
    // 3 bytes for U+2028, 8 for the quoted word, 2 for the spaces and 1 for the NUL make 14.
    EXPECT_EQ(reasons(r), std::vector<std::string>{std::string("\xE2\x80\xA8 \"quoted\" \0", 14)});
    // Three answers that are hard to encode: an object that holds itself, a BigInt, for which JSON
    // has no form, and chains of 20 levels with or without a way back to the start.
    runtime.load("bad", R"((r) => {
        r.register("tickEvent", "cycle", (e) => { const a = { kind: "window", action: "x" }; a.self = a; e.__intents.push(a); });
        r.register("focusEvent", "big", (e) => { e.__intents.push({ kind: "window", action: "x", n: 1n }); });
        r.register("urlEvent", "deep", (e) => {
          const nest = (n, bottom) => (n === 0 ? bottom : { inner: nest(n - 1, bottom) });
          e.__intents.push({ kind: "window", action: "openApp", target: "deep", nested: nest(20, 1) });
          const looped = { kind: "window", action: "x" };
          if (e.data.loop === "yes") looped.nested = nest(20, looped);
          e.__intents.push(looped);
        });
    })");
    EXPECT_NE(test::ruleHostErrorOf([&] { runtime.dispatch(event("tickEvent", "bad")); }).message.find("TypeError"), std::string::npos);
    EXPECT_NE(test::ruleHostErrorOf([&] { runtime.dispatch(event("focusEvent", "bad")); }).message.find("TypeError"), std::string::npos);
    // Deeper than the encoder's first slots: a cycle is still found, and a
    // chain without one is encoded.
    CustomRuleEvent deep = event("urlEvent", "bad");
    // The deep chain alone is no error: both intents come through.
    EXPECT_EQ(runtime.dispatch(deep).intents.size(), 2u);
    // The handler reads this entry as e.data.loop and then ties the end of the second chain to its
    // own intent.
    deep.data["loop"] = "yes";
    EXPECT_NE(test::ruleHostErrorOf([&] { runtime.dispatch(deep); }).message.find("cyclic"), std::string::npos);
}

}  // namespace
}  // namespace hushwall
