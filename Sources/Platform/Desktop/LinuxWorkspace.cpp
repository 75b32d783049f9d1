/*
 * Presents the desktop's running applications and their windows, and acts on them. Impl joins the
 * parts: the process table feeds the listing, the signals and watch objects work on that listing,
 * and a window source is attached when the session offers one. Window calls take one state from
 * the source and match its windows to an application through the listing or the signals object.
 * The source may be null, before attachment or for good, so the window calls check for it.
 * Attaching and refreshing belong to the main thread.
 */
#include "Platform/Desktop/LinuxWorkspace.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>

#include "Platform/Desktop/LaunchEnvironment.hpp"
#include "Platform/Desktop/MainThread.hpp"
#include "Platform/Desktop/OutsideFrontReports.hpp"
#include "Platform/Desktop/ProcessIdentification.hpp"
#include "Platform/Desktop/SessionPrograms.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"
#include "Platform/Desktop/WorkspaceListing.hpp"
#include "Platform/Desktop/WorkspaceSignals.hpp"
#include "Platform/Desktop/WorkspaceWatch.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace {

std::atomic<bool> noWindowsLogged{false};

void logNoWindowControlOnce() {
    // exchange returns the old value, so only the first caller logs, even when several threads
    // arrive together.
    if (!noWindowsLogged.exchange(true)) {
        Log::line("[Workspace] Wayland session: no frontmost application and no window control");
    }
}

// From the environment: our own windows may be on Xwayland while the
// session is Wayland.
bool isWaylandSession() {
    if (SessionDisplay::fromEnvironment().isWayland()) return true;
    GdkDisplay* display = gdk_display_get_default();
    return display && !GDK_IS_X11_DISPLAY(display);
}

// Says once per source what its display server does not let us do.
void logLimits(const WindowSource& source) {
    const WindowCapabilities can = source.capabilities();
    const std::string prefix = "[Workspace] " + source.name() + ": windows cannot be ";
    if (!can.minimize) Log::line(prefix + "minimized");
    if (!can.close) Log::line(prefix + "closed");
    if (!can.activate) Log::line(prefix + "activated");
}

}  // namespace

// Held by shared_ptr so that the deferred attachment in the constructor can keep a weak reference
// and notice that the workspace is gone.
struct LinuxWorkspace::Impl : std::enable_shared_from_this<Impl> {
    LinuxWorkspaceOptions options;
    std::shared_ptr<ProcessTable> table;
    std::shared_ptr<WorkspaceListing> listing;
    std::shared_ptr<WorkspaceSignals> signals;
    std::shared_ptr<WorkspaceWatch> watch;
    std::unique_ptr<OutsideFrontReports> outsideFront;

    std::shared_ptr<WindowSource> windows() const { return listing->windowSource(); }

    // Takes the source given in the options, or else one chosen for the session's display. Without
    // either, the listing gets no source and the rest goes on from processes alone.
    void attachWindows() {
        if (!options.useWindows) return;
        std::shared_ptr<WindowSource> source =
            options.windowSource ? options.windowSource
                                 : attachWindowSource(SessionDisplay::fromEnvironment(),
                                                      options.sessionUser.value_or(::geteuid()));
        if (!source) {
            if (isWaylandSession()) logNoWindowControlOnce();
            return;
        }
        logLimits(*source);
        // The source may outlive this workspace, as one passed in through the options can, so its
        // handler must not keep the watch alive.
        std::weak_ptr<WorkspaceWatch> weak = watch;
        source->setChangeHandler([weak] {
            if (auto watch = weak.lock()) watch->look(WorkspaceListing::kFresh);
        });
        // Handed over last, as the move leaves `source` empty; its limits are logged and its
        // handler set by then.
        listing->setWindowSource(std::move(source));
    }
};

