// One dispatch of a "tickEvent" to a loaded rule with three handlers (in the
// host's engine process, against the same host work in this process and the
// bare script), and the rule host's guards: a runaway handler stopped again
// and again, an oversized answer refused, a rule that allocates without end,
// long built-in calls whose engine is killed. Run the guard cases one per
// process (--benchmark_filter) for their peak memory. cpuUs counters are the
// CPU time of every process doing the work (the engine's included) per
// dispatch; DispatchAgainstFloor interleaves blocks of engine dispatches and
// floor runs and reports their ratios.
#include <JavaScriptCore/JavaScript.h>
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/RuleEngineProcess.hpp"
#include "HushwallCore/RuleScriptContext.hpp"
#include "Platform/Foundation/CallChannel.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

extern const std::string_view hushwall_embedded_custom_rule_runtime;

namespace {

using namespace hushwall;

const char* kRule = R"((registry, helpers) => {
  registry.register("tickEvent", "count", (event, h) => {
    if (h.time.hour() > 25) h.log("never");
  });
  registry.register("tickEvent", "status", (event, h) => {
    h.overlay.show({ title: "Focus", message: "Working on " + event.data.appName });
  }, { priority: 5 });
  registry.register("tickEvent", "block", (event) => {
    const apps = JSON.parse(event.data.allApps);
    if (apps.some((a) => a.id === "com.example.game")) event.block("com.example.game");
  });
})";

CustomRuleEvent tickEvent() {
    std::string apps = "[";
    for (int i = 0; i < 12; ++i) {
        if (i) apps += ",";
        apps += R"({"id":"com.example.app)" + std::to_string(i) + R"(","name":"App )" + std::to_string(i) +
                R"(","isBrowser":false})";
    }
    apps += R"(,{"id":"com.example.game","name":"Game","isBrowser":false}])";
    return CustomRuleEvent("tickEvent", "group-1", std::nullopt, Instant::fromSeconds(1767225600), "app://com.example.app1",
                           "com.example.app1",
                           {{"intervalMs", "1000"},
                            {"appId", "com.example.app1"},
                            {"appName", "App 1"},
                            {"isBrowser", "false"},
                            {"groupName", "Deep work"},
                            {"allApps", apps}});
}

// CPU seconds of a process (all its threads), or of this one.
double processCpuSeconds(pid_t pid = 0) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && clock_getcpuclockid(pid, &clock) != 0) return 0;
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// This process's children (the rule engine), from every thread's list.
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
        pid_t pid;
        while (children >> pid) out.push_back(pid);
    }
    closedir(tasks);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// CPU time of this process and of its children when it was made.
class FamilyCpu {
public:
    double seconds() const { return processCpuSeconds() + childSeconds(); }
    double childSeconds() const {
        double total = 0;
        for (pid_t child : children_) total += processCpuSeconds(child);
        return total;
    }

private:
    std::vector<pid_t> children_ = childProcesses();
};

void setCpuCounter(benchmark::State& state, double cpuSeconds) {
    state.counters["cpuUs"] = benchmark::Counter(cpuSeconds * 1e6 / double(std::max<int64_t>(1, state.iterations())));
}

void BM_DispatchTickEvent(benchmark::State& state) {
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    runtime.load("group-1", kRule);
    const CustomRuleEvent event = tickEvent();
    runtime.dispatch(event);
    const FamilyCpu family;
    const double cpuBefore = family.seconds();
    const double engineBefore = family.childSeconds();
    for (auto _ : state) {
        DispatchResult result = runtime.dispatch(event);
        benchmark::DoNotOptimize(result);
        if (result.decisions.size() != 1 || result.intents.size() != 1) state.SkipWithError("unexpected answer");
    }
    state.counters["engineCpuUs"] = (family.childSeconds() - engineBefore) * 1e6 / double(std::max<int64_t>(1, state.iterations()));
    setCpuCounter(state, family.seconds() - cpuBefore);
}
BENCHMARK(BM_DispatchTickEvent)->Unit(benchmark::kMicrosecond);

