#pragma once
// A private X display for tests: Xvfb on a free display number (chosen by
// the server through -displayfd) and, unless turned off, an EWMH window
// manager (openbox unless another is named; metacity and xfwm4 run without
// their own compositors), optionally with the picom compositor. All are stopped at
// scope end.
//
//   test::XvfbSession x;
//   ASSERT_TRUE(x.ok()) << x.error();
//   x.exportDisplay();   // DISPLAY for this process, before gtk_init
#include <sys/types.h>

#include <memory>
#include <string>

namespace hushwall::test {

class SpawnedProcess;

class XvfbSession {
public:
    struct Options {
        bool windowManager = true;
        std::string screen = "1280x1024x24";
        // "openbox", "metacity" or "xfwm4" (these two without their own
        // compositors).
        std::string windowManagerName = "openbox";
        // Runs picom (xrender backend) once the window manager is up.
        bool compositor = false;
    };

    XvfbSession() : XvfbSession(Options{}) {}
    explicit XvfbSession(const Options& options);
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // True when Xvfb (and the window manager, when asked for) runs.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }
    // Sets DISPLAY for this process (and removes WAYLAND_DISPLAY).
    void exportDisplay() const;

    // Replaces the running window manager (a name as in Options); true
    // once the new one is up.
    bool useWindowManager(const std::string& name);
    // Starts or stops picom. Whether the screen is composited yet is for the
    // caller to wait for (GDK tells through gdk_screen_is_composited).
    bool useCompositor(bool on);

    pid_t serverPID() const;
    pid_t windowManagerPID() const;

    // True when Xvfb and openbox are installed.
    static bool available();
    // True when Xvfb and this program are installed.
    static bool available(const std::string& program);

private:
    std::string display_;
    std::string error_;
    pid_t server_ = -1;
    std::unique_ptr<SpawnedProcess> windowManager_;
    std::string windowManagerName_;
    std::unique_ptr<SpawnedProcess> compositor_;
};

}  // namespace hushwall::test
