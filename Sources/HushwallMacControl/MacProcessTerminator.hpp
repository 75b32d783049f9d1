#pragma once
// Acts on running applications that a policy selects, and knows the
// browsers, which are never counted, terminated or reported.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HushwallMacControl/GuardPolicy.hpp"
#include "HushwallMacControl/MacCodeSigning.hpp"
#include "HushwallMacControl/MacEnforcementMode.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

struct RunningProcessSnapshot {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> executablePath;
    friend bool operator==(const RunningProcessSnapshot&, const RunningProcessSnapshot&) = default;
};

struct TerminationAction {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    MacEnforcementMode::RunningAction action = MacEnforcementMode::RunningAction::none;
    friend bool operator==(const TerminationAction&, const TerminationAction&) = default;
};

struct MacProcessTerminator {
    using SignatureReader = std::function<std::optional<MacCodeSigningInfo>(const std::string& path)>;

    // The thirteen identifiers, in declaration order.
    static const std::vector<std::string>& browserBundleIdentifierList();
    static const std::set<std::string>& browserBundleIdentifiers();
    // Desktop-entry ids of browsers on Linux.
    static const std::vector<std::string>& linuxBrowserBundleIdentifiers();

    // A member of either list, exactly or followed by "." (case-sensitive).
    static bool isBrowserBundleIdentifier(const std::optional<std::string>& bundleIdentifier);

    static std::vector<std::pair<RunningApplication, RunningProcessSnapshot>> snapshotRunningApplications();
    static std::vector<std::pair<RunningApplication, RunningProcessSnapshot>> snapshotRunningApplications(
        Workspace& workspace);

    // Acts on every running application the policy selects; returns the
    // actions taken, in snapshot order.
    static std::vector<TerminationAction> enforce(const GuardPolicy& policy);
    static std::vector<TerminationAction> enforce(const GuardPolicy& policy, Workspace& workspace,
                                                  const SignatureReader& readSignature = {});
    // The same on applications the caller has just listed from `workspace`.
    static std::vector<TerminationAction> enforce(const GuardPolicy& policy, Workspace& workspace,
                                                  std::vector<RunningApplication> running,
                                                  const SignatureReader& readSignature = {});

    // The actions enforce would take on these snapshots, without acting.
    static std::vector<TerminationAction> plan(const GuardPolicy& policy,
                                               const std::vector<RunningProcessSnapshot>& running);

    // Asks every running application with exactly this identifier to quit
    // (nothing for a browser).
    static void terminate(const std::string& bundleIdentifier);
    static void terminate(const std::string& bundleIdentifier, Workspace& workspace);
};

}  // namespace hushwall
