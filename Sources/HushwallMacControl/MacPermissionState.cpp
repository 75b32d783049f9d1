/*
 * Works out whether windows of other applications can be controlled in this session and converts
 * that answer to and from JSON. The session type picks the source: on Wayland the shared workspace
 * is asked, otherwise the window manager behind the default GDK display. Nothing is cached here,
 * so each call to current asks again.
 */
#include "HushwallMacControl/MacPermissionState.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"

namespace hushwall {

bool MacPermissionState::windowControlAvailable(GdkDisplay* display) {
    // The X11 test has to come before the gdk_x11 call below, which accepts only X11 screens.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    if (screen == nullptr) return false;
    // GDK re-reads the window manager's check window at most every few
    // seconds while there is none, and forgets it when it is destroyed.
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")) != FALSE;
}

MacPermissionState MacPermissionState::current(bool /*promptForAccessibility*/) {
    MacPermissionState state;
    if (SessionDisplay::fromEnvironment().isWayland()) {
        auto workspace = std::dynamic_pointer_cast<LinuxWorkspace>(Workspace::shared());
        // A shared workspace that is not a LinuxWorkspace makes the cast null and the answer
        // false. Otherwise it needs both window access and an empty problem text.
        state.accessibilityTrusted = workspace && workspace->hasWindowAccess() && workspace->windowProblem().empty();
    } else {
        state.accessibilityTrusted = windowControlAvailable(gdk_display_get_default());
    }
    // Fixed answers: neither this flag nor the next is probed, whatever the session.
    state.screenRecordingLikelyAvailable = false;
    state.automationAvailable = true;
    return state;
}

std::string windowControlProblem() {
    auto workspace = std::dynamic_pointer_cast<LinuxWorkspace>(Workspace::shared());
    // The text is also empty when the shared workspace is not a LinuxWorkspace, as there is then
    // nothing to ask.
    return workspace ? workspace->windowProblem() : std::string();
}

json::Json encode(const MacPermissionState& state) {
    return json::Json{
        {"accessibilityTrusted", state.accessibilityTrusted},
        {"screenRecordingLikelyAvailable", state.screenRecordingLikelyAvailable},
        {"automationAvailable", state.automationAvailable},
    };
}

MacPermissionState decodeMacPermissionState(const json::Json& value) {
    const json::Json& object = json::expectObject(value, "MacPermissionState");
    MacPermissionState state;
    // The three flags are read in turn and the first one missing or not a boolean ends the
    // decoding, so no partly filled state is returned.
    state.accessibilityTrusted = json::requireBool(object, "accessibilityTrusted");
    state.screenRecordingLikelyAvailable = json::requireBool(object, "screenRecordingLikelyAvailable");
    state.automationAvailable = json::requireBool(object, "automationAvailable");
    return state;
}

}  // namespace hushwall
