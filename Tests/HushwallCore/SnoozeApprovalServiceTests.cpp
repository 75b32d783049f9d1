/*
 * Runs batches of snooze requests through SnoozeApprovalService::process and checks both the
 * decisions and the usage that comes back. The call takes the requests, the groups, the earlier
 * usage and a fixed instant, and returns a new snapshot together with lists of approved groups,
 * rejected groups and requests that name no group. The earlier snapshot is kept beside the new
 * one, so the tests can tell changed entries from carried ones. The last test covers
 * SharedAppGroupStore, which holds requests in a JSON array on disk until they are cleared.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallCore/SnoozeApprovalService.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;

namespace {

// A fixed instant keeps every sum exact. It is 2023-11-14T22:13:20Z, the text expected in the
// request file below.
const Instant kNow = Instant::fromSeconds(1700000000);

// Builds a group that one request is enough to snooze for 30 minutes, with delay and cooldown left
// at their defaults. Tests then change just the field they are about.
BlockGroup snoozable(std::string id, int64_t confirmations = 1) {
    BlockGroup g;
    g.id = std::move(id);
    g.name = g.id;
    g.allowSnooze = true;
    g.snoozeMinutes = 30;
    g.snoozeConfirmations = confirmations;
    return g;
}

SnoozeRequest request(std::string id, std::optional<std::string> groupID) {
    return SnoozeRequest(std::move(id), std::move(groupID), SnoozeRequest::TargetKind::application, kNow);
}

}  // namespace

TEST(SnoozeApprovalService, DecidesEachGroupOnce) {
    auto noSnooze = snoozable("no-snooze");
    noSnooze.allowSnooze = false;
    auto custom = snoozable("custom");
    custom.groupType = BlockGroupType::custom;
    // These two need the same two confirmations and differ only in how many requests arrive. The
    // pair for "twice" shares the request id r3, so confirmations are counted per request and not
    // per distinct id.
    auto twice = snoozable("twice", 2);
    auto once = snoozable("once", 2);
    // A confirmation count of zero or below still lets a single request approve the group.
    auto zero = snoozable("zero", 0);
    auto negative = snoozable("negative", -3);
    auto pending = snoozable("pending");
    auto active = snoozable("active");
    auto cooling = snoozable("cooling");
    auto over = snoozable("over");
    // Two groups share the id "dup". The first in the list must decide: its 7 minutes are granted,
    // while the second would have caused a rejection.
    auto firstWins = snoozable("dup");
    auto secondIgnored = snoozable("dup");
    secondIgnored.allowSnooze = false;
    firstWins.snoozeMinutes = 7;

    UsageSnapshot usage;
    usage.usageByGroupSeconds = {{"once", 12}};
    // The four states sit on different sides of kNow: start still ahead, end ahead, only the
    // cooldown ahead, and everything past. Only the last one, "over", may be snoozed again.
    usage.snoozesByGroup["pending"] = SnoozeState{kNow + 60, kNow + 120, std::nullopt, ""};
    usage.snoozesByGroup["active"] = SnoozeState{std::nullopt, kNow + 60, std::nullopt, ""};
    usage.snoozesByGroup["cooling"] = SnoozeState{std::nullopt, kNow - 60, kNow + 60, ""};
    usage.snoozesByGroup["over"] = SnoozeState{std::nullopt, kNow - 120, kNow - 60, "old"};
    usage.totalSnoozedSecondsByGroup["over"] = 100;

    std::vector<SnoozeRequest> requests = {
        request("r1", "no-snooze"), request("r2", "custom"),  request("r3", "twice"),   request("r3", "twice"),
        request("r4", "once"),      request("r5", "zero"),    request("r6", "negative"), request("r7", "pending"),
        request("r8", "active"),    request("r9", "cooling"), request("r10", "over"),    request("r11", "ghost"),
        request("u1", std::nullopt), request("r12", "dup"),   request("u1", std::nullopt),
    };
    auto out = SnoozeApprovalService::process(
        requests, {noSnooze, custom, twice, once, zero, negative, pending, active, cooling, over, firstWins, secondIgnored},
        usage, kNow);

    // Both group lists come back sorted and name a group once, even when several requests asked
    // for it.
    EXPECT_EQ(out.result.approvedGroupIDs, (std::vector<std::string>{"dup", "negative", "over", "twice", "zero"}));
    EXPECT_EQ(out.result.rejectedGroupIDs,
              (std::vector<std::string>{"active", "cooling", "custom", "ghost", "no-snooze", "once", "pending"}));
    // This list holds request ids, with repeats kept. A request for the unknown group "ghost" does
    // name a group, so it is counted as rejected instead.
    EXPECT_EQ(out.result.unmatchedRequestIDs, (std::vector<std::string>{"u1", "u1"}));

    EXPECT_EQ(out.usage.usageByGroupSeconds, usage.usageByGroupSeconds);
    // The finished snooze is replaced whole, including its old justification. Without a delay
    // there is no start instant, and 30 minutes give an end 1800 seconds after kNow.
    EXPECT_EQ(out.usage.snoozesByGroup.at("over"),
              (SnoozeState{std::nullopt, kNow + 1800, std::nullopt, "Approved from shield"}));
    // The total accumulates: 100 seconds from before plus the new 1800.
    EXPECT_EQ(out.usage.totalSnoozedSecondsByGroup.at("over"), 1900);
    EXPECT_EQ(out.usage.totalSnoozedSecondsByGroup.at("dup"), 420);  // the first group's 7 minutes
    EXPECT_EQ(out.usage.snoozesByGroup.at("pending"), usage.snoozesByGroup.at("pending"));
    // A rejection must not leave even an empty entry behind in either map.
    EXPECT_FALSE(out.usage.snoozesByGroup.count("once"));
    EXPECT_FALSE(out.usage.totalSnoozedSecondsByGroup.count("once"));
}

TEST(SnoozeApprovalService, NoRequestsChangeNothing) {
    UsageSnapshot usage;
    usage.totalSnoozedSecondsByGroup["g"] = 5;
    auto out = SnoozeApprovalService::process({}, {snoozable("g")}, usage, kNow);
    EXPECT_EQ(out.usage, usage);
    EXPECT_EQ(out.result, SnoozeApprovalResult{});
}

TEST(SnoozeApprovalService, SnoozeArithmetic) {
    struct Case {
        int64_t delay, length, cooldown;
        SnoozeState expected;
        double addedSeconds;
    };
    // First row: a 5 minute delay starts the snooze at 300, 30 minutes of length end it at 2100,
    // and 10 minutes of cooldown run to 2700. Only the length, 1800, is added to the total. In the
    // last row negative minutes count as zero, so the snooze ends at once and adds 0.
    const Case cases[] = {
        {5, 30, 10, SnoozeState{kNow + 300, kNow + 2100, kNow + 2700, "Approved from shield"}, 1800},
        {0, 30, 0, SnoozeState{std::nullopt, kNow + 1800, std::nullopt, "Approved from shield"}, 1800},
        {-5, -30, -10, SnoozeState{std::nullopt, kNow, std::nullopt, "Approved from shield"}, 0},
    };
    for (const auto& c : cases) {
        auto g = snoozable("g");
        g.snoozeActivationDelayMinutes = c.delay;
        g.snoozeMinutes = c.length;
        g.snoozeCooldownMinutes = c.cooldown;
        EXPECT_EQ(SnoozeApprovalService::makeSnooze(g, kNow), c.expected) << c.delay;
        auto out = SnoozeApprovalService::process({request("r", "g")}, {g}, UsageSnapshot{}, kNow);
        // Using at() also demands that the entry exists, even when the added time is 0.
        EXPECT_EQ(out.usage.totalSnoozedSecondsByGroup.at("g"), c.addedSeconds) << c.delay;
    }
}

TEST(SnoozeApprovalService, ApprovedIdsInCodePointOrder) {
    auto out = SnoozeApprovalService::process({request("1", "b"), request("2", "A"), request("3", "a")},
                                              {snoozable("b"), snoozable("A"), snoozable("a")}, UsageSnapshot{}, kNow);
    // Upper case sorts before lower case here, so "A" precedes "a", which a case-blind or
    // request-order listing would not guarantee.
    EXPECT_EQ(out.result.approvedGroupIDs, (std::vector<std::string>{"A", "a", "b"}));
}

TEST(SnoozeRequestFile, AppendLoadAndClear) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    const auto file = tmp.path() / "snooze-requests.json";
    LogCapture log;
    store.clearSnoozeRequests();  // nothing there: silent
    EXPECT_TRUE(log.lines().empty());

    auto first = SnoozeRequest("r1", std::nullopt, SnoozeRequest::TargetKind::webDomain, kNow);
    store.appendSnoozeRequest(first);  // missing file: one element
    std::ifstream in(file);
    // The exact bytes are compared: keys in alphabetical order, no whitespace, and the absent
    // group id left out instead of written as null.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
              R"([{"id":"r1","requestedAt":"2023-11-14T22:13:20Z","targetKind":"webDomain"}])");
    auto second = SnoozeRequest("r2", "g", SnoozeRequest::TargetKind::category, kNow + 1);
    store.appendSnoozeRequest(second);
    EXPECT_EQ(store.loadSnoozeRequests(), (std::vector<SnoozeRequest>{first, second}));

    // A stored kind that is not one of the four fails the whole list, and
    // appending then starts a new one-element list.
    std::ofstream(file) << R"([{"id":"x","requestedAt":"2023-11-14T22:13:20Z","targetKind":"site"}])";
    // An undecodable list reads as empty and does not throw.
    EXPECT_TRUE(store.loadSnoozeRequests().empty());
    store.appendSnoozeRequest(second);
    EXPECT_EQ(store.loadSnoozeRequests(), (std::vector<SnoozeRequest>{second}));

    store.clearSnoozeRequests();
    EXPECT_FALSE(std::filesystem::exists(file));
}
