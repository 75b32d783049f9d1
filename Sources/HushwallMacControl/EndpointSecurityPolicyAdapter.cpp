/*
 * Turns block groups or single decisions into a map from application identifier to enforcement
 * mode, and that map into a GuardPolicy that is saved, handed to the launch guard and, with the
 * sweep on, enforced on running programs. Public calls only wrap their arguments in a closure and
 * queue it; the one worker thread runs the closures in turn, which is why the map, the last policy
 * and the sweep time need no lock. Only the queue and the stop flag are guarded by the mutex.
 * Identifiers are brought to NFC before they become keys, so lookups, erasures and comparisons of
 * the map agree.
 */
#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"

#include <algorithm>
#include <cmath>

#include "HushwallCore/ModelCoding.hpp"
#include "HushwallMacControl/MacCodeSigning.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

// Runs the completion outside the caller's try block, so an exception it throws is not mistaken
// for a failure of the enforcement itself. A null error means success.
void finish(const EndpointSecurityPolicyAdapter::Completion& completion, std::exception_ptr error) {
    if (!completion) return;
    try {
        completion(error);
    } catch (...) {
        // A completion's own failure must not stop the worker.
    }
}

}  // namespace

// The protected set is const, so a lambda builds it whole in the initializer list. Missing parts
// of the environment are then filled in, and the thread starts last because run() uses all of them
// at once.
EndpointSecurityPolicyAdapter::EndpointSecurityPolicyAdapter(GuardPolicyStore store, Options options,
                                                             Environment environment)
    : store_(std::move(store)),
      client_(std::move(options.client)),
      defaultMode_(options.defaultMode),
      protectedBundleIdentifiers_([&] {
          std::set<std::string> identifiers;
          for (const auto& id : options.protectedBundleIdentifiers) identifiers.insert(text::nfc(id));
          for (const auto& id : MacProcessTerminator::browserBundleIdentifiers()) identifiers.insert(id);
          // The Linux browsers too: a target's prefix must not make the
          // launch guard refuse one.
          for (const auto& id : MacProcessTerminator::linuxBrowserBundleIdentifiers()) identifiers.insert(id);
          return identifiers;
      }()),
      runTerminationSweep_(options.runTerminationSweep),
      environment_(std::move(environment)) {
    if (!environment_.workspace) environment_.workspace = Workspace::shared();
    if (!environment_.installedApplications) {
        // Targets need no running state: the entries alone, without a process scan.
        environment_.installedApplications = [] {
            auto index = DesktopEntryIndex::load(ProcessEnvironment::current());
            // Without an index there are no installed applications; buildTargets then falls back
            // to targets that match by identifier alone.
            if (!index) return std::vector<InstalledApplication>{};
            return MacApplicationInventory::installedApplications(*index, {});
        };
    }
    if (!environment_.readSignature) {
        environment_.readSignature = [](const std::string& path) { return MacCodeSigning::info(path); };
    }
    if (!environment_.clock) {
        // The system clock is a shared object that nobody here owns, so the deleter does nothing.
        environment_.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    }
    // Gives currentPolicy() and the sweeps a valid policy without targets until the first rebuild.
    lastPolicy_ = GuardPolicy(1, environment_.clock->now(), {}, {});
    worker_ = std::thread([this] { run(); });
}

EndpointSecurityPolicyAdapter::~EndpointSecurityPolicyAdapter() {
    {
        // The flag is set under the mutex so that the worker cannot miss it between testing its
        // condition and going to sleep. The join then lasts until the queued calls have run.
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    worker_.join();
}

const PlatformCapabilities& EndpointSecurityPolicyAdapter::capabilities() const { return capabilities_; }

// ---- the worker ----

void EndpointSecurityPolicyAdapter::post(std::function<void()> call) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(call));
    }
    queueChanged_.notify_one();
}

