// Usage exchange between the loop and a browser peer through a real hub on a
// free loopback port.
#include <gtest/gtest.h>

#include "BridgeHarness.hpp"
#include "HubRawClient.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;
using test::HubRawClient;

constexpr const char* kGame = "org.example.Game";

// Both tests begin with a running hub and a connected peer that has said hello. They then announce
// the groups from both sides, link them by name, and only afterwards make the bridge, so its first
// exchange already finds the groups linked.
class BridgeHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 asks the system for a free port, so the peer has to take the real one from port()
        // once the hub runs.
        h.hub = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, h.dir.path() / "defaults", std::vector<std::string>{"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}});
        h.hub->start();
        ASSERT_TRUE(h.hub->running()) << h.hub->lastError();
        ASSERT_TRUE(peer.open(static_cast<uint16_t>(h.hub->port())));
        peer.sendJson({{"kind", "hello"}, {"program", "chrome"}});
        sync();
    }

    // Everything the peer sent has been handled once its pong is back.
    void sync() {
        ASSERT_TRUE(peer.sendJson({{"kind", "ping"}, {"t", 1}}));
        // Messages the hub sends on its own can come before the pong; they are read and thrown
        // away. The limit of 50 turns a pong that never comes into a failure.
        for (int i = 0; i < 50; ++i) {
            auto m = peer.readMessage();
            ASSERT_TRUE(m);
            if ((*m)["kind"] == "pong") return;
        }
        FAIL() << "no pong";
    }

    // Called once both sides have announced the group. The link goes by name because the ids
    // differ: the peer's c1 is games here.
    void link(const std::string& name) {
        peer.sendJson({{"kind", "connect-group"}, {"toProgram", "macapp"}, {"groupName", name}, {"groupType", "app"}});
        sync();
        ASSERT_TRUE(h.hub->sharedUsage(name)) << name << " is not linked";
    }

    // Dereferences without a check, so the name must already have gone through link().
    double shared(const std::string& name) { return h.hub->sharedUsage(name)->ms; }

    // Declared before the peer, so the peer is destroyed first and its connection ends while the
    // harness still exists.
    BridgeHarness h;
    HubRawClient peer;
};

TEST_F(BridgeHubTest, SeedsOnceThenSendsDeltasAndAdoptsThePeersUsageAndReset) {
    auto nameless = groupJSON("", "Nameless", "timer", {kGame});
    nameless.erase("id");
    auto doc = documentWith({groupJSON("games", "Games", "timer", {kGame}), nameless});
    doc["usageTimersMs"] = {{"games", 3000}};
    h.writeDocument(doc);
    h.workspace->addApplication(100, std::string(kGame), true, "Game");
    h.workspace->setFrontmostProcess(100);

    peer.sendJson({{"kind", "groups-announce"},
                   {"groups", {{{"id", "c1"}, {"name", "Games"}, {"type", "app"}},
                               {{"id", "c2"}, {"name", "Nameless"}, {"type", "app"}}}}});
    h.hub->announceFromBridge(
        R"({"groups":[{"id":"games","name":"Games","type":"app"},{"id":"n","name":"Nameless","type":"app"}]})");
    sync();
    link("Games");
    link("Nameless");

    auto bridge = h.makeBridge();
    bridge->start();
    EXPECT_DOUBLE_EQ(shared("Games"), 3000) << "the first exchange sends the whole local usage";
    // Sending the whole total again would give 3000 + 4000 = 7000; only the newly charged 1000 may
    // go out.
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(shared("Games"), 4000) << "then only what was charged";
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 4000);

    // The peer's own time adds to ours.
    peer.sendJson({{"kind", "group-sync"}, {"program", "chrome"}, {"groupName", "Games"}, {"usageDeltaMs", 5000}});
    // The delta has to be in the hub before the tick, which then brings both sides to 4000 + 5000
    // + 1000 = 10000.
    sync();
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(shared("Games"), 10000);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 10000);

    // A newer reset from the peer restarts the shared budget and becomes our anchor.
    const double resetAt = h.clock.now().epochMilliseconds() + 500;
    peer.sendJson({{"kind", "group-sync"}, {"program", "chrome"}, {"groupName", "Games"}, {"usageResetAtMs", resetAt}});
    sync();
    h.loop.advance(1.0);
    // The 10000 from before the reset is gone, and only this tick's 1000 counts.
    EXPECT_DOUBLE_EQ(shared("Games"), 1000);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 1000);
    EXPECT_DOUBLE_EQ(h.document()["usageResetAtMs"]["games"].get<double>(), resetAt);

    // A group whose id the import made up takes no part in the exchange.
    EXPECT_DOUBLE_EQ(shared("Nameless"), 0);
    EXPECT_EQ(h.document()["usageTimersMs"].size(), 1u);

}

