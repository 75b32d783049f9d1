// The adapter's own sweep: blocked programs that start while nobody calls
// the adapter (its caller's thread is held up) are still acted on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "Support/BlockTargetTesting.hpp"
#include "Support/BusyThreads.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
using Adapter = EndpointSecurityPolicyAdapter;

namespace {

constexpr const char* kBlocked = "org.example.Blocked";

// The group is active on all weekdays and has no time window or budget, so it blocks at whatever
// instant the test passes in.
BlockGroup instantGroup() {
    BlockGroup g;
    g.id = "g";
    g.groupType = BlockGroupType::app;
    g.name = "g";
    g.enabled = true;
    g.mode = BlockingMode::instant;
    g.activeDays = {allCases<Weekday>().begin(), allCases<Weekday>().end()};
    g.targets.push_back(test::blockTarget(kBlocked));
    return g;
}

// Looks for a recorded SIGKILL to this very process id. Other signals do not count, and since each
// round uses its own id, a kill from an earlier round cannot be taken for a new one.
bool killed(const FakeWorkspace& workspace, pid_t pid) {
    for (const auto& action : workspace.actions()) {
        if (action.processIdentifier == pid && action.kind == FakeWorkspace::ActionKind::signal &&
            action.signalNumber == SIGKILL) {
            return true;
        }
    }
    return false;
}

// Polls every 2 ms on the steady clock, which a change of the system time does not move. The
// condition is tried once more after the deadline, so a result that came while this thread was
// kept off the processor still counts.
template <typename F>
bool within(std::chrono::milliseconds limit, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

}  // namespace

// Applies the policy once and then only adds programs to the workspace. With an interval set they
// must be killed; without one they must be left alone, which shows that the kills in the first
// case come from the adapter's own timer.
TEST(AdapterIdleSweep, BlockedProgramsStartedWhileNobodyCallsAreKilledWithinTheInterval) {
    struct Case {
        const char* name;
        // In seconds, so 0.1 is 100 ms; no value turns the idle sweep off.
        std::optional<double> interval;
        bool killed;
    } cases[] = {
        {"idle sweep every 100 ms", 0.1, true},
        {"no idle sweep: only calls sweep", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto workspace = std::make_shared<FakeWorkspace>();
        Adapter::Environment environment;
        environment.workspace = workspace;
        // With no installed applications the target is built from the identifier alone, and the
        // test does not depend on the machine it runs on.
        environment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        environment.readSignature = [](const std::string&) { return std::optional<MacCodeSigningInfo>{}; };
        environment.idleSweepInterval = c.interval;
        Adapter adapter(GuardPolicyStore(dir.path() / "policy.json"),
                        {.defaultMode = MacEnforcementMode::forceTerminate, .runTerminationSweep = true}, environment);
        adapter.applyGroups({instantGroup()}, {}, Instant{1'790'000'000},
                            {.calendar = std::make_shared<FixedZoneCalendar>()});
        // Waits until the posted call has been carried out, so the policy is in force before the
        // first program appears.
        ASSERT_EQ(adapter.currentPolicy().get().targets.size(), 1u);

        // Warm-up, then rounds under load; no call reaches the adapter.
        test::BusyThreads load(test::BusyThreads::everyCore());
        // A round that expects no kill always waits its full 1000 ms, so three rounds already cost
        // three seconds. A round with a kill ends as soon as it is seen, which makes forty
        // affordable.
        const int rounds = c.killed ? 40 : 3;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            const pid_t pid = 5000 + round;
            workspace->addApplication(pid, std::string(kBlocked));
            // Ten intervals of slack for a loaded machine; without an idle
            // sweep nothing happens in that time.
            const bool done = within(1000ms, [&] { return killed(*workspace, pid); });
            ASSERT_EQ(done, c.killed);
            // Empties the list so that the next round's program is the only one a sweep can find.
            workspace->setRunningApplications({});
        }
    }
}
