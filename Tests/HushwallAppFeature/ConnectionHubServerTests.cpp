// The hub against real loopback connections from a raw WebSocket client:
// hello, peers and what they link and sync, and clusters saved across a
// restart.
#include <gtest/gtest.h>

#include "ConnectionHubServerFixture.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;
using test::HubServerTest;

// Uses readMessage throughout, which takes the next message whatever its kind. Reading until a
// kind is found would hide a wrong order.
TEST_F(HubServerTest, HelloRepliesWelcomePeersClustersInOrder) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    c.sendJson({{"kind", "hello"}, {"program", "chrome"}});
    auto welcome = c.readMessage();
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["kind"], "welcome");
    // The list in the welcome already holds the new peer itself, marked as connected.
    ASSERT_EQ((*welcome)["peers"].size(), 1u);
    EXPECT_EQ((*welcome)["peers"][0]["program"], "chrome");
    EXPECT_EQ((*welcome)["peers"][0]["connected"], true);
    // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ((*welcome)["peers"][0]["id"].get<std::string>().size(), 36u);
    auto peers = c.readMessage();
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["kind"], "peers");
    auto clusters = c.readMessage();
    ASSERT_TRUE(clusters);
    // With no clusters the message is still sent and carries an empty array, so a client can take
    // it as the end of the greeting.
    EXPECT_EQ(*clusters, (json{{"kind", "clusters"}, {"clusters", json::array()}}));
}

// ---- peers ----

TEST_F(HubServerTest, HelloNamesAndRenamesThePeer) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    // A hello without a program gets the default name browser. An empty string is treated
    // differently: it is kept as it is.
    c.sendJson({{"kind", "hello"}});
    auto welcome = c.readMessage();
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["peers"][0]["program"], "browser");
    // Reads the rest of the first greeting, so that the three messages collected below belong to
    // the second hello.
    ASSERT_TRUE(c.readUntilKind("clusters"));
    // A second hello on the same connection renames the peer, and the hub sends the full greeting
    // again with the new name in it.
    c.sendJson({{"kind", "hello"}, {"program", "edge"}});
    std::vector<std::string> kinds;
    for (int i = 0; i < 3; ++i) {
        auto m = c.readMessage();
        ASSERT_TRUE(m);
        kinds.push_back((*m)["kind"]);
        if (i == 0) {
            EXPECT_EQ((*m)["peers"][0]["program"], "edge");
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"welcome", "peers", "clusters"}));
}

// macapp is the name under which the hub's own side appears as a cluster member. A peer that took
// it could act for the application, so the connection is closed with 1008, policy violation.
TEST_F(HubServerTest, HelloAsTheApplicationIsRefused) {
    auto watcher = hello("watcher");
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(waitForPeers(2));
    c.sendJson({{"kind", "hello"}, {"program", "macapp"}});
    // The close has to be the first frame received; a welcome before it would fail the opcode
    // check.
    auto frame = c.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 0x8);
    EXPECT_EQ((uint8_t(frame->payload[0]) << 8) | uint8_t(frame->payload[1]), 1008);
    c.sendClose(1000);
    EXPECT_TRUE(c.waitForEnd());
    // Once the refused connection is gone, the watcher gets a list with itself alone.
    auto peers = watcher->readUntilKind("peers");
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["peers"].size(), 1u);
}

TEST_F(HubServerTest, PeersThatHaveNotSaidHelloGetNoBroadcastsAndCannotAct) {
    HubRawClient silent;
    ASSERT_TRUE(silent.open(port_));
    // Announced without a hello. If this roster were stored under the empty name, both requests
    // below could link Focus with it.
    silent.sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "s"}, {"name", "Focus"}, {"type", "site"}}}}});
    auto chrome = hello("chrome");
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    // The silent peer's roster was never stored, so it cannot be linked.
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", ""}, {"groupName", "Focus"}, {"groupType", "site"}});
    hub_->connectFromBridge(R"({"toProgram":"","groupName":"Focus","groupType":"site"})");
    EXPECT_EQ(hub_->clustersJSON(), "[]");
    // Neither chrome's hello nor the link requests may reach the silent client, and its own
    // announcement gets no answer.
    EXPECT_TRUE(silent.quietFor(150));
    auto st = status();
    ASSERT_EQ(st["peers"].size(), 2u);
    // The connection is listed from the upgrade on, but with an empty name and not connected until
    // it says hello.
    EXPECT_EQ(st["peers"][0]["program"], "");
    EXPECT_EQ(st["peers"][0]["connected"], false);
}

