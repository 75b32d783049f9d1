// The loop's rule side: workspace events, dispatch to the rules, their
// intents, the rule log and the panels.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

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

// Group label for log entries that belong to no block group. reconcileRuleRuntime() spares these
// when it removes entries of vanished groups.
constexpr const char* kSystemGroup = "system";
// Most entries the rule log keeps; appendLog() drops the oldest beyond it.
constexpr size_t kRuleLogLimit = 200;
// Shortest time between two events of the same panel control that go straight to the rule. Clicks
// are exempt.
constexpr double kPanelThrottleSeconds = 0.1;

using Lifecycle = MacEnforcementBridge::AppLifecycleEvent;

// Gives the event type under which a rule receives a lifecycle change. Hiding and unhiding an
// application are reported as minimize and unminimize. There is no default case, so a compiler can
// warn when a new kind is left out.
std::string_view eventType(Lifecycle::Kind kind) {
    switch (kind) {
        case Lifecycle::Kind::launched: return "openAppEvent";
        case Lifecycle::Kind::terminated: return "closeAppEvent";
        case Lifecycle::Kind::activated: return "focusEvent";
        case Lifecycle::Kind::deactivated: return "unfocusEvent";
        case Lifecycle::Kind::hidden: return "minimizeEvent";
        case Lifecycle::Kind::unhidden: return "unminimizeEvent";
    }
    return "";
}

// Gives the "reason" of the appChangedEvent that accompanies each lifecycle event. Keep it in step
// with eventType(), so both events of a pair describe the same change.
std::string_view changeReason(Lifecycle::Kind kind) {
    switch (kind) {
        case Lifecycle::Kind::launched: return "open";
        case Lifecycle::Kind::terminated: return "close";
        case Lifecycle::Kind::activated: return "focus";
        case Lifecycle::Kind::deactivated: return "unfocus";
        case Lifecycle::Kind::hidden: return "minimize";
        case Lifecycle::Kind::unhidden: return "unminimize";
    }
    return "";
}

// Translates the platform's notification into the kind that is queued. The final return only
// serves values outside the enumeration.
Lifecycle::Kind lifecycleKind(WorkspaceNotification notification) {
    switch (notification) {
        case WorkspaceNotification::didLaunchApplication: return Lifecycle::Kind::launched;
        case WorkspaceNotification::didTerminateApplication: return Lifecycle::Kind::terminated;
        case WorkspaceNotification::didActivateApplication: return Lifecycle::Kind::activated;
        case WorkspaceNotification::didDeactivateApplication: return Lifecycle::Kind::deactivated;
        case WorkspaceNotification::didHideApplication: return Lifecycle::Kind::hidden;
        case WorkspaceNotification::didUnhideApplication: return Lifecycle::Kind::unhidden;
    }
    return Lifecycle::Kind::launched;
}

// Treats present but empty text like missing text.
bool usable(const std::optional<std::string>& text) { return text && !text->empty(); }

// Formats without regard to the locale. The longest int64_t, the minimum value, takes 20
// characters, so the buffer suffices and the conversion can't fail. to_chars writes no terminator,
// hence the end pointer.
std::string decimal(int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The fallback applies only when the key is missing; an empty value is returned as it is.
std::string metadataValue(const PolicyDecision& decision, const std::string& key, const std::string& fallback) {
    auto it = decision.metadata.find(key);
    return it == decision.metadata.end() ? fallback : it->second;
}

// Returns a pointer into imported, so the caller must keep that object alive while using the
// group. Null means nothing was imported or the id is unknown.
const BlockGroup* findGroup(const TolvaneWebStore::ImportedGroups& imported, const std::string& id) {
    if (!imported) return nullptr;
    for (const BlockGroup& group : imported->groups) {
        if (group.id == id) return &group;
    }
    return nullptr;
}

// Keeps the termination paths from ending this program itself. The list of processes is checked
// too, because the own process may be there instead of being the main one.
bool isThisProcess(const RunningApplication& app) {
    const pid_t self = getpid();
    if (app.processIdentifier == self) return true;
    return std::any_of(app.processes.begin(), app.processes.end(),
                       [self](const ProcessHandle& p) { return p.pid == self; });
}

}  // namespace

// ---- events ----

void MacEnforcementBridge::registerWorkspaceObservers() {
    // The observer captures only weak and loop, so it doesn't keep the bridge alive, and it
    // changes bridge state solely through posted tasks.
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    MainLoop* loop = env_.mainLoop;
    workspaceObservers_.push_back(
        env_.workspace->addObserver([weak, loop](WorkspaceNotification notification, const RunningApplication& app) {
            // Any change in the workspace makes the next tick list the applications again.
            loop->post([weak] {
                if (auto self = weak.lock()) (*self)->runningAppsCache_.reset();
            });
            // The filters start after the cache reset has been posted, so a change that rules
            // never hear of still makes the next list fresh.
            if (!app.bundleIdentifier) return;
            if (MacProcessTerminator::isBrowserBundleIdentifier(app.bundleIdentifier)) return;
            const auto kind = lifecycleKind(notification);
            // Background helpers come and go without an event. The other kinds are passed on
            // without this check.
            if ((kind == Lifecycle::Kind::launched || kind == Lifecycle::Kind::terminated) && !app.isRegular) return;
            // The event is copied into the task, because app is a reference that need not outlive
            // this call. Queued events wait for the next tick in the order they arrived.
            loop->post([weak, event = Lifecycle{kind, *app.bundleIdentifier}] {
                if (auto self = weak.lock()) (*self)->pendingLifecycleEvents_.push_back(event);
            });
        }));
}

