/*
 * Settles which desktop entry each process of a scan is listed under: evidence of a browser comes
 * first, then the claims of windows, launch file and cgroup, then the program itself.
 * OfScan::identify() records every browser process it finds by pid, so children must be asked for
 * after their parents. Program directories learnt on the way outlive the scan and are guarded by
 * learntMutex_. Windows without a pid are matched apart from this, by their names alone.
 */
#include "Platform/Desktop/ProcessIdentification.hpp"

#include <algorithm>

namespace hushwall {

// copies_ is built from the member because the parameter has been moved from by then; this needs
// procRoot_ to stay declared before copies_.
ProcessIdentification::ProcessIdentification(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)), copies_(procRoot_) {}

uint64_t ProcessIdentification::learntVersion() {
    std::lock_guard<std::mutex> lock(learntMutex_);
    return learntVersion_;
}

ProcessIdentification::ProgramEntries ProcessIdentification::programEntries(
    const std::shared_ptr<const DesktopEntryIndex>& idx, const ProcessTable::Process& p) {
    ProgramEntries out;
    const DesktopEntry* own = p.executablePath ? idx->uniqueEntryForExecutablePath(*p.executablePath) : nullptr;
    if (own) out.entries.push_back(own);
    out.sameProgram = copies_.programsOf(idx, p);
    if (out.sameProgram.empty()) return out;
    for (const std::string& path : out.sameProgram) {
        const DesktopEntry* e = idx->uniqueEntryForExecutablePath(path);
        // Two copied paths can lead to the same entry, or back to the process's own, so each is
        // added once.
        if (e && !e->browserID && std::find(out.entries.begin(), out.entries.end(), e) == out.entries.end()) {
            out.entries.push_back(e);
        }
    }
    // The ownership is looked up once per entry before sorting, so the comparison gives steady
    // answers throughout the sort. The dereference relies on the entries having been found by
    // executable path.
    std::map<const DesktopEntry*, bool> byRoot;
    for (const DesktopEntry* e : out.entries) byRoot[e] = IdentityClaims::installedByRoot(*e->executablePath);
    // With the own entry "b" installed by a user and copies "c" and "a" installed by root, the
    // order is a, c, b, and "a" becomes the fallback in entryOf().
    std::sort(out.entries.begin(), out.entries.end(), [&](const DesktopEntry* a, const DesktopEntry* b) {
        if (byRoot[a] != byRoot[b]) return byRoot[a];
        if ((a == own) != (b == own)) return a == own;
        return a->id < b->id;
    });
    return out;
}

// Each kind of claim is tried on all windows before the next kind, so an accepted application id
// on the second window beats a class on the first. A refused claim only moves the search on; the
// program's first entry is the last resort.
const DesktopEntry* ProcessIdentification::entryOf(const DesktopEntryIndex& idx, const IdentityClaims& claims,
                                                   const ProcessTable::Process& p,
                                                   const std::vector<const WindowRecord*>* wins,
                                                   const ProgramEntries& program) {
    const DesktopEntry* exeEntry = program.entries.empty() ? nullptr : program.entries.front();
    // The claimed entry is null when a lookup found nothing, so accepts() has to cope with null.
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
                // Case is ignored only when no entry has the exact id; an exact match that is
                // refused is not retried this way.
                if (!e) e = idx.uniqueEntryWithIDIgnoringCase(*cls);
                if (accept(e, *cls)) return e;
            }
        }
    }
    if (p.launchedDesktopFile) {
        const DesktopEntry* e = idx.entryWithDesktopFilePath(*p.launchedDesktopFile);
        if (accept(e)) return e;
    }
    // These ids do not go through accept(): the first one that has an entry decides.
    for (const auto& id : p.cgroupApplicationIDs) {
        if (const DesktopEntry* e = idx.entryWithID(id)) return e;
    }
    return exeEntry;
}

