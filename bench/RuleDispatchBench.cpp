// One dispatch of a "tickEvent" to a loaded rule with three handlers (in the
// host's engine process, against the same host work in this process and the
// bare script), and the rule host's guards: a runaway handler stopped again
// and again, an oversized answer refused, a rule that allocates without end,
// long built-in calls whose engine is killed. Run the guard cases one per
// process (--benchmark_filter) for their peak memory.
#include <JavaScriptCore/JavaScript.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/RuleEngineProcess.hpp"
#include "HushwallCore/RuleScriptContext.hpp"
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

void BM_DispatchTickEvent(benchmark::State& state) {
    CustomJavaScriptPolicyRuntime runtime{std::vector<std::filesystem::path>{}};
    runtime.load("group-1", kRule);
    const CustomRuleEvent event = tickEvent();
    for (auto _ : state) {
        DispatchResult result = runtime.dispatch(event);
        benchmark::DoNotOptimize(result);
        if (result.decisions.size() != 1 || result.intents.size() != 1) state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_DispatchTickEvent)->Unit(benchmark::kMicrosecond);

// The same host work without the engine process: the runtime script and the
// rule in a context of this process, the answer decoded alike.
void BM_DispatchTickEventInProcess(benchmark::State& state) {
    auto context = RuleScriptContext::create();
    context->evaluate(hushwall_embedded_custom_rule_runtime, false);
    context->evaluate("HushwallRuntime.load(\"group-1\", " + CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(kRule) + ");",
                      false);
    const CustomRuleEvent event = tickEvent();
    for (auto _ : state) {
        std::string eventText = json::encodeCompact(event.toJson(InstantCoding::iso8601));
        auto outcome = context->dispatch(eventText);
        if (!outcome.valueText) {
            state.SkipWithError("no answer");
            break;
        }
        auto answer = json::parse(*outcome.valueText);
        DispatchResult result;
        result.decisions = decodePolicyDecisions(json::require(*answer, "decisions"), InstantCoding::secondsSince2001);
        for (const auto& i : json::asArray(json::require(*answer, "intents"), "intents")) result.intents.push_back(WindowIntent::fromJson(i));
        benchmark::DoNotOptimize(result);
        if (result.decisions.size() != 1 || result.intents.size() != 1) state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_DispatchTickEventInProcess)->Unit(benchmark::kMicrosecond);

// Floor of the same work: the three handler bodies on the same event,
// parsed from the same JSON text, in a bare context with no host, runtime
// script, limits or answer decoding.
void BM_DispatchTickEventFloor(benchmark::State& state) {
    JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
    std::string eventText = json::encodeCompact(tickEvent().toJson(InstantCoding::iso8601));
    std::string script = "(function () { const event = JSON.parse(" +
                         CustomJavaScriptPolicyRuntime::javaScriptStringLiteral(eventText) + R"();
      const decisions = [], intents = [];
      if (new Date(event.now).getHours() > 25) decisions.push({ reason: "never" });
      decisions.push({ action: "showStatus", reason: "Working on " + event.data.appName });
      const apps = JSON.parse(event.data.allApps);
      if (apps.some((a) => a.id === "com.example.game")) intents.push({ kind: "window", action: "blockApp", target: "com.example.game" });
      return JSON.stringify({ decisions: decisions, intents: intents });
    })())";
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    for (auto _ : state) {
        JSValueRef value = JSEvaluateScript(context, source, nullptr, nullptr, 1, nullptr);
        JSStringRef text = JSValueToStringCopy(context, value, nullptr);
        benchmark::DoNotOptimize(JSStringGetLength(text));
        JSStringRelease(text);
    }
    JSStringRelease(source);
    JSGlobalContextRelease(context);
}
BENCHMARK(BM_DispatchTickEventFloor)->Unit(benchmark::kMicrosecond);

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
