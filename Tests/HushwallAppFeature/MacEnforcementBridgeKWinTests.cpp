// The enforcement loop on a KDE Plasma Wayland session: a headless KWin
// with native Wayland and Xwayland GTK windows, the real Linux workspace
// reading them through the KWin window source. Usage goes to the program in
// front, a switch sends the rule events, an instant group ends its program,
// the hide mode minimizes, and KWin going away leaves the loop running.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "BridgeHarness.hpp"
#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/KWinSession.hpp"
#include "Support/MainContextPump.hpp"
#include "Support/SpawnedProcess.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::pump;
using test::pumpUntil;
using test::documentWith;
using test::groupJSON;

constexpr const char* kGame = "org.example.Game";
constexpr const char* kNotes = "org.example.Notes";

class BridgeOnKWin : public test::KWinSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(KWinSuite::SetUp());
        if (IsSkipped()) return;
        if (!test::canRunProgramsFrom(h.dir.path())) GTEST_SKIP() << "programs cannot be run from " << h.dir.path();
        LinuxWorkspaceOptions options;
        options.sessionUser = geteuid();
        options.applicationDirectories = {h.dir.path() / "share/applications"};
        workspace = std::make_shared<LinuxWorkspace>(options);
        ASSERT_TRUE(workspace->hasWindowAccess()) << "no window source on KWin";
    }

    // A copy of the test window under its own name, with an entry `id`
    // that runs it, started with that application id.
    std::unique_ptr<test::SpawnedProcess> start(const std::string& id, const std::string& title, bool xwayland,
                                                bool fullscreen = false) {
        const fs::path program = h.dir.path() / "bin" / id;
        if (!fs::exists(program)) {
            test::installFixtureApp({.id = id, .name = title, .program = HUSHWALL_TEST_WINDOW, .path = program},
                                    h.dir.path() / "share/applications");
        }
        std::vector<std::string> argv = {program.string(), id, title};
        if (fullscreen) argv.push_back("--fullscreen");
        test::SpawnedProcess::Options options;
        options.environment = kwin->clientEnvironment(xwayland);
        auto process = std::make_unique<test::SpawnedProcess>(argv, options);
        const pid_t pid = process->pid();
        EXPECT_TRUE(pumpUntil([&] {
            for (const auto& app : workspace->runningApplications(id)) {
                for (const auto& p : app.processes) {
                    if (p.pid != pid) continue;
                    // Shown once KWin gives it the focus, as it does a new window.
                    for (const auto& w : workspace->windows(app)) {
                        if (w.isActive && w.title == title) return true;
                    }
                }
            }
            return false;
        })) << title << " shows no window the workspace knows";
        return process;
    }

    std::optional<std::string> front() {
        auto app = workspace->frontmostApplication();
        return app ? app->bundleIdentifier : std::nullopt;
    }

    bool bringToFront(const std::string& title, const std::string& id) {
        return pumpUntil([&] { return kwin->activateWindow(title) && pumpUntil([&] { return front() == id; }, 2s); });
    }

    // One second of the loop, with the GLib loop run around it.
    void second() {
        pump();
        h.loop.advance(1.0);
        pump();
    }

    BridgeHarness h;
    LogCapture log;
    std::shared_ptr<LinuxWorkspace> workspace;
};


TEST_F(BridgeOnKWin, ChargesTheProgramInFrontAndSendsTheSwitchToTheRules) {
    h.writeDocument(documentWith({
        groupJSON("games", "Games", "timer", {kGame}),
        groupJSON("notes", "Notes", "timer", {kNotes}),
        groupJSON("watch", "Watch", "instant", {},
                  R"((r) => { for (const t of ["focusEvent", "unfocusEvent", "switchAppEvent"])
                      r.register(t, "w", (e, h) => h.log("got " + e.type + " " + (e.data.bundleId || "") +
                          (e.data.previousAppId ? e.data.previousAppId + ">" + e.data.currentAppId : ""))); })"),
    }));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    // Notes native, the game on Xwayland; Notes in front.
    auto notes = start(kNotes, "Notes", false);
    auto game = start(kGame, "Game", true);
    ASSERT_TRUE(bringToFront("Notes", kNotes)) << "in front: " << front().value_or("nothing");
    bridge.start();
    // The workspace's first look (its poll) is what later changes are told against.
    test::eventually([] { pump(); return false; }, 1500ms);
    second();
    second();
    EXPECT_DOUBLE_EQ(h.usageMs("notes"), 2000) << "the program in front is charged";
    EXPECT_LE(h.usageMs("games"), 0) << "the program behind another window is not";

    bridge.drainLogJSON();
    ASSERT_TRUE(bringToFront("Game", kGame)) << "in front: " << front().value_or("nothing");
    second();
    second();
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 2000);
    EXPECT_DOUBLE_EQ(h.usageMs("notes"), 2000);
    std::vector<std::string> got;
    for (const auto& m : BridgeHarness::messages(bridge)) {
        if (m.rfind("got ", 0) == 0) got.push_back(m);
    }
    for (const std::string expected : {"got unfocusEvent org.example.Notes", "got focusEvent org.example.Game",
                                       "got switchAppEvent org.example.Notes>org.example.Game"}) {
        EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end()) << expected << "; got " << ::testing::PrintToString(got);
    }
    for (const auto& m : got) EXPECT_EQ(m.find("Game>org.example.Notes"), std::string::npos) << "no switch back";
    bridge.stop();
}

