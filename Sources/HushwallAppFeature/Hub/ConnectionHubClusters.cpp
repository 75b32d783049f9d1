// ConnectionHub's rosters and clusters, the owners of program names and the
// bounds on them.
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

#include <algorithm>

#include "HushwallAppFeature/Hub/ConnectionHubHelpers.hpp"
#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

using hub::Value;
using hub::shortText;

// ---- rosters and clusters ----

bool ConnectionHub::rosterHasEligibleLocked(const std::string& program, const std::string& name,
                                            const std::string& type) const {
    return rosterGroupIdLocked(program, name, type).has_value();
}

// The id returned may be an empty string: setRoster stores "" for a group that announced none, and
// such a group still counts as eligible, because rosterHasEligibleLocked asks only whether there
// is a value. No value means no unfrozen group of that name and type. When several match, the
// first in roster order wins.
std::optional<std::string> ConnectionHub::rosterGroupIdLocked(const std::string& program, const std::string& name,
                                                              const std::string& type) const {
    auto it = rosters_.find(program);
    if (it == rosters_.end()) return std::nullopt;
    for (const auto& g : it->second) {
        if (g.name == name && g.type == type && !g.frozen) return g.id;
    }
    return std::nullopt;
}

// The pointer is borrowed from clusters_. Each state sits behind its own unique_ptr, so adding
// clusters does not move it, but removeClusterLocked ends its life.
ConnectionHub::ClusterState* ConnectionHub::clusterByIdLocked(const std::string& id) {
    for (const auto& cluster : clusters_) {
        if (cluster->id == id) return cluster.get();
    }
    return nullptr;
}

// Matches by address and destroys the state, so anything built from the cluster, such as its last
// update, has to come first.
void ConnectionHub::removeClusterLocked(const ClusterState* cluster) {
    std::erase_if(clusters_, [&](const std::unique_ptr<ClusterState>& c) { return c.get() == cluster; });
}

