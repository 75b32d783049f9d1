#pragma once
// What rules ask of applications and of their local files: close, block,
// unblock and open applications at once, and serve a file request through
// the local-file broker in a later main-loop task, whose reply goes back
// to the group's rule. A rule-blocked application is asked to quit on
// every tick that finds it running, in front or behind.
//
// Main thread only. File tasks hold the intents weakly.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/FrontmostApplication.hpp"
#include "HushwallAppFeature/Enforcement/RuleEventStream.hpp"
#include "HushwallAppFeature/Enforcement/RuleLog.hpp"
#include "HushwallCore/LocalFileBroker.hpp"
#include "HushwallCore/WindowIntent.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

class RuleIntents {
public:
    // Hands a file request's reply to the rule of the group that asked.
    using LocalFileReply =
        std::function<void(const std::string& groupID, const std::map<std::string, std::string>& reply)>;

    // `localFilesDirectory` none: LocalFileBroker::defaultBaseURL().
    RuleIntents(Workspace& workspace, MainLoop& loop, RuleLog& log, RuleEventStream& events,
                std::optional<std::filesystem::path> localFilesDirectory, LocalFileReply reply);
    RuleIntents(const RuleIntents&) = delete;
    RuleIntents& operator=(const RuleIntents&) = delete;

    // Carries out one answer's intents in order; `frontmost` is what a
    // "close" without a usable target closes.
    void process(const std::vector<WindowIntent>& intents, const std::optional<std::string>& frontmost);
    // The tick's part: a rule-blocked application in front is asked to quit
    // (and logged), and so is every one that runs on behind (its windows
    // gone, living on in the tray).
    void terminateBlockedApplications(const FrontmostApplication& frontmost);
    // The polite terminate of every running application with the
    // identifier; never a browser and never this process.
    void terminateApplication(const std::string& bundleIdentifier);

    const std::set<std::string>& blockedAppBundleIDs() const { return blockedAppBundleIDs_; }

private:
    void processLocalFileIntent(const WindowIntent& intent);
    std::shared_ptr<LocalFileBroker> localFileBroker();
    void terminateBlockedApplicationsBehind(const std::optional<std::string>& frontmost);

    Workspace& workspace_;
    MainLoop& loop_;
    RuleLog& log_;
    RuleEventStream& events_;
    const std::optional<std::filesystem::path> localFilesDirectory_;
    const LocalFileReply reply_;
    std::set<std::string> blockedAppBundleIDs_;
    std::shared_ptr<LocalFileBroker> localFileBroker_;
    // Held weakly by the file tasks.
    std::shared_ptr<RuleIntents*> alive_;
};

}  // namespace hushwall
