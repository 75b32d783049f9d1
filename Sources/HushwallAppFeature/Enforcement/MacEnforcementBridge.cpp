/*
 * Builds the parts of the enforcement loop, joins them through callbacks and runs them in a fixed
 * order, once per timer interval and again on refresh(). Construction fills in missing
 * surroundings, then makes the overlays, the policy adapter and the parts, each from what was made
 * before it. A tick reads the groups, the frontmost application and the usage, lets the dispatcher
 * collect the rules' answers, and passes those on to the adapter and the overlays. Within a tick
 * the document read, the instant and the listing of running applications are shared, so the order
 * of the steps matters. The page-facing calls go straight to the part that holds the state
 * concerned.
 */
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <algorithm>

#include "HushwallCore/AppGroup.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace {

constexpr const char* kStartLine = "[MacEnforcementBridge] start() called";

}  // namespace

MacEnforcementBridge::MacEnforcementBridge(std::shared_ptr<TolvaneWebStore> webStore, double sweepInterval)
    : MacEnforcementBridge(std::move(webStore), sweepInterval, Environment{}) {}

// Works in dependency order: the surroundings are completed first because everything below
// dereferences them without checks, and makeParts() comes last because the parts are built on the
// overlays and call back into the adapter.
MacEnforcementBridge::MacEnforcementBridge(std::shared_ptr<TolvaneWebStore> webStore, double sweepInterval,
                                           Environment environment)
    : webStore_(std::move(webStore)),
      env_(std::move(environment)),
      tickInterval_(sweepInterval),
      alive_(std::make_shared<MacEnforcementBridge*>(this)) {
    if (!env_.mainLoop) env_.mainLoop = &GLibMainLoop::shared();
    // The shared clock is not owned here. The empty deleter lets it sit in a shared_ptr without
    // being deleted when the last copy goes; the calendar below is wrapped the same way.
    if (!env_.clock) env_.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    if (!env_.calendar) env_.calendar = std::shared_ptr<const Calendar>(&CurrentCalendar::shared(), [](const Calendar*) {});
    if (!env_.workspace) env_.workspace = Workspace::shared();
    if (!env_.hub) env_.hub = UsageSyncHub::over(ConnectionHub::shared());
    if (!env_.accountant) env_.accountant = UsageAccountant::shared();
    if (!env_.makeRuleRuntime) {
        env_.makeRuleRuntime = [] { return std::make_unique<CustomJavaScriptPolicyRuntime>(); };
    }
    // Must follow the defaults for loop and clock, since both are dereferenced here.
    if (!env_.overlays) env_.overlays = OverlayServices::headless(*env_.mainLoop, *env_.clock);

    overlay_ = std::make_unique<TimerOverlayPanelController>(*env_.overlays);
    toastOverlay_ = std::make_unique<ToastOverlayPanelController>(*env_.overlays);
    panelOverlay_ = std::make_unique<PanelOverlayPanelController>(*env_.overlays);

    EndpointSecurityPolicyAdapter::Environment adapterEnvironment = env_.adapterEnvironment;
    // Filled in before the comparison below, so an adapter given no workspace of its own counts as
    // sharing the bridge's.
    if (!adapterEnvironment.workspace) adapterEnvironment.workspace = env_.workspace;
    // Compares the pointers, not the contents. An adapter with a different workspace must not act
    // on this bridge's listing, so listingForSweep() then gives it none.
    adapterSharesWorkspace_ = adapterEnvironment.workspace == env_.workspace;
    GuardPolicyStore store(env_.policyFile ? *env_.policyFile : GuardPolicyStore::defaultURL());
    adapter_ = std::make_unique<EndpointSecurityPolicyAdapter>(
        std::move(store),
        EndpointSecurityPolicyAdapter::Options{.defaultMode = MacEnforcementMode::forceTerminate,
                                               .runTerminationSweep = true},
        std::move(adapterEnvironment));
    makeParts();
}

