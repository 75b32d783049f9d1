#pragma once
// The enforcement loop of one main window. Once a tick interval it reads the
// groups, charges the time spent in the frontmost application, exchanges
// usage with linked peers, sends the rules their events and acts on the
// answers, hands the groups to the policy adapter and refreshes the
// overlays.
//
// Main thread only: every operation, timer task, workspace observer and
// panel event runs there. The policy adapter works on its own thread; the
// bridge only posts to it and never hears back. Timer tasks, observers and
// the panel handler hold the bridge weakly: once it is destroyed they do
// nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/RuleLogEntry.hpp"
#include "HushwallAppFeature/Enforcement/UsageAccountant.hpp"
#include "HushwallAppFeature/Enforcement/UsageSyncHub.hpp"
#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/LocalFileBroker.hpp"
#include "HushwallCore/PolicyEvaluator.hpp"
#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "HushwallMacControl/Overlays/OverlayServices.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

class MacEnforcementBridge {
public:
    // Consecutive calls of one group's rule stopped by the script time limit
    // after which the rule is paused until its source changes or the page
    // runs it again.
    static constexpr int kTimeLimitStopsBeforePause = 3;
    static constexpr const char* kRulePausedMessage =
        "Rule stopped for running too long; paused until it is changed";

    // The bridge's surroundings; every member left empty takes the real one.
    struct Environment {
        MainLoop* mainLoop = nullptr;                // GLibMainLoop::shared()
        std::shared_ptr<const Clock> clock;          // the system clock
        std::shared_ptr<const Calendar> calendar;    // the user's calendar
        std::shared_ptr<Workspace> workspace;        // Workspace::shared()
        std::shared_ptr<UsageSyncHub> hub;           // ConnectionHub::shared()
        std::shared_ptr<UsageAccountant> accountant;  // UsageAccountant::shared()
        // Makes the rule host (default: a CustomJavaScriptPolicyRuntime).
        std::function<std::unique_ptr<CustomPolicyRuntime>()> makeRuleRuntime;
        // The rules' local-file folder (default: LocalFileBroker::defaultBaseURL()).
        std::optional<std::filesystem::path> localFilesDirectory;
        // The application policy file (default: GuardPolicyStore::defaultURL()).
        std::optional<std::filesystem::path> policyFile;
        // The adapter's surroundings; its workspace defaults to the bridge's.
        EndpointSecurityPolicyAdapter::Environment adapterEnvironment;
        // The overlays' windows, screen, loop and clock (default: windows
        // that are never drawn, on the bridge's loop and clock; the
        // application passes its on-screen ones).
        std::optional<OverlayServices> overlays;
    };

    // An application lifecycle event queued for the next tick.
    struct AppLifecycleEvent {
        enum class Kind { launched, terminated, activated, deactivated, hidden, unhidden };
        Kind kind;
        std::string bundleID;
        friend bool operator==(const AppLifecycleEvent&, const AppLifecycleEvent&) = default;
    };

    MacEnforcementBridge(std::shared_ptr<TolvaneWebStore> webStore, double sweepInterval);
    MacEnforcementBridge(std::shared_ptr<TolvaneWebStore> webStore, double sweepInterval, Environment environment);
    ~MacEnforcementBridge();
    MacEnforcementBridge(const MacEnforcementBridge&) = delete;
    MacEnforcementBridge& operator=(const MacEnforcementBridge&) = delete;

    // ---- lifecycle ----
    void start();
    void stop();
    // One tick now (the page has saved its document).
    void refresh();
    bool isStarted() const { return timer_ != 0; }

    // ---- page-facing calls ----
    void fireSnoozePress(const std::string& groupID);
    void firePanelEvent(const std::string& groupID, const std::map<std::string, std::string>& data);
    void fireLocalFileEvent(const std::string& groupID, const std::map<std::string, std::string>& data);
    // The rule log as the page's JSON, emptying it; none when it is empty.
    std::optional<std::string> drainLogJSON();
    void cleanRule(const std::string& groupID);
    void buildRule(const std::string& groupID);
    void runRule(const std::string& groupID);
    void purgeGroup(const std::string& groupID);
    // Application panels ("__system__").
    void showSystemPanel(const std::string& json);
    void dismissSystemPanel(const std::string& id);
    std::optional<std::string> drainSystemPanelEventsJSON();
    // Takes the queued application-panel events (oldest first).
    std::vector<std::map<std::string, std::string>> takeSystemPanelEvents();
    const std::vector<std::map<std::string, std::string>>& systemPanelEvents() const { return systemPanelEvents_; }

