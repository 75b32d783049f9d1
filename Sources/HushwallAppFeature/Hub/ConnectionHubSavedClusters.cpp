// ConnectionHub's saved clusters.
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include "HushwallAppFeature/Hub/ConnectionHubHelpers.hpp"
#include "HushwallAppFeature/Hub/HubStamps.hpp"

namespace hushwall {

using hub::Value;
using hub::shortText;

namespace {

// The saved clusters are our own text, read within bounds of their own.
json::InputBounds savedBounds() {
    json::InputBounds bounds;
    bounds.maxDepth = json::kMaxParseDepth;
    bounds.maxKeysPerObject = 256;
    bounds.maxElementsPerArray = 10000;
    bounds.maxNodes = 2000000;
    bounds.maxStringBytes = 16 * 1024 * 1024;
    return bounds;
}

}  // namespace

// ---- saved clusters ----

void ConnectionHub::persistClustersLocked() {
    publishUsageLocked();
    if (saver_) saver_->markChanged();
}

std::optional<std::string> ConnectionHub::savedClustersText() const {
    // Only a copy under the lock; the saved form is built after it is released.
    std::vector<ClusterState> copies;
    {
        std::lock_guard<std::mutex> guard(lock_);
        copies.reserve(clusters_.size());
        for (const auto& cluster : clusters_) copies.push_back(*cluster);
    }
    Value list = Value::array();
    for (const auto& cluster : copies) list.push_back(hub::savedObject(cluster));
    return json::encodeCompactOrNone(list);
}

void ConnectionHub::restoreClustersLocked() {
    if (!defaults_) return;
    // A save still to be written is newer than what is stored.
    if (saver_ && !saver_->idle()) return;
    auto bytes = defaults_->data(kClustersKey);
    if (!bytes) return;
    auto parsed = hub::parseInput(*bytes, savedBounds()).value;
    if (!parsed || !hub::isArrayOf(*parsed, &Value::is_object)) return;
    // What was saved meets the bounds of what is taken now; a part that
    // does not is left out, so a hello's snapshot always fits.
    for (const auto& object : *parsed) {
        if (clusters_.size() >= kMaxClusters) break;
        auto cluster = hub::clusterFromSaved(object);
        if (!cluster || !shortText(cluster->groupName) || !shortText(cluster->groupType)) continue;
        hub::judgeRestored(*cluster, nowMs());
        std::erase_if(cluster->members, [](const std::string& m) { return m.empty() || m.size() > kMaxProgramBytes; });
        if (cluster->members.size() < 2 || cluster->members.size() > kMaxMembersPerCluster) continue;
        std::erase_if(cluster->contributions, [&](const auto& entry) {
            return !cluster->members.count(entry.first) || !hub::listsAreShort(entry.second) ||
                   hub::contributionBytes(entry.second) > kMaxContributionBytes;
        });
        std::erase_if(cluster->memberGroupIds, [](const auto& entry) { return !shortText(entry.second); });
        if (hub::encodedBytes(cluster->sharedScalars) > kMaxContributionBytes) cluster->sharedScalars = Value::object();
        if (hub::encodedBytes(cluster->sharedSnooze) > kMaxSnoozeBytes) cluster->sharedSnooze = Value::object();
        hub::measure(*cluster);
        ClusterState* existing = clusterByIdLocked(cluster->id);
        if (snapshotBytesLocked() - (existing ? existing->objectBytes : 0) + cluster->objectBytes > kMaxSnapshotBytes) continue;
        for (const auto& [program, origin] : cluster->memberOrigins) owners_.emplace(program, origin);
        if (existing) {
            *existing = std::move(*cluster);
        } else {
            clusters_.push_back(std::make_unique<ClusterState>(std::move(*cluster)));
        }
    }
    publishUsageLocked();
}

}  // namespace hushwall
