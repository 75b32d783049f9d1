#pragma once
// A flat summary of the enabled block groups, written to
// "enforcement-plan.json" whenever the settings document is saved.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/Schedule.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct EnforcementPlanEntry {
    std::string groupID;
    std::string name;
    BlockingMode mode = BlockingMode::instant;
    std::set<Weekday> weekdays;
    std::vector<TimeWindow> windows;
    int64_t allowedMinutes = 0;
    std::optional<int64_t> thresholdMinutes;
    std::set<std::string> applicationTargetIDs;  // NFC
    std::set<std::string> categoryTargetIDs;     // NFC
    std::set<std::string> webDomainTargetIDs;    // NFC
    std::string shieldTitle;
    std::string shieldMessage;
    bool requiresHostEvaluation = false;

    EnforcementPlanEntry() = default;
    EnforcementPlanEntry(std::string groupID, std::string name, BlockingMode mode, std::set<Weekday> weekdays,
                         std::vector<TimeWindow> windows, int64_t allowedMinutes, std::optional<int64_t> thresholdMinutes,
                         std::set<std::string> applicationTargetIDs, std::set<std::string> categoryTargetIDs,
                         std::set<std::string> webDomainTargetIDs, std::string shieldTitle, std::string shieldMessage,
                         bool requiresHostEvaluation);

    // The union of the three id sets.
    std::set<std::string> allTargetIDs() const;

    friend bool operator==(const EnforcementPlanEntry& a, const EnforcementPlanEntry& b);
};

struct EnforcementPlan {
    Instant generatedAt;
    std::vector<EnforcementPlanEntry> entries;

    EnforcementPlan() = default;
    EnforcementPlan(Instant generatedAt, std::vector<EnforcementPlanEntry> entries)
        : generatedAt(generatedAt), entries(std::move(entries)) {}

    // The first entry whose groupID equals the text exactly.
    const EnforcementPlanEntry* entry(const std::string& groupID) const;

    friend bool operator==(const EnforcementPlan& a, const EnforcementPlan& b) = default;
};

// JSON form of the plan file: keys are the field names, "thresholdMinutes"
// left out when absent, "generatedAt" as "YYYY-MM-DDTHH:MM:SSZ", sets as
// arrays in sorted order. Decoding throws json::DecodingError.
json::Json encode(const EnforcementPlanEntry& entry);
EnforcementPlanEntry decodeEnforcementPlanEntry(const json::Json& value);
json::Json encode(const EnforcementPlan& plan);
EnforcementPlan decodeEnforcementPlan(const json::Json& value);

class EnforcementPlanBuilder {
public:
    EnforcementPlanBuilder() = delete;

    // Appends to each group the extra targets whose ids its own targets do
    // not have, then builds the plan.
    static EnforcementPlan build(const std::vector<BlockGroup>& groups,
                                 const std::map<std::string, std::vector<BlockTarget>>& nativeTargetsByGroup,
                                 Instant generatedAt);
    // One entry per enabled group, in order.
    static EnforcementPlan build(const std::vector<BlockGroup>& groups, Instant generatedAt);

private:
    static std::set<std::string> targetIDs(const BlockGroup& group, std::initializer_list<BlockTarget::Kind> kinds);
};

}  // namespace hushwall