// The worker's loop: a posted call goes first, an idle sweep runs only when the queue is empty at
// the deadline, and the loop ends once stopping is set and the queue is drained.
void EndpointSecurityPolicyAdapter::run() {
    std::optional<std::chrono::steady_clock::duration> idle;
    if (runTerminationSweep_ && environment_.idleSweepInterval && *environment_.idleSweepInterval > 0 &&
        std::isfinite(*environment_.idleSweepInterval)) {
        // Capped at one day, so 200000 seconds become 86400; a huge value could overflow the
        // clock's integer ticks in the cast.
        idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(*environment_.idleSweepInterval, 86400.0)));
    }
    lastSweepAt_ = std::chrono::steady_clock::now();
    for (;;) {
        // Taken from the queue under the lock but run after its release, so a long sweep does not
        // hold up callers in post().
        std::function<void()> call;
        {
            std::unique_lock lock(queueMutex_);
            const auto ready = [&] { return stopping_ || !queue_.empty(); };
            bool due = false;
            if (idle) {
                // wait_until returns the condition's value at the deadline, so a sweep is due only
                // if nothing was posted and no stop was asked for. With an interval of 30 s and a
                // last sweep at second 100, that is second 130; every sweep in between moves the
                // deadline on.
                due = !queueChanged_.wait_until(lock, lastSweepAt_ + *idle, ready);
            } else {
                queueChanged_.wait(lock, ready);
            }
            if (due) {
                call = [this] { sweepNow(); };
            } else if (queue_.empty()) {
                return;  // stopping, and everything posted has run
            } else {
                call = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        try {
            call();
        } catch (...) {
            // Each call reports its own errors; nothing may end the worker.
        }
    }
}

// ---- operations ----

void EndpointSecurityPolicyAdapter::applyGroups(std::vector<BlockGroup> groups, UsageSnapshot usage, Instant now,
                                                ApplyOptions options) {
    // The closure owns its copies of the groups, usage and options, since the caller has moved on
    // by the time it runs.
    post([this, groups = std::move(groups), usage = std::move(usage), now, options = std::move(options)] {
        std::exception_ptr error;
        try {
            const MacEnforcementMode resolved = options.mode.value_or(defaultMode_);
            const Calendar& calendar =
                options.calendar ? *options.calendar : static_cast<const Calendar&>(CurrentCalendar::shared());
            ModeMap modes = blockedApplicationModes(groups, usage, now, calendar, resolved);
            // Extra identifiers get the same mode as the groups' targets, and browsers are left
            // out here as they are in blockedApplicationModes.
            for (const auto& id : options.customBlockedBundleIDs) {
                if (!MacProcessTerminator::isBrowserBundleIdentifier(id)) {
                    modes.insert_or_assign(text::nfc(id), resolved);
                }
            }
            // The comparison covers modes as well as identifiers, so a change of mode alone
            // rewrites the policy. An equal map skips the inventory, the signatures and the file.
            if (modes == activeModes_) {
                sweepIfEnabled(options.running.get());
            } else {
                // The map is replaced, not merged: an identifier that apply() shielded earlier is
                // gone unless this call blocks it too.
                activeModes_ = std::move(modes);
                rebuildAndWrite(options.running.get());
            }
        } catch (...) {
            error = std::current_exception();
        }
        finish(options.completion, error);
    });
}

void EndpointSecurityPolicyAdapter::apply(std::vector<PolicyDecision> decisions, Completion completion) {
    post([this, decisions = std::move(decisions), completion = std::move(completion)] {
        std::exception_ptr error;
        try {
            // Decisions take effect in order, so a shield followed by an unshield of the same
            // identifier leaves it unblocked. Actions other than these three change nothing.
            for (const auto& decision : decisions) {
                if (decision.action == PolicyAction::shield) {
                    MacEnforcementMode mode = defaultMode_;
                    if (const std::string* raw = findByText(decision.metadata, enforcementMetadataKey)) {
                        // A mode name that is not recognized leaves the default mode in place.
                        if (auto named = MacEnforcementMode::fromRawValue(*raw)) mode = *named;
                    }
                    for (const auto& id : decision.targetIDs) {
                        if (!MacProcessTerminator::isBrowserBundleIdentifier(id)) {
                            activeModes_.insert_or_assign(text::nfc(id), mode);
                        }
                    }
                } else if (decision.action == PolicyAction::allow || decision.action == PolicyAction::unshield) {
                    for (const auto& id : decision.targetIDs) activeModes_.erase(text::nfc(id));
                }
            }
            rebuildAndWrite();
        } catch (...) {
            error = std::current_exception();
        }
        finish(completion, error);
    });
}

std::future<GuardPolicy> EndpointSecurityPolicyAdapter::currentPolicy() {
    // A promise can only be moved, while std::function needs a closure it can copy, hence the
    // shared pointer.
    auto promise = std::make_shared<std::promise<GuardPolicy>>();
    auto future = promise->get_future();
    // The policy is copied on the worker thread, so it cannot be read halfway through a rebuild.
    post([this, promise] { promise->set_value(lastPolicy_); });
    return future;
}

std::future<std::vector<TerminationAction>> EndpointSecurityPolicyAdapter::sweep() {
    auto promise = std::make_shared<std::promise<std::vector<TerminationAction>>>();
    auto future = promise->get_future();
    post([this, promise] {
        try {
            promise->set_value(sweepNow());
        } catch (...) {
            // run() swallows whatever a call throws, so the error has to reach the caller through
            // the future.
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

std::future<std::set<std::string>> EndpointSecurityPolicyAdapter::currentBlockedBundleIdentifiers() {
    auto promise = std::make_shared<std::promise<std::set<std::string>>>();
    auto future = promise->get_future();
    post([this, promise] {
        std::set<std::string> identifiers;
        for (const auto& [id, mode] : activeModes_) identifiers.insert(id);
        promise->set_value(std::move(identifiers));
    });
    return future;
}

// Installed applications and signatures are read anew on each rebuild, so a program installed
// since the last one gets its path and signature into its target.
void EndpointSecurityPolicyAdapter::rebuildAndWrite(const RunningListing* running) {
    auto installed = environment_.installedApplications();
    lastPolicy_ = GuardPolicy(1, environment_.clock->now(),
                              buildTargets(activeModes_, installed, environment_.readSignature),
                              protectedBundleIdentifiers_);
    // Other threads read this flag. Relaxed order is enough because it stands alone and announces
    // no other data.
    sweepReadsRunning_.store(runTerminationSweep_ && !lastPolicy_.targets.empty(), std::memory_order_relaxed);
    store_.save(lastPolicy_);  // throws StoreError: no hand-over, no sweep
    if (client_) client_->update(lastPolicy_);
    sweepIfEnabled(running);
}

void EndpointSecurityPolicyAdapter::sweepIfEnabled(const RunningListing* running) {
    if (runTerminationSweep_) sweepNow(running);
}

std::vector<TerminationAction> EndpointSecurityPolicyAdapter::sweepNow(const RunningListing* running) {
    // Stamped before any work and before the early return. If an empty policy or a failing sweep
    // left the old time, the idle deadline would stay in the past and the worker would loop
    // without pause.
    lastSweepAt_ = std::chrono::steady_clock::now();
    // No target selects anything: the running applications need not be read.
    if (lastPolicy_.targets.empty()) return {};
    // A listing that waited too long in the queue may miss a program started
    // since: then the sweep lists them itself.
    if (running && std::chrono::steady_clock::now() - running->takenAt <= kListingReuseLimit) {
        return MacProcessTerminator::enforce(lastPolicy_, *environment_.workspace, running->applications,
                                             environment_.readSignature);
    }
    return MacProcessTerminator::enforce(lastPolicy_, *environment_.workspace, environment_.readSignature);
}

// ---- steps ----

EndpointSecurityPolicyAdapter::ModeMap EndpointSecurityPolicyAdapter::blockedApplicationModes(
    const std::vector<BlockGroup>& groups, const UsageSnapshot& usage, Instant now, const Calendar& calendar,
    MacEnforcementMode mode) {
    // Each group passes its checks from general to specific, and one failed check skips the whole
    // group. An identifier found in several groups ends up as one entry.
    ModeMap modes;
    for (const auto& group : groups) {
        if (!group.enabled) continue;
        if (!group.isActive(now, calendar)) continue;
        if (const SnoozeState* snooze = findByText(usage.snoozesByGroup, group.id)) {
            if (snooze->phase(now) == SnoozePhase::active) continue;
        }
        if (isTimed(group.mode)) {
            const double* used = findByText(usage.usageByGroupSeconds, group.id);
            const double usedSeconds = used ? *used : 0.0;
            // Negative minutes count as 0 and a huge number saturates instead of overflowing. 30
            // minutes give 1800 s: usage of 1799 s does not block yet, 1800 s does. A budget of 0
            // blocks at once, even with no usage recorded.
            const double budgetSeconds =
                static_cast<double>(json::saturatingMultiply(std::max<int64_t>(0, group.allowedMinutes), 60));
            if (!(usedSeconds >= budgetSeconds)) continue;  // NaN never reaches the budget
        }
        for (const auto& target : group.targets) {
            if (target.kind != BlockTarget::Kind::application) continue;
            if (MacProcessTerminator::isBrowserBundleIdentifier(target.id)) continue;
            modes.insert_or_assign(text::nfc(target.id), mode);
        }
    }
    return modes;
}

std::vector<GuardTarget> EndpointSecurityPolicyAdapter::buildTargets(
    const ModeMap& modes, const std::vector<InstalledApplication>& installed,
    const std::function<std::optional<MacCodeSigningInfo>(const std::string&)>& readSignature) {
    // Holds pointers into the caller's list, which stays put for the length of the call. When two
    // applications share an identifier, the first one listed is kept.
    std::map<std::string, const InstalledApplication*> byIdentifier;
    for (const auto& application : installed) {
        byIdentifier.try_emplace(text::nfc(application.bundleIdentifier), &application);
    }

    std::vector<GuardTarget> targets;
    targets.reserve(modes.size());
    for (const auto& [id, mode] : modes) {
        // Repeated here because this function is public and its map need not come from
        // blockedApplicationModes.
        if (MacProcessTerminator::isBrowserBundleIdentifier(id)) continue;
        auto it = byIdentifier.find(id);
        if (it != byIdentifier.end()) {
            const InstalledApplication& application = *it->second;
            std::optional<MacCodeSigningInfo> signature;
            if (readSignature) signature = readSignature(application.path);
            // The dot at the end keeps the prefix to whole name parts: "org.demo.App" gives
            // "org.demo.App.", which covers "org.demo.App.Helper" but not "org.demo.Apple".
            targets.emplace_back(id, std::vector<std::string>{id + "."},
                                 signature ? signature->teamIdentifier : std::nullopt,
                                 signature ? signature->signingIdentifier : std::nullopt,
                                 application.path.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{application.path},
                                 mode, application.name.empty() ? id : application.name);
        } else {
            // An application that is not installed still gets a target, so it is matched by
            // identifier should it appear later; it has no path or signature to match by.
            targets.emplace_back(id, std::vector<std::string>{id + "."}, std::nullopt, std::nullopt,
                                 std::vector<std::string>{}, mode, id);
        }
    }
    // GuardPolicy::match takes the first target that fits, so the order counts: with targets "a.b"
    // and "a.b.c", the program "a.b.c" is judged by "a.b", whose prefix "a.b." covers it.
    std::sort(targets.begin(), targets.end(),
              [](const GuardTarget& a, const GuardTarget& b) { return a.bundleIdentifier < b.bundleIdentifier; });
    return targets;
}

std::vector<GuardTarget> EndpointSecurityPolicyAdapter::buildTargets(const ModeMap& modes) {
    return buildTargets(modes, MacApplicationInventory::installedApplications(),
                        [](const std::string& path) { return MacCodeSigning::info(path); });
}

}  // namespace hushwall
