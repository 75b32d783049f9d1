// One dispatch of a "tickEvent" to a loaded rule with three handlers.
#include <benchmark/benchmark.h>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"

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

}  // namespace
