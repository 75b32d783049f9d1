#pragma once
// Books decisions against the targets the user authorized for Screen Time:
// the set of shielded target ids and the last status text. Records and
// in-memory state only; nothing is sent to the system.
//
// Each apply asks the provider once; the decisions are then applied in one
// step under the adapter's lock, on the thread that delivers the provider's
// answer, and the completion runs after the lock is released. Calls whose
// provider answers overlap are applied in the order of the answers.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/UsageState.hpp"
#include "HushwallScreenTime/AuthorizedScreenTimeTargetProviding.hpp"

namespace hushwall {

class ScreenTimePolicyAdapter final : public PolicyApplying {
public:
    // The iPadOS capabilities for "iPadOS", the iOS ones for every other platform.
    ScreenTimePolicyAdapter(RuntimePlatform platform, std::shared_ptr<AuthorizedScreenTimeTargetProviding> targetProvider);

    const PlatformCapabilities& capabilities() const override { return capabilities_; }

    // Fails with the provider's error, or PolicyApplicationError::unauthorizedTarget
    // for the first shield, allow or unshield that names an id outside the
    // authorized targets (earlier decisions keep their effect).
    void apply(std::vector<PolicyDecision> decisions, Completion completion) override;

    std::set<std::string> currentShieldedTargetIDs() const;
    std::optional<OverlayStatus> currentStatus() const;

    // Throws unauthorizedTarget for an id outside `authorized`; an empty set passes.
    static void authorize(const std::set<std::string>& targetIDs, const AuthorizedScreenTimeTargets& authorized);

    struct State;

private:
    const PlatformCapabilities capabilities_;
    const std::shared_ptr<AuthorizedScreenTimeTargetProviding> targetProvider_;
    std::shared_ptr<State> state_;
};

}  // namespace hushwall
