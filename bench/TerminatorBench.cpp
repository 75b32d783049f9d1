// The termination sweep over fixture applications (10 of 50 entries running,
// next to this machine's other processes): one snapshot, and enforce with
// no target, with targets that match nothing, and with targets that match
// every fixture application in a mode that acts on none (the matching runs,
// nothing is killed). The floor is the bare /proc listing the snapshot
// cannot do without: every pid's stat read once.
#include <benchmark/benchmark.h>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "TerminatorFixture.hpp"

using namespace hushwall;

namespace {

bench::FixtureApplications& fixture() {
    static bench::FixtureApplications apps(50, 10);
    return apps;
}

GuardPolicy policyFor(const std::vector<std::string>& ids, MacEnforcementMode mode) {
    std::vector<GuardTarget> targets;
    for (const auto& id : ids) {
        targets.emplace_back(id, std::vector<std::string>{id + "."}, std::nullopt, std::nullopt,
                             std::vector<std::string>{}, mode, "");
    }
    return GuardPolicy(1, Instant::now(), std::move(targets), {});
}

void BM_ProcListingFloor(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench::readEveryProcessStat());
}
BENCHMARK(BM_ProcListingFloor)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
    LinuxWorkspace ws(fixture().options());
    if (!fixture().waitUntilListed(ws)) state.SkipWithError("the fixture applications were not listed");
    size_t apps = MacProcessTerminator::snapshotRunningApplications(ws).size();
    for (auto _ : state) benchmark::DoNotOptimize(MacProcessTerminator::snapshotRunningApplications(ws));
    state.counters["applications"] = static_cast<double>(apps);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_SnapshotCold(benchmark::State& state) {
    for (auto _ : state) {
        LinuxWorkspace ws(fixture().options());
        benchmark::DoNotOptimize(MacProcessTerminator::snapshotRunningApplications(ws));
    }
}
BENCHMARK(BM_SnapshotCold)->Unit(benchmark::kMicrosecond);

void BM_EnforceEmptyPolicy(benchmark::State& state) {
    LinuxWorkspace ws(fixture().options());
    GuardPolicy empty(1, Instant::now(), {}, {});
    for (auto _ : state) benchmark::DoNotOptimize(MacProcessTerminator::enforce(empty, ws));
}
BENCHMARK(BM_EnforceEmptyPolicy)->Unit(benchmark::kMicrosecond);

// Ten targets that are installed but not running.
void BM_EnforceTargetsNotRunning(benchmark::State& state) {
    LinuxWorkspace ws(fixture().options());
    std::vector<std::string> ids(fixture().identifiers().begin() + 20, fixture().identifiers().begin() + 30);
    GuardPolicy policy = policyFor(ids, MacEnforcementMode::forceTerminate);
    for (auto _ : state) {
        auto actions = MacProcessTerminator::enforce(policy, ws);
        if (!actions.empty()) state.SkipWithError("a target that does not run matched");
        benchmark::DoNotOptimize(actions);
    }
}
BENCHMARK(BM_EnforceTargetsNotRunning)->Unit(benchmark::kMicrosecond);

// Every running fixture application matched, in a mode that acts on none.
void BM_EnforceTargetsMatchingRunning(benchmark::State& state) {
    LinuxWorkspace ws(fixture().options());
    if (!fixture().waitUntilListed(ws)) state.SkipWithError("the fixture applications were not listed");
    GuardPolicy policy = policyFor(fixture().identifiers(), MacEnforcementMode::preventLaunch);
    for (auto _ : state) benchmark::DoNotOptimize(MacProcessTerminator::enforce(policy, ws));
    // The same policy in hide mode records one action per running fixture
    // application: proof that they are matched (nothing to hide without
    // windows).
    GuardPolicy hiding = policyFor(fixture().identifiers(), MacEnforcementMode::hideApplication);
    state.counters["matched"] = static_cast<double>(MacProcessTerminator::enforce(hiding, ws).size());
}
BENCHMARK(BM_EnforceTargetsMatchingRunning)->Unit(benchmark::kMicrosecond);

}  // namespace
