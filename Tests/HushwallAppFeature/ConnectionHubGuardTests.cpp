// The hub's guards against peers that jam it: a message over the input
// bounds, lists and bytes past theirs, and the bounds on connections; each
// attack run by raw WebSocket peers on the real server, repeated, after
// warm-up and under load.
#include <gtest/gtest.h>

#include "ConnectionHubGuardFixture.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::groupsNamed;
using test::HubGuardTest;
using test::HubRawClient;
using test::kOriginA;
using test::kOriginB;
using test::kOriginC;
using test::kOriginD;
using test::served;
using test::sitesOf;

// ---- one message never stalls the hub ----

std::string manyKeys(const std::string& head, int count) {
    // The head ends with an open key, so the "{" opens that key's object and the final "}}" closes
    // it and the object around it. With count 2, a head of {"more": gives
    // {"more":{"k0":0,"k1":0}}. A head that opens more than two levels leaves the caller to close
    // the rest.
    std::string text = head + "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}}";
}

// The brackets sit inside the message object, so the nesting is depth + 1: nested(63) is 64 deep
// and nested(64) is 65 deep.
std::string nested(int depth) { return R"({"kind":"ping","t":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST_F(HubGuardTest, AMessageOverTheInputBoundsIsRefusedBeforeItIsBuiltWhileOthersArePinged) {
    // The busy threads live until the test ends, so the time limits below have to be met while the
    // cores are contended.
    test::BusyThreads load(test::BusyThreads::everyCore());
    auto own = hello("own");
    ASSERT_TRUE(own);
    for (int i = 0; i < 20; ++i) served(*own);
    // Five lists of 4,500 elements make 22,500 values, yet each list stays under the 5,000
    // elements accepted at the end of the test, so it is the total that gets this message refused.
    json manyValues = {{"kind", "group-sync"}, {"groupName", "Focus"}, {"scalars", json::object()}};
    for (int i = 0; i < 5; ++i) manyValues["scalars"]["a" + std::to_string(i)] = json(std::vector<int>(4500, 1));
    struct Attack {
        std::string what;
        std::string text;
        // A message nested too deep is dropped and its connection stays open; the other attacks in
        // the table cost the sender its connection.
        bool closes = true;  // else ignored
    };
    const std::vector<Attack> attacks = {
        {"an object of 200,000 keys", manyKeys(R"({"kind":"group-sync","groupName":"Focus","scalars":)", 200000)},
        {"apps as an object of 300,000 keys", manyKeys(R"({"kind":"group-sync","groupName":"Focus","apps":)", 300000)},
        {"a ping of 200,000 keys", manyKeys(R"({"kind":"ping","t":1,"more":)", 200000)},
        {"nesting 65 deep", nested(64), false},
        {"a string of 70,000 bytes", json{{"kind", "ping"}, {"note", std::string(70000, 'n')}}.dump()},
        {"an array of 5,001 elements", json{{"kind", "ping"}, {"list", std::vector<int>(5001, 0)}}.dump()},
        {"22,500 values in all", manyValues.dump()},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [what, text, closes] : attacks) {
            SCOPED_TRACE(what + " round " + std::to_string(round));
            auto big = hello("big");
            ASSERT_TRUE(big);
            ASSERT_TRUE(big->sendText(text));
            // Asked while the hub has the big message: answered all the same.
            served(*own);
            if (closes) {
                EXPECT_TRUE(big->closedByServer(15000));
            } else {
                // A pong on the same connection shows that the message was dropped without ending
                // the session.
                served(*big);
            }
            big->sendClose(1000);
            big.reset();
            // Waiting until "own" is the one peer left keeps the connections of the 21 attempts (7
            // attacks, 3 rounds) from adding up.
            ASSERT_TRUE(waitForPeers(1));
        }
    }
    // At the bounds a message is read.
    auto edge = hello("edge");
    ASSERT_TRUE(edge);
    // Both messages are pings: this one is 64 deep, the next holds a string of 65,536 bytes and a
    // list of 5,000 elements.
    edge->sendText(nested(63));
    edge->sendJson({{"kind", "ping"}, {"note", std::string(64 * 1024, 'n')}, {"list", std::vector<int>(5000, 0)}});
    auto pong = edge->readUntilKind("pong", 15000);
    EXPECT_TRUE(pong);
}