// Also drops the queued events and the cached list: without observers nothing would keep them up
// to date, and a later start must not replay old changes.
void MacEnforcementBridge::unregisterWorkspaceObservers() {
    for (Workspace::ObserverToken token : workspaceObservers_) env_.workspace->removeObserver(token);
    workspaceObservers_.clear();
    pendingLifecycleEvents_.clear();
    runningAppsCache_.reset();
}

bool MacEnforcementBridge::sweepListsThisTick() const {
    return adapterSharesWorkspace_ && adapter_->sweepReadsRunningApplications();
}

// Lists the applications on first use and returns the same listing until tickListing_ is reset, so
// the rule events and the termination of blocked applications see the same state.
const std::shared_ptr<const EndpointSecurityPolicyAdapter::RunningListing>& MacEnforcementBridge::tickListing() {
    if (!tickListing_) {
        auto listing = std::make_shared<EndpointSecurityPolicyAdapter::RunningListing>();
        listing->applications = env_.workspace->runningApplications();
        // The steady clock lets the listing's age be measured even if the wall clock is set in
        // between.
        listing->takenAt = std::chrono::steady_clock::now();
        // From here on the listing is reached only through a pointer to const, so it can be shared
        // without being changed.
        tickListing_ = std::move(listing);
    }
    return tickListing_;
}

const std::string& MacEnforcementBridge::tickRunningAppsJSON() {
    // Without observers nothing says when the list changes; a listing made
    // for the sweep anyway is used as it is.
    if (workspaceObservers_.empty() || !runningAppsCache_ || runningAppsCacheUses_ >= kRunningAppsReuseTicks ||
        sweepListsThisTick()) {
        // Made from the tick's listing rather than a new query, so the text matches what the other
        // steps of the tick act on.
        runningAppsCache_ = runningAppsJSON(tickListing()->applications);
        runningAppsCacheUses_ = 0;
    }
    // Counts the tick that built the text as well. If the limit were 3, the text would serve the
    // building call and two more, and the fourth would build it again. The returned reference
    // lasts only until the cache is reset or rebuilt.
    ++runningAppsCacheUses_;
    return *runningAppsCache_;
}

// Puts the tick event first, then two events per lifecycle change in arrival order, then two for a
// switch. With one launch and a switch the rule gets tickEvent, openAppEvent, appChangedEvent,
// switchAppEvent and appChangedEvent.
std::vector<CustomRuleEvent> MacEnforcementBridge::buildEventsForGroup(
    const BlockGroup& group, const std::optional<std::string>& frontmost,
    const std::vector<AppLifecycleEvent>& lifecycleEvents, bool switched, const EventContext& context) const {
    std::vector<CustomRuleEvent> events;
    events.push_back(makeEvent("tickEvent", group, frontmost, {{"intervalMs", "1000"}}, context));
    for (const AppLifecycleEvent& lifecycle : lifecycleEvents) {
        events.push_back(makeEvent(std::string(eventType(lifecycle.kind)), group, frontmost,
                                   {{"bundleId", lifecycle.bundleID}}, context));
        events.push_back(makeEvent("appChangedEvent", group, frontmost,
                                   {{"reason", std::string(changeReason(lifecycle.kind))},
                                    {"bundleId", lifecycle.bundleID}},
                                   context));
    }
    // A switch is reported only when both sides are known, since both optionals are dereferenced
    // below. lastFrontmost_ must therefore still hold the previous application here.
    if (switched && lastFrontmost_ && frontmost) {
        events.push_back(makeEvent("switchAppEvent", group, frontmost,
                                   {{"previousAppId", *lastFrontmost_}, {"currentAppId", *frontmost}}, context));
        events.push_back(makeEvent("appChangedEvent", group, frontmost,
                                   {{"reason", "switch"}, {"previousAppId", *lastFrontmost_}, {"currentAppId", *frontmost}},
                                   context));
    }
    return events;
}

