// The real application on a Wayland session under a headless sway: its
// own windows go to Xwayland, the frontmost program comes from the
// compositor (native Wayland windows and an Xwayland one), a timed group is
// charged only while its program is in front, an instant group ends its
// program, and the countdown shows above a full-screen native window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "EndToEnd/PanelHarness.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

double usedMs(const test::PanelHarness& panel, const std::string& group) {
    auto doc = panel.readSettings();
    if (!doc || !(*doc)["usageTimersMs"].is_object() || !(*doc)["usageTimersMs"][group].is_number()) return 0;
    return (*doc)["usageTimersMs"][group].get<double>();
}

// The node of sway's tree that has the focus.
json focusedNode(const json& node) {
    if (node.value("focused", false)) return node;
    for (const char* key : {"nodes", "floating_nodes"}) {
        if (!node.contains(key)) continue;
        for (const auto& child : node[key]) {
            json found = focusedNode(child);
            if (!found.is_null()) return found;
        }
    }
    return nullptr;
}

}  // namespace

TEST(SwayEndToEnd, ChargesTheProgramInFrontEndsInstantOnesAndCountsDownAboveAFullScreenWindow) {
    if (std::string why = test::SwaySession::unavailable(); !why.empty()) {
        if (std::getenv("CI")) FAIL() << why;
        GTEST_SKIP() << why;
    }
    test::PanelHarness panel(std::nullopt, test::PanelDesktop::sway);
    ASSERT_EQ(panel.unavailable(), "");
    const auto target = panel.copyProgram("/bin/sleep", "hushwall-sway-target");
    panel.addDesktopEntry("org.hushwall.TestTarget", "Test Target", target.string() + " 600");
    const auto game = panel.copyProgram(HUSHWALL_TEST_WINDOW, "hushwall-sway-game");
    panel.addDesktopEntry("org.hushwall.SwayGame", "Sway Game", game.string() + " org.hushwall.SwayGame Game");
    panel.addTestWindowEntry();
    panel.writeSettings(json{
        {"blockedGroups",
         json::array({
             {{"id", "g-instant"}, {"name", "Instant Target Group"}, {"groupType", "app"}, {"mode", "instant"},
              {"apps", json::array({{{"id", "org.hushwall.TestTarget"}, {"name", "Test Target"}}})}},
             {{"id", "g-timed"}, {"name", "Timed Game Group"}, {"groupType", "app"}, {"mode", "after-minutes"},
              {"allowedMinutes", 30},
              {"apps", json::array({{{"id", "org.hushwall.SwayGame"}, {"name", "Sway Game"}}})}},
         })},
        {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});

    // Its main window is an X window on sway's Xwayland, put there by the
    // application itself (the harness sets no GDK_BACKEND here).
    panel.start();
    ASSERT_TRUE(test::eventually([&] { return !panel.windowsOf(panel.pid(), "Mac Orbel").empty(); }, 45s))
        << panel.log();
    EXPECT_NE(panel.log().find("[Workspace] Wayland session: our windows are on Xwayland"), std::string::npos);
    EXPECT_NE(panel.log().find("pids from sway's IPC"), std::string::npos) << panel.log();
    EXPECT_NE(panel.log().find("[Workspace] sway: windows cannot be minimized"), std::string::npos);

    // An instant group's program is ended.
    auto blocked = panel.spawnAsUser({target.string(), "600"});
    auto status = blocked->wait(10s);
    ASSERT_TRUE(status.has_value()) << "the blocked program still runs\n" << panel.log();
    EXPECT_TRUE(WIFSIGNALED(*status));

    // The timed group's native program behind the Xwayland test window is
    // not charged; in front it is.
    auto gameWindow = panel.spawnAsUser({game.string(), "org.hushwall.SwayGame", "Game"}, {{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(panel.activateWindow("Game"));
    auto testWindow = panel.startTestWindow();
    ASSERT_TRUE(panel.activateWindow("Test Window"));
    std::this_thread::sleep_for(2s);
    const double behindFrom = usedMs(panel, "g-timed");
    std::this_thread::sleep_for(4s);
    EXPECT_LE(usedMs(panel, "g-timed") - behindFrom, 1000) << "charged while behind another window";
    panel.screenshot("sway-game-behind");

    ASSERT_TRUE(panel.sway()->message("'[app_id=\"org.hushwall.SwayGame\"]' fullscreen enable"));
    ASSERT_TRUE(panel.activateWindow("Game"));
    const double frontFrom = usedMs(panel, "g-timed");
    ASSERT_TRUE(test::eventually([&] { return usedMs(panel, "g-timed") - frontFrom >= 2000; }, 30s)) << panel.log();

    // The countdown overlay (an override-redirect X window) is up above the
    // full-screen native window, and the game keeps the focus.
    auto overlayShown = [&] { return !panel.windowsOf(panel.pid(), "Hushwall overlay").empty(); };
    ASSERT_TRUE(test::eventually(overlayShown, 30s)) << panel.log();
    auto tree = panel.sway()->message("-t get_tree");
    ASSERT_TRUE(tree);
    const json focused = focusedNode(json::parse(*tree));
    EXPECT_EQ(focused.value("app_id", ""), "org.hushwall.SwayGame") << focused.dump();
    EXPECT_EQ(focused.value("fullscreen_mode", 0), 1) << focused.dump();
    std::this_thread::sleep_for(1500ms);
    panel.screenshot("sway-timer-overlay-over-full-screen");

    auto stopped = panel.stop(SIGTERM, 10s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << panel.log();
}
