// SIGKILL in the middle of usage writes: a child process (this program in
// writer mode) merges usage counters into the settings document through the
// application's own store as fast as it can, and is killed at a random
// moment, two hundred times. After every kill the document parses, holds
// every group, and no counter has gone back (no older document resurfaced).
// Then every file the application writes, killed as often: the next start
// removes the temporary files the kills left, and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "HushwallAppFeature/App/TolvaneAppDelegate.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallMacControl/GuardPolicyStore.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/OtherAccountChild.hpp"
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

// Settings writer mode: the page's saves, the loop's counters and the
// policy, over and over, each a large file; "ready" after the first round.
[[noreturn]] void runSettingsWriter(const char* directory) {
    Log::setSink([](std::string_view) {});
    TolvaneWebStore store(std::make_shared<SharedAppGroupStore>(directory));
    GuardPolicyStore policy(GuardPolicyStore::defaultURL());
    std::vector<GuardTarget> targets;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "org.example.App" + std::to_string(i);
        targets.emplace_back(id, std::vector<std::string>{id + "."}, std::nullopt, std::nullopt,
                             std::vector<std::string>{"/usr/share/applications/" + id + ".desktop"},
                             MacEnforcementMode::forceTerminate, "App " + std::to_string(i));
    }
    const std::string padding(1 << 20, 'x');
    for (int round = 0;; ++round) {
        store.save(json::Json{{"blockedGroups", json::Json::array()}, {"padding", padding}, {"round", round}});
        store.writeUsage({{groupID(0), 1000.0 * round}}, {{groupID(0), 1.0e12}});
        policy.save(GuardPolicy(1, Instant::fromSeconds(1700000000 + round), targets, {}));
        if (round == 0) std::ofstream(fs::path(directory) / "ready") << "1";
    }
}

[[maybe_unused]] const bool writerMode = [] {
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "usage-writer") runWriter(getenv("HUSHWALL_TEST_DIR"));
    if (role && std::string_view(role) == "settings-writer") runSettingsWriter(getenv("HUSHWALL_TEST_DIR"));
    if (role && std::string_view(role) == "restart") {
        Log::setSink([](std::string_view) {});
        TolvaneAppDelegate::removeLeftoversOfEarlierRuns(getenv("HUSHWALL_TEST_DIR"), ProcessEnvironment::current());
        _exit(0);
    }
    return false;
}();

// The atomic writer's temporary files in a folder.
std::vector<std::string> temporaryFiles(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (fileio::isTemporaryName(e.path().filename().string())) found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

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

// As an ordinary user when the tests can be one (as root the policy would
// go to the system's folder): the writer is killed a hundred times in the
// middle of its writes, then the application starts again.
TEST(UsageWriteKill, TheNextStartRemovesWhatKilledWritesLeftAndNothingElse) {
    test::TempDir dir;
    const bool asUser = test::OtherAccountChild::possible();
    const uid_t uid = asUser ? test::OtherAccountChild::kUid : ::geteuid();
    const fs::path home = dir.path() / "home";
    const fs::path shared = home / "data" / "hushwallSuite";
    const fs::path policyFolder = home / "data" / GuardPolicyStore::directoryName;
    for (const fs::path& p : {shared, policyFolder, home / "config"}) fs::create_directories(p);
    ::chmod(dir.path().c_str(), 0755);
    for (const fs::path& p : {home, home / "data", shared, policyFolder, home / "config"}) {
        ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    }
    test::SpawnedProcess::Options options;
    options.environment = {{"HOME", home.string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_RUNTIME_DIR", ""},
                           {"HUSHWALL_TEST_DIR", shared.string()}};
    if (asUser) options.uid = options.gid = uid;

    std::mt19937 random(4711);
    std::uniform_int_distribution<int> delayMicroseconds(0, 30000);
    std::set<std::string> left;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        fs::remove(shared / "ready");
        options.environment["HUSHWALL_TEST_ROLE"] = "settings-writer";
        test::SpawnedProcess writer({test::currentExecutable()}, options);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(shared / "ready"); }, 20s));
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        writer.kill();
        for (const fs::path& folder : {shared, policyFolder}) {
            for (const std::string& name : temporaryFiles(folder)) left.insert((folder / name).string());
        }
    }
    // The kills left some behind, or this test shows nothing.
    ASSERT_FALSE(left.empty());

    // What is not the writer's, or not of an earlier run, stays.
    const std::string hex = "0123456789abcdef";
    const std::vector<fs::path> kept = {shared / (".notes.json." + hex + ".tmp"), shared / "notes.json",
                                        shared / (".web-store.json." + hex + ".tmp")};
    for (const fs::path& p : kept) {
        std::ofstream(p) << "kept";
        ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    }
    fs::last_write_time(kept.back(), fs::file_time_type::clock::now() + std::chrono::hours(1));  // a later run's

    // A start is known to a clock tick (10 ms): the next one comes later.
    std::this_thread::sleep_for(30ms);
    options.environment["HUSHWALL_TEST_ROLE"] = "restart";
    test::SpawnedProcess restart({test::currentExecutable()}, options);
    auto status = restart.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(temporaryFiles(policyFolder), std::vector<std::string>{});
    EXPECT_EQ(temporaryFiles(shared),
              (std::vector<std::string>{".notes.json." + hex + ".tmp", ".web-store.json." + hex + ".tmp"}));
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    std::ifstream in(shared / "web-store.json");
    EXPECT_TRUE(Json::parse(in, nullptr, false).is_object());
    EXPECT_TRUE(GuardPolicyStore(policyFolder / GuardPolicyStore::fileName).load().has_value());
}