// The url, hostname, target and appId describe the frontmost application, even for a lifecycle
// event about another one; that one is named by "bundleId" in data.
CustomRuleEvent MacEnforcementBridge::makeEvent(const std::string& type, const BlockGroup& group,
                                                const std::optional<std::string>& frontmost,
                                                std::map<std::string, std::string> data,
                                                const EventContext& context) const {
    std::string url;
    std::string hostname;
    std::optional<BlockTarget> target;
    if (frontmost) {
        url = "app://" + *frontmost;
        hostname = *frontmost;
        // The first matching target in the group's order wins. Without a match the event carries
        // no target.
        for (const BlockTarget& t : group.targets) {
            if (targetsFrontmost(t, *frontmost)) {
                target = t;
                break;
            }
        }
    }
    // Written after the caller's data, so these keys replace entries of the same name that came
    // from a panel or a local-file reply.
    data["appId"] = frontmost.value_or("");
    data["appName"] = context.appName;
    data["isBrowser"] = "false";
    data["groupName"] = group.name;
    data["allApps"] = context.allApps;
    return CustomRuleEvent(type, group.id, std::move(target), env_.clock->now(), std::move(url), std::move(hostname),
                           std::move(data));
}

// Queries the workspace anew on each call. Events fired outside a tick use it, so they neither
// read nor change the cached text.
std::string MacEnforcementBridge::runningAppsJSON() const { return runningAppsJSON(env_.workspace->runningApplications()); }

// Lists regular applications that have a bundle identifier and are not browsers, in the order the
// workspace gives them.
std::string MacEnforcementBridge::runningAppsJSON(const std::vector<RunningApplication>& running) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const RunningApplication& app : running) {
        if (!app.isRegular || !app.bundleIdentifier) continue;
        if (MacProcessTerminator::isBrowserBundleIdentifier(app.bundleIdentifier)) continue;
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = *app.bundleIdentifier;
        // An application without a localized name appears under its identifier.
        entry["name"] = app.localizedName.value_or(*app.bundleIdentifier);
        entry["isBrowser"] = false;
        list.push_back(std::move(entry));
    }
    try {
        return json::encodeCompact(list);
    } catch (const std::exception&) {
        // If encoding throws, rules still receive a valid, empty JSON array.
        return "[]";
    }
}

void MacEnforcementBridge::fireSnoozePress(const std::string& groupID) {
    // Drops the fraction of a millisecond, so 1234.9 is sent as "1234". The saturating conversion
    // keeps a value beyond the int64_t range from overflowing.
    const double ms = std::floor(env_.clock->now().epochMilliseconds());
    fireSingleEvent(groupID, "snoozePress", {{"triggeredAt", decimal(json::saturatingInt64(ms))}});
}

void MacEnforcementBridge::firePanelEvent(const std::string& groupID, const std::map<std::string, std::string>& data) {
    fireSingleEvent(groupID, "panelEvent", data);
}

void MacEnforcementBridge::fireLocalFileEvent(const std::string& groupID,
                                              const std::map<std::string, std::string>& data) {
    fireSingleEvent(groupID, "localFileEvent", data);
}

// Sends one event outside the tick's round of events. It looks the group up by id in the current
// document and does nothing if the id is unknown. Unlike dispatchEvents(), it doesn't ask whether
// the group is enabled, active or snoozed.
void MacEnforcementBridge::fireSingleEvent(const std::string& groupID, const std::string& type,
                                           std::map<std::string, std::string> data) {
    const auto imported = webStore_->importedGroups();
    const BlockGroup* group = findGroup(imported, groupID);
    if (!group) return;
    // Read now rather than taken from the last tick, as the frontmost application may have changed
    // since.
    const auto frontApp = env_.workspace->frontmostApplication();
    const std::optional<std::string> frontmost = frontApp ? frontApp->bundleIdentifier : std::nullopt;
    EventContext context;
    context.appName = frontApp && frontApp->localizedName ? *frontApp->localizedName : std::string();
    context.allApps = runningAppsJSON();
    dispatchSingleEvent(makeEvent(type, *group, frontmost, std::move(data), context), *group, frontmost);
}

// ---- dispatch ----

