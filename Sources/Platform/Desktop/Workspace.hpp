#pragma once
// The workspace: running applications, the frontmost one, actions on them,
// notifications about them, and opening applications.
//
// An application is identified by its desktop-entry id (the desktop file id
// without ".desktop"); its "bundle location" is the desktop file's path. One
// RunningApplication gathers every process of the session user that belongs
// to that entry.
//
// Implementations: LinuxWorkspace (/proc, pidfd, signals, EWMH windows
// through libwnck, GIO desktop entries) and, for tests and benchmarks,
// FakeWorkspace (in memory, Tests/Support).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushwall {

// One process as found: its pid and its start time (clock ticks after boot,
// field 22 of /proc/PID/stat), which together name it without pid reuse.
struct ProcessHandle {
    pid_t pid = 0;
    uint64_t startTime = 0;
    friend bool operator==(const ProcessHandle&, const ProcessHandle&) = default;
};

// One top-level window of an application.
struct WorkspaceWindow {
    uint64_t windowID = 0;  // the X11 window id, or the compositor source's
    std::string title;
    bool isActive = false;
    bool isMinimized = false;
    friend bool operator==(const WorkspaceWindow&, const WorkspaceWindow&) = default;
};

struct RunningApplication {
    // The application's first process (launch order).
    pid_t processIdentifier = 0;
    // The desktop-entry id; absent for a process tied to no entry.
    std::optional<std::string> bundleIdentifier;
    // Further entries the application's processes are: the entry of a
    // process's own program when its window named another (uxterm's xterm
    // is debian-uxterm, also debian-xterm). A target of any of them is a
    // target of this application.
    std::vector<std::string> alsoIdentifiers;
    // The entry's localized name (else the process name).
    std::optional<std::string> localizedName;
    // The desktop file's path.
    std::optional<std::string> bundlePath;
    // The real path of the first process's executable.
    std::optional<std::string> executablePath;
    // An ordinary application: its entry is shown in menus, or it has a
    // normal window.
    bool isRegular = false;
    // Owns the active window.
    bool isActive = false;
    // Has windows and every one of them is minimized.
    bool isHidden = false;
    // A web browser (its identifier is the browser's entry, never a web
    // app's): listed, never acted on, never the frontmost application.
    bool isBrowser = false;
    // Every process of the application, in launch order.
    std::vector<ProcessHandle> processes;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

enum class WorkspaceNotification {
    didLaunchApplication,
    didTerminateApplication,
    didActivateApplication,
    didDeactivateApplication,
    didHideApplication,
    didUnhideApplication,
};

class Workspace {
public:
    using Observer = std::function<void(WorkspaceNotification, const RunningApplication&)>;
    using ObserverToken = uint64_t;

    virtual ~Workspace() = default;

    // The running applications in launch order (of their first process).
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The running applications with exactly this identifier (case-sensitive),
    // as their own or as one of their alsoIdentifiers.
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);
    // The application that owns the active window; absent when there is none
    // (no window, the desktop, a browser, a window of another user or host
    // or of a process outside our desktop session, Wayland). While one of
    // our own overlay windows (X11 window role "hushwall-overlay") is
    // active, the application active before it.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The application's top-level windows, in stacking order (bottom first).
    virtual std::vector<WorkspaceWindow> windows(const RunningApplication& app) = 0;

    // Actions. Each returns true when the request was made, not that it took
    // effect. None ever acts on pid 1, on this process or its ancestors, on
    // this application's own processes, on a browser's processes, on another
    // user's process, on a process outside our desktop session, on a pid
    // reused since the listing, on the window manager or the desktop shell.
    // Minimizes every window of the application.
    virtual bool hide(const RunningApplication& app) = 0;
    // Asks the application to quit: its windows are asked to close, and
    // what still runs of it after a grace of about 2 s gets SIGTERM; an
    // application without windows gets SIGTERM at once.
    virtual bool terminate(const RunningApplication& app) = 0;
    // SIGKILL to every process of the application.
    virtual bool forceTerminate(const RunningApplication& app) = 0;
    // True when forceTerminate is sendSignal's SIGKILL again, with the same
    // checks: a SIGKILL refused by one is refused by the other.
    virtual bool forceTerminateIsSigkill() const { return false; }
    // A signal to every process of the application (through a pidfd, after
    // checking that each process is still the one listed). True when at
    // least one process got it.
    virtual bool sendSignal(const RunningApplication& app, int signalNumber) = 0;
    // SIGSTOP / SIGCONT through sendSignal.
    bool suspend(const RunningApplication& app);
    bool resume(const RunningApplication& app);

    // Observers receive the six notifications on the main thread (the GLib
    // default main context) for the Linux workspace; the fake calls them
    // synchronously.
    virtual ObserverToken addObserver(Observer observer) = 0;
    virtual void removeObserver(ObserverToken token) = 0;

    // The desktop file path of the application with this identifier.
    virtual std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) = 0;
    // Launches the application with this identifier; false when it is not
    // known or the launch could not start.
    virtual bool openApplication(const std::string& bundleIdentifier) = 0;

    // The process-wide workspace (a LinuxWorkspace unless replaced).
    static std::shared_ptr<Workspace> shared();
    // Replaces the process-wide workspace (tests); null restores the default.
    static void setShared(std::shared_ptr<Workspace> workspace);
};

}  // namespace hushwall
