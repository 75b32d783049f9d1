// The hub's WebSocket frames from a raw client: fragments, control frames,
// protocol violations and size limits, and the bounds on what a peer sends.
#include <gtest/gtest.h>

#include "ConnectionHubServerFixture.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::groupsNamed;
using test::HubRawClient;
using test::HubServerTest;
using test::kExtensionOrigin;
using test::served;

// ---- frames ----

TEST_F(HubServerTest, FragmentedMessageWithInterleavedPingIsAssembled) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    // The text is 21 bytes long and is cut at 5 and 11. The hub gets {"kin, then d":"pi, then
    // ng","t":7} and has valid JSON only once the three are joined.
    std::string text = R"({"kind":"ping","t":7})";
    ASSERT_TRUE(c.sendFrame(0x1, text.substr(0, 5), false));
    // WebSocket allows control frames between the fragments of a message. The first fragment
    // carries the text opcode 0x1 and the later ones 0x0; the ping 0x9 is complete in itself and
    // must not disturb the bytes collected so far.
    ASSERT_TRUE(c.sendFrame(0x9, "mid", true));
    ASSERT_TRUE(c.sendFrame(0x0, text.substr(5, 6), false));
    ASSERT_TRUE(c.sendFrame(0x0, text.substr(11), true));
    // The pong 0xA has to come first, because the text message is not complete until its last
    // fragment arrives, after the ping.
    auto pongFrame = c.readFrame();
    ASSERT_TRUE(pongFrame);
    EXPECT_EQ(pongFrame->opcode, 0xA);
    EXPECT_EQ(pongFrame->payload, "mid");
    auto pong = c.readMessage();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (json{{"kind", "pong"}, {"t", 7}}));
}

// Silence is shown by order, not by waiting: a ping frame follows the ignored messages, and its
// pong must be the next frame. An answer to one of them would stand before it.
TEST_F(HubServerTest, IgnoredMessagesGetNoReplyAndTheConnectionStays) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    // The texts fail at different points: the JSON, the outer type, a kind that is missing, not a
    // string, in the wrong case or unknown. The last one is a well-formed ping, but its 80 nested
    // arrays are too deep, so no pong with t 1 may come.
    const std::vector<std::string> ignored = {
        "{not json",
        "[1,2]",
        "\"hello\"",
        R"({"program":"chrome"})",
        R"({"kind":5})",
        R"({"kind":"Hello"})",
        R"({"kind":"unknown"})",
        R"({"kind":"ping","t":1,"deep":)" + std::string(80, '[') + std::string(80, ']') + "}",
    };
    for (const auto& text : ignored) ASSERT_TRUE(c.sendText(text));
    ASSERT_TRUE(c.sendFrame(0x2, ""));  // empty content: nothing to handle
    ASSERT_TRUE(c.sendFrame(0x9, "probe"));
    auto next = c.readFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->opcode, 0xA);
    EXPECT_EQ(next->payload, "probe");
    EXPECT_EQ(status()["peers"].size(), 1u);
}

TEST_F(HubServerTest, BinaryMessagesAreReadAsJsonToo) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.sendFrame(0x2, R"({"kind":"ping","t":12.5})"));
    auto pong = c.readMessage();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], 12.5);
    ASSERT_TRUE(c.sendJson({{"kind", "ping"}}));
    pong = c.readMessage();
    ASSERT_TRUE(pong);
    // The printed text is compared because json treats 0 and 0.0 as equal, while a double would
    // print as 0.0. A ping without t is thus answered with the integer 0.
    EXPECT_EQ(pong->dump(), R"({"kind":"pong","t":0})");
}

