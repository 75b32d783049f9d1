// A rule's block terminates a real process through the Linux workspace, and
// the loop terminates it again whenever it is found in front.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "BridgeHarness.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/ForwardingWorkspace.hpp"
#include "Support/SpawnedProcess.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

constexpr const char* kFixture = "org.example.FixtureGame";

// A copy of sleep under its own name, with a desktop entry that runs it.
std::string installFixtureApp(const fs::path& root, const std::string& id) {
    return test::installFixtureApp({.id = id, .name = "Fixture Game", .path = root / "bin" / id, .arguments = "600"},
                                   root / "share/applications")
        .string();
}

// The Linux workspace without a display: the test says which application is
// in front; everything else, terminating included, is the real one.
class FrontmostByChoice final : public test::ForwardingWorkspace {
public:
    explicit FrontmostByChoice(std::shared_ptr<LinuxWorkspace> real) : ForwardingWorkspace(real), real_(std::move(real)) {}
    std::optional<std::string> front;

    std::optional<RunningApplication> frontmostApplication() override {
        if (!front) return std::nullopt;
        auto apps = real_->runningApplications(*front);
        if (apps.empty()) return std::nullopt;
        return apps[0];
    }

private:
    std::shared_ptr<LinuxWorkspace> real_;
};

TEST(BridgeLinuxWorkspace, RuleBlockTerminatesASpawnedApplicationAndKillsItAgainInFront) {
    BridgeHarness h;
    if (!test::canRunProgramsFrom(h.dir.path())) GTEST_SKIP() << "programs cannot be run from " << h.dir.path();
    const std::string program = installFixtureApp(h.dir.path(), kFixture);
    LinuxWorkspaceOptions options;
    options.sessionUser = geteuid();
    options.applicationDirectories = {h.dir.path() / "share/applications"};
    options.useWindows = false;
    auto real = std::make_shared<LinuxWorkspace>(options);
    auto workspace = std::make_shared<FrontmostByChoice>(real);

    h.writeDocument(documentWith({groupJSON(
        "rules", "Rules", "instant", {},
        R"((r) => r.register("tickEvent", "b", (e) => e.block("org.example.FixtureGame")))")}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);

    auto first = std::make_unique<test::SpawnedProcess>(std::vector<std::string>{program, "600"});
    ASSERT_TRUE(test::eventually([&] { return !real->runningApplications(kFixture).empty(); }))
        << "the workspace did not find the fixture application";
    bridge.start();
    auto status = first->wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "the blocked application still runs";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "a polite terminate, not a kill";
    EXPECT_EQ(BridgeHarness::count(bridge, "App blocked: org.example.FixtureGame"), 1);

    // Started again and brought to the front: the next tick terminates it.
    bridge.cleanRule("rules");
    h.writeDocument(documentWith({}));
    h.loop.advance(1.0);
    test::SpawnedProcess second({program, "600"});
    ASSERT_TRUE(test::eventually([&] { return !real->runningApplications(kFixture).empty(); }));
    workspace->front = kFixture;
    h.loop.advance(1.0);
    status = second.wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "the blocked application in front still runs";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(BridgeHarness::count(bridge, "Killed blocked app: org.example.FixtureGame"), 1);
}

}  // namespace
}  // namespace hushwall
