#pragma once
// The workspace of a Linux desktop session.
//
// Processes come from /proc: only the processes of our desktop session are
// listed and acted on. That is a process whose real, effective and saved uid
// are the session user's and that (1) has our audit login session, or (2)
// is in our process session or descends from our session leader, or (3),
// not as root, has no login session and runs in the user's systemd user
// manager, or (4), when we have no audit login session, shows a window on
// our display, has our DISPLAY, WAYLAND_DISPLAY or XDG_SESSION_ID in its
// environment, or descends from a process that does. So on a desktop the
// login session's applications (and those the user manager starts for it),
// in a bare X server or a container what is in or descends from the session
// we were started in and what runs on our display, however it was started;
// never system services, other users, other displays or the user's other
// login sessions. ProcessTable.hpp says why. A frontmost window whose
// process is outside is logged once per process, with the reason.
//
// A process is a browser's when its real executable is the program of a
// browser entry (or of an entry that runs one: a web app), when it lies in
// a browser's own program directory (that of the entry's resolved program,
// or of the program a running browser was found to run under the entry's
// program name, unless a bin directory or the like, or one a user may write
// to: DesktopEntryIndex says which), when it descends from a browser process and runs that browser's
// own code (an unreadable executable, a browser program, or one from the
// browser's directory), or when its identity below is a browser entry or a
// web app. Browser processes are listed under the browser's entry and never
// acted on.
//
// Otherwise a process belongs to an application by, most trustworthy first:
//   1. its X11 windows (when WM_CLIENT_MACHINE is this host and _NET_WM_PID
//      is the process): _GTK_APPLICATION_ID, then WM_CLASS against the
//      entries' StartupWMClass, then against the entry ids;
//   2. GIO_LAUNCHED_DESKTOP_FILE in its environment, only when
//      GIO_LAUNCHED_DESKTOP_FILE_PID is the process itself and the file is a
//      known entry;
//   3. a systemd or Flatpak application cgroup ("app-[launcher-]ID-N.scope",
//      "app-[launcher-]ID[@N].service");
//   4. the real path of /proc/PID/exe, when exactly one entry (not a generic
//      launcher) has that executable; and the entry programs the executable
//      is the same file as or a copy of, wherever it lies and whatever it is
//      called (ProgramCopies.hpp says which programs count): a program
//      installed by root first, then its own path's, then by id.
// The program sets 1 and 2 itself: such a claim counts only when the claimed
// entry's program is the process's real executable, when a window's class
// names an entry whose env line or script hands over to that executable and
// the command line carries the class (uxterm's "xterm -class UXTerm"), or
// when the entry's program is a launcher or wrapper script that hides the
// real one, the executable names no entry of its own and Linux gives
// evidence for it (IdentityClaims.hpp says which); a copy of an entry's
// program counts as that program here. A claim to a browser also needs a
// readable executable that is no launcher or interpreter, and a copy never
// makes a browser. A process whose own program has entries other than the
// one it is listed under (its path's, those of the programs it is a copy
// of) carries them in the application's alsoIdentifiers, so a renamed class
// or a copied file leaves it a target of its program's entries; our own
// application gathers no such process (it is listed under its program's
// entry).
// What /proc says of a process is cached by pid and start time; windows are
// looked at afresh on each call.
//
// Windows: libwnck on the GDK X11 display, when GTK has been initialised on
// an X11 display. libwnck belongs to the main thread: window actions asked
// for on another thread are posted to the GLib default main context, and
// the window list other threads see is the one the main thread last
// recorded. On a Wayland session the windows come from the compositor
// (WindowSourceSelection.hpp); a compositor's window may come without a
// pid: it then belongs to the running application whose entry its app id
// names (the entry id, else StartupWMClass, else the id ignoring case).
// What the source cannot do (minimize, close, activate) is logged once.
// Without any source there is no frontmost application and no window
// action; that is logged once.
//
// Signals go through a pidfd opened before the process's start time is
// checked again, so a reused pid is never signalled. terminate() closes the
// application's windows and sends SIGTERM, after a grace, to those of its
// processes that still run (a program that hides in the tray on close).
//
// The rooms: WorkspaceListing makes the listing (ProcessIdentification says
// which application a process is, SessionPrograms which processes are the
// session's own), WorkspaceSignals decides who may be signalled and keeps
// the grace timers, WorkspaceWatch tells the observers, OutsideFrontReports
// logs a frontmost window outside our session; ProcessTable reads /proc.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Desktop/WindowSource.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

struct LinuxWorkspaceOptions {
    // The user whose processes are listed and acted on (tests run as root
    // and name another user, or themselves).
    std::optional<uid_t> sessionUser;  // default: the effective uid
    // Whether we run as root (tests fake it); default: the effective uid is 0.
    std::optional<bool> runsAsRoot;
    // Where the process table is read (fixture trees in tests).
    std::filesystem::path procRoot = "/proc";
    // Follow the kernel's process events where it gives them (ProcessTable.hpp).
    bool kernelProcessEvents = true;
    // Desktop-entry directories, priority order; empty: from the process
    // environment (XDG_DATA_HOME, XDG_DATA_DIRS).
    std::vector<std::filesystem::path> applicationDirectories;
    // Read windows: from the session's display server or compositor.
    bool useWindows = true;
    // The source to read them from instead of the session's (tests).
    std::shared_ptr<WindowSource> windowSource;
    // Poll interval of the launch/terminate watch while observers exist. A
    // poll reuses a process scan made (by any listing) within the last 90%
    // of the interval.
    unsigned pollIntervalMilliseconds = 1000;
    // What names our desktop; default: DISPLAY, WAYLAND_DISPLAY and
    // XDG_SESSION_ID of the process environment.
    std::optional<DesktopIdentity> desktop;
    // How long terminate() gives a program after closing its windows before
    // SIGTERM reaches what still runs of it.
    unsigned terminateGraceMilliseconds = 2000;
};

class LinuxWorkspace final : public Workspace {
public:
    explicit LinuxWorkspace(LinuxWorkspaceOptions options = {});
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    using Workspace::runningApplications;
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::vector<WorkspaceWindow> windows(const RunningApplication& app) override;

    bool hide(const RunningApplication& app) override;
    bool terminate(const RunningApplication& app) override;
    bool forceTerminate(const RunningApplication& app) override;
    bool forceTerminateIsSigkill() const override { return true; }
    bool sendSignal(const RunningApplication& app, int signalNumber) override;

    ObserverToken addObserver(Observer observer) override;
    void removeObserver(ObserverToken token) override;

    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;
    bool openApplication(const std::string& bundleIdentifier) override;

    // The desktop entries in use (reloaded when their directories change).
    std::shared_ptr<const DesktopEntryIndex> desktopEntries();
    // True when windows are read (an X11 display or a compositor is attached).
    bool hasWindowAccess() const;
    // What keeps windows from being read or acted on, for the user, with
    // what to do: the source's problem, or on a Wayland session without
    // one, that its compositor offers none; empty while windows work (and
    // on a display-less X11 setup).
    std::string windowProblem() const;
    // Runs pending window updates and the launch/terminate watch now, on
    // the main thread (tests; the main loop does it on its own).
    void refreshNow();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hushwall
