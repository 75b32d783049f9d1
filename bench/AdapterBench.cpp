// One applyGroups call as the enforcement loop makes it every second: 50
// groups, of which none, one or ten block, swept against fixture
// applications (10 of 50 entries running) next to this machine's other
// processes. The blocked groups name running fixture applications in a mode
// that acts on none, so the sweep matches them and kills nothing. The floor
// is the bare /proc listing of the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <string>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "TerminatorFixture.hpp"

using namespace hushwall;

namespace {

bench::FixtureApplications& fixture() {
    static bench::FixtureApplications apps(50, 10);
    return apps;
}

std::vector<BlockGroup> makeGroups(int blocking) {
    const auto& ids = fixture().identifiers();
    std::vector<BlockGroup> groups;
    for (int i = 0; i < 50; ++i) {
        BlockGroup g;
        g.id = "bench-group-" + std::to_string(i);
        g.groupType = BlockGroupType::app;
        g.name = g.id;
        g.activeDays = {allCases<Weekday>().begin(), allCases<Weekday>().end()};
        // Blocking groups are instant; the others are timed and within budget.
        g.mode = i < blocking ? BlockingMode::instant : BlockingMode::timer;
        g.allowedMinutes = 30;
        for (int t = 0; t < 3; ++t) {
            BlockTarget target;
            target.id = ids[static_cast<size_t>(i * 3 + t) % ids.size()];
            target.kind = BlockTarget::Kind::application;
            target.displayName = target.id;
            target.normalizedValue = target.id;
            g.targets.push_back(target);
        }
        BlockTarget site;
        site.id = "site" + std::to_string(i) + ".example.com";
        site.kind = BlockTarget::Kind::webDomain;
        g.targets.push_back(site);
        groups.push_back(std::move(g));
    }
    return groups;
}

void BM_ProcListingFloor(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench::readEveryProcessStat());
}
BENCHMARK(BM_ProcListingFloor)->Unit(benchmark::kMicrosecond);

void BM_ApplyGroups(benchmark::State& state) {
    const int blocking = static_cast<int>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("hushwall-adapter-bench-" + std::to_string(getpid()));
    EndpointSecurityPolicyAdapter::Environment env;
    auto workspace = std::make_shared<LinuxWorkspace>(fixture().options());
    if (!fixture().waitUntilListed(*workspace)) state.SkipWithError("the fixture applications were not listed");
    env.workspace = workspace;
    const auto applications = fixture().applications();
    env.installedApplications = [applications] {
        return MacApplicationInventory::installedApplications(*DesktopEntryIndex::load({applications}), {});
    };
    EndpointSecurityPolicyAdapter adapter(GuardPolicyStore(dir / "Tolvane/policy.json"),
                                          {.defaultMode = MacEnforcementMode::shieldOnly, .runTerminationSweep = true},
                                          env);
    const auto groups = makeGroups(blocking);
    UsageSnapshot usage;
    for (const auto& g : groups) usage.usageByGroupSeconds[g.id] = 60;
    auto calendar = std::shared_ptr<const Calendar>(&CurrentCalendar::shared(), [](const Calendar*) {});

    auto call = [&] {
        std::promise<void> done;
        adapter.applyGroups(groups, usage, Instant::now(),
                            {.calendar = calendar, .completion = [&](std::exception_ptr) { done.set_value(); }});
        done.get_future().wait();
    };
    call();  // the first call writes the policy; later ones only sweep
    for (auto _ : state) call();
    state.counters["blocked"] = static_cast<double>(adapter.currentBlockedBundleIdentifiers().get().size());
    std::filesystem::remove_all(dir);
}
// The work runs on the adapter's thread: wall time is the figure.
BENCHMARK(BM_ApplyGroups)->Arg(0)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
