// The polite enforcement mode on a private Xvfb with openbox: the sweep
// closes the blocked program's windows, and a program that only hides its
// window on that request gets SIGTERM after the grace.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "HushwallMacControl/MacApplicationInventory.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/BlockTargetTesting.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::pumpUntil;

// Checks the two stages one after the other: first the window goes while the process lives, then
// the process ends by SIGTERM. Each stage has its own wait, so a direct kill would fail at the
// check between them.
TEST(AdapterPoliteTerminate, ClosesTheWindowsThenTerminatesAProgramThatStays) {
    const auto session = test::startGtkDisplay();
    ASSERT_TRUE(test::gtkDisplayReady(session.get()));
    test::TempDir dir;
    if (!test::canRunProgramsFrom(dir.path())) GTEST_SKIP() << "programs cannot be run from " << dir.path();
    const fs::path applications = dir.path() / "share/applications";
    // The program file is called hw-politegame, unlike the identifier, so the running process has
    // to be matched through its desktop entry and not by name.
    const fs::path program = test::installFixtureApp({.id = "org.example.PoliteGame",
                                                      .name = "Polite Game",
                                                      .program = HUSHWALL_HIDE_ON_CLOSE_CLIENT,
                                                      .path = dir.path() / "bin/hw-politegame"},
                                                     applications);

    LinuxWorkspaceOptions options;
    options.applicationDirectories = {applications};
    auto workspace = std::make_shared<LinuxWorkspace>(options);
    // The first stage needs window access. Without it the test could not tell a hidden window from
    // one it cannot see, so it stops here.
    ASSERT_TRUE(workspace->hasWindowAccess());
    EndpointSecurityPolicyAdapter::Environment env;
    env.workspace = workspace;
    env.installedApplications = [applications] {
        return MacApplicationInventory::installedApplications(*DesktopEntryIndex::load({applications}), {});
    };
    EndpointSecurityPolicyAdapter adapter(
        GuardPolicyStore(dir.path() / "support/Tolvane/policy.json"),
        {.defaultMode = MacEnforcementMode::terminateApplication, .runTerminationSweep = true}, env);

    // The child gets the private display in its own environment, so its window opens there and not
    // on the desktop of whoever runs the tests.
    test::SpawnedProcess game({program.string()}, {.environment = {{"DISPLAY", session->display()}}});
    // Asks the workspace afresh on each call and is true if any process of the application has a
    // window. It serves both for the window appearing and for it going away.
    auto hasWindow = [&] {
        for (const auto& app : workspace->runningApplications("org.example.PoliteGame")) {
            if (!workspace->windows(app).empty()) return true;
        }
        return false;
    };
    ASSERT_TRUE(pumpUntil(hasWindow)) << "the program's window was not found";

    const BlockGroup group = test::instantAppGroup("games", {"org.example.PoliteGame"});
    std::promise<std::exception_ptr> done;
    adapter.applyGroups({group}, {}, Instant::now(), {.completion = [&](std::exception_ptr e) { done.set_value(e); }});
    auto finished = done.get_future();
    // The future is polled with a zero timeout inside pumpUntil, so this thread does not block in
    // get() before the completion has run.
    ASSERT_TRUE(pumpUntil([&] { return finished.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(finished.get(), nullptr);

    // The sweep asked the window to close: it is hidden, the program lives.
    ASSERT_TRUE(pumpUntil([&] { return !hasWindow(); })) << "the window was not closed";
    // Must come right after the window is gone and before the grace is over; later the process is
    // expected to be dead.
    EXPECT_FALSE(game.wait(0ms).has_value()) << "it ended on the close request alone";
    // Declared outside the lambda so that the status from the poll that first sees the end is
    // still there for the signal check.
    std::optional<int> status;
    // The limit of 8 s has to be longer than the grace between the close request and the signal,
    // or the wait would give up too early.
    ASSERT_TRUE(pumpUntil([&] { return (status = game.wait(0ms)).has_value(); }, 8s))
        << "the program that hid its window still runs after the grace";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "a polite terminate, not a kill";
}