LinuxWorkspace::LinuxWorkspace(LinuxWorkspaceOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // `options` was moved from above; from here on only the stored copy is valid.
    const LinuxWorkspaceOptions& o = impl_->options;
    const uid_t user = o.sessionUser.value_or(::geteuid());
    const bool asRoot = o.runsAsRoot.value_or(::geteuid() == 0);
    DesktopIdentity desktop;
    if (o.desktop) {
        desktop = *o.desktop;
    } else {
        const auto& env = ProcessEnvironment::current();
        desktop.display = env.variable("DISPLAY").value_or("");
        desktop.waylandDisplay = env.variable("WAYLAND_DISPLAY").value_or("");
        desktop.sessionID = env.variable("XDG_SESSION_ID").value_or("");
    }
    // The order of construction matters: the listing takes the table, the signals object takes
    // both, and the watch takes the listing.
    impl_->table = std::make_shared<ProcessTable>(o.procRoot, user, asRoot, std::move(desktop), o.kernelProcessEvents);
    auto sessionPrograms = std::make_shared<SessionPrograms>(o.procRoot);
    impl_->listing = std::make_shared<WorkspaceListing>(
        impl_->table,
        o.applicationDirectories.empty() ? DesktopEntryIndex::applicationDirectories(ProcessEnvironment::current())
                                         : o.applicationDirectories,
        sessionPrograms);
    impl_->signals =
        std::make_shared<WorkspaceSignals>(impl_->table, impl_->listing, sessionPrograms, o.terminateGraceMilliseconds);
    impl_->watch = std::make_shared<WorkspaceWatch>(impl_->listing, o.pollIntervalMilliseconds);
    impl_->outsideFront = std::make_unique<OutsideFrontReports>(impl_->table);
    if (!o.useWindows) return;
    // Off the main thread the attachment waits for an idle callback on the default context. Until
    // that has run, window calls find no source from here.
    if (onMainThread()) {
        impl_->attachWindows();
    } else {
        // The weak pointer lives on the heap for the callback; the destroy notifier deletes it
        // whether or not the callback ever ran. If the workspace has gone by then, lock fails and
        // nothing is attached.
        auto* weak = new std::weak_ptr<Impl>(impl_);
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            +[](gpointer data) -> gboolean {
                if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) impl->attachWindows();
                return G_SOURCE_REMOVE;
            },
            weak, +[](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
        g_source_attach(idle, g_main_context_default());
        g_source_unref(idle);
    }
}

