#pragma once
// Applies decisions to running applications directly, without a policy
// file: a shield hides, switches away from, terminates or suspends the
// running instances of each authorized target's application, by the
// target's own mode. Keeps the shielded target ids and the last status.
//
// Each apply asks the provider once; the decisions are then applied in one
// step under the adapter's lock, on the thread that delivers the provider's
// answer, and the completion runs after the lock is released. The default
// trust check asks GDK (MacPermissionState), so drive the adapter from the
// main thread or pass a trust check of your own.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallMacControl/MacControlledTargetProviding.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

class MacControlPolicyAdapter final : public PolicyApplying {
public:
    // Whether the process may act on other applications' windows.
    using TrustCheck = std::function<bool()>;

    // The shared workspace and the window manager's answer as trust check.
    explicit MacControlPolicyAdapter(std::shared_ptr<MacControlledTargetProviding> targetProvider);
    MacControlPolicyAdapter(std::shared_ptr<MacControlledTargetProviding> targetProvider,
                            std::shared_ptr<Workspace> workspace, TrustCheck isTrusted);

    // Always the macOS capabilities.
    const PlatformCapabilities& capabilities() const override { return PlatformCapabilities::macOS; }

    // Fails with the provider's error; PolicyApplicationError::missingPermission
    // ("Accessibility") for a shield while untrusted; unauthorizedTarget for
    // a shield naming an id the provider did not return. Earlier decisions
    // (and earlier ids of the failing one) keep their effect.
    void apply(std::vector<PolicyDecision> decisions, Completion completion) override;

    std::set<std::string> currentBlockedTargetIDs() const;
    std::optional<OverlayStatus> currentStatus() const;

    struct State;

private:
    const std::shared_ptr<MacControlledTargetProviding> targetProvider_;
    std::shared_ptr<State> state_;
};

}  // namespace hushwall
