// The hub's guards on clusters: stamps ahead of its clock, origins that are
// removed, clusters frozen anywhere and clusters that outlive their
// programs; run by raw WebSocket peers on the real server.
#include <gtest/gtest.h>

#include "ConnectionHubGuardFixture.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::both;
using test::groupsNamed;
using test::hasMember;
using test::HubGuardTest;
using test::HubRawClient;
using test::kDayMs;
using test::kOriginA;
using test::kOriginB;
using test::kOriginC;
using test::kOriginD;
using test::served;

// ---- stamps and instants on the hub's clock ----

// A stamp further ahead of the hub's clock than the skew is the hub's now:
// the member that sent it orders its state no later than anyone's next.
// A usage period starting ahead is not taken; a freeze begun ahead began
// now. Saved stamps from ahead are judged again when they are read back.
TEST_F(HubGuardTest, StampsAheadOfTheHubsClockAreTakenAsItsNow) {
    auto ahead = hello("ahead", kOriginA);
    auto fair = hello("fair", kOriginB);
    ASSERT_TRUE(ahead && fair);
    linkWithApp(*ahead, "ahead", groupsNamed("Stamped", 1));
    linkWithApp(*fair, "fair", groupsNamed("Stamped", 1));
    const double skew = 5000;
    const double largest = std::numeric_limits<double>::max();
    auto shared = [&] { return clusterNamed("Stamped0")["shared"]; };
    auto sync = [&](HubRawClient& c, json message) {
        message["kind"] = "group-sync";
        message["groupName"] = "Stamped0";
        c.sendJson(message);
        served(c);
    };
    struct Stamp {
        double ahead;  // of the hub's clock
        bool kept;     // or taken as the hub's now
    };
    const Stamp stamps[] = {{0, true}, {skew - 1, true}, {skew, true}, {skew + 1, false}, {1e300, false}, {largest, false}};
    for (int round = 0; round < 3; ++round) {
        for (const Stamp& stamp : stamps) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(stamp.ahead) + " ms ahead");
            clockMs_ = clockMs_ + 60000;
            const double now = clockMs_;
            const double at = stamp.ahead == largest ? largest : now + stamp.ahead;
            const double taken = stamp.kept ? at : now;
            sync(*ahead, {{"ts", at},
                          {"scalars", {{"allowedMinutes", 60}, {"freezeMode", "strict"}, {"strictFreezeHours", 1},
                                       {"frozenAtMs", at}}},
                          {"snoozeTs", at},
                          {"snooze", {{"untilMs", now + 300000}}},
                          {"usageResetAtMs", at}});
            json s = shared();
            EXPECT_EQ(s["ts"], taken);
            EXPECT_EQ(s["snoozeTs"], taken);
            EXPECT_EQ(s["scalars"]["frozenAtMs"], taken);
            EXPECT_EQ(s["usageResetAtMs"].get<double>() <= now + skew, true) << s["usageResetAtMs"];
            // The fair member's next state, a millisecond later, is newer.
            clockMs_ = std::max(clockMs_.load(), taken) + 1;
            const double next = clockMs_;
            sync(*fair, {{"ts", next}, {"scalars", {{"allowedMinutes", 10}}}, {"snoozeTs", next},
                         {"snooze", {{"untilMs", next + 120000}}}});
            s = shared();
            EXPECT_EQ(s["ts"], next);
            EXPECT_EQ(s["scalars"]["allowedMinutes"], 10);
            EXPECT_EQ(s["snoozeTs"], next);
            EXPECT_EQ(s["snooze"]["untilMs"], next + 120000);
        }
    }

    // Saved while the clock was a century ahead, read back at today's time.
    const double today = clockMs_;
    clockMs_ = today + 100 * 365.25 * kDayMs;
    sync(*ahead, {{"ts", clockMs_.load()}, {"scalars", {{"freezeMode", "strict"}, {"frozenAtMs", clockMs_.load()}}},
                  {"snoozeTs", clockMs_.load()}, {"snooze", {{"untilMs", clockMs_ + 300000}}}});
    ASSERT_EQ(shared()["ts"], clockMs_.load());
    ahead.reset();
    fair.reset();
    clockMs_ = today;
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    json s = shared();
    EXPECT_LE(s["ts"].get<double>(), today + skew);
    EXPECT_LE(s["snoozeTs"].get<double>(), today + skew);
    EXPECT_LE(s["scalars"]["frozenAtMs"].get<double>(), today + skew);
    fair = hello("fair", kOriginB);
    ASSERT_TRUE(fair);
    clockMs_ = today + 1000;
    sync(*fair, {{"ts", today + 1000}, {"scalars", {{"allowedMinutes", 5}}}});
    EXPECT_EQ(shared()["scalars"]["allowedMinutes"], 5);
    // Last seen a century ahead is seen today: gone with the others 31 days on.
    fair.reset();
    clockMs_ = today + 31 * kDayMs;
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(clusterNamed("Stamped0").is_null()) << clusters().dump();
}