// The runtime script and the rule in a context of this process.
std::unique_ptr<RuleScriptContext> contextWithRule() {
    auto context = RuleScriptContext::create();
    context->evaluate(hushwall_embedded_custom_rule_runtime, false);
    context->evaluate("HushwallRuntime.load(\"group-1\", " + CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(kRule) + ");",
                      false);
    return context;
}

// The answer decoded as the host decodes it.
DispatchResult decodedAnswer(const std::string& text) {
    auto answer = json::parse(text);
    DispatchResult result;
    result.decisions = decodePolicyDecisions(json::require(*answer, "decisions"), InstantCoding::secondsSince2001);
    for (const auto& i : json::asArray(json::require(*answer, "intents"), "intents")) result.intents.push_back(WindowIntent::fromJson(i));
    return result;
}

// The same host work without the engine process: the runtime script and the
// rule in a context of this process, the answer decoded alike.
void BM_DispatchTickEventInProcess(benchmark::State& state) {
    auto context = contextWithRule();
    const CustomRuleEvent event = tickEvent();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        std::string eventText = event.toJsonText(InstantCoding::iso8601);
        auto outcome = context->dispatch(eventText);
        if (!outcome.valueText) {
            state.SkipWithError("no answer");
            break;
        }
        DispatchResult result = decodedAnswer(*outcome.valueText);
        benchmark::DoNotOptimize(result);
        if (result.decisions.size() != 1 || result.intents.size() != 1) state.SkipWithError("unexpected answer");
    }
    setCpuCounter(state, processCpuSeconds() - cpuBefore);
}
BENCHMARK(BM_DispatchTickEventInProcess)->Unit(benchmark::kMicrosecond);

// The host's part of the same work alone: the event encoded and the answer
// the engine gives decoded, with no script run.
void BM_DispatchHostCoding(benchmark::State& state) {
    const CustomRuleEvent event = tickEvent();
    const std::string answerText = *contextWithRule()->dispatch(event.toJsonText(InstantCoding::iso8601)).valueText;
    for (auto _ : state) {
        std::string eventText = event.toJsonText(InstantCoding::iso8601);
        benchmark::DoNotOptimize(eventText);
        DispatchResult result = decodedAnswer(answerText);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DispatchHostCoding)->Unit(benchmark::kMicrosecond);

// Floor of the same work: the three handler bodies on the same event,
// parsed from the same JSON text, in a bare context with no host, runtime
// script, limits or answer decoding.
class BareDispatch {
public:
    BareDispatch() : context_(JSGlobalContextCreate(nullptr)) {
        std::string eventText = tickEvent().toJsonText(InstantCoding::iso8601);
        std::string script = "(function () { const event = JSON.parse(" +
                             CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(eventText) + R"();
          const decisions = [], intents = [];
          if (new Date(event.now).getHours() > 25) decisions.push({ reason: "never" });
          decisions.push({ action: "showStatus", reason: "Working on " + event.data.appName });
          const apps = JSON.parse(event.data.allApps);
          if (apps.some((a) => a.id === "com.example.game")) intents.push({ kind: "window", action: "blockApp", target: "com.example.game" });
          return JSON.stringify({ decisions: decisions, intents: intents });
        })())";
        source_ = JSStringCreateWithUTF8CString(script.c_str());
    }
    ~BareDispatch() {
        JSStringRelease(source_);
        JSGlobalContextRelease(context_);
    }
    size_t run() {
        JSValueRef value = JSEvaluateScript(context_, source_, nullptr, nullptr, 1, nullptr);
        JSStringRef text = JSValueToStringCopy(context_, value, nullptr);
        size_t length = JSStringGetLength(text);
        JSStringRelease(text);
        return length;
    }

private:
    JSGlobalContextRef context_;
    JSStringRef source_;
};

