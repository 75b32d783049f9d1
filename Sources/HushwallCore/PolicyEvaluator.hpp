#pragma once
// Turns groups, usage and an activity context into decisions and countdown
// rows. Stateless and pure; never fails.
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/UsageState.hpp"
#include "Platform/Foundation/Calendar.hpp"

namespace hushwall {

class PolicyEvaluator {
public:
    // Visits the groups from last to first, so decisions and rows come out in
    // the reverse of the input order.
    EvaluationResult evaluate(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage,
                              const ActivityContext& context, const Calendar& calendar) const;

    // The group's shield: its fallbackMessage, or "<name> is blocked.".
    static PolicyDecision shieldDecision(const BlockGroup& group, const std::set<std::string>& targetIDs);
    // The group's target ids that the context touches.
    static std::set<std::string> matchingTargetIDs(const BlockGroup& group, const ActivityContext& context);
};

}  // namespace hushwall