// Removing an origin takes its programs out of every cluster, with what they
// shared: a freeze they brought stays the others' to lift, and a paired
// origin saying their names afterwards acts for no member.
TEST_F(HubGuardTest, RemovingAnOriginTakesItsProgramsOutOfEveryCluster) {
    auto chrome = hello("chrome", kOriginA);
    auto firefox = hello("firefox", kOriginB);
    ASSERT_TRUE(chrome && firefox);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    linkWithApp(*firefox, "firefox", both(groupsNamed("Focus", 1), groupsNamed("Work", 1)));
    ASSERT_EQ(clusterNamed("Focus0")["members"].size(), 3u);
    const json parental = {{"freezeMode", "parental"}, {"frozenAtMs", 5}, {"allowedMinutes", 1}};
    firefox->sendJson({{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 10}, {"scalars", parental},
                       {"sites", {"firefox.example"}}});
    served(*firefox);
    ASSERT_EQ(clusterNamed("Focus0")["shared"]["scalars"]["freezeMode"], "parental");

    hub_->removeOrigin(kOriginB);
    EXPECT_TRUE(firefox->closedByServer(15000));
    firefox->sendClose(1000);
    firefox.reset();
    ASSERT_TRUE(waitForPeers(1));
    auto update = chrome->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(update);
    json focus = clusterNamed("Focus0");
    EXPECT_FALSE(hasMember(focus, "firefox"));
    EXPECT_EQ(focus["members"].size(), 2u);
    EXPECT_EQ(focus["shared"]["sites"], json::array());
    EXPECT_EQ(focus["shared"]["scalars"]["freezeMode"], "parental");  // no one paired lifted it
    EXPECT_TRUE(clusterNamed("Work0").is_null());                     // fewer than two left

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The free name, taken by a paired origin, is no member.
        auto impostor = hello("firefox", kOriginA);
        ASSERT_TRUE(impostor);
        impostor->sendJson({{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 1e13}, {"priority", true},
                            {"scalars", {{"freezeMode", "none"}}}});
        impostor->sendJson({{"kind", "disconnect-group"}, {"groupName", "Focus0"}});
        served(*impostor);
        EXPECT_EQ(clusterNamed("Focus0")["shared"]["scalars"]["freezeMode"], "parental");
        EXPECT_EQ(clusterNamed("Focus0")["members"].size(), 2u);
        impostor->sendClose(1000);
        impostor.reset();
        ASSERT_TRUE(waitForPeers(1));
    }
    chrome.reset();
    startHub();
    EXPECT_FALSE(hasMember(clusterNamed("Focus0"), "firefox"));
    EXPECT_EQ(clusterNamed("Focus0")["shared"]["scalars"]["freezeMode"], "parental");

    // An origin no longer allowed when the hub starts is removed the same way.
    auto edge = hello("edge", kOriginC);
    auto brave = hello("brave", kOriginD);
    ASSERT_TRUE(edge && brave);
    linkWithApp(*edge, "edge", groupsNamed("Side", 1));
    linkWithApp(*brave, "brave", groupsNamed("Side", 1));
    ASSERT_EQ(clusterNamed("Side0")["members"].size(), 3u);
    edge.reset();
    brave.reset();
    ASSERT_TRUE(waitForPeers(0));
    startHub({kOriginA, kOriginB, kOriginD});
    EXPECT_FALSE(hasMember(clusterNamed("Side0"), "edge"));
    EXPECT_TRUE(hasMember(clusterNamed("Side0"), "brave"));
    EXPECT_TRUE(hasMember(clusterNamed("Focus0"), "chrome"));
}

// ---- frozen clusters ----

