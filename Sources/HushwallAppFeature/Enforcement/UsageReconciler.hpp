#pragma once
// The usage side of a tick. The time since the last sample is charged by
// one loop per document only (the accountant decides which), at most four
// tick intervals at once. The timed groups' counters then get their reset
// periods, the charge of the frontmost application and the exchange with
// the peers linked through the hub, and what changed is written back to
// the settings document; the usage of every group comes back in seconds
// with the document's snoozes.
//
// Main thread only.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/FrontmostApplication.hpp"
#include "HushwallAppFeature/Enforcement/UsageAccountant.hpp"
#include "HushwallAppFeature/Enforcement/UsageSyncHub.hpp"
#include "HushwallCore/UsageState.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/Calendar.hpp"

namespace hushwall {

class UsageReconciler {
public:
    // How a tick may charge the document: a started loop becomes its owner
    // when it has none; a stopped loop's tick (a refresh) charges only while
    // no other loop owns it.
    enum class Charging { asStartedLoop, asStoppedLoop };

    UsageReconciler(TolvaneWebStore& store, UsageSyncHub& hub, UsageAccountant& accountant, const Calendar& calendar,
                    double tickInterval);
    // Gives the document up.
    ~UsageReconciler();
    UsageReconciler(const UsageReconciler&) = delete;
    UsageReconciler& operator=(const UsageReconciler&) = delete;

    // The loop started: samples count from `now` on.
    void startSampling(Instant now) { lastSampleAt_ = now; }
    // The loop stopped: nothing is charged until it samples again, and the
    // document is given up.
    void stopSampling();

    // The seconds to charge for the time up to `now`; `now` is the next
    // sample.
    double elapsedSeconds(Instant now, Charging charging);
    // Brings the counters of `groups` up to date with `elapsed` seconds in
    // front of `frontmost`. Groups whose ids the import made up are left
    // alone.
    UsageSnapshot reconcile(const std::vector<BlockGroup>& groups, const std::set<std::string>& generatedGroupIDs,
                            const FrontmostApplication& frontmost, double elapsed, Instant now);

private:
    // One reconciliation's counters: as read (with what earlier ticks could
    // not write), and the entries this one changed.
    struct Counters {
        TolvaneWebStore::UsageTimers all{};
        TolvaneWebStore::UsageTimers changed{};
        double nowMs = 0;
        void setTimer(const std::string& id, double ms);
        void setReset(const std::string& id, double atMs);
        double timer(const std::string& id) const;
    };
    // What this machine counted for a group in its current reset period: a
    // frozen group's counter never falls below it because of a peer.
    struct OwnUsage {
        double anchor = 0;
        double ms = 0;
    };

    void reconcileGroup(const BlockGroup& group, Counters& counters, const FrontmostApplication& frontmost,
                        double elapsed, Instant now);
    // The start of the group's current period, a passed period reset.
    double currentAnchor(const BlockGroup& group, Counters& counters, double furthestAhead);
    // The milliseconds charged to the group now.
    double charge(const BlockGroup& group, Counters& counters, const FrontmostApplication& frontmost, double elapsed,
                  Instant now);
    // This machine's count in the period after the charge.
    double countOwn(const std::string& id, double anchor, const Counters& counters, double delta);
    void exchangeWithHub(const BlockGroup& group, Counters& counters, double delta, double ownMs,
                         double furthestAhead);

    TolvaneWebStore& store_;
    UsageSyncHub& hub_;
    UsageAccountant& accountant_;
    const Calendar& calendar_;
    const double tickInterval_;
    std::optional<Instant> lastSampleAt_;
    // Groups whose whole local usage the hub has had since they were last
    // found linked.
    std::set<std::string> clusterSeededGroups_;
    std::map<std::string, OwnUsage> ownUsage_;
};

}  // namespace hushwall
