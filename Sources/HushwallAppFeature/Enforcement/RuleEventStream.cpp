// The loop's rule event stream: workspace observers, lifecycle events,
// the events of a group and the running-applications list.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <charconv>
#include <cmath>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

using Lifecycle = MacEnforcementBridge::AppLifecycleEvent;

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

std::string decimal(int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

const BlockGroup* findGroup(const TolvaneWebStore::ImportedGroups& imported, const std::string& id) {
    if (!imported) return nullptr;
    for (const BlockGroup& group : imported->groups) {
        if (group.id == id) return &group;
    }
    return nullptr;
}

}  // namespace

// ---- events ----

void MacEnforcementBridge::registerWorkspaceObservers() {
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    MainLoop* loop = env_.mainLoop;
    workspaceObservers_.push_back(
        env_.workspace->addObserver([weak, loop](WorkspaceNotification notification, const RunningApplication& app) {
            // Any change in the workspace makes the next tick list the applications again.
            loop->post([weak] {
                if (auto self = weak.lock()) (*self)->runningAppsCache_.reset();
            });
            if (!app.bundleIdentifier) return;
            if (MacProcessTerminator::isBrowserBundleIdentifier(app.bundleIdentifier)) return;
            const auto kind = lifecycleKind(notification);
            if ((kind == Lifecycle::Kind::launched || kind == Lifecycle::Kind::terminated) && !app.isRegular) return;
            loop->post([weak, event = Lifecycle{kind, *app.bundleIdentifier}] {
                if (auto self = weak.lock()) (*self)->pendingLifecycleEvents_.push_back(event);
            });
        }));
}

void MacEnforcementBridge::unregisterWorkspaceObservers() {
    for (Workspace::ObserverToken token : workspaceObservers_) env_.workspace->removeObserver(token);
    workspaceObservers_.clear();
    pendingLifecycleEvents_.clear();
    runningAppsCache_.reset();
}

bool MacEnforcementBridge::sweepListsThisTick() const {
    return adapterSharesWorkspace_ && adapter_->sweepReadsRunningApplications();
}

const std::shared_ptr<const EndpointSecurityPolicyAdapter::RunningListing>& MacEnforcementBridge::tickListing() {
    if (!tickListing_) {
        auto listing = std::make_shared<EndpointSecurityPolicyAdapter::RunningListing>();
        listing->applications = env_.workspace->runningApplications();
        listing->takenAt = std::chrono::steady_clock::now();
        tickListing_ = std::move(listing);
    }
    return tickListing_;
}

const std::string& MacEnforcementBridge::tickRunningAppsJSON() {
    // Without observers nothing says when the list changes; a listing made
    // for the sweep anyway is used as it is.
    if (workspaceObservers_.empty() || !runningAppsCache_ || runningAppsCacheUses_ >= kRunningAppsReuseTicks ||
        sweepListsThisTick()) {
        runningAppsCache_ = runningAppsJSON(tickListing()->applications);
        runningAppsCacheUses_ = 0;
    }
    ++runningAppsCacheUses_;
    return *runningAppsCache_;
}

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
    if (switched && lastFrontmost_ && frontmost) {
        events.push_back(makeEvent("switchAppEvent", group, frontmost,
                                   {{"previousAppId", *lastFrontmost_}, {"currentAppId", *frontmost}}, context));
        events.push_back(makeEvent("appChangedEvent", group, frontmost,
                                   {{"reason", "switch"}, {"previousAppId", *lastFrontmost_}, {"currentAppId", *frontmost}},
                                   context));
    }
    return events;
}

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
        for (const BlockTarget& t : group.targets) {
            if (targetsFrontmost(t, *frontmost)) {
                target = t;
                break;
            }
        }
    }
    data["appId"] = frontmost.value_or("");
    data["appName"] = context.appName;
    data["isBrowser"] = "false";
    data["groupName"] = group.name;
    data["allApps"] = context.allApps;
    return CustomRuleEvent(type, group.id, std::move(target), env_.clock->now(), std::move(url), std::move(hostname),
                           std::move(data));
}

std::string MacEnforcementBridge::runningAppsJSON() const { return runningAppsJSON(env_.workspace->runningApplications()); }

std::string MacEnforcementBridge::runningAppsJSON(const std::vector<RunningApplication>& running) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const RunningApplication& app : running) {
        if (!app.isRegular || !app.bundleIdentifier) continue;
        if (MacProcessTerminator::isBrowserBundleIdentifier(app.bundleIdentifier)) continue;
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = *app.bundleIdentifier;
        entry["name"] = app.localizedName.value_or(*app.bundleIdentifier);
        entry["isBrowser"] = false;
        list.push_back(std::move(entry));
    }
    try {
        return json::encodeCompact(list);
    } catch (const std::exception&) {
        return "[]";
    }
}

void MacEnforcementBridge::fireSnoozePress(const std::string& groupID) {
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

void MacEnforcementBridge::fireSingleEvent(const std::string& groupID, const std::string& type,
                                           std::map<std::string, std::string> data) {
    const auto imported = webStore_->importedGroups();
    const BlockGroup* group = findGroup(imported, groupID);
    if (!group) return;
    const auto frontApp = env_.workspace->frontmostApplication();
    const std::optional<std::string> frontmost = frontApp ? frontApp->bundleIdentifier : std::nullopt;
    EventContext context;
    context.appName = frontApp && frontApp->localizedName ? *frontApp->localizedName : std::string();
    context.allApps = runningAppsJSON();
    dispatchSingleEvent(makeEvent(type, *group, frontmost, std::move(data), context), *group, frontmost);
}

}  // namespace hushwall
