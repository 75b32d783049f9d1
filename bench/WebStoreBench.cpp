// Cost of the web settings store's reads and usage merge on a 200 KB
// settings document, when the file is unchanged between calls and when it
// changed (rewritten by someone else) before each call.
//   StatReadCompareFloor: the least any unchanged read can cost, a stat, a
//   read of the whole file and a memcmp with the bytes seen before; compare
//   BM_ImportedGroups/changed:0 with it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <memory>
#include <string>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// About 200 KB: groups with sites, apps, rule sources, usage and snoozes.
std::string makeDocument(int variant) {
    // The three objects below are keyed by the same ids as the groups, so each of the 136 groups
    // has one timer, one reset time and one snooze.
    json::Json groups = json::Json::array();
    json::Json timers = json::Json::object();
    json::Json resets = json::Json::object();
    json::Json snoozes = json::Json::object();
    for (int i = 0; i < 136; ++i) {
        const std::string id = "GROUP-" + std::to_string(i);
        json::Json sites = json::Json::array();
        for (int s = 0; s < 8; ++s) sites.push_back("https://www.site" + std::to_string(s) + "-" + id + ".example.com/p");
        json::Json apps = json::Json::array();
        for (int a = 0; a < 6; ++a) {
            apps.push_back({{"id", "com.example.app" + std::to_string(a) + "." + std::to_string(i)},
                            {"name", "Application " + std::to_string(a)}});
        }
        // Type and mode follow separate cycles, so all four pairs occur: group 3 is custom with a
        // timer, group 4 is site and instant.
        groups.push_back({{"id", id},
                          {"name", "Group " + std::to_string(i)},
                          {"groupType", i % 3 == 0 ? "custom" : "site"},
                          {"mode", i % 2 ? "timer" : "instant"},
                          {"allowedMinutes", 30},
                          {"activeDays", {"monday", "tuesday", "friday"}},
                          {"timeWindowsText", "09:00-12:00\n13:00-17:30"},
                          {"sites", sites},
                          {"apps", apps},
                          {"customRuleSource", std::string(400, 'x')},
                          {"parentalPasswordHash", std::string(64, 'a')}});
        // The only value that depends on the variant: GROUP-7 gets 7000 for variant 0 and 7001 for
        // variant 1. The two documents thus differ in bytes but describe the same groups.
        timers[id] = 1000.0 * i + variant;
        resets[id] = 1.7e12 + i;
        snoozes[id] = {{"untilMs", 1.7e12 + i}, {"justification", "because"}};
    }
    json::Json doc = {{"blockedGroups", groups},
                      {"usageTimersMs", timers},
                      {"usageResetAtMs", resets},
                      {"groupSnoozes", snoozes},
                      {"globalSettings", {{"connection", {{"serverEnabled", true}}}, {"theme", "dark"}}}};
    return json::encodeCanonical(doc);
}

// A store over its own temporary directory, with logging silenced while it lives. Both documents
// are encoded up front, so a change during a run costs no encoding.
struct Fixture {
    fs::path dir;
    std::shared_ptr<SharedAppGroupStore> shared;
    std::unique_ptr<TolvaneWebStore> store;
    std::string documents[2];
    // Index of the document written last by the fixture; 0 matches the constructor's write.
    int next = 0;

    Fixture() {
        Log::setSink([](std::string_view) {});
        std::string pattern = (fs::temp_directory_path() / "hushwall-bench-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs the writable string.
        dir = mkdtemp(pattern.data());
        shared = std::make_shared<SharedAppGroupStore>(dir);
        store = std::make_unique<TolvaneWebStore>(shared);
        documents[0] = makeDocument(0);
        documents[1] = makeDocument(1);
        shared->writeData(documents[0], SharedAppGroupStore::webStoreFileName);
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
        Log::setSink({});
    }
    // Another writer replaces the document.
    void changeDocument() {
        // Flips 0 to 1 and back, so the first call writes documents[1] and two calls in a row
        // never write the same bytes.
        next ^= 1;
        // A separate store object on the same directory does the write, so it doesn't pass through
        // the object that the measured store holds.
        SharedAppGroupStore other(dir);
        other.writeData(documents[next], SharedAppGroupStore::webStoreFileName);
    }
};

// Shared loop of the store benchmarks. The fixture is built before timing starts, and the op gets
// the same store in every iteration, so what one call leaves behind is there for the next.
template <class Op>
void run(benchmark::State& state, bool changed, Op op) {
    Fixture f;
    state.counters["documentBytes"] = static_cast<double>(f.documents[0].size());
    for (auto _ : state) {
        if (changed) {
            // Keeps the rewrite of the file out of the measured time.
            state.PauseTiming();
            f.changeDocument();
            state.ResumeTiming();
        }
        op(*f.store);
    }
}

void BM_ImportedGroups(benchmark::State& state) {
    run(state, state.range(0) != 0, [](TolvaneWebStore& s) { benchmark::DoNotOptimize(s.importedGroups()); });
}

void BM_LoadUsageTimers(benchmark::State& state) {
    run(state, state.range(0) != 0, [](TolvaneWebStore& s) { benchmark::DoNotOptimize(s.loadUsageTimers()); });
}

void BM_WriteUsage(benchmark::State& state) {
    double n = 0;
    // The total grows by 1000 per iteration (1000, 2000, ...), so no call repeats the previous
    // value. With changed:0 no other writer steps in between these calls.
    run(state, state.range(0) != 0, [&n](TolvaneWebStore& s) { s.writeUsage({{"GROUP-7", n += 1000}}, {}); });
}

// One tick's reads and merge plus the page refresh's read.
void BM_TickSequence(benchmark::State& state) {
    double n = 0;
    // The order matters: the first read is the one that meets a changed file, and the last two
    // reads come after the merge.
    run(state, state.range(0) != 0, [&n](TolvaneWebStore& s) {
        benchmark::DoNotOptimize(s.importedGroups());
        benchmark::DoNotOptimize(s.loadUsageTimers());
        s.writeUsage({{"GROUP-7", n += 1000}}, {});
        benchmark::DoNotOptimize(s.loadSnoozes());
        benchmark::DoNotOptimize(s.loadUsageTimers());
    });
}

void BM_StatReadCompareFloor(benchmark::State& state) {
    Fixture f;
    const std::string path = f.store->fileURL().string();
    // Nothing rewrites the file in this benchmark, so the fixture's first document stays the
    // expected content.
    const std::string& seen = f.documents[0];
    std::string buffer;
    for (auto _ : state) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            state.SkipWithError("stat failed");
            break;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        buffer.resize(static_cast<size_t>(st.st_size));
        ssize_t n = fd >= 0 ? ::read(fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0) ::close(fd);
        // A failed open or read gives -1 and a short read a smaller count; either fails the length
        // test, so memcmp runs only when the buffer holds all the bytes compared.
        bool same = n == static_cast<ssize_t>(seen.size()) && std::memcmp(buffer.data(), seen.data(), seen.size()) == 0;
        benchmark::DoNotOptimize(same);
    }
    state.counters["documentBytes"] = static_cast<double>(seen.size());
}

void BM_ParseOnly(benchmark::State& state) {
    // Built once outside the loop, so only the parse is timed, without file access.
    const std::string doc = makeDocument(0);
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(doc));
}

}  // namespace

// The argument reaches the function as state.range(0): 0 leaves the file alone, 1 rewrites it
// before each call. The last two benchmarks read no argument and so get none.
BENCHMARK(BM_ImportedGroups)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadUsageTimers)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteUsage)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickSequence)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatReadCompareFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);