// Replaces the program's whole roster, then checks each cluster it belongs to against the new one.
// A value that fails the array test leaves the roster empty, which takes the program out of all
// its clusters.
void ConnectionHub::setRoster(const std::string& program, const Value& groups) {
    if (program.empty()) return;
    std::vector<GroupInfo> roster;
    if (hub::isArrayOf(groups, &Value::is_object)) {
        for (const auto& g : groups) {
            GroupInfo info{hub::stringMember(g, "id").value_or(""), hub::stringMember(g, "name").value_or(""),
                           hub::stringMember(g, "type").value_or(""), hub::boolMember(g, "frozen").value_or(false)};
            // A group with texts past the bound is not one that can be linked.
            if (shortText(info.id) && shortText(info.name) && shortText(info.type)) roster.push_back(std::move(info));
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        rosters_[program] = roster;
        bool changed = false;
        // Emptied clusters are collected and removed after the loop, since erasing from clusters_
        // here would invalidate the iteration.
        std::vector<ClusterState*> emptied;
        for (const auto& owned : clusters_) {
            ClusterState& cluster = *owned;
            if (!cluster.members.count(program)) continue;
            std::string gid;
            if (auto it = cluster.memberGroupIds.find(program); it != cluster.memberGroupIds.end()) gid = it->second;
            auto matches = [&](const GroupInfo& g) { return g.name == cluster.groupName && g.type == cluster.groupType; };
            // A member linked without a group id is bound to the first matching group that has
            // one. From then on that id, not just the name and type, decides whether it still
            // holds its place.
            if (gid.empty()) {
                auto first = std::find_if(roster.begin(), roster.end(), matches);
                if (first != roster.end() && !first->id.empty()) {
                    gid = first->id;
                    cluster.memberGroupIds[program] = gid;
                    hub::measure(cluster);
                    changed = true;
                }
            }
            // Frozen groups count here, so freezing a linked group does not unlink it. A member
            // bound to id "a" whose roster now offers the same name and type under id "b" does not
            // hold and is dropped; with no id bound, "b" would do. Renaming the group also ends
            // the link.
            const bool holds = std::any_of(roster.begin(), roster.end(),
                                           [&](const GroupInfo& g) { return matches(g) && (gid.empty() || g.id == gid); });
            if (holds) continue;
            changed = true;
            if (dropMembersLocked(cluster, {program})) emptied.push_back(&cluster);
            broadcastLocked(clusterUpdated(clusterObjectLocked(cluster)));
        }
        for (auto* cluster : emptied) removeClusterLocked(cluster);
        // Owners are pruned once the members are gone, because a name is kept for as long as some
        // cluster still lists it.
        if (changed) {
            pruneOwnersLocked();
            persistClustersLocked();
        }
    }
    flush();
}

// Works in stages: expire old members, check both rosters, ask for a refusal, build the cluster as
// a trial and measure it. The stored cluster is replaced only when all of that passes, so a
// refused request leaves it as it was. Refusals are told to the asking program.
void ConnectionHub::connectGroup(const std::string& from, const std::string& to, const std::string& groupName,
                                 const std::string& groupType) {
    if (from.empty() || to.empty() || groupName.empty() || from == to) return;
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Members long gone make no room for anyone.
        if (expireMembersLocked()) persistClustersLocked();
        // Both sides are tested before either is reported, so the message can name the side that
        // failed; if both did, the asking program hears about its own group.
        const bool fromOk = rosterHasEligibleLocked(from, groupName, groupType);
        const bool toOk = rosterHasEligibleLocked(to, groupName, groupType);
        if (!fromOk || !toOk) {
            // A refused request still flushes, as expireMembersLocked may have broadcast changes.
            // The lock is released first, as it is before each flush in these methods.
            guard.unlock();
            flush();
            rejectTo(from, !fromOk ? std::string("this group must be unfrozen to connect")
                                   : "no matching unfrozen \"" + groupName + "\" group on " + to);
            return;
        }
        // Looked up only after the expiry above, which may have destroyed the cluster this would
        // point to.
        ClusterState* cluster = clusterOfGroupLocked(groupName, groupType);
        std::string refusal = linkRefusalLocked(cluster, from, to, groupName, groupType);
        ClusterState trial;
        if (refusal.empty()) {
            trial = linkedClusterLocked(cluster, from, to, groupName, groupType);
            // Both bounds are judged on the finished trial, and reaching a bound exactly is
            // allowed. For the bytes, the cluster being replaced is taken out first: with 900
            // bytes in the snapshot, 200 of them this cluster's, and a trial of 250, the total
            // judged is 950.
            if (trial.members.size() > kMaxMembersPerCluster) {
                refusal = "too many programs in the linked \"" + groupName + "\" group";
            } else if (snapshotBytesLocked() - (cluster ? cluster->objectBytes : 0) + trial.objectBytes > kMaxSnapshotBytes) {
                refusal = "too many linked groups on the hub";
            }
        }
        if (!refusal.empty()) {
            guard.unlock();
            flush();
            rejectTo(from, refusal);
            return;
        }
        if (cluster) {
            *cluster = std::move(trial);
        } else {
            // The pointer was null on this path and is set to the stored state, which the
            // broadcast below reads.
            clusters_.push_back(std::make_unique<ClusterState>(std::move(trial)));
            cluster = clusters_.back().get();
        }
        persistClustersLocked();
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
    }
    flush();
}

// Membership plays no part in the match, so there is one cluster to join for a name and type. If A
// and B are linked and C asks to connect to D for the same group, the result is one cluster of
// four.
ConnectionHub::ClusterState* ConnectionHub::clusterOfGroupLocked(const std::string& groupName,
                                                                 const std::string& groupType) {
    for (const auto& c : clusters_) {
        if (c->groupName == groupName && c->groupType == groupType) return c.get();
    }
    return nullptr;
}

// An empty string means the link may go ahead. The freeze is tested before the origin bound, and
// the limit on clusters last, as that concerns new clusters alone.
std::string ConnectionHub::linkRefusalLocked(const ClusterState* cluster, const std::string& from,
                                             const std::string& to, const std::string& groupName,
                                             const std::string& groupType) const {
    // Two programs already in the cluster may link again even while it is frozen, as neither of
    // them is new to it.
    const bool newcomer = cluster && (!cluster->members.count(from) || !cluster->members.count(to));
    if (newcomer) {
        if (auto frozen = frozenRefusalLocked(*cluster, groupName, groupType); !frozen.empty()) return frozen;
    }
    if (auto bound = originBoundRefusalLocked(cluster, from, to); !bound.empty()) return bound;
    if (cluster == nullptr && clusters_.size() >= kMaxClusters) return "too many linked groups on the hub";
    return {};
}

