// The termination sweep on this machine's real process list: one snapshot,
// and enforce with an empty and a one-target policy (the target runs
// nowhere, so nothing is acted on).
#include <benchmark/benchmark.h>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"

using namespace hushwall;

namespace {

LinuxWorkspaceOptions options() {
    LinuxWorkspaceOptions o;
    o.useWindows = false;
    return o;
}

GuardPolicy oneTarget() {
    return GuardPolicy(1, Instant::now(),
                       {GuardTarget("org.hushwall.bench.NotRunning", {"org.hushwall.bench.NotRunning."}, std::nullopt,
                                    std::nullopt, {"/nonexistent/org.hushwall.bench.NotRunning.desktop"},
                                    MacEnforcementMode::forceTerminate, "")},
                       {});
}

void BM_SnapshotCold(benchmark::State& state) {
    for (auto _ : state) {
        LinuxWorkspace ws(options());
        benchmark::DoNotOptimize(MacProcessTerminator::snapshotRunningApplications(ws));
    }
}
BENCHMARK(BM_SnapshotCold)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
    LinuxWorkspace ws(options());
    size_t apps = MacProcessTerminator::snapshotRunningApplications(ws).size();
    for (auto _ : state) benchmark::DoNotOptimize(MacProcessTerminator::snapshotRunningApplications(ws));
    state.counters["applications"] = static_cast<double>(apps);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_EnforceEmptyPolicy(benchmark::State& state) {
    LinuxWorkspace ws(options());
    GuardPolicy empty(1, Instant::now(), {}, {});
    for (auto _ : state) benchmark::DoNotOptimize(MacProcessTerminator::enforce(empty, ws));
}
BENCHMARK(BM_EnforceEmptyPolicy)->Unit(benchmark::kMicrosecond);

void BM_EnforceOneTarget(benchmark::State& state) {
    LinuxWorkspace ws(options());
    GuardPolicy policy = oneTarget();
    for (auto _ : state) {
        auto actions = MacProcessTerminator::enforce(policy, ws);
        if (!actions.empty()) state.SkipWithError("the benchmark target matched a running application");
        benchmark::DoNotOptimize(actions);
    }
}
BENCHMARK(BM_EnforceOneTarget)->Unit(benchmark::kMicrosecond);

}  // namespace
