#pragma once
// A linked group shared by several programs, and the pure rules on it: the
// cluster object peers see, the merge of one contribution, the freeze
// precedence, and the saved form. No locking here: the hub holds its lock.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall::hub {

using Value = json::OrderedJson;

// "sites" and "apps" of a contribution: arrays of at most kMaxListEntries
// entries, a site a string at most kMaxSiteBytes long; an application a
// string at most kMaxAppBytes long, or an object {"name", "icon"} whose name
// is that long at most. An icon longer than kMaxIconBytes is not kept (the
// application is, without it), and a contribution whose icons would take
// it past kMaxContributionBytes keeps its applications without icons.
inline constexpr size_t kMaxListEntries = 5000;
inline constexpr size_t kMaxSiteBytes = 253;
inline constexpr size_t kMaxAppBytes = 256;
inline constexpr size_t kMaxIconBytes = 16 * 1024;
inline constexpr size_t kMaxContributionBytes = 128 * 1024;  // one program's, in one cluster

struct ClusterState {
    std::string id;
    std::string groupName;
    std::string groupType;
    std::set<std::string> members;
    std::map<std::string, std::string> memberGroupIds;
    // The origin each browser member connected from when it joined (absent
    // for the application, and for members of clusters saved before).
    std::map<std::string, std::string> memberOrigins;
    // When each member was last online, wall-clock milliseconds.
    std::map<std::string, double> lastSeenMs;
    // program -> {"scalars": object, "sites"?: [string], "apps"?: [string] or [{name, icon}]}
    std::map<std::string, Value> contributions;
    Value sharedScalars = Value::object();
    double sharedTs = 0;
    double sharedUsageMs = 0;
    double sharedUsageResetAtMs = 0;
    bool usageSeeded = false;
    Value sharedSnooze = Value::object();
    double sharedSnoozeTs = 0;
    double sharedSnoozeTotalMs = 0;
    // Not saved: measure() sets them.
    std::map<std::string, size_t> entryBytes;  // program -> bytes of its contribution
    size_t objectBytes = 0;                    // clusterObjectBytes()
};

// Sets the byte counts of a cluster after it changed.
void measure(ClusterState& cluster);

// ---- loose reading of peer and page values ----

const Value* member(const Value& object, std::string_view key);
// A JSON number (booleans are not numbers here); never NaN or infinite.
std::optional<double> numberMember(const Value& object, std::string_view key);
// A string, NFC-normalised.
std::optional<std::string> stringMember(const Value& object, std::string_view key);
std::optional<bool> boolMember(const Value& object, std::string_view key);
bool isArrayOf(const Value& value, bool (Value::*test)() const noexcept);

// Parses peer or page text within the bounds (json::parseOrderedBounded);
// numbers too large for a double (1e400) are removed from objects and become
// null in arrays, so they count as absent and never reach the serialiser.
json::BoundedParse parseInput(std::string_view text, const json::InputBounds& bounds);
// The same with the peer bounds, but for the depth.
std::optional<Value> parseInput(std::string_view text, size_t maxDepth);
void dropNonFiniteNumbers(Value& value);

// A number as peers and our files get it: whole values without a fraction.
Value numberValue(double value);

// Deep equality: objects regardless of key order, numbers by value.
bool deepEqual(const Value& a, const Value& b);

// ---- cluster rules ----

// The cluster object for peers and the page; `online` is the online set.
Value clusterObject(const ClusterState& cluster, const std::set<std::string>& online);

// Freeze strength of a "freezeMode" value: strict 3, parental 2, frozen 1, else 0.
int freezeStrength(const Value* freezeMode);
// Copies the freeze keys of the strongest stored contribution into the
// shared scalars.
void mergeFreeze(ClusterState& cluster);

// Whether the "sites" and "apps" a contribution has (if any) are lists of
// short strings (applications: or of objects with a short name).
bool listsAreShort(const Value& contribution);

// Bytes of the compact text of a value.
size_t encodedBytes(const Value& value);
// The bytes a stored contribution and a snooze take.
size_t contributionBytes(const Value& entry);
// The most bytes the cluster object can take, whoever is online.
size_t clusterObjectBytes(const ClusterState& cluster);

// Merges one contribution of `program`. True when it stored scalars or lists
// (the clusters must then be saved).
bool applyContribution(ClusterState& cluster, const std::string& program, const Value& contribution, double ts);

// The saved form of one cluster, and back (absent for an object without the
// three string keys).
Value savedObject(const ClusterState& cluster);
std::optional<ClusterState> clusterFromSaved(const Value& object);

}  // namespace hushwall::hub
