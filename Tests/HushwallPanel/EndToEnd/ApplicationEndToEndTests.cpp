// The real application end to end, in a home of its own on a private
// display (see PanelHarness).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int hubPort = 8787;

// A file that can't be opened yields an empty string rather than an error, so a polling caller can
// search the text before the file exists.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Who listens on the port (for failure messages).
std::string listeners(int port) {
    std::string text;
    // Standard error is merged into the output, so if the command itself fails its message still
    // reaches the test report.
    FILE* out = popen(("ss -ltnpH 'sport = :" + std::to_string(port) + "' 2>&1").c_str(), "r");
    if (!out) return text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out)) text += buffer;
    pclose(out);
    return text;
}

// Puts title, pid and size of each window on one line, for example "windows: [Test Window pid 42
// 300x200]", and just "windows:" for an empty list.
std::string describe(const std::vector<test::ClientWindow>& windows) {
    std::string text = "windows:";
    for (const auto& w : windows) {
        text += " [" + w.title + " pid " + std::to_string(w.pid) + " " + std::to_string(w.width) + "x" +
                std::to_string(w.height) + "]";
    }
    return text;
}

// An instant group over a windowless program, a timed group over a windowed
// one that is brought to the front.
struct Scene {
    // Held by reference, so the harness must outlive the scene; the tests declare the panel first
    // for that reason.
    test::PanelHarness& panel;
    std::filesystem::path target;

    explicit Scene(test::PanelHarness& p) : panel(p) {
        // The copy gives the blocked program an executable path of its own, apart from the
        // system's sleep. The desktop entry below ties that path to the id that groups() blocks.
        target = panel.copyProgram("/bin/sleep", "hushwall-test-target");
        panel.addDesktopEntry("org.hushwall.TestTarget", "Test Target", target.string() + " 600");
        panel.addTestWindowEntry();
    }
    // The timed group allows 30 minutes, or 1,800,000 ms, so the few seconds that the tests charge
    // to it come nowhere near the limit.
    static json groups() {
        return json::array({
            {{"id", "g-instant"}, {"name", "Instant Target Group"}, {"groupType", "app"}, {"mode", "instant"},
             {"apps", json::array({{{"id", "org.hushwall.TestTarget"}, {"name", "Test Target"}}})}},
            {{"id", "g-timed"}, {"name", "Timed Window Group"}, {"groupType", "app"}, {"mode", "after-minutes"},
             {"allowedMinutes", 30},
             {"apps", json::array({{{"id", "org.hushwall.TestWindow"}, {"name", "Test Window"}}})}},
        });
    }
    // The target would run for 600 seconds, longer than the test waits for it, so an early end
    // means that something stopped it.
    std::unique_ptr<test::SpawnedProcess> startTarget() { return panel.spawnAsUser({target.string(), "600"}); }
    std::unique_ptr<test::SpawnedProcess> startWindow() {
        return panel.startTestWindow();
    }
    // Reads the charged time back from the settings document. An unreadable document, a missing
    // timer table or a group without a number all count as 0, so callers can poll before the first
    // charge is stored.
    double usedMs(const std::string& group) const {
        auto doc = panel.readSettings();
        if (!doc || !(*doc)["usageTimersMs"].is_object() || !(*doc)["usageTimersMs"][group].is_number()) return 0;
        return (*doc)["usageTimersMs"][group].get<double>();
    }
};

// Builds a settings document with the hub server switched on; without an argument it blocks
// nothing.
json serverOn(json groups = json::array()) {
    return json{{"blockedGroups", std::move(groups)}, {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}};
}

}  // namespace

TEST(ApplicationEndToEnd, QuitsCleanlyOnSigtermAndReleasesTheHubPort) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Must come before the start: if another process held the port, the later wait for it to
    // become busy would succeed without the application listening.
    ASSERT_TRUE(test::loopbackPortIsFree(hubPort)) << "something else holds the hub's port";
    panel.writeSettings(serverOn());
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s))
        << panel.log();
    // The window and the listening port are awaited separately, so that SIGTERM arrives when there
    // is a port to release.
    ASSERT_TRUE(test::eventually([&] { return !test::loopbackPortIsFree(hubPort); }, 10s)) << panel.log();
    panel.screenshot("end-to-end-started");

    auto status = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    // The value is a raw wait status. Death by the signal itself would fail WIFEXITED, so the
    // application has to handle SIGTERM and exit with code 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << panel.log();
    EXPECT_TRUE(test::loopbackPortIsFree(hubPort)) << listeners(hubPort);
}

