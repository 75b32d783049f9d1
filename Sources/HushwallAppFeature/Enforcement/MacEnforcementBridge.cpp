#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "HushwallAppFeature/Hub/HubStamps.hpp"
#include "HushwallCore/AppGroup.hpp"
#include "HushwallCore/ModelCoding.hpp"
#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

namespace {

constexpr const char* kSystemGroup = "system";
constexpr const char* kStartLine = "[MacEnforcementBridge] start() called";

}  // namespace

MacEnforcementBridge::MacEnforcementBridge(std::shared_ptr<TolvaneWebStore> webStore, double sweepInterval)
    : MacEnforcementBridge(std::move(webStore), sweepInterval, Environment{}) {}

MacEnforcementBridge::MacEnforcementBridge(std::shared_ptr<TolvaneWebStore> webStore, double sweepInterval,
                                           Environment environment)
    : webStore_(std::move(webStore)),
      env_(std::move(environment)),
      tickInterval_(sweepInterval),
      alive_(std::make_shared<MacEnforcementBridge*>(this)) {
    if (!env_.mainLoop) env_.mainLoop = &GLibMainLoop::shared();
    if (!env_.clock) env_.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    if (!env_.calendar) env_.calendar = std::shared_ptr<const Calendar>(&CurrentCalendar::shared(), [](const Calendar*) {});
    if (!env_.workspace) env_.workspace = Workspace::shared();
    if (!env_.hub) env_.hub = UsageSyncHub::over(ConnectionHub::shared());
    if (!env_.accountant) env_.accountant = UsageAccountant::shared();
    if (!env_.makeRuleRuntime) {
        env_.makeRuleRuntime = [] { return std::make_unique<CustomJavaScriptPolicyRuntime>(); };
    }
    if (!env_.overlays) env_.overlays = OverlayServices::headless(*env_.mainLoop, *env_.clock);

    overlay_ = std::make_unique<TimerOverlayPanelController>(*env_.overlays);
    toastOverlay_ = std::make_unique<ToastOverlayPanelController>(*env_.overlays);
    panelOverlay_ = std::make_unique<PanelOverlayPanelController>(*env_.overlays);

    EndpointSecurityPolicyAdapter::Environment adapterEnvironment = env_.adapterEnvironment;
    if (!adapterEnvironment.workspace) adapterEnvironment.workspace = env_.workspace;
    adapterSharesWorkspace_ = adapterEnvironment.workspace == env_.workspace;
    GuardPolicyStore store(env_.policyFile ? *env_.policyFile : GuardPolicyStore::defaultURL());
    adapter_ = std::make_unique<EndpointSecurityPolicyAdapter>(
        std::move(store),
        EndpointSecurityPolicyAdapter::Options{.defaultMode = MacEnforcementMode::forceTerminate,
                                               .runTerminationSweep = true},
        std::move(adapterEnvironment));
}

MacEnforcementBridge::~MacEnforcementBridge() {
    alive_.reset();
    if (timer_ != 0) env_.mainLoop->cancel(timer_);
    for (Workspace::ObserverToken token : workspaceObservers_) env_.workspace->removeObserver(token);
    env_.accountant->release(this);
}

// ---- lifecycle ----

void MacEnforcementBridge::start() {
    if (timer_ != 0) return;
    Log::line(kStartLine);
    const std::string identifier = AppGroup::identifier();
    auto container = AppGroup::containerURL(identifier);
    Log::line(std::string("[MacEnforcementBridge] AppGroup.containerURL = ") +
              (container ? container->string() : std::string("nil")));
    Log::line("[MacEnforcementBridge] AppGroup.baseDirectory = " + AppGroup::baseDirectory(identifier).string());
    webStore_->seedIfNeeded();
    lastSampleAt_ = env_.clock->now();
    auto front = env_.workspace->frontmostApplication();
    lastFrontmost_ = front ? front->bundleIdentifier : std::nullopt;
    registerWorkspaceObservers();
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    panelOverlay_->setEventHandler([weak](const std::string& groupID, const std::string& panelID,
                                          const std::string& controlID, const std::string& eventName,
                                          const std::string& value, const std::string& valuesJSON) {
        if (auto self = weak.lock()) {
            (*self)->handlePanelEvent(groupID, panelID, controlID, eventName, value, valuesJSON);
        }
    });
    tick();
    MainLoop* loop = env_.mainLoop;
    timer_ = loop->addRepeating(tickInterval_, [weak, loop] {
        loop->post([weak] {
            if (auto self = weak.lock()) (*self)->tick();
        });
    });
}

void MacEnforcementBridge::stop() {
    if (timer_ != 0) {
        env_.mainLoop->cancel(timer_);
        timer_ = 0;
    }
    lastSampleAt_.reset();
    env_.accountant->release(this);
    overlay_->hide();
    toastOverlay_->teardown();
    panelOverlay_->teardown();
    unregisterWorkspaceObservers();
}

void MacEnforcementBridge::refresh() { tick(); }

// ---- the tick ----

