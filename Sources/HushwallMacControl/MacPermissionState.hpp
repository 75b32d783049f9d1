#pragma once
// Whether application blocking can work on this desktop.
//
// Linux has no accessibility trust prompt. `accessibilityTrusted` answers
// whether windows of other applications can be seen and acted on: the
// process's GDK display is an X11 display whose window manager advertises
// _NET_ACTIVE_WINDOW. GDK keeps that answer itself (it watches the window
// manager's check window), so asking costs no new connection and, as a rule,
// no round trip. On a Wayland session our own windows are on Xwayland and
// the answer is the shared workspace's instead: it reads the compositor's
// windows and has no problem to tell (windowControlProblem). Call on the
// main thread, after GTK is initialised; without a display the answer is
// false.
#include "Platform/Foundation/JsonCoding.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace hushwall {

struct MacPermissionState {
    bool accessibilityTrusted = false;
    bool screenRecordingLikelyAvailable = false;
    bool automationAvailable = true;

    // The state now. There is nothing to prompt for: the flag is ignored.
    static MacPermissionState current(bool promptForAccessibility);

    // True when `display` is an X11 display whose window manager supports
    // _NET_ACTIVE_WINDOW. Null gives false.
    static bool windowControlAvailable(GdkDisplay* display);

    friend bool operator==(const MacPermissionState&, const MacPermissionState&) = default;
};

// All three keys are written and required on reading (booleans only);
// decoding throws json::DecodingError.
json::Json encode(const MacPermissionState& state);

// What keeps window control from working on this desktop, in words for the
// user with what to do (the shared workspace's); empty when it works.
std::string windowControlProblem();
MacPermissionState decodeMacPermissionState(const json::Json& value);

}  // namespace hushwall
