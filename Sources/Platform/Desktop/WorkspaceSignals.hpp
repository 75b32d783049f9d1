#pragma once
// Who the workspace may signal or act on, and the signals. Never a
// browser's processes, this application's own (those of the entry this
// process is listed under), the session's own machinery (SessionPrograms),
// nor what the process table refuses (pid 1, this process and its
// ancestors, another user's or another session's process, a pid reused
// since the listing: ProcessTable::refusal); a signal goes through a pidfd
// (ProcessTable::signal).
//
// terminate() asks an application's windows to close and SIGTERM reaches
// what still runs of it after a grace: one timer on the GLib default main
// context per request, a process already waiting not waited for twice.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Desktop/SessionPrograms.hpp"
#include "Platform/Desktop/WindowSource.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Desktop/WorkspaceListing.hpp"

namespace hushwall {

class WorkspaceSignals : public std::enable_shared_from_this<WorkspaceSignals> {
public:
    WorkspaceSignals(std::shared_ptr<ProcessTable> table, std::shared_ptr<WorkspaceListing> listing,
                     std::shared_ptr<SessionPrograms> sessionPrograms, unsigned graceMilliseconds);

    // The signal to each process of the application that may get it; true
    // when at least one did.
    bool signal(const RunningApplication& app, int signalNumber);
    // The application's windows that may be acted on.
    std::vector<const WindowRecord*> windowsToActOn(const RunningApplication& app, const WindowState& state);
    // SIGTERM, after the grace, to the processes of the application that
    // still run then (signal() decides what may get it).
    void terminateAfterGrace(const RunningApplication& app);

private:
    // Processes no action may reach: a browser's, and those of this
    // application's own entry (the one this process belongs to).
    struct Protected {
        std::set<pid_t> pids;
        std::set<std::string> identifiers;
    };
    Protected protectedProcesses(const WindowState* state);
    // Whether the application as a whole must not be acted on.
    static bool refusedWhole(const RunningApplication& app, const Protected& guard);
    void graceOver(const RunningApplication& app);

    const std::shared_ptr<ProcessTable> table_;
    const std::shared_ptr<WorkspaceListing> listing_;
    const std::shared_ptr<SessionPrograms> sessionPrograms_;
    const unsigned graceMilliseconds_;

    std::mutex graceMutex_;
    // Processes whose SIGTERM waits for the grace.
    std::set<std::pair<pid_t, uint64_t>> inGrace_;
};

}  // namespace hushwall