// Makes the parts in the order in which they need each other. The header declares them in the same
// order, so they are destroyed in reverse and the dispatcher is gone before the rules, log,
// events, intents and panels it was built on.
void MacEnforcementBridge::makeParts() {
    Workspace& workspace = *env_.workspace;
    MainLoop& loop = *env_.mainLoop;
    const Clock& clock = *env_.clock;
    log_ = std::make_unique<RuleLog>(clock);
    rules_ = std::make_unique<RuleHost>(*webStore_, *log_, env_.makeRuleRuntime, *toastOverlay_, *panelOverlay_);
    // The callback asks the adapter, so adapter_ has to exist before any tick runs; the
    // constructor makes it before calling makeParts().
    events_ = std::make_unique<RuleEventStream>(workspace, loop, clock, [this] { return sweepListsThisTick(); });
    // The parts that send single events reach the dispatcher, made last.
    intents_ = std::make_unique<RuleIntents>(
        workspace, loop, *log_, *events_, env_.localFilesDirectory,
        [this](const std::string& groupID, const std::map<std::string, std::string>& reply) {
            dispatcher_->fireLocalFileEvent(groupID, reply);
        });
    panels_ = std::make_unique<OverlayPanels>(
        *panelOverlay_, loop, clock, [this](const std::string& groupID, const std::map<std::string, std::string>& data) {
            dispatcher_->firePanelEvent(groupID, data);
        });
    dispatcher_ = std::make_unique<RuleDispatcher>(RuleDispatcher::Parts{.store = *webStore_,
                                                                         .workspace = workspace,
                                                                         .calendar = *env_.calendar,
                                                                         .clock = clock,
                                                                         .rules = *rules_,
                                                                         .log = *log_,
                                                                         .events = *events_,
                                                                         .intents = *intents_,
                                                                         .panels = *panels_,
                                                                         .toasts = *toastOverlay_});
    usage_ = std::make_unique<UsageReconciler>(*webStore_, *env_.hub, *env_.accountant, *env_.calendar, tickInterval_);
}

// The parts remove the observers and give the document up as they go.
MacEnforcementBridge::~MacEnforcementBridge() {
    // Expires the weak pointers before any member is destroyed, so a task already posted to the
    // loop finds no bridge and does nothing.
    alive_.reset();
    if (timer_ != 0) env_.mainLoop->cancel(timer_);
}

// ---- lifecycle ----

void MacEnforcementBridge::start() {
    // A timer id of 0 means stopped. A second start() returns here, so there is never more than
    // one repeating timer.
    if (timer_ != 0) return;
    Log::line(kStartLine);
    const std::string identifier = AppGroup::identifier();
    auto container = AppGroup::containerURL(identifier);
    Log::line(std::string("[MacEnforcementBridge] AppGroup.containerURL = ") +
              (container ? container->string() : std::string("nil")));
    Log::line("[MacEnforcementBridge] AppGroup.baseDirectory = " + AppGroup::baseDirectory(identifier).string());
    // Comes before the first tick, which reads the groups from this store.
    webStore_->seedIfNeeded();
    usage_->startSampling(env_.clock->now());
    auto front = env_.workspace->frontmostApplication();
    // Takes the application now in front as the starting point, or none if there is no frontmost
    // application or it has no bundle identifier.
    events_->start(front ? front->bundleIdentifier : std::nullopt);
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    panelOverlay_->setEventHandler([weak](const std::string& groupID, const std::string& panelID,
                                          const std::string& controlID, const std::string& eventName,
                                          const std::string& value, const std::string& valuesJSON) {
        if (auto self = weak.lock()) {
            (*self)->handlePanelEvent(groupID, panelID, controlID, eventName, value, valuesJSON);
        }
    });
    // The first tick runs at once instead of one interval later. timer_ is still 0 here, so
    // isStarted() is false and the time for this tick is charged as for a stopped loop.
    tick();
    MainLoop* loop = env_.mainLoop;
    // The timer only posts the tick. The weak pointer is locked when the posted task runs, so a
    // bridge destroyed between the two is skipped.
    timer_ = loop->addRepeating(tickInterval_, [weak, loop] {
        loop->post([weak] {
            if (auto self = weak.lock()) (*self)->tick();
        });
    });
}

