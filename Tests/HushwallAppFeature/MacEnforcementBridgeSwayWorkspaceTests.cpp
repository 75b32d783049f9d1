// The loop over the Linux workspace under a headless sway: a focus change
// between two native Wayland windows reaches the rules as unfocus, focus
// and switch events; a program holding KWin's or GNOME Shell's bus name on
// this session is not believed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "BridgeHarness.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/BusNameStandIn.hpp"
#include "Support/DbusSession.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/SwaySession.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

TEST(BridgeSwayWorkspace, AFocusChangeReachesTheRulesAsUnfocusFocusAndSwitch) {
    // A missing sway skips the test on a developer's machine but fails it when CI is set, so the
    // build server cannot quietly stop covering this.
    if (std::string why = test::SwaySession::unavailable(); !why.empty()) {
        if (std::getenv("CI")) FAIL() << why;
        GTEST_SKIP() << why;
    }
    test::SwaySession sway;
    ASSERT_TRUE(sway.ok()) << sway.error();
    BridgeHarness h;
    ::chmod(h.dir.path().c_str(), 0755);
    // The workspace and the programs belong to the session's user, who need not own the harness
    // directory. That is why the directories are opened to others and the fixtures get read and
    // execute for others.
    const fs::path bin = h.dir.path() / "bin", apps = h.dir.path() / "share/applications";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    // Both fixtures run the same window program under different ids, so the focus change is
    // between two applications and not two windows of one.
    for (const char* id : {"org.hushwall.SwayOne", "org.hushwall.SwayTwo"}) {
        test::installFixtureApp({.id = id, .name = id, .program = HUSHWALL_TEST_WINDOW, .path = bin / id,
                                 .permissions = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec},
                                apps);
    }
    // The session's variables are set only while the workspace is constructed, and removed again
    // before the bridge is made.
    for (const auto& [k, v] : sway.environment()) ::setenv(k.c_str(), v.c_str(), 1);
    LinuxWorkspaceOptions options;
    options.sessionUser = sway.uid();
    options.applicationDirectories = {apps};
    options.desktop = DesktopIdentity{sway.x11Display(), sway.waylandDisplay(), ""};
    auto workspace = std::make_shared<LinuxWorkspace>(options);
    for (const auto& [k, v] : sway.environment()) ::unsetenv(k.c_str());
    ASSERT_TRUE(workspace->hasWindowAccess());
    // False while nothing is in front, so it can be polled before the first window has appeared.
    auto frontmostIs = [&](const std::string& id) {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == id;
    };

    // Each window is waited for before the next step. This fixes the starting point: SwayTwo is in
    // front when the bridge starts, so focusing SwayOne later is a real change.
    auto one = sway.spawn({(bin / "org.hushwall.SwayOne").string(), "org.hushwall.SwayOne", "One"});
    ASSERT_TRUE(test::pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }, 20s));
    auto two = sway.spawn({(bin / "org.hushwall.SwayTwo").string(), "org.hushwall.SwayTwo", "Two"});
    ASSERT_TRUE(test::pumpUntil([&] { return frontmostIs("org.hushwall.SwayTwo"); }, 20s));

    // One handler serves three event types and logs whichever fields the event has. Focus and
    // unfocus give "got focusEvent <id>", a switch gives "got switchAppEvent
    // <previous>><current>".
    h.writeDocument(documentWith({groupJSON(
        "watch", "Watch", "instant", {},
        R"((r) => { for (const t of ["focusEvent", "unfocusEvent", "switchAppEvent"])
                      r.register(t, "w", (e, h) => h.log("got " + e.type + " " + (e.data.bundleId || "") +
                          (e.data.previousAppId ? e.data.previousAppId + ">" + e.data.currentAppId : ""))); })")}));
    // Keeps the harness's environment, including the loop that h.loop advances by hand, and swaps
    // only the workspace for the real one. Two clocks result: pump() lets real time pass for the
    // compositor's events, advance() makes the bridge tick.
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    bridge.start();
    test::pump(300ms);  // the workspace's first look, as the main loop takes it
    h.loop.advance(1.0);

    ASSERT_TRUE(sway.message("'[app_id=\"org.hushwall.SwayOne\"]' focus"));
    ASSERT_TRUE(test::pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }));
    // The workspace already answers SwayOne here; the extra pumping gives pending main loop work
    // time to run before the tick.
    test::pump(300ms);
    h.loop.advance(1.0);
    std::vector<std::string> got;
    for (const auto& m : BridgeHarness::messages(bridge)) {
        if (m.rfind("got ", 0) == 0) got.push_back(m);
    }
    // Compares the full list since start, so it checks the order and also that starting with
    // SwayTwo already in front sent the rule no event of these types.
    EXPECT_EQ(got, (std::vector<std::string>{"got unfocusEvent org.hushwall.SwayTwo",
                                             "got focusEvent org.hushwall.SwayOne",
                                             "got switchAppEvent org.hushwall.SwayTwo>org.hushwall.SwayOne"}));
    bridge.stop();
}

