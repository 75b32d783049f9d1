/*
 * Turns one process scan into a list of applications by matching each process to a desktop entry,
 * then folds in what the windows say of them. A call to list() goes through entries() and scan(),
 * which hand back their last result while it still holds, and builds the applications again when
 * the scan, entries, windows or learnt version differ from the last listing's. Scans and indexes
 * are compared by pointer, so a step that keeps the old object also keeps the finished listing.
 * Each cache has its own mutex, and none of them is held while processes are scanned or
 * identified.
 */
#include "Platform/Desktop/WorkspaceListing.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "Platform/Desktop/MainThread.hpp"

namespace hushwall {

namespace {

// The main loop's iteration under way, as the time of the source being
// dispatched (the same for every source of one iteration); 0 outside a
// dispatch of the main thread.
gint64 mainLoopIteration() {
    // The thread is checked because a source of another main context can be current on another
    // thread, and its time would not tell the main loop's iterations apart.
    GSource* dispatching = onMainThread() ? g_main_current_source() : nullptr;
    return dispatching ? g_source_get_time(dispatching) : 0;
}

// What of a window the listing reads.
bool sameForListing(const std::vector<WindowRecord>& a, const std::vector<WindowRecord>& b) {
    // Windows are compared place by place, so the same windows in another order count as
    // different; that costs a rebuild and nothing more. A field the listing comes to read must be
    // compared here as well, or list() would return the old applications after it changes.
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

void addAlso(RunningApplication& app, const std::string& id) {
    if (std::find(app.alsoIdentifiers.begin(), app.alsoIdentifiers.end(), id) == app.alsoIdentifiers.end()) {
        app.alsoIdentifiers.push_back(id);
    }
}

using WindowsByProcess = std::map<pid_t, std::vector<const WindowRecord*>>;
using WindowsByEntry = std::map<std::string, std::vector<const WindowRecord*>>;

// Processes listed under an entry other than their own program's, with
// their program's entries but that one.
using NamedAnother = std::vector<std::pair<const ProcessTable::Process*, std::vector<const DesktopEntry*>>>;

// The applications of a listing in the making, in the order of their first
// process.
struct Applications {
    std::vector<RunningApplication> apps;
    std::map<std::string, size_t> position;

    // The application of the entry, made when the process is its first.
    RunningApplication& place(const DesktopEntry& entry, const ProcessTable::Process& p, bool isBrowser) {
        // apps.size() is the index a new application will get; emplace leaves the index of a known
        // entry alone. Indexes are kept rather than pointers because a growing vector moves its
        // elements, and for the same reason the returned reference holds only until the next
        // place().
        auto [it, inserted] = position.emplace(entry.id, apps.size());
        if (inserted) {
            // The first process settles the pid, the executable and the browser flag; later ones
            // of the same entry just add their handle. Processes 40 and 52 of one entry give
            // processIdentifier 40 and both handles.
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
    }
};

// Our own application, whose identifier no action reaches, gathers no
// process of another program's that names our entry (a shadowing entry
// whose wrapper execs that program): such a process is listed under its own
// program's entry instead.
void keepOursToItself(Applications& listed, const NamedAnother& namedAnother, ProcessTable& table) {
    if (namedAnother.empty()) return;
    const pid_t self = table.selfPID();
    std::vector<RunningApplication>& apps = listed.apps;
    // The size serves as "not found", being one past the last index.
    size_t ours = apps.size();
    for (size_t i = 0; i < apps.size(); ++i) {
        for (const auto& h : apps[i].processes) {
            if (h.pid == self) ours = i;
        }
    }
    if (ours == apps.size() || apps[ours].alsoIdentifiers.empty()) return;
    // A copy, as place() below can move the applications and the string with them.
    const std::string ourID = *apps[ours].bundleIdentifier;
    std::set<pid_t> moved;
    for (const auto& [p, own] : namedAnother) {
        if (p->pid == self) continue;
        // Looked up again on each turn, since place() may have reallocated the vector in the turn
        // before.
        auto& processes = apps[ours].processes;
        const auto at = std::find(processes.begin(), processes.end(), ProcessHandle{p->pid, p->startTime});
        if (at == processes.end()) continue;
        processes.erase(at);
        moved.insert(p->pid);
        RunningApplication& to = listed.place(*own.front(), *p, false);  // may move the vector's elements
        for (size_t i = 1; i < own.size(); ++i) addAlso(to, own[i]->id);
    }
    // The identifiers that came with the moved processes have to go too, so the list is emptied
    // and filled again from the processes that stayed.
    RunningApplication& app = apps[listed.position.at(ourID)];
    app.alsoIdentifiers.clear();
    for (const auto& [p, own] : namedAnother) {
        if (moved.count(p->pid) || std::find(app.processes.begin(), app.processes.end(),
                                             ProcessHandle{p->pid, p->startTime}) == app.processes.end()) {
            continue;
        }
        for (const DesktopEntry* e : own) addAlso(app, e->id);
    }
    // The first process may be among those moved, so the pid is taken again from what is left: if
    // 30 leaves a list of 30 and 41, it becomes 41.
    if (!app.processes.empty()) app.processIdentifier = app.processes.front().pid;
}

// What the application's windows (those of its processes, and those
// without a pid that name its entry) say of it: regular, active, hidden.
void takeInWindows(RunningApplication& app, const WindowsByProcess& byPid, const WindowsByEntry& pidless) {
    // isRegular starts as the entry's shouldShow and a normal window can only raise it, never
    // clear it.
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
    // place() sets the identifier of each application it makes, so it is read without a check.
    auto named = pidless.find(*app.bundleIdentifier);
    if (named != pidless.end()) count(named->second);
    // Without the count check an application with no windows would pass as hidden, 0 being equal
    // to 0. Two windows with one minimized compare 1 with 2, so that application is not hidden.
    app.isHidden = windowCount > 0 && minimized == windowCount;
}

}  // namespace

WorkspaceListing::WorkspaceListing(std::shared_ptr<ProcessTable> table,
                                   std::vector<std::filesystem::path> entryDirectories,
                                   std::shared_ptr<SessionPrograms> sessionPrograms)
    : table_(std::move(table)),
      directories_(std::move(entryDirectories)),
      sessionPrograms_(std::move(sessionPrograms)),
      identification_(table_->procRoot()) {}

std::shared_ptr<const DesktopEntryIndex> WorkspaceListing::entries() {
    std::lock_guard<std::mutex> lock(indexMutex_);
    if (!directoryWatch_) directoryWatch_ = std::make_unique<DirectoryWatch>(directories_, DesktopEntryIndex::kMaxDepth);
    const gint64 iteration = mainLoopIteration();
    // Outside a main-thread dispatch the iteration is 0, which must not count as a match, or such
    // calls would take the index as already checked and miss changed directories.
    if (index_ && iteration != 0 && iteration == indexCheckedIteration_) return index_;
    indexCheckedIteration_ = iteration;
    if (index_ && !directoryWatch_->changed()) return index_;
    // A reported change need not alter the entries, so the fingerprint decides. Keeping the same
    // index object lets list() reuse its last listing; a caller still holding a replaced index
    // keeps it alive through its shared_ptr.
    const uint64_t fp = DesktopEntryIndex::fingerprint(directories_);
    if (!index_ || index_->fingerprint() != fp) index_ = DesktopEntryIndex::load(directories_);
    return index_;
}

std::shared_ptr<WindowSource> WorkspaceListing::windowSource() const {
    std::lock_guard<std::mutex> lock(windowsMutex_);
    return windowSource_;
}

void WorkspaceListing::setWindowSource(std::shared_ptr<WindowSource> source) {
    std::lock_guard<std::mutex> lock(windowsMutex_);
    windowSource_ = std::move(source);
}

WorkspaceListing::Scan WorkspaceListing::scan(const WindowState* windowState, std::chrono::milliseconds reuse) {
    // Taken before the scan, so a scan's age counts from its start.
    const auto now = std::chrono::steady_clock::now();
    const gint64 iteration = mainLoopIteration();
    {
        std::lock_guard<std::mutex> lock(scanMutex_);
        // With a reuse of 900 ms a scan begun 800 ms ago is returned and one begun 1000 ms ago is
        // not. kFresh is -1 and fails both this test and the next, which forces a new scan.
        if (haveScan_ && reuse.count() > 0 && now - lastScanAt_ < reuse) return lastScan_;
        if (haveScan_ && iteration != 0 && iteration == lastScanIteration_ && reuse.count() >= 0) return lastScan_;
    }
    std::set<pid_t> windowProcesses;
    if (windowState) {
        for (const auto& w : windowState->windows) {
            if (w.pid > 0) windowProcesses.insert(w.pid);
        }
    }
    // scanMutex_ is not held during the scan, so two threads may scan at once; the one that stores
    // last leaves its result for reuse.
    auto processes = table_->scanShared(windowProcesses);
    std::lock_guard<std::mutex> lock(scanMutex_);
    lastScan_ = processes;
    lastScanAt_ = now;
    lastScanIteration_ = iteration;
    haveScan_ = true;
    return processes;
}

std::vector<RunningApplication> WorkspaceListing::list(std::chrono::milliseconds reuse) {
    auto source = windowSource();
    if (!source) return list(nullptr, reuse);
    WindowState state = source->state();
    return list(&state, reuse);
}

std::vector<RunningApplication> WorkspaceListing::list(const WindowState* windowState,
                                                       std::chrono::milliseconds reuse) {
    auto idx = entries();
    auto scanned = scan(windowState, reuse);
    // Done before the look at the last listing, so that the scan is noted even when that listing
    // is returned.
    sessionPrograms_->note(scanned);
    // Read before the processes are identified: should the version rise meanwhile, the listing
    // stored under the earlier one no longer matches and the next call builds it again.
    const uint64_t learntBefore = identification_.learntVersion();
    {
        std::lock_guard<std::mutex> lock(listingMutex_);
        // The stored listing holds its scan and index by shared_ptr, so no newer object can take
        // their addresses and equal pointers mean the same objects.
        if (lastListing_ && lastListing_->scan == scanned && lastListing_->index == idx &&
            lastListing_->learntVersion == learntBefore && lastListing_->withWindows == (windowState != nullptr) &&
            (!windowState || sameForListing(lastListing_->windows, windowState->windows))) {
            return lastListing_->apps;
        }
    }
    const std::vector<ProcessTable::Process>& processes = *scanned;
    WindowsByProcess byPid;
    WindowsByEntry pidless;
    if (windowState) {
        for (const auto& w : windowState->windows) {
            // A shell window let in here would count towards the regular, active and hidden state
            // of its process's application.
            if (w.pid > 0 && !w.isShell) byPid[w.pid].push_back(&w);
        }
        pidless = ProcessIdentification::pidlessWindows(*idx, *windowState);
    }
    Applications listed;
    NamedAnother namedAnother;
    ProcessIdentification::OfScan identities(identification_, idx, processes);
    for (const auto& p : processes) {
        auto found = byPid.find(p.pid);
        ProcessIdentification::Identity identity =
            identities.identify(p, found == byPid.end() ? nullptr : &found->second);
        if (!identity.entry) continue;
        RunningApplication& app = listed.place(*identity.entry, p, identity.isBrowser);
        // The references in this loop are used up before the next place() call, and the
        // identifiers are read before the list is moved away below.
        for (const DesktopEntry* own : identity.ownProgram) addAlso(app, own->id);
        if (!identity.ownProgram.empty()) namedAnother.push_back({&p, std::move(identity.ownProgram)});
    }
    // Comes before the windows are taken in, because a moved process's windows must count for the
    // application it ends up in.
    keepOursToItself(listed, namedAnother, *table_);
    std::vector<RunningApplication>& apps = listed.apps;
    for (auto& app : apps) takeInWindows(app, byPid, pidless);
    std::lock_guard<std::mutex> lock(listingMutex_);
    // The windows are copied, as the caller's state may be gone by the time the next call compares
    // them.
    lastListing_ = Listing{scanned, idx, windowState != nullptr,
                           windowState ? windowState->windows : std::vector<WindowRecord>{}, learntBefore, apps};
    return apps;
}

std::vector<const WindowRecord*> WorkspaceListing::windowsOf(const RunningApplication& app, const WindowState& state,
                                                             const std::set<pid_t>& pids) {
    std::shared_ptr<const DesktopEntryIndex> idx;
    std::vector<const WindowRecord*> out;
    for (const auto& w : state.windows) {
        if (w.isShell) continue;
        if (w.pid > 0) {
            if (pids.count(w.pid)) out.push_back(&w);
            continue;
        }
        // When no process is given, windows without a pid are left out too, even if they name the
        // entry.
        if (!app.bundleIdentifier || pids.empty()) continue;
        // Fetched at the first window that needs it; when all windows have a pid the entries are
        // not looked at.
        if (!idx) idx = entries();
        const DesktopEntry* e = ProcessIdentification::entryOfWindow(*idx, w);
        if (e && e->id == *app.bundleIdentifier) out.push_back(&w);
    }
    // The pointers lead into `state`, which the caller must keep while using them.
    return out;
}

}  // namespace hushwall
