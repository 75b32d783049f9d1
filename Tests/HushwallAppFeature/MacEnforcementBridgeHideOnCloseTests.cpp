// A rule blocks a program that only hides its window when asked to close
// it (as programs that live on in the tray do), on a private Xvfb with
// openbox and the real Linux workspace: the program quits, and a blocked
// program that runs on behind another window is made to quit by a later
// tick.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "BridgeHarness.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

constexpr const char* kTray = "org.example.TrayGame";
constexpr const char* kOther = "org.example.Notes";

using test::pump;

class BridgeHideOnClose : public test::GtkDisplayTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GtkDisplayTest::SetUp());
        if (!test::canRunProgramsFrom(h.dir.path())) GTEST_SKIP() << "programs cannot be run from " << h.dir.path();
        tray = install(kTray, "hw-traygame");
        other = install(kOther, "hw-notes");
        LinuxWorkspaceOptions options;
        options.applicationDirectories = {h.dir.path() / "share/applications"};
        workspace = std::make_shared<LinuxWorkspace>(options);
        ASSERT_TRUE(workspace->hasWindowAccess());
    }

    // A copy of the hide-on-close client with an entry of its own.
    fs::path install(const std::string& id, const std::string& name) {
        return test::installFixtureApp(
            {.id = id, .name = id, .program = HUSHWALL_HIDE_ON_CLOSE_CLIENT, .path = h.dir.path() / "bin" / name},
            h.dir.path() / "share/applications");
    }

    std::unique_ptr<test::SpawnedProcess> start(const fs::path& program) {
        return std::make_unique<test::SpawnedProcess>(
            std::vector<std::string>{program.string(), "--title", program.filename().string()},
            test::SpawnedProcess::Options{.environment = {{"DISPLAY", session().display()}}});
    }

    bool inFront(const std::string& id) {
        return test::eventually(
            [&] {
                pump();
                auto front = workspace->frontmostApplication();
                return front && front->bundleIdentifier == id;
            },
            10s);
    }

    bool hasWindow(const std::string& id) {
        for (const auto& app : workspace->runningApplications(id)) {
            if (!workspace->windows(app).empty()) return true;
        }
        return false;
    }

    // Runs the loop's ticks, one a second, and the GLib main context until
    // the process has ended; its status.
    std::optional<int> tickUntilEnded(test::SpawnedProcess& process, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto nextTick = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            pump(20ms);
            if (auto status = process.wait(0ms)) return status;
            if (std::chrono::steady_clock::now() >= nextTick) {
                h.loop.advance(1.0);
                nextTick += 1s;
            }
        }
        return std::nullopt;
    }

    BridgeHarness h;
    fs::path tray, other;
    std::shared_ptr<LinuxWorkspace> workspace;
};

TEST_F(BridgeHideOnClose, ABlockedProgramThatHidesItsWindowQuitsAndIsMadeToQuitAgainBehindTheFront) {
    h.writeDocument(documentWith({groupJSON(
        "rules", "Rules", "instant", {},
        R"((r) => r.register("tickEvent", "b", (e) => { if (e.data.appId === "org.example.TrayGame") e.block(); }))")}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);

    auto first = start(tray);
    ASSERT_TRUE(inFront(kTray)) << "the program never came to the front";
    bridge.start();
    EXPECT_EQ(BridgeHarness::count(bridge, "App blocked: org.example.TrayGame"), 1);
    ASSERT_TRUE(test::eventually([&] {
        pump();
        return !hasWindow(kTray);
    })) << "its window was not closed";
    EXPECT_FALSE(first->wait(0ms).has_value()) << "it ended on the close request alone";
    auto status = tickUntilEnded(*first, 8s);
    ASSERT_TRUE(status.has_value()) << "the blocked program still runs without its window";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);

    // Started again, and another program comes to the front before the next
    // tick: the blocked one, behind it, is made to quit all the same.
    auto second = start(tray);
    ASSERT_TRUE(test::eventually([&] {
        pump();
        return hasWindow(kTray);
    }));
    auto notes = start(other);
    ASSERT_TRUE(inFront(kOther)) << "the other program never came to the front";
    status = tickUntilEnded(*second, 8s);
    ASSERT_TRUE(status.has_value()) << "the blocked program behind the front still runs";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(BridgeHarness::count(bridge, "Killed blocked app: "), 0) << "it was never in front";
    EXPECT_EQ(BridgeHarness::count(bridge, "App blocked: org.example.TrayGame"), 1);
    EXPECT_FALSE(notes->wait(0ms).has_value()) << "a program no rule blocked was terminated";
    bridge.stop();
}

}  // namespace
}  // namespace hushwall
