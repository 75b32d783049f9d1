#pragma once
// Picks the window source for this session: the X11 display through
// libwnck, or on a Wayland session the compositor's own interface.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

// What the process environment says about the session.
struct SessionDisplay {
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    std::optional<std::string> x11Display;      // DISPLAY
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
    std::optional<std::string> currentDesktop;  // XDG_CURRENT_DESKTOP

    static SessionDisplay fromEnvironment();
    bool isWayland() const;
    // Our own windows go to Xwayland on a Wayland session that has an X
    // display: override-redirect overlays stay above every window there.
    bool ownWindowsOnXwayland() const;
};

// Before GTK initialises: on such a session GDK_BACKEND=x11 for this
// process (the web views' processes inherit it). True when it was set here;
// programs we launch then get the session's own backend back.
bool putOwnWindowsOnXwayland(const SessionDisplay& session);
bool ownWindowsWereMovedToXwayland();

// The source for this session, or null when none can be had (the reason is
// logged): the X11 display when the session is not Wayland, else the
// compositor's interface the session offers. `sessionUser` is the user
// whose session it is. Main thread, after GTK is initialised.
std::shared_ptr<WindowSource> attachWindowSource(const SessionDisplay& session, uid_t sessionUser);

}  // namespace hushwall
