/*
 * Drives the enforcement path with real processes: two fixture applications are installed and
 * started, a block group naming one of them is applied, and that one must be killed while the
 * other keeps running. LinuxWorkspace finds the processes through their desktop entries, and the
 * adapter turns the group into a policy file and acts on the running application. The order
 * matters, because both applications must be visible to the workspace before the group is applied.
 * At the end the policy is read back from disk and checked field by field.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of sleep under its own name, with a desktop entry that runs it.
std::string installFixtureApp(const fs::path& root, const std::string& id, const std::string& name) {
    const fs::path program = root / "bin" / id;
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    // This replaces the whole mode, and the owner's execute bit is what lets the test start the
    // copy.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directories(root / "share/applications");
    // The stream is a temporary, so the entry is flushed and closed by the end of this statement,
    // before a caller can load the directory.
    std::ofstream(root / "share/applications" / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program.string() << " 600\n";
    return program.string();
}

}  // namespace

TEST(AdapterEndToEnd, InstantGroupForceTerminatesItsRunningApplication) {
    test::TempDir dir;
    // The variable has the same name as the namespace alias. fs::path further down still compiles
    // because a name before :: is looked up among namespaces and types, not variables.
    struct statvfs fs {};
    // On a noexec mount the copies could not start, which would say nothing about the adapter, so
    // the test is skipped.
    if (statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
        GTEST_SKIP() << "programs cannot be run from " << dir.path();
    }
    const std::string blockedProgram = installFixtureApp(dir.path(), "org.example.FixtureGame", "Fixture Game");
    const std::string otherProgram = installFixtureApp(dir.path(), "org.example.FixtureNotes", "Fixture Notes");
    const fs::path applications = dir.path() / "share/applications";

    LinuxWorkspaceOptions options;
    // The fixtures are spawned by this process and run as its user, so that user's session is the
    // one to look in.
    options.sessionUser = geteuid();
    options.applicationDirectories = {applications};
    options.useWindows = false;
    auto workspace = std::make_shared<LinuxWorkspace>(options);

    test::SpawnedProcess blocked({blockedProgram, "600"});
    test::SpawnedProcess other({otherProgram, "600"});
    // A spawned process does not show up under its new program at once. Polling for both makes
    // sure the kill is aimed at an application already known to be running.
    ASSERT_TRUE(test::eventually([&] {
        return !workspace->runningApplications("org.example.FixtureGame").empty() &&
               !workspace->runningApplications("org.example.FixtureNotes").empty();
    })) << "the workspace did not find the fixture applications";

    const fs::path policyPath = dir.path() / "support/Tolvane/policy.json";
    EndpointSecurityPolicyAdapter::Environment env;
    env.workspace = workspace;
    // The same single directory feeds both the inventory and the workspace, so applications
    // installed on the host play no part.
    env.installedApplications = [applications] {
        return MacApplicationInventory::installedApplications(*DesktopEntryIndex::load({applications}), {});
    };
    EndpointSecurityPolicyAdapter adapter(GuardPolicyStore(policyPath), {}, MacEnforcementMode::forceTerminate, {},
                                          true, env);

    BlockGroup group;
    group.id = "games";
    group.groupType = BlockGroupType::app;
    group.mode = BlockingMode::instant;
    // All weekdays are active, so the outcome does not depend on the day the test runs.
    group.activeDays = {allCases<Weekday>().begin(), allCases<Weekday>().end()};
    BlockTarget target;
    // The target's id is the desktop entry's file name without its extension; that is how the
    // group and the process are tied together.
    target.id = "org.example.FixtureGame";
    target.kind = BlockTarget::Kind::application;
    group.targets = {target};

    std::promise<std::exception_ptr> done;
    adapter.applyGroups({group}, {}, Instant::now(), nullptr, std::nullopt, {},
                        [&](std::exception_ptr e) { done.set_value(e); });
    // Taking the future after the call is fine even if the callback has already run, since the
    // promise keeps the value.
    auto finished = done.get_future();
    // This must stop the test on a timeout, because get() below would otherwise block for good. A
    // null exception_ptr means success.
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.get(), nullptr);

    auto status = blocked.wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "the blocked application still runs";
    // The fixture sleeps for 600 seconds, so an end this early has to come from outside, and
    // SIGKILL shows that it was forced.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(other.wait(200ms).has_value()) << "an application no group names was terminated";

    auto read = fileio::readRegularFile(policyPath);
    ASSERT_TRUE(read.ok());
    GuardPolicy policy = GuardPolicy::fromJson(*json::parse(read.bytes));
    ASSERT_EQ(policy.targets.size(), 1u);
    const GuardTarget& written = policy.targets[0];
    EXPECT_EQ(written.bundleIdentifier, "org.example.FixtureGame");
    // The trailing dot limits the prefix to child identifiers; "org.example.FixtureGameTwo" would
    // not match it.
    EXPECT_EQ(written.bundleIdentifierPrefixes, std::vector<std::string>{"org.example.FixtureGame."});
    // The target was given no name, so this text can only come from the desktop entry.
    EXPECT_EQ(written.displayName, "Fixture Game");
    EXPECT_EQ(written.enforcementMode, MacEnforcementMode::forceTerminate);
    // The path recorded is that of the desktop entry file, not of the copied program.
    EXPECT_EQ(written.executablePaths,
              std::vector<std::string>{(applications / "org.example.FixtureGame.desktop").string()});
}