// There is no process to check a claim against, so the names alone decide. Each pass covers all
// names before a looser one starts: an exact id in resName wins over a startup class matching the
// application id.
const DesktopEntry* ProcessIdentification::entryOfWindow(const DesktopEntryIndex& idx, const WindowRecord& w) {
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
        // A class shared by several entries is ambiguous and names none of them.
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

// The result points into state.windows, so the state must outlive it and stay unchanged.
std::map<std::string, std::vector<const WindowRecord*>> ProcessIdentification::pidlessWindows(
    const DesktopEntryIndex& idx, const WindowState& state) {
    std::map<std::string, std::vector<const WindowRecord*>> out;
    for (const auto& w : state.windows) {
        if (w.pid > 0 || w.isShell) continue;
        if (const DesktopEntry* e = entryOfWindow(idx, w)) out[e->id].push_back(&w);
    }
    return out;
}

const DesktopEntry* ProcessIdentification::browserOfDirectory(const DesktopEntryIndex& idx,
                                                              const std::string& directory) {
    if (const DesktopEntry* e = idx.browserWithProgramDirectory(directory)) return e;
    std::lock_guard<std::mutex> lock(learntMutex_);
    auto it = learntBrowserDirectories_.find(directory);
    // Ids are kept rather than pointers because each scan may bring another index; an id missing
    // from this one gives null.
    return it == learntBrowserDirectories_.end() ? nullptr : idx.entryWithID(it->second);
}

void ProcessIdentification::learnBrowserDirectory(const DesktopEntryIndex& idx, const DesktopEntry& browser,
                                                  const ProcessTable::Process& p) {
    if (!p.executablePath || !browser.executablePath) return;
    if (DesktopEntryIndex::isLauncherProgram(*p.executablePath)) return;
    using Path = std::filesystem::path;
    // A helper with another file name, such as /usr/lib/chromium/crash-helper for the entry
    // program /usr/bin/chromium, teaches nothing.
    if (Path(*p.executablePath).filename() != Path(*browser.executablePath).filename()) return;
    const std::string dir = DesktopEntryIndex::directoryOf(*p.executablePath);
    // A shared directory learnt here would make browserOfDirectory() count unrelated programs in
    // it as the browser's.
    if (idx.isSharedProgramDirectory(dir) || !DesktopEntryIndex::isRootOnlyDirectory(dir)) return;
    std::lock_guard<std::mutex> lock(learntMutex_);
    // The first browser learnt for a directory keeps it, and the version rises only for a new
    // directory, so repeated scans do not make listings look out of date.
    if (learntBrowserDirectories_.try_emplace(dir, browser.id).second) ++learntVersion_;
}

// The map holds pointers into the processes, which must outlive this object. claims_ uses index_
// and byProcessID_, so both must stay declared before it.
ProcessIdentification::OfScan::OfScan(ProcessIdentification& identification,
                                      std::shared_ptr<const DesktopEntryIndex> index,
                                      const std::vector<ProcessTable::Process>& processes)
    : identification_(identification),
      index_(std::move(index)),
      byProcessID_([&] {
          std::unordered_map<pid_t, const ProcessTable::Process*> byPid;
          for (const auto& p : processes) byPid.emplace(p.pid, &p);
          return byPid;
      }()),
      claims_(*index_, identification.procRoot_, byProcessID_) {}

const DesktopEntry* ProcessIdentification::OfScan::browserOf(const ProcessTable::Process& p) const {
    const DesktopEntryIndex& idx = *index_;
    const DesktopEntry* browser = p.executablePath ? idx.browserWithExecutablePath(*p.executablePath) : nullptr;
    if (!browser) {
        // A child joins its parent's browser when its executable is unknown or lies in the
        // parent's directory. Under /usr/lib/chromium/chromium, a child from /usr/lib/chromium
        // joins, while /usr/bin/less does not by this test.
        auto parent = browserProcesses_.find(p.ppid);
        if (parent != browserProcesses_.end()) {
            const auto& parentExe = parent->second.second;
            if (!p.executablePath || idx.browserWithExecutablePath(*p.executablePath) ||
                (parentExe && DesktopEntryIndex::directoryOf(*parentExe) ==
                                  DesktopEntryIndex::directoryOf(*p.executablePath))) {
                browser = parent->second.first;
            }
        }
    }
    // A helper the browser started and that was reparented away from it (a
    // crash reporter) still runs from its directory.
    if (!browser && p.executablePath) {
        browser = identification_.browserOfDirectory(idx, DesktopEntryIndex::directoryOf(*p.executablePath));
    }
    return browser;
}

ProcessIdentification::Identity ProcessIdentification::OfScan::identify(
    const ProcessTable::Process& p, const std::vector<const WindowRecord*>* wins) {
    Identity out;
    const DesktopEntry* browser = browserOf(p);
    const DesktopEntry* entry = browser;
    ProgramEntries program;
    // A process already known as a browser's skips the program lookup and all claims, its windows'
    // included.
    if (!entry) {
        program = identification_.programEntries(index_, p);
        entry = entryOf(*index_, claims_, p, wins, program);
        if (entry && entry->browserID) {
            browser = index_->entryWithID(*entry->browserID);
            // If the index has no entry for the browser's id, the process stays under the entry
            // found and does not count as a browser.
            if (browser) {
                entry = browser;
                identification_.learnBrowserDirectory(*index_, *browser, p);
            }
        }
    }
    if (!entry) return out;
    // Children found through their parent are recorded too, so the match carries on to
    // grandchildren.
    if (browser) browserProcesses_[p.pid] = {browser, p.executablePath};
    out.entry = entry;
    out.isBrowser = browser != nullptr;
    // The entries of the process's own program, when it is listed under
    // another: a group that targets one of them targets its application too.
    if (!browser) {
        for (const DesktopEntry* own : program.entries) {
            if (own != entry && !own->browserID) out.ownProgram.push_back(own);
        }
    }
    return out;
}

}  // namespace hushwall
