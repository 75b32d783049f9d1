#pragma once
// The groups' rules in one rule host: the host made on first need (and kept
// for the life of the loop), each group's rule loaded from the settings
// document, unloaded, and paused once its calls keep running into the
// script time limit, until its source changes or the page runs it again.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/RuleLog.hpp"
#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"

namespace hushwall {

class RuleHost {
public:
    // Consecutive calls of one group's rule stopped by the script time limit
    // after which the rule is paused.
    static constexpr int kTimeLimitStopsBeforePause = 3;
    static constexpr const char* kRulePausedMessage =
        "Rule stopped for running too long; paused until it is changed";

    using RuntimeFactory = std::function<std::unique_ptr<CustomPolicyRuntime>()>;

    // Which of the document's groups with an id a lookup takes.
    enum class GroupLookup { first, firstWithRule };
    // The group of the import with this id; none when there is none.
    static const BlockGroup* findGroup(const TolvaneWebStore::ImportedGroups& imported, const std::string& id,
                                       GroupLookup lookup = GroupLookup::first);

    RuleHost(TolvaneWebStore& store, RuleLog& log, RuntimeFactory makeRuntime, ToastOverlayPanelController& toasts,
             PanelOverlayPanelController& panels);

    // The rule host, made now when there is none yet; none when it cannot be
    // made (logged; the next call tries again).
    CustomPolicyRuntime* ensureRuntime();
    bool hasRuntime() const { return runtime_ != nullptr; }

    // Loads the rule of the document's group with this id, unless it is
    // loaded already or paused with the same source.
    void buildRule(const std::string& groupID);
    // Unloads the group's rule and removes its panels; a paused rule may run
    // again. Nothing before the host is made.
    void cleanRule(const std::string& groupID);
    void unloadAllRules();
    // Keeps the host in step with the tick's rule groups: the rules of other
    // groups are unloaded and their panels and log lines removed, the
    // missing ones built.
    void reconcile(const std::vector<BlockGroup>& ruleGroups);

    // The group's rule's answer to the event; none when the call failed
    // (logged).
    std::optional<DispatchResult> dispatch(const CustomRuleEvent& event, const BlockGroup& group);

    bool isLoaded(const std::string& groupID) const { return loadedRuleSources_.count(groupID) > 0; }
    bool isPaused(const std::string& groupID) const { return pausedRuleSources_.count(groupID) > 0; }
    const std::map<std::string, std::string>& loadedRuleSources() const { return loadedRuleSources_; }
    // Groups whose rule is paused, with the paused source.
    const std::map<std::string, std::string>& pausedRuleSources() const { return pausedRuleSources_; }

private:
    void load(const BlockGroup& group);
    void noteCompletedCall(const BlockGroup& group);
    // Pauses the rule after too many consecutive time-limit stops.
    void noteFailedCall(const BlockGroup& group, const std::exception& failure);
    void pause(const BlockGroup& group);

    TolvaneWebStore& store_;
    RuleLog& log_;
    RuntimeFactory makeRuntime_;
    ToastOverlayPanelController& toasts_;
    PanelOverlayPanelController& panels_;
    std::unique_ptr<CustomPolicyRuntime> runtime_;
    std::map<std::string, std::string> loadedRuleSources_;
    // Consecutive time-limit stops per group id, and the paused rules.
    std::map<std::string, int> timeLimitStops_;
    std::map<std::string, std::string> pausedRuleSources_;
};

}  // namespace hushwall