// A cluster frozen anywhere takes no new member: the newcomer could take
// back what the others shared.
std::string ConnectionHub::frozenRefusalLocked(const ClusterState& cluster, const std::string& groupName,
                                               const std::string& groupType) const {
    // A shared freezeMode of strength below 2 does not refuse by itself; the members' own rosters
    // are still looked at.
    if (hub::freezeStrength(hub::member(cluster.sharedScalars, "freezeMode")) >= 2) {
        return "the linked \"" + groupName + "\" group is frozen";
    }
    for (const auto& member : cluster.members) {
        auto roster = rosters_.find(member);
        if (roster == rosters_.end()) continue;
        auto gid = cluster.memberGroupIds.find(member);
        for (const auto& g : roster->second) {
            // With an id recorded for the member, just that group counts. Without one, any of its
            // groups with the same name and type can refuse the newcomer by being frozen.
            const bool same = g.name == groupName && g.type == groupType &&
                              (gid == cluster.memberGroupIds.end() || gid->second.empty() || g.id == gid->second);
            if (same && g.frozen) return "the linked \"" + groupName + "\" group is frozen on " + member;
        }
    }
    return {};
}

// An origin that would pass the cluster bounds gets no new link.
std::string ConnectionHub::originBoundRefusalLocked(const ClusterState* cluster, const std::string& from,
                                                    const std::string& to) const {
    // One link adds at most one cluster to an origin, so an origin owning both programs is tested
    // once. Programs without an owner are not held to this bound.
    std::set<std::string> counted;
    for (const auto* program : {&from, &to}) {
        if (cluster && cluster->members.count(*program)) continue;
        auto owner = ownerKeyLocked(*program);
        if (!owner || counted.count(*owner)) continue;
        counted.insert(*owner);
        // An origin with another program in this cluster already has the cluster in its count, so
        // a further member adds nothing. Otherwise the link would add one, which is why a count
        // equal to the limit is refused.
        const bool already = cluster && std::any_of(cluster->members.begin(), cluster->members.end(), [&](const std::string& m) {
            return ownerKeyLocked(m) == owner;
        });
        if (!already && clustersOfOriginLocked(*owner) >= kMaxClustersPerOrigin) {
            return "too many linked groups from " + *owner;
        }
    }
    return {};
}

// The cluster as it would be with both programs in it: the one given, or a
// new one for the group.
ConnectionHub::ClusterState ConnectionHub::linkedClusterLocked(const ClusterState* cluster, const std::string& from,
                                                               const std::string& to, const std::string& groupName,
                                                               const std::string& groupType) const {
    // Works on a copy and leaves clusters_ alone, so the caller can drop the result if it breaks a
    // bound.
    ClusterState trial;
    if (cluster) {
        trial = *cluster;
    } else {
        trial.id = makeUuidString();
        trial.groupName = groupName;
        trial.groupType = groupType;
    }
    const double now = nowMs();
    for (const auto* program : {&from, &to}) {
        trial.members.insert(*program);
        auto gid = rosterGroupIdLocked(*program, groupName, groupType);
        // An empty id is not recorded; setRoster can bind the member later, when its roster brings
        // an id.
        if (gid && !gid->empty()) trial.memberGroupIds[*program] = *gid;
        if (auto owner = owners_.find(*program); owner != owners_.end()) trial.memberOrigins[*program] = owner->second;
        // The application is left untimed because expireMembersLocked never expires it.
        if (*program != kApplicationProgram) trial.lastSeenMs[*program] = now;
    }
    // Measured last, once all members and ids are in, since connectGroup judges the trial by its
    // objectBytes.
    hub::measure(trial);
    return trial;
}

