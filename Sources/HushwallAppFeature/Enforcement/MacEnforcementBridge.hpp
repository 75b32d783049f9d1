#pragma once
// The enforcement loop of one main window. Once a tick interval it reads the
// groups, charges the time spent in the frontmost application, exchanges
// usage with linked peers, sends the rules their events and acts on the
// answers, hands the groups to the policy adapter and refreshes the
// overlays. The bridge runs the tick and holds the parts that do each of
// these: UsageReconciler, RuleEventStream, RuleDispatcher (with RuleHost,
// RuleIntents and RuleLog) and OverlayPanels.
//
// Main thread only: every operation, timer task, workspace observer and
// panel event runs there. The policy adapter works on its own thread; the
// bridge only posts to it and never hears back. Timer tasks, observers and
// the panel handler hold the bridge (or its part) weakly: once it is
// destroyed they do nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/OverlayPanels.hpp"
#include "HushwallAppFeature/Enforcement/RuleDispatcher.hpp"
#include "HushwallAppFeature/Enforcement/RuleEventStream.hpp"
#include "HushwallAppFeature/Enforcement/RuleHost.hpp"
#include "HushwallAppFeature/Enforcement/RuleIntents.hpp"
#include "HushwallAppFeature/Enforcement/RuleLog.hpp"
#include "HushwallAppFeature/Enforcement/RuleLogEntry.hpp"
#include "HushwallAppFeature/Enforcement/UsageAccountant.hpp"
#include "HushwallAppFeature/Enforcement/UsageReconciler.hpp"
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
    static constexpr int kTimeLimitStopsBeforePause = RuleHost::kTimeLimitStopsBeforePause;
    static constexpr const char* kRulePausedMessage = RuleHost::kRulePausedMessage;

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
    using AppLifecycleEvent = RuleEventStream::AppLifecycleEvent;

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
    const std::vector<std::map<std::string, std::string>>& systemPanelEvents() const {
        return panels_->systemPanelEvents();
    }

    // ---- what the bridge holds ----
    TolvaneWebStore& webStore() const { return *webStore_; }
    const std::vector<RuleLogEntry>& ruleLog() const { return log_->entries(); }
    // Called after every change of the rule log.
    void setRuleLogChangedHandler(std::function<void()> handler) { log_->setChangedHandler(std::move(handler)); }
    EndpointSecurityPolicyAdapter& adapter() const { return *adapter_; }
    TimerOverlayPanelController& overlay() const { return *overlay_; }
    ToastOverlayPanelController& toastOverlay() const { return *toastOverlay_; }
    PanelOverlayPanelController& panelOverlay() const { return *panelOverlay_; }
    const std::set<std::string>& blockedAppBundleIDs() const { return intents_->blockedAppBundleIDs(); }
    const std::map<std::string, std::string>& loadedRuleSources() const { return rules_->loadedRuleSources(); }
    // Groups whose rule is paused after running too long, with the paused source.
    const std::map<std::string, std::string>& pausedRuleSources() const { return rules_->pausedRuleSources(); }

    // The panel event handler that start() installs.
    void handlePanelEvent(const std::string& groupID, const std::string& panelID, const std::string& controlID,
                          const std::string& eventName, const std::string& value, const std::string& valuesJSON);

private:
    using RunningListing = EndpointSecurityPolicyAdapter::RunningListing;

    void makeParts();
    // The steps of one tick.
    void tick();
    void applyPolicy(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage, Instant now,
                     std::set<std::string> ruleBlocked);
    void showTimers(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage, Instant now,
                    const std::vector<CustomTimerSnapshot>& ruleTimers);
    void showToasts(const std::vector<std::pair<std::string, std::string>>& toasts);
    // What the adapter's sweep of this tick acts on: the tick's listing,
    // when the adapter lists the same workspace and will read one.
    std::shared_ptr<const RunningListing> listingForSweep();
    // The adapter's sweep will list the applications this tick.
    bool sweepListsThisTick() const;

    const std::shared_ptr<TolvaneWebStore> webStore_;
    Environment env_;
    std::unique_ptr<EndpointSecurityPolicyAdapter> adapter_;
    // The adapter acts on the bridge's workspace: it may share its listing.
    bool adapterSharesWorkspace_ = false;
    const PolicyEvaluator evaluator_{};
    std::unique_ptr<TimerOverlayPanelController> overlay_;
    std::unique_ptr<ToastOverlayPanelController> toastOverlay_;
    std::unique_ptr<PanelOverlayPanelController> panelOverlay_;
    MainLoop::TimerId timer_ = 0;
    const double tickInterval_;
    // The parts, each with the state of its concern.
    std::unique_ptr<RuleLog> log_;
    std::unique_ptr<RuleHost> rules_;
    std::unique_ptr<RuleEventStream> events_;
    std::unique_ptr<RuleIntents> intents_;
    std::unique_ptr<OverlayPanels> panels_;
    std::unique_ptr<RuleDispatcher> dispatcher_;
    std::unique_ptr<UsageReconciler> usage_;
    // Held weakly by every callback handed out.
    std::shared_ptr<MacEnforcementBridge*> alive_;
};

}  // namespace hushwall