// Can be called on a loop that isn't running. The parts are kept, so the rule log stays readable
// and start() can be called again.
void MacEnforcementBridge::stop() {
    if (timer_ != 0) {
        env_.mainLoop->cancel(timer_);
        // Lets start() pass its guard again and makes isStarted() false.
        timer_ = 0;
    }
    usage_->stopSampling();
    overlay_->hide();
    toastOverlay_->teardown();
    panelOverlay_->teardown();
    events_->stop();
}

void MacEnforcementBridge::refresh() { tick(); }

// ---- the tick ----

void MacEnforcementBridge::tick() {
    // Used when the store has no imported groups: the tick then runs all its steps on empty
    // collections. They are static so that references to them stay valid.
    static const std::vector<BlockGroup> noGroups;
    static const std::set<std::string> noIDs;
    // One read of the document serves the whole tick.
    TolvaneWebStore::ReadScope readOnce(*webStore_);
    // Panel events held back earlier go out before this tick's own events reach the rules.
    panels_->sendHeldEvents();
    // One instant serves usage, rules, policy and timers, so they agree on which groups are active
    // even if a boundary passes during the tick.
    const Instant now = env_.clock->now();
    // Must live to the end of the tick, because groups refers into it.
    const auto imported = webStore_->importedGroups();
    const std::vector<BlockGroup>& groups = imported ? imported->groups : noGroups;
    // Has to come before frontmost() is read on the next line; the reference obtained there is
    // used by the later steps.
    events_->beginTick(FrontmostApplication(env_.workspace->frontmostApplication()));
    const FrontmostApplication& frontmost = events_->frontmost();
    const double elapsed = usage_->elapsedSeconds(now, isStarted() ? UsageReconciler::Charging::asStartedLoop
                                                                    : UsageReconciler::Charging::asStoppedLoop);
    const UsageSnapshot usage =
        usage_->reconcile(groups, imported ? imported->generatedGroupIDs : noIDs, frontmost, elapsed, now);
    // Runs before dispatchTick(), so it works from the blocked set as it was before this tick's
    // rule events.
    intents_->terminateBlockedApplications(frontmost);
    RuleDispatcher::DispatchOutput answers = dispatcher_->dispatchTick(groups, usage, now);
    // Only the set of blocked identifiers is moved out; the timers, toasts and panels in the
    // answers are still intact for the steps below.
    applyPolicy(groups, usage, now, std::move(answers.blockedBundleIDs));
    showTimers(groups, usage, now, answers.timers);
    showToasts(answers.toasts);
    panels_->showTickPanels(std::move(answers.panels));
    // Comes last because showTimers() still reads the tick's frontmost application.
    events_->endTick();
}

void MacEnforcementBridge::applyPolicy(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage, Instant now,
                                       std::set<std::string> ruleBlocked) {
    // The adapter works on its own thread; its outcome is not awaited.
    adapter_->applyGroups(groups, usage, now,
                          {.calendar = env_.calendar,
                           .customBlockedBundleIDs = std::move(ruleBlocked),
                           .running = listingForSweep()});
    // The adapter was handed its own shared pointer, so giving up the bridge's reference doesn't
    // take the listing away from a sweep still using it.
    events_->dropTickListing();
}

// If the rules already caused a listing this tick, it is passed on whenever the workspace is the
// same. If not, one is requested only when the sweep will read it. Otherwise the result is null.
std::shared_ptr<const MacEnforcementBridge::RunningListing> MacEnforcementBridge::listingForSweep() {
    const bool share = events_->hasTickListing() ? adapterSharesWorkspace_ : sweepListsThisTick();
    return share ? events_->tickListing() : nullptr;
}

bool MacEnforcementBridge::sweepListsThisTick() const {
    return adapterSharesWorkspace_ && adapter_->sweepReadsRunningApplications();
}

