#pragma once
// Top-level windows of the X11 display through libwnck (EWMH), kept as a
// plain list that any thread may copy. libwnck is used on the main thread
// only: the list is rebuilt there when libwnck reports a change, and
// actions asked for on another thread are posted to the GLib default main
// context.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hushwall {

struct WindowRecord {
    uint64_t windowID = 0;
    // _NET_WM_PID, kept only when WM_CLIENT_MACHINE is this host; else 0.
    pid_t pid = 0;
    std::string title;
    std::string resClass;  // WM_CLASS class part
    std::string resName;   // WM_CLASS instance part
    std::optional<std::string> gtkApplicationID;
    bool isMinimized = false;
    bool isActive = false;
    bool isNormal = false;  // _NET_WM_WINDOW_TYPE_NORMAL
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

class WnckWindowSource : public std::enable_shared_from_this<WnckWindowSource> {
public:
    // Attaches to the GDK default display. Main thread only; null unless GTK
    // is initialised on an X11 display.
    static std::shared_ptr<WnckWindowSource> attach();
    ~WnckWindowSource();

    // The list as last recorded (any thread).
    WindowState state() const;
    // Called on the main thread after each rebuild of the list.
    void setChangeHandler(std::function<void()> handler);
    // Re-reads every window now (main thread).
    void refresh();

    // Any thread; actions on windows that have gone are skipped.
    void minimize(const std::vector<uint64_t>& windowIDs);
    void close(const std::vector<uint64_t>& windowIDs);

    struct Native;

private:
    friend class WnckWindowSourceAccess;
    WnckWindowSource() = default;
    void rebuild();
    void scheduleRebuild();
    void performOnMainThread(std::function<void()> work);

    std::unique_ptr<Native> native_;
    mutable std::mutex mutex_;
    WindowState state_;
    std::function<void()> onChange_;
    bool rebuildScheduled_ = false;
    uint64_t lastApplicationActiveID_ = 0;  // main thread
};

}  // namespace hushwall
