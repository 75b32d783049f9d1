#include "Platform/Desktop/LinuxWorkspace.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "Platform/Desktop/BrowserEntries.hpp"
#include "Platform/Desktop/DirectoryWatch.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/IdentityClaims.hpp"
#include "Platform/Desktop/LaunchEnvironment.hpp"
#include "Platform/Desktop/MainThread.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Desktop/ProgramCopies.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace {

std::atomic<bool> noWindowsLogged{false};

void logNoWindowControlOnce() {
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

// Programs that make up the session itself: the display server, the window
// manager, the desktop shell and panels, the session manager.
bool isSessionProgram(std::string_view name) {
    static const std::set<std::string, std::less<>> names = {
        "Xorg", "Xwayland", "Xvfb", "Xephyr", "Xnest", "X", "xinit",
        "systemd", "dbus-daemon", "dbus-broker", "dbus-broker-launch",
        "gdm-x-session", "gdm-wayland-session", "lightdm", "sddm", "sddm-helper",
        "gnome-shell", "mutter", "gnome-session", "gnome-session-binary", "gnome-session-service",
        "gnome-flashback", "kwin", "kwin_x11", "kwin_wayland", "plasmashell", "ksmserver", "startplasma-x11",
        "startplasma-wayland", "xfwm4", "xfdesktop", "xfce4-panel", "xfce4-session", "xfsettingsd",
        "openbox", "lxpanel", "lxsession", "lxqt-panel", "lxqt-session", "marco", "mate-panel", "mate-session",
        "metacity", "muffin", "cinnamon", "cinnamon-session", "cinnamon-session-binary", "budgie-wm", "budgie-panel",
        "budgie-daemon", "compiz", "i3", "sway", "awesome", "fluxbox", "icewm", "icewm-session", "xmonad", "bspwm",
        "dwm", "herbstluftwm", "enlightenment", "fvwm", "fvwm3", "twm", "wayfire", "weston", "labwc", "Hyprland",
        "phosh", "phoc",
    };
    return names.count(name) > 0;
}

// The main loop's iteration under way, as the time of the source being
// dispatched (the same for every source of one iteration); 0 outside a
// dispatch of the main thread.
gint64 mainLoopIteration() {
    GSource* dispatching = onMainThread() ? g_main_current_source() : nullptr;
    return dispatching ? g_source_get_time(dispatching) : 0;
}

std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

struct LinuxWorkspace::Impl : std::enable_shared_from_this<Impl> {
    LinuxWorkspaceOptions options;
    std::unique_ptr<ProcessTable> table;
    std::unique_ptr<ProgramCopies> copies;
    std::vector<std::filesystem::path> directories;

    std::mutex indexMutex;
    std::shared_ptr<const DesktopEntryIndex> index;
    // Whether the entry directories may have changed since the index was
    // checked, and the main-loop iteration it was checked in.
    std::unique_ptr<DirectoryWatch> directoryWatch;
    gint64 indexCheckedIteration = 0;

    mutable std::mutex windowsMutex;
    std::shared_ptr<WindowSource> windowSource;

    std::mutex observersMutex;
    std::map<ObserverToken, Observer> observers;
    ObserverToken nextToken = 1;
    guint pollSource = 0;

    // The last process scan, which the timed watch reuses while it is
    // recent (the enforcement loop lists the applications every second too),
    // and every listing in the same iteration of the main loop reuses (the
    // watch, the tick and the page's refresh share one wake-up a second).
    std::mutex scanMutex;
    std::shared_ptr<const std::vector<ProcessTable::Process>> lastScan;
    std::chrono::steady_clock::time_point lastScanAt;
    bool haveScan = false;
    gint64 lastScanIteration = 0;

    // The last listing and what it was made of: the same scan, entries and
    // windows give the same applications.
    struct Listing {
        std::shared_ptr<const std::vector<ProcessTable::Process>> scan;
        std::shared_ptr<const DesktopEntryIndex> index;
        bool withWindows = false;
        std::vector<WindowRecord> windows;
        uint64_t learntVersion = 0;
        std::vector<RunningApplication> apps;
    };
    std::mutex listingMutex;
    std::optional<Listing> lastListing;

    // Browsers' program directories learnt from running browsers, to the
    // browser's id.
    std::mutex learntMutex;
    std::map<std::string, std::string> learntBrowserDirectories;
    uint64_t learntVersion = 0;

    // Processes whose SIGTERM waits for the grace after their windows were
    // asked to close.
    std::mutex graceMutex;
    std::set<std::pair<pid_t, uint64_t>> inGrace;

    // Processes listed running a session program (pid, start time): one
    // that is ending shows no executable any more, and is still the window
    // manager's. Kept while they are listed.
    std::mutex sessionProgramsMutex;
    std::set<std::pair<pid_t, uint64_t>> sessionPrograms;
    std::shared_ptr<const std::vector<ProcessTable::Process>> sessionProgramsScan;

    // Processes outside our desktop session already reported as frontmost.
    std::mutex reportedMutex;
    std::set<std::pair<pid_t, uint64_t>> reportedOutside;
    pid_t lastOutsideFront = 0;

    // Last state seen by the watch (main thread).
    bool haveBaseline = false;
    std::map<std::string, RunningApplication> previous;
    std::optional<std::string> previousActive;

    std::shared_ptr<WindowSource> windows() const {
        std::lock_guard<std::mutex> lock(windowsMutex);
        return windowSource;
    }

    std::shared_ptr<const DesktopEntryIndex> entries() {
        std::lock_guard<std::mutex> lock(indexMutex);
        if (!directoryWatch) directoryWatch = std::make_unique<DirectoryWatch>(directories, DesktopEntryIndex::kMaxDepth);
        const gint64 iteration = mainLoopIteration();
        if (index && iteration != 0 && iteration == indexCheckedIteration) return index;
        indexCheckedIteration = iteration;
        if (index && !directoryWatch->changed()) return index;
        const uint64_t fp = DesktopEntryIndex::fingerprint(directories);
        if (!index || index->fingerprint() != fp) index = DesktopEntryIndex::load(directories);
        return index;
    }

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
        std::weak_ptr<Impl> weak = weak_from_this();
        source->setChangeHandler([weak] {
            if (auto self = weak.lock()) self->watch(kFresh);
        });
        std::lock_guard<std::mutex> lock(windowsMutex);
        windowSource = std::move(source);
    }

    // What a process's program is: the entries of its executable's own path
    // and of the entry programs it is a copy of (ProgramCopies.hpp), no
    // browser's. First the one it is listed under when nothing else names
    // it: a program installed by root before a user's own, its own path
    // before a copy's, then by id.
    struct ProgramEntries {
        std::vector<std::string> sameProgram;
        std::vector<const DesktopEntry*> entries;
    };
    ProgramEntries programEntries(const std::shared_ptr<const DesktopEntryIndex>& idx, const ProcessTable::Process& p) {
        ProgramEntries out;
        const DesktopEntry* own = p.executablePath ? idx->uniqueEntryForExecutablePath(*p.executablePath) : nullptr;
        if (own) out.entries.push_back(own);
        out.sameProgram = copies->programsOf(idx, p);
        if (out.sameProgram.empty()) return out;
        for (const std::string& path : out.sameProgram) {
            const DesktopEntry* e = idx->uniqueEntryForExecutablePath(path);
            if (e && !e->browserID && std::find(out.entries.begin(), out.entries.end(), e) == out.entries.end()) {
                out.entries.push_back(e);
            }
        }
        std::map<const DesktopEntry*, bool> byRoot;
        for (const DesktopEntry* e : out.entries) byRoot[e] = IdentityClaims::installedByRoot(*e->executablePath);
        std::sort(out.entries.begin(), out.entries.end(), [&](const DesktopEntry* a, const DesktopEntry* b) {
            if (byRoot[a] != byRoot[b]) return byRoot[a];
            if ((a == own) != (b == own)) return a == own;
            return a->id < b->id;
        });
        return out;
    }

    // The entry a process belongs to (see the header), or null.
    static const DesktopEntry* identify(const DesktopEntryIndex& idx, const IdentityClaims& claims,
                                        const ProcessTable::Process& p, const std::vector<const WindowRecord*>* wins,
                                        const ProgramEntries& program) {
        const DesktopEntry* exeEntry = program.entries.empty() ? nullptr : program.entries.front();
        auto accept = [&](const DesktopEntry* claimed, std::string_view windowClaim = {}) {
            return claims.accepts(p, exeEntry, claimed, windowClaim, program.sameProgram);
        };
        if (wins) {
            for (const auto* w : *wins) {
                if (!w->gtkApplicationID) continue;
                const DesktopEntry* e = idx.entryWithID(*w->gtkApplicationID);
                if (accept(e, *w->gtkApplicationID)) return e;
            }
            for (const auto* w : *wins) {
                for (const std::string* cls : {&w->resClass, &w->resName}) {
                    if (cls->empty()) continue;
                    for (const DesktopEntry* e : idx.entriesWithStartupWMClass(*cls)) {
                        if (accept(e, *cls)) return e;
                    }
                }
            }
            for (const auto* w : *wins) {
                for (const std::string* cls : {&w->resClass, &w->resName}) {
                    if (cls->empty()) continue;
                    const DesktopEntry* e = idx.entryWithID(*cls);
                    if (!e) e = idx.uniqueEntryWithIDIgnoringCase(*cls);
                    if (accept(e, *cls)) return e;
                }
            }
        }
        if (p.launchedDesktopFile) {
            const DesktopEntry* e = idx.entryWithDesktopFilePath(*p.launchedDesktopFile);
            if (accept(e)) return e;
        }
        for (const auto& id : p.cgroupApplicationIDs) {
            if (const DesktopEntry* e = idx.entryWithID(id)) return e;
        }
        return exeEntry;
    }

    // The entry a window without a pid names by its app id or class; a web
    // app's window counts as its browser's.
    static const DesktopEntry* entryOfWindow(const DesktopEntryIndex& idx, const WindowRecord& w) {
        const DesktopEntry* found = nullptr;
        std::vector<const std::string*> names;
        if (w.gtkApplicationID && !w.gtkApplicationID->empty()) names.push_back(&*w.gtkApplicationID);
        for (const std::string* cls : {&w.resClass, &w.resName}) {
            if (!cls->empty()) names.push_back(cls);
        }
        for (const std::string* n : names) {
            if ((found = idx.entryWithID(*n))) break;
        }
        for (const std::string* n : names) {
            if (found) break;
            auto withClass = idx.entriesWithStartupWMClass(*n);
            if (withClass.size() == 1) found = withClass.front();
        }
        for (const std::string* n : names) {
            if (found) break;
            found = idx.uniqueEntryWithIDIgnoringCase(*n);
        }
        if (found && found->browserID) {
            if (const DesktopEntry* browser = idx.entryWithID(*found->browserID)) return browser;
        }
        return found;
    }

    // Windows without a pid, by the entry id they name.
    static std::map<std::string, std::vector<const WindowRecord*>> pidlessWindows(const DesktopEntryIndex& idx,
                                                                                const WindowState& state) {
        std::map<std::string, std::vector<const WindowRecord*>> out;
        for (const auto& w : state.windows) {
            if (w.pid > 0 || w.isShell) continue;
            if (const DesktopEntry* e = entryOfWindow(idx, w)) out[e->id].push_back(&w);
        }
        return out;
    }

    // The application's windows: those of its processes and those without a
    // pid that name its entry.
    std::vector<const WindowRecord*> windowsOf(const RunningApplication& app, const WindowState& state,
                                               const std::set<pid_t>& pids) {
        std::shared_ptr<const DesktopEntryIndex> idx;
        std::vector<const WindowRecord*> out;
        for (const auto& w : state.windows) {
            if (w.isShell) continue;
            if (w.pid > 0) {
                if (pids.count(w.pid)) out.push_back(&w);
                continue;
            }
            if (!app.bundleIdentifier || pids.empty()) continue;
            if (!idx) idx = entries();
            const DesktopEntry* e = entryOfWindow(*idx, w);
            if (e && e->id == *app.bundleIdentifier) out.push_back(&w);
        }
        return out;
    }

    uint64_t learnt() {
        std::lock_guard<std::mutex> lock(learntMutex);
        return learntVersion;
    }

    const DesktopEntry* browserOfDirectory(const DesktopEntryIndex& idx, const std::string& directory) {
        if (const DesktopEntry* e = idx.browserWithProgramDirectory(directory)) return e;
        std::lock_guard<std::mutex> lock(learntMutex);
        auto it = learntBrowserDirectories.find(directory);
        return it == learntBrowserDirectories.end() ? nullptr : idx.entryWithID(it->second);
    }

    // A browser entry whose program is a wrapper in a shared directory
    // (/usr/bin/chromium running /usr/lib/chromium/chromium): the directory
    // of the program a process of that entry runs under the wrapper's name
    // is the browser's own.
    void learnBrowserDirectory(const DesktopEntryIndex& idx, const DesktopEntry& browser,
                               const ProcessTable::Process& p) {
        if (!p.executablePath || !browser.executablePath) return;
        if (DesktopEntryIndex::isLauncherProgram(*p.executablePath)) return;
        if (baseName(*p.executablePath) != baseName(*browser.executablePath)) return;
        const std::string dir = DesktopEntryIndex::directoryOf(*p.executablePath);
        if (idx.isSharedProgramDirectory(dir) || !DesktopEntryIndex::isRootOnlyDirectory(dir)) return;
        std::lock_guard<std::mutex> lock(learntMutex);
        if (learntBrowserDirectories.try_emplace(dir, browser.id).second) ++learntVersion;
    }

    // A window change looks afresh: its window may belong to a new process.
    static constexpr std::chrono::milliseconds kFresh{-1};

    // The processes as scanned now, or as scanned less than `reuse` ago or
    // in this same iteration of the main loop (the watch, and the tick's
    // frontmost lookup, listing and sweep); kFresh: now.
    std::shared_ptr<const std::vector<ProcessTable::Process>> scan(const WindowState* windowState,
                                                                   std::chrono::milliseconds reuse) {
        const auto now = std::chrono::steady_clock::now();
        const gint64 iteration = mainLoopIteration();
        {
            std::lock_guard<std::mutex> lock(scanMutex);
            if (haveScan && reuse.count() > 0 && now - lastScanAt < reuse) return lastScan;
            if (haveScan && iteration != 0 && iteration == lastScanIteration && reuse.count() >= 0) return lastScan;
        }
        std::set<pid_t> windowProcesses;
        if (windowState) {
            for (const auto& w : windowState->windows) {
                if (w.pid > 0) windowProcesses.insert(w.pid);
            }
        }
        auto processes = table->scanShared(windowProcesses);
        std::lock_guard<std::mutex> lock(scanMutex);
        lastScan = processes;
        lastScanAt = now;
        lastScanIteration = iteration;
        haveScan = true;
        return processes;
    }

    // What of a window the listing reads.
    static bool sameForListing(const std::vector<WindowRecord>& a, const std::vector<WindowRecord>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            const WindowRecord& x = a[i];
            const WindowRecord& y = b[i];
            if (x.pid != y.pid || x.isShell != y.isShell || x.isNormal != y.isNormal || x.isActive != y.isActive ||
                x.isMinimized != y.isMinimized || x.resClass != y.resClass || x.resName != y.resName ||
                x.gtkApplicationID != y.gtkApplicationID) {
                return false;
            }
        }
        return true;
    }

    std::vector<RunningApplication> list(const WindowState* windowState,
                                         std::chrono::milliseconds reuse = std::chrono::milliseconds(0)) {
        auto idx = entries();
        auto scanned = scan(windowState, reuse);
        noteSessionPrograms(scanned);
        const uint64_t learntBefore = learnt();
        {
            std::lock_guard<std::mutex> lock(listingMutex);
            if (lastListing && lastListing->scan == scanned && lastListing->index == idx &&
                lastListing->learntVersion == learntBefore &&
                lastListing->withWindows == (windowState != nullptr) &&
                (!windowState || sameForListing(lastListing->windows, windowState->windows))) {
                return lastListing->apps;
            }
        }
        const std::vector<ProcessTable::Process>& processes = *scanned;
        std::unordered_map<pid_t, const ProcessTable::Process*> byProcessID;
        for (const auto& p : processes) byProcessID.emplace(p.pid, &p);
        const IdentityClaims claims(*idx, table->procRoot(), byProcessID);
        std::map<pid_t, std::vector<const WindowRecord*>> byPid;
        std::map<std::string, std::vector<const WindowRecord*>> pidless;
        if (windowState) {
            for (const auto& w : windowState->windows) {
                if (w.pid > 0 && !w.isShell) byPid[w.pid].push_back(&w);
            }
            pidless = pidlessWindows(*idx, *windowState);
        }
        std::vector<RunningApplication> apps;
        std::map<std::string, size_t> position;
        // The application of the entry, made when the process is its first.
        auto place = [&](const DesktopEntry& entry, const ProcessTable::Process& p, bool isBrowser) -> RunningApplication& {
            auto [it, inserted] = position.emplace(entry.id, apps.size());
            if (inserted) {
                RunningApplication app;
                app.processIdentifier = p.pid;
                app.bundleIdentifier = entry.id;
                app.localizedName = entry.name.empty() ? entry.id : entry.name;
                app.bundlePath = entry.desktopFilePath;
                app.executablePath = p.executablePath;
                app.isRegular = entry.shouldShow;
                app.isBrowser = isBrowser;
                apps.push_back(std::move(app));
            }
            RunningApplication& app = apps[it->second];
            app.processes.push_back(ProcessHandle{p.pid, p.startTime});
            return app;
        };
        // Processes listed under an entry other than their own program's,
        // with their program's entries (ProgramEntries) but that one.
        std::vector<std::pair<const ProcessTable::Process*, std::vector<const DesktopEntry*>>> namedAnother;
        // Browser processes of this scan: pid to the browser's entry and the
        // process's executable. Parents start before their children.
        std::map<pid_t, std::pair<const DesktopEntry*, std::optional<std::string>>> browserProcesses;
        for (const auto& p : processes) {
            auto found = byPid.find(p.pid);
            const std::vector<const WindowRecord*>* wins = found == byPid.end() ? nullptr : &found->second;

            const DesktopEntry* browser = p.executablePath ? idx->browserWithExecutablePath(*p.executablePath) : nullptr;
            if (!browser) {
                auto parent = browserProcesses.find(p.ppid);
                if (parent != browserProcesses.end()) {
                    const auto& parentExe = parent->second.second;
                    if (!p.executablePath || idx->browserWithExecutablePath(*p.executablePath) ||
                        (parentExe && DesktopEntryIndex::directoryOf(*parentExe) ==
                                          DesktopEntryIndex::directoryOf(*p.executablePath))) {
                        browser = parent->second.first;
                    }
                }
            }
            // A helper the browser started and that was reparented away
            // from it (a crash reporter) still runs from its directory.
            if (!browser && p.executablePath) {
                browser = browserOfDirectory(*idx, DesktopEntryIndex::directoryOf(*p.executablePath));
            }
            const DesktopEntry* entry = browser;
            ProgramEntries program;
            if (!entry) {
                program = programEntries(idx, p);
                entry = identify(*idx, claims, p, wins, program);
                if (entry && entry->browserID) {
                    browser = idx->entryWithID(*entry->browserID);
                    if (browser) {
                        entry = browser;
                        learnBrowserDirectory(*idx, *browser, p);
                    }
                }
            }
            if (!entry) continue;
            if (browser) browserProcesses[p.pid] = {browser, p.executablePath};

            RunningApplication& app = place(*entry, p, browser != nullptr);
            // The entries of the process's own program, when it is listed
            // under another: a group that targets one of them targets this
            // application too.
            if (!browser) {
                std::vector<const DesktopEntry*> others;
                for (const DesktopEntry* own : program.entries) {
                    if (own == entry || own->browserID) continue;
                    others.push_back(own);
                    addAlso(app, own->id);
                }
                if (!others.empty()) namedAnother.push_back({&p, std::move(others)});
            }
        }
        keepOursToItself(apps, position, namedAnother, place);
        for (auto& app : apps) {
            size_t windowCount = 0, minimized = 0;
            auto count = [&](const std::vector<const WindowRecord*>& wins) {
                for (const auto* w : wins) {
                    if (w->isNormal) app.isRegular = true;
                    if (w->isActive) app.isActive = true;
                    ++windowCount;
                    if (w->isMinimized) ++minimized;
                }
            };
            for (const auto& h : app.processes) {
                auto found = byPid.find(h.pid);
                if (found != byPid.end()) count(found->second);
            }
            auto named = pidless.find(*app.bundleIdentifier);
            if (named != pidless.end()) count(named->second);
            app.isHidden = windowCount > 0 && minimized == windowCount;
        }
        std::lock_guard<std::mutex> lock(listingMutex);
        lastListing = Listing{scanned, idx, windowState != nullptr,
                              windowState ? windowState->windows : std::vector<WindowRecord>{}, learntBefore, apps};
        return apps;
    }

    static void addAlso(RunningApplication& app, const std::string& id) {
        if (std::find(app.alsoIdentifiers.begin(), app.alsoIdentifiers.end(), id) == app.alsoIdentifiers.end()) {
            app.alsoIdentifiers.push_back(id);
        }
    }

    // Our own application, whose identifier no action reaches, gathers no
    // process of another program's that names our entry (a shadowing entry
    // whose wrapper execs that program): such a process is listed under its
    // own program's entry instead.
    template <typename Place>
    void keepOursToItself(
        std::vector<RunningApplication>& apps, std::map<std::string, size_t>& position,
        const std::vector<std::pair<const ProcessTable::Process*, std::vector<const DesktopEntry*>>>& namedAnother,
        Place& place) {
        if (namedAnother.empty()) return;
        const pid_t self = table->selfPID();
        size_t ours = apps.size();
        for (size_t i = 0; i < apps.size(); ++i) {
            for (const auto& h : apps[i].processes) {
                if (h.pid == self) ours = i;
            }
        }
        if (ours == apps.size() || apps[ours].alsoIdentifiers.empty()) return;
        const std::string ourID = *apps[ours].bundleIdentifier;
        std::set<pid_t> moved;
        for (const auto& [p, own] : namedAnother) {
            if (p->pid == self) continue;
            auto& processes = apps[ours].processes;
            const auto at = std::find(processes.begin(), processes.end(), ProcessHandle{p->pid, p->startTime});
            if (at == processes.end()) continue;
            processes.erase(at);
            moved.insert(p->pid);
            RunningApplication& to = place(*own.front(), *p, false);  // may move the vector's elements
            for (size_t i = 1; i < own.size(); ++i) addAlso(to, own[i]->id);
        }
        RunningApplication& app = apps[position.at(ourID)];
        app.alsoIdentifiers.clear();
        for (const auto& [p, own] : namedAnother) {
            if (moved.count(p->pid) || std::find(app.processes.begin(), app.processes.end(),
                                                 ProcessHandle{p->pid, p->startTime}) == app.processes.end()) {
                continue;
            }
            for (const DesktopEntry* e : own) addAlso(app, e->id);
        }
        if (!app.processes.empty()) app.processIdentifier = app.processes.front().pid;
    }

    // Processes no action may reach: a browser's, and those of this
    // application's own entry (the one this process belongs to).
    struct Protected {
        std::set<pid_t> pids;
        std::set<std::string> identifiers;
    };

    Protected protectedProcesses(const WindowState* state) {
        Protected out;
        const pid_t self = table->selfPID();
        auto apps = list(state);
        for (const auto& app : apps) {
            bool own = false;
            for (const auto& h : app.processes) own = own || h.pid == self;
            if (app.isBrowser || own) {
                if (app.bundleIdentifier) out.identifiers.insert(*app.bundleIdentifier);
                for (const auto& h : app.processes) out.pids.insert(h.pid);
            }
        }
        return out;
    }

    // Whether the application as a whole must not be acted on.
    static bool refusedWhole(const RunningApplication& app, const Protected& guard) {
        if (app.isBrowser) return true;
        if (!app.bundleIdentifier) return false;
        return BrowserEntries::isBrowserIdentifier(*app.bundleIdentifier) || guard.identifiers.count(*app.bundleIdentifier);
    }

    std::vector<RunningApplication> list(std::chrono::milliseconds reuse = std::chrono::milliseconds(0)) {
        auto source = windows();
        if (!source) return list(nullptr, reuse);
        WindowState state = source->state();
        return list(&state, reuse);
    }

    void noteSessionPrograms(const std::shared_ptr<const std::vector<ProcessTable::Process>>& processes) {
        std::lock_guard<std::mutex> lock(sessionProgramsMutex);
        if (sessionProgramsScan == processes) return;
        sessionProgramsScan = processes;
        std::set<std::pair<pid_t, uint64_t>> now;
        for (const auto& p : *processes) {
            const std::pair<pid_t, uint64_t> key{p.pid, p.startTime};
            if (sessionPrograms.count(key) || (p.executablePath && isSessionProgram(baseName(*p.executablePath)))) {
                now.insert(key);
            }
        }
        sessionPrograms = std::move(now);
    }

    // Processes of the session's own machinery: the window manager and the
    // desktop shell (by their windows and by program name). One that was
    // listed running a session program and shows no executable now (it is
    // ending) still is.
    bool isSessionProcess(const ProcessHandle& h, const WindowState* state) {
        if (state) {
            if (state->windowManagerPID == h.pid) return true;
            for (const auto& w : state->windows) {
                if (w.isShell && w.pid == h.pid) return true;
            }
        }
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(table->procRoot() / std::to_string(h.pid) / "exe", ec);
        if (!ec) return isSessionProgram(baseName(exe.string()));
        std::lock_guard<std::mutex> lock(sessionProgramsMutex);
        return sessionPrograms.count({h.pid, h.startTime}) > 0;
    }

    bool signalApp(const RunningApplication& app, int signalNumber) {
        auto source = windows();
        std::optional<WindowState> state;
        if (source) state = source->state();
        const Protected guard = protectedProcesses(state ? &*state : nullptr);
        if (refusedWhole(app, guard)) return false;
        bool any = false;
        for (const auto& h : app.processes) {
            if (guard.pids.count(h.pid)) continue;
            if (isSessionProcess(h, state ? &*state : nullptr)) continue;
            if (table->signal(h.pid, h.startTime, signalNumber)) any = true;
        }
        return any;
    }

    // SIGTERM, after the grace, to the processes of the application that
    // still run then (the checks of signalApp decide what may get it).
    void terminateAfterGrace(const RunningApplication& app) {
        RunningApplication waiting = app;
        waiting.processes.clear();
        {
            std::lock_guard<std::mutex> lock(graceMutex);
            for (const auto& h : app.processes) {
                if (inGrace.emplace(h.pid, h.startTime).second) waiting.processes.push_back(h);
            }
        }
        if (waiting.processes.empty()) return;
        using Pending = std::pair<std::weak_ptr<Impl>, RunningApplication>;
        GSource* timer = g_timeout_source_new(options.terminateGraceMilliseconds);
        g_source_set_callback(
            timer,
            +[](gpointer data) -> gboolean {
                auto* pending = static_cast<Pending*>(data);
                if (auto impl = pending->first.lock()) impl->graceOver(pending->second);
                return G_SOURCE_REMOVE;
            },
            new Pending(weak_from_this(), std::move(waiting)),
            +[](gpointer data) { delete static_cast<Pending*>(data); });
        g_source_attach(timer, g_main_context_default());
        g_source_unref(timer);
    }

    void graceOver(const RunningApplication& app) {
        {
            std::lock_guard<std::mutex> lock(graceMutex);
            for (const auto& h : app.processes) inGrace.erase({h.pid, h.startTime});
        }
        signalApp(app, SIGTERM);
    }

    // Says once per process why the frontmost window's process is not ours.
    // Our own window, and the same window in front as at the last look, are
    // not looked at again.
    void reportOutsideFront(pid_t pid) {
        if (pid == table->selfPID()) return;
        {
            std::lock_guard<std::mutex> lock(reportedMutex);
            if (lastOutsideFront == pid) return;
        }
        uint64_t startTime = 0;
        std::string name;
        auto reason = table->outsideReason(pid, &startTime, &name);
        // Looked at: a process that could not be read is looked at again.
        if (startTime != 0) {
            std::lock_guard<std::mutex> lock(reportedMutex);
            lastOutsideFront = pid;
        }
        if (!reason) return;
        {
            std::lock_guard<std::mutex> lock(reportedMutex);
            if (reportedOutside.size() > 4096) reportedOutside.clear();
            if (!reportedOutside.emplace(pid, startTime).second) return;
        }
        Log::line("[Workspace] frontmost window of pid " + std::to_string(pid) + " (" + name +
                  ") ignored, outside our desktop session: " + *reason);
    }

    // Windows of the application that may be acted on.
    std::vector<const WindowRecord*> appWindows(const RunningApplication& app, const WindowState& state) {
        const Protected guard = protectedProcesses(&state);
        if (refusedWhole(app, guard)) return {};
        std::set<pid_t> pids;
        for (const auto& h : app.processes) {
            if (guard.pids.count(h.pid)) continue;
            if (!table->refusal(h.pid, h.startTime) && !isSessionProcess(h, &state)) pids.insert(h.pid);
        }
        return windowsOf(app, state, pids);
    }

    void deliver(WorkspaceNotification n, const RunningApplication& app) {
        std::vector<Observer> copy;
        {
            std::lock_guard<std::mutex> lock(observersMutex);
            for (const auto& [token, observer] : observers) copy.push_back(observer);
        }
        for (const auto& observer : copy) observer(n, app);
    }

    // Compares the applications with the last look and tells the observers.
    // The timed look reuses a scan made less than `reuse` ago; a window
    // change looks afresh (its window may belong to a new process).
    // The launch/terminate watch's timer (observersMutex held).
    void startPolling();

    void watch(std::chrono::milliseconds reuse = std::chrono::milliseconds(0)) {
        if (!onMainThread()) return;
        {
            std::lock_guard<std::mutex> lock(observersMutex);
            if (observers.empty()) return;
        }
        auto apps = list(reuse);
        std::map<std::string, RunningApplication> current;
        std::optional<std::string> active;
        for (const auto& app : apps) {
            current.emplace(*app.bundleIdentifier, app);
            if (app.isActive && !active && !app.isBrowser) active = app.bundleIdentifier;
        }
        if (!haveBaseline) {
            haveBaseline = true;
            previous = std::move(current);
            previousActive = active;
            return;
        }
        auto before = std::move(previous);
        auto beforeActive = previousActive;
        previous = current;
        previousActive = active;
        for (const auto& [id, app] : before) {
            if (!current.count(id)) deliver(WorkspaceNotification::didTerminateApplication, app);
        }
        for (const auto& app : apps) {
            if (!before.count(*app.bundleIdentifier)) deliver(WorkspaceNotification::didLaunchApplication, app);
        }
        if (beforeActive != active) {
            if (beforeActive) {
                auto it = current.find(*beforeActive);
                if (it != current.end()) deliver(WorkspaceNotification::didDeactivateApplication, it->second);
                else if ((it = before.find(*beforeActive)) != before.end())
                    deliver(WorkspaceNotification::didDeactivateApplication, it->second);
            }
            if (active) deliver(WorkspaceNotification::didActivateApplication, current.at(*active));
        }
        for (const auto& app : apps) {
            auto it = before.find(*app.bundleIdentifier);
            if (it == before.end()) continue;
            if (!it->second.isHidden && app.isHidden) deliver(WorkspaceNotification::didHideApplication, app);
            if (it->second.isHidden && !app.isHidden) deliver(WorkspaceNotification::didUnhideApplication, app);
        }
    }
};

