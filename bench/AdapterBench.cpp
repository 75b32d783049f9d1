// One applyGroups call as the enforcement loop makes it every second: 50
// groups, of which none, one or ten block, swept against this machine's real
// running applications. The blocked identifiers name no real application,
// so nothing is terminated.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <string>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"

using namespace hushwall;

namespace {

std::vector<BlockGroup> makeGroups(int blocking) {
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
            target.id = "org.example.bench.app" + std::to_string(i) + "x" + std::to_string(t);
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

void BM_ApplyGroups(benchmark::State& state) {
    const int blocking = static_cast<int>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("hushwall-adapter-bench-" + std::to_string(getpid()));
    EndpointSecurityPolicyAdapter adapter(GuardPolicyStore(dir / "Tolvane/policy.json"), {},
                                          MacEnforcementMode::forceTerminate, {}, true);
    const auto groups = makeGroups(blocking);
    UsageSnapshot usage;
    for (const auto& g : groups) usage.usageByGroupSeconds[g.id] = 60;
    auto calendar = std::shared_ptr<const Calendar>(&CurrentCalendar::shared(), [](const Calendar*) {});

    auto call = [&] {
        std::promise<void> done;
        adapter.applyGroups(groups, usage, Instant::now(), calendar, std::nullopt, {},
                            [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
    };
    call();  // the first call writes the policy; later ones only sweep
    for (auto _ : state) call();
    std::filesystem::remove_all(dir);
}
// The work runs on the adapter's thread: wall time is the figure.
BENCHMARK(BM_ApplyGroups)->Arg(0)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
