// ConnectionHub's merge of contributions and the shared usage it publishes.
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include "HushwallAppFeature/Hub/HubStamps.hpp"

namespace hushwall {

using hub::Value;

// ---- merge ----

void ConnectionHub::applySync(const std::string& program, const std::string& groupName, const std::string&,
                              const Value& contribution, double ts) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        syncLocked(program, groupName, contribution, ts);
    }
    flush();
}

// The caller holds lock_ and flushes after releasing it. Until the trial is moved in, nothing
// stored changes, so each result other than taken leaves the cluster as it was.
ConnectionHub::SyncResult ConnectionHub::syncLocked(const std::string& program, const std::string& groupName,
                                                    const Value& contribution, double ts) {
    if (program.empty() || groupName.empty()) return SyncResult::ignored;
    if (!hub::listsAreShort(contribution)) return SyncResult::malformed;
    ClusterState* cluster = nullptr;
    for (const auto& c : clusters_) {
        if (c->groupName == groupName && c->members.count(program)) {
            cluster = c.get();
            break;
        }
    }
    if (cluster == nullptr) return SyncResult::ignored;
    // Taken before the merge, to tell at the end whether peers would see a difference.
    Value before = clusterObjectLocked(*cluster);
    // Tried on a copy: a contribution past a byte bound is not taken.
    ClusterState trial = *cluster;
    // Stamps and instants on the hub's clock.
    const double now = nowMs();
    const auto judged = hub::judgedContribution(contribution, now);
    const bool stores = hub::applyContribution(trial, program, judged ? *judged : contribution, hub::takenStamp(ts, now));
    hub::boundSharedStamps(trial, now);
    // Must follow the merge and the bounding of stamps, as the checks below read the entryBytes
    // and objectBytes it sets.
    hub::measure(trial);
    // Usage alone is always taken: its few bytes fit within the margin
    // between the snapshot bound and the output bound.
    if (stores || !hub::deepEqual(trial.sharedSnooze, cluster->sharedSnooze)) {
        auto entry = trial.entryBytes.find(program);
        const size_t entryBytes = entry == trial.entryBytes.end() ? 0 : entry->second;
        bool fits = entryBytes <= kMaxContributionBytes && hub::encodedBytes(trial.sharedSnooze) <= kMaxSnoozeBytes &&
                    snapshotBytesLocked() - cluster->objectBytes + trial.objectBytes <= kMaxSnapshotBytes;
        if (fits) {
            if (auto owner = ownerKeyLocked(program)) {
                auto previous = cluster->entryBytes.find(program);
                const size_t was = previous == cluster->entryBytes.end() ? 0 : previous->second;
                // The share is summed from the stored clusters, which still hold this program's
                // old entry, so that is taken out first: a share of 500 with an old entry of 120
                // and a new one of 150 is judged as 530.
                fits = shareOfOriginLocked(*owner) - was + entryBytes <= kMaxOriginShareBytes;
            }
        }
        if (!fits) return SyncResult::notTaken;
    }
    *cluster = std::move(trial);
    // Saving publishes the shared usage too.
    if (stores) {
        persistClustersLocked();
    } else {
        // Usage alone is published but does not mark the clusters as changed for the saver.
        publishUsageLocked();
    }
    Value after = clusterObjectLocked(*cluster);
    // A sync that changes nothing in the cluster object is not broadcast.
    if (!hub::deepEqual(before, after)) broadcastLocked(clusterUpdated(std::move(after)));
    return SyncResult::taken;
}

// Takes usageLock_ and not lock_, so a reader does not wait for a merge in progress.
std::optional<ConnectionHub::SharedUsage> ConnectionHub::sharedUsage(const std::string& groupName) const {
    if (groupName.empty()) return std::nullopt;
    std::lock_guard<std::mutex> guard(usageLock_);
    auto it = appUsage_.find(groupName);
    if (it == appUsage_.end()) return std::nullopt;
    return it->second;
}

void ConnectionHub::publishUsageLocked() {
    std::map<std::string, SharedUsage, std::less<>> usage;
    // Covers the clusters the application is in. The map is keyed by group name alone, and emplace
    // keeps the first cluster when two types share a name.
    for (const auto& c : clusters_) {
        if (c->members.count(kApplicationProgram)) usage.emplace(c->groupName, SharedUsage{c->sharedUsageMs, c->sharedUsageResetAtMs});
    }
    // The new map is complete before usageLock_ is taken, so the lock covers just the swap. The
    // old map is freed after the guard, which was declared later and is destroyed first.
    std::lock_guard<std::mutex> guard(usageLock_);
    appUsage_.swap(usage);
}

}  // namespace hushwall
