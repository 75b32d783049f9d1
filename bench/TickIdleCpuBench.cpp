// CPU time the idle loop uses: 50 groups (10 with rules), nothing happening,
// the real GLib main loop and one-second timer, the Linux workspace and the
// adapter's thread, over 60 seconds of wall time. Reported as the share of
// one core ("cpu_percent") next to the same 60 seconds of an empty GLib loop.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/FakeWorkspace.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

constexpr double kSeconds = 60;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

json::Json makeDocument() {
    json::Json groups = json::Json::array();
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        json::Json group = {{"id", "GROUP-" + n},
                            {"name", "Group " + n},
                            {"groupType", i >= 40 ? "custom" : "app"},
                            {"mode", i < 20 ? "timer" : "instant"},
                            {"allowedMinutes", 600},
                            {"apps", {{{"id", "org.example.idle.absent" + n}, {"name", "Absent"}}}}};
        if (i >= 40) {
            group["blockingRulesText"] =
                R"((r) => r.register("tickEvent", "t", (e, h) => { if (e.data.appId === "none") h.log("x"); }))";
        }
        groups.push_back(group);
    }
    return {{"blockedGroups", groups}};
}

// Runs the default context for the given wall time; returns the CPU used.
double runFor(GMainContext* context, double seconds) {
    const double before = processCpuSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        GSource* wake = g_timeout_source_new(200);
        g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        g_source_unref(wake);
        g_main_context_iteration(context, TRUE);
    }
    return processCpuSeconds() - before;
}

// `workspace` null: the Linux workspace (this machine's processes).
void idleLoop(benchmark::State& state, std::shared_ptr<Workspace> workspace) {
    char pattern[] = "/tmp/hushwall-idle-bench-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    Log::setSink([](std::string_view) {});
    GMainContext* context = g_main_context_new();
    GLibMainLoop loop(context);
    {
        if (!workspace) {
            LinuxWorkspaceOptions options;
            options.useWindows = false;
            workspace = std::make_shared<LinuxWorkspace>(options);
        }
        auto store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(dir / "shared"));
        store->save(makeDocument());
        ConnectionHub hub(ConnectionHub::Configuration{0, std::nullopt, std::nullopt});
        MacEnforcementBridge::Environment env;
        env.mainLoop = &loop;
        env.workspace = workspace;
        env.hub = UsageSyncHub::over(hub);
        env.accountant = std::make_shared<UsageAccountant>();
        env.localFilesDirectory = dir / "files";
        env.policyFile = dir / "Tolvane/policy.json";
        env.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        MacEnforcementBridge bridge(store, 1.0, env);
        bridge.start();
        runFor(context, 2);  // warm-up
        for (auto _ : state) {
            const double cpu = runFor(context, kSeconds);
            state.counters["cpu_percent"] = 100.0 * cpu / kSeconds;
            state.SetIterationTime(kSeconds);
        }
        bridge.stop();
    }
    g_main_context_unref(context);
    Log::setSink({});
    fs::remove_all(dir);
}
void BM_IdleLoopCpu(benchmark::State& state) { idleLoop(state, nullptr); }
BENCHMARK(BM_IdleLoopCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same loop over an in-memory workspace of 30 applications: the loop's
// own work without reading the process table.
void BM_IdleLoopCpuWithoutProcessTable(benchmark::State& state) {
    auto workspace = std::make_shared<FakeWorkspace>();
    for (int i = 0; i < 30; ++i) {
        workspace->addApplication(1000 + i, "org.example.idle.app" + std::to_string(i), true, "App");
    }
    idleLoop(state, workspace);
}
BENCHMARK(BM_IdleLoopCpuWithoutProcessTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same wall time of a GLib loop with nothing on it.
void BM_EmptyLoopCpu(benchmark::State& state) {
    GMainContext* context = g_main_context_new();
    for (auto _ : state) {
        const double cpu = runFor(context, kSeconds);
        state.counters["cpu_percent"] = 100.0 * cpu / kSeconds;
        state.SetIterationTime(kSeconds);
    }
    g_main_context_unref(context);
}
BENCHMARK(BM_EmptyLoopCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
