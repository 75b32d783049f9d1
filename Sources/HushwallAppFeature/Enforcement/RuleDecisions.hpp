#pragma once
// What a rule's decisions do, in one place for every answer the loop gets
// (a tick's, a single event's, a rule's load): a "log" decision is a line
// of the rule log and, on the surfaces that show one, a toast; "shield" and
// "allow" go to whoever asked for them. Other actions are ignored.
#include <functional>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/RuleLog.hpp"
#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/PolicyDecision.hpp"

namespace hushwall {

// Where the decisions of one answer go; a handler left empty ignores its
// decisions (a toast handler left empty shows none).
struct DecisionHandlers {
    std::function<void(const PolicyDecision&)> shield{};
    std::function<void(const PolicyDecision&)> allow{};
    std::function<void(const std::string& message, const std::string& level)> toast{};
};

// Acts on the decisions in order, the log lines under the group's name.
void applyDecisions(const std::vector<PolicyDecision>& decisions, const BlockGroup& group, RuleLog& log,
                    const DecisionHandlers& handlers);

}  // namespace hushwall
