// The real application under abuse: killed in the middle of its usage
// writes, and saving onto a full disk. A timed group's program is in front
// all along, so usage is written on every tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kGroups = 12;

std::string groupID(int i) { return "g-" + std::to_string(i); }

// Timed groups over the test window (every other one) and over programs
// that never run, with some padding so that a write takes a moment.
json document() {
    json groups = json::array();
    for (int i = 0; i < kGroups; ++i) {
        const std::string app = i % 2 == 0 ? "org.hushwall.TestWindow" : "org.example.Idle" + std::to_string(i);
        groups.push_back({{"id", groupID(i)}, {"name", "Group " + std::to_string(i)}, {"groupType", "app"},
                          {"mode", "after-minutes"}, {"allowedMinutes", 600},
                          {"apps", json::array({{{"id", app}, {"name", app}}})}});
    }
    return {{"blockedGroups", groups}, {"padding", std::string(100000, 'p')}};
}

// What is wrong with the document (empty when it parses and holds every group).
std::string documentFault(const std::optional<json>& doc) {
    if (!doc) return "the document does not parse";
    if (!doc->is_object() || !(*doc)["blockedGroups"].is_array()) return "no group list";
    std::set<std::string> ids;
    for (const auto& g : (*doc)["blockedGroups"]) {
        if (g.is_object() && g["id"].is_string()) ids.insert(g["id"].get<std::string>());
    }
    for (int i = 0; i < kGroups; ++i) {
        if (!ids.count(groupID(i))) return "group " + groupID(i) + " is lost";
    }
    return {};
}

double usedMs(const std::optional<json>& doc, const std::string& id) {
    if (!doc || !doc->is_object()) return 0;
    const json& timers = (*doc)["usageTimersMs"];
    return timers.is_object() && timers.contains(id) && timers[id].is_number() ? timers[id].get<double>() : 0;
}

// Starts the application and puts the test window in front once the main
// window is up; false when that did not happen in time.
bool startWithWindowInFront(test::PanelHarness& panel) {
    panel.start();
    if (!test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 60s)) return false;
    return panel.activateWindow("Test Window");
}

// A tmpfs of its own at `path` (root only), unmounted at scope end.
class TmpfsMount {
public:
    TmpfsMount(const fs::path& path, const std::string& size) : path_(path) {
        fs::create_directories(path);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

// Fills the file system of `file` until a write fails for want of space.
bool fillDisk(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(16384, 'f');
    for (int i = 0; i < 1 << 20; ++i) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
        if (!out) return true;
    }
    return false;
}

}  // namespace

// Killed at random moments while usage is written on every tick: after each
// kill the document parses, holds every group, and no counter has gone
// back. Restarts are what costs: as many rounds as fit in the time budget.
TEST(ApplicationReliability, KilledDuringUsageWritesKeepsEveryGroup) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    panel.addTestWindowEntry();
    panel.writeSettings(document());
    auto window = panel.startTestWindow();

    constexpr int kRounds = 300;
    const auto budget = 200s;
    const auto begin = std::chrono::steady_clock::now();
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delayMs(0, 1500);
    std::map<std::string, double> last;
    int rounds = 0, roundsThatWrote = 0;
    while (rounds < kRounds && std::chrono::steady_clock::now() - begin < budget) {
        SCOPED_TRACE(rounds);
        ASSERT_TRUE(startWithWindowInFront(panel)) << panel.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ASSERT_TRUE(panel.stop(SIGKILL, 10s).has_value());
        ++rounds;

        const auto doc = panel.readSettings();
        ASSERT_EQ(documentFault(doc), "");
        bool wrote = false;
        for (int i = 0; i < kGroups; ++i) {
            const double now = usedMs(doc, groupID(i));
            ASSERT_GE(now, last[groupID(i)]) << groupID(i) << " went back";
            wrote = wrote || now > last[groupID(i)];
            last[groupID(i)] = now;
        }
        roundsThatWrote += wrote;
    }
    std::cout << "[ rounds   ] " << rounds << " kills, " << roundsThatWrote << " after usage was written\n";
    // The kills did land among writes: usage went on being written.
    EXPECT_GE(roundsThatWrote, rounds / 4);
    EXPECT_GT(usedMs(panel.readSettings(), groupID(0)), 0);
    EXPECT_EQ(usedMs(panel.readSettings(), groupID(1)), 0);
}

// The data home on a small file system that fills up while usage is being
// saved: the old document stays as it was, the application keeps running
// and counting, says so once, and saves what it counted once there is room.
TEST(ApplicationReliability, FullDiskKeepsTheOldDocumentAndTheApplicationRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as the data home needs root";
    test::TempDir outer;
    ::chmod(outer.path().c_str(), 0755);
    TmpfsMount disk(outer.path() / "data", "4m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    test::PanelHarness panel(outer.path() / "data");
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    panel.addTestWindowEntry();
    panel.writeSettings(document());
    auto window = panel.startTestWindow();
    ASSERT_TRUE(startWithWindowInFront(panel)) << panel.log();
    ASSERT_TRUE(test::eventually([&] { return usedMs(panel.readSettings(), groupID(0)) >= 1000; }, 30s))
        << panel.log();

    const fs::path filler = panel.dataHome() / "filler";
    ASSERT_TRUE(fillDisk(filler));
    // A write under way when the disk filled may still land: the document
    // as it is a moment later is the one that must stay.
    std::this_thread::sleep_for(1500ms);
    const auto before = panel.readSettings();
    ASSERT_EQ(documentFault(before), "");
    const std::string failure = "writeData FAILED for " + panel.settingsFile().string();
    const auto failedWrites = [&] {
        const std::string log = panel.log();
        int n = 0;
        for (size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1)) ++n;
        return n;
    };
    const auto full = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(500ms);
        SCOPED_TRACE(i);
        ASSERT_TRUE(panel.running()) << panel.log();
        ASSERT_EQ(panel.readSettings(), before);
    }
    // Saves were tried and failed all along: said once.
    EXPECT_EQ(failedWrites(), 1) << panel.log();
    panel.screenshot("reliability-full-disk");

    // Room again: usage is saved again, the time in front while the disk was
    // full included, and the log says so once.
    fs::remove(filler);
    const double kept = usedMs(before, groupID(0));
    const double fullMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - full).count();
    EXPECT_TRUE(test::eventually([&] { return usedMs(panel.readSettings(), groupID(0)) >= kept + fullMs - 1200; }, 15s))
        << "kept " << kept << " ms, full for " << fullMs << " ms, now " << usedMs(panel.readSettings(), groupID(0))
        << " ms\n" << panel.log();
    EXPECT_NE(panel.log().find("writeData works again for " + panel.settingsFile().string()), std::string::npos);
    EXPECT_EQ(documentFault(panel.readSettings()), "");
    EXPECT_TRUE(panel.running());
    auto stopped = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << panel.log();
}