TEST_F(HubServerTest, CloseHandshakesEndTheConnectionAndThePeer) {
    struct Case {
        uint16_t sent;
        uint16_t answered;
    };
    // A code that may be sent is echoed, 4000 from the private range included. 999 lies below the
    // lowest code, 1000, and is answered with 1002, protocol error.
    for (auto [sent, answered] : std::vector<Case>{{1000, 1000}, {1001, 1001}, {4000, 4000}, {999, 1002}}) {
        HubRawClient c;
        ASSERT_TRUE(c.open(port_));
        ASSERT_TRUE(waitForPeers(1));
        ASSERT_TRUE(c.sendClose(sent));
        auto reply = c.readFrame();
        ASSERT_TRUE(reply) << sent;
        EXPECT_EQ(reply->opcode, 0x8) << sent;
        ASSERT_GE(reply->payload.size(), 2u) << sent;
        // The code is two bytes, high byte first: 1000 arrives as 0x03 0xE8, and 3 * 256 + 232 is
        // 1000. Without the casts a signed char would turn 0xE8 into -24.
        EXPECT_EQ((uint8_t(reply->payload[0]) << 8) | uint8_t(reply->payload[1]), answered) << sent;
        EXPECT_TRUE(c.waitForEnd()) << sent;
        // The next case waits for one peer, which this connection would satisfy if it were still
        // listed.
        EXPECT_TRUE(waitForPeers(0)) << sent;
    }
}

TEST_F(HubServerTest, ProtocolViolationsCloseWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(HubRawClient&)> send;
        uint16_t code;
    };
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the payload is at fault
    // and the code is 1007. The other cases break the framing itself, whatever their payload, and
    // get 1002.
    const std::vector<Case> cases = {
        {"text that is not UTF-8", [](HubRawClient& c) { c.sendFrame(0x1, "\xC3\x28"); }, 1007},
        {"unmasked frame", [](HubRawClient& c) { c.sendFrame(0x1, R"({"kind":"ping"})", true, false); }, 1002},
        {"fragmented control frame", [](HubRawClient& c) { c.sendFrame(0x9, "x", false); }, 1002},
        {"continuation without a start", [](HubRawClient& c) { c.sendFrame(0x0, "x", true); }, 1002},
        {"reserved opcode", [](HubRawClient& c) { c.sendFrame(0x3, "x", true); }, 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubRawClient client;
        ASSERT_TRUE(client.open(port_));
        ASSERT_TRUE(waitForPeers(1));
        c.send(client);
        auto frame = client.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 0x8);
        ASSERT_GE(frame->payload.size(), 2u);
        EXPECT_EQ((uint8_t(frame->payload[0]) << 8) | uint8_t(frame->payload[1]), c.code);
        // Answering with the same code completes the close handshake, after which the hub is
        // expected to end the connection.
        client.sendClose(c.code);
        EXPECT_TRUE(client.waitForEnd());
        EXPECT_TRUE(waitForPeers(0));
    }
}