TEST_F(BridgeOnKWin, AnInstantGroupEndsItsProgramNativeOrOnXwayland) {
    h.writeDocument(documentWith({groupJSON("blocked", "Blocked", "instant", {kGame})}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    auto native = start(kGame, "Game native", false);
    auto x11 = start(kGame, "Game on X", true, /*fullscreen=*/true);
    bridge.start();
    EXPECT_TRUE(test::eventually(
        [&] {
            second();
            return !native->running() || native->wait(0ms).has_value();
        },
        20s))
        << "the native program still runs";
    EXPECT_TRUE(test::eventually(
        [&] {
            second();
            return !x11->running() || x11->wait(0ms).has_value();
        },
        20s))
        << "the Xwayland program still runs";
    bridge.stop();
}

TEST_F(BridgeOnKWin, TheHideModeMinimizesEveryWindowOfTheProgram) {
    auto full = start(kGame, "Full screen", false, /*fullscreen=*/true);
    auto x11 = start(kGame, "Game on X", true);
    auto notes = start(kNotes, "Notes", false);
    const GuardPolicy policy(1, Instant::fromSeconds(0),
                             {GuardTarget(kGame, {}, std::nullopt, std::nullopt, {}, MacEnforcementMode::hideApplication,
                                          "")},
                             {});
    auto records = MacProcessTerminator::enforce(policy, *workspace);
    EXPECT_FALSE(records.empty());
    auto minimized = [&](const std::string& id) {
        int windows = 0, down = 0;
        for (const auto& app : workspace->runningApplications(id)) {
            for (const auto& w : workspace->windows(app)) {
                ++windows;
                down += w.isMinimized;
            }
        }
        return std::pair{windows, down};
    };
    EXPECT_TRUE(pumpUntil([&] {
        auto [windows, down] = minimized(kGame);
        return windows == 2 && down == 2;
    })) << "game windows minimized: " << minimized(kGame).second << " of " << minimized(kGame).first << "\n"
        << ::testing::PrintToString(records.size()) << [&] {
               std::string out;
               for (const auto& app : workspace->runningApplications(kGame))
                   for (const auto& w : workspace->windows(app))
                       out += w.title + (w.isMinimized ? " minimized\n" : " shown\n");
               return out;
           }();
    EXPECT_EQ(minimized(kNotes).second, 0) << "another program's window stays";
}

// A script of another program in KWin makes up a front window for a
// windowless program whose timed group allows a minute: it is never in
// front, never charged and never ended, and the log says why.
TEST_F(BridgeOnKWin, AWindowAnotherScriptMakesUpIsNeitherChargedNorEnded) {
    constexpr const char* kForged = "org.example.Forged";
    const fs::path program = h.dir.path() / "bin" / kForged;
    test::installFixtureApp({.id = kForged, .name = "Forged", .path = program}, h.dir.path() / "share/applications");
    test::SpawnedProcess sleeper({program.string(), "600"});
    h.writeDocument(documentWith({groupJSON("timed", "Timed", "timer", {kForged}, "", 1)}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    auto notes = start(kNotes, "Notes", false);
    // Loaded last, the other script's made-up report is the latest word.
    auto script = kwin->startScript(test::forgingKWinScript(kForged, "Forged", sleeper.pid()));
    ASSERT_TRUE(script) << "KWin did not take the other script";
    EXPECT_TRUE(pumpUntil([&] { return log.contains("without this run's secret (another script in KWin sent it)"); }))
        << "the made-up reports were not refused, or not logged";
    bridge.start();
    // Past the minute it would have been charged.
    for (int i = 0; i < 65; ++i) {
        second();
        if (i % 10 == 0) {
            EXPECT_EQ(front().value_or(""), kNotes);
        }
    }
    kwin->stopScript(*script);
    EXPECT_LE(h.usageMs("timed"), 0) << "the made-up window was charged";
    EXPECT_FALSE(sleeper.wait(0ms).has_value()) << "the process behind the made-up window was ended";
    bridge.stop();
}

// Last: it ends KWin.
TEST_F(BridgeOnKWin, ZzKWinGoingAwayLeavesTheLoopRunningAndSaysSo) {
    h.writeDocument(documentWith({groupJSON("games", "Games", "timer", {kGame})}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    auto game = start(kGame, "Game", false);
    ASSERT_TRUE(bringToFront("Game", kGame));
    bridge.start();
    second();
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 1000);
    kwin->stop();
    EXPECT_TRUE(pumpUntil([&] { return log.contains("[Workspace] KWin: KWin has gone away"); }));
    EXPECT_EQ(front(), std::nullopt);
    for (int i = 0; i < 3; ++i) second();
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 1000) << "nothing is charged without a frontmost program";
    bridge.stop();
}

}  // namespace
}  // namespace hushwall