// Before "hello" a peer acts as "", whatever program its messages name.
TEST_F(HubServerTest, PeerWithoutHelloCannotActForTheProgramItNames) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"},
                      {"groups", {{{"name", "Focus"}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}}});
    // Waits until the hub has answered chrome. The calls below go straight into the hub from this
    // thread and could otherwise overtake the announcement still on its way.
    roundTrip(*chrome);
    hub_->announceFromBridge(R"({"groups":[{"name":"Focus","type":"site"},{"name":"Work","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    // Takes the update for the link off the connection, so that the quiet check further down
    // starts with nothing waiting.
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));

    HubRawClient silent;
    ASSERT_TRUE(silent.open(port_));
    // Believed, the first message would empty chrome's roster and dissolve the Focus cluster, the
    // second would store shared values, and the third would link Work as a second cluster. The
    // checks below look for each of these.
    const std::vector<json> messages = {
        {{"kind", "groups-announce"}, {"program", "chrome"}, {"groups", json::array()}},
        {{"kind", "group-sync"}, {"program", "chrome"}, {"groupName", "Focus"}, {"usageDeltaMs", 5}, {"scalars", {{"a", 1}}}},
        {{"kind", "connect-group"}, {"fromProgram", "chrome"}, {"toProgram", "macapp"}, {"groupName", "Work"},
         {"groupType", "site"}},
    };
    for (const auto& m : messages) ASSERT_TRUE(silent.sendJson(m));
    roundTrip(silent);  // the pong is the first thing it receives
    EXPECT_TRUE(chrome->quietFor(150));
    // One cluster with two members and no shared part is the state from before the three messages.
    auto list = json::parse(hub_->clustersJSON());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["members"].size(), 2u);
    EXPECT_FALSE(list[0].contains("shared"));

    // A change of the cluster reaches the hello'd peer only.
    hub_->syncFromBridge(R"({"groupName":"Focus","usageDeltaMs":1000})");
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));
    EXPECT_TRUE(silent.quietFor(150));
}

TEST_F(HubServerTest, EmptyProgramIsHelloedButOfflineAndCannotAct) {
    // An empty name is a valid hello and is not replaced by browser, but it gives the peer no
    // program to act for. The names in its later messages do not help either.
    auto nameless = hello("");
    nameless->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "n"}, {"name", "Focus"}, {"type", "site"}}}}});
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    nameless->sendJson({{"kind", "connect-group"}, {"fromProgram", "chrome"}, {"toProgram", "macapp"},
                        {"groupName", "Focus"}, {"groupType", "site"}});
    nameless->sendJson({{"kind", "group-sync"}, {"program", "chrome"}, {"groupName", "Focus"}, {"usageMs", 5}});
    // The pong comes after the hub has dealt with the messages before it, so the state can be
    // checked without a delay.
    nameless->sendJson({{"kind", "ping"}});
    ASSERT_TRUE(nameless->readUntilKind("pong"));
    EXPECT_EQ(hub_->clustersJSON(), "[]");
    // The failed request must not turn up at the application either, though it names macapp as its
    // target.
    EXPECT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt);
    auto st = status();
    EXPECT_EQ(st["peers"][0]["program"], "");
    // Here connected means that hello was said, in contrast to the silent peers above, which show
    // false with the same empty name.
    EXPECT_EQ(st["peers"][0]["connected"], true);
}

