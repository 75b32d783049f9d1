// A snooze granted through the settings page of the real application lifts
// the blocking for the snooze's length, and only for it (see PanelHarness).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;
using SystemClock = std::chrono::system_clock;

namespace {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

SystemClock::time_point atMs(int64_t ms) { return SystemClock::time_point(std::chrono::milliseconds(ms)); }

// Keys and clicks into the newest main window, as a user gives them.
bool inMainWindow(const test::PanelHarness& panel, const std::string& xdotoolSteps) {
    auto windows = panel.windowsOf(panel.pid(), "Mac Orbel");
    if (windows.empty()) return false;
    const std::string xdotool = "DISPLAY=" + panel.display().display() + " xdotool ";
    const std::string id = std::to_string(windows.back().id);
    const std::string command = xdotool + "windowactivate --sync " + id + " && " + xdotool + xdotoolSteps;
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// The first group's "Snooze now", by keyboard from the page's top bar (which
// stays where it is): its four tabs, "Add group", then the group's row,
// which opens the editor (the notices come after the page, whatever their
// number); the row's switch comes next, then the editor's first button.
bool pressSnoozeNow(const test::PanelHarness& panel) {
    auto windows = panel.windowsOf(panel.pid(), "Mac Orbel");
    if (windows.empty()) return false;
    const std::string id = std::to_string(windows.back().id);
    std::string toRow;
    for (int i = 0; i < 6; ++i) toRow += " Tab";
    return inMainWindow(panel, "mousemove --window " + id + " 100 50 click 1 sleep 0.3 key --clearmodifiers" + toRow +
                                   " sleep 0.2 key Return sleep 0.6 key Tab Tab sleep 0.2 key Return");
}

std::optional<json> snoozeOf(const test::PanelHarness& panel, const std::string& group) {
    auto doc = panel.readSettings();
    if (!doc || !(*doc)["groupSnoozes"].is_object() || !(*doc)["groupSnoozes"].contains(group)) return std::nullopt;
    return (*doc)["groupSnoozes"][group];
}

}  // namespace

TEST(SnoozeEndToEnd, ASnoozeFromThePageLetsTheProgramRunForItsLengthThenTheCoolDownRefusesAnother) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto target = panel.copyProgram("/bin/sleep", "hushwall-snooze-target");
    panel.addDesktopEntry("org.hushwall.TestTarget", "Test Target", target.string() + " 600");
    // Minutes are whole: one minute of snooze, one of cool-down.
    panel.writeSettings(json{{"blockedGroups", json::array({{{"id", "g-instant"}, {"name", "Instant Target Group"},
                                                             {"groupType", "app"}, {"mode", "instant"},
                                                             {"snoozeMinutes", 1}, {"snoozeCooldownMinutes", 1},
                                                             {"apps", json::array({{{"id", "org.hushwall.TestTarget"},
                                                                                    {"name", "Test Target"}}})}}})}});
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s)) << panel.log();
    ASSERT_TRUE(test::eventually([&] { return fileText(panel.policyFile()).find("org.hushwall.TestTarget") != std::string::npos; }, 30s))
        << panel.log();
    ASSERT_TRUE(test::eventually([&] { return panel.copyPageText(100, 50).find("Instant Target Group") != std::string::npos; }, 45s));

    // Blocked: the program is gone within two ticks.
    {
        auto blocked = panel.spawnAsUser({target.string(), "600"});
        auto status = blocked->wait(5s);
        ASSERT_TRUE(status.has_value()) << "the blocked program still runs\n" << panel.log();
        EXPECT_TRUE(WIFSIGNALED(*status));
    }

    // The snooze, through the page: its one confirmation, with a reason.
    ASSERT_TRUE(pressSnoozeNow(panel));
    ASSERT_TRUE(inMainWindow(panel, "sleep 0.8 type --delay 40 'Checking the mail'"));
    ASSERT_TRUE(inMainWindow(panel, "key Return"));
    std::optional<json> snooze;
    ASSERT_TRUE(test::eventually([&] { return (snooze = snoozeOf(panel, "g-instant")).has_value(); }, 10s))
        << "no snooze was saved\n" << panel.copyPageText(100, 50);
    panel.screenshot("end-to-end-snooze-granted");
    const auto until = atMs((*snooze)["untilMs"].get<int64_t>());
    EXPECT_EQ((*snooze)["cooldownUntilMs"].get<int64_t>() - (*snooze)["untilMs"].get<int64_t>(), 60000);
    EXPECT_FALSE(snooze->contains("startsAtMs"));
    EXPECT_EQ((*snooze)["justification"], "Checking the mail");
    EXPECT_LE(until - SystemClock::now(), 60s);
    EXPECT_GE(until - SystemClock::now(), 45s);

    // While it runs, the program runs: no sweep ends it.
    auto snoozed = panel.spawnAsUser({target.string(), "600"});
    while (SystemClock::now() < until - 1500ms) {
        ASSERT_FALSE(snoozed->wait(250ms).has_value())
            << "ended " << std::chrono::duration_cast<std::chrono::seconds>(until - SystemClock::now()).count()
            << " s before the snooze's end\n" << panel.log();
    }
    // Once it is over, the next sweep ends the program.
    auto status = snoozed->wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - SystemClock::now()) + 3000ms);
    ASSERT_TRUE(status.has_value()) << "the program outlived the snooze\n" << panel.log();
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_GE(SystemClock::now(), until);

    // In the cool-down a second snooze is refused, with the time left shown.
    // (On a loaded machine the keys can outrun the editor being drawn
    // again: a press that shows nothing is made again.)
    std::string page;
    bool refused = false;
    for (int press = 0; press < 3 && !refused; ++press) {
        ASSERT_TRUE(pressSnoozeNow(panel));
        refused = test::eventually([&] {
            page = panel.copyPageText(100, 50);
            return page.find("\u201cInstant Target Group\u201d is cooling down after its last snooze; it can be snoozed again in 0:") !=
                       std::string::npos &&
                   page.find("Cool-down: 0:") != std::string::npos;
        }, 10s);
    }
    EXPECT_TRUE(refused) << page;
    panel.screenshot("end-to-end-snooze-refused");
    EXPECT_EQ(snoozeOf(panel, "g-instant"), snooze);

    auto stopped = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << panel.log();
}