void BM_DispatchTickEventFloor(benchmark::State& state) {
    BareDispatch bare;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(bare.run());
    setCpuCounter(state, processCpuSeconds() - cpuBefore);
}
BENCHMARK(BM_DispatchTickEventFloor)->Unit(benchmark::kMicrosecond);

// Per iteration a block of engine dispatches and a block of floor runs, in
// turn (the order alternating): the ratios of their wall and CPU times (the
// engine's CPU included) in the same run. Clocks are read per block only.
void BM_DispatchAgainstFloor(benchmark::State& state) {
    constexpr int kBlock = 20;
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    runtime.load("group-1", kRule);
    const CustomRuleEvent event = tickEvent();
    BareDispatch bare;
    runtime.dispatch(event);
    bare.run();
    const FamilyCpu family;
    using Clock = std::chrono::steady_clock;
    double engineWall = 0, floorWall = 0, engineCpu = 0, floorCpu = 0;
    bool unexpected = false;
    auto engineBlock = [&] {
        const double c0 = family.seconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
            DispatchResult result = runtime.dispatch(event);
            unexpected = unexpected || result.decisions.size() != 1 || result.intents.size() != 1;
        }
        engineWall += std::chrono::duration<double>(Clock::now() - t0).count();
        engineCpu += family.seconds() - c0;
    };
    auto floorBlock = [&] {
        const double c0 = family.seconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(bare.run());
        floorWall += std::chrono::duration<double>(Clock::now() - t0).count();
        floorCpu += family.seconds() - c0;
    };
    int64_t n = 0;
    for (auto _ : state) {
        if (n++ % 2 == 0) {
            engineBlock();
            floorBlock();
        } else {
            floorBlock();
            engineBlock();
        }
    }
    if (unexpected) state.SkipWithError("unexpected answer");
    const double calls = double(std::max<int64_t>(1, n) * kBlock);
    state.counters["engineUs"] = engineWall * 1e6 / calls;
    state.counters["floorUs"] = floorWall * 1e6 / calls;
    state.counters["engineCpuUs"] = engineCpu * 1e6 / calls;
    state.counters["floorCpuUs"] = floorCpu * 1e6 / calls;
    state.counters["wallRatio"] = floorWall > 0 ? engineWall / floorWall : 0;
    state.counters["cpuRatio"] = floorCpu > 0 ? engineCpu / floorCpu : 0;
}
BENCHMARK(BM_DispatchAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(150);

// The floor of the process boundary alone: a one-byte question and answer
// with another process over a socket pair, as the engine's calls wait
// (poll, then recv), with nothing run in between.
void BM_ProcessRoundTripFloor(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        char c;
        while (::recv(pair[1], &c, 1, 0) == 1 && ::send(pair[1], &c, 1, MSG_NOSIGNAL) == 1) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    const double cpuBefore = processCpuSeconds() + processCpuSeconds(child);
    for (auto _ : state) {
        char c = 'x';
        ::send(pair[0], &c, 1, MSG_NOSIGNAL);
        pollfd p{pair[0], POLLIN, 0};
        ::poll(&p, 1, 1000);
        benchmark::DoNotOptimize(::recv(pair[0], &c, 1, MSG_DONTWAIT));
    }
    setCpuCounter(state, processCpuSeconds() + processCpuSeconds(child) - cpuBefore);
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_ProcessRoundTripFloor)->Unit(benchmark::kMicrosecond);

// The same question and answer through a call channel, as the engine's
// calls go: shared memory, each side spinning for a moment before it sleeps.
void BM_ChannelRoundTripFloor(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    auto channel = CallChannel::create(4096, pair[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        auto helper = CallChannel::attach(::dup(channel->memoryFd()), pair[1]);
        std::string_view question;
        while (helper && helper->awaitQuestion(question) == CallChannel::Wait::done) {
            helper->area()[0] = question.empty() ? 0 : question[0];
            helper->answer(1);
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    const double cpuBefore = processCpuSeconds() + processCpuSeconds(child);
    std::string answer;
    for (auto _ : state) {
        channel->area()[0] = 'x';
        channel->ask(1);
        if (channel->awaitAnswer(answer, std::chrono::steady_clock::now() + std::chrono::seconds(1)) !=
            CallChannel::Wait::done) {
            state.SkipWithError("no answer");
            break;
        }
    }
    setCpuCounter(state, processCpuSeconds() + processCpuSeconds(child) - cpuBefore);
    channel.reset();
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_ChannelRoundTripFloor)->Unit(benchmark::kMicrosecond);

double residentMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

CustomRuleEvent plainEvent(const char* type) {
    return CustomRuleEvent(type, "g", std::nullopt, Instant::fromSeconds(1767225600), "", "", {});
}

// A runaway handler dispatched again and again after 300 normal ticks; the
// time of each stopped call against the limit (the floor of a stop).
void BM_RunawayHandlerStop(benchmark::State& state) {
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    runtime.load("g", R"((r) => {
      let n = 0;
      r.register("tickEvent", "h", () => { if (++n > 300) for (;;) {} });
    })");
    for (int i = 0; i < 300; ++i) runtime.dispatch(plainEvent("tickEvent"));
    int stopped = 0;
    for (auto _ : state) {
        try {
            runtime.dispatch(plainEvent("tickEvent"));
        } catch (const CustomJavaScriptPolicyRuntimeError& e) {
            if (e.stoppedByTimeLimit()) ++stopped;
        }
    }
    if (stopped != static_cast<int>(state.iterations())) state.SkipWithError("a call was not stopped");
    state.counters["limitMs"] = kRuleScriptTimeLimitMilliseconds;
    state.counters["peakRssMiB"] = residentMiB("VmHWM");
}
BENCHMARK(BM_RunawayHandlerStop)->Unit(benchmark::kMillisecond)->Iterations(20);

// 200,000 decisions: refused unread. Against the floor of the same handler
// making the same decisions and dropping them before the answer is made.
void oversizedAnswer(benchmark::State& state, bool keep) {
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    runtime.load("g", std::string(R"((r) => {
      r.register("tickEvent", "h", (e, h) => {
        for (let i = 0; i < 200000; i++) h.log("decision " + i);
        )") + (keep ? "" : "e.__decisions = [];") + "}); }");
    double startMiB = residentMiB("VmRSS");
    for (auto _ : state) {
        try {
            DispatchResult r = runtime.dispatch(plainEvent("tickEvent"));
            benchmark::DoNotOptimize(r);
            if (keep) state.SkipWithError("the answer was decoded");
        } catch (const CustomJavaScriptPolicyRuntimeError& e) {
            if (!keep) state.SkipWithError(e.what());
        }
    }
    state.counters["peakRssGrowthMiB"] = residentMiB("VmHWM") - startMiB;
}
void BM_OversizedAnswerRefused(benchmark::State& state) { oversizedAnswer(state, true); }
void BM_OversizedAnswerFloor(benchmark::State& state) { oversizedAnswer(state, false); }
BENCHMARK(BM_OversizedAnswerRefused)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_OversizedAnswerFloor)->Unit(benchmark::kMillisecond)->Iterations(10);

// A rule that allocates without end, dispatched again and again, one that
// keeps what it took included. Peak memory of the process against its size
// before the first call.
void BM_AllocatingRuleStop(benchmark::State& state) {
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    runtime.load("g", R"((r) => {
      r.register("tickEvent", "h", () => { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); });
      r.register("focusEvent", "h", () => {
        const keep = globalThis.kept || (globalThis.kept = []);
        for (;;) keep.push(new Array(100000).fill(2.5));
      });
    })");
    double startMiB = residentMiB("VmRSS");
    int memoryStops = 0;
    int timeStops = 0;
    int64_t n = 0;
    for (auto _ : state) {
        try {
            runtime.dispatch(plainEvent(n++ % 2 ? "focusEvent" : "tickEvent"));
        } catch (const CustomJavaScriptPolicyRuntimeError& e) {
            if (e.stoppedByTimeLimit()) ++timeStops;
            if (e.message == kRuleScriptMemoryLimitMessage) ++memoryStops;
        }
    }
    state.counters["startRssMiB"] = startMiB;
    state.counters["peakRssMiB"] = residentMiB("VmHWM");
    state.counters["endRssMiB"] = residentMiB("VmRSS");
    state.counters["memoryStops"] = memoryStops;
    state.counters["timeStops"] = timeStops;
}
BENCHMARK(BM_AllocatingRuleStop)->Unit(benchmark::kMillisecond)->Iterations(10);

