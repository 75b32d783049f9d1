#pragma once
// The windows of a wlroots compositor (sway and its kin) through the
// foreign-toplevel protocol (zwlr_foreign_toplevel_manager_v1, version 3):
// each toplevel's app id, title and its activated, minimized and fullscreen
// state; activate and close. The Wayland connection is served on the GLib
// default main context (a watch on the display's fd), main thread only;
// actions asked for on another thread are posted there.
//
// The protocol carries no pid. Under sway its IPC does: a toplevel gets the
// pid of the sway window with the same app id (or X11 class) and title, and
// the tree is read again on each of sway's window events. Elsewhere the pid
// stays 0 and the workspace finds the process by the app id.
//
// sway ignores set_minimized: there a window is hidden by moving it to the
// scratchpad (out of sight, still running, shown again from the scratchpad
// or by activating it), and a window in the scratchpad counts as minimized.
//
// When the compositor goes away the list empties, problem() says so and
// it is logged once; the application goes on without windows.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

class WlrootsWindowSource final : public WindowSource, public std::enable_shared_from_this<WlrootsWindowSource> {
public:
    // Connects to the compositor WAYLAND_DISPLAY names (a name in
    // XDG_RUNTIME_DIR or an absolute path); null unless it offers the
    // foreign-toplevel manager. `sessionUser` finds sway's IPC socket when
    // SWAYSOCK is not set. Main thread only.
    static std::shared_ptr<WlrootsWindowSource> attach(uid_t sessionUser);
    ~WlrootsWindowSource() override;

    WindowState state() const override;
    void setChangeHandler(std::function<void()> handler) override;
    void refresh() override;
    void minimize(const std::vector<uint64_t>& windowIDs) override;
    void close(const std::vector<uint64_t>& windowIDs) override;
    void activate(uint64_t windowID) override;
    WindowCapabilities capabilities() const override;
    std::string name() const override;
    std::string problem() const override;

    struct Native;

private:
    WlrootsWindowSource();
    void rebuild();
    void gone(const std::string& why);

    std::unique_ptr<Native> native_;  // main thread
    mutable std::mutex mutex_;
    WindowState state_;
    std::string problem_;
    bool sway_ = false;
    std::function<void()> onChange_;
};

}  // namespace hushwall
