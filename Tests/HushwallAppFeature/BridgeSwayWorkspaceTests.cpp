// The loop over the Linux workspace under a headless sway: a focus change
// between two native Wayland windows reaches the rules as unfocus, focus
// and switch events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "BridgeHarness.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SwaySession.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

// Starts two windows so that the second has focus, starts the bridge, then moves focus back to the
// first and compares the logged events.
TEST(BridgeSwayWorkspace, AFocusChangeReachesTheRulesAsUnfocusFocusAndSwitch) {
    if (std::string why = test::SwaySession::unavailable(); !why.empty()) {
        // On CI a missing sway fails the test, so lost coverage shows; elsewhere the test is
        // skipped.
        if (std::getenv("CI")) FAIL() << why;
        GTEST_SKIP() << why;
    }
    test::SwaySession sway;
    ASSERT_TRUE(sway.ok()) << sway.error();
    BridgeHarness h;
    ::chmod(h.dir.path().c_str(), 0755);
    // The temporary directory and bin are opened to others, like the programs' others_exec, so
    // that a session running under a different uid() can start them.
    const fs::path bin = h.dir.path() / "bin", apps = h.dir.path() / "share/applications";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    for (const char* id : {"org.hushwall.SwayOne", "org.hushwall.SwayTwo"}) {
        test::installFixtureApp({.id = id, .name = id, .program = HUSHWALL_TEST_WINDOW_CLIENT, .path = bin / id,
                                 .permissions = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec},
                                apps);
    }
    // The session's variables are set only while the workspace is constructed and removed right
    // after, so later code in this process does not pick them up.
    for (const auto& [k, v] : sway.environment()) ::setenv(k.c_str(), v.c_str(), 1);
    LinuxWorkspaceOptions options;
    options.sessionUser = sway.uid();
    options.applicationDirectories = {apps};
    options.desktop = DesktopIdentity{sway.x11Display(), sway.waylandDisplay(), ""};
    auto workspace = std::make_shared<LinuxWorkspace>(options);
    for (const auto& [k, v] : sway.environment()) ::unsetenv(k.c_str());
    ASSERT_TRUE(workspace->hasWindowAccess());
    auto frontmostIs = [&](const std::string& id) {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == id;
    };

    // Waiting for each window before the next step fixes the order: One has been in front, and Two
    // holds the focus when the bridge starts.
    auto one = sway.spawn({(bin / "org.hushwall.SwayOne").string(), "org.hushwall.SwayOne", "One"});
    ASSERT_TRUE(test::pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }, 20s));
    auto two = sway.spawn({(bin / "org.hushwall.SwayTwo").string(), "org.hushwall.SwayTwo", "Two"});
    ASSERT_TRUE(test::pumpUntil([&] { return frontmostIs("org.hushwall.SwayTwo"); }, 20s));

    // One handler serves all three events. Focus and unfocus log the bundleId; a switch logs
    // previous and current, as in "got switchAppEvent A>B".
    h.writeDocument(documentWith({groupJSON(
        "watch", "Watch", "instant", {},
        R"((r) => { for (const t of ["focusEvent", "unfocusEvent", "switchAppEvent"])
                      r.register(t, "w", (e, h) => h.log("got " + e.type + " " + (e.data.bundleId || "") +
                          (e.data.previousAppId ? e.data.previousAppId + ">" + e.data.currentAppId : ""))); })")}));
    auto env = h.environment();
    // Replaces the harness's fake workspace; makeBridge() would build its own environment and
    // bring the fake back.
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    bridge.start();
    // pump() lets real time pass for the workspace, while advance() moves the bridge's manual
    // clock, so both are needed. This must precede the focus command, or Two would not yet be
    // known as the application being left.
    test::pump(300ms);  // the workspace's first look, as the main loop takes it
    h.loop.advance(1.0);

    ASSERT_TRUE(sway.message("'[app_id=\"org.hushwall.SwayOne\"]' focus"));
    ASSERT_TRUE(test::pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }));
    test::pump(300ms);
    h.loop.advance(1.0);
    std::vector<std::string> got;
    // Keeps only the rule's own lines, from start() on. The exact comparison also fails on a
    // repeated event or one logged for the first look at Two.
    for (const auto& m : BridgeHarness::messages(bridge)) {
        if (m.rfind("got ", 0) == 0) got.push_back(m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"got unfocusEvent org.hushwall.SwayTwo",
                                             "got focusEvent org.hushwall.SwayOne",
                                             "got switchAppEvent org.hushwall.SwayTwo>org.hushwall.SwayOne"}));
    bridge.stop();
}

}  // namespace
}  // namespace hushwall
