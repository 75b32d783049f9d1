// The loop's rule dispatch: events to the rules, their decisions acted on.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include "HushwallMacControl/MacProcessTerminator.hpp"

namespace hushwall {

namespace {

std::string metadataValue(const PolicyDecision& decision, const std::string& key, const std::string& fallback) {
    auto it = decision.metadata.find(key);
    return it == decision.metadata.end() ? fallback : it->second;
}

}  // namespace

// ---- dispatch ----

MacEnforcementBridge::DispatchOutput MacEnforcementBridge::dispatchEvents(
    const std::vector<BlockGroup>& groups, const std::optional<std::string>& frontmost, const UsageSnapshot& usage,
    Instant now, const std::vector<AppLifecycleEvent>& lifecycleEvents, bool switched, const EventContext& shared) {
    std::vector<const BlockGroup*> enabled;
    std::vector<BlockGroup> ruleGroups;
    for (const BlockGroup& group : groups) {
        if (!group.enabled) continue;
        enabled.push_back(&group);
        if (!group.customRuleSource.empty()) ruleGroups.push_back(group);
    }
    if (!ruleGroups.empty()) {
        if (ensureRuntime()) reconcileRuleRuntime(ruleGroups);
    } else if (!loadedRuleSources_.empty()) {
        unloadAllRules();
    }

    std::set<std::string> shielded;
    std::set<std::string> allowed;
    DispatchOutput output;
    EventContext context = shared;
    bool listed = false;
    for (const BlockGroup* groupPtr : enabled) {
        const BlockGroup& group = *groupPtr;
        if (!group.isActive(now, *env_.calendar)) continue;
        const SnoozeState* snooze = findByText(usage.snoozesByGroup, group.id);
        if (snooze && snooze->phase(now) == SnoozePhase::active) continue;
        // The running applications are listed at most once per tick, for the
        // first group that gets events.
        if (!listed) {
            context.allApps = tickRunningAppsJSON();
            listed = true;
        }
        const bool hasRule = !group.customRuleSource.empty();
        for (const CustomRuleEvent& event : buildEventsForGroup(group, frontmost, lifecycleEvents, switched, context)) {
            if (event.type != "tickEvent") {
                const auto app = event.data.find("appId");
                appendLog("log", group.name,
                          "event fired: " + event.type + " | target: " +
                              (event.target ? event.target->displayName : std::string("none")) +
                              " | app: " + (app == event.data.end() ? std::string() : app->second) +
                              " | url: " + (event.url.empty() ? std::string("\u2014") : event.url));
            }
            if (!hasRule || !ruleRuntime_ || pausedRuleSources_.count(group.id)) continue;
            auto answer = dispatchToRule(event, group);
            if (!answer) continue;
            for (const PolicyDecision& decision : answer->decisions) {
                switch (decision.action) {
                    case PolicyAction::shield:
                    case PolicyAction::allow: {
                        auto& into = decision.action == PolicyAction::shield ? shielded : allowed;
                        if (decision.targetIDs.empty() && frontmost) {
                            into.insert(*frontmost);
                        } else {
                            into.insert(decision.targetIDs.begin(), decision.targetIDs.end());
                        }
                        break;
                    }
                    case PolicyAction::log: {
                        const std::string level = metadataValue(decision, "level", "log");
                        const std::string surface = metadataValue(decision, "surface", "all");
                        appendLog(level, group.name, decision.reason);
                        if (surface == "popup" || surface == "screen" || surface == "all") {
                            output.toasts.emplace_back("[" + group.name + "] " + decision.reason, level);
                        }
                        break;
                    }
                    default:
                        break;
                }
            }
            if (event.type == "tickEvent") {
                output.timers.insert(output.timers.end(), answer->timers.begin(), answer->timers.end());
                output.panels.insert(output.panels.end(), answer->panels.begin(), answer->panels.end());
            }
            processWindowIntents(answer->intents, frontmost);
        }
    }
    for (const std::string& id : shielded) {
        if (!allowed.count(id)) output.blockedBundleIDs.insert(id);
    }
    return output;
}

void MacEnforcementBridge::dispatchSingleEvent(const CustomRuleEvent& event, const BlockGroup& group,
                                               const std::optional<std::string>& frontmost) {
    appendLog("log", group.name,
              "event fired: " + event.type + " | target: " +
                  (event.target ? event.target->displayName : std::string("none")) +
                  " | url: " + (event.url.empty() ? std::string("\u2014") : event.url));
    if (group.customRuleSource.empty()) return;
    if (!ensureRuntime()) return;
    if (!loadedRuleSources_.count(group.id)) buildRule(group.id);
    if (pausedRuleSources_.count(group.id)) return;
    auto answer = dispatchToRule(event, group);
    if (!answer) return;
    for (const PolicyDecision& decision : answer->decisions) {
        if (decision.action == PolicyAction::shield) {
            if (frontmost) terminateApplication(*frontmost);
        } else if (decision.action == PolicyAction::log) {
            const std::string level = metadataValue(decision, "level", "log");
            const std::string surface = metadataValue(decision, "surface", "all");
            appendLog(level, group.name, decision.reason);
            if (surface == "popup" || surface == "screen" || surface == "all") {
                toastOverlay_->show("[" + group.name + "] " + decision.reason, level);
            }
        }
    }
    processWindowIntents(answer->intents, frontmost);
    updatePanels(std::move(answer->panels), group.id);
}

std::optional<DispatchResult> MacEnforcementBridge::dispatchToRule(const CustomRuleEvent& event,
                                                                   const BlockGroup& group) {
    try {
        DispatchResult result = ruleRuntime_->dispatch(event);
        noteRuleCall(group, false);
        return result;
    } catch (const CustomJavaScriptPolicyRuntimeError& e) {
        appendLog("error", group.name, std::string("dispatch failed: ") + e.what());
        noteRuleCall(group, e.stoppedByTimeLimit());
    } catch (const std::exception& e) {
        appendLog("error", group.name, std::string("dispatch failed: ") + e.what());
        noteRuleCall(group, false);
    }
    return std::nullopt;
}

bool MacEnforcementBridge::noteRuleCall(const BlockGroup& group, bool stoppedByTimeLimit) {
    if (!stoppedByTimeLimit) {
        timeLimitStops_.erase(group.id);
        return false;
    }
    if (++timeLimitStops_[group.id] < kTimeLimitStopsBeforePause) return false;
    // The rule keeps the main thread for a whole time limit on every call:
    // take it out until its source changes or the page runs it again.
    timeLimitStops_.erase(group.id);
    if (ruleRuntime_) ruleRuntime_->unload(group.id);
    loadedRuleSources_.erase(group.id);
    pausedRuleSources_[group.id] = group.customRuleSource;
    appendLog("error", group.name, kRulePausedMessage);
    toastOverlay_->show("[" + group.name + "] " + kRulePausedMessage, "error");
    return true;
}

}  // namespace hushwall