void MacEnforcementBridge::tick() {
    // One read of the document serves the whole tick.
    TolvaneWebStore::ReadScope readOnce(*webStore_);
    tickListing_.reset();
    // 1. Throttled panel events held since the last tick.
    auto held = std::move(pendingPanelEvents_);
    pendingPanelEvents_.clear();
    lastPanelFireAt_.clear();
    for (const auto& [key, event] : held) firePanelEvent(event.groupID, event.data);

    // 2-4.
    const Instant now = env_.clock->now();
    const auto imported = webStore_->importedGroups();
    static const std::vector<BlockGroup> noGroups;
    static const std::set<std::string> noIDs;
    const std::vector<BlockGroup>& groups = imported ? imported->groups : noGroups;
    const std::set<std::string>& generatedIDs = imported ? imported->generatedGroupIDs : noIDs;
    const auto frontApp = env_.workspace->frontmostApplication();
    std::optional<std::string> frontmost = frontApp ? frontApp->bundleIdentifier : std::nullopt;
    if (MacProcessTerminator::isBrowserBundleIdentifier(frontmost)) frontmost.reset();
    frontmostNamed_ = frontmost;
    frontmostAlso_.clear();
    if (frontmost) {
        for (const std::string& also : frontApp->alsoIdentifiers) {
            if (!MacProcessTerminator::isBrowserBundleIdentifier(also)) frontmostAlso_.push_back(text::nfc(also));
        }
    }

    // 5. Elapsed time, charged by one loop per document only.
    double elapsed = 0;
    if (lastSampleAt_) {
        elapsed = std::clamp(now - *lastSampleAt_, 0.0, 4 * tickInterval_);
        if (!std::isfinite(elapsed)) elapsed = 0;
        // A started loop becomes the document's owner when it has none; a
        // stopped one charges only while no other loop owns the document.
        const std::string document = webStore_->fileURL().string();
        const bool mayCharge = isStarted() ? env_.accountant->mayCharge(document, this)
                                           : !env_.accountant->ownedByAnother(document, this);
        if (!mayCharge) elapsed = 0;
    }
    lastSampleAt_ = now;

    // 6-7.
    const auto usageMs = reconcileUsage(groups, generatedIDs, frontmost, elapsed, now);
    UsageSnapshot usage;
    for (const auto& [id, ms] : usageMs) usage.usageByGroupSeconds[text::nfc(id)] = ms / 1000.0;
    usage.snoozesByGroup = webStore_->loadSnoozes();

    // 8. A rule-blocked application in front; one that runs on behind
    // without a window is asked to quit again too.
    if (frontmost && frontmostIn(blockedAppBundleIDs_, *frontmost)) {
        terminateApplication(*frontmost);
        appendLog("log", kSystemGroup, "Killed blocked app: " + *frontmost);
    }
    if (!blockedAppBundleIDs_.empty()) terminateBlockedApplicationsBehind(frontmost);

    // 9-11.
    std::vector<AppLifecycleEvent> lifecycleEvents = std::move(pendingLifecycleEvents_);
    pendingLifecycleEvents_.clear();
    const bool switched = frontmost != lastFrontmost_;
    EventContext context;
    context.appName = frontApp && frontApp->localizedName ? *frontApp->localizedName : std::string();
    DispatchOutput output = dispatchEvents(groups, frontmost, usage, now, lifecycleEvents, switched, context);

    // 12. The adapter works on its own thread; its outcome is not awaited.
    // Its sweep acts on this tick's listing instead of making another.
    std::shared_ptr<const EndpointSecurityPolicyAdapter::RunningListing> running;
    if (tickListing_ ? adapterSharesWorkspace_ : sweepListsThisTick()) running = tickListing();
    adapter_->applyGroups(groups, usage, now,
                          {.calendar = env_.calendar,
                           .customBlockedBundleIDs = output.blockedBundleIDs,
                           .running = std::move(running)});
    tickListing_.reset();

    // 13-15. Timer rows.
    ActivityContext activity;
    activity.now = now;
    activity.activeTargetIDs = matchingTargetIDs(groups, frontmost);
    activity.platform = RuntimePlatform::macOS;
    const EvaluationResult result = evaluator_.evaluate(groups, usage, activity, *env_.calendar);
    std::vector<TimerOverlayRow> rows;
    for (const TimerDisplayItem& item : result.visibleTimerItems) {
        rows.push_back(TimerOverlayRow{item.groupID, item.name, std::max(0.0, item.remainingSeconds)});
    }
    for (const CustomTimerSnapshot& timer : output.timers) {
        if (timer.isPaused) continue;
        rows.push_back(TimerOverlayRow{timer.groupId + "." + timer.id, timer.displayName,
                                       std::max(0.0, timer.currentMs / 1000.0)});
    }
    overlay_->update(rows);

    // 16-17.
    for (const auto& [message, level] : output.toasts) toastOverlay_->show(message, level);
    std::map<std::string, std::vector<PanelSnapshot>> byGroup;
    for (PanelSnapshot& panel : output.panels) {
        const std::string key = panel.groupId.value_or("");
        byGroup[key].push_back(std::move(panel));
    }
    panelOverlay_->replaceAll(byGroup);

    // 18.
    lastFrontmost_ = frontmost;
}

std::set<std::string> MacEnforcementBridge::matchingTargetIDs(const std::vector<BlockGroup>& groups,
                                                              const std::optional<std::string>& frontmost) const {
    std::set<std::string> ids;
    if (!frontmost) return ids;
    for (const BlockGroup& group : groups) {
        for (const BlockTarget& target : group.targets) {
            if (targetsFrontmost(target, *frontmost)) ids.insert(target.id);
        }
    }
    return ids;
}

bool MacEnforcementBridge::targetsFrontmost(const BlockTarget& target, const std::string& frontmost) const {
    if (target.kind != BlockTarget::Kind::application) return false;
    if (target.id == frontmost) return true;
    if (frontmostNamed_ != frontmost) return false;
    const std::string id = text::nfc(target.id);
    return std::find(frontmostAlso_.begin(), frontmostAlso_.end(), id) != frontmostAlso_.end();
}

bool MacEnforcementBridge::frontmostIn(const std::set<std::string>& ids, const std::string& frontmost) const {
    if (ids.count(frontmost)) return true;
    if (frontmostNamed_ != frontmost) return false;
    for (const std::string& also : frontmostAlso_) {
        if (ids.count(also)) return true;
    }
    return false;
}

}  // namespace hushwall
