#pragma once
// Which application a process of a scan is: the desktop entry it belongs to
// (LinuxWorkspace.hpp says by what, most trustworthy first, and when it is a
// browser's), and the further entries of its own program (its path's, and
// those of the entry programs it is a copy of: ProgramCopies.hpp). And which
// entry a compositor's window without a pid names.
//
// A browser entry whose program is a wrapper in a shared directory
// (/usr/bin/chromium running /usr/lib/chromium/chromium) teaches, through a
// process of the browser that runs a program of the wrapper's name, the
// browser's own program directory; learnt directories are kept for later
// scans (a reparented helper still runs from there).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/IdentityClaims.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Desktop/ProgramCopies.hpp"
#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

class ProcessIdentification {
public:
    // `procRoot`: where the processes' files are read.
    explicit ProcessIdentification(std::filesystem::path procRoot);

    struct Identity {
        // The entry the process is listed under; null: none.
        const DesktopEntry* entry = nullptr;
        bool isBrowser = false;
        // The entries of the process's own program other than `entry`, the
        // one it would be listed under by its program first; none for a
        // browser's process.
        std::vector<const DesktopEntry*> ownProgram;
    };

    // The identities of the processes of one scan, asked for in the scan's
    // (start) order: a browser's children are known by their parent.
    class OfScan {
    public:
        OfScan(ProcessIdentification& identification, std::shared_ptr<const DesktopEntryIndex> index,
               const std::vector<ProcessTable::Process>& processes);
        // `windows`: the process's own windows, when windows are read.
        Identity identify(const ProcessTable::Process& process, const std::vector<const WindowRecord*>* windows);

    private:
        // The browser whose process this is by its program, its parent or
        // its directory, or null.
        const DesktopEntry* browserOf(const ProcessTable::Process& process) const;

        ProcessIdentification& identification_;
        const std::shared_ptr<const DesktopEntryIndex> index_;
        std::unordered_map<pid_t, const ProcessTable::Process*> byProcessID_;
        const IdentityClaims claims_;
        // Browser processes so far: pid to the browser's entry and the
        // process's executable.
        std::map<pid_t, std::pair<const DesktopEntry*, std::optional<std::string>>> browserProcesses_;
    };

    // Goes up whenever a browser's directory is learnt: a listing made
    // before may be out of date.
    uint64_t learntVersion();

    // The entry a window without a pid names by its app id or class; a web
    // app's window counts as its browser's.
    static const DesktopEntry* entryOfWindow(const DesktopEntryIndex& index, const WindowRecord& window);
    // Windows without a pid, by the entry id they name.
    static std::map<std::string, std::vector<const WindowRecord*>> pidlessWindows(const DesktopEntryIndex& index,
                                                                                const WindowState& state);

private:
    // What a process's program is: the entries of its executable's own path
    // and of the entry programs it is a copy of, no browser's. First the one
    // it is listed under when nothing else names it: a program installed by
    // root before a user's own, its own path before a copy's, then by id.
    struct ProgramEntries {
        std::vector<std::string> sameProgram;
        std::vector<const DesktopEntry*> entries;
    };
    ProgramEntries programEntries(const std::shared_ptr<const DesktopEntryIndex>& index,
                                  const ProcessTable::Process& process);
    // The entry a process belongs to by its windows, launch environment,
    // cgroup or program, or null.
    static const DesktopEntry* entryOf(const DesktopEntryIndex& index, const IdentityClaims& claims,
                                       const ProcessTable::Process& process,
                                       const std::vector<const WindowRecord*>* windows, const ProgramEntries& program);
    const DesktopEntry* browserOfDirectory(const DesktopEntryIndex& index, const std::string& directory);
    void learnBrowserDirectory(const DesktopEntryIndex& index, const DesktopEntry& browser,
                               const ProcessTable::Process& process);

    const std::filesystem::path procRoot_;
    ProgramCopies copies_;
    std::mutex learntMutex_;
    // Browsers' program directories learnt from running browsers, to the
    // browser's id.
    std::map<std::string, std::string> learntBrowserDirectories_;
    uint64_t learntVersion_ = 0;
};

}  // namespace hushwall