// ---- lists and bytes ----

TEST_F(HubGuardTest, SitesAndAppsAreListsOfShortStrings) {
    // This peer is in no cluster. It shows that the hub still serves others after a refusal, and
    // it receives the broadcast of the sync that is taken at the end.
    auto own = hello("own", kOriginB);
    ASSERT_TRUE(own);
    auto chrome = hello("chrome");
    ASSERT_TRUE(chrome);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    auto sync = [](const std::string& key, const json& value) {
        return json{{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 1}, {"scalars", json::object()}, {key, value}};
    };
    // In the first entry the nested braces become the object {"Editor":1}, because nlohmann reads
    // a list of string-led pairs as an object; json::array keeps the others lists. The 254 and 257
    // byte strings are one byte over the 253 and 256 that pass below.
    const std::vector<std::pair<std::string, json>> refused = {
        {"apps as an object", sync("apps", {{"Editor", 1}})},
        {"apps of names and objects", sync("apps", json::array({"Mail", {{"name", "Editor"}}}))},
        {"an application name of 257 bytes in an object", sync("apps", json::array({{{"name", std::string(257, 'a')}}}))},
        {"a site of 254 bytes", sync("sites", sitesOf(1, 254))},
        {"an application id of 257 bytes", sync("apps", sitesOf(1, 257, "a"))},
        {"sites of 1.5 KB", sync("sites", sitesOf(10, 1500))},
        {"sites that are not all strings", sync("sites", json::array({"a.com", 1}))},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [what, message] : refused) {
            SCOPED_TRACE(what + " round " + std::to_string(round));
            ASSERT_TRUE(chrome->sendJson(message));
            EXPECT_TRUE(chrome->closedByServer(15000));
            chrome->sendClose(1000);
            chrome.reset();
            ASSERT_TRUE(waitForPeers(1));
            served(*own);
            // The cluster outlives its member's connection, so it can still be looked up here, and
            // it must hold nothing from the refused message.
            EXPECT_FALSE(clusterNamed("Focus0").contains("shared"));
            chrome = hello("chrome");
            ASSERT_TRUE(chrome);
        }
    }
    // At the bounds: taken.
    const json sites = sitesOf(3, 253), apps = sitesOf(2, 256, "a");
    // The new connection has not announced its groups again, yet its sync is taken: membership
    // stays with the program name across a reconnect. The sites can be compared as a list because
    // "s0.", "s1." and "s2." are already in sorted order.
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 2}, {"sites", sites}, {"apps", apps}});
    auto update = own->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["cluster"]["shared"]["sites"], sites);
    EXPECT_EQ((*update)["cluster"]["shared"]["apps"].size(), 2u);
    EXPECT_EQ((*update)["cluster"]["shared"]["apps"][0], (json{{"name", apps[0]}, {"icon", ""}}));
}

