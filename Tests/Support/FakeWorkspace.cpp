/*
 * Keeps the desktop's state in memory behind mutex_. Tests write it through the setters, the
 * Workspace queries return copies of it, and the actions are appended to a log instead of touching
 * real processes. Apart from a hide that may clear the frontmost pid, actions leave that state
 * alone, so a test changes the applications and posts the matching notification itself. The mutex
 * is not recursive, so code that already holds it must not call a method that locks.
 */
#include "Support/FakeWorkspace.hpp"

#include <algorithm>

namespace hushwall {

void FakeWorkspace::setRunningApplications(std::vector<RunningApplication> apps) {
    std::lock_guard<std::mutex> lock(mutex_);
    apps_ = std::move(apps);
}

// The reference points into apps_ and holds only until the next addApplication() or
// setRunningApplications(). Changes made through it are not covered by the lock.
RunningApplication& FakeWorkspace::addApplication(pid_t pid, std::optional<std::string> bundleIdentifier,
                                                  bool isRegular, std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mutex_);
    RunningApplication app;
    app.processIdentifier = pid;
    app.bundleIdentifier = std::move(bundleIdentifier);
    // Without a name the identifier serves as one: addApplication(42, "org.a") is also called
    // "org.a". With neither, the name stays empty.
    app.localizedName = name ? std::move(name) : app.bundleIdentifier;
    app.isRegular = isRegular;
    // The pid doubles as the handle's second value, so the same pid gives the same handle each
    // time and different pids give different ones.
    app.processes.push_back(ProcessHandle{pid, static_cast<uint64_t>(pid)});
    apps_.push_back(std::move(app));
    return apps_.back();
}

void FakeWorkspace::setFrontmostProcess(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    frontmost_ = pid;
}

void FakeWorkspace::setWindows(pid_t pid, std::vector<WorkspaceWindow> windows) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_[pid] = std::move(windows);
}

void FakeWorkspace::setInstalled(const std::string& bundleIdentifier, const std::string& desktopFilePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    installed_[bundleIdentifier] = desktopFilePath;
}

void FakeWorkspace::setSignalResult(bool result) {
    std::lock_guard<std::mutex> lock(mutex_);
    signalResult_ = result;
}

void FakeWorkspace::setHideDeactivates(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    hideDeactivates_ = value;
}

void FakeWorkspace::post(WorkspaceNotification notification, const RunningApplication& app) {
    // Observers are copied under the lock and called after its release, so they can query this
    // workspace or remove themselves without a deadlock. One that is removed during the round may
    // still be called from the copy. They run in token order, which is the order of registration.
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer(notification, app);
}

std::vector<FakeWorkspace::Action> FakeWorkspace::actions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_;
}

void FakeWorkspace::clearActions() {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.clear();
}

size_t FakeWorkspace::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
}

std::vector<RunningApplication> FakeWorkspace::runningApplications() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RunningApplication> out = apps_;
    // Overrides the isActive a test stored, so the flag agrees with frontmost_. With 42 in front,
    // 42 is active and 43 is not; with 0, no application is.
    for (auto& app : out) app.isActive = frontmost_ != 0 && app.processIdentifier == frontmost_;
    return out;
}

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frontmost_ == 0) return std::nullopt;
    for (const auto& app : apps_) {
        if (app.processIdentifier == frontmost_) {
            RunningApplication front = app;
            front.isActive = true;
            return front;
        }
    }
    // A frontmost pid that matches no listed application gives the same answer as 0.
    return std::nullopt;
}

std::vector<WorkspaceWindow> FakeWorkspace::windows(const RunningApplication& app) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(app.processIdentifier);
    // A pid without set windows yields an empty list.
    return it == windows_.end() ? std::vector<WorkspaceWindow>{} : it->second;
}

void FakeWorkspace::refuseProcess(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert(pid);
}

// The caller holds mutex_. One refused process is enough to refuse the whole application: after
// refuseProcess(43), an application with pid 42 and handles for 42 and 43 is refused.
bool FakeWorkspace::refusedLocked(const RunningApplication& app) const {
    if (app.isBrowser || refused_.count(app.processIdentifier)) return true;
    for (const auto& h : app.processes) {
        if (refused_.count(h.pid)) return true;
    }
    return false;
}

bool FakeWorkspace::hide(const RunningApplication& app) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusedLocked(app)) return false;
    actions_.push_back({ActionKind::hide, app.processIdentifier, app.bundleIdentifier, 0});
    // Clears the front only if the hidden application held it. No other one moves up, so
    // frontmostApplication() is empty until a test sets a new pid.
    if (hideDeactivates_ && frontmost_ == app.processIdentifier) frontmost_ = 0;
    return true;
}

bool FakeWorkspace::terminate(const RunningApplication& app) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusedLocked(app)) return false;
    // The application stays in apps_, as if it had not yet reacted to the request; its exit is for
    // the test to play out.
    actions_.push_back({ActionKind::terminate, app.processIdentifier, app.bundleIdentifier, 0});
    return true;
}

bool FakeWorkspace::forceTerminate(const RunningApplication& app) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusedLocked(app)) return false;
    // Logged under a kind of its own, so it stays distinct from a SIGKILL sent through
    // sendSignal().
    actions_.push_back({ActionKind::forceTerminate, app.processIdentifier, app.bundleIdentifier, 0});
    return true;
}

bool FakeWorkspace::sendSignal(const RunningApplication& app, int signalNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusedLocked(app)) return false;
    actions_.push_back({ActionKind::signal, app.processIdentifier, app.bundleIdentifier, signalNumber});
    // False can thus mean a refusal or a failed signal; only the second leaves an entry in
    // actions().
    return signalResult_;
}

Workspace::ObserverToken FakeWorkspace::addObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tokens count up from 1 and are not reused, so a stale token cannot remove a later observer.
    const ObserverToken token = nextToken_++;
    observers_[token] = std::move(observer);
    return token;
}

void FakeWorkspace::removeObserver(ObserverToken token) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(token);
}

// Returns the desktop file path given to setInstalled(), unchanged, or nothing for an unknown
// identifier.
std::optional<std::string> FakeWorkspace::urlForApplication(const std::string& bundleIdentifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = installed_.find(bundleIdentifier);
    if (it == installed_.end()) return std::nullopt;
    return it->second;
}

bool FakeWorkspace::openApplication(const std::string& bundleIdentifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the lookup, so an attempt to open an unknown application shows up in the log
    // although the call returns false. Success adds nothing to the running applications.
    actions_.push_back({ActionKind::open, 0, bundleIdentifier, 0});
    return installed_.count(bundleIdentifier) > 0;
}

}  // namespace hushwall
