/*
 * Carries policy decisions out on running applications and keeps a record of what is blocked. The
 * provider's answer reaches applyDecisions, which indexes the targets by id, takes the lock and
 * works through the decisions in order; a shield goes on through enforceShieldDecision to enforce.
 * Ids are put in NFC before they are stored, looked up or erased, so two encodings of the same
 * text meet in one key. The record lives in a State shared by the adapter and the callback that
 * waits for the provider.
 */
#include "HushwallMacControl/MacControlPolicyAdapter.hpp"

#include <mutex>
#include <stdexcept>

#include "HushwallCore/PolicyApplyingSupport.hpp"
#include "HushwallMacControl/MacPermissionState.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

struct MacControlPolicyAdapter::State {
    std::shared_ptr<Workspace> workspace;
    TrustCheck isTrusted;

    // Guards the two fields below. The workspace and the trust check are set in the constructor
    // and only read afterwards.
    mutable std::mutex mutex;
    std::set<std::string> activeBlockedTargetIDs;
    std::optional<OverlayStatus> latestStatus;
};

namespace {

using ControlledTargets = std::map<std::string, MacControlledTarget>;

// Acts on every running instance of the target's application by its mode.
void enforce(Workspace& workspace, const MacControlledTarget& target) {
    for (const RunningApplication& app : workspace.runningApplications(target.bundleIdentifier)) {
        switch (target.enforcementMode.value()) {
            // A running instance is left alone in these modes, yet the id still counts as blocked
            // because the caller has already recorded it.
            case MacEnforcementMode::shieldOnly:
            case MacEnforcementMode::preventLaunch:
                break;
            case MacEnforcementMode::hideApplication:
                workspace.hide(app);
                break;
            case MacEnforcementMode::switchAway:
                workspace.hide(app);
                // Asked for after the hide above, so this is whatever is in front by then; with
                // nothing in front, no second hide happens.
                if (auto frontmost = workspace.frontmostApplication()) workspace.hide(*frontmost);
                break;
            case MacEnforcementMode::terminateApplication:
                workspace.terminate(app);
                break;
            case MacEnforcementMode::forceTerminate:
                workspace.forceTerminate(app);
                break;
            case MacEnforcementMode::suspend:
                workspace.suspend(app);
                break;
        }
    }
}

void enforceShieldDecision(MacControlPolicyAdapter::State& state, const PolicyDecision& decision,
                           const ControlledTargets& controlledTargets) {
    // An empty trust check counts as untrusted. The test comes before the ids are read, so a
    // shield that names no targets also throws while untrusted.
    if (!state.isTrusted || !state.isTrusted()) throw PolicyApplicationError::missingPermission("Accessibility");
    for (const std::string& id : decision.targetIDs) {
        std::string key = text::nfc(id);
        auto found = controlledTargets.find(key);
        if (found == controlledTargets.end()) throw PolicyApplicationError::unauthorizedTarget(id);
        // Recorded before acting, so an application with no running instance is still listed as
        // blocked. Shielding an id again leaves the set as it was but acts on the instances once
        // more.
        state.activeBlockedTargetIDs.insert(key);
        enforce(*state.workspace, found->second);
    }
}

void applyDecisions(MacControlPolicyAdapter::State& state, const std::vector<PolicyDecision>& decisions,
                    const std::vector<MacControlledTarget>& targets) {
    ControlledTargets controlledTargets;
    // With repeated target ids the first one counts.
    for (const MacControlledTarget& target : targets) controlledTargets.emplace(text::nfc(target.targetID), target);

    // Held through the trust check and the workspace calls, so two batches cannot interleave.
    // std::mutex is not recursive: a trust check that called currentStatus or
    // currentBlockedTargetIDs on this adapter would lock it twice.
    std::lock_guard lock(state.mutex);
    for (const PolicyDecision& decision : decisions) {
        switch (decision.action) {
            case PolicyAction::shield:
                enforceShieldDecision(state, decision, controlledTargets);
                // Reached only when every id of the shield went through; a throw above leaves the
                // previous status in place.
                state.latestStatus = decision.overlayStatus;
                break;
            case PolicyAction::allow:
            case PolicyAction::unshield:
                // Needs neither trust nor a provided target: the ids are just dropped from the
                // record, and erasing one that is not there does nothing.
                for (const std::string& id : decision.targetIDs) state.activeBlockedTargetIDs.erase(text::nfc(id));
                break;
            case PolicyAction::showStatus:
                state.latestStatus = decision.overlayStatus;
                break;
            case PolicyAction::requestSnooze:
            case PolicyAction::log:
            case PolicyAction::quarantine:
                break;
        }
    }
}

}  // namespace

MacControlPolicyAdapter::MacControlPolicyAdapter(std::shared_ptr<MacControlledTargetProviding> targetProvider)
    : MacControlPolicyAdapter(std::move(targetProvider), Workspace::shared(),
                              [] { return MacPermissionState::current(false).accessibilityTrusted; }) {}

MacControlPolicyAdapter::MacControlPolicyAdapter(std::shared_ptr<MacControlledTargetProviding> targetProvider,
                                                 std::shared_ptr<Workspace> workspace, TrustCheck isTrusted)
    : targetProvider_(std::move(targetProvider)), state_(std::make_shared<State>()) {
    // Tests the member, since the parameter was already moved from in the initializer list. The
    // workspace is still in its parameter and is moved only after its own test.
    if (!targetProvider_) throw std::invalid_argument("MacControlPolicyAdapter needs a target provider");
    if (!workspace) throw std::invalid_argument("MacControlPolicyAdapter needs a workspace");
    state_->workspace = std::move(workspace);
    state_->isTrusted = std::move(isTrusted);
}

void MacControlPolicyAdapter::apply(std::vector<PolicyDecision> decisions, Completion completion) {
    // The second lambda holds the shared state instead of this, so an answer that arrives after
    // the adapter is gone still has a valid record to write to.
    applyWithProvidedTargets<std::vector<MacControlledTarget>>(
        [this](MacControlledTargetProviding::Completion onTargets) {
            targetProvider_->controlledTargets(std::move(onTargets));
        },
        [state = state_, decisions = std::move(decisions)](const std::vector<MacControlledTarget>& targets) {
            applyDecisions(*state, decisions, targets);
        },
        std::move(completion));
}

std::set<std::string> MacControlPolicyAdapter::currentBlockedTargetIDs() const {
    // The returned copy is made before the guard is destroyed, so the caller gets a consistent set
    // that later decisions do not change.
    std::lock_guard lock(state_->mutex);
    return state_->activeBlockedTargetIDs;
}

std::optional<OverlayStatus> MacControlPolicyAdapter::currentStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->latestStatus;
}

}  // namespace hushwall
