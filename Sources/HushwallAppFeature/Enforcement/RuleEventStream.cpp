/*
 * Turns workspace notifications and the application in front into the events that rules receive.
 * The observer posts its work to the main loop, where it fills the lifecycle queue and drops the
 * cached application list; the next tick takes the queue, and eventsForGroup expands it for one
 * group at a time. beginTick sets the current front and endTick saves it for the next comparison,
 * so a switch shows only between those two calls. Within a tick the application listing is shared
 * through tickListing, and its JSON form can be reused over several ticks.
 */
#include "HushwallAppFeature/Enforcement/RuleEventStream.hpp"

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

using Lifecycle = RuleEventStream::AppLifecycleEvent;

// Names the specific event for a change. eventsForGroup sends it together with an appChangedEvent,
// whose reason comes from changeReason, so a new kind needs an entry in both switches.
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
    // Reached only by a value outside the enumeration; the switch has no default, which lets
    // compilers warn when a notification is added without a case.
    return Lifecycle::Kind::launched;
}

// Lists regular applications that have an identifier and are not browsers, in the workspace's
// order. One with the identifier app1 and no localized name is listed with app1 as its name too.
std::string runningAppsJSONOf(const std::vector<RunningApplication>& running) {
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
        // Rules get a valid empty array when encoding fails, and the exception does not reach the
        // tick.
        return json::encodeCompact(list);
    } catch (const std::exception&) {
        return "[]";
    }
}

}  // namespace

RuleEventStream::RuleEventStream(Workspace& workspace, MainLoop& loop, const Clock& clock,
                                 std::function<bool()> sweepListsThisTick)
    : workspace_(workspace),
      loop_(loop),
      clock_(clock),
      sweepListsThisTick_(std::move(sweepListsThisTick)),
      alive_(std::make_shared<RuleEventStream*>(this)) {}

RuleEventStream::~RuleEventStream() {
    // Released first, so that tasks already posted to the loop find nothing to lock and leave the
    // destroyed stream alone.
    alive_.reset();
    for (Workspace::ObserverToken token : workspaceObservers_) workspace_.removeObserver(token);
}

// ---- observers and the lifecycle queue ----

void RuleEventStream::start(const std::optional<std::string>& frontmost) {
    // Gives the first tick something to compare with: if app1 is in front now and still is at that
    // tick, no switch is reported.
    lastFrontmost_ = frontmost;
    registerWorkspaceObservers();
}

void RuleEventStream::stop() { unregisterWorkspaceObservers(); }

void RuleEventStream::registerWorkspaceObservers() {
    // The callback captures the loop and this weak pointer but not `this`; the stream is touched
    // only inside a posted task that has locked the pointer.
    std::weak_ptr<RuleEventStream*> weak = alive_;
    MainLoop* loop = &loop_;
    workspaceObservers_.push_back(
        workspace_.addObserver([weak, loop](WorkspaceNotification notification, const RunningApplication& app) {
            // Any change in the workspace makes the next tick list the applications again.
            loop->post([weak] {
                if (auto self = weak.lock()) (*self)->runningAppsCache_.reset();
            });
            // The filters from here on concern the queue only. The task that drops the cached list
            // is already posted, so even a browser's notification leads to a new listing.
            if (!app.bundleIdentifier) return;
            if (MacProcessTerminator::isBrowserBundleIdentifier(app.bundleIdentifier)) return;
            const auto kind = lifecycleKind(notification);
            // Applications that are not regular stay out of the launch and termination events, as
            // they do out of the list of running applications; their other changes are still
            // queued.
            if ((kind == Lifecycle::Kind::launched || kind == Lifecycle::Kind::terminated) && !app.isRegular) return;
            // The identifier is copied into the task, which runs after the callback and its `app`
            // reference are gone.
            loop->post([weak, event = Lifecycle{kind, *app.bundleIdentifier}] {
                if (auto self = weak.lock()) (*self)->pendingLifecycleEvents_.push_back(event);
            });
        }));
}