// The id is tried first; when it is empty or unknown, the first cluster with the group's name is
// taken.
void ConnectionHub::disconnectGroup(const std::string& clusterId, const std::string& groupName,
                                    const std::string& program) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ClusterState* cluster = clusterId.empty() ? nullptr : clusterByIdLocked(clusterId);
        if (cluster == nullptr) {
            for (const auto& c : clusters_) {
                if (c->groupName == groupName) {
                    cluster = c.get();
                    break;
                }
            }
        }
        if (cluster == nullptr) return;
        const bool remove = dropMembersLocked(*cluster, {program});
        // Built from the cluster after the drop, and sent before removeClusterLocked destroys it.
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
        if (remove) removeClusterLocked(cluster);
        pruneOwnersLocked();
        persistClustersLocked();
    }
    flush();
}

void ConnectionHub::removeCluster(const std::string& clusterId) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ClusterState* cluster = clusterByIdLocked(clusterId);
        if (cluster == nullptr) return;
        // A copy of the member set is passed because dropMembersLocked erases from cluster.members
        // while it walks the names given. The result is not needed: no member is left, so the
        // cluster goes in any case.
        dropMembersLocked(*cluster, std::set<std::string>(cluster->members));
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
        removeClusterLocked(cluster);
        pruneOwnersLocked();
        persistClustersLocked();
    }
    flush();
}

// ---- owners and bounds ----

// The programs of origins no longer allowed leave every cluster, with what
// they contributed, and their names are free again.
void ConnectionHub::dropDisallowedProgramsLocked() {
    // Origins are looked up both in owners_ and in each cluster's memberOrigins, so a member is
    // found by the origin recorded in its cluster even when owners_ has no entry for its name.
    auto allowed = [&](const std::string& origin) { return HubOriginPolicy::entryIn(allowedOrigins_, origin) != nullptr; };
    std::set<std::string> gone;
    for (const auto& [program, owner] : owners_) {
        if (!allowed(owner)) gone.insert(program);
    }
    for (const auto& cluster : clusters_) {
        for (const auto& [program, owner] : cluster->memberOrigins) {
            if (!allowed(owner)) gone.insert(program);
        }
    }
    if (gone.empty()) return;
    std::vector<ClusterState*> emptied;
    bool changed = false;
    for (const auto& cluster : clusters_) {
        const bool touched =
            std::any_of(gone.begin(), gone.end(), [&](const std::string& p) { return cluster->members.count(p) > 0; });
        if (!touched) continue;
        changed = true;
        // The whole set is passed, though some names may not be in this cluster; erasing a name
        // that is absent does nothing.
        if (dropMembersLocked(*cluster, gone)) emptied.push_back(cluster.get());
        broadcastLocked(clusterUpdated(clusterObjectLocked(*cluster)));
    }
    for (auto* cluster : emptied) removeClusterLocked(cluster);
    for (const auto& program : gone) {
        rosters_.erase(program);
        owners_.erase(program);
    }
    // Rosters and owners are not part of the saved text, so a save is due only when a cluster
    // changed. Flushing is left to the caller.
    if (changed) persistClustersLocked();
}

// Returns true when fewer than two members are left, and then clears the last one too, as a
// cluster of one links nothing. Dropping A from {A, B} empties it and returns true; from {A, B, C}
// it leaves two and returns false. Removing the cluster is left to the caller, which may be
// iterating clusters_.
bool ConnectionHub::dropMembersLocked(ClusterState& cluster, const std::set<std::string>& programs) {
    bool contributed = false;
    for (const auto& program : programs) {
        cluster.members.erase(program);
        cluster.memberGroupIds.erase(program);
        cluster.memberOrigins.erase(program);
        cluster.lastSeenMs.erase(program);
        // The erase stands on the left of the || so that it runs for each program; the other way
        // round, the first contribution found would keep later ones from being erased.
        contributed = cluster.contributions.erase(program) > 0 || contributed;
    }
    // The freeze is the strongest of those left.
    if (contributed) hub::mergeFreeze(cluster);
    const bool gone = cluster.members.size() < 2;
    if (gone) cluster.members.clear();
    // The stored sizes must follow the change, because the byte bounds are summed from them.
    hub::measure(cluster);
    return gone;
}

