#pragma once
// The events the rules see: the workspace observers that queue application
// lifecycle events for the next tick, the frontmost application of this
// tick and of the last one, the events of one group with the data every
// event carries, and the running applications, listed at most once a tick.
//
// Main thread only. Observer tasks hold the stream weakly.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/FrontmostApplication.hpp"
#include "HushwallCore/CustomRuleEvent.hpp"
#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

class RuleEventStream {
public:
    // An application lifecycle event queued for the next tick.
    struct AppLifecycleEvent {
        enum class Kind { launched, terminated, activated, deactivated, hidden, unhidden };
        Kind kind;
        std::string bundleID;
        friend bool operator==(const AppLifecycleEvent&, const AppLifecycleEvent&) = default;
    };
    // What every event of one tick (or one single event) shares.
    struct EventContext {
        std::string appName;
        std::string allApps;
    };
    using RunningListing = EndpointSecurityPolicyAdapter::RunningListing;

    // `sweepListsThisTick` tells whether the adapter's sweep will list the
    // applications of the workspace this tick anyway.
    RuleEventStream(Workspace& workspace, MainLoop& loop, const Clock& clock, std::function<bool()> sweepListsThisTick);
    ~RuleEventStream();
    RuleEventStream(const RuleEventStream&) = delete;
    RuleEventStream& operator=(const RuleEventStream&) = delete;

    // The loop starts with this application in front: observers on.
    void start(const std::optional<std::string>& frontmost);
    // Observers off; the queued lifecycle events are dropped.
    void stop();

    // A tick begins with this application in front.
    void beginTick(FrontmostApplication frontmost);
    const FrontmostApplication& frontmost() const { return frontmost_; }
    // The front changed since the last tick.
    bool frontmostSwitched() const { return frontmost_.identifier() != lastFrontmost_; }
    // The lifecycle events queued since the last tick, taken.
    std::vector<AppLifecycleEvent> takeLifecycleEvents();
    // The tick is over: its front is the next tick's last one.
    void endTick() { lastFrontmost_ = frontmost_.identifier(); }

    // A group's events of this tick: its tick event, then the lifecycle
    // events, then the switch events.
    std::vector<CustomRuleEvent> eventsForGroup(const BlockGroup& group,
                                                const std::vector<AppLifecycleEvent>& lifecycleEvents, bool switched,
                                                const EventContext& context) const;
    CustomRuleEvent makeEvent(const std::string& type, const BlockGroup& group,
                              const std::optional<std::string>& frontmost, std::map<std::string, std::string> data,
                              const EventContext& context) const;

    // The running applications as the rules' JSON, listed now.
    std::string runningAppsJSON() const;
    // The same for this tick: while the observers run and nothing else
    // needs a listing this tick, the last list is kept until a
    // notification arrives or it has served kRunningAppsReuseTicks ticks.
    const std::string& tickRunningAppsJSON();
    // The running applications listed at most once per tick; the adapter's
    // sweep of the same tick may act on this listing.
    const std::shared_ptr<const RunningListing>& tickListing();
    bool hasTickListing() const { return tickListing_ != nullptr; }
    void dropTickListing() { tickListing_.reset(); }

private:
    static constexpr int kRunningAppsReuseTicks = 10;

    void registerWorkspaceObservers();
    void unregisterWorkspaceObservers();

    Workspace& workspace_;
    MainLoop& loop_;
    const Clock& clock_;
    const std::function<bool()> sweepListsThisTick_;
    std::vector<Workspace::ObserverToken> workspaceObservers_;
    std::vector<AppLifecycleEvent> pendingLifecycleEvents_;
    FrontmostApplication frontmost_;
    // The front as the last tick left it (as start() found it before the first).
    std::optional<std::string> lastFrontmost_;
    std::shared_ptr<const RunningListing> tickListing_;
    std::optional<std::string> runningAppsCache_;
    int runningAppsCacheUses_ = 0;
    // Held weakly by the observers' tasks.
    std::shared_ptr<RuleEventStream*> alive_;
};

}  // namespace hushwall
