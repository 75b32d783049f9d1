#pragma once
// The enforcement adapter in use: block groups and their usage become the
// application policy ("policy.json"), and blocked running applications are
// acted on.
//
// The adapter owns one worker thread. Every operation is posted to it and
// runs there to its end, one at a time, in the order posted; callers do not
// wait. Completions and futures are fulfilled on the worker thread.
//
// The policy file is rewritten only when the map of blocked identifiers to
// modes changes (or on every apply()); with the sweep on, every call
// enforces the current policy on the running applications, and so does the
// worker itself once an idle interval passes without a sweep (when one is
// set). A policy without targets selects nothing, so its sweep looks at no
// process at all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/PlatformCapabilities.hpp"
#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/UsageState.hpp"
#include "HushwallMacControl/EndpointSecurityClient.hpp"
#include "HushwallMacControl/GuardPolicy.hpp"
#include "HushwallMacControl/GuardPolicyStore.hpp"
#include "HushwallMacControl/MacApplicationInventory.hpp"
#include "HushwallMacControl/MacEnforcementMode.hpp"
#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Clock.hpp"

namespace hushwall {

class EndpointSecurityPolicyAdapter final : public PolicyApplying {
public:
    using Completion = PolicyApplying::Completion;
    using ModeMap = std::map<std::string, MacEnforcementMode>;

    static constexpr const char* enforcementMetadataKey = "macEnforcement";

    // What the adapter works on; every member has the real default.
    struct Environment {
        std::shared_ptr<Workspace> workspace;  // default Workspace::shared() at construction
        // The installed applications (default: MacApplicationInventory's, with
        // isRunning left false: targets do not use it).
        std::function<std::vector<InstalledApplication>()> installedApplications;
        // The code-signing identity of a path (default: MacCodeSigning::info).
        std::function<std::optional<MacCodeSigningInfo>(const std::string&)> readSignature;
        // The wall clock that stamps generatedAt (default: the system clock).
        std::shared_ptr<const Clock> clock;
        // With the sweep on: seconds after which the worker sweeps on its own
        // when no call has swept meanwhile, so that a caller that stalls
        // does not stall enforcement (default: never).
        std::optional<double> idleSweepInterval;
    };

    // How the adapter enforces, each member named where an adapter is made.
    struct Options {
        // Handed every new policy; may be null.
        std::shared_ptr<EndpointSecurityClient> client{};
        // The mode of blocked applications when a call names none.
        MacEnforcementMode defaultMode;
        // Identifiers the policy protects; every browser (both browser
        // lists) is protected besides.
        std::set<std::string> protectedBundleIdentifiers{};
        // Whether every call also sweeps the running applications.
        bool runTerminationSweep = false;
    };

    EndpointSecurityPolicyAdapter(GuardPolicyStore store, Options options, Environment environment = {});
    // Runs the calls still queued, then stops the worker.
    ~EndpointSecurityPolicyAdapter() override;
    EndpointSecurityPolicyAdapter(const EndpointSecurityPolicyAdapter&) = delete;
    EndpointSecurityPolicyAdapter& operator=(const EndpointSecurityPolicyAdapter&) = delete;

    const PlatformCapabilities& capabilities() const override;

    // The running applications as the caller has just listed them from the
    // adapter's workspace.
    struct RunningListing {
        std::vector<RunningApplication> applications;
        std::chrono::steady_clock::time_point takenAt = std::chrono::steady_clock::now();
    };
    // A listing older than this when the sweep runs is not used: the sweep
    // lists the applications itself.
    static constexpr std::chrono::milliseconds kListingReuseLimit{1000};

    // What one applyGroups call may be given besides the groups, their
    // usage and the instant.
    struct ApplyOptions {
        // The calendar of the groups' schedules; null: the current calendar.
        std::shared_ptr<const Calendar> calendar{};
        // The mode of this call's blocked applications; none: the default mode.
        std::optional<MacEnforcementMode> mode{};
        // Identifiers blocked besides the groups' own (rules blocked them).
        std::set<std::string> customBlockedBundleIDs{};
        // Gets nullptr, or the store's GuardPolicyStore::StoreError; may be empty.
        Completion completion{};
        // When still fresh, what this call's sweep acts on instead of a
        // listing of its own.
        std::shared_ptr<const RunningListing> running{};
    };
    // Posts one application of the groups.
    void applyGroups(std::vector<BlockGroup> groups, UsageSnapshot usage, Instant now, ApplyOptions options);

    // True when the policy last built selects applications and the sweep is
    // on: the next sweep will look at the running applications.
    bool sweepReadsRunningApplications() const { return sweepReadsRunning_.load(std::memory_order_relaxed); }

    // Posts the decisions: shield adds, allow and unshield remove; the
    // policy is then rebuilt and written whatever changed.
    void apply(std::vector<PolicyDecision> decisions, Completion completion) override;

    // Queued behind the calls posted before them.
    std::future<GuardPolicy> currentPolicy();
    // The sweep of the current policy, whatever runTerminationSweep says.
    std::future<std::vector<TerminationAction>> sweep();
    std::future<std::set<std::string>> currentBlockedBundleIdentifiers();

    // ---- steps ----
    // The applications blocked now: of each enabled group that is active at
    // `now`, not in an active snooze and (timed modes) whose budget is used
    // up, every application target's id that is no browser, with `mode`.
    static ModeMap blockedApplicationModes(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage,
                                           Instant now, const Calendar& calendar, MacEnforcementMode mode);
    // The policy targets for the blocked applications, sorted by identifier.
    static std::vector<GuardTarget> buildTargets(const ModeMap& modes);
    static std::vector<GuardTarget> buildTargets(
        const ModeMap& modes, const std::vector<InstalledApplication>& installed,
        const std::function<std::optional<MacCodeSigningInfo>(const std::string&)>& readSignature);

private:
    void post(std::function<void()> call);
    void run();
    // A changed policy: rebuilt, kept as the last one, saved, handed to the
    // client, then swept when the sweep is on.
    void rebuildAndWrite(const RunningListing* running = nullptr);
    void sweepIfEnabled(const RunningListing* running = nullptr);
    std::vector<TerminationAction> sweepNow(const RunningListing* running = nullptr);

    const PlatformCapabilities capabilities_ = PlatformCapabilities::macOS;
    const GuardPolicyStore store_;
    const std::shared_ptr<EndpointSecurityClient> client_;
    const MacEnforcementMode defaultMode_;
    const std::set<std::string> protectedBundleIdentifiers_;
    const bool runTerminationSweep_;
    Environment environment_;

    // Worker state only.
    ModeMap activeModes_;
    GuardPolicy lastPolicy_;
    std::atomic<bool> sweepReadsRunning_{false};
    std::chrono::steady_clock::time_point lastSweepAt_{};

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace hushwall