// Puts the timers of the policy evaluation first and the rules' own timers after them, and leaves
// out paused rule timers. Remaining times below zero are shown as 0.
void MacEnforcementBridge::showTimers(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage, Instant now,
                                      const std::vector<CustomTimerSnapshot>& ruleTimers) {
    ActivityContext activity;
    activity.now = now;
    activity.activeTargetIDs = events_->frontmost().matchingTargetIDs(groups);
    activity.platform = RuntimePlatform::macOS;
    const EvaluationResult result = evaluator_.evaluate(groups, usage, activity, *env_.calendar);
    std::vector<TimerOverlayRow> rows;
    for (const TimerDisplayItem& item : result.visibleTimerItems) {
        rows.push_back(TimerOverlayRow{item.groupID, item.name, std::max(0.0, item.remainingSeconds)});
    }
    for (const CustomTimerSnapshot& timer : ruleTimers) {
        if (timer.isPaused) continue;
        // The group prefix keeps equal timer ids of two groups apart. Timer "t" of group "g1" with
        // 1500 ms left becomes row "g1.t" with 1.5 seconds.
        rows.push_back(TimerOverlayRow{timer.groupId + "." + timer.id, timer.displayName,
                                       std::max(0.0, timer.currentMs / 1000.0)});
    }
    // Receives the complete list on each tick, even an empty one, so rows that are no longer
    // wanted are simply absent.
    overlay_->update(rows);
}

void MacEnforcementBridge::showToasts(const std::vector<std::pair<std::string, std::string>>& toasts) {
    for (const auto& [message, level] : toasts) toastOverlay_->show(message, level);
}

// ---- page-facing calls ----

void MacEnforcementBridge::fireSnoozePress(const std::string& groupID) { dispatcher_->fireSnoozePress(groupID); }

void MacEnforcementBridge::firePanelEvent(const std::string& groupID, const std::map<std::string, std::string>& data) {
    dispatcher_->firePanelEvent(groupID, data);
}

void MacEnforcementBridge::fireLocalFileEvent(const std::string& groupID,
                                              const std::map<std::string, std::string>& data) {
    dispatcher_->fireLocalFileEvent(groupID, data);
}

std::optional<std::string> MacEnforcementBridge::drainLogJSON() { return log_->drainJSON(); }

void MacEnforcementBridge::cleanRule(const std::string& groupID) { rules_->cleanRule(groupID); }

void MacEnforcementBridge::buildRule(const std::string& groupID) { rules_->buildRule(groupID); }

// Cleaning comes first so that the build starts the rule afresh, including one that was paused.
void MacEnforcementBridge::runRule(const std::string& groupID) {
    cleanRule(groupID);
    buildRule(groupID);
}

void MacEnforcementBridge::purgeGroup(const std::string& groupID) {
    const auto imported = webStore_->importedGroups();
    // Points into imported, which therefore has to stay alive until the name is copied.
    const BlockGroup* group = RuleHost::findGroup(imported, groupID);
    const std::optional<std::string> name = group ? std::optional<std::string>(group->name) : std::nullopt;
    cleanRule(groupID);
    // Matches the id as well as the name, since an entry may carry either. If the group is no
    // longer in the document, only the id can match.
    log_->removeIf([&](const RuleLogEntry& entry) { return entry.group == groupID || (name && entry.group == *name); });
}

void MacEnforcementBridge::showSystemPanel(const std::string& json) { panels_->showSystemPanel(json); }

void MacEnforcementBridge::dismissSystemPanel(const std::string& id) { panels_->dismissSystemPanel(id); }

std::optional<std::string> MacEnforcementBridge::drainSystemPanelEventsJSON() {
    return panels_->drainSystemPanelEventsJSON();
}

std::vector<std::map<std::string, std::string>> MacEnforcementBridge::takeSystemPanelEvents() {
    return panels_->takeSystemPanelEvents();
}

void MacEnforcementBridge::handlePanelEvent(const std::string& groupID, const std::string& panelID,
                                            const std::string& controlID, const std::string& eventName,
                                            const std::string& value, const std::string& valuesJSON) {
    panels_->handle(groupID, panelID, controlID, eventName, value, valuesJSON);
}

}  // namespace hushwall