TEST_F(HubGuardTest, NoNewMemberJoinsAClusterFrozenAnywhere) {
    auto chrome = hello("chrome", kOriginA);
    auto firefox = hello("firefox", kOriginB);
    auto edge = hello("edge", kOriginC);
    ASSERT_TRUE(chrome && firefox && edge);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    // Frozen here, after the link.
    hub_->announceFromBridge(json{{"groups", groupsNamed("Focus", 1, true)}}.dump());
    firefox->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed("Focus", 1)}});
    served(*firefox);
    // A cluster of two browsers whose shared freeze is strict.
    chrome->sendJson({{"kind", "groups-announce"}, {"groups", both(groupsNamed("Focus", 1), groupsNamed("Work", 1))}});
    firefox->sendJson({{"kind", "groups-announce"}, {"groups", both(groupsNamed("Focus", 1), groupsNamed("Work", 1))}});
    edge->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed("Work", 1)}});
    served(*chrome);
    served(*firefox);
    served(*edge);
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Work0"}, {"groupType", "site"}});
    served(*chrome);
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Work0"}, {"ts", 3},
                      {"scalars", {{"freezeMode", "strict"}, {"strictFreezeHours", 24}}}});
    served(*chrome);
    ASSERT_EQ(clusterNamed("Work0")["shared"]["scalars"]["freezeMode"], "strict");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The request names two members that are not frozen; another is.
        firefox->sendJson({{"kind", "connect-group"}, {"toProgram", "chrome"}, {"groupName", "Focus0"}, {"groupType", "site"}});
        auto rejected = firefox->readUntilKind("connect-group-rejected", 15000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], "the linked \"Focus0\" group is frozen on macapp");
        edge->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Work0"}, {"groupType", "site"}});
        rejected = edge->readUntilKind("connect-group-rejected", 15000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], "the linked \"Work0\" group is frozen");
        EXPECT_EQ(clusterNamed("Focus0")["members"].size(), 2u);
        EXPECT_EQ(clusterNamed("Work0")["members"].size(), 2u);
    }
    // Unfrozen here, the cluster takes the newcomer.
    hub_->announceFromBridge(json{{"groups", groupsNamed("Focus", 1)}}.dump());
    firefox->sendJson({{"kind", "connect-group"}, {"toProgram", "chrome"}, {"groupName", "Focus0"}, {"groupType", "site"}});
    served(*firefox);
    EXPECT_EQ(clusterNamed("Focus0")["members"].size(), 3u);
}

// ---- clusters that outlive their programs ----

TEST_F(HubGuardTest, ClustersOfProgramsNotSeenFor30DaysExpireAndTheTabCanRemoveOne) {
    auto chrome = hello("chrome", kOriginA);
    ASSERT_TRUE(chrome);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 2));
    chrome->sendClose(1000);
    chrome.reset();
    ASSERT_TRUE(waitForPeers(0));
    // Not yet: across restarts and links.
    clockMs_ = clockMs_ + 29 * kDayMs;
    startHub();
    ASSERT_EQ(clusters().size(), 2u);
    // Long gone: out at the next start.
    clockMs_ = clockMs_ + 2 * kDayMs;
    startHub();
    EXPECT_EQ(clusters().size(), 0u);

    // And while running, before a link counts the bounds.
    auto firefox = hello("firefox", kOriginB);
    ASSERT_TRUE(firefox);
    linkWithApp(*firefox, "firefox", groupsNamed("Work", 1));
    firefox.reset();
    ASSERT_TRUE(waitForPeers(0));
    clockMs_ = clockMs_ + 31 * kDayMs;
    auto edge = hello("edge", kOriginC);
    ASSERT_TRUE(edge);
    linkWithApp(*edge, "edge", groupsNamed("Other", 1));
    EXPECT_TRUE(clusterNamed("Work0").is_null());
    EXPECT_FALSE(clusterNamed("Other0").is_null());

    // The page removes a cluster the application is not in.
    auto brave = hello("brave", kOriginD);
    ASSERT_TRUE(brave);
    brave->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed("Pair", 1)}});
    edge->sendJson({{"kind", "groups-announce"}, {"groups", both(groupsNamed("Other", 1), groupsNamed("Pair", 1))}});
    served(*brave);
    served(*edge);
    edge->sendJson({{"kind", "connect-group"}, {"toProgram", "brave"}, {"groupName", "Pair0"}, {"groupType", "site"}});
    auto linked = brave->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(linked);
    const std::string id = (*linked)["cluster"]["id"];
    hub_->disconnectFromBridge(json{{"clusterId", id}, {"wholeCluster", true}}.dump());
    auto removed = brave->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["cluster"]["id"], id);
    EXPECT_EQ((*removed)["cluster"]["members"], json::array());
    EXPECT_TRUE(clusterNamed("Pair0").is_null());
    edge.reset();
    brave.reset();
    startHub();
    EXPECT_TRUE(clusterNamed("Pair0").is_null());
    EXPECT_FALSE(clusterNamed("Other0").is_null());
}

}  // namespace
}  // namespace hushwall
