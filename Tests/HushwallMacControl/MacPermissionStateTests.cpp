/*
 * Checks the permission state in three settings: its JSON form, a process with no display, and two
 * private Xvfb displays, one with a window manager and one without. accessibilityTrusted follows
 * whether the default GDK display has a window manager, while the other two flags come out as
 * false and true in both display settings. The tests share GDK's default display, so the one that
 * needs none comes before the one that sets it.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "HushwallMacControl/MacPermissionState.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/XvfbSession.hpp"

using namespace hushwall;
using json::Json;

TEST(PermissionState, JsonNeedsAllThreeBooleans) {
    // Positional order is accessibility, screen recording, automation, whereas the canonical JSON
    // sorts its keys, so automation's true precedes screen recording's false in the text.
    const MacPermissionState state{true, false, true};
    EXPECT_EQ(decodeMacPermissionState(encode(state)), state);
    EXPECT_EQ(json::encodeCanonical(encode(state)),
              R"({"accessibilityTrusted":true,"automationAvailable":true,"screenRecordingLikelyAvailable":false})");

    const char* failing[] = {
        R"({"screenRecordingLikelyAvailable":false,"automationAvailable":true})",
        R"({"accessibilityTrusted":true,"automationAvailable":true})",
        R"({"accessibilityTrusted":true,"screenRecordingLikelyAvailable":false})",
        R"({"accessibilityTrusted":null,"screenRecordingLikelyAvailable":false,"automationAvailable":true})",
        R"({"accessibilityTrusted":1,"screenRecordingLikelyAvailable":false,"automationAvailable":true})",
        R"([true,false,true])",
    };
    for (const char* text : failing) {
        EXPECT_THROW(decodeMacPermissionState(Json::parse(text)), json::DecodingError) << text;
    }
}

TEST(PermissionState, WithoutDisplayNothingIsTrusted) {
    // GTK was never initialised in this process: there is no display.
    ASSERT_EQ(gdk_display_get_default(), nullptr);
    for (bool prompt : {false, true}) {
        EXPECT_EQ(MacPermissionState::current(prompt), (MacPermissionState{false, false, true})) << prompt;
    }
    EXPECT_FALSE(MacPermissionState::windowControlAvailable(nullptr));
}

TEST(PermissionState, FollowsTheWindowManagerOfTheDisplay) {
    if (!test::XvfbSession::available()) GTEST_SKIP() << "Xvfb or openbox is not installed";
    test::XvfbSession bare(test::XvfbSession::Options{.windowManager = false});
    ASSERT_TRUE(bare.ok()) << bare.error();
    test::XvfbSession managed;
    ASSERT_TRUE(managed.ok()) << managed.error();

    GdkDisplay* bareDisplay = gdk_display_open(bare.display().c_str());
    GdkDisplay* managedDisplay = gdk_display_open(managed.display().c_str());
    ASSERT_NE(bareDisplay, nullptr);
    ASSERT_NE(managedDisplay, nullptr);
    EXPECT_FALSE(MacPermissionState::windowControlAvailable(bareDisplay));
    EXPECT_TRUE(MacPermissionState::windowControlAvailable(managedDisplay));

    // current() takes no display and reads GDK's default, so the managed display has to become the
    // default before accessibilityTrusted can turn true.
    gdk_display_manager_set_default_display(gdk_display_manager_get(), managedDisplay);
    EXPECT_EQ(MacPermissionState::current(false), (MacPermissionState{true, false, true}));

    // The window manager goes away: the answer follows once GDK has seen it.
    ASSERT_EQ(kill(managed.windowManagerPID(), SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] {
        // GDK learns of the lost window manager through events, so each poll drains the main
        // context without blocking before it asks again.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return !MacPermissionState::current(false).accessibilityTrusted;
    }));
    gdk_display_close(bareDisplay);
}