MacEnforcementBridge::DispatchOutput MacEnforcementBridge::dispatchEvents(
    const std::vector<BlockGroup>& groups, const std::optional<std::string>& frontmost, const UsageSnapshot& usage,
    Instant now, const std::vector<AppLifecycleEvent>& lifecycleEvents, bool switched, const EventContext& shared) {
    // These pointers refer into groups, which must not change during the dispatch. ruleGroups
    // holds copies, because reconcileRuleRuntime() takes a vector of groups.
    std::vector<const BlockGroup*> enabled;
    std::vector<BlockGroup> ruleGroups;
    for (const BlockGroup& group : groups) {
        if (!group.enabled) continue;
        enabled.push_back(&group);
        if (!group.customRuleSource.empty()) ruleGroups.push_back(group);
    }
    // Loaded rules are brought in line with the document before any event is sent. If the runtime
    // can't be made, events are still logged but no rule runs.
    if (!ruleGroups.empty()) {
        if (ensureRuntime()) reconcileRuleRuntime(ruleGroups);
    } else if (!loadedRuleSources_.empty()) {
        // No enabled group has a rule any more, so those still loaded are taken out.
        unloadAllRules();
    }

    // Collected over all groups and compared only at the end, so the order of the groups doesn't
    // affect which applications are blocked.
    std::set<std::string> shielded;
    std::set<std::string> allowed;
    DispatchOutput output;
    EventContext context = shared;
    bool listed = false;
    for (const BlockGroup* groupPtr : enabled) {
        const BlockGroup& group = *groupPtr;
        // Groups outside their active time and groups being snoozed get no events at all. If that
        // holds for every group, the running applications aren't listed either.
        if (!group.isActive(now, *env_.calendar)) continue;
        const SnoozeState* snooze = findByText(usage.snoozesByGroup, group.id);
        if (snooze && snooze->phase(now) == SnoozePhase::active) continue;
        // The running applications are listed at most once per tick, for the
        // first group that gets events.
        if (!listed) {
            context.allApps = tickRunningAppsJSON();
            listed = true;
        }
        const bool hasRule = !group.customRuleSource.empty();
        for (const CustomRuleEvent& event : buildEventsForGroup(group, frontmost, lifecycleEvents, switched, context)) {
            // Tick events are left out of the log: they occur on every tick for each group and
            // would soon push everything else past the entry limit.
            if (event.type != "tickEvent") {
                const auto app = event.data.find("appId");
                appendLog("log", group.name,
                          "event fired: " + event.type + " | target: " +
                              (event.target ? event.target->displayName : std::string("none")) +
                              " | app: " + (app == event.data.end() ? std::string() : app->second) +
                              " | url: " + (event.url.empty() ? std::string("\u2014") : event.url));
            }
            // Checked for each event, because noteRuleCall() may pause the rule partway through
            // the loop. The group's remaining events are then logged but no longer dispatched.
            if (!hasRule || !ruleRuntime_ || pausedRuleSources_.count(group.id)) continue;
            auto answer = dispatchToRule(event, group);
            // dispatchToRule() has already logged the failure; the next event is still tried.
            if (!answer) continue;
            for (const PolicyDecision& decision : answer->decisions) {
                switch (decision.action) {
                    case PolicyAction::shield:
                    case PolicyAction::allow: {
                        auto& into = decision.action == PolicyAction::shield ? shielded : allowed;
                        // A decision without targets means the frontmost application. If there is
                        // none either, nothing is inserted.
                        if (decision.targetIDs.empty() && frontmost) {
                            into.insert(*frontmost);
                        } else {
                            into.insert(decision.targetIDs.begin(), decision.targetIDs.end());
                        }
                        break;
                    }
                    case PolicyAction::log: {
                        const std::string level = metadataValue(decision, "level", "log");
                        const std::string surface = metadataValue(decision, "surface", "all");
                        appendLog(level, group.name, decision.reason);
                        // Without a "surface" the value is "all", so the message also becomes a
                        // toast. With a surface other than these three it goes to the log alone.
                        if (surface == "popup" || surface == "screen" || surface == "all") {
                            output.toasts.emplace_back("[" + group.name + "] " + decision.reason, level);
                        }
                        break;
                    }
                    default:
                        break;
                }
            }
            // Only the tick event's timers and panels are taken, so a group that receives several
            // events in one tick contributes them once.
            if (event.type == "tickEvent") {
                output.timers.insert(output.timers.end(), answer->timers.begin(), answer->timers.end());
                output.panels.insert(output.panels.end(), answer->panels.begin(), answer->panels.end());
            }
            // Intents are carried out after each event instead of being collected, so a later
            // event in the same tick already finds their effect.
            processWindowIntents(answer->intents, frontmost);
        }
    }
    // An allow from any group outweighs a shield from any other. If one group shields "a" and "b"
    // and another allows "b", only "a" is blocked.
    for (const std::string& id : shielded) {
        if (!allowed.count(id)) output.blockedBundleIDs.insert(id);
    }
    return output;
}

// Acts on the rule's answer at once, since no tick is waiting to collect it: toasts are shown and
// applications ended directly.
void MacEnforcementBridge::dispatchSingleEvent(const CustomRuleEvent& event, const BlockGroup& group,
                                               const std::optional<std::string>& frontmost) {
    appendLog("log", group.name,
              "event fired: " + event.type + " | target: " +
                  (event.target ? event.target->displayName : std::string("none")) +
                  " | url: " + (event.url.empty() ? std::string("\u2014") : event.url));
    if (group.customRuleSource.empty()) return;
    if (!ensureRuntime()) return;
    // An event can arrive before the first tick has loaded the rule, so it is built here on
    // demand.
    if (!loadedRuleSources_.count(group.id)) buildRule(group.id);
    // Comes after the build, because a build stopped by the time limit can itself lead to a pause.
    if (pausedRuleSources_.count(group.id)) return;
    auto answer = dispatchToRule(event, group);
    if (!answer) return;
    for (const PolicyDecision& decision : answer->decisions) {
        // Here a shield ends the frontmost application, whatever targets the decision lists. An
        // allow has no effect on this path.
        if (decision.action == PolicyAction::shield) {
            if (frontmost) terminateApplication(*frontmost);
        } else if (decision.action == PolicyAction::log) {
            const std::string level = metadataValue(decision, "level", "log");
            const std::string surface = metadataValue(decision, "surface", "all");
            appendLog(level, group.name, decision.reason);
            if (surface == "popup" || surface == "screen" || surface == "all") {
                toastOverlay_->show("[" + group.name + "] " + decision.reason, level);
            }
        }
    }
    processWindowIntents(answer->intents, frontmost);
    // May be put off to a later task if a panel control is emitting right now; see updatePanels().
    updatePanels(std::move(answer->panels), group.id);
}

