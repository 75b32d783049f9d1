#pragma once
// The workspace's observers and the watch that tells them: while there are
// observers, the applications are listed on a timer (reusing a scan made
// within the last 90% of its interval) and on each window change, compared
// with the last look, and the observers told on the main thread what
// launched, terminated, was activated or deactivated, hidden or shown
// again. The first look after the first observer is taken at once, so the
// first change is measured against the state of that moment.
#include <glib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Desktop/WorkspaceListing.hpp"

namespace hushwall {

class WorkspaceWatch : public std::enable_shared_from_this<WorkspaceWatch> {
public:
    WorkspaceWatch(std::shared_ptr<WorkspaceListing> listing, unsigned pollIntervalMilliseconds);

    Workspace::ObserverToken addObserver(Workspace::Observer observer);
    void removeObserver(Workspace::ObserverToken token);

    // Lists the applications, compares them with the last look and tells
    // the observers (on the main thread, while there are observers).
    // `reuse`: as WorkspaceListing::list's.
    void look(std::chrono::milliseconds reuse = std::chrono::milliseconds(0));

    // Ends the timer (the workspace goes).
    void stop();

private:
    // The timer; with observersMutex_ held.
    void startPolling();
    void deliver(WorkspaceNotification notification, const RunningApplication& app);

    const std::shared_ptr<WorkspaceListing> listing_;
    const unsigned pollIntervalMilliseconds_;

    std::mutex observersMutex_;
    std::map<Workspace::ObserverToken, Workspace::Observer> observers_;
    Workspace::ObserverToken nextToken_ = 1;
    guint pollSource_ = 0;

    // Last state seen by the watch (main thread).
    bool haveBaseline_ = false;
    std::map<std::string, RunningApplication> previous_;
    std::optional<std::string> previousActive_;
};

}  // namespace hushwall