LinuxWorkspace::LinuxWorkspace(LinuxWorkspaceOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    const uid_t user = impl_->options.sessionUser.value_or(::geteuid());
    const bool asRoot = impl_->options.runsAsRoot.value_or(::geteuid() == 0);
    DesktopIdentity desktop;
    if (impl_->options.desktop) {
        desktop = *impl_->options.desktop;
    } else {
        const auto& env = ProcessEnvironment::current();
        desktop.display = env.variable("DISPLAY").value_or("");
        desktop.waylandDisplay = env.variable("WAYLAND_DISPLAY").value_or("");
        desktop.sessionID = env.variable("XDG_SESSION_ID").value_or("");
    }
    impl_->copies = std::make_unique<ProgramCopies>(impl_->options.procRoot);
    impl_->table = std::make_unique<ProcessTable>(impl_->options.procRoot, user, asRoot, std::move(desktop),
                                                  impl_->options.kernelProcessEvents);
    impl_->directories = impl_->options.applicationDirectories.empty()
                             ? DesktopEntryIndex::applicationDirectories(ProcessEnvironment::current())
                             : impl_->options.applicationDirectories;
    if (!impl_->options.useWindows) return;
    if (onMainThread()) {
        impl_->attachWindows();
    } else {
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
    if (auto source = impl_->windows()) source->setChangeHandler({});
    std::lock_guard<std::mutex> lock(impl_->observersMutex);
    if (impl_->pollSource) g_source_remove(impl_->pollSource);
    impl_->pollSource = 0;
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() { return impl_->list(); }

std::optional<RunningApplication> LinuxWorkspace::frontmostApplication() {
    auto source = impl_->windows();
    if (!source) return std::nullopt;
    WindowState state = source->state();
    const WindowRecord* active = nullptr;
    for (const auto& w : state.windows) {
        if (w.windowID == state.activeWindowID && state.activeWindowID != 0) active = &w;
    }
    if (!active || active->isShell) return std::nullopt;
    if (active->pid <= 0) {
        const DesktopEntry* entry = Impl::entryOfWindow(*impl_->entries(), *active);
        if (!entry) return std::nullopt;
        for (auto& app : impl_->list(&state)) {
            if (app.bundleIdentifier != entry->id) continue;
            if (app.isBrowser) return std::nullopt;
            return std::move(app);
        }
        return std::nullopt;
    }
    for (auto& app : impl_->list(&state)) {
        for (const auto& h : app.processes) {
            if (h.pid != active->pid) continue;
            if (app.isBrowser) return std::nullopt;
            return std::move(app);
        }
    }
    impl_->reportOutsideFront(active->pid);
    return std::nullopt;
}

std::vector<WorkspaceWindow> LinuxWorkspace::windows(const RunningApplication& app) {
    auto source = impl_->windows();
    if (!source) return {};
    WindowState state = source->state();
    std::set<pid_t> pids;
    for (const auto& h : app.processes) pids.insert(h.pid);
    std::vector<WorkspaceWindow> out;
    for (const auto* w : impl_->windowsOf(app, state, pids)) {
        out.push_back(WorkspaceWindow{w->windowID, w->title, w->isActive, w->isMinimized});
    }
    return out;
}

bool LinuxWorkspace::hide(const RunningApplication& app) {
    auto source = impl_->windows();
    if (!source || !source->capabilities().minimize) return false;
    WindowState state = source->state();
    std::vector<uint64_t> ids;
    for (const auto* w : impl_->appWindows(app, state)) {
        if (!w->isMinimized) ids.push_back(w->windowID);
    }
    if (ids.empty()) return false;
    source->minimize(ids);
    return true;
}

bool LinuxWorkspace::terminate(const RunningApplication& app) {
    if (auto source = impl_->windows()) {
        WindowState state = source->state();
        std::vector<uint64_t> ids;
        if (source->capabilities().close) {
            for (const auto* w : impl_->appWindows(app, state)) ids.push_back(w->windowID);
        }
        if (!ids.empty()) {
            source->close(ids);
            impl_->terminateAfterGrace(app);
            return true;
        }
    }
    return impl_->signalApp(app, SIGTERM);
}

bool LinuxWorkspace::forceTerminate(const RunningApplication& app) { return impl_->signalApp(app, SIGKILL); }

bool LinuxWorkspace::sendSignal(const RunningApplication& app, int signalNumber) {
    return impl_->signalApp(app, signalNumber);
}

Workspace::ObserverToken LinuxWorkspace::addObserver(Observer observer) {
    ObserverToken token = 0;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(impl_->observersMutex);
        token = impl_->nextToken++;
        impl_->observers[token] = std::move(observer);
        first = !impl_->pollSource;
        if (first) impl_->startPolling();
    }
    // The first change is measured against the state as it is now, not as
    // it is at the first poll.
    if (first) impl_->watch();
    return token;
}

void LinuxWorkspace::Impl::startPolling() {
    auto* weak = new std::weak_ptr<Impl>(weak_from_this());
    GSource* timer = repeatingTimeoutSource(options.pollIntervalMilliseconds);
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean {
            if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
                impl->watch(std::chrono::milliseconds(impl->options.pollIntervalMilliseconds * 9 / 10));
            }
            return G_SOURCE_CONTINUE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    pollSource = g_source_attach(timer, g_main_context_default());
    g_source_unref(timer);
}

void LinuxWorkspace::removeObserver(ObserverToken token) {
    std::lock_guard<std::mutex> lock(impl_->observersMutex);
    impl_->observers.erase(token);
    if (impl_->observers.empty() && impl_->pollSource) {
        g_source_remove(impl_->pollSource);
        impl_->pollSource = 0;
        impl_->haveBaseline = false;
        impl_->previous.clear();
        impl_->previousActive.reset();
    }
}

std::optional<std::string> LinuxWorkspace::urlForApplication(const std::string& bundleIdentifier) {
    auto idx = impl_->entries();
    if (const DesktopEntry* e = idx->entryWithID(bundleIdentifier)) return e->desktopFilePath;
    return std::nullopt;
}

bool LinuxWorkspace::openApplication(const std::string& bundleIdentifier) {
    auto idx = impl_->entries();
    const DesktopEntry* e = idx->entryWithID(bundleIdentifier);
    if (!e) return false;
    fileio::ReadResult read = fileio::readRegularFile(e->desktopFilePath, {.maxBytes = 1024 * 1024});
    if (!read.ok()) return false;
    GKeyFile* keyFile = g_key_file_new();
    bool launched = false;
    if (g_key_file_load_from_data(keyFile, read.bytes.data(), read.bytes.size(), G_KEY_FILE_NONE, nullptr)) {
        if (GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keyFile)) {
            GAppLaunchContext* context = launchContextForPrograms(onMainThread() ? gdk_display_get_default() : nullptr);
            GError* error = nullptr;
            launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
            g_clear_error(&error);
            g_object_unref(context);
            g_object_unref(info);
        }
    }
    g_key_file_unref(keyFile);
    return launched;
}

std::shared_ptr<const DesktopEntryIndex> LinuxWorkspace::desktopEntries() { return impl_->entries(); }

bool LinuxWorkspace::hasWindowAccess() const { return impl_->windows() != nullptr; }

std::string LinuxWorkspace::windowProblem() const {
    if (auto source = impl_->windows()) return source->problem();
    if (!impl_->options.useWindows || !isWaylandSession()) return {};
    return "This Wayland desktop does not let Hushwall see which program is in front or act on its windows, so "
           "time limits do not count down and hiding does nothing; blocking by closing programs still works. "
           "Hushwall supports GNOME (with its shell extension enabled), KDE Plasma and sway or other wlroots "
           "desktops; on another desktop choose its X11 session at login.";
}

void LinuxWorkspace::refreshNow() {
    if (!onMainThread()) return;
    if (auto source = impl_->windows()) source->refresh();
    impl_->watch(Impl::kFresh);
}

}  // namespace hushwall