// Calls the runtime and turns each exception into a log entry and an empty result. Callers must
// have made sure that ruleRuntime_ exists. Each outcome is reported to noteRuleCall(), which
// counts the time-limit stops.
std::optional<DispatchResult> MacEnforcementBridge::dispatchToRule(const CustomRuleEvent& event,
                                                                   const BlockGroup& group) {
    try {
        DispatchResult result = ruleRuntime_->dispatch(event);
        noteRuleCall(group, false);
        return result;
    } catch (const CustomJavaScriptPolicyRuntimeError& e) {
        appendLog("error", group.name, std::string("dispatch failed: ") + e.what());
        // Only this error type can tell a time-limit stop from other failures, so it has to be
        // caught before std::exception.
        noteRuleCall(group, e.stoppedByTimeLimit());
    } catch (const std::exception& e) {
        appendLog("error", group.name, std::string("dispatch failed: ") + e.what());
        // An ordinary script error ends a run of time-limit stops just as a success does.
        noteRuleCall(group, false);
    }
    return std::nullopt;
}

// Counts consecutive time-limit stops per group and returns true only when this call pauses the
// rule. With a limit of 3, two stops in a row return false and the third pauses; any other outcome
// in between starts the count again.
bool MacEnforcementBridge::noteRuleCall(const BlockGroup& group, bool stoppedByTimeLimit) {
    if (!stoppedByTimeLimit) {
        timeLimitStops_.erase(group.id);
        return false;
    }
    // A group without an entry starts at 0, so its first stop counts as 1.
    if (++timeLimitStops_[group.id] < kTimeLimitStopsBeforePause) return false;
    // The rule keeps the main thread for a whole time limit on every call:
    // take it out until its source changes or the page runs it again.
    timeLimitStops_.erase(group.id);
    if (ruleRuntime_) ruleRuntime_->unload(group.id);
    // A group's rule is recorded as loaded or as paused, not both, so it leaves this map before
    // entering the other.
    loadedRuleSources_.erase(group.id);
    // Keeps the source that was paused, so that buildRule() can tell an edited rule from the same
    // one.
    pausedRuleSources_[group.id] = group.customRuleSource;
    appendLog("error", group.name, kRulePausedMessage);
    toastOverlay_->show("[" + group.name + "] " + kRulePausedMessage, "error");
    return true;
}

// ---- intents ----

void MacEnforcementBridge::processWindowIntents(const std::vector<WindowIntent>& intents,
                                                const std::optional<std::string>& frontmost) {
    for (const WindowIntent& intent : intents) {
        if (intent.kind == "localFile") {
            processLocalFileIntent(intent);
            continue;
        }
        // Intents that name a browser are not usable as targets: closing, blocking or opening
        // browsers is not done here.
        const bool targetOk = usable(intent.target) && !MacProcessTerminator::isBrowserBundleIdentifier(intent.target);
        // Without a usable target, close falls back to the frontmost application, unless that is a
        // browser.
        if (intent.action == "close") {
            if (targetOk) {
                terminateApplication(*intent.target);
            } else if (frontmost && !MacProcessTerminator::isBrowserBundleIdentifier(frontmost)) {
                terminateApplication(*frontmost);
            }
        } else if (intent.action == "blockApp") {
            if (!targetOk) continue;
            // Remembered beyond this call, so terminateBlockedApplicationsBehind() also ends the
            // application if it is launched again later.
            blockedAppBundleIDs_.insert(*intent.target);
            terminateApplication(*intent.target);
            appendLog("log", kSystemGroup, "App blocked: " + *intent.target);
        } else if (intent.action == "unblockApp") {
            // Asks only for a non-empty target, as removing an identifier from the set ends or
            // opens nothing.
            if (!usable(intent.target)) continue;
            blockedAppBundleIDs_.erase(*intent.target);
            appendLog("log", kSystemGroup, "App unblocked: " + *intent.target);
        } else if (intent.action == "openApp") {
            if (!targetOk) continue;
            // An application the workspace can't locate is skipped, so no "App opened" entry is
            // written for it.
            if (!env_.workspace->urlForApplication(*intent.target)) continue;
            env_.workspace->openApplication(*intent.target);
            appendLog("log", kSystemGroup, "App opened: " + *intent.target);
        }
    }
}

