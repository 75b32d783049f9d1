#pragma once
// An in-memory workspace that tests drive: they set the running
// applications and the frontmost one, read the actions asked for, and post
// notifications to the observers.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

class FakeWorkspace final : public Workspace {
public:
    enum class ActionKind { hide, terminate, forceTerminate, signal, open };
    struct Action {
        ActionKind kind;
        pid_t processIdentifier = 0;  // 0 for open
        std::optional<std::string> bundleIdentifier;
        int signalNumber = 0;  // for signal
        friend bool operator==(const Action&, const Action&) = default;
    };

    // ---- test set-up ----
    void setRunningApplications(std::vector<RunningApplication> apps);
    // Appends an application (pid, identifier, regular) and returns it.
    RunningApplication& addApplication(pid_t pid, std::optional<std::string> bundleIdentifier, bool isRegular = true,
                                       std::optional<std::string> name = std::nullopt);
    // The frontmost application by pid; 0 for none.
    void setFrontmostProcess(pid_t pid);
    void setWindows(pid_t pid, std::vector<WorkspaceWindow> windows);
    // Desktop file paths of the applications that can be opened.
    void setInstalled(const std::string& bundleIdentifier, const std::string& desktopFilePath);
    // What sendSignal answers (default true); the signal is recorded anyway.
    void setSignalResult(bool result);
    // Makes forceTerminate count as the same SIGKILL as sendSignal's.
    void setForceTerminateIsSigkill(bool same) { forceTerminateIsSigkill_ = same; }
    bool forceTerminateIsSigkill() const override { return forceTerminateIsSigkill_; }
    // A hide takes effect at once: the hidden app stops being frontmost.
    void setHideDeactivates(bool value);
    // Actions on this pid are refused (as the real workspace refuses this
    // process, other sessions and reused pids): false, nothing recorded.
    // Applications marked isBrowser are always refused.
    void refuseProcess(pid_t pid);
    // Calls every observer, synchronously.
    void post(WorkspaceNotification notification, const RunningApplication& app);

    std::vector<Action> actions() const;
    void clearActions();
    size_t observerCount() const;

    // ---- Workspace ----
    using Workspace::runningApplications;
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::vector<WorkspaceWindow> windows(const RunningApplication& app) override;
    bool hide(const RunningApplication& app) override;
    bool terminate(const RunningApplication& app) override;
    bool forceTerminate(const RunningApplication& app) override;
    bool sendSignal(const RunningApplication& app, int signalNumber) override;
    ObserverToken addObserver(Observer observer) override;
    void removeObserver(ObserverToken token) override;
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;
    bool openApplication(const std::string& bundleIdentifier) override;

private:
    bool refusedLocked(const RunningApplication& app) const;

    mutable std::mutex mutex_;
    std::set<pid_t> refused_;
    std::vector<RunningApplication> apps_;
    pid_t frontmost_ = 0;
    std::map<pid_t, std::vector<WorkspaceWindow>> windows_;
    std::map<std::string, std::string> installed_;
    bool signalResult_ = true;
    bool forceTerminateIsSigkill_ = false;
    bool hideDeactivates_ = false;
    std::vector<Action> actions_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace hushwall
