/*
 * Decides afresh, at the moment of acting, which processes and windows of an application may be
 * touched, and sends the signals. signal() and windowsToActOn() both list the applications again
 * to learn what is protected now, refuse some applications whole, and then filter the remaining
 * processes one by one. terminateAfterGrace() puts a timer in front of signal(), so the decision
 * is made when the grace ends and not when it was asked for.
 */
#include "Platform/Desktop/WorkspaceSignals.hpp"

#include <glib.h>

#include <csignal>
#include <optional>

#include "Platform/Desktop/BrowserEntries.hpp"

namespace hushwall {

WorkspaceSignals::WorkspaceSignals(std::shared_ptr<ProcessTable> table, std::shared_ptr<WorkspaceListing> listing,
                                   std::shared_ptr<SessionPrograms> sessionPrograms, unsigned graceMilliseconds)
    : table_(std::move(table)),
      listing_(std::move(listing)),
      sessionPrograms_(std::move(sessionPrograms)),
      graceMilliseconds_(graceMilliseconds) {}

WorkspaceSignals::Protected WorkspaceSignals::protectedProcesses(const WindowState* state) {
    Protected out;
    const pid_t self = table_->selfPID();
    auto apps = listing_->list(state);
    for (const auto& app : apps) {
        bool own = false;
        for (const auto& h : app.processes) own = own || h.pid == self;
        if (app.isBrowser || own) {
            // Identifiers and pids are both kept because the application passed in may come from
            // an older listing: either one can still match when the other no longer does.
            if (app.bundleIdentifier) out.identifiers.insert(*app.bundleIdentifier);
            for (const auto& h : app.processes) out.pids.insert(h.pid);
        }
    }
    return out;
}

bool WorkspaceSignals::refusedWhole(const RunningApplication& app, const Protected& guard) {
    if (app.isBrowser) return true;
    // Without an identifier nothing can be compared here, so the caller's check of each pid has to
    // do the work.
    if (!app.bundleIdentifier) return false;
    return BrowserEntries::isBrowserIdentifier(*app.bundleIdentifier) || guard.identifiers.count(*app.bundleIdentifier);
}

bool WorkspaceSignals::signal(const RunningApplication& app, int signalNumber) {
    auto source = listing_->windowSource();
    std::optional<WindowState> state;
    // One snapshot of the windows serves the listing and the session check, so both judge the same
    // moment.
    if (source) state = source->state();
    const Protected guard = protectedProcesses(state ? &*state : nullptr);
    if (refusedWhole(app, guard)) return false;
    bool any = false;
    for (const auto& h : app.processes) {
        // A process may belong to another application than when `app` was listed, so each is
        // checked against the listing just made.
        if (guard.pids.count(h.pid)) continue;
        if (sessionPrograms_->isSessionProcess(h, state ? &*state : nullptr)) continue;
        if (table_->signal(h.pid, h.startTime, signalNumber)) any = true;
    }
    return any;
}

std::vector<const WindowRecord*> WorkspaceSignals::windowsToActOn(const RunningApplication& app,
                                                                  const WindowState& state) {
    const Protected guard = protectedProcesses(&state);
    if (refusedWhole(app, guard)) return {};
    std::set<pid_t> pids;
    for (const auto& h : app.processes) {
        if (guard.pids.count(h.pid)) continue;
        if (!table_->refusal(h.pid, h.startTime) && !sessionPrograms_->isSessionProcess(h, &state)) pids.insert(h.pid);
    }
    // If no process passed, `pids` is empty and windowsOf() returns nothing. The pointers lead
    // into the caller's `state`.
    return listing_->windowsOf(app, state, pids);
}

void WorkspaceSignals::terminateAfterGrace(const RunningApplication& app) {
    RunningApplication waiting = app;
    waiting.processes.clear();
    {
        std::lock_guard<std::mutex> lock(graceMutex_);
        for (const auto& h : app.processes) {
            // The start time is part of the key, so a new process with a reused pid gets a grace
            // of its own. If 10 is already waiting and the request names 10 and 11, this timer
            // carries 11 alone.
            if (inGrace_.emplace(h.pid, h.startTime).second) waiting.processes.push_back(h);
        }
    }
    if (waiting.processes.empty()) return;
    using Pending = std::pair<std::weak_ptr<WorkspaceSignals>, RunningApplication>;
    GSource* timer = g_timeout_source_new(graceMilliseconds_);
    // The timer owns the Pending, which the destroy callback deletes. It holds this object weakly,
    // so a grace that outlasts the object ends without a signal.
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            if (auto signals = pending->first.lock()) signals->graceOver(pending->second);
            return G_SOURCE_REMOVE;
        },
        new Pending(weak_from_this(), std::move(waiting)), +[](gpointer data) { delete static_cast<Pending*>(data); });
    g_source_attach(timer, g_main_context_default());
    g_source_unref(timer);
}

void WorkspaceSignals::graceOver(const RunningApplication& app) {
    {
        std::lock_guard<std::mutex> lock(graceMutex_);
        // Taken out before the signal, so a process that survives it can be given a new grace by a
        // later request.
        for (const auto& h : app.processes) inGrace_.erase({h.pid, h.startTime});
    }
    signal(app, SIGTERM);
}

}  // namespace hushwall
