/*
 * Keeps the shielded target ids and the last status in one mutex-guarded State, which the apply
 * callback and the two getters share. An apply fetches the authorized targets first, then walks
 * the decisions in order, checking each shielding or lifting one against those targets before it
 * changes anything. Ids are normalised to NFC on insert, erase and lookup, so different spellings
 * of the same text meet in one entry.
 */
#include "HushwallScreenTime/ScreenTimePolicyAdapter.hpp"

#include <mutex>
#include <stdexcept>

#include "HushwallCore/ModelCoding.hpp"
#include "HushwallCore/PolicyApplyingSupport.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

// Held through a shared_ptr that the apply callback copies, so a callback still waiting for the
// provider's answer keeps it alive after the adapter is gone.
struct ScreenTimePolicyAdapter::State {
    mutable std::mutex mutex;
    std::set<std::string> activeShieldedTargetIDs;
    std::optional<OverlayStatus> latestStatus;
};

ScreenTimePolicyAdapter::ScreenTimePolicyAdapter(RuntimePlatform platform,
                                                 std::shared_ptr<AuthorizedScreenTimeTargetProviding> targetProvider)
    : capabilities_(platform == RuntimePlatform::iPadOS ? PlatformCapabilities::iPadOS : PlatformCapabilities::iOS),
      targetProvider_(std::move(targetProvider)),
      state_(std::make_shared<State>()) {
    // Tests the member, because the parameter was moved from and is empty by now.
    if (!targetProvider_) throw std::invalid_argument("ScreenTimePolicyAdapter needs a target provider");
}

void ScreenTimePolicyAdapter::authorize(const std::set<std::string>& targetIDs,
                                        const AuthorizedScreenTimeTargets& authorized) {
    if (targetIDs.empty()) return;
    const std::set<std::string> all = authorized.allTargetIDs();
    for (const std::string& id : targetIDs) {
        // The lookup uses the NFC form, but the error carries the id as the caller spelled it.
        if (!all.contains(text::nfc(id))) throw PolicyApplicationError::unauthorizedTarget(id);
    }
}

namespace {

void applyDecisions(ScreenTimePolicyAdapter::State& state, const std::vector<PolicyDecision>& decisions,
                    const AuthorizedScreenTimeTargets& authorized) {
    std::lock_guard lock(state.mutex);
    for (const PolicyDecision& decision : decisions) {
        switch (decision.action) {
            case PolicyAction::shield:
                // Checked before the insert, so a refused decision adds none of its ids: for {a,
                // b} with only a authorized, a is not added either.
                ScreenTimePolicyAdapter::authorize(decision.targetIDs, authorized);
                for (const std::string& id : decision.targetIDs) state.activeShieldedTargetIDs.insert(text::nfc(id));
                state.latestStatus = decision.overlayStatus;
                break;
            case PolicyAction::allow:
            case PolicyAction::unshield:
                ScreenTimePolicyAdapter::authorize(decision.targetIDs, authorized);
                // Erasing an id that is not shielded does nothing, and the last status stays as it
                // is.
                for (const std::string& id : decision.targetIDs) state.activeShieldedTargetIDs.erase(text::nfc(id));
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

void ScreenTimePolicyAdapter::apply(std::vector<PolicyDecision> decisions, Completion completion) {
    applyWithProvidedTargets<AuthorizedScreenTimeTargets>(
        [this](AuthorizedScreenTimeTargetProviding::Completion onTargets) {
            targetProvider_->authorizedTargets(std::move(onTargets));
        },
        [state = state_, decisions = std::move(decisions)](const AuthorizedScreenTimeTargets& targets) {
            applyDecisions(*state, decisions, targets);
        },
        std::move(completion));
}

std::set<std::string> ScreenTimePolicyAdapter::currentShieldedTargetIDs() const {
    std::lock_guard lock(state_->mutex);
    return state_->activeShieldedTargetIDs;
}

std::optional<OverlayStatus> ScreenTimePolicyAdapter::currentStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->latestStatus;
}

}  // namespace hushwall
