// Settings import throughput on a document of about 200 KB.
#include <benchmark/benchmark.h>

#include <string>

#include "HushwallCore/ChromeExtensionImport.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace {

using hushwall::json::Json;

// 50 groups, 80 sites each (4000 in all), a few apps, windows and the usual keys.
std::string makeDocument() {
    // The types are handed out by g % 6, so groups 0 and 6 are both "site". Over 50 groups the
    // first two types occur nine times and the other four eight times.
    const char* types[] = {"site", "youtube", "reddit", "custom", "app", "twitch"};
    Json groups = Json::array();
    for (int g = 0; g < 50; ++g) {
        // Every seventh group, counted from 0, is disabled, which makes eight of the 50, and
        // allowedMinutes runs from 15 to 64.
        Json group = {
            {"id", "group-" + std::to_string(g)},
            {"name", "Group number " + std::to_string(g)},
            {"groupType", types[g % 6]},
            {"enabled", g % 7 != 0},
            {"mode", g % 2 == 0 ? "after-minutes" : "instant"},
            {"allowedMinutes", 15 + g},
            {"resetIntervalHours", 24},
            {"allowSnooze", true},
            {"snoozeMinutes", 10},
            {"activeDays", {"monday", "tuesday", "wednesday", "thursday", "friday"}},
            {"timeWindowsText", "08:00-12:00\n13:00-17:30\n"},
            {"freezeMode", "none"},
            {"blockingRulesText", "// rule for group " + std::to_string(g)},
        };
        Json sites = Json::array();
        for (int s = 0; s < 80; ++s) {
            // Group and site number both go into the host with a dash between them, so site-1-11
            // and site-11-1 stay apart and no address occurs twice.
            sites.push_back("https://www.site-" + std::to_string(g) + "-" + std::to_string(s) + ".example.com/path");
        }
        group["sites"] = sites;
        Json apps = Json::array();
        for (int a = 0; a < 4; ++a) {
            // g * 4 + a runs from 0 to 199 without a repeat: group 3 gets App12 to App15. The
            // display names do repeat from group to group.
            apps.push_back({{"id", "org.example.App" + std::to_string(g * 4 + a)}, {"name", "Application " + std::to_string(a)}});
        }
        group["apps"] = apps;
        groups.push_back(group);
    }
    return hushwall::json::encodeCompact(Json{{"blockedGroups", groups}, {"globalSettings", Json::object()}});
}

void BM_ImportGroups(benchmark::State& state) {
    const std::string document = makeDocument();
    for (auto _ : state) {
        auto result = hushwall::ChromeExtensionImporter::importGroups(document);
        benchmark::DoNotOptimize(result);
    }
    // Iterations times document size is the total number of bytes imported, from which the library
    // derives the rate per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
    state.counters["documentBytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_ImportGroups)->Unit(benchmark::kMillisecond);

}  // namespace