// Two browsers link a group, sync it and one goes away: every broadcast and its order.
TEST_F(HubServerTest, TwoPeersLinkSyncAndDisconnect) {
    auto chrome = hello("chrome");
    auto firefox = hello("firefox");
    // This is the message that firefox's hello caused; it is taken here so that the next one
    // chrome reads is the cluster update.
    auto peers = chrome->readMessage();
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["kind"], "peers");
    EXPECT_EQ((*peers)["peers"].size(), 2u);

    chrome->sendJson({{"kind", "groups-announce"},
                      {"groups", {{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}, {"frozen", false}}}}});
    firefox->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "f1"}, {"name", "Focus"}, {"type", "site"}}}}});
    // chrome's announcement and request share one connection and stay in order. firefox's
    // announcement comes over another one, so it must be known to have arrived before chrome asks
    // for the link.
    roundTrip(*firefox);
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Focus"}, {"groupType", "site"}});

    // Each member carries the group id from its own program's roster, c1 and f1, while the name
    // and type are what made the two match.
    json expectedMembers = {
        {{"program", "chrome"}, {"groupName", "Focus"}, {"groupId", "c1"}, {"online", true}},
        {{"program", "firefox"}, {"groupName", "Focus"}, {"groupId", "f1"}, {"online", true}},
    };
    std::string clusterId;
    for (auto* c : {chrome.get(), firefox.get()}) {
        auto m = c->readMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["kind"], "cluster-updated");
        EXPECT_EQ((*m)["cluster"]["members"], expectedMembers);
        EXPECT_EQ((*m)["cluster"]["allOnline"], true);
        EXPECT_FALSE((*m)["cluster"].contains("shared"));
        // The id is the same for both peers and is kept for the disconnect at the end.
        clusterId = (*m)["cluster"]["id"];
    }
    EXPECT_EQ(hub_->activeClusterCount(), 1);

    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", 10},
                      {"scalars", {{"allowedMinutes", 30}}}, {"sites", {"b.com", "a.com"}}});
    for (auto* c : {chrome.get(), firefox.get()}) {
        auto m = c->readMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["kind"], "cluster-updated");
        EXPECT_EQ((*m)["cluster"]["shared"]["scalars"], (json{{"allowedMinutes", 30}}));
        // The sites were sent as b.com, a.com and come back sorted. This is why the repeat below,
        // with the order turned round, counts as no change.
        EXPECT_EQ((*m)["cluster"]["shared"]["sites"], (json{"a.com", "b.com"}));
        EXPECT_EQ((*m)["cluster"]["shared"]["ts"], 10);
    }
    // The same sync again changes nothing and is not broadcast, nor is usage
    // that stays at 0.
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", 10},
                      {"scalars", {{"allowedMinutes", 30}}}, {"sites", {"a.com", "b.com"}}});
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"usageResetAtMs", 0}, {"usageDeltaMs", 0},
                      {"usageMs", 0}});
    EXPECT_TRUE(firefox->quietFor(150));

    // Drops the connection without a close handshake, as a crashed browser would. The hub has to
    // notice by itself.
    firefox->disconnect();
    // The cluster update comes before the peers list. The absent program remains a member and is
    // shown as offline, so the link outlives the connection.
    auto offline = chrome->readMessage();
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)["kind"], "cluster-updated");
    EXPECT_EQ((*offline)["cluster"]["allOnline"], false);
    EXPECT_EQ((*offline)["cluster"]["members"][1]["program"], "firefox");
    EXPECT_EQ((*offline)["cluster"]["members"][1]["online"], false);
    auto after = chrome->readMessage();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["kind"], "peers");
    EXPECT_EQ((*after)["peers"].size(), 1u);

    // firefox's roster went with its connection: linking to it again is refused.
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Focus"}, {"groupType", "site"}});
    auto rejected = chrome->readMessage();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, (json{{"kind", "connect-group-rejected"},
                               {"reason", "no matching unfrozen \"Focus\" group on firefox"}}));
    // Disconnecting by cluster id takes chrome out; the cluster falls under two members.
    chrome->sendJson({{"kind", "disconnect-group"}, {"clusterId", clusterId}});
    auto gone = chrome->readMessage();
    ASSERT_TRUE(gone);
    // An empty member list tells the peers that the cluster is gone. allOnline is true then, since
    // there is no member that could be offline.
    EXPECT_EQ((*gone)["cluster"]["members"], json::array());
    EXPECT_EQ((*gone)["cluster"]["allOnline"], true);
    EXPECT_EQ(hub_->clustersJSON(), "[]");
}

