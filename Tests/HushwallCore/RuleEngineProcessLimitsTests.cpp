// The rule engine process's own bounds, met again and again: an engine
// that grows past its memory bound ends at once (and where the kernel holds
// it too, its peak stays at the bound), and killed engines that have not
// ended yet are bounded in number.
#include "CustomJavaScriptPolicyRuntimeLimitsTesting.hpp"

namespace hushwall {
namespace {

using test::BusyNeighbour;
using test::Clock;
using test::Error;
using test::event;
using test::failureWithinBound;
using test::peakResidentBytes;
using test::reasons;

// An engine that grows past its memory bound inside a built-in ends itself
// at once, every time, and says so; here with a bound small enough to reach
// well before the time limit.
TEST(RuleEngineMemoryBound, AnEngineThatGrowsPastItsBoundEndsAtTheMemoryLimit) {
    LogCapture log;
    BusyNeighbour busy;
    const auto callBound = std::chrono::milliseconds(kRuleEngineCallLimitMilliseconds + 400);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto engine = RuleEngineProcess::start(nullptr, size_t{48} << 20);
        ASSERT_TRUE(engine);
        for (int k = 0; k < 20; ++k) ASSERT_EQ(engine->evaluate("new Float64Array(1 << 16).fill(1).length", true).valueText, "65536");
        auto start = Clock::now();
        auto outcome = engine->evaluate("new Float64Array(2 ** 28).fill(1.5).length", true);
        EXPECT_LT(Clock::now() - start, callBound);
        EXPECT_EQ(outcome.stop, RuleScriptContext::Stop::memoryLimit);
        EXPECT_EQ(RuleScriptContext::failureMessage(outcome), kRuleScriptMemoryLimitMessage);
        EXPECT_FALSE(engine->alive());
        EXPECT_TRUE(engine->evaluate("1", true).lost);
    }
    EXPECT_LT(peakResidentBytes(), size_t{512} << 20);
}

// Where the kernel holds the engine too, an engine never holds much more
// than its bound, however fast a built-in grows, with every core busy: its
// peak as the kernel recorded it, against its size when ready. (The
// kernel's own stop is shown in the memory cage's tests.)
TEST(RuleEngineMemoryBound, WhereTheKernelHoldsTheEngineItsPeakStaysAtTheBound) {
    if (!MemoryCage::make()) GTEST_SKIP() << "no memory cgroup can be made here";
    LogCapture log;
    test::BusyThreads busy(test::BusyThreads::everyCore());
    constexpr size_t kBound = size_t{48} << 20;
    const char* growers[] = {
        "new Float64Array(2 ** 28).fill(1.5).length",
        "'x'.repeat(2 ** 30).length",
        "new Array(2 ** 26).fill(1).join('').length",
    };
    size_t largestReady = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char* grower : growers) {
            SCOPED_TRACE(grower);
            auto engine = RuleEngineProcess::start(nullptr, kBound);
            ASSERT_TRUE(engine);
            std::ifstream statm("/proc/" + std::to_string(engine->pid()) + "/statm");
            size_t size = 0, pages = 0;
            statm >> size >> pages;
            largestReady = std::max(largestReady, pages * size_t(::sysconf(_SC_PAGESIZE)));
            const auto outcome = engine->evaluate(grower, true);
            EXPECT_TRUE(outcome.stop == RuleScriptContext::Stop::memoryLimit ||
                        outcome.stop == RuleScriptContext::Stop::timeLimit);
            EXPECT_FALSE(engine->alive());
        }
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LE(size_t(children.ru_maxrss) * 1024, largestReady + kBound + (size_t{8} << 20));
}

// A process that traces another, so that when the traced one is killed it
// stays unreaped by its parent until this tracer ends.
class Tracer {
public:
    explicit Tracer(pid_t traced) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            char ok = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        attached_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~Tracer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool attached() const { return attached_; }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

// Killed engines that cannot be reaped yet are bounded: past the bound no
// engine starts and the host says why; once they end, engines start again.
TEST(RuleEngineEnding, NoEngineStartsWhileTooManyKilledOnesHaveNotEnded) {
    LogCapture log;
    CustomJavaScriptPolicyRuntime host{std::vector<std::filesystem::path>{}};
    const std::string rule = "(r) => { r.register('tickEvent', 'h', (e, h) => h.log('ok')); }";
    // A long built-in gets the host's engine killed, so its next call needs a new one.
    host.load("slow", "(r) => { r.register('focusEvent', 'h', (e, h) => h.log('' + 'x'.repeat(2 ** 31 - 2).length)); }");
    // Killed engines end within moments; a big one may take longer on a busy machine.
    const auto awaitNoneEnding = [] {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (RuleEngineProcess::endingCount() > 0 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    ASSERT_EQ(RuleEngineProcess::endingCount(), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string group = "g" + std::to_string(round);
        // Whichever bound comes first on this machine: either one kills the engine.
        const Error stopped = failureWithinBound([&] { host.dispatch(event("focusEvent", "slow")); });
        EXPECT_TRUE(stopped.stoppedByTimeLimit() || stopped.message == kRuleScriptMemoryLimitMessage) << stopped.what();
        awaitNoneEnding();
        ASSERT_EQ(RuleEngineProcess::endingCount(), 0);
        std::vector<std::unique_ptr<Tracer>> tracers;
        for (int i = 0; i < kRuleEngineMaximumEnding; ++i) {
            auto engine = RuleEngineProcess::start();
            ASSERT_TRUE(engine);
            tracers.push_back(std::make_unique<Tracer>(engine->pid()));
            if (!tracers.back()->attached()) GTEST_SKIP() << "cannot trace a rule engine here";
            EXPECT_EQ(engine->evaluate("6 * 7", true).valueText, "42");
            engine.reset();  // killed, left unreaped by its tracer
            EXPECT_EQ(RuleEngineProcess::endingCount(), i + 1);
        }
        for (int i = 0; i < 3; ++i) {
            RuleEngineProcess::StartFailure why = RuleEngineProcess::StartFailure::none;
            EXPECT_FALSE(RuleEngineProcess::start(&why));
            EXPECT_EQ(why, RuleEngineProcess::StartFailure::tooManyEnding);
            Error e = failureWithinBound([&] { host.load(group, rule); });
            EXPECT_EQ(e.kind, Error::Kind::compileFailed);
            EXPECT_EQ(e.message, kRuleEngineBusyMessage);
            e = failureWithinBound([&] { host.dispatch(event("tickEvent", "slow")); });
            EXPECT_EQ(e.kind, Error::Kind::dispatchFailed);
            EXPECT_EQ(e.message, kRuleEngineBusyMessage);
        }
        EXPECT_EQ(RuleEngineProcess::endingCount(), kRuleEngineMaximumEnding);
        tracers.clear();
        awaitNoneEnding();
        ASSERT_EQ(RuleEngineProcess::endingCount(), 0);
        host.load(group, rule);
        EXPECT_EQ(reasons(host.dispatch(event("tickEvent", group))), std::vector<std::string>{"ok"});
    }
}

}  // namespace
}  // namespace hushwall