LinuxWorkspace::~LinuxWorkspace() {
    // The handler is cleared before the watch stops, so that a later window change does not ask a
    // stopped watch to look.
    if (auto source = impl_->windows()) source->setChangeHandler({});
    impl_->watch->stop();
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() { return impl_->listing->list(); }

// Gives the application that owns the active window, or none for the shell, for a browser, or when
// nothing listed matches. The listing is built from the same state that named the active window,
// so the two cannot disagree about which windows exist.
std::optional<RunningApplication> LinuxWorkspace::frontmostApplication() {
    auto source = impl_->windows();
    if (!source) return std::nullopt;
    WindowState state = source->state();
    const WindowRecord* active = nullptr;
    for (const auto& w : state.windows) {
        // Window id 0 stands for no active window, so it must not match a record.
        if (w.windowID == state.activeWindowID && state.activeWindowID != 0) active = &w;
    }
    if (!active || active->isShell) return std::nullopt;
    // Without a pid the window can only be matched by the desktop entry it names, whose id is
    // compared with the listed bundle identifiers.
    if (active->pid <= 0) {
        const DesktopEntry* entry = ProcessIdentification::entryOfWindow(*impl_->listing->entries(), *active);
        if (!entry) return std::nullopt;
        for (auto& app : impl_->listing->list(&state)) {
            if (app.bundleIdentifier != entry->id) continue;
            if (app.isBrowser) return std::nullopt;
            return std::move(app);
        }
        return std::nullopt;
    }
    for (auto& app : impl_->listing->list(&state)) {
        for (const auto& h : app.processes) {
            if (h.pid != active->pid) continue;
            if (app.isBrowser) return std::nullopt;
            return std::move(app);
        }
    }
    // The active window's pid belongs to no listed application: it is reported, and the caller
    // still gets none.
    impl_->outsideFront->report(active->pid);
    return std::nullopt;
}

std::vector<WorkspaceWindow> LinuxWorkspace::windows(const RunningApplication& app) {
    auto source = impl_->windows();
    if (!source) return {};
    WindowState state = source->state();
    std::set<pid_t> pids;
    for (const auto& h : app.processes) pids.insert(h.pid);
    std::vector<WorkspaceWindow> out;
    for (const auto* w : impl_->listing->windowsOf(app, state, pids)) {
        out.push_back(WorkspaceWindow{w->windowID, w->title, w->isActive, w->isMinimized});
    }
    return out;
}

// True means that minimizing was requested for at least one window, not that it has happened.
// Windows already minimized are left out, so hiding an application twice returns false the second
// time once they are down.
bool LinuxWorkspace::hide(const RunningApplication& app) {
    auto source = impl_->windows();
    if (!source || !source->capabilities().minimize) return false;
    WindowState state = source->state();
    std::vector<uint64_t> ids;
    for (const auto* w : impl_->signals->windowsToActOn(app, state)) {
        if (!w->isMinimized) ids.push_back(w->windowID);
    }
    if (ids.empty()) return false;
    source->minimize(ids);
    return true;
}

// Asks politely first where it can. An application with windows 5 and 9 gets both closed, and
// terminateAfterGrace takes over from there. SIGTERM goes out directly when there is no source,
// when the source cannot close windows, or when no window qualifies.
bool LinuxWorkspace::terminate(const RunningApplication& app) {
    if (auto source = impl_->windows()) {
        WindowState state = source->state();
        std::vector<uint64_t> ids;
        if (source->capabilities().close) {
            for (const auto* w : impl_->signals->windowsToActOn(app, state)) ids.push_back(w->windowID);
        }
        if (!ids.empty()) {
            source->close(ids);
            impl_->signals->terminateAfterGrace(app);
            return true;
        }
    }
    return impl_->signals->signal(app, SIGTERM);
}

// Skips the window closing and the grace period that terminate goes through.
bool LinuxWorkspace::forceTerminate(const RunningApplication& app) { return impl_->signals->signal(app, SIGKILL); }

bool LinuxWorkspace::sendSignal(const RunningApplication& app, int signalNumber) {
    return impl_->signals->signal(app, signalNumber);
}

Workspace::ObserverToken LinuxWorkspace::addObserver(Observer observer) {
    return impl_->watch->addObserver(std::move(observer));
}

void LinuxWorkspace::removeObserver(ObserverToken token) { impl_->watch->removeObserver(token); }

std::optional<std::string> LinuxWorkspace::urlForApplication(const std::string& bundleIdentifier) {
    auto idx = impl_->listing->entries();
    // The result is the plain path of the .desktop file; no URL scheme is put in front.
    if (const DesktopEntry* e = idx->entryWithID(bundleIdentifier)) return e->desktopFilePath;
    return std::nullopt;
}

// Launches from the entry's file as it is now, read with a limit of 1 MiB, while the index only
// supplies its path. An unknown id, an unreadable or malformed file and a failed launch all come
// back as false.
bool LinuxWorkspace::openApplication(const std::string& bundleIdentifier) {
    auto idx = impl_->listing->entries();
    const DesktopEntry* e = idx->entryWithID(bundleIdentifier);
    if (!e) return false;
    fileio::ReadResult read = fileio::readRegularFile(e->desktopFilePath, {.maxBytes = 1024 * 1024});
    if (!read.ok()) return false;
    GKeyFile* keyFile = g_key_file_new();
    bool launched = false;
    if (g_key_file_load_from_data(keyFile, read.bytes.data(), read.bytes.size(), G_KEY_FILE_NONE, nullptr)) {
        if (GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keyFile)) {
            // GDK may be used only on the main thread; other threads pass null and get a plain GIO
            // launch context.
            GAppLaunchContext* context = launchContextForPrograms(onMainThread() ? gdk_display_get_default() : nullptr);
            GError* error = nullptr;
            launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
            // The error's text is dropped; callers learn only that the launch failed.
            g_clear_error(&error);
            g_object_unref(context);
            g_object_unref(info);
        }
    }
    g_key_file_unref(keyFile);
    return launched;
}

std::shared_ptr<const DesktopEntryIndex> LinuxWorkspace::desktopEntries() { return impl_->listing->entries(); }

bool LinuxWorkspace::hasWindowAccess() const { return impl_->windows() != nullptr; }

// A source reports its own problem. Without one, the text is empty if windows were not wanted or
// the session is not Wayland, and otherwise explains what the desktop withholds.
std::string LinuxWorkspace::windowProblem() const {
    if (auto source = impl_->windows()) return source->problem();
    if (!impl_->options.useWindows || !isWaylandSession()) return {};
    return "This Wayland desktop does not let Hushwall see which program is in front or act on its windows, so "
           "time limits do not count down and hiding does nothing; blocking by closing programs still works. "
           "Hushwall supports GNOME (with its shell extension enabled), KDE Plasma and sway or other wlroots "
           "desktops; on another desktop choose its X11 session at login.";
}

// Does nothing off the main thread. The source is refreshed before the watch looks, so that the
// look works from the new window state.
void LinuxWorkspace::refreshNow() {
    if (!onMainThread()) return;
    if (auto source = impl_->windows()) source->refresh();
    impl_->watch->look(WorkspaceListing::kFresh);
}

}  // namespace hushwall
