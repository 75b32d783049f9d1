// SIGKILL in the middle of usage writes: a child process (this program in
// writer mode) merges usage counters into the settings document through the
// application's own store as fast as it can, and is killed at a random
// moment, two hundred times. After every kill the document parses, holds
// every group, and no counter has gone back (no older document resurfaced).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int groupCount = 20;

std::string groupID(int i) { return "group-" + std::to_string(i); }

// Writer mode: adds 1000 ms to every group's counter, over and over; makes
// the file "ready" after the first write.
[[noreturn]] void runWriter(const char* directory) {
    Log::setSink([](std::string_view) {});
    TolvaneWebStore store(std::make_shared<SharedAppGroupStore>(directory));
    bool first = true;
    while (true) {
        auto usage = store.loadUsageTimers();
        std::map<std::string, double> timers;
        for (int i = 0; i < groupCount; ++i) timers[groupID(i)] = usage.timersMs[groupID(i)] + 1000;
        store.writeUsage(timers, {{groupID(0), 1.0e12}});
        if (first) {
            std::ofstream(fs::path(directory) / "ready") << "1";
            first = false;
        }
    }
}

[[maybe_unused]] const bool writerMode = [] {
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "usage-writer") runWriter(getenv("HUSHWALL_TEST_DIR"));
    return false;
}();

}  // namespace

TEST(UsageWriteKill, DocumentSurvivesKillsInTheMiddleOfWrites) {
    test::TempDir dir;
    Json groups = Json::array();
    for (int i = 0; i < groupCount; ++i) {
        groups.push_back({{"id", groupID(i)}, {"name", "Group " + std::to_string(i)}, {"mode", "timer"},
                          {"apps", Json::array({{{"id", "org.example.App" + std::to_string(i)}}})}});
    }
    // A document of some size, so that a write takes a moment.
    Json document = {{"blockedGroups", groups}, {"padding", std::string(200000, 'x')}};
    std::ofstream(dir.path() / "web-store.json") << document.dump();

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMicroseconds(0, 20000);
    std::map<std::string, double> last;
    int writes = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        fs::remove(dir.path() / "ready");
        test::SpawnedProcess::Options options;
        options.environment = {{"HUSHWALL_TEST_ROLE", "usage-writer"}, {"HUSHWALL_TEST_DIR", dir.path().string()}};
        test::SpawnedProcess writer({test::currentExecutable()}, options);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(dir.path() / "ready"); }, 10s));
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        writer.kill();

        std::ifstream in(dir.path() / "web-store.json");
        const Json now = Json::parse(in, nullptr, false);
        ASSERT_TRUE(now.is_object());
        ASSERT_EQ(now["blockedGroups"].size(), static_cast<size_t>(groupCount));
        for (int i = 0; i < groupCount; ++i) EXPECT_EQ(now["blockedGroups"][i]["id"], groupID(i));
        EXPECT_EQ(now["padding"].get<std::string>().size(), 200000u);
        for (int i = 0; i < groupCount; ++i) {
            const double counter = now["usageTimersMs"][groupID(i)].get<double>();
            ASSERT_GE(counter, last[groupID(i)]) << groupID(i);
            last[groupID(i)] = counter;
        }
        writes = static_cast<int>(last[groupID(0)] / 1000);
    }
    // The kills came while writes were going on, not only between runs.
    EXPECT_GT(writes, 400);
}
