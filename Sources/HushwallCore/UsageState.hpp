#pragma once
// Usage of budgets, snoozes and the activity context of one evaluation.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/ModelCoding.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

enum class SnoozePhase { none, pending, active, cooldown };

enum class RuntimePlatform { iOS, iPadOS, macOS };

std::string_view rawValue(SnoozePhase phase);
std::string_view rawValue(RuntimePlatform platform);
template <>
std::optional<SnoozePhase> fromRawValue<SnoozePhase>(std::string_view text);
template <>
std::optional<RuntimePlatform> fromRawValue<RuntimePlatform>(std::string_view text);

struct SnoozeState {
    std::optional<Instant> startsAt;
    std::optional<Instant> until;
    std::optional<Instant> cooldownUntil;
    std::string justification;

    // First that holds: before startsAt pending, before until active, before
    // cooldownUntil cooldown; otherwise none. Comparisons are strict.
    SnoozePhase phase(Instant at) const;

    friend bool operator==(const SnoozeState& a, const SnoozeState& b);
};

// Maps keyed by group id (NFC).
struct UsageSnapshot {
    std::map<std::string, double> usageByGroupSeconds;
    std::map<std::string, Instant> resetAtByGroup;
    std::map<std::string, SnoozeState> snoozesByGroup;
    std::map<std::string, double> totalSnoozedSecondsByGroup;

    friend bool operator==(const UsageSnapshot& a, const UsageSnapshot& b) = default;
};

struct ActivityContext {
    Instant now;
    std::optional<BlockTarget> target;
    std::set<std::string> activeTargetIDs;
    std::map<std::string, double> usageByTargetSeconds;
    RuntimePlatform platform = RuntimePlatform::macOS;

    friend bool operator==(const ActivityContext& a, const ActivityContext& b);
};

// ---- JSON forms (decoding throws json::DecodingError) ----
json::Json encode(SnoozePhase phase);
json::Json encode(RuntimePlatform platform);

json::Json encode(const SnoozeState& snooze, InstantCoding coding = InstantCoding::iso8601);
SnoozeState decodeSnoozeState(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

// All four maps are required, even when empty.
json::Json encode(const UsageSnapshot& usage, InstantCoding coding = InstantCoding::iso8601);
UsageSnapshot decodeUsageSnapshot(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

json::Json encode(const ActivityContext& context, InstantCoding coding = InstantCoding::iso8601);
ActivityContext decodeActivityContext(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

}  // namespace hushwall