// On a sway session a program owns org.kde.KWin and org.gnome.Shell and
// reports a front window for a windowless program of the session's user
// whose timed group allows a minute. Neither source is used (the log says
// why), the windows come from sway, and the program is neither charged nor
// ended.
TEST(BridgeSwayWorkspace, ProgramsHoldingKWinsOrGnomeShellsBusNameAreNotBelieved) {
    if (std::string why = test::SwaySession::unavailable(); !why.empty()) {
        if (std::getenv("CI")) FAIL() << why;
        GTEST_SKIP() << why;
    }
    constexpr const char* kForged = "org.hushwall.Forged";
    constexpr const char* kReal = "org.hushwall.SwayOne";
    test::SwaySession sway;
    ASSERT_TRUE(sway.ok()) << sway.error();
    test::DbusSession bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    BridgeHarness h;
    ::chmod(h.dir.path().c_str(), 0755);
    const fs::path bin = h.dir.path() / "bin", apps = h.dir.path() / "share/applications";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    const auto runnable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    test::installFixtureApp(
        {.id = kReal, .name = kReal, .program = HUSHWALL_TEST_WINDOW, .path = bin / kReal, .permissions = runnable},
        apps);
    test::installFixtureApp({.id = kForged, .name = kForged, .path = bin / kForged, .permissions = runnable}, apps);
    auto sleeper = sway.spawn({(bin / kForged).string(), "600"});
    // Both names must be taken before the workspace is constructed below, since that is when the
    // window source is chosen.
    test::BusNameStandIn standIn(bus.address(), sleeper->pid(), kForged);
    ASSERT_TRUE(standIn.ok()) << "the stand-in did not get both names";

    // Created ahead of the workspace because the lines checked below are logged during its
    // construction.
    LogCapture log;
    for (const auto& [k, v] : sway.environment()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
    LinuxWorkspaceOptions options;
    options.sessionUser = sway.uid();
    options.applicationDirectories = {apps};
    options.desktop = DesktopIdentity{sway.x11Display(), sway.waylandDisplay(), ""};
    auto workspace = std::make_shared<LinuxWorkspace>(options);
    ASSERT_TRUE(workspace->hasWindowAccess());
    EXPECT_TRUE(log.contains("[Workspace] GNOME: the session-bus name org.gnome.Shell belongs to a program that is "
                             "not GNOME Shell (process "))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("[Workspace] KWin: the session-bus name org.kde.KWin belongs to a program that is not "
                             "KWin (process "))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("[Workspace] windows from the compositor's foreign toplevels"));

    // On a desktop that names GNOME, the GNOME source is used but does not
    // follow the stand-in; the KWin source is not made at all.
    {
        // The two sources answer differently: GNOME's attach returns an object that states its
        // problem and lists no windows, KWin's returns null. The block ends the GNOME source's
        // life before the real window opens.
        GnomeWindowSource::Options gnomeOptions;
        gnomeOptions.user = sway.uid();
        auto gnome = GnomeWindowSource::attach(gnomeOptions);
        ASSERT_TRUE(gnome);
        EXPECT_NE(gnome->problem().find("belongs to a program that is not GNOME Shell"), std::string::npos)
            << gnome->problem();
        EXPECT_TRUE(gnome->state().windows.empty());
        KWinWindowSource::Options kwinOptions;
        kwinOptions.user = sway.uid();
        EXPECT_EQ(KWinWindowSource::attach(kwinOptions), nullptr);
    }
    // Removes only the sway session's variables; the bus address and desktop name are unset by
    // name at the end of the test.
    for (const auto& [k, v] : sway.environment()) ::unsetenv(k.c_str());

    auto real = sway.spawn({(bin / kReal).string(), kReal, "One"});
    // Gives an empty string both when nothing is in front and when the front application has no
    // identifier, so it can be compared and printed directly.
    auto front = [&] {
        auto app = workspace->frontmostApplication();
        return app ? app->bundleIdentifier.value_or("") : std::string();
    };
    ASSERT_TRUE(test::pumpUntil([&] { return front() == kReal; }, 20s)) << "in front: " << front();
    h.writeDocument(documentWith({groupJSON("timed", "Timed", "timer", {kForged}, "", 1)}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);
    bridge.start();
    // Past the minute it would have been charged; the stand-in reports
    // several times meanwhile.
    for (int i = 0; i < 65; ++i) {
        test::pump(i % 10 == 0 ? 300ms : 0ms);
        h.loop.advance(1.0);
        if (i % 10 == 0) {
            EXPECT_EQ(front(), kReal);
        }
    }
    bridge.stop();
    EXPECT_LE(h.usageMs("timed"), 0) << "the made-up window was charged";
    // A wait of zero only polls: no value means that the process has not exited.
    EXPECT_FALSE(sleeper->wait(0ms).has_value()) << "the process behind the made-up window was ended";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace hushwall