TEST_F(HubServerTest, ThreePeersShareOneClusterAndRejectionsReachTheRequesterOnly) {
    auto a = hello("a");
    auto b = hello("b");
    auto c = hello("c");
    // a has been told of both b and c joining, and b of c. Reading those messages now leaves the
    // inboxes empty, so that c's rejection and a's silence can be checked exactly.
    ASSERT_TRUE(a->readUntilKind("peers"));
    ASSERT_TRUE(a->readUntilKind("peers"));
    ASSERT_TRUE(b->readUntilKind("peers"));
    for (auto* p : {a.get(), b.get(), c.get()}) {
        p->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Games"}, {"type", "app"}}}}});
    }
    // A later announcement replaces the one before, so c's group is frozen now. a and b keep
    // theirs unfrozen.
    c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Games"}, {"type", "app"}, {"frozen", true}}}}});
    for (auto* p : {a.get(), b.get(), c.get()}) roundTrip(*p);
    a->sendJson({{"kind", "connect-group"}, {"toProgram", "b"}, {"groupName", "Games"}, {"groupType", "app"}});
    // c gets the update too although it is not in the cluster yet: changes go to the peers that
    // have said hello, not just to the members.
    for (auto* p : {a.get(), b.get(), c.get()}) ASSERT_TRUE(p->readUntilKind("cluster-updated"));
    c->sendJson({{"kind", "connect-group"}, {"toProgram", "a"}, {"groupName", "Games"}, {"groupType", "app"}});
    auto rejected = c->readMessage();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, (json{{"kind", "connect-group-rejected"}, {"reason", "this group must be unfrozen to connect"}}));
    EXPECT_TRUE(a->quietFor(100));
    c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Games"}, {"type", "app"}}}}});
    // a is already linked with b, so c joins that cluster and no second one is made. All three
    // then see three members.
    c->sendJson({{"kind", "connect-group"}, {"toProgram", "a"}, {"groupName", "Games"}, {"groupType", "app"}});
    for (auto* p : {a.get(), b.get(), c.get()}) {
        auto m = p->readUntilKind("cluster-updated");
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["cluster"]["members"].size(), 3u);
    }
    // b drops the group from its roster and leaves; two members stay.
    b->sendJson({{"kind", "groups-announce"}, {"groups", json::array()}});
    auto m = a->readUntilKind("cluster-updated");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["cluster"]["members"].size(), 2u);
    EXPECT_EQ(hub_->activeClusterCount(), 1);
    // a does the same: one member is left, so the cluster goes, broadcast once
    // more without members, and is no longer saved.
    ASSERT_TRUE(b->readUntilKind("cluster-updated"));  // its own leaving
    a->sendJson({{"kind", "groups-announce"}, {"groups", json::array()}});
    for (auto* p : {a.get(), b.get()}) {
        auto last = p->readUntilKind("cluster-updated");
        ASSERT_TRUE(last);
        EXPECT_EQ((*last)["cluster"]["members"], json::array());
        EXPECT_EQ((*last)["cluster"]["allOnline"], true);
    }
    EXPECT_EQ(hub_->activeClusterCount(), 0);
    hub_->stop();  // the last save is written
    EXPECT_EQ(UserDefaultsStore(dir_.path()).data(ConnectionHub::kClustersKey), "[]");
}

