// The loop's usage reconciliation: reset periods, the charge, the hub
// exchange and the write-back.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <algorithm>
#include <cmath>

#include "HushwallAppFeature/Hub/HubStamps.hpp"
#include "HushwallCore/ModelCoding.hpp"

namespace hushwall {

namespace {

// A freeze the user must undo (an ended strict freeze no longer counts).
bool frozenHere(const BlockGroup& group, double nowMs) {
    if (group.freezeMode == FreezeMode::none) return false;
    if (group.freezeMode != FreezeMode::strict || !group.frozenAt) return true;
    return nowMs < group.frozenAt->epochMilliseconds() + static_cast<double>(group.strictFreezeHours) * 3600000.0;
}

}  // namespace

std::map<std::string, double> MacEnforcementBridge::reconcileUsage(const std::vector<BlockGroup>& groups,
                                                                   const std::set<std::string>& generatedGroupIDs,
                                                                   const std::optional<std::string>& frontmost,
                                                                   double elapsed, Instant now) {
    // With what earlier ticks charged but could not write (a full disk):
    // the store keeps it and adds it to the next write that succeeds.
    auto [timersMs, resetAtMs] = webStore_->loadUsageTimers();
    const double nowMs = now.epochMilliseconds();
    std::map<std::string, double> changedTimers;
    std::map<std::string, double> changedResets;

    for (const BlockGroup& group : groups) {
        if (!group.enabled || !isTimed(group.mode)) continue;
        // An id the import made up is new on every read: counters filed under
        // it would be lost, and every read would announce another group.
        if (generatedGroupIDs.count(group.id)) continue;
        const std::string& id = group.id;

        // Anchor and period reset.
        auto anchorIt = resetAtMs.find(id);
        if (anchorIt == resetAtMs.end()) {
            anchorIt = resetAtMs.emplace(id, nowMs).first;
            changedResets[id] = nowMs;
        }
        const double period = static_cast<double>(std::max<int64_t>(0, group.resetIntervalHours)) * 3600000.0;
        // A clock set back leaves the period ahead of it, by less than a
        // period; one further ahead (a shared reset taken before resets
        // were judged) is no period of this group's: a new one starts now.
        const double furthestAhead = nowMs + std::max(period, hub::kStampSkewMs);
        if (period > 0 && (!std::isfinite(anchorIt->second) || anchorIt->second > furthestAhead)) {
            anchorIt->second = nowMs;
            changedResets[id] = nowMs;
            timersMs[id] = 0;
            changedTimers[id] = 0;
        }
        double anchor = anchorIt->second;
        if (period > 0 && nowMs - anchor >= period) {
            timersMs[id] = 0;
            changedTimers[id] = 0;
            anchor += period * std::floor((nowMs - anchor) / period);
            resetAtMs[id] = anchor;
            changedResets[id] = anchor;
        }

        // Charge.
        double delta = 0;
        if (frontmost && elapsed > 0 && group.isActive(now, *env_.calendar)) {
            const bool holds = std::any_of(group.targets.begin(), group.targets.end(),
                                           [&](const BlockTarget& t) { return targetsFrontmost(t, *frontmost); });
            if (holds) {
                delta = elapsed * 1000.0;
                const double value = timersMs[id] + delta;
                timersMs[id] = value;
                changedTimers[id] = value;
            }
        }

        // This machine's own count in the period.
        auto [own, fresh] = ownUsage_.try_emplace(id, OwnUsage{anchor, 0});
        if (fresh) {
            auto it = timersMs.find(id);
            own->second.ms = it == timersMs.end() ? 0.0 : it->second - delta;
        } else if (own->second.anchor != anchor) {
            own->second = OwnUsage{anchor, 0};
        }
        own->second.ms += delta;

        // Hub exchange.
        UsageSyncHub& hub = *env_.hub;
        const std::string type(rawValue(group.groupType));
        if (!hub.sharedUsage(group.name)) {
            clusterSeededGroups_.erase(id);
            continue;
        }
        hub::Value contribution = hub::Value::object();
        contribution["usageResetAtMs"] = 0;
        if (clusterSeededGroups_.count(id)) {
            if (delta != 0) contribution["usageDeltaMs"] = delta;
            hub.applySync(ConnectionHub::kApplicationProgram, group.name, type, contribution, 0);
        } else {
            auto it = timersMs.find(id);
            contribution["usageMs"] = it == timersMs.end() ? 0.0 : it->second;
            hub.applySync(ConnectionHub::kApplicationProgram, group.name, type, contribution, 0);
            clusterSeededGroups_.insert(id);
        }
        auto shared = hub.sharedUsage(group.name);
        if (!shared) continue;
        // Only sound numbers reach the document. A group frozen here keeps
        // its own period and never drops below what was counted here.
        const bool frozen = frozenHere(group, nowMs);
        if (std::isfinite(shared->ms) && shared->ms >= 0) {
            const double value = frozen ? std::max(shared->ms, own->second.ms) : shared->ms;
            auto it = timersMs.find(id);
            if (it == timersMs.end() || it->second != value) {
                timersMs[id] = value;
                changedTimers[id] = value;
            }
        }
        if (!frozen && std::isfinite(shared->resetAtMs) && shared->resetAtMs > 0 && shared->resetAtMs <= furthestAhead) {
            auto it = resetAtMs.find(id);
            if (it == resetAtMs.end() || it->second != shared->resetAtMs) {
                resetAtMs[id] = shared->resetAtMs;
                changedResets[id] = shared->resetAtMs;
            }
        }
    }

    webStore_->writeUsage(changedTimers, changedResets);
    return timersMs;
}

}  // namespace hushwall
