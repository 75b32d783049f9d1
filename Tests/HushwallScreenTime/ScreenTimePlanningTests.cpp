/*
 * Checks how block groups become activity schedule requests and how policy decisions change a
 * Screen Time adapter's shielded set and status. The request tests pass groups from one builder
 * through the scheduler, then through JSON and back. The adapter tests share a fixture whose fake
 * provider supplies the authorized targets or an error, and whose apply() turns the completion
 * callback into a returned error. The adapter keeps its state between apply() calls, so later
 * expectations in a test rest on the earlier calls.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "HushwallScreenTime/DeviceActivityRuleScheduler.hpp"
#include "HushwallScreenTime/ScreenTimePolicyAdapter.hpp"
#include "Support/PolicyAdapterTesting.hpp"

namespace hushwall {
namespace {

using test::decision;
using test::expectPolicyApplicationError;
using test::ProviderFailure;

// Days and time window are fixed, so requests differ only in what the caller passes. The name is
// built from g.id because the parameter has already been moved from; "site" gives "Group site".
BlockGroup group(std::string id, BlockGroupType type, BlockingMode mode, int64_t minutes, bool enabled = true) {
    BlockGroup g;
    g.id = std::move(id);
    g.name = "Group " + g.id;
    g.groupType = type;
    g.mode = mode;
    g.allowedMinutes = minutes;
    g.enabled = enabled;
    g.activeDays = {Weekday::monday, Weekday::friday};
    g.timeWindows = {TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 30))};
    return g;
}

TEST(DeviceActivityRuleScheduler, OneRequestPerEnabledNonCustomGroupInOrder) {
    std::vector<BlockGroup> groups = {
        group("timer0", BlockGroupType::app, BlockingMode::timer, 0),
        group("off", BlockGroupType::site, BlockingMode::instant, 5, false),
        group("custom", BlockGroupType::custom, BlockingMode::timer, 5),
        group("site", BlockGroupType::site, BlockingMode::instant, 30),
        group("after", BlockGroupType::youtube, BlockingMode::afterMinutes, -7),
    };
    // Five groups give three requests: "off" is disabled and "custom" has the custom type. The
    // rest keep their order.
    auto requests = DeviceActivityRuleScheduler::requests(groups);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].groupID, "timer0");
    // The threshold depends on the mode: a timer keeps its 0 as a real value, an instant group has
    // none even though it carries 30 minutes, and -7 is passed on without clamping.
    EXPECT_EQ(requests[0].thresholdMinutes, std::optional<int64_t>(0));
    EXPECT_EQ(requests[1].groupID, "site");
    EXPECT_EQ(requests[1].thresholdMinutes, std::nullopt);
    EXPECT_EQ(requests[2].groupID, "after");
    EXPECT_EQ(requests[2].thresholdMinutes, std::optional<int64_t>(-7));

    DeviceActivityScheduleRequest expected;
    expected.groupID = "site";
    expected.name = "Group site";
    expected.weekdays = {Weekday::monday, Weekday::friday};
    expected.windows = {TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 30))};
    EXPECT_EQ(requests[1], expected);
}

TEST(DeviceActivityScheduleRequest, JsonForm) {
    auto request = DeviceActivityRuleScheduler::requests({group("g", BlockGroupType::site, BlockingMode::instant, 1)})[0];
    json::Json encoded = encode(request);
    // An absent threshold is left out and not written as null, which leaves the four required
    // keys.
    EXPECT_FALSE(encoded.contains("thresholdMinutes"));
    EXPECT_EQ(encoded.size(), 4u);
    EXPECT_EQ(decodeDeviceActivityScheduleRequest(encoded), request);

    request.thresholdMinutes = 45;
    EXPECT_EQ(encode(request)["thresholdMinutes"], 45);
    EXPECT_EQ(decodeDeviceActivityScheduleRequest(encode(request)), request);

    json::Json withFraction = encode(request);
    // A whole number written as a JSON float is accepted, so 45.0 decodes to 45.
    withFraction["thresholdMinutes"] = 45.0;
    EXPECT_EQ(decodeDeviceActivityScheduleRequest(withFraction).thresholdMinutes, std::optional<int64_t>(45));

    for (const char* key : {"groupID", "name", "weekdays", "windows"}) {
        SCOPED_TRACE(key);
        // Starts from a complete encoding each time, so exactly one key is missing. The threshold
        // isn't in the list because it may be absent.
        json::Json missing = encode(request);
        missing.erase(key);
        EXPECT_THROW(decodeDeviceActivityScheduleRequest(missing), json::DecodingError);
    }
    json::Json badDay = encode(request);
    badDay["weekdays"] = json::Json::array({"Monday"});
    EXPECT_THROW(decodeDeviceActivityScheduleRequest(badDay), json::DecodingError);
}

TEST(AuthorizedScreenTimeTargets, UnionAndJsonForm) {
    // "app" is in two of the sets but appears once in the union.
    AuthorizedScreenTimeTargets targets{{"app"}, {"cat", "app"}, {"web"}};
    EXPECT_EQ(targets.allTargetIDs(), (std::set<std::string>{"app", "cat", "web"}));
    EXPECT_EQ(decodeAuthorizedScreenTimeTargets(encode(targets)), targets);
    json::Json missing = encode(targets);
    missing.erase("webDomainTargetIDs");
    EXPECT_THROW(decodeAuthorizedScreenTimeTargets(missing), json::DecodingError);
}

// Hands out the current targets and error on each call, so a test can change either between two
// apply() calls; a null error means success.
class FakeProvider final : public AuthorizedScreenTimeTargetProviding {
public:
    AuthorizedScreenTimeTargets targets;
    std::exception_ptr error;
    bool answerOnOtherThread = false;
    int calls = 0;

    void authorizedTargets(Completion completion) override {
        ++calls;
        if (answerOnOtherThread) {
            // Joining before returning means the answer comes from another thread yet is complete
            // when this call ends, so the test never changes these fields while they are being
            // read.
            std::thread([this, completion] { completion(targets, error); }).join();
        } else {
            completion(targets, error);
        }
    }
};

class ScreenTimeAdapterTest : public ::testing::Test {
protected:
    ScreenTimeAdapterTest() {
        provider->targets = AuthorizedScreenTimeTargets{{"app"}, {"cat"}, {"web"}};
    }
    // Runs apply and returns its error (nullptr on success).
    std::exception_ptr apply(std::vector<PolicyDecision> decisions) {
        // The callback refers to this local promise, so it must run exactly once before get()
        // returns: a second set_value would throw, and a callback that never ran would block the
        // test. The future also covers an answer from another thread.
        std::promise<std::exception_ptr> done;
        auto future = done.get_future();
        adapter.apply(std::move(decisions), [&](std::exception_ptr e) { done.set_value(e); });
        return future.get();
    }
    static void expectUnauthorized(std::exception_ptr error, const std::string& id) {
        expectPolicyApplicationError(error, PolicyApplicationError::unauthorizedTarget(id));
    }

    // Declared before the adapter, whose initializer uses it; members are built in this order.
    // Sharing the pointer lets a test alter the provider after the adapter exists.
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    ScreenTimePolicyAdapter adapter{RuntimePlatform::macOS, provider};
};

TEST_F(ScreenTimeAdapterTest, CapabilitiesFollowThePlatform) {
    EXPECT_EQ(adapter.capabilities(), PlatformCapabilities::iOS);
    EXPECT_EQ(ScreenTimePolicyAdapter(RuntimePlatform::iPadOS, provider).capabilities(), PlatformCapabilities::iPadOS);
    EXPECT_EQ(ScreenTimePolicyAdapter(RuntimePlatform::iOS, provider).capabilities(), PlatformCapabilities::iOS);
    // Without this, the first check would also hold if the iOS and macOS capabilities were equal.
    EXPECT_NE(adapter.capabilities(), PlatformCapabilities::macOS);
}

TEST_F(ScreenTimeAdapterTest, DecisionsChangeTheShieldedSetAndStatus) {
    // "nope" isn't authorized, yet log, quarantine and requestSnooze raise no error for it and
    // leave the shielded set alone.
    EXPECT_FALSE(apply({decision(PolicyAction::shield, {"app", "web"}, "Shielded"),
                        decision(PolicyAction::log, {"nope"}), decision(PolicyAction::quarantine, {"nope"}),
                        decision(PolicyAction::requestSnooze, {"nope"})}));
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"app", "web"}));
    ASSERT_TRUE(adapter.currentStatus());
    EXPECT_EQ(adapter.currentStatus()->title, "Shielded");

    // Allowing "cat", which is authorized but not shielded, is no error, and the status outlives
    // an unshield.
    EXPECT_FALSE(apply({decision(PolicyAction::unshield, {"web"}), decision(PolicyAction::allow, {"cat"})}));
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"app"}));
    EXPECT_EQ(adapter.currentStatus()->title, "Shielded");

    EXPECT_FALSE(apply({decision(PolicyAction::showStatus, {}, "Status")}));
    EXPECT_EQ(adapter.currentStatus()->title, "Status");
    EXPECT_FALSE(apply({decision(PolicyAction::showStatus, {})}));
    EXPECT_FALSE(adapter.currentStatus());
    // A shield without a status clears it as well.
    EXPECT_FALSE(apply({decision(PolicyAction::showStatus, {}, "Status"), decision(PolicyAction::shield, {"cat"})}));
    EXPECT_FALSE(adapter.currentStatus());
    EXPECT_FALSE(apply({decision(PolicyAction::unshield, {"cat"})}));

    // A shield without targets changes only the status, even with nothing authorized.
    provider->targets = {};
    // "app" stays shielded although the provider no longer lists it; authorization is checked for
    // a decision's own targets, not for those already shielded.
    EXPECT_FALSE(apply({decision(PolicyAction::shield, {}, "Only status")}));
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"app"}));
    EXPECT_EQ(adapter.currentStatus()->title, "Only status");
    // One provider query for each of the seven apply() calls above, so the answer isn't cached
    // between them.
    EXPECT_EQ(provider->calls, 7);
}

TEST_F(ScreenTimeAdapterTest, UnauthorizedTargetStopsAtTheFailingDecision) {
    expectUnauthorized(apply({decision(PolicyAction::unshield, {"stranger"})}), "stranger");

    // The first decision keeps its effect. The second fails as a whole, so the authorized "web"
    // isn't shielded and its status isn't set, and the third is never reached.
    expectUnauthorized(apply({decision(PolicyAction::shield, {"app"}, "First"),
                              decision(PolicyAction::shield, {"web", "stranger"}, "Second"),
                              decision(PolicyAction::showStatus, {}, "Third")}),
                       "stranger");
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"app"}));
    EXPECT_EQ(adapter.currentStatus()->title, "First");

    // A failing unshield removes none of its ids, authorized ones included.
    expectUnauthorized(apply({decision(PolicyAction::unshield, {"app", "stranger"})}), "stranger");
    expectUnauthorized(apply({decision(PolicyAction::allow, {"app", "stranger"})}), "stranger");
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"app"}));
}

TEST_F(ScreenTimeAdapterTest, ProviderFailureIsPassedOnUnchanged) {
    EXPECT_FALSE(apply({decision(PolicyAction::shield, {"app"}, "Before")}));
    provider->error = std::make_exception_ptr(ProviderFailure());
    // The empty list shows that the provider's error is reported even when there is nothing to
    // apply.
    for (auto decisions : {std::vector<PolicyDecision>{}, {decision(PolicyAction::unshield, {"app"})}}) {
        auto error = apply(decisions);
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), ProviderFailure);
    }
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"app"}));
    EXPECT_EQ(adapter.currentStatus()->title, "Before");
}

TEST_F(ScreenTimeAdapterTest, AnswerOnAnotherThread) {
    provider->answerOnOtherThread = true;
    EXPECT_FALSE(apply({decision(PolicyAction::shield, {"cat"})}));
    EXPECT_EQ(adapter.currentShieldedTargetIDs(), (std::set<std::string>{"cat"}));
}

}  // namespace
}  // namespace hushwall
