/*
 * Keeps the last seen set of applications and turns the differences found by each look into
 * notifications. The first observer starts the timer and the first look, which just records a
 * baseline; later looks compare with it, replace it and then deliver. Removing the last observer
 * ends the timer and forgets the baseline, so the next first observer begins from a new one.
 * Observers are called without the mutex held.
 */
#include "Platform/Desktop/WorkspaceWatch.hpp"

#include <vector>

#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Desktop/MainThread.hpp"

namespace hushwall {

WorkspaceWatch::WorkspaceWatch(std::shared_ptr<WorkspaceListing> listing, unsigned pollIntervalMilliseconds)
    : listing_(std::move(listing)), pollIntervalMilliseconds_(pollIntervalMilliseconds) {}

Workspace::ObserverToken WorkspaceWatch::addObserver(Workspace::Observer observer) {
    Workspace::ObserverToken token = 0;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(observersMutex_);
        token = nextToken_++;
        observers_[token] = std::move(observer);
        first = !pollSource_;
        if (first) startPolling();
    }
    // The first change is measured against the state as it is now, not as
    // it is at the first poll.
    if (first) look();
    return token;
}

void WorkspaceWatch::startPolling() {
    // The timer holds the watch weakly and does not keep it alive; the heap copy is freed by the
    // destroy callback when the source goes.
    auto* weak = new std::weak_ptr<WorkspaceWatch>(weak_from_this());
    GSource* timer = repeatingTimeoutSource(pollIntervalMilliseconds_);
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean {
            if (auto watch = static_cast<std::weak_ptr<WorkspaceWatch>*>(data)->lock()) {
                // An interval of 1000 ms gives a reuse of 900 ms. Staying below the interval keeps
                // a poll from reusing the scan of the poll before it, while one made in between by
                // another caller still serves.
                watch->look(std::chrono::milliseconds(watch->pollIntervalMilliseconds_ * 9 / 10));
            }
            return G_SOURCE_CONTINUE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<WorkspaceWatch>*>(data); });
    pollSource_ = g_source_attach(timer, g_main_context_default());
    g_source_unref(timer);
}

void WorkspaceWatch::removeObserver(Workspace::ObserverToken token) {
    std::lock_guard<std::mutex> lock(observersMutex_);
    observers_.erase(token);
    if (observers_.empty() && pollSource_) {
        g_source_remove(pollSource_);
        pollSource_ = 0;
        haveBaseline_ = false;
        previous_.clear();
        previousActive_.reset();
    }
}

void WorkspaceWatch::stop() {
    std::lock_guard<std::mutex> lock(observersMutex_);
    if (pollSource_) g_source_remove(pollSource_);
    pollSource_ = 0;
}

void WorkspaceWatch::deliver(WorkspaceNotification n, const RunningApplication& app) {
    std::vector<Workspace::Observer> copy;
    {
        std::lock_guard<std::mutex> lock(observersMutex_);
        // Observers are called from a copy, so one may add or remove observers without a deadlock
        // or a broken iteration. One removed during this delivery is still told of it.
        for (const auto& [token, observer] : observers_) copy.push_back(observer);
    }
    for (const auto& observer : copy) observer(n, app);
}

void WorkspaceWatch::look(std::chrono::milliseconds reuse) {
    if (!onMainThread()) return;
    {
        std::lock_guard<std::mutex> lock(observersMutex_);
        if (observers_.empty()) return;
    }
    auto apps = listing_->list(reuse);
    std::map<std::string, RunningApplication> current;
    std::optional<std::string> active;
    for (const auto& app : apps) {
        current.emplace(*app.bundleIdentifier, app);
        // A browser is never taken as the active application: going from an editor to a browser is
        // told as the editor's deactivation, with no activation after it.
        if (app.isActive && !active && !app.isBrowser) active = app.bundleIdentifier;
    }
    if (!haveBaseline_) {
        haveBaseline_ = true;
        previous_ = std::move(current);
        previousActive_ = active;
        return;
    }
    auto before = std::move(previous_);
    auto beforeActive = previousActive_;
    // The new state is stored before anything is delivered, so an observer that causes another
    // look is compared with this state and does not hear the same changes again.
    previous_ = current;
    previousActive_ = active;
    for (const auto& [id, app] : before) {
        if (!current.count(id)) deliver(WorkspaceNotification::didTerminateApplication, app);
    }
    for (const auto& app : apps) {
        if (!before.count(*app.bundleIdentifier)) deliver(WorkspaceNotification::didLaunchApplication, app);
    }
    if (beforeActive != active) {
        if (beforeActive) {
            auto it = current.find(*beforeActive);
            // An application that is still listed is reported with its present record; one that
            // has ended is found in the state before.
            if (it != current.end()) deliver(WorkspaceNotification::didDeactivateApplication, it->second);
            else if ((it = before.find(*beforeActive)) != before.end())
                deliver(WorkspaceNotification::didDeactivateApplication, it->second);
        }
        if (active) deliver(WorkspaceNotification::didActivateApplication, current.at(*active));
    }
    for (const auto& app : apps) {
        auto it = before.find(*app.bundleIdentifier);
        // An application that was not there before has no earlier state to compare, so one that
        // starts hidden is told as launched and not as hidden.
        if (it == before.end()) continue;
        if (!it->second.isHidden && app.isHidden) deliver(WorkspaceNotification::didHideApplication, app);
        if (it->second.isHidden && !app.isHidden) deliver(WorkspaceNotification::didUnhideApplication, app);
    }
}

}  // namespace hushwall
