#pragma once
// The running applications as the workspace lists them (LinuxWorkspace.hpp
// says which processes, and ProcessIdentification.hpp by what each belongs
// to an application), made of one process scan, the desktop entries in use
// and the windows of the source the workspace attached; a listing of the
// same scan, entries and windows is the last one again.
//
// The entries are reloaded when their directories change, looked at once
// per main-loop iteration. The last process scan is reused while it is
// recent (the watch's timed look: the enforcement loop lists the
// applications every second too), and by every listing in the same
// iteration of the main loop (the watch, the tick and the page's refresh
// share one wake-up a second).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <glib.h>

#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/DirectoryWatch.hpp"
#include "Platform/Desktop/ProcessIdentification.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Desktop/SessionPrograms.hpp"
#include "Platform/Desktop/WindowSource.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

class WorkspaceListing {
public:
    using Scan = std::shared_ptr<const std::vector<ProcessTable::Process>>;

    // A listing's `reuse`: 0, a scan of this main-loop iteration; more, a
    // scan made less than that long ago too; kFresh, a new scan (a window
    // change: its window may belong to a new process).
    static constexpr std::chrono::milliseconds kFresh{-1};

    // `entryDirectories`: the desktop-entry directories, priority order.
    // `sessionPrograms` takes in every scan a listing is made of.
    WorkspaceListing(std::shared_ptr<ProcessTable> table, std::vector<std::filesystem::path> entryDirectories,
                     std::shared_ptr<SessionPrograms> sessionPrograms);

    // The desktop entries in use.
    std::shared_ptr<const DesktopEntryIndex> entries();

    // The window source listings read (null: none, or not attached yet).
    std::shared_ptr<WindowSource> windowSource() const;
    void setWindowSource(std::shared_ptr<WindowSource> source);

    // The applications, with the source's windows as they are now.
    std::vector<RunningApplication> list(std::chrono::milliseconds reuse = std::chrono::milliseconds(0));
    // The applications, with these windows (null: without windows).
    std::vector<RunningApplication> list(const WindowState* windows,
                                         std::chrono::milliseconds reuse = std::chrono::milliseconds(0));

    // The application's windows: those of the processes `pids` and those
    // without a pid that name its entry.
    std::vector<const WindowRecord*> windowsOf(const RunningApplication& app, const WindowState& state,
                                               const std::set<pid_t>& pids);

private:
    // The last listing and what it was made of.
    struct Listing {
        Scan scan;
        std::shared_ptr<const DesktopEntryIndex> index;
        bool withWindows = false;
        std::vector<WindowRecord> windows;
        uint64_t learntVersion = 0;
        std::vector<RunningApplication> apps;
    };

    Scan scan(const WindowState* windows, std::chrono::milliseconds reuse);

    const std::shared_ptr<ProcessTable> table_;
    const std::vector<std::filesystem::path> directories_;
    const std::shared_ptr<SessionPrograms> sessionPrograms_;
    ProcessIdentification identification_;

    std::mutex indexMutex_;
    std::shared_ptr<const DesktopEntryIndex> index_;
    // Whether the entry directories may have changed since the index was
    // checked, and the main-loop iteration it was checked in.
    std::unique_ptr<DirectoryWatch> directoryWatch_;
    gint64 indexCheckedIteration_ = 0;

    mutable std::mutex windowsMutex_;
    std::shared_ptr<WindowSource> windowSource_;

    std::mutex scanMutex_;
    Scan lastScan_;
    std::chrono::steady_clock::time_point lastScanAt_;
    bool haveScan_ = false;
    gint64 lastScanIteration_ = 0;

    std::mutex listingMutex_;
    std::optional<Listing> lastListing_;
};

}  // namespace hushwall