    // ---- what the bridge holds ----
    TolvaneWebStore& webStore() const { return *webStore_; }
    const std::vector<RuleLogEntry>& ruleLog() const { return ruleLog_; }
    // Called after every change of the rule log.
    void setRuleLogChangedHandler(std::function<void()> handler) { ruleLogChanged_ = std::move(handler); }
    EndpointSecurityPolicyAdapter& adapter() const { return *adapter_; }
    TimerOverlayPanelController& overlay() const { return *overlay_; }
    ToastOverlayPanelController& toastOverlay() const { return *toastOverlay_; }
    PanelOverlayPanelController& panelOverlay() const { return *panelOverlay_; }
    const std::set<std::string>& blockedAppBundleIDs() const { return blockedAppBundleIDs_; }
    const std::map<std::string, std::string>& loadedRuleSources() const { return loadedRuleSources_; }
    // Groups whose rule is paused after running too long, with the paused source.
    const std::map<std::string, std::string>& pausedRuleSources() const { return pausedRuleSources_; }

    // The panel event handler that start() installs.
    void handlePanelEvent(const std::string& groupID, const std::string& panelID, const std::string& controlID,
                          const std::string& eventName, const std::string& value, const std::string& valuesJSON);

private:
    struct DispatchOutput {
        std::set<std::string> blockedBundleIDs;
        std::vector<CustomTimerSnapshot> timers;
        std::vector<std::pair<std::string, std::string>> toasts;  // message, level
        std::vector<PanelSnapshot> panels;
    };
    // What every event of one tick (or one single event) shares.
    struct EventContext {
        std::string appName;
        std::string allApps;
    };
    struct PendingPanelEvent {
        std::string groupID;
        std::map<std::string, std::string> data;
    };

    void tick();
    std::map<std::string, double> reconcileUsage(const std::vector<BlockGroup>& groups,
                                                 const std::set<std::string>& generatedGroupIDs,
                                                 const std::optional<std::string>& frontmost, double elapsed,
                                                 Instant now);
    std::set<std::string> matchingTargetIDs(const std::vector<BlockGroup>& groups,
                                            const std::optional<std::string>& frontmost) const;
    // The target names the frontmost application: its identifier, or one
    // of the further identifiers the workspace gave it this tick.
    bool targetsFrontmost(const BlockTarget& target, const std::string& frontmost) const;
    // The identifier, or one of the frontmost application's further ones, is in the set.
    bool frontmostIn(const std::set<std::string>& ids, const std::string& frontmost) const;

    // Events.
    void registerWorkspaceObservers();
    void unregisterWorkspaceObservers();
    std::vector<CustomRuleEvent> buildEventsForGroup(const BlockGroup& group, const std::optional<std::string>& frontmost,
                                                     const std::vector<AppLifecycleEvent>& lifecycleEvents,
                                                     bool switched, const EventContext& context) const;
    CustomRuleEvent makeEvent(const std::string& type, const BlockGroup& group,
                              const std::optional<std::string>& frontmost, std::map<std::string, std::string> data,
                              const EventContext& context) const;
    std::string runningAppsJSON() const;
    static std::string runningAppsJSON(const std::vector<RunningApplication>& running);
    // The tick's running-applications list: while the workspace observers
    // run and nothing else needs a listing this tick, the last list is kept
    // until a notification arrives or it has served kRunningAppsReuseTicks
    // ticks.
    const std::string& tickRunningAppsJSON();
    // The running applications listed at most once per tick; the adapter's
    // sweep of the same tick acts on this listing.
    const std::shared_ptr<const EndpointSecurityPolicyAdapter::RunningListing>& tickListing();
    // The adapter's sweep will list the applications this tick.
    bool sweepListsThisTick() const;
    void fireSingleEvent(const std::string& groupID, const std::string& type,
                         std::map<std::string, std::string> data);