// Every origin fills what it may; a hello still gets the whole snapshot, also
// after a restart, and a sync past a byte bound is refused without closing anyone.
TEST_F(HubGuardTest, NoSyncWithinTheBoundsShutsTheHubToOthersBeforeOrAfterARestart) {
    test::BusyThreads load(test::BusyThreads::everyCore());
    // Just under the bound of one contribution.
    const json fill = sitesOf(480, 250);
    struct Filler {
        std::string program;
        const char* origin;
        std::unique_ptr<HubRawClient> client;
    };
    // The fillers own their connections, which stay open until fillers.clear() below.
    std::vector<Filler> fillers;
    for (const auto& [program, origin] : std::vector<std::pair<std::string, const char*>>{
             {"chrome", kOriginA}, {"firefox", kOriginB}, {"chromium", kOriginC}, {"brave", kOriginD}}) {
        fillers.push_back({program, origin, hello(program, origin)});
        ASSERT_TRUE(fillers.back().client) << program;
        linkWithApp(*fillers.back().client, program, groupsNamed(program + "-", 10));
        // An ASSERT inside linkWithApp returns from that helper alone, so the test has to ask for
        // the failure and stop by itself.
        ASSERT_FALSE(HasFatalFailure());
    }
    auto& chrome = *fillers[0].client;
    // One contribution past its bound: refused; the sender stays.
    chrome.sendJson({{"kind", "group-sync"}, {"groupName", "chrome-0"}, {"ts", 1}, {"sites", sitesOf(5000, 253)}});
    served(chrome);
    EXPECT_FALSE(clusterNamed("chrome-0").contains("shared"));

    // Each origin's share, and then all of them together, run out.
    std::vector<int> taken;
    for (auto& f : fillers) {
        int n = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string name = f.program + "-" + std::to_string(i);
            f.client->sendJson({{"kind", "group-sync"}, {"groupName", name}, {"ts", 1}, {"sites", fill}});
            served(*f.client);
            // The ping before this line guarantees that the sync has been handled. A refused one
            // leaves its cluster without "shared", so n counts the contributions that were taken.
            if (clusterNamed(name).contains("shared")) ++n;
        }
        taken.push_back(n);
    }
    // The list is 480 * 252 bytes of quoted strings, 479 commas and 2 brackets, 121,441 bytes in
    // all. With the 16 added, 121,457 bytes are charged for a contribution, and the integer
    // division gives how many whole ones fit into one origin's share.
    const int share = static_cast<int>(ConnectionHub::kMaxOriginShareBytes / (fill.dump().size() + 16));
    EXPECT_EQ(taken[0], share);
    EXPECT_EQ(taken[1], share);
    EXPECT_GT(taken[0] + taken[1] + taken[2] + taken[3], 2 * share);
    EXPECT_LT(taken[0] + taken[1] + taken[2] + taken[3], 4 * share);  // the last met the snapshot bound

    const size_t clusterCount = clusters().size();
    for (int restart = 0; restart < 2; ++restart) {
        // The four fillers are still connected in the first pass and gone in the second, so the
        // number to return to is measured, not fixed.
        const size_t others = peerCount();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("restart " + std::to_string(restart) + " round " + std::to_string(round));
            HubRawClient c;
            ASSERT_TRUE(c.open(port_, kOriginB));
            c.sendJson({{"kind", "hello"}, {"program", "newcomer"}});
            ASSERT_TRUE(c.readUntilKind("welcome", 15000));
            auto snapshot = c.readUntilKind("clusters", 15000);
            ASSERT_TRUE(snapshot);
            EXPECT_EQ((*snapshot)["clusters"].size(), clusterCount);
            size_t withSites = 0;
            for (const auto& cluster : (*snapshot)["clusters"]) {
                // The test for "shared" must come first, because nlohmann leaves reading a missing
                // key of a const object undefined.
                if (cluster.contains("shared") && cluster["shared"]["sites"].size() == fill.size()) ++withSites;
            }
            EXPECT_EQ(withSites, static_cast<size_t>(taken[0] + taken[1] + taken[2] + taken[3]));
            served(c);
            c.sendClose(1000);
            c.disconnect();
            ASSERT_TRUE(waitForPeers(others));
        }
        // The filler connections end before the restart, so the second pass meets a hub that has
        // nothing but its stored state. The reference "chrome" must not be used after this line.
        fillers.clear();
        startHub();
        ASSERT_FALSE(HasFatalFailure());
    }
}

