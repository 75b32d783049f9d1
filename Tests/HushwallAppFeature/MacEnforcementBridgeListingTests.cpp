// One listing of the running applications per tick serves both the rules'
// events and the adapter's sweep, and a blocked application started between
// two ticks is killed by the next one.
#include <gtest/gtest.h>

#include <csignal>

#include "BridgeHarness.hpp"
#include "Support/ForwardingWorkspace.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

constexpr const char* kBlocked = "org.example.Blocked";

TEST(BridgeListing, OneListingPerTickAndABlockedLaunchKilledByTheNextTick) {
    struct Case {
        const char* name;
        bool withRule;  // the rule's events carry the running applications
    };
    for (const Case& c : {Case{"blocking group only", false}, Case{"with a rule", true}}) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        std::vector<json::Json> groups = {groupJSON("block", "Block", "instant", {kBlocked})};
        if (c.withRule) {
            groups.push_back(groupJSON("rule", "Rule", "instant", {},
                                       R"((r) => r.register("tickEvent", "t", (e, h) => {}))"));
        }
        h.writeDocument(documentWith(groups));
        h.workspace->addApplication(10, "org.example.Other");
        auto counting = std::make_shared<test::CountingWorkspace>(h.workspace);
        auto env = h.environment();
        env.workspace = counting;
        MacEnforcementBridge bridge(h.store, 1.0, env);
        bridge.start();
        for (int i = 0; i < 3; ++i) h.loop.advance(1.0);  // warm-up
        bridge.adapter().currentPolicy().get();

        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            const pid_t pid = 1000 + round;
            h.workspace->clearActions();
            h.workspace->addApplication(pid, kBlocked);
            const int before = counting->listings;
            h.loop.advance(1.0);
            bridge.adapter().currentPolicy().get();  // the tick's sweep has run
            EXPECT_EQ(counting->listings - before, 1) << "one listing for the whole tick";
            const auto actions = h.workspace->actions();
            ASSERT_EQ(actions.size(), 1u);
            EXPECT_EQ(actions[0].processIdentifier, pid);
            EXPECT_EQ(actions[0].signalNumber, SIGKILL);
            auto running = h.workspace->runningApplications();
            std::erase_if(running, [&](const RunningApplication& app) { return app.processIdentifier == pid; });
            h.workspace->setRunningApplications(running);
        }
    }
}

}  // namespace
}  // namespace hushwall