    // Dispatch.
    DispatchOutput dispatchEvents(const std::vector<BlockGroup>& groups, const std::optional<std::string>& frontmost,
                                  const UsageSnapshot& usage, Instant now,
                                  const std::vector<AppLifecycleEvent>& lifecycleEvents, bool switched,
                                  const EventContext& context);
    void dispatchSingleEvent(const CustomRuleEvent& event, const BlockGroup& group,
                             const std::optional<std::string>& frontmost);
    // Runs the rule host's dispatch, counting time-limit stops; none on failure
    // (already logged).
    std::optional<DispatchResult> dispatchToRule(const CustomRuleEvent& event, const BlockGroup& group);
    // Counts one call of the group's rule; pauses the rule after too many
    // consecutive time-limit stops. True when it was paused now.
    bool noteRuleCall(const BlockGroup& group, bool stoppedByTimeLimit);

    // Intents.
    void processWindowIntents(const std::vector<WindowIntent>& intents, const std::optional<std::string>& frontmost);
    void processLocalFileIntent(const WindowIntent& intent);
    std::shared_ptr<LocalFileBroker> localFileBroker();
    // The polite terminate of every running application with the identifier;
    // never a browser and never this process.
    void terminateApplication(const std::string& bundleIdentifier);
    // The same for every rule-blocked application that still runs out of
    // front (its windows gone, living on in the tray).
    void terminateBlockedApplicationsBehind(const std::optional<std::string>& frontmost);

    // Rules and the log.
    CustomPolicyRuntime* ensureRuntime();
    void reconcileRuleRuntime(const std::vector<BlockGroup>& ruleGroups);
    void unloadAllRules();
    void appendLog(const std::string& level, const std::string& group, const std::string& message);
    void updatePanels(std::vector<PanelSnapshot> panels, const std::string& groupID);

    const std::shared_ptr<TolvaneWebStore> webStore_;
    Environment env_;
    std::vector<RuleLogEntry> ruleLog_;
    std::function<void()> ruleLogChanged_;
    std::unique_ptr<EndpointSecurityPolicyAdapter> adapter_;
    const PolicyEvaluator evaluator_{};
    std::unique_ptr<TimerOverlayPanelController> overlay_;
    std::unique_ptr<ToastOverlayPanelController> toastOverlay_;
    std::unique_ptr<PanelOverlayPanelController> panelOverlay_;
    MainLoop::TimerId timer_ = 0;
    const double tickInterval_;
    std::optional<Instant> lastSampleAt_;
    std::set<std::string> clusterSeededGroups_;
    // What this machine counted for a group in its current reset period: a
    // frozen group's counter never falls below it because of a peer.
    struct OwnUsage {
        double anchor = 0;
        double ms = 0;
    };
    std::map<std::string, OwnUsage> ownUsage_;
    std::unique_ptr<CustomPolicyRuntime> ruleRuntime_;
    std::map<std::string, std::string> loadedRuleSources_;
    std::optional<std::string> lastFrontmost_;
    // This tick's frontmost application and its alsoIdentifiers.
    std::optional<std::string> frontmostNamed_;
    std::vector<std::string> frontmostAlso_;
    std::vector<AppLifecycleEvent> pendingLifecycleEvents_;
    std::vector<Workspace::ObserverToken> workspaceObservers_;
    std::set<std::string> blockedAppBundleIDs_;
    std::map<std::string, Instant> lastPanelFireAt_;
    std::map<std::string, PendingPanelEvent> pendingPanelEvents_;
    std::vector<std::map<std::string, std::string>> systemPanelEvents_;
    std::shared_ptr<LocalFileBroker> localFileBroker_;
    // Consecutive time-limit stops per group id, and the paused rules.
    std::map<std::string, int> timeLimitStops_;
    std::map<std::string, std::string> pausedRuleSources_;
    std::shared_ptr<const EndpointSecurityPolicyAdapter::RunningListing> tickListing_;
    // The adapter acts on the bridge's workspace: it may share its listing.
    bool adapterSharesWorkspace_ = false;
    std::optional<std::string> runningAppsCache_;
    int runningAppsCacheUses_ = 0;
    static constexpr int kRunningAppsReuseTicks = 10;
    // Depth of panel events being handled: a control is emitting.
    int panelEventDepth_ = 0;
    // Held weakly by every callback handed out.
    std::shared_ptr<MacEnforcementBridge*> alive_;
};

}  // namespace hushwall