// Several connections of one program share its name, and its roster stays
// while any of them does; a connection may rename itself, to the default
// "browser" too.
TEST_F(HubServerTest, ConnectionsOfOneProgramShareItsNameAndRosterUntilTheLastCloses) {
    hub_->announceFromBridge(R"({"groups":[{"name":"Focus","type":"site"},{"name":"Work","type":"site"}]})");
    // Fetches the rejection meant for the application, or nullopt when the last request was
    // accepted.
    auto rejection = [&] { return hub_->takeLocalRejectionJSON(); };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A new group name for each round keeps the rounds apart; Work is never linked and serves
        // for the refusal at the end.
        const std::string group = "Focus" + std::to_string(round);
        auto first = hello("chrome");
        auto second = hello("chrome");
        auto third = hello("chrome");
        ASSERT_TRUE(waitForPeers(3));
        const json now = status();
        for (const auto& p : now["peers"]) EXPECT_EQ(p["program"], "chrome");
        // The roster of the program is the last one any of them announced.
        second->sendJson({{"kind", "groups-announce"},
                          {"groups", {{{"name", group}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}}});
        // The announcement must have been handled before the application asks for the link, as
        // that call does not travel over the connection.
        answered(*second);
        hub_->announceFromBridge(json{{"groups", {{{"name", group}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}}}.dump());
        // The connection that closes is the very one that announced the roster. A roster tied to
        // the connection would vanish here, and the link below would be refused.
        second->sendClose(1000);
        second.reset();
        ASSERT_TRUE(waitForPeers(2));
        // Its connection gone, the program's roster stays with the others.
        hub_->connectFromBridge(json{{"toProgram", "chrome"}, {"groupName", group}, {"groupType", "site"}}.dump());
        EXPECT_EQ(rejection(), std::nullopt);
        auto update = first->readUntilKind("cluster-updated");
        ASSERT_TRUE(update);
        // Two connections still carry the name, so chrome counts as online, as does the
        // application.
        for (const auto& m : (*update)["cluster"]["members"]) EXPECT_TRUE(m["online"].get<bool>()) << m.dump();
        // Renamed to the default, the last connection of "chrome" is gone:
        // its roster with it, and it shows offline.
        first->sendClose(1000);
        first.reset();
        ASSERT_TRUE(waitForPeers(1));
        // The third connection stays open but gives up the name. For chrome this is the same as
        // its last connection closing.
        third->sendJson({{"kind", "hello"}});
        auto renamed = third->readUntilKind("welcome");
        ASSERT_TRUE(renamed);
        EXPECT_EQ((*renamed)["peers"][0]["program"], "browser");
        auto offline = third->readUntilKind("cluster-updated");
        ASSERT_TRUE(offline);
        EXPECT_FALSE((*offline)["cluster"]["allOnline"].get<bool>());
        // Both sides had announced Work, so the missing roster of chrome is the one reason left to
        // refuse it.
        hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Work","groupType":"site"})");
        auto refused = rejection();
        ASSERT_TRUE(refused);
        EXPECT_EQ(json::parse(*refused)["reason"], "no matching unfrozen \"Work\" group on chrome");
        // A second "browser" is taken too.
        auto another = hello("browser");
        answered(*another);
        ASSERT_TRUE(waitForPeers(2));
        third.reset();
        another.reset();
        ASSERT_TRUE(waitForPeers(0));
        // The application leaves the group, which puts the cluster under two members and ends it,
        // so the next round starts without clusters.
        hub_->disconnectFromBridge(json{{"groupName", group}}.dump());
    }
}

TEST_F(HubServerTest, PageRequestsReachPeersAfterTheLockIsReleased) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}}}});
    chrome->sendJson({{"kind", "ping"}});
    ASSERT_TRUE(chrome->readUntilKind("pong"));
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    auto linked = chrome->readMessage();
    ASSERT_TRUE(linked);
    // The application made the request and is still listed second, so the order of the members
    // does not tell who asked.
    EXPECT_EQ((*linked)["cluster"]["members"][1]["program"], "macapp");
    EXPECT_EQ((*linked)["cluster"]["members"][1]["online"], true);
    hub_->syncFromBridge(R"({"groupName":"Focus","usageResetAtMs":1000,"usageDeltaMs":60000})");
    auto synced = chrome->readMessage();
    ASSERT_TRUE(synced);
    // The usage started at 0, so the change of 60000 ms is also the total.
    EXPECT_EQ((*synced)["cluster"]["shared"]["usageMs"], 60000);
    EXPECT_EQ((*synced)["cluster"]["shared"]["usageResetAtMs"], 1000);
    // A rejection for a browser program goes to its peer.
    hub_->connectFromBridge(R"({"fromProgram":"chrome","toProgram":"safari","groupName":"Focus","groupType":"site"})");
    auto rejected = chrome->readMessage();
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["kind"], "connect-group-rejected");
}