void MacEnforcementBridge::processLocalFileIntent(const WindowIntent& intent) {
    // Both ids are needed to send the reply back: the group selects the rule and the request id
    // identifies the request.
    if (!usable(intent.groupId) || !usable(intent.requestId)) return;
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    // The broker is taken now so that a request still runs if the bridge
    // goes away before the task; only its reply is then dropped.
    env_.mainLoop->post([weak, broker = localFileBroker(), action = intent.action, path = intent.path.value_or(""),
                         text = intent.text, requestID = *intent.requestId, groupID = *intent.groupId] {
        if (!broker) return;
        // Runs as its own task, so the file work doesn't happen inside the rule's dispatch, and
        // the reply reaches the rule as a separate event.
        LocalFileBroker::Reply reply = broker->handle(action, path, text, requestID);
        if (auto self = weak.lock()) (*self)->fireLocalFileEvent(groupID, reply);
    });
}

// Made on the first request and then reused. Without a base folder the result is null, nothing is
// stored, and the next request tries again. Tasks already posted share ownership of the broker.
std::shared_ptr<LocalFileBroker> MacEnforcementBridge::localFileBroker() {
    if (!localFileBroker_) {
        auto base = env_.localFilesDirectory ? env_.localFilesDirectory : LocalFileBroker::defaultBaseURL();
        if (!base) return nullptr;
        localFileBroker_ = std::make_shared<LocalFileBroker>(*base);
    }
    return localFileBroker_;
}

// Ends each running instance with this identifier, but never a browser and never this program.
void MacEnforcementBridge::terminateApplication(const std::string& bundleIdentifier) {
    if (MacProcessTerminator::isBrowserBundleIdentifier(bundleIdentifier)) return;
    for (const RunningApplication& app : env_.workspace->runningApplications(bundleIdentifier)) {
        if (isThisProcess(app)) continue;
        env_.workspace->terminate(app);
    }
}

// Ends blocked applications that run in the background; the frontmost one is left alone here.
// Identifiers are brought to Unicode form NFC on both sides, since the same visible text can be
// stored as different code points.
void MacEnforcementBridge::terminateBlockedApplicationsBehind(const std::optional<std::string>& frontmost) {
    std::set<std::string> blocked;
    for (const std::string& id : blockedAppBundleIDs_) blocked.insert(text::nfc(id));
    const std::optional<std::string> front =
        frontmost ? std::optional<std::string>(text::nfc(*frontmost)) : std::nullopt;
    for (const RunningApplication& app : tickListing()->applications) {
        if (!app.bundleIdentifier || app.isBrowser || isThisProcess(app)) continue;
        const std::string id = text::nfc(*app.bundleIdentifier);
        // With no known frontmost application, front is empty and equals no identifier, so nothing
        // is spared on that ground.
        if (id == front || MacProcessTerminator::isBrowserBundleIdentifier(id)) continue;
        bool isBlocked = blocked.count(id) > 0;
        // An application may go by further identifiers; being blocked under one of them is enough.
        for (const std::string& also : app.alsoIdentifiers) isBlocked = isBlocked || blocked.count(text::nfc(also));
        if (!isBlocked) continue;
        env_.workspace->terminate(app);
    }
}

// ---- rules and the log ----

CustomPolicyRuntime* MacEnforcementBridge::ensureRuntime() {
    if (ruleRuntime_) return ruleRuntime_.get();
    try {
        ruleRuntime_ = env_.makeRuleRuntime();
    } catch (const CustomJavaScriptPolicyRuntimeError& e) {
        appendLog("error", kSystemGroup, std::string("Failed to create rule runtime: ") +
                                             (e.kind == CustomJavaScriptPolicyRuntimeError::Kind::javaScriptCoreUnavailable
                                                  ? "javaScriptCoreUnavailable"
                                                  : e.what()));
        return nullptr;
    } catch (const std::exception& e) {
        appendLog("error", kSystemGroup, std::string("Failed to create rule runtime: ") + e.what());
        return nullptr;
    }
    return ruleRuntime_.get();
}

// Loads a group's rule unless it is already loaded or is paused with the same source. An already
// loaded rule stays as it was built even if its source has been edited; runRule() replaces it.
void MacEnforcementBridge::buildRule(const std::string& groupID) {
    if (!ensureRuntime()) return;
    const auto imported = webStore_->importedGroups();
    const BlockGroup* group = nullptr;
    if (imported) {
        for (const BlockGroup& g : imported->groups) {
            if (g.id == groupID && !g.customRuleSource.empty()) {
                group = &g;
                break;
            }
        }
    }
    if (!group) return;
    if (loadedRuleSources_.count(groupID)) return;
    auto paused = pausedRuleSources_.find(groupID);
    if (paused != pausedRuleSources_.end()) {
        // The same source would run into the time limit again, so it stays paused until it is
        // edited or cleanRule() lifts the pause.
        if (paused->second == group->customRuleSource) return;
        pausedRuleSources_.erase(paused);  // changed since it was paused
    }
    try {
        LoadResult result = ruleRuntime_->load(groupID, group->customRuleSource);
        // Loading counts as a rule call too, so a successful load clears earlier time-limit stops.
        noteRuleCall(*group, false);
        loadedRuleSources_[groupID] = group->customRuleSource;
        appendLog("log", group->name, "Rule built: " + decimal(result.handlers) + " handler(s)");
        for (const PolicyDecision& decision : result.decisions) {
            // Only log decisions are taken from a load, and they go to the log without a toast.
            if (decision.action != PolicyAction::log) continue;
            appendLog(metadataValue(decision, "level", "log"), group->name, decision.reason);
        }
    } catch (const std::exception& e) {
        loadedRuleSources_.erase(groupID);
        appendLog("error", group->name, std::string("Rule build failed: ") + e.what());
        // This handler catches all standard exceptions, so the cast finds out whether the runtime
        // reported a time-limit stop. Any other error resets the count.
        const auto* hostError = dynamic_cast<const CustomJavaScriptPolicyRuntimeError*>(&e);
        noteRuleCall(*group, hostError && hostError->stoppedByTimeLimit());
    }
}

