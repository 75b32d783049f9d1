// The inventory the group editor page asks for, on this machine's installed
// applications.
#include <benchmark/benchmark.h>

#include "HushwallMacControl/MacApplicationInventory.hpp"

using namespace hushwall;

static void BM_InventoryJSON36(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = MacAppInventoryJSON::make(36);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["applications"] = static_cast<double>(MacApplicationInventory::installedApplications().size());
    state.counters["jsonBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InventoryJSON36)->Unit(benchmark::kMillisecond);

static void BM_InstalledApplications(benchmark::State& state) {
    for (auto _ : state) {
        auto applications = MacApplicationInventory::installedApplications();
        benchmark::DoNotOptimize(applications);
    }
}
BENCHMARK(BM_InstalledApplications)->Unit(benchmark::kMicrosecond);