TEST_F(HubServerTest, PageCallsAndPeerMessagesInterleaveWithoutLosingUpdates) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Focus"}, {"type", "site"}}}}});
    roundTrip(*chrome);
    hub_->announceFromBridge(R"({"groups":[{"name":"Focus","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    constexpr int kEach = 200;
    // The thread sends 200 changes over the connection while this one makes 200 by direct calls,
    // so the hub is entered from two sides at the same time. An update based on an old total would
    // lose 10 ms.
    std::thread peer([&] {
        for (int i = 0; i < kEach; ++i) chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"usageDeltaMs", 10}});
        chrome->sendJson({{"kind", "ping"}, {"t", 99}});
    });
    for (int i = 0; i < kEach; ++i) {
        hub_->applySync("macapp", "Focus", "site", hub::Value{{"usageResetAtMs", 0}, {"usageDeltaMs", 10}}, 0);
        ASSERT_TRUE(hub_->sharedUsage("Focus"));
    }
    // Reading starts after the join, so the client is used by one thread at a time.
    peer.join();
    // Every change was broadcast, in the order the changes were made: the
    // last update a peer sees is the hub's final state.
    int updates = 0;
    json last;
    // The bound of 810 is well above the 400 sync updates, the update for the link and the pong.
    // Normally the loop ends earlier, when 500 ms pass without a message.
    for (int i = 0; i < 4 * kEach + 10; ++i) {
        auto m = chrome->readMessage(500);
        if (!m) break;
        if ((*m)["kind"] == "cluster-updated") {
            ++updates;
            last = *m;
        }
    }
    // At least 400, because the update for the link is counted as well.
    EXPECT_GE(updates, 2 * kEach);
    EXPECT_EQ(hub_->sharedUsage("Focus")->ms, 2 * kEach * 10);
    // 2 * 200 changes of 10 ms are 4000 ms. The message seen last must agree with the hub's own
    // total, which it would not if an older update had been sent after a newer one.
    EXPECT_EQ(last["cluster"]["shared"]["usageMs"], 2 * kEach * 10);
}

// ---- saved clusters ----

TEST_F(HubServerTest, RestartOverTheSameDefaultsRestoresClusters) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}}}});
    chrome->sendJson({{"kind", "ping"}});
    ASSERT_TRUE(chrome->readUntilKind("pong"));
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    // Sets settings, a snooze, its total and the usage in one message, so that the restart shows
    // which of them are saved.
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", 5}, {"scalars", {{"mode", "timer"}}},
                      {"snoozeTs", 9}, {"snooze", {{"until", 99}}}, {"snoozeTotalMs", 300}, {"usageMs", 7000}});
    // Two updates are due, one for the link and one for the sync. Without the second, the state
    // below might be read before the sync has arrived.
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));
    const auto before = json::parse(hub_->clustersJSON());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["shared"]["usageMs"], 7000);
    chrome.reset();
    // The old hub is destroyed before the new one starts over the same directory, so what the new
    // one knows can come from the saved value alone.
    hub_.reset();

    startHub();
    auto restored = json::parse(hub_->clustersJSON());
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["id"], before[0]["id"]);
    EXPECT_EQ(restored[0]["members"][0]["groupId"], "c1");
    // Members are restored with their group ids, but whether they are online depends on
    // connections, and chrome has none now.
    EXPECT_EQ(restored[0]["members"][0]["online"], false);
    EXPECT_EQ(restored[0]["shared"]["scalars"], (json{{"mode", "timer"}}));
    EXPECT_EQ(restored[0]["shared"]["snooze"], (json{{"until", 99}}));
    EXPECT_EQ(restored[0]["shared"]["snoozeTotalMs"], 300);
    EXPECT_EQ(restored[0]["shared"]["usageMs"], 0);  // usage is not saved
    // A new peer's snapshot lists it.
    auto firefox = std::make_unique<HubRawClient>();
    ASSERT_TRUE(firefox->open(port_));
    firefox->sendJson({{"kind", "hello"}, {"program", "firefox"}});
    auto snapshot = firefox->readUntilKind("clusters");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["clusters"].size(), 1u);

    // With clusters in memory, a later start does not read the saved value again.
    hub_->stop();
    // The value is replaced after the stop, because stopping writes the last save and would
    // overwrite it. A hub that read it again would come up with no clusters.
    UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, "[]");
    hub_->start();
    EXPECT_EQ(json::parse(hub_->clustersJSON()).size(), 1u);
}

}  // namespace
}  // namespace hushwall
