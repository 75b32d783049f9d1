#pragma once
// The native editor's document: the groups being edited, their usage, the
// selected group and target, and the decision log (newest first).
#include <optional>
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/UsageState.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct TolvaneAppState {
    std::vector<BlockGroup> groups;
    UsageSnapshot usage;
    std::optional<std::string> selectedGroupID;
    std::optional<std::string> selectedTargetID;
    std::vector<PolicyApplicationLogEntry> logEntries;

    // A state with nothing in it and no selection.
    TolvaneAppState() = default;
    // Stores the values; an absent selectedGroupID becomes the first group's
    // id, an absent selectedTargetID the first target of the first group.
    TolvaneAppState(std::vector<BlockGroup> groups, UsageSnapshot usage, std::optional<std::string> selectedGroupID,
                    std::optional<std::string> selectedTargetID, std::vector<PolicyApplicationLogEntry> logEntries);

    // "app.tiktok", "app.youtube", "domain.reddit".
    static const std::vector<BlockTarget>& sampleTargets();
    // "group-short-video", "group-work-hours", "group-custom".
    static const std::vector<BlockGroup>& sampleGroups();
    // The sample groups, empty usage, the constructor's selection, no log.
    static TolvaneAppState sampleState();
    // The rule of the custom sample group.
    static const std::string& sampleRuleSource();

    friend bool operator==(const TolvaneAppState& a, const TolvaneAppState& b);
};

// Keys "groups", "usage", "selectedGroupID", "selectedTargetID",
// "logEntries"; an absent selection is left out. Dates as ISO-8601 text.
json::Json encode(const TolvaneAppState& state);
// "groups", "usage" and "logEntries" are required; a missing or null
// selection reads as absent (no substitution). Every date must be written
// "YYYY-MM-DDTHH:MM:SSZ". Throws json::DecodingError.
TolvaneAppState decodeTolvaneAppState(const json::Json& value);

}  // namespace hushwall