TEST_F(HubServerTest, MessageSizeLimitHoldsForSingleFramesAndFragments) {
    const size_t limit = hub::kMaxMessageBytes;
    // Padded with white space: the size is the frame's, not a string's.
    auto pingOfSize = [](size_t size) {
        std::string head = R"({"kind":"ping","t":3)";
        std::string tail = "}";
        // The spaces stand before the closing brace, where JSON ignores them. Head is 20 bytes and
        // tail 1, so size - 21 spaces fill the frame exactly; a size below 21 would wrap around,
        // as size_t is unsigned.
        return head + std::string(size - head.size() - tail.size(), ' ') + tail;
    };
    // The watcher stays for the whole test, so the peer count is 1 at rest and 2 while a client is
    // connected.
    auto watcher = hello("watcher");
    {
        SCOPED_TRACE("one frame at the limit");
        HubRawClient c;
        ASSERT_TRUE(c.open(port_));
        ASSERT_TRUE(c.sendText(pingOfSize(limit)));
        auto pong = c.readMessage(10000);
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["t"], 3);
    }
    {
        SCOPED_TRACE("fragments adding up to the limit");
        HubRawClient c;
        ASSERT_TRUE(c.open(port_));
        std::string text = pingOfSize(limit);
        ASSERT_TRUE(c.sendFrame(0x1, std::string_view(text).substr(0, limit / 2), false));
        ASSERT_TRUE(c.sendFrame(0x0, std::string_view(text).substr(limit / 2), true));
        auto pong = c.readMessage(10000);
        ASSERT_TRUE(pong);
    }
    ASSERT_TRUE(waitForPeers(1));
    // Reads until 200 ms pass without a message, so that the peers message awaited below is not
    // one left over from the clients above.
    while (watcher->readMessage(200)) {
    }
    // Past the limit: a close frame 1009 with a short reason, then the end,
    // so that a peer can tell it from a crash; again and again.
    auto closedTooBig = [](HubRawClient& c) {
        auto frame = c.readFrame(10000);
        if (!frame || frame->opcode != 0x8 || frame->payload.size() < 2) return false;
        const int code = (uint8_t(frame->payload[0]) << 8) | uint8_t(frame->payload[1]);
        EXPECT_EQ(code, 1009);
        EXPECT_EQ(frame->payload.substr(2), "message too big");
        return code == 1009;
    };
    for (int round = 0; round < 3; ++round) {
        {
            SCOPED_TRACE("one frame header over the limit, round " + std::to_string(round));
            HubRawClient c;
            ASSERT_TRUE(c.open(port_));
            ASSERT_TRUE(waitForPeers(2));
            // The header announces one byte too many and no payload follows, so the hub has to
            // decide from the announced length alone.
            ASSERT_TRUE(c.sendFrameHeader(0x1, limit + 1));
            EXPECT_TRUE(closedTooBig(c));
            EXPECT_TRUE(c.waitForEnd(10000));
            EXPECT_TRUE(waitForPeers(1));
            EXPECT_TRUE(watcher->readUntilKind("peers"));
        }
        {
            SCOPED_TRACE("fragments over the limit, round " + std::to_string(round));
            HubRawClient c;
            ASSERT_TRUE(c.open(port_));
            ASSERT_TRUE(waitForPeers(2));
            std::string chunk(1024 * 1024, 'y');
            bool first = true;
            // No fragment is marked as the last, so the hub must add up the sizes as they come.
            // The loop sends one chunk more than fits: with a limit of 4 MiB it would run for 0 to
            // 4 MiB and send 5.
            for (size_t sent = 0; sent <= limit; sent += chunk.size()) {
                // The hub may close while chunks are still being sent, so a failed send ends the
                // loop and is no error.
                if (!c.sendFrame(first ? 0x1 : 0x0, chunk, false)) break;
                first = false;
            }
            EXPECT_TRUE(closedTooBig(c));
            EXPECT_TRUE(c.waitForEnd(10000));
            EXPECT_TRUE(waitForPeers(1));
        }
        answered(*watcher);
    }
}

// ---- bounds ----


TEST_F(HubServerTest, APeerOverARosterOrListBoundIsClosedAndTheOwnPeerIsStillServed) {
    auto own = hello("own");
    own->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed(3)}});
    served(*own);
    json sites = json::array();
    // The <= makes one entry more than the bound. The names all differ, so the list stays over it
    // even if equal entries were merged.
    for (size_t i = 0; i <= ConnectionHub::kMaxListEntries; ++i) sites.push_back("s" + std::to_string(i) + ".example");
    const std::vector<std::pair<std::string, json>> overs = {
        {"roster", {{"kind", "groups-announce"}, {"groups", groupsNamed(ConnectionHub::kMaxRosterGroups + 1)}}},
        {"sites", {{"kind", "group-sync"}, {"groupName", "g0"}, {"scalars", json::object()}, {"sites", sites}}},
        {"apps", {{"kind", "group-sync"}, {"groupName", "g0"}, {"apps", sites}}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [what, message] : overs) {
            SCOPED_TRACE(what + " round " + std::to_string(round));
            auto big = hello("big" + std::to_string(round) + what);
            ASSERT_TRUE(big->sendJson(message));
            EXPECT_TRUE(big->closedByServer(3000));
            // Checked after each closed peer, so that harm to the other connection is seen in the
            // case that caused it.
            served(*own);
        }
    }
    // At the bound, a peer stays.
    auto full = hello("full");
    full->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed(ConnectionHub::kMaxRosterGroups)}});
    served(*full);
    EXPECT_EQ(hub_->activeClusterCount(), 0);
}

