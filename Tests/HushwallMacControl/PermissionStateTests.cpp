/*
 * Checks two things about the permission state: its JSON form is strict in both directions, and a
 * process without a display reports fixed answers. The first test encodes a state, decodes it
 * again and feeds the decoder malformed documents. The second never initialises GTK and relies on
 * that.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "HushwallMacControl/MacPermissionState.hpp"

using namespace hushwall;
using json::Json;

TEST(PermissionState, JsonNeedsAllThreeBooleans) {
    // The false value sits in the middle so that the canonical text shows which key it lands on:
    // screenRecordingLikelyAvailable.
    const MacPermissionState state{true, false, true};
    EXPECT_EQ(decodeMacPermissionState(encode(state)), state);
    EXPECT_EQ(json::encodeCanonical(encode(state)),
              R"({"accessibilityTrusted":true,"automationAvailable":true,"screenRecordingLikelyAvailable":false})");

    // Each of the three keys is left out once; then null, the number 1 and a bare array show that
    // nothing is coerced or defaulted.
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
