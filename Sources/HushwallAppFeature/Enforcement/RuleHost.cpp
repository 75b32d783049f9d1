// The loop's rules and the rule log: the rule host, loading and
// unloading the groups' rules, and the log lines.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include <charconv>

#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

namespace {

constexpr const char* kSystemGroup = "system";
constexpr size_t kRuleLogLimit = 200;

std::string decimal(int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string metadataValue(const PolicyDecision& decision, const std::string& key, const std::string& fallback) {
    auto it = decision.metadata.find(key);
    return it == decision.metadata.end() ? fallback : it->second;
}

const BlockGroup* findGroup(const TolvaneWebStore::ImportedGroups& imported, const std::string& id) {
    if (!imported) return nullptr;
    for (const BlockGroup& group : imported->groups) {
        if (group.id == id) return &group;
    }
    return nullptr;
}

}  // namespace

// ---- rules and the log ----

CustomPolicyRuntime* MacEnforcementBridge::ensureRuntime() {
    if (ruleRuntime_) return ruleRuntime_.get();
    try {
        ruleRuntime_ = env_.makeRuleRuntime();
    } catch (const CustomJavaScriptPolicyRuntimeError& e) {
        appendLog("error", kSystemGroup, std::string("Failed to create rule runtime: ") +
                                             (e.kind == CustomJavaScriptPolicyRuntimeError::Kind::javaScriptCoreUnavailable
                                                  ? "javaScriptCoreUnavailable"
                                                  : e.what()));
        return nullptr;
    } catch (const std::exception& e) {
        appendLog("error", kSystemGroup, std::string("Failed to create rule runtime: ") + e.what());
        return nullptr;
    }
    return ruleRuntime_.get();
}

void MacEnforcementBridge::buildRule(const std::string& groupID) {
    if (!ensureRuntime()) return;
    const auto imported = webStore_->importedGroups();
    const BlockGroup* group = nullptr;
    if (imported) {
        for (const BlockGroup& g : imported->groups) {
            if (g.id == groupID && !g.customRuleSource.empty()) {
                group = &g;
                break;
            }
        }
    }
    if (!group) return;
    if (loadedRuleSources_.count(groupID)) return;
    auto paused = pausedRuleSources_.find(groupID);
    if (paused != pausedRuleSources_.end()) {
        if (paused->second == group->customRuleSource) return;
        pausedRuleSources_.erase(paused);  // changed since it was paused
    }
    try {
        LoadResult result = ruleRuntime_->load(groupID, group->customRuleSource);
        noteRuleCall(*group, false);
        loadedRuleSources_[groupID] = group->customRuleSource;
        appendLog("log", group->name, "Rule built: " + decimal(result.handlers) + " handler(s)");
        for (const PolicyDecision& decision : result.decisions) {
            if (decision.action != PolicyAction::log) continue;
            appendLog(metadataValue(decision, "level", "log"), group->name, decision.reason);
        }
    } catch (const std::exception& e) {
        loadedRuleSources_.erase(groupID);
        appendLog("error", group->name, std::string("Rule build failed: ") + e.what());
        const auto* hostError = dynamic_cast<const CustomJavaScriptPolicyRuntimeError*>(&e);
        noteRuleCall(*group, hostError && hostError->stoppedByTimeLimit());
    }
}

void MacEnforcementBridge::cleanRule(const std::string& groupID) {
    if (!ruleRuntime_) return;
    // The page's run action: a paused rule may run again.
    pausedRuleSources_.erase(groupID);
    timeLimitStops_.erase(groupID);
    if (loadedRuleSources_.count(groupID)) {
        ruleRuntime_->unload(groupID);
        loadedRuleSources_.erase(groupID);
    }
    panelOverlay_->removePanels(groupID);
}

void MacEnforcementBridge::runRule(const std::string& groupID) {
    cleanRule(groupID);
    buildRule(groupID);
}

void MacEnforcementBridge::purgeGroup(const std::string& groupID) {
    const auto imported = webStore_->importedGroups();
    const BlockGroup* group = findGroup(imported, groupID);
    std::optional<std::string> name = group ? std::optional<std::string>(group->name) : std::nullopt;
    cleanRule(groupID);
    const auto before = ruleLog_.size();
    std::erase_if(ruleLog_, [&](const RuleLogEntry& entry) {
        return entry.group == groupID || (name && entry.group == *name);
    });
    if (ruleLog_.size() != before && ruleLogChanged_) ruleLogChanged_();
}

void MacEnforcementBridge::unloadAllRules() {
    if (!ruleRuntime_) return;
    for (const auto& [id, source] : loadedRuleSources_) ruleRuntime_->unload(id);
    loadedRuleSources_.clear();
}

void MacEnforcementBridge::reconcileRuleRuntime(const std::vector<BlockGroup>& ruleGroups) {
    std::set<std::string> ids;
    std::set<std::string> names;
    for (const BlockGroup& group : ruleGroups) {
        ids.insert(group.id);
        names.insert(group.name);
    }
    const auto loaded = loadedRuleSources_;
    for (const auto& [id, source] : loaded) {
        if (ids.count(id)) continue;
        ruleRuntime_->unload(id);
        loadedRuleSources_.erase(id);
        panelOverlay_->removePanels(id);
    }
    std::erase_if(pausedRuleSources_, [&](const auto& entry) { return !ids.count(entry.first); });
    const auto before = ruleLog_.size();
    std::erase_if(ruleLog_, [&](const RuleLogEntry& entry) {
        return entry.group != kSystemGroup && !entry.group.empty() && !ids.count(entry.group) &&
               !names.count(entry.group);
    });
    if (ruleLog_.size() != before && ruleLogChanged_) ruleLogChanged_();
    for (const BlockGroup& group : ruleGroups) {
        if (!loadedRuleSources_.count(group.id)) buildRule(group.id);
    }
}

void MacEnforcementBridge::appendLog(const std::string& level, const std::string& group, const std::string& message) {
    RuleLogEntry entry{makeUuidString(), env_.clock->now(), level, group, message};
    Log::line(entry.printedLine());
    ruleLog_.push_back(std::move(entry));
    if (ruleLog_.size() > kRuleLogLimit) {
        ruleLog_.erase(ruleLog_.begin(), ruleLog_.begin() + static_cast<std::ptrdiff_t>(ruleLog_.size() - kRuleLogLimit));
    }
    if (ruleLogChanged_) ruleLogChanged_();
}

std::optional<std::string> MacEnforcementBridge::drainLogJSON() {
    if (ruleLog_.empty()) return std::nullopt;
    std::vector<RuleLogEntry> taken = std::move(ruleLog_);
    ruleLog_.clear();
    if (ruleLogChanged_) ruleLogChanged_();
    return RuleLogEntry::encodeForPage(taken);
}

}  // namespace hushwall