// Takes the group's rule out and forgets its pause and stop count. Without a runtime no rule has
// been loaded or paused, so there is nothing to undo.
void MacEnforcementBridge::cleanRule(const std::string& groupID) {
    if (!ruleRuntime_) return;
    // The page's run action: a paused rule may run again.
    pausedRuleSources_.erase(groupID);
    timeLimitStops_.erase(groupID);
    // Unloads only what was loaded; the panels below are removed in either case.
    if (loadedRuleSources_.count(groupID)) {
        ruleRuntime_->unload(groupID);
        loadedRuleSources_.erase(groupID);
    }
    panelOverlay_->removePanels(groupID);
}

// The order matters: buildRule() returns early for a loaded rule or an unchanged paused one, and
// cleaning removes both marks.
void MacEnforcementBridge::runRule(const std::string& groupID) {
    cleanRule(groupID);
    buildRule(groupID);
}

void MacEnforcementBridge::purgeGroup(const std::string& groupID) {
    const auto imported = webStore_->importedGroups();
    const BlockGroup* group = findGroup(imported, groupID);
    // Copied because group points into the imported document. Rule messages are logged under the
    // group's name, so the id alone would miss them.
    std::optional<std::string> name = group ? std::optional<std::string>(group->name) : std::nullopt;
    cleanRule(groupID);
    const auto before = ruleLog_.size();
    std::erase_if(ruleLog_, [&](const RuleLogEntry& entry) {
        return entry.group == groupID || (name && entry.group == *name);
    });
    // The handler is called only if entries were really removed.
    if (ruleLog_.size() != before && ruleLogChanged_) ruleLogChanged_();
}

// The runtime itself is kept and serves the next rule that is loaded.
void MacEnforcementBridge::unloadAllRules() {
    if (!ruleRuntime_) return;
    for (const auto& [id, source] : loadedRuleSources_) ruleRuntime_->unload(id);
    loadedRuleSources_.clear();
}

// Makes the loaded rules fit the given groups: rules of vanished groups go first, along with their
// panels, pauses and log entries, and then missing rules are built. The caller must have made the
// runtime.
void MacEnforcementBridge::reconcileRuleRuntime(const std::vector<BlockGroup>& ruleGroups) {
    std::set<std::string> ids;
    std::set<std::string> names;
    for (const BlockGroup& group : ruleGroups) {
        ids.insert(group.id);
        names.insert(group.name);
    }
    // Iterates over a copy, because the loop erases from loadedRuleSources_.
    const auto loaded = loadedRuleSources_;
    for (const auto& [id, source] : loaded) {
        if (ids.count(id)) continue;
        ruleRuntime_->unload(id);
        loadedRuleSources_.erase(id);
        panelOverlay_->removePanels(id);
    }
    std::erase_if(pausedRuleSources_, [&](const auto& entry) { return !ids.count(entry.first); });
    const auto before = ruleLog_.size();
    // Entries of the system group and entries without a group are kept. The others stay only while
    // their label is the id or name of a current rule group, so entries under a former name go as
    // well.
    std::erase_if(ruleLog_, [&](const RuleLogEntry& entry) {
        return entry.group != kSystemGroup && !entry.group.empty() && !ids.count(entry.group) &&
               !names.count(entry.group);
    });
    if (ruleLog_.size() != before && ruleLogChanged_) ruleLogChanged_();
    for (const BlockGroup& group : ruleGroups) {
        // A rule whose build failed isn't in the map, so it is tried again at the next reconcile,
        // until buildRule() finds it paused.
        if (!loadedRuleSources_.count(group.id)) buildRule(group.id);
    }
}

void MacEnforcementBridge::appendLog(const std::string& level, const std::string& group, const std::string& message) {
    RuleLogEntry entry{makeUuidString(), env_.clock->now(), level, group, message};
    // Printed before the entry is moved into the log, as it can't be read afterwards.
    Log::line(entry.printedLine());
    ruleLog_.push_back(std::move(entry));
    if (ruleLog_.size() > kRuleLogLimit) {
        // Removes just the surplus from the front: with 201 entries the oldest one goes and 200
        // remain.
        ruleLog_.erase(ruleLog_.begin(), ruleLog_.begin() + static_cast<std::ptrdiff_t>(ruleLog_.size() - kRuleLogLimit));
    }
    if (ruleLogChanged_) ruleLogChanged_();
}

