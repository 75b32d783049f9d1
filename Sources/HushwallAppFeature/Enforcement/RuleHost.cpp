/*
 * Creates and keeps the script runtime and decides which groups' rules are loaded in it. reconcile
 * matches the loaded rules to the given groups and sends missing ones through buildRule to load;
 * dispatch runs one event. Each load or dispatch reports to noteCompletedCall or noteFailedCall,
 * which count time limit stops in a row until pause takes the rule out. load, reconcile and
 * dispatch use the runtime unchecked, so ensureRuntime must have succeeded before them.
 */
#include "HushwallAppFeature/Enforcement/RuleHost.hpp"

#include <set>

#include "HushwallAppFeature/Enforcement/RuleDecisions.hpp"

namespace hushwall {

namespace {

// The one test of whether a rule's call ended at the script time limit.
bool stoppedByTimeLimit(const std::exception& failure) {
    const auto* hostError = dynamic_cast<const CustomJavaScriptPolicyRuntimeError*>(&failure);
    return hostError && hostError->stoppedByTimeLimit();
}

}  // namespace

// The result points into `imported` and is good only as long as that is. When groups share an id
// the first one wins, except that firstWithRule passes over those without a rule source.
const BlockGroup* RuleHost::findGroup(const TolvaneWebStore::ImportedGroups& imported, const std::string& id,
                                      GroupLookup lookup) {
    if (!imported) return nullptr;
    for (const BlockGroup& group : imported->groups) {
        if (group.id != id) continue;
        if (lookup == GroupLookup::firstWithRule && group.customRuleSource.empty()) continue;
        return &group;
    }
    return nullptr;
}

RuleHost::RuleHost(TolvaneWebStore& store, RuleLog& log, RuntimeFactory makeRuntime,
                   ToastOverlayPanelController& toasts, PanelOverlayPanelController& panels)
    : store_(store), log_(log), makeRuntime_(std::move(makeRuntime)), toasts_(toasts), panels_(panels) {}

CustomPolicyRuntime* RuleHost::ensureRuntime() {
    // A failed creation leaves this empty, so each later call tries again and logs again if it
    // fails.
    if (runtime_) return runtime_.get();
    const std::string failed = "Failed to create rule runtime: ";
    try {
        runtime_ = makeRuntime_();
    } catch (const CustomJavaScriptPolicyRuntimeError& e) {
        const bool noEngine = e.kind == CustomJavaScriptPolicyRuntimeError::Kind::javaScriptCoreUnavailable;
        log_.append("error", RuleLog::kSystemGroup, failed + (noEngine ? "javaScriptCoreUnavailable" : e.what()));
        return nullptr;
    } catch (const std::exception& e) {
        log_.append("error", RuleLog::kSystemGroup, failed + e.what());
        return nullptr;
    }
    return runtime_.get();
}

void RuleHost::buildRule(const std::string& groupID) {
    if (!ensureRuntime()) return;
    const auto imported = store_.importedGroups();
    const BlockGroup* group = findGroup(imported, groupID, GroupLookup::firstWithRule);
    if (!group || isLoaded(groupID)) return;
    auto paused = pausedRuleSources_.find(groupID);
    if (paused != pausedRuleSources_.end()) {
        // A rule paused with source A stays out while its source is still A; once it is B, the
        // pause record goes and the rule is loaded.
        if (paused->second == group->customRuleSource) return;
        pausedRuleSources_.erase(paused);  // changed since it was paused
    }
    load(*group);
}

void RuleHost::load(const BlockGroup& group) {
    try {
        // A load runs script as well, so it counts towards the time limit stops just as a dispatch
        // does.
        LoadResult result = runtime_->load(group.id, group.customRuleSource);
        noteCompletedCall(group);
        loadedRuleSources_[group.id] = group.customRuleSource;
        log_.append("log", group.name, "Rule built: " + std::to_string(result.handlers) + " handler(s)");
        // With no handlers given, only the log decisions of a load have an effect.
        applyDecisions(result.decisions, group, log_, {});
    } catch (const std::exception& e) {
        // Leaves the group counted as not loaded, so the next reconcile hands it to buildRule
        // again unless the failure has paused it.
        loadedRuleSources_.erase(group.id);
        log_.append("error", group.name, std::string("Rule build failed: ") + e.what());
        noteFailedCall(group, e);
    }
}

void RuleHost::cleanRule(const std::string& groupID) {
    if (!runtime_) return;
    // The page's run action: a paused rule may run again.
    pausedRuleSources_.erase(groupID);
    // The count goes with the pause record, giving the rule its full number of stops again.
    timeLimitStops_.erase(groupID);
    if (isLoaded(groupID)) {
        runtime_->unload(groupID);
        loadedRuleSources_.erase(groupID);
    }
    // Outside the test above, so panels also go when the rule was no longer loaded, as after a
    // pause.
    panels_.removePanels(groupID);
}

void RuleHost::unloadAllRules() {
    if (!runtime_) return;
    for (const auto& [id, source] : loadedRuleSources_) runtime_->unload(id);
    loadedRuleSources_.clear();
}

void RuleHost::reconcile(const std::vector<BlockGroup>& ruleGroups) {
    std::set<std::string> ids;
    std::set<std::string> names;
    for (const BlockGroup& group : ruleGroups) {
        ids.insert(group.id);
        names.insert(group.name);
    }
    // A copy, because the loop erases from the original map while it walks.
    const auto loaded = loadedRuleSources_;
    for (const auto& [id, source] : loaded) {
        if (ids.count(id)) continue;
        runtime_->unload(id);
        loadedRuleSources_.erase(id);
        panels_.removePanels(id);
    }
    // A group that left the rule groups loses its pause record, so a rule that was paused and then
    // disabled is built anew when enabled again.
    std::erase_if(pausedRuleSources_, [&](const auto& entry) { return !ids.count(entry.first); });
    // Lines may carry a group's id or its name, so a match on either keeps them; system lines and
    // lines without a group stay as well.
    log_.removeIf([&](const RuleLogEntry& entry) {
        return entry.group != RuleLog::kSystemGroup && !entry.group.empty() && !ids.count(entry.group) &&
               !names.count(entry.group);
    });
    for (const BlockGroup& group : ruleGroups) {
        if (!isLoaded(group.id)) buildRule(group.id);
    }
}

std::optional<DispatchResult> RuleHost::dispatch(const CustomRuleEvent& event, const BlockGroup& group) {
    try {
        DispatchResult result = runtime_->dispatch(event);
        noteCompletedCall(group);
        return result;
    } catch (const std::exception& e) {
        log_.append("error", group.name, std::string("dispatch failed: ") + e.what());
        // This may pause and unload the rule before the caller gets its empty result, so callers
        // ask isPaused again before the next event.
        noteFailedCall(group, e);
    }
    return std::nullopt;
}

// Only stops in a row count: a stop, a completed call and another stop leave the count at 1, not
// 2.
void RuleHost::noteCompletedCall(const BlockGroup& group) { timeLimitStops_.erase(group.id); }

void RuleHost::noteFailedCall(const BlockGroup& group, const std::exception& failure) {
    // Any other error also breaks the row, since the script ended by itself within the limit.
    if (!stoppedByTimeLimit(failure)) {
        timeLimitStops_.erase(group.id);
        return;
    }
    // A group without an entry starts from 0, so its first stop counts as 1.
    if (++timeLimitStops_[group.id] >= kTimeLimitStopsBeforePause) pause(group);
}

void RuleHost::pause(const BlockGroup& group) {
    // The rule keeps the main thread for a whole time limit on every call:
    // take it out until its source changes or the page runs it again.
    timeLimitStops_.erase(group.id);
    if (runtime_) runtime_->unload(group.id);
    loadedRuleSources_.erase(group.id);
    // The source is kept as it was when the rule was stopped, for buildRule to compare with the
    // current one.
    pausedRuleSources_[group.id] = group.customRuleSource;
    log_.append("error", group.name, kRulePausedMessage);
    toasts_.show("[" + group.name + "] " + kRulePausedMessage, "error");
}

}  // namespace hushwall