// Returns whether something needs saving and leaves the saving to the caller. Members are timed
// out when this is called, so a cluster may hold overdue members until then.
bool ConnectionHub::expireMembersLocked() {
    const double now = nowMs();
    const auto online = onlineProgramsLocked();
    bool changed = false;
    std::vector<ClusterState*> emptied;
    for (const auto& owned : clusters_) {
        ClusterState& cluster = *owned;
        // Collected first, since dropMembersLocked erases from the member set being walked here.
        std::set<std::string> expired;
        for (const auto& program : cluster.members) {
            if (program == kApplicationProgram) continue;
            if (online.count(program)) {
                // Refreshing the time of an online member does not count as a change, so it causes
                // no save by itself.
                cluster.lastSeenMs[program] = now;
                continue;
            }
            auto seen = cluster.lastSeenMs.find(program);
            // Known from before members were timed: seen now.
            if (seen == cluster.lastSeenMs.end()) {
                cluster.lastSeenMs[program] = now;
                changed = true;
            } else if (now - seen->second >= kMemberExpiryMs) {
                // The bound is inclusive: a member last seen exactly kMemberExpiryMs ago goes, one
                // seen a millisecond later stays.
                expired.insert(program);
            }
        }
        if (expired.empty()) continue;
        changed = true;
        if (dropMembersLocked(cluster, expired)) emptied.push_back(&cluster);
        broadcastLocked(clusterUpdated(clusterObjectLocked(cluster)));
    }
    for (auto* cluster : emptied) removeClusterLocked(cluster);
    if (changed) pruneOwnersLocked();
    return changed;
}

// Restarts the expiry time of the program in each cluster it belongs to; a program in none causes
// no save.
void ConnectionHub::seenLocked(const std::string& program) {
    const double now = nowMs();
    bool any = false;
    for (const auto& cluster : clusters_) {
        if (!cluster->members.count(program)) continue;
        cluster->lastSeenMs[program] = now;
        any = true;
    }
    if (any) persistClustersLocked();
}

// Origins admitted by the same entry of the allowed list share one key, and so share the bounds
// counted by it. An origin with no entry is its own key.
std::string ConnectionHub::originKeyLocked(const std::string& origin) const {
    const std::string* entry = HubOriginPolicy::entryIn(allowedOrigins_, origin);
    return entry ? *entry : origin;
}

// A program without an owner gives no value, which never equals a key, so the counts below leave
// it out.
std::optional<std::string> ConnectionHub::ownerKeyLocked(const std::string& program) const {
    auto owner = owners_.find(program);
    if (owner == owners_.end()) return std::nullopt;
    return originKeyLocked(owner->second);
}

// Several connections may carry the same name; one connected peer is enough.
bool ConnectionHub::onlineLocked(const std::string& program) const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [&](const auto& entry) { return entry.second.connected && entry.second.program == program; });
}

// Names neither online nor in a cluster are free for anyone.
void ConnectionHub::pruneOwnersLocked() {
    std::erase_if(owners_, [&](const auto& entry) {
        if (onlineLocked(entry.first)) return false;
        return std::none_of(clusters_.begin(), clusters_.end(),
                            [&](const auto& c) { return c->members.count(entry.first) > 0; });
    });
}

// Adds up the sizes hub::measure left in each cluster rather than encoding them again. A change to
// a cluster that is not followed by measure would make the bounds judge old sizes.
size_t ConnectionHub::snapshotBytesLocked() const {
    size_t total = 0;
    for (const auto& cluster : clusters_) total += cluster->objectBytes;
    return total;
}

// A cluster counts once however many of the origin's programs are in it: two in one cluster and
// one in another make 2.
size_t ConnectionHub::clustersOfOriginLocked(const std::string& originKey) const {
    return static_cast<size_t>(std::count_if(clusters_.begin(), clusters_.end(), [&](const auto& c) {
        return std::any_of(c->members.begin(), c->members.end(),
                           [&](const std::string& m) { return ownerKeyLocked(m) == originKey; });
    }));
}

// Here each program's entry counts, in each cluster: entries of 300 and 200 bytes in one cluster
// and 100 in another make 600.
size_t ConnectionHub::shareOfOriginLocked(const std::string& originKey) const {
    size_t total = 0;
    for (const auto& cluster : clusters_) {
        for (const auto& [program, bytes] : cluster->entryBytes) {
            if (ownerKeyLocked(program) == originKey) total += bytes;
        }
    }
    return total;
}

}  // namespace hushwall