// Hands the entries over once: a second call without new entries returns none.
std::optional<std::string> MacEnforcementBridge::drainLogJSON() {
    if (ruleLog_.empty()) return std::nullopt;
    std::vector<RuleLogEntry> taken = std::move(ruleLog_);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly before the
    // handler looks at the log.
    ruleLog_.clear();
    if (ruleLogChanged_) ruleLogChanged_();
    return RuleLogEntry::encodeForPage(taken);
}

// ---- panels ----

void MacEnforcementBridge::handlePanelEvent(const std::string& groupID, const std::string& panelID,
                                            const std::string& controlID, const std::string& eventName,
                                            const std::string& value, const std::string& valuesJSON) {
    std::map<std::string, std::string> data{
        {"panelId", panelID}, {"controlId", controlID}, {"eventName", eventName}, {"value", value}};
    // Without values the key is absent rather than empty.
    if (!valuesJSON.empty()) data["valuesJSON"] = valuesJSON;
    // Events of application panels belong to no rule. They wait in a queue until the page takes
    // them and are neither throttled nor dispatched.
    if (groupID == PanelOverlayPanelController::systemGroupID) {
        systemPanelEvents_.push_back(std::move(data));
        return;
    }
    // A control is emitting: panel changes its answer asks for wait for idle.
    ++panelEventDepth_;
    // Lowers the depth on each way out, including the early returns and exceptions. A depth left
    // above 0 would make updatePanels() postpone every later change.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{panelEventDepth_};
    // Each click counts, so clicks bypass the throttle below, where a later event may replace an
    // earlier one.
    if (eventName == "click") {
        firePanelEvent(groupID, data);
        return;
    }
    const std::string key = groupID + "|" + panelID + "|" + controlID;
    const Instant now = env_.clock->now();
    auto last = lastPanelFireAt_.find(key);
    // Suppose a slider reports at 0.00, 0.04 and 0.07 seconds: the first goes out, the second is
    // held and the third replaces it. Only the newest value per control is kept.
    if (last != lastPanelFireAt_.end() && now - last->second < kPanelThrottleSeconds) {
        pendingPanelEvents_[key] = PendingPanelEvent{groupID, std::move(data)};
        return;
    }
    lastPanelFireAt_[key] = now;
    // This event is newer than the held one. Were the held one left in place, an outdated value
    // could follow the current one.
    pendingPanelEvents_.erase(key);
    firePanelEvent(groupID, data);
}

// Hands over a rule's panels at once when no control is emitting, and otherwise through a task
// that runs after the current signal has returned.
void MacEnforcementBridge::updatePanels(std::vector<PanelSnapshot> panels, const std::string& groupID) {
    if (panelEventDepth_ == 0) {
        panelOverlay_->update(panels, groupID);
        return;
    }
    // Rebuilding now could destroy the control whose signal is running.
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    // The panels and the group id are stored in the task itself, since the caller's objects are
    // gone by the time it runs.
    env_.mainLoop->post([weak, panels = std::move(panels), groupID] {
        if (auto self = weak.lock()) (*self)->panelOverlay_->update(panels, groupID);
    });
}

// Text that isn't valid JSON, or that can't be read as a panel, is ignored and leaves the shown
// panels as they are.
void MacEnforcementBridge::showSystemPanel(const std::string& json) {
    auto parsed = json::parse(json);
    if (!parsed) return;
    try {
        panelOverlay_->showSystemPanel(PanelSnapshot::fromJson(*parsed));
    } catch (const std::exception&) {
    }
}

void MacEnforcementBridge::dismissSystemPanel(const std::string& id) { panelOverlay_->dismissSystemPanel(id); }

std::vector<std::map<std::string, std::string>> MacEnforcementBridge::takeSystemPanelEvents() {
    auto taken = std::move(systemPanelEvents_);
    // Puts the moved-from queue into a defined empty state, ready for new events.
    systemPanelEvents_.clear();
    return taken;
}

// Returns the queued events as a JSON array of objects with string values, oldest first, or none
// if the queue is empty.
std::optional<std::string> MacEnforcementBridge::drainSystemPanelEventsJSON() {
    if (systemPanelEvents_.empty()) return std::nullopt;
    json::OrderedJson array = json::OrderedJson::array();
    // Taking the events empties the queue before encoding starts, so an event is handed out at
    // most once.
    for (const auto& event : takeSystemPanelEvents()) {
        json::OrderedJson object = json::OrderedJson::object();
        for (const auto& [key, value] : event) object[key] = value;
        array.push_back(std::move(object));
    }
    return json::encodeCompactOrNone(array);
}

}  // namespace hushwall
