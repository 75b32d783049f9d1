/*
 * Limits time stamps from peers or saved state to what the hub's clock allows. Most checks go
 * through ahead(), which tolerates the skew, and a stamp that fails is replaced by now or dropped.
 * The caller passes nowMs in, so one call judges its stamps against a single instant.
 */
#include "HushwallAppFeature/Hub/HubStamps.hpp"

#include <algorithm>

namespace hushwall::hub {

namespace {

bool ahead(double instant, double nowMs) { return instant > nowMs + kStampSkewMs; }

// The scalars' freeze instant taken at `nowMs`; true when it changed.
bool judgeFrozenAt(Value& scalars, double nowMs) {
    auto at = numberMember(scalars, "frozenAtMs");
    if (!at || !ahead(*at, nowMs)) return false;
    scalars["frozenAtMs"] = numberValue(nowMs);
    return true;
}

}  // namespace

// With nowMs 100000, a stamp of 105000 is kept because the comparison is strict, while 105001
// becomes 100000.
double takenStamp(double stamp, double nowMs) { return ahead(stamp, nowMs) ? nowMs : stamp; }

std::optional<Value> judgedContribution(const Value& contribution, double nowMs) {
    auto snoozeTs = numberMember(contribution, "snoozeTs");
    auto reset = numberMember(contribution, "usageResetAtMs");
    const Value* scalars = member(contribution, "scalars");
    auto frozenAt = scalars ? numberMember(*scalars, "frozenAtMs") : std::nullopt;
    // Decided before copying, so a contribution that needs no change costs no copy and is reported
    // as absent.
    const bool changes = (snoozeTs && ahead(*snoozeTs, nowMs)) || (reset && ahead(*reset, nowMs)) ||
                         (frozenAt && ahead(*frozenAt, nowMs));
    if (!changes) return std::nullopt;
    Value judged = contribution;
    if (snoozeTs && ahead(*snoozeTs, nowMs)) judged["snoozeTs"] = numberValue(nowMs);
    if (reset && ahead(*reset, nowMs)) judged.erase("usageResetAtMs");
    // A frozenAt that was found implies "scalars" exists, so this subscript does not insert a new
    // member.
    if (frozenAt) judgeFrozenAt(judged["scalars"], nowMs);
    return judged;
}

// Caps at the edge of the skew, not at now: with nowMs 100000, 105001 becomes 105000, where
// takenStamp would give 100000.
void boundSharedStamps(ClusterState& cluster, double nowMs) {
    cluster.sharedTs = std::min(cluster.sharedTs, nowMs + kStampSkewMs);
    cluster.sharedSnoozeTs = std::min(cluster.sharedSnoozeTs, nowMs + kStampSkewMs);
}

void judgeRestored(ClusterState& cluster, double nowMs) {
    cluster.sharedTs = takenStamp(cluster.sharedTs, nowMs);
    cluster.sharedSnoozeTs = takenStamp(cluster.sharedSnoozeTs, nowMs);
    if (cluster.sharedScalars.is_object()) judgeFrozenAt(cluster.sharedScalars, nowMs);
    // Seen later than now: seen now (and so gone 30 days from now, not later).
    for (auto& [program, seenMs] : cluster.lastSeenMs) seenMs = std::min(seenMs, nowMs);
    for (auto& [program, entry] : cluster.contributions) {
        // The object test comes before the lookup, so entries or scalars of another kind are left
        // as they are.
        if (Value* scalars = entry.is_object() && entry.contains("scalars") ? &entry["scalars"] : nullptr;
            scalars && scalars->is_object()) {
            judgeFrozenAt(*scalars, nowMs);
        }
    }
}

}  // namespace hushwall::hub
