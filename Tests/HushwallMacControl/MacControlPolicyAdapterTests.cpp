/*
 * Drives the control adapter with policy decisions and compares what it asks of a fake workspace,
 * which targets it holds as blocked and which status it shows. A fake provider supplies the
 * targets with their enforcement modes, and a switchable flag stands in for the permission. Both
 * are consulted during apply, so tests set them first and then call it. The adapter keeps its
 * blocked ids and status from one call to the next, and several tests rely on that.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "HushwallMacControl/MacControlPolicyAdapter.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/PolicyAdapterTesting.hpp"

namespace hushwall {
namespace {

using test::decision;
using test::expectPolicyApplicationError;
using test::ProviderFailure;

using Kind = FakeWorkspace::ActionKind;
using Action = FakeWorkspace::Action;

// Completes before controlledTargets returns and hands over the targets together with the error,
// which is null unless a test sets it.
class FakeTargets final : public MacControlledTargetProviding {
public:
    std::vector<MacControlledTarget> targets;
    std::exception_ptr error;
    int calls = 0;
    void controlledTargets(Completion completion) override {
        ++calls;
        completion(targets, error);
    }
};

class DirectControlTest : public ::testing::Test {
protected:
    // The game runs twice, as 10 and 11, to show that a target covers each of its instances. The
    // editor is in front.
    DirectControlTest() {
        workspace->addApplication(10, "org.example.Game");
        workspace->addApplication(20, "org.example.Editor");
        workspace->addApplication(11, "org.example.Game");
        workspace->setFrontmostProcess(20);
    }
    // This can return the result directly because the fake provider answers at once. The flag
    // catches an adapter that never reports back, which a null result would otherwise pass off as
    // success.
    std::exception_ptr apply(std::vector<PolicyDecision> decisions) {
        std::exception_ptr result;
        bool called = false;
        adapter.apply(std::move(decisions), [&](std::exception_ptr e) {
            result = e;
            called = true;
        });
        EXPECT_TRUE(called);
        return result;
    }

    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeTargets> provider = std::make_shared<FakeTargets>();
    bool trusted = true;
    // Declared last because it is built from the provider and the workspace. The lambda reads the
    // flag at the moment of asking, so a test can withdraw the permission between two calls.
    MacControlPolicyAdapter adapter{provider, workspace, [this] { return trusted; }};
};

TEST_F(DirectControlTest, ShieldActsOnEveryInstanceByTheTargetsMode) {
    // For switchAway the application in front is hidden after each instance of the target. The
    // fake leaves 20 in front even when hidden, so the editor appears twice: 10, 20, 11, 20.
    struct Case {
        MacEnforcementMode mode;
        std::vector<Action> actions;
    } cases[] = {
        {MacEnforcementMode::shieldOnly, {}},
        {MacEnforcementMode::preventLaunch, {}},
        {MacEnforcementMode::hideApplication,
         {{Kind::hide, 10, "org.example.Game", 0}, {Kind::hide, 11, "org.example.Game", 0}}},
        {MacEnforcementMode::switchAway,
         {{Kind::hide, 10, "org.example.Game", 0},
          {Kind::hide, 20, "org.example.Editor", 0},
          {Kind::hide, 11, "org.example.Game", 0},
          {Kind::hide, 20, "org.example.Editor", 0}}},
        {MacEnforcementMode::terminateApplication,
         {{Kind::terminate, 10, "org.example.Game", 0}, {Kind::terminate, 11, "org.example.Game", 0}}},
        {MacEnforcementMode::forceTerminate,
         {{Kind::forceTerminate, 10, "org.example.Game", 0}, {Kind::forceTerminate, 11, "org.example.Game", 0}}},
        {MacEnforcementMode::suspend,
         {{Kind::signal, 10, "org.example.Game", SIGSTOP}, {Kind::signal, 11, "org.example.Game", SIGSTOP}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode.rawValue()));
        // Workspace and adapter live through the whole loop, so the actions of the previous mode
        // are cleared first.
        workspace->clearActions();
        provider->targets = {{"game", "org.example.Game", c.mode}};
        // The decision's own mode hint is not consulted.
        PolicyDecision shield = decision(PolicyAction::shield, {"game"}, "Blocked");
        // The hint asks for the harshest mode, so following it would show up in each of the other
        // cases.
        shield.metadata["macEnforcement"] = "forceTerminate";
        EXPECT_FALSE(apply({shield}));
        EXPECT_EQ(workspace->actions(), c.actions);
        EXPECT_EQ(adapter.currentBlockedTargetIDs(), std::set<std::string>{"game"});
        ASSERT_TRUE(adapter.currentStatus());
        EXPECT_EQ(adapter.currentStatus()->title, "Blocked");
    }
}

TEST_F(DirectControlTest, SwitchAwayStopsHidingOnceNothingIsFrontmost) {
    // Now hiding 10 leaves nothing in front, so there is nothing further to hide after it, and
    // only the two instances of the game appear.
    workspace->setHideDeactivates(true);
    workspace->setFrontmostProcess(10);
    provider->targets = {{"game", "org.example.Game", MacEnforcementMode::switchAway}};
    EXPECT_FALSE(apply({decision(PolicyAction::shield, {"game"})}));
    EXPECT_EQ(workspace->actions(),
              (std::vector<Action>{{Kind::hide, 10, "org.example.Game", 0}, {Kind::hide, 11, "org.example.Game", 0}}));
}

TEST_F(DirectControlTest, AllowUnshieldAndStatusChangeOnlyTheBookkeeping) {
    EXPECT_FALSE(apply({}));
    // Even an empty list of decisions asks the provider once.
    EXPECT_EQ(provider->calls, 1);
    EXPECT_TRUE(adapter.currentBlockedTargetIDs().empty());
    EXPECT_FALSE(adapter.currentStatus());

    // A successful shield without a status clears the last one.
    provider->targets = {{"game", "org.example.Game", MacEnforcementMode::shieldOnly}};
    // Decisions take effect in the order given: "Earlier" is set first, then the shield without a
    // status removes it.
    EXPECT_FALSE(apply({decision(PolicyAction::showStatus, {}, "Earlier"), decision(PolicyAction::shield, {"game"})}));
    EXPECT_FALSE(adapter.currentStatus());
    EXPECT_FALSE(apply({decision(PolicyAction::unshield, {"game"})}));

    provider->targets = {{"game", "org.example.Game", MacEnforcementMode::shieldOnly},
                         {"editor", "org.example.Editor", MacEnforcementMode::shieldOnly}};
    // The last three actions name an id the provider does not know, and still neither fail nor
    // alter the blocked set.
    EXPECT_FALSE(apply({decision(PolicyAction::shield, {"game", "editor"}, "Shield"),
                        decision(PolicyAction::showStatus, {}, "Status"), decision(PolicyAction::log, {"x"}),
                        decision(PolicyAction::requestSnooze, {"x"}), decision(PolicyAction::quarantine, {"x"})}));
    EXPECT_EQ(adapter.currentBlockedTargetIDs(), (std::set<std::string>{"editor", "game"}));
    EXPECT_EQ(adapter.currentStatus()->title, "Status");

    // No check of the ids and no action on any application.
    trusted = false;
    // Releasing targets works without the permission, and ids that were never blocked are ignored.
    // A showStatus without a text clears the status.
    EXPECT_FALSE(apply({decision(PolicyAction::unshield, {"game", "never-shielded", "stranger"}),
                        decision(PolicyAction::showStatus, {})}));
    EXPECT_EQ(adapter.currentBlockedTargetIDs(), std::set<std::string>{"editor"});
    EXPECT_FALSE(adapter.currentStatus());
    EXPECT_FALSE(apply({decision(PolicyAction::allow, {"editor"})}));
    EXPECT_TRUE(adapter.currentBlockedTargetIDs().empty());
    // Every shield in this test is shieldOnly, so no application may have been touched from start
    // to end.
    EXPECT_TRUE(workspace->actions().empty());
}

TEST_F(DirectControlTest, UntrustedShieldFailsBeforeTouchingAnything) {
    // With the harshest mode, a shield that got past the permission check would leave a visible
    // action.
    provider->targets = {{"game", "org.example.Game", MacEnforcementMode::forceTerminate}};
    EXPECT_FALSE(apply({decision(PolicyAction::showStatus, {}, "Before")}));
    trusted = false;
    // Even a shield without targets needs the permission.
    for (auto ids : {std::set<std::string>{"game"}, std::set<std::string>{}}) {
        expectPolicyApplicationError(
            apply({decision(PolicyAction::shield, ids, "After"), decision(PolicyAction::showStatus, {}, "Later")}),
            PolicyApplicationError::missingPermission("Accessibility"));
    }
    EXPECT_TRUE(adapter.currentBlockedTargetIDs().empty());
    // Neither the shield's "After" nor the following "Later" was applied: the first failing
    // decision ends the call, and what was set earlier stays.
    EXPECT_EQ(adapter.currentStatus()->title, "Before");
    EXPECT_TRUE(workspace->actions().empty());
}

TEST_F(DirectControlTest, UnauthorizedTargetStopsTheCallMidway) {
    provider->targets = {{"a-game", "org.example.Game", MacEnforcementMode::hideApplication}};
    // Ids are visited in the set's order: "a-game" before "z-stranger".
    expectPolicyApplicationError(apply({decision(PolicyAction::shield, {"a-game", "z-stranger"}, "Shield"),
                                        decision(PolicyAction::showStatus, {}, "Never")}),
                                 PolicyApplicationError::unauthorizedTarget("z-stranger"));
    // Nothing is rolled back: the target handled before the failure stays blocked, and both its
    // instances were hidden. The status is missing because a shield sets it only once all its ids
    // went through.
    EXPECT_EQ(adapter.currentBlockedTargetIDs(), std::set<std::string>{"a-game"});
    EXPECT_FALSE(adapter.currentStatus());
    EXPECT_EQ(workspace->actions().size(), 2u);

    // "a-game" is still blocked from before, but that gives it no standing: each call goes by the
    // list the provider returns at that time.
    provider->targets = {};
    expectPolicyApplicationError(apply({decision(PolicyAction::shield, {"a-game"})}),
                                 PolicyApplicationError::unauthorizedTarget("a-game"));
}

TEST_F(DirectControlTest, ProviderFailureIsPassedOnUnchanged) {
    provider->error = std::make_exception_ptr(ProviderFailure());
    // showStatus needs no target, yet it is not applied either, because the provider's answer
    // comes before the first decision.
    auto error = apply({decision(PolicyAction::showStatus, {}, "Status")});
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), ProviderFailure);
    EXPECT_FALSE(adapter.currentStatus());
}

TEST_F(DirectControlTest, CapabilitiesAreTheMacSet) { EXPECT_EQ(adapter.capabilities(), PlatformCapabilities::macOS); }

TEST(MacControlledTarget, JsonForm) {
    MacControlledTarget target{"t1", "org.example.Game", MacEnforcementMode::switchAway};
    EXPECT_EQ(encode(target),
              json::Json::parse(R"({"targetID":"t1","bundleIdentifier":"org.example.Game","enforcementMode":"switchAway"})"));
    EXPECT_EQ(decodeMacControlledTarget(encode(target)), target);
    // In turn: a mode name that does not exist, a missing mode and a null id. None of them falls
    // back to a default.
    for (const char* bad : {R"({"targetID":"t","bundleIdentifier":"b","enforcementMode":"terminate"})",
                            R"({"targetID":"t","bundleIdentifier":"b"})",
                            R"({"targetID":null,"bundleIdentifier":"b","enforcementMode":"suspend"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decodeMacControlledTarget(json::Json::parse(bad)), json::DecodingError);
    }
}

}  // namespace
}  // namespace hushwall
