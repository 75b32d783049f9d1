/*
 * Runs the adapter against real child processes and real desktop entries in a temporary directory,
 * so that a kill is a real signal and the policy is a real file on disk. Each test writes entries,
 * starts programs, waits for the workspace to list those the next step depends on, and then posts
 * groups to the adapter. The adapter works asynchronously, so a test waits for the completion
 * callback before it looks at a child's wait status. Programs that must survive are checked with a
 * short wait that has to time out. The test binary also serves as a child process of its own, in a
 * mode chosen by an environment variable.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <string_view>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Support/BlockTargetTesting.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of sleep under its own name, with a desktop entry that runs it.
std::string installFixtureApp(const fs::path& root, const std::string& id, const std::string& name) {
    // The returned string is the path of the installed program, which the tests start directly.
    // The entry goes to share/applications below the same root, the directory the workspace and
    // the inventory are pointed at.
    return test::installFixtureApp({.id = id,
                                    .name = name,
                                    .path = root / "bin" / id,
                                    .arguments = "600",
                                    .permissions = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec},
                                   root / "share/applications")
        .string();
}

}  // namespace

TEST(AdapterEndToEnd, InstantGroupForceTerminatesItsRunningApplication) {
    test::TempDir dir;
    // A temporary directory on a noexec mount would make every start fail, so the test is skipped
    // there and not reported as a failure.
    if (!test::canRunProgramsFrom(dir.path())) GTEST_SKIP() << "programs cannot be run from " << dir.path();
    const std::string blockedProgram = installFixtureApp(dir.path(), "org.example.FixtureGame", "Fixture Game");
    const std::string otherProgram = installFixtureApp(dir.path(), "org.example.FixtureNotes", "Fixture Notes");
    const fs::path applications = dir.path() / "share/applications";

    LinuxWorkspaceOptions options;
    options.sessionUser = geteuid();
    options.applicationDirectories = {applications};
    // Without windows the workspace needs no display, so this test runs on a headless machine.
    options.useWindows = false;
    auto workspace = std::make_shared<LinuxWorkspace>(options);

    test::SpawnedProcess blocked({blockedProgram, "600"});
    test::SpawnedProcess other({otherProgram, "600"});
    // Both programs must be listed before the groups are posted. A sweep acts on what is running
    // at that moment, so an early one could miss the blocked program, and the survival of the
    // other would prove nothing.
    ASSERT_TRUE(test::eventually([&] {
        return !workspace->runningApplications("org.example.FixtureGame").empty() &&
               !workspace->runningApplications("org.example.FixtureNotes").empty();
    })) << "the workspace did not find the fixture applications";

    const fs::path policyPath = dir.path() / "support/Tolvane/policy.json";
    EndpointSecurityPolicyAdapter::Environment env;
    env.workspace = workspace;
    // The directory is captured by value because the adapter keeps the function and calls it
    // later. The index is loaded anew on each call, so entries added between two calls are seen.
    env.installedApplications = [applications] {
        return MacApplicationInventory::installedApplications(*DesktopEntryIndex::load({applications}), {});
    };
    EndpointSecurityPolicyAdapter adapter(
        GuardPolicyStore(policyPath), {.defaultMode = MacEnforcementMode::forceTerminate, .runTerminationSweep = true},
        env);

    const BlockGroup group = test::instantAppGroup("games", {"org.example.FixtureGame"});

    std::promise<std::exception_ptr> done;
    adapter.applyGroups({group}, {}, Instant::now(), {.completion = [&](std::exception_ptr e) { done.set_value(e); }});
    auto finished = done.get_future();
    // The bounded wait turns a lost completion into a failure after ten seconds where a plain
    // get() would hang.
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.get(), nullptr);

    auto status = blocked.wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "the blocked application still runs";
    // WTERMSIG has a meaning only when WIFSIGNALED holds, hence the order. SIGKILL also tells a
    // forced end from sleep simply finishing.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // Checked after the blocked program is known to be dead, so the sweep has already acted. The
    // wait must time out, and 200 ms is what this check adds to a passing run.
    EXPECT_FALSE(other.wait(200ms).has_value()) << "an application no group names was terminated";

    auto read = fileio::readRegularFile(policyPath);
    ASSERT_TRUE(read.ok());
    GuardPolicy policy = GuardPolicy::fromJson(*json::parse(read.bytes));
    ASSERT_EQ(policy.targets.size(), 1u);
    const GuardTarget& written = policy.targets[0];
    EXPECT_EQ(written.bundleIdentifier, "org.example.FixtureGame");
    // The prefix is the identifier plus a dot. It covers "org.example.FixtureGame.helper" but not
    // "org.example.FixtureGame2".
    EXPECT_EQ(written.bundleIdentifierPrefixes, std::vector<std::string>{"org.example.FixtureGame."});
    EXPECT_EQ(written.displayName, "Fixture Game");
    EXPECT_EQ(written.enforcementMode, MacEnforcementMode::forceTerminate);
    // The path in the policy is that of the desktop entry, not of the program in bin that was
    // started and killed.
    EXPECT_EQ(written.executablePaths,
              std::vector<std::string>{(applications / "org.example.FixtureGame.desktop").string()});
}

namespace {

// Sleeper mode: this test program started again only to wait.
[[maybe_unused]] const bool sleeperMode = [] {
    // This initializer runs before main, so a child started with the variable set never reaches
    // the test runner and cannot start the tests a second time.
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "sleep") {
        ::sleep(600);
        // _exit skips static destructors and exit handlers, which must not run here because the
        // other globals of the program may not be constructed yet.
        _exit(0);
    }
    // A normal test run ends up here. The value is never read; the variable exists to have the
    // lambda run at start-up.
    return false;
}();

// Fixes the group name, since the tests below differ only in the identifiers they block.
BlockGroup instantGroup(const std::vector<std::string>& ids) { return test::instantAppGroup("blocked", ids); }

// Posts one call and returns when its completion has run, so the caller can check the effects at
// once. The rule-blocked identifiers go in beside the groups. A failed ASSERT leaves this helper
// only; the calling test goes on with the failure recorded.
void applyOnce(EndpointSecurityPolicyAdapter& adapter, const std::vector<BlockGroup>& groups,
               const std::set<std::string>& ruleBlocked = {}) {
    std::promise<std::exception_ptr> done;
    adapter.applyGroups(groups, {}, Instant::now(),
                        {.customBlockedBundleIDs = ruleBlocked,
                         .completion = [&](std::exception_ptr e) { done.set_value(e); }});
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.get(), nullptr);
}

// Sets up a workspace and a sweeping adapter on one temporary directory. The member order matters:
// applications is computed from dir, and because members are destroyed in reverse, the adapter
// goes first, while its workspace and directory still exist.
struct SweepFixture {
    test::TempDir dir;
    fs::path applications = dir.path() / "share/applications";
    std::shared_ptr<LinuxWorkspace> workspace;
    std::unique_ptr<EndpointSecurityPolicyAdapter> adapter;

    SweepFixture() {
        // The directory is made before the workspace is built on it, so both the workspace and the
        // inventory start from an existing, empty directory.
        fs::create_directories(applications);
        LinuxWorkspaceOptions options;
        options.applicationDirectories = {applications};
        options.useWindows = false;
        workspace = std::make_shared<LinuxWorkspace>(options);
        EndpointSecurityPolicyAdapter::Environment env;
        env.workspace = workspace;
        // The copy in the capture is needed because options is a local of the constructor, while
        // the function lives on in the adapter.
        env.installedApplications = [dirs = options.applicationDirectories] {
            return MacApplicationInventory::installedApplications(*DesktopEntryIndex::load(dirs), {});
        };
        adapter = std::make_unique<EndpointSecurityPolicyAdapter>(
            GuardPolicyStore(dir.path() / "support/Tolvane/policy.json"),
            EndpointSecurityPolicyAdapter::Options{.defaultMode = MacEnforcementMode::forceTerminate,
                                                   .runTerminationSweep = true},
            env);
    }

    // Writes a minimal entry and creates missing parent directories, so it also serves for entries
    // in subdirectories. The name is the file name without its extension: readme.desktop gets
    // Name=readme.
    void entry(const fs::path& file, const std::string& exec) {
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and is complete when the method returns.
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << file.stem().string() << "\nExec=" << exec
                            << "\n";
    }
};

}  // namespace

// Blocks a browser, a web app and the test program itself by each route the tests have, and
// expects all to live. It ends with an ordinary program that must die, since an adapter that did
// nothing would pass the first part too.
TEST(AdapterEndToEnd, BrowsersWebAppsAndThisApplicationSurviveEverySweep) {
    SweepFixture f;
    const std::string browser = installFixtureApp(f.dir.path(), "chromium", "Browser");
    const std::string game = installFixtureApp(f.dir.path(), "org.example.FixtureGame", "Game");
    // The web app's entry runs the same program as the browser's own entry, so the process can be
    // attributed to two identifiers, and blocking either must not hit it.
    f.entry(f.applications / "chrome-abc-Default.desktop", browser + " --app=https://mail.example");
    f.entry(f.applications / "org.example.Self.desktop", test::currentExecutable());

    // The shell puts its own process id into the variable and then uses exec, which keeps that id.
    // The browser process therefore carries a launch id equal to its real one, as it would after a
    // launch from this entry.
    test::SpawnedProcess webApp({"/bin/sh", "-c",
                                 "GIO_LAUNCHED_DESKTOP_FILE='" + (f.applications / "chrome-abc-Default.desktop").string() +
                                     "' GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec " + browser + " 600"});
    // The variable sends the child into sleeper mode, so it waits in place of running the tests.
    test::SpawnedProcess ownCopy({test::currentExecutable()}, {.environment = {{"HUSHWALL_TEST_ROLE", "sleep"}}});
    ASSERT_TRUE(test::eventually([&] {
        return !f.workspace->runningApplications("chromium").empty() &&
               !f.workspace->runningApplications("org.example.Self").empty();
    }));

    const std::vector<std::string> ids = {"chromium", "chrome-abc-Default", "org.example.Self"};
    // Sweep after sweep, as the loop runs it, named by groups and by rules,
    // and asked to quit directly.
    for (int round = 0; round < 5; ++round) {
        // The same identifiers are passed as group targets and as rule-blocked ones, so one call
        // covers both ways in.
        applyOnce(*f.adapter, {instantGroup(ids)}, {ids.begin(), ids.end()});
        // This bypasses the adapter and its policy, so the terminator has to spare these programs
        // by itself.
        for (const auto& id : ids) MacProcessTerminator::terminate(id, *f.workspace);
    }
    // With WUNTRACED the wait also reports a child that was merely stopped, which a plain wait
    // would miss. The 300 ms cover both children, so the next check needs just 1 ms.
    EXPECT_FALSE(webApp.wait(300ms, WUNTRACED)) << "the browser was stopped or killed";
    EXPECT_FALSE(ownCopy.wait(1ms, WUNTRACED)) << "this application's own process was stopped or killed";

    // The same sweep still reaches an ordinary blocked application.
    test::SpawnedProcess blocked({game, "600"});
    ASSERT_TRUE(test::eventually([&] { return !f.workspace->runningApplications("org.example.FixtureGame").empty(); }));
    std::vector<std::string> withGame = ids;
    withGame.push_back("org.example.FixtureGame");
    // The protected identifiers stay in the group, so the kill below comes from the very call that
    // must still spare them.
    applyOnce(*f.adapter, {instantGroup(withGame)});
    auto status = blocked.wait(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(webApp.wait(1ms, WUNTRACED));
}

// An entry in a subdirectory takes its identifier from its relative path with dashes for slashes:
// wine/Programs/game.desktop becomes wine-Programs-game. The group names that identifier before
// the entry exists.
TEST(AdapterEndToEnd, AnEntryAddedInASubdirectoryIsEnforcedByTheNextSweep) {
    SweepFixture f;
    const fs::path programs = f.applications / "wine" / "Programs";
    // This entry makes the subdirectories exist before the first sweep, so the later one adds a
    // file to a known directory and no new directory.
    f.entry(programs / "readme.desktop", "/bin/true");
    const fs::path game = f.dir.path() / "bin" / "game";
    fs::create_directories(game.parent_path());
    test::copyAsOwnProgram("/bin/sleep", game);
    test::SpawnedProcess running({game.string(), "600"});
    const BlockGroup group = instantGroup({"wine-Programs-game"});
    applyOnce(*f.adapter, {group});
    // The first sweep already ran with the group in place, so this shows that the identifier alone
    // does not reach the process.
    EXPECT_FALSE(running.wait(300ms)) << "nothing names the program yet";

    // Written below the top directory, whose own times stay as they were.
    const auto top = fs::last_write_time(f.applications);
    f.entry(programs / "game.desktop", game.string() + " 600");
    fs::last_write_time(f.applications, top);
    // The group is the one posted before, so the kill depends on the new entry being noticed and
    // not on a change in what is blocked.
    applyOnce(*f.adapter, {group});
    auto status = running.wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "the new entry's program still runs";
    // A sleep that ended by itself would not satisfy this; the end must come from the signal.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}
