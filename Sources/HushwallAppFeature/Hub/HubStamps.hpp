#pragma once
// Stamps and instants peers send, judged against the hub's clock. Members
// run on this machine and read the same clock, so a stamp that is ahead of
// it by more than kStampSkewMs was made up: it is taken as the hub's now,
// and so orders a member's state no later than anyone's next one. An
// instant that cannot lie ahead (the start of a usage period) is not taken
// past the skew at all; a freeze that says it began later than now began
// now.
#include <optional>

#include "HushwallAppFeature/Hub/HubClusterState.hpp"

namespace hushwall::hub {

inline constexpr double kStampSkewMs = 5000;

// `stamp` as taken at `nowMs`.
double takenStamp(double stamp, double nowMs);

// The contribution with its "snoozeTs" and its scalars' "frozenAtMs" taken
// at `nowMs`, and without a "usageResetAtMs" past the skew; absent when it
// needs no change.
std::optional<Value> judgedContribution(const Value& contribution, double nowMs);

// After a merge at `nowMs`: the shared stamps no further ahead than the
// skew (a priority merge adds one to the newest).
void boundSharedStamps(ClusterState& cluster, double nowMs);

// A cluster read back from the saved state: its stamps and freeze instants
// as they would be taken now, and no member seen later than now.
void judgeRestored(ClusterState& cluster, double nowMs);

}  // namespace hushwall::hub
