#pragma once
// Where the workspace learns about top-level windows: the X11 display
// (WnckWindowSource) or, on a Wayland session, the compositor. A source
// keeps a plain list that any thread may copy and says which actions its
// display server lets us take.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hushwall {

struct WindowRecord {
    // The X11 window id, or an id the source gives a compositor's window.
    uint64_t windowID = 0;
    // The owning process: _NET_WM_PID when WM_CLIENT_MACHINE is this host,
    // or what the compositor reports; 0 when unknown.
    pid_t pid = 0;
    std::string title;
    std::string resClass;  // WM_CLASS class part (X11)
    std::string resName;   // WM_CLASS instance part (X11)
    // _GTK_APPLICATION_ID on X11; a Wayland window's app id or desktop file
    // name.
    std::optional<std::string> gtkApplicationID;
    bool isMinimized = false;
    bool isActive = false;
    bool isNormal = false;  // an ordinary application window
    bool isShell = false;   // desktop or dock (the desktop shell's own windows)
    std::string role;       // WM_WINDOW_ROLE
};

// The window role our own overlay windows carry: such a window is never the
// active one as far as applications go.
inline constexpr const char* kOverlayWindowRole = "hushwall-overlay";

struct WindowState {
    std::vector<WindowRecord> windows;  // stacking order, bottom first
    // The active window; while an overlay window is active, the window that
    // was active before it (0 when that one has gone).
    uint64_t activeWindowID = 0;
    pid_t windowManagerPID = 0;  // from the WM's check window, when it says
    std::string windowManagerName;
};

// What a display server lets a source do.
struct WindowCapabilities {
    bool minimize = true;
    bool close = true;
    bool activate = true;
};

class WindowSource {
public:
    virtual ~WindowSource() = default;

    // The list as last recorded (any thread).
    virtual WindowState state() const = 0;
    // Called on the main thread after each change of the list.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
    // Re-reads every window now (main thread).
    virtual void refresh() = 0;

    // Any thread; actions on windows that have gone are skipped.
    virtual void minimize(const std::vector<uint64_t>& windowIDs) = 0;
    virtual void close(const std::vector<uint64_t>& windowIDs) = 0;
    virtual void activate(uint64_t windowID) = 0;

    virtual WindowCapabilities capabilities() const { return {}; }
    // A short name for the log ("X11", "sway", ...).
    virtual std::string name() const = 0;
    // What keeps the source from working, in words for the user; empty
    // while it works.
    virtual std::string problem() const { return {}; }
};

}  // namespace hushwall