void RuleEventStream::unregisterWorkspaceObservers() {
    for (Workspace::ObserverToken token : workspaceObservers_) workspace_.removeObserver(token);
    // Keeps the destructor from removing the same observers again, and tells tickRunningAppsJSON
    // that nothing reports changes any more.
    workspaceObservers_.clear();
    pendingLifecycleEvents_.clear();
    runningAppsCache_.reset();
}

void RuleEventStream::beginTick(FrontmostApplication frontmost) {
    // A listing belongs to one tick; left in place, it would be served as this tick's own.
    tickListing_.reset();
    frontmost_ = std::move(frontmost);
}

std::vector<RuleEventStream::AppLifecycleEvent> RuleEventStream::takeLifecycleEvents() {
    std::vector<AppLifecycleEvent> taken = std::move(pendingLifecycleEvents_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before new events
    // are queued.
    pendingLifecycleEvents_.clear();
    return taken;
}

// ---- events ----

std::vector<CustomRuleEvent> RuleEventStream::eventsForGroup(const BlockGroup& group,
                                                             const std::vector<AppLifecycleEvent>& lifecycleEvents,
                                                             bool switched, const EventContext& context) const {
    // One tick event, then two events for each lifecycle change and two for a switch: two changes
    // and a switch give 1 + 4 + 2 = 7 events.
    const std::optional<std::string>& frontmost = frontmost_.identifier();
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
    // `switched` is also true when only one side has an identifier, for example when the front
    // goes from app1 to none. No switch event is made then, as it would lack one of its two ids.
    if (switched && lastFrontmost_ && frontmost) {
        events.push_back(makeEvent("switchAppEvent", group, frontmost,
                                   {{"previousAppId", *lastFrontmost_}, {"currentAppId", *frontmost}}, context));
        events.push_back(makeEvent("appChangedEvent", group, frontmost,
                                   {{"reason", "switch"}, {"previousAppId", *lastFrontmost_}, {"currentAppId", *frontmost}},
                                   context));
    }
    return events;
}

// Builds the event around the `frontmost` passed in. Without one, url, hostname and target stay
// empty and appId is an empty string.
CustomRuleEvent RuleEventStream::makeEvent(const std::string& type, const BlockGroup& group,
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
            // The first matching target in the group's order wins, so that order decides which
            // name the event carries when several match.
            if (frontmost_.isTarget(t, *frontmost)) {
                target = t;
                break;
            }
        }
    }
    // Written after the caller's entries, so these five keys replace whatever the caller passed
    // under the same names.
    data["appId"] = frontmost.value_or("");
    data["appName"] = context.appName;
    data["isBrowser"] = "false";
    data["groupName"] = group.name;
    data["allApps"] = context.allApps;
    return CustomRuleEvent(type, group.id, std::move(target), clock_.now(), std::move(url), std::move(hostname),
                           std::move(data));
}

// ---- the running applications ----

std::string RuleEventStream::runningAppsJSON() const { return runningAppsJSONOf(workspace_.runningApplications()); }

// Lists on first use and returns the same listing until beginTick or dropTickListing clears it.
// Being shared, a listing that someone still holds outlives that.
const std::shared_ptr<const RuleEventStream::RunningListing>& RuleEventStream::tickListing() {
    if (!tickListing_) {
        auto listing = std::make_shared<RunningListing>();
        listing->applications = workspace_.runningApplications();
        // The steady clock makes the listing's age independent of changes to the system time.
        listing->takenAt = std::chrono::steady_clock::now();
        tickListing_ = std::move(listing);
    }
    return tickListing_;
}

const std::string& RuleEventStream::tickRunningAppsJSON() {
    // Without observers nothing says when the list changes; a listing made
    // for the sweep anyway is used as it is.
    if (workspaceObservers_.empty() || !runningAppsCache_ || runningAppsCacheUses_ >= kRunningAppsReuseTicks ||
        sweepListsThisTick_()) {
        runningAppsCache_ = runningAppsJSONOf(tickListing()->applications);
        runningAppsCacheUses_ = 0;
    }
    ++runningAppsCacheUses_;
    return *runningAppsCache_;
}

}  // namespace hushwall