// Peak resident size of a process (VmRSS sampled every millisecond) while it lives.
class RssSampler {
public:
    explicit RssSampler(pid_t pid)
        : thread_([this, pid] {
              const std::string path = "/proc/" + std::to_string(pid) + "/status";
              while (!stop_) {
                  std::ifstream status(path);
                  std::string line;
                  while (std::getline(status, line)) {
                      if (line.rfind("VmRSS:", 0) == 0) {
                          double mib = std::stod(line.substr(6)) / 1024.0;
                          if (mib > peak_) peak_ = mib;
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    double stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

// One long built-in call per iteration on a fresh engine process: the time
// until the call returns (against the limit) and the engine's peak size.
void longBuiltIn(benchmark::State& state, const char* script) {
    double peakMiB = 0;
    int timeStops = 0;
    int memoryStops = 0;
    double slowestMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = RuleEngineProcess::start();
        if (!engine) {
            state.SkipWithError("no engine");
            break;
        }
        RssSampler sampler(engine->pid());
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto outcome = engine->evaluate(script, true);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        peakMiB = std::max(peakMiB, sampler.stop());
        slowestMs = std::max(slowestMs, ms);
        timeStops += outcome.stop == RuleScriptContext::Stop::timeLimit;
        memoryStops += outcome.stop == RuleScriptContext::Stop::memoryLimit;
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["limitMs"] = kRuleEngineCallLimitMilliseconds;
    state.counters["slowestMs"] = slowestMs;
    state.counters["enginePeakRssMiB"] = peakMiB;
    // The kernel's own peak of the largest engine ended so far (run one
    // case per process for its figure).
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["engineMaxRssMiB"] = double(children.ru_maxrss) / 1024.0;
    state.counters["boundMiB"] = double(kRuleScriptMemoryLimitBytes >> 20);
    state.counters["timeStops"] = timeStops;
    state.counters["memoryStops"] = memoryStops;
    state.counters["hostPeakRssMiB"] = residentMiB("VmHWM");
}
void BM_LongBuiltInRepeat(benchmark::State& state) { longBuiltIn(state, "'x'.repeat(2 ** 31 - 2).length"); }
void BM_LongBuiltInSort(benchmark::State& state) { longBuiltIn(state, "new Array(2 ** 26).fill(7).sort().length"); }
void BM_LongBuiltInJoin(benchmark::State& state) { longBuiltIn(state, "new Array(2 ** 26).fill(1).join('').length"); }
void BM_LongBuiltInFill(benchmark::State& state) { longBuiltIn(state, "new Float64Array(2 ** 28).fill(1.5).length"); }
BENCHMARK(BM_LongBuiltInRepeat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LongBuiltInSort)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LongBuiltInJoin)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LongBuiltInFill)->Unit(benchmark::kMillisecond)->Iterations(5);

// Starting an engine process, ready for calls.
void BM_EngineStart(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = RuleEngineProcess::start();
        if (!engine) state.SkipWithError("no engine");
        benchmark::DoNotOptimize(engine);
    }
}
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
