#pragma once
// The native editor's model: owns the editor state, edits groups,
// selections and usage for the views, evaluates the selected target, test
// runs the selected group's custom rule in a fresh rule host, keeps the
// decision log (newest first, at most 200 entries), saves the state after
// every change and hands the groups to its own policy adapter (sweep off),
// which keeps the application policy file in line with them.
//
// Main thread only. Observers are called after every change of a
// published value (state, decisions, status, lastError).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallAppFeature/Editor/TolvaneAppState.hpp"
#include "HushwallAppFeature/Editor/TolvaneStateStore.hpp"
#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"
#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/PolicyEvaluator.hpp"
#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "HushwallMacControl/GuardPolicyStore.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Clock.hpp"

namespace hushwall {

class HushwallAppModel {
public:
    static constexpr size_t maxLogEntries = 200;
    static constexpr const char* loadErrorPrefix = "Could not load saved state: ";
    static constexpr const char* saveErrorPrefix = "Could not save state: ";
    static constexpr const char* ruleErrorPrefix = "Custom rule failed: ";

    using RuntimeFactory = std::function<std::unique_ptr<CustomPolicyRuntime>()>;

    // What the model works with; every member has the real default.
    struct Options {
        std::shared_ptr<const Clock> clock;        // the system clock
        std::shared_ptr<const Calendar> calendar;  // the user's calendar
        // Where the policy adapter writes (GuardPolicyStore::defaultURL()).
        std::optional<GuardPolicyStore> policyStore;
        EndpointSecurityPolicyAdapter::Environment adapterEnvironment;
        // A new rule host for each test run (CustomJavaScriptPolicyRuntime).
        RuntimeFactory makeRuntime;
    };

    explicit HushwallAppModel(TolvaneStateStore store);
    HushwallAppModel(TolvaneStateStore store, Options options);
    HushwallAppModel(const HushwallAppModel&) = delete;
    HushwallAppModel& operator=(const HushwallAppModel&) = delete;

    // ---- published ----
    const TolvaneAppState& state() const { return state_; }
    // Replaces the state as it is (no save, no evaluation).
    void setState(TolvaneAppState state);
    const std::vector<PolicyDecision>& decisions() const { return decisions_; }
    const std::optional<OverlayStatus>& status() const { return status_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    using ObserverId = uint64_t;
    ObserverId addObserver(std::function<void()> observer);
    void removeObserver(ObserverId id);

    // ---- companions ----
    const TolvaneStateStore& store() const { return store_; }
    const PolicyEvaluator& evaluator() const { return evaluator_; }
    EndpointSecurityPolicyAdapter& macEnforcement() { return *macEnforcement_; }

    // ---- derived ----
    // The first group whose id is the selected id.
    std::optional<BlockGroup> selectedGroup() const;
    // Every group's targets in order, then the sample targets; the first of
    // each id only. Never empty.
    std::vector<BlockTarget> allTargets() const;
    std::optional<BlockTarget> selectedTarget() const;

    // ---- operations ----
    void selectGroup(const std::string& groupID);
    void selectTarget(const std::string& targetID);
    void addGroup(BlockGroupType type);
    void deleteSelectedGroup();
    void updateSelectedGroup(const std::function<void(BlockGroup&)>& edit);
    void setUsage(int64_t minutes, const std::string& groupID);
    void evaluateSelectedTarget();
    void runSelectedCustomRule(const std::string& eventType);
    void resetSampleData();

private:
    void appendLogEntries(const std::vector<PolicyDecision>& decisions);
    void appendLog(PolicyApplicationLogEntry entry);
    void trimLog();
    void save();
    void publishMacEnforcementPolicy();

    void setDecisions(std::vector<PolicyDecision> decisions);
    void setStatus(std::optional<OverlayStatus> status);
    void setLastError(std::optional<std::string> error);
    void changed();
    static std::optional<OverlayStatus> lastOverlayStatus(const std::vector<PolicyDecision>& decisions);

    TolvaneStateStore store_;
    PolicyEvaluator evaluator_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const Calendar> calendar_;
    RuntimeFactory makeRuntime_;
    std::unique_ptr<EndpointSecurityPolicyAdapter> macEnforcement_;

    TolvaneAppState state_;
    std::vector<PolicyDecision> decisions_;
    std::optional<OverlayStatus> status_;
    std::optional<std::string> lastError_;

    // Set when an unreadable state file could not be moved aside: saving
    // would replace it, so every save fails with this description.
    std::optional<std::string> saveRefusal_;

    ObserverId nextObserver_ = 1;
    std::map<ObserverId, std::function<void()>> observers_;
};

}  // namespace hushwall