// State saved before the bounds existed is restored only as far as it meets them.
TEST_F(HubGuardTest, AStoredStateOverTheBoundsStillLetsEveryHelloThrough) {
    // Two members are listed because a restored cluster with fewer is discarded, which would hide
    // what becomes of its contribution.
    auto savedCluster = [](const std::string& id, const std::string& name, const json& contribution) {
        return json{{"id", id}, {"groupName", name}, {"groupType", "site"}, {"members", {"chrome", "macapp"}},
                    {"memberGroupIds", {{"chrome", "c-" + name}}}, {"contributions", {{"chrome", contribution}}},
                    {"sharedScalars", json::object()}, {"sharedTs", 0}};
    };
    // In the second text manyKeys closes "apps" and the contribution of "chrome"; the added "}}]"
    // closes "contributions", the cluster and the list.
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"5,000 sites of 1.5 KB",
         json::array({savedCluster("C-BIG", "Big", {{"scalars", json::object()}, {"sites", sitesOf(5000, 1500)}}),
                      savedCluster("C-OK", "Fine", {{"scalars", json::object()}, {"sites", {"ok.example"}}})})
             .dump()},
        {"apps as an object of 300,000 keys",
         manyKeys(R"([{"id":"C-KEYS","groupName":"Keys","groupType":"site","members":["chrome","macapp"],)"
                  R"("contributions":{"chrome":{"scalars":{},"apps":)",
                  300000) +
             "}}]"},
    };
    for (const auto& [what, text] : stored) {
        SCOPED_TRACE(what);
        // The old hub has to be gone before the text is written, since destroying it writes its
        // outstanding saves and could replace the text.
        hub_.reset();
        UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, text);
        // The second start reads whatever the first one left in the store.
        for (int restart = 0; restart < 2; ++restart) {
            startHub();
            ASSERT_FALSE(HasFatalFailure());
            for (int round = 0; round < 3; ++round) {
                auto c = hello("firefox", kOriginB);
                ASSERT_TRUE(c) << "restart " << restart << " round " << round;
                served(*c);
                c->sendClose(1000);
                c.reset();
                ASSERT_TRUE(waitForPeers(0));
            }
        }
        const json big = clusterNamed("Big");
        // The cluster may be dropped as a whole or kept without its contribution; both are
        // accepted. The second text has no "Big", so the check passes over it.
        if (!big.is_null()) {
            EXPECT_FALSE(big.contains("shared")) << big.dump().substr(0, 200);
        }
    }
    // The part within the bounds stays.
    hub_.reset();
    // The loop ended with the other text in the store, so the first one is written again.
    UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, stored[0].second);
    startHub();
    ASSERT_FALSE(clusterNamed("Fine").is_null());
    EXPECT_EQ(clusterNamed("Fine")["shared"]["sites"], json::array({"ok.example"}));
}

// ---- connection bounds ----

// A second connection from another loopback address with the same port
// number leaves the first under its own bounds.
TEST_F(HubGuardTest, UpgradeAndHelloBoundsHoldForEachConnectionWhateverItsPort) {
    auto own = hello("own");
    ASSERT_TRUE(own);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HubRawClient stalled, silent, other;
        // Port 0 lets the system choose a local port, and the two connections below reuse that
        // number from other loopback addresses. A hub that told its connections apart by port
        // number alone would mix up the three.
        ASSERT_TRUE(stalled.connectTcpFrom(port_, "127.0.0.1", 0));
        const uint16_t shared = stalled.localPort();
        ASSERT_TRUE(silent.connectTcpFrom(port_, "127.0.0.2", shared));
        ASSERT_EQ(silent.handshake({std::string("Origin: ") + kOriginA}), 101);
        ASSERT_TRUE(other.connectTcpFrom(port_, "127.0.0.3", shared));
        ASSERT_EQ(other.handshake({std::string("Origin: ") + kOriginA}), 101);
        // Replies reach the connection that asked.
        other.sendJson({{"kind", "hello"}, {"program", "other"}});
        ASSERT_TRUE(other.readUntilKind("clusters", 15000));
        served(other);
        // "stalled" never sends its upgrade request and "silent" upgrades but never says hello, so
        // they run into two different time limits. The extra 10 seconds allow for a slow machine.
        EXPECT_TRUE(stalled.closedByServer(static_cast<int>(hub::kUpgradeTimeoutMs) + 10000));
        EXPECT_TRUE(silent.closedByServer(static_cast<int>(ConnectionHub::kHelloTimeoutMs) + 10000));
        // This peer finished both steps in time, so the limits that ended its two neighbours must
        // not reach it.
        served(other);
        served(*own);
        other.sendClose(1000);
        other.disconnect();
        ASSERT_TRUE(waitForPeers(1));
    }
}

}  // namespace
}  // namespace hushwall