TEST(ApplicationEndToEnd, EnforcesTheSettingsShowsThemAndCountsDown) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    Scene scene(panel);

    // A first start without a document seeds it and its plan.
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(panel.planFile()); }, 30s)) << panel.log();
    EXPECT_EQ(panel.readSettings(), json::parse(R"({"blockedGroups":[]})"));
    // The first instance must be gone before the document is replaced, so that the second start
    // reads the new groups from the beginning.
    ASSERT_TRUE(panel.stop(SIGTERM, 10s).has_value());

    panel.writeSettings(serverOn(Scene::groups()));
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s))
        << panel.log();
    // The target may only be started once the policy file names it; otherwise the time measured
    // below would include the wait for the policy.
    ASSERT_TRUE(test::eventually([&] { return fileText(panel.policyFile()).find("org.hushwall.TestTarget") !=
                                              std::string::npos; },
                                 30s))
        << panel.log();

    // A blocked program started now is gone within two ticks.
    auto target = scene.startTarget();
    const auto started = std::chrono::steady_clock::now();
    // The wait allows 5 seconds, more than the 2.5 second limit, so a late kill is told apart from
    // a program that is never stopped.
    auto status = target->wait(5s);
    ASSERT_TRUE(status.has_value()) << "the blocked program still runs\n" << panel.log();
    EXPECT_LE(std::chrono::steady_clock::now() - started, 2500ms);
    // A sleep that ran out would exit normally; ending by a signal shows that it was killed.
    EXPECT_TRUE(WIFSIGNALED(*status));

    // The page shows the groups of the document it was handed.
    std::string page;
    // The text is kept outside the lambda so that a failure prints the last copy that was tried.
    EXPECT_TRUE(test::eventually([&] {
        page = panel.copyPageText();
        return page.find("Instant Target Group") != std::string::npos &&
               page.find("Timed Window Group") != std::string::npos;
    }, 45s)) << page;

    // The timed group's program in front: a countdown row in the timer
    // overlay (which the page itself is not: no overlay before).
    auto overlayShown = [&] { return !panel.windowsOf(panel.pid(), "Hushwall overlay").empty(); };
    EXPECT_FALSE(overlayShown()) << describe(panel.topLevelWindows(true));
    auto window = scene.startWindow();
    ASSERT_TRUE(panel.activateWindow("Test Window"));
    ASSERT_TRUE(test::eventually(overlayShown, 30s)) << describe(panel.topLevelWindows(true));
    // At least the timer window's own width of 120.
    EXPECT_GE(panel.windowsOf(panel.pid(), "Hushwall overlay").front().width, 120);
    // An overlay alone doesn't prove counting, so this waits until at least 2000 ms are recorded
    // for the group in the settings document.
    ASSERT_TRUE(test::eventually([&] { return scene.usedMs("g-timed") >= 2000; }, 30s)) << panel.log();
    panel.screenshot("end-to-end-timer-overlay");

    auto stopped = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << panel.log();
    EXPECT_TRUE(test::loopbackPortIsFree(hubPort)) << listeners(hubPort);
}

// Opens a second main window in the same process and compares the usage charged with the real time
// passed, to show that the charge doesn't grow with the number of windows.
TEST(ApplicationEndToEnd, TwoMainWindowsChargeUsageOnce) {
    test::PanelHarness panel;
    if (auto why = panel.unavailable(); !why.empty()) GTEST_SKIP() << why;
    Scene scene(panel);
    panel.writeSettings(serverOn(Scene::groups()));
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 30s))
        << panel.log();
    ASSERT_TRUE(panel.activateAction("new-window"));
    ASSERT_TRUE(test::eventually([&] { return panel.windowsOf(panel.pid(), "Mac Orbel").size() == 2; }, 15s));
    auto window = scene.startWindow();
    ASSERT_TRUE(panel.activateWindow("Test Window"));
    // Charging has to be under way before the baseline is taken, or the start-up delay would hide
    // a double charge.
    ASSERT_TRUE(test::eventually([&] { return scene.usedMs("g-timed") >= 1000; }, 30s)) << panel.log();

    const double before = scene.usedMs("g-timed");
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    const double charged = scene.usedMs("g-timed") - before;
    // Measured after the second reading, so the elapsed time also covers the time spent reading.
    // With about 6000 ms passed the upper bound is about 7500 ms, while double charging would give
    // about 12000 ms.
    const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
    // Once: never more than the time that passed (plus one tick), where two
    // charging windows would give about twice it; and charging goes on.
    EXPECT_LE(charged, elapsedMs + 1500);
    EXPECT_GE(charged, 1000);
    panel.screenshot("end-to-end-two-windows");
}