TEST_F(BridgeHubTest, AFrozenGroupKeepsWhatWasCountedHereAgainstAPeersNegativeDeltaAndReset) {
    // Two linked groups on the same application: one frozen here, one not.
    auto frozen = groupJSON("frozen", "Frozen", "timer", {kGame});
    frozen["freezeMode"] = "frozen";
    auto loose = groupJSON("loose", "Loose", "timer", {kGame});
    auto doc = documentWith({frozen, loose});
    doc["usageTimersMs"] = {{"frozen", 3000}, {"loose", 3000}};
    h.writeDocument(doc);
    h.workspace->addApplication(100, std::string(kGame), true, "Game");
    h.workspace->setFrontmostProcess(100);
    peer.sendJson({{"kind", "groups-announce"},
                   {"groups", {{{"id", "c1"}, {"name", "Frozen"}, {"type", "app"}},
                               {{"id", "c2"}, {"name", "Loose"}, {"type", "app"}}}}});
    h.hub->announceFromBridge(
        R"({"groups":[{"id":"frozen","name":"Frozen","type":"app"},{"id":"loose","name":"Loose","type":"app"}]})");
    sync();
    link("Frozen");
    link("Loose");
    auto bridge = h.makeBridge();
    bridge->start();
    h.loop.advance(1.0);
    ASSERT_DOUBLE_EQ(h.usageMs("frozen"), 4000);

    struct Case {
        const char* what;
        json::Json fields;
    };
    // The cases run one after another on the same two groups. The first delta is far larger than
    // anything counted so far. Both reset times are taken here, before the loop, and the third
    // case's lies beyond the second's so that it is still the newer one.
    const Case cases[] = {
        {"a negative delta", {{"usageDeltaMs", -1e12}}},
        {"a newer reset", {{"usageResetAtMs", h.clock.now().epochMilliseconds() + 500}}},
        {"a reset and a negative delta", {{"usageResetAtMs", h.clock.now().epochMilliseconds() + 900000}, {"usageDeltaMs", -5}}},
    };
    double counted = 4000;  // charged to each group here so far
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"Frozen", "Loose"}) {
            json::Json sync = {{"kind", "group-sync"}, {"groupName", name}};
            sync.update(c.fields);
            peer.sendJson(sync);
        }
        this->sync();
        // Each tick charges 1000 to both groups. Frozen therefore goes to 5000, 6000 and 7000 over
        // the three cases, while loose is cut by the peer's message first and stays below 2000.
        h.loop.advance(1.0);
        counted += 1000;
        EXPECT_DOUBLE_EQ(h.usageMs("frozen"), counted) << "the frozen group lost time to the peer";
        EXPECT_LT(h.usageMs("loose"), 2000) << "the unfrozen group follows the shared usage";
        // A group without a stored reset passes at once. A case that carries no reset falls back
        // to -1, which matches no real reset time.
        EXPECT_FALSE(h.document()["usageResetAtMs"].contains("frozen") &&
                     h.document()["usageResetAtMs"]["frozen"] == c.fields.value("usageResetAtMs", -1.0));
    }
}

}  // namespace
}  // namespace hushwall