// Whatever names its programs take, one origin links so many groups and no more.
TEST_F(HubServerTest, LinksPastTheClustersOfOneOriginAreRejected) {
    auto own = hello("own");
    auto a = hello("a");
    auto b = hello("b");
    auto c = hello("c");
    auto d = hello("d");
    const int n = static_cast<int>(ConnectionHub::kMaxClustersPerOrigin);
    for (auto* peer : {a.get(), b.get(), c.get(), d.get()}) {
        // Three groups more than can be linked are announced, so the later requests name groups
        // that both sides have and can fail on the number of links alone.
        peer->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed(n + 3)}});
        served(*peer);
    }
    for (int i = 0; i < n; ++i) {
        a->sendJson({{"kind", "connect-group"}, {"toProgram", "b"}, {"groupName", "g" + std::to_string(i)}, {"groupType", "site"}});
    }
    served(*a);
    ASSERT_EQ(hub_->activeClusterCount(), n);
    const std::string reason = std::string("too many linked groups from ") + kExtensionOrigin;
    for (int i = n; i < n + 3; ++i) {
        SCOPED_TRACE(i);
        a->sendJson({{"kind", "connect-group"}, {"toProgram", "b"}, {"groupName", "g" + std::to_string(i)}, {"groupType", "site"}});
        auto rejected = a->readUntilKind("connect-group-rejected", 5000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], reason);
        // Another pair of names of the same origin is the same origin.
        c->sendJson({{"kind", "connect-group"}, {"toProgram", "d"}, {"groupName", "g" + std::to_string(i)}, {"groupType", "site"}});
        // c and d have no link of their own yet, and still the request is refused with the same
        // reason: the count belongs to the origin, not to the program or the pair.
        rejected = c->readUntilKind("connect-group-rejected", 5000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], reason);
        served(*own);
    }
    EXPECT_EQ(hub_->activeClusterCount(), n);
    // A link that is already there is no new link.
    a->sendJson({{"kind", "connect-group"}, {"toProgram", "b"}, {"groupName", "g0"}, {"groupType", "site"}});
    // With the origin at its bound, a repeat counted as a new link would be rejected. The updates
    // of the first links were read past on the way to the rejections, so this one answers the
    // repeat.
    EXPECT_TRUE(a->readUntilKind("cluster-updated", 3000));
}

TEST_F(HubServerTest, ConnectionsThatStallBeforeTheUpgradeOrHelloAreClosed) {
    auto own = hello("own");
    // The bare clients connect over TCP and send no upgrade; the silent ones upgrade but say no
    // hello. Each group runs into a different timeout.
    std::vector<std::unique_ptr<HubRawClient>> bare, silent;
    for (int i = 0; i < 4; ++i) {
        bare.push_back(std::make_unique<HubRawClient>());
        ASSERT_TRUE(bare.back()->connectTcp(port_));
        silent.push_back(std::make_unique<HubRawClient>());
        ASSERT_TRUE(silent.back()->open(port_));
    }
    // Accepted: the four silent ones are peers, not yet hello'd.
    for (int i = 0; i < 100 && status()["peers"].size() < 5u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Own and the four silent clients make 5. The bare ones are not counted, because a peer entry
    // comes with the upgrade.
    EXPECT_EQ(status()["peers"].size(), 5u);
    // Not before their time.
    for (auto& c : silent) EXPECT_FALSE(c->closedByServer(200));
    for (auto& c : bare) EXPECT_TRUE(c->closedByServer(hub::kUpgradeTimeoutMs + 3000));
    for (auto& c : silent) EXPECT_TRUE(c->closedByServer(ConnectionHub::kHelloTimeoutMs + 3000));
    served(*own);
    // Gone, though they never answered the close.
    for (int i = 0; i < 250 && status()["peers"].size() > 1u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status()["peers"].size(), 1u);
}

}  // namespace
}  // namespace hushwall
