/*
 * Carries out a rule's decisions in the order given, sending shield and allow to the caller's
 * handlers and writing log decisions to the rule log, with a toast if their surface asks for one.
 * Any other action is passed over.
 */
#include "HushwallAppFeature/Enforcement/RuleDecisions.hpp"

namespace hushwall {

namespace {

std::string metadataValue(const PolicyDecision& decision, const std::string& key, const std::string& fallback) {
    auto it = decision.metadata.find(key);
    // The fallback stands in only for a missing key; a key present with an empty value returns
    // that empty value.
    return it == decision.metadata.end() ? fallback : it->second;
}

bool showsToast(const std::string& surface) { return surface == "popup" || surface == "screen" || surface == "all"; }

}  // namespace

void applyDecisions(const std::vector<PolicyDecision>& decisions, const BlockGroup& group, RuleLog& log,
                    const DecisionHandlers& handlers) {
    for (const PolicyDecision& decision : decisions) {
        switch (decision.action) {
            case PolicyAction::shield:
                // Handlers are optional, and calling an empty std::function would throw.
                if (handlers.shield) handlers.shield(decision);
                break;
            case PolicyAction::allow:
                if (handlers.allow) handlers.allow(decision);
                break;
            case PolicyAction::log: {
                const std::string level = metadataValue(decision, "level", "log");
                log.append(level, group.name, decision.reason);
                // Without a "surface" entry the toast is shown; a value outside the three accepted
                // ones leaves just the log entry.
                if (handlers.toast && showsToast(metadataValue(decision, "surface", "all"))) {
                    handlers.toast("[" + group.name + "] " + decision.reason, level);
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace hushwall
