// The hub against real loopback connections from a raw WebSocket client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;

constexpr const char* kExtensionOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

class HubServerTest : public ::testing::Test {
protected:
    void SetUp() override { startHub(); }
    void TearDown() override { hub_.reset(); }

    void startHub(std::optional<std::vector<std::string>> origins = std::vector<std::string>{kExtensionOrigin}) {
        hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir_.path(), std::move(origins)});
        hub_->start();
        ASSERT_TRUE(hub_->running()) << hub_->lastError();
        port_ = static_cast<uint16_t>(hub_->port());
    }

    json status() { return json::parse(hub_->currentStatusJSON()); }

    // A client that said hello and read its three replies.
    std::unique_ptr<HubRawClient> hello(const std::string& program) {
        auto c = std::make_unique<HubRawClient>();
        EXPECT_TRUE(c->open(port_));
        c->sendJson({{"kind", "hello"}, {"program", program}});
        auto welcome = c->readMessage();
        EXPECT_TRUE(welcome && (*welcome)["kind"] == "welcome");
        auto peers = c->readMessage();
        EXPECT_TRUE(peers && (*peers)["kind"] == "peers");
        auto clusters = c->readMessage();
        EXPECT_TRUE(clusters && (*clusters)["kind"] == "clusters");
        return c;
    }

    // The same, with broadcasts in between skipped.
    void answered(HubRawClient& c) {
        ASSERT_TRUE(c.sendJson({{"kind", "ping"}, {"t", -2}}));
        ASSERT_TRUE(c.readUntilKind("pong", 15000));
    }

    // Everything this client sent before has been handled once its pong is back.
    void roundTrip(HubRawClient& c) {
        ASSERT_TRUE(c.sendJson({{"kind", "ping"}, {"t", -1}}));
        auto pong = c.readMessage();
        ASSERT_TRUE(pong);
        ASSERT_EQ((*pong)["kind"], "pong");
    }

    // A client of `program` with a "Focus" site group of id `groupId`, which
    // the bridge announces a "Focus" group of its own to and links it with.
    std::unique_ptr<HubRawClient> linkedToFocus(const std::string& program, const std::string& groupId) {
        auto c = hello(program);
        c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", groupId}, {"name", "Focus"}, {"type", "site"}}}}});
        roundTrip(*c);
        hub_->announceFromBridge(R"({"groups":[{"id":"m","name":"Focus","type":"site"}]})");
        hub_->connectFromBridge(json{{"toProgram", program}, {"groupName", "Focus"}, {"groupType", "site"}}.dump());
        return c;
    }

    // Opens `slow` with a 4 KiB receive buffer as `program` with a "Focus"
    // site group of id `groupId`, and has the bridge link it into the
    // "Focus" cluster; false when it did not get that far.
    bool joinWithSmallBuffer(HubRawClient& slow, const std::string& program, const std::string& groupId) {
        slow.setReceiveBuffer(4096);
        if (!slow.open(port_)) return false;
        slow.sendJson({{"kind", "hello"}, {"program", program}});
        slow.sendJson(
            {{"kind", "groups-announce"}, {"groups", {{{"id", groupId}, {"name", "Focus"}, {"type", "site"}}}}});
        slow.sendJson({{"kind", "ping"}});
        if (!slow.readUntilKind("pong")) return false;
        hub_->connectFromBridge(json{{"toProgram", program}, {"groupName", "Focus"}, {"groupType", "site"}}.dump());
        return true;
    }

    // Waits until the hub's peer table holds `count` entries.
    bool waitForPeers(size_t count) {
        for (int i = 0; i < 300; ++i) {
            if (status()["peers"].size() == count) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    test::TempDir dir_;
    std::unique_ptr<ConnectionHub> hub_;
    uint16_t port_ = 0;
};

TEST_F(HubServerTest, HelloRepliesWelcomePeersClustersInOrder) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    c.sendJson({{"kind", "hello"}, {"program", "chrome"}});
    auto welcome = c.readMessage();
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["kind"], "welcome");
    ASSERT_EQ((*welcome)["peers"].size(), 1u);
    EXPECT_EQ((*welcome)["peers"][0]["program"], "chrome");
    EXPECT_EQ((*welcome)["peers"][0]["connected"], true);
    EXPECT_EQ((*welcome)["peers"][0]["id"].get<std::string>().size(), 36u);
    auto peers = c.readMessage();
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["kind"], "peers");
    auto clusters = c.readMessage();
    ASSERT_TRUE(clusters);
    EXPECT_EQ(*clusters, (json{{"kind", "clusters"}, {"clusters", json::array()}}));
}


// ---- origins ----

struct OriginCase {
    const char* name;
    std::vector<std::string> headers;
    int status;
};

TEST_F(HubServerTest, OriginDecidesTheUpgradeBeforeAnyPeerEntry) {
    // Any id of the three schemes is allowed: the grammar decides.
    startHub(std::vector<std::string>{"chrome-extension://*", "moz-extension://*", "safari-web-extension://*"});
    const std::vector<OriginCase> cases = {
        {"missing", {}, 403},
        {"null", {"Origin: null"}, 403},
        {"https page", {"Origin: https://example.com"}, 403},
        {"http loopback page", {"Origin: http://127.0.0.1:8787"}, 403},
        {"file", {"Origin: file://"}, 403},
        {"empty", {"Origin: "}, 403},
        {"extension without id", {"Origin: chrome-extension://"}, 403},
        {"extension with path", {"Origin: chrome-extension://abc/x"}, 403},
        {"extension with port", {"Origin: chrome-extension://abc:80"}, 403},
        {"upper-case scheme", {"Origin: CHROME-EXTENSION://abc"}, 403},
        {"unknown scheme", {"Origin: ws-extension://abc"}, 403},
        {"two origins in one header", {"Origin: chrome-extension://a, chrome-extension://b"}, 403},
        {"duplicate headers", {std::string("Origin: ") + kExtensionOrigin, std::string("Origin: ") + kExtensionOrigin}, 403},
        {"chrome extension", {std::string("Origin: ") + kExtensionOrigin}, 101},
        {"firefox extension", {"Origin: moz-extension://6f1b2c3d-0000-4000-8000-123456789abc"}, 101},
        {"safari extension", {"Origin: safari-web-extension://ABCDEF12-3456"}, 101},
        {"lower-case header name", {"origin: moz-extension://abc"}, 101},
    };
    auto watcher = hello("watcher");
    for (const auto& c : cases) {
        HubRawClient client;
        ASSERT_TRUE(client.connectTcp(port_)) << c.name;
        EXPECT_EQ(client.handshake(c.headers), c.status) << c.name;
        if (c.status == 101) {
            EXPECT_TRUE(waitForPeers(2)) << c.name;
            client.disconnect();
            EXPECT_TRUE(watcher->readUntilKind("peers")) << c.name;
            EXPECT_TRUE(waitForPeers(1)) << c.name;
        } else {
            EXPECT_NE(client.responseHead().find("Connection: close"), std::string::npos) << c.name;
            EXPECT_TRUE(client.waitForEnd()) << c.name;
            EXPECT_EQ(status()["peers"].size(), 1u) << c.name;
        }
    }
    // Refused upgrades broadcast nothing.
    EXPECT_TRUE(watcher->quietFor(100));
}

TEST_F(HubServerTest, NonUpgradeRequestFromAnAllowedOriginIsRefused) {
    HubRawClient client;
    ASSERT_TRUE(client.connectTcp(port_));
    EXPECT_EQ(client.handshake({std::string("Origin: ") + kExtensionOrigin}, false), 400);
    EXPECT_TRUE(client.waitForEnd());
    EXPECT_EQ(status()["peers"].size(), 0u);
}

// An upgrade for a version other than 13 is told the one spoken here.
TEST_F(HubServerTest, AnUpgradeForAnotherVersionGets426NamingVersion13) {
    const std::string origin = std::string("Origin: ") + kExtensionOrigin;
    const std::vector<std::string> head = {"Upgrade: websocket", "Connection: Upgrade",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", origin};
    auto with = [&](std::vector<std::string> lines, const std::string& extra) {
        if (!extra.empty()) lines.push_back(extra);
        return lines;
    };
    struct Case {
        const char* what;
        std::string version;  // the header line, or none
        int status;
    };
    const std::vector<Case> cases = {
        {"version 8", "Sec-WebSocket-Version: 8", 426},
        {"version 12", "Sec-WebSocket-Version: 12", 426},
        {"version 14", "Sec-WebSocket-Version: 14", 426},
        {"no version", "", 400},
        {"version 13", "Sec-WebSocket-Version: 13", 101},
    };
    auto watcher = hello("watcher");
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
            HubRawClient client;
            ASSERT_TRUE(client.connectTcp(port_));
            EXPECT_EQ(client.handshake(with(head, c.version), false), c.status);
            if (c.status == 426) {
                EXPECT_NE(client.responseHead().find("Sec-WebSocket-Version: 13\r\n"), std::string::npos)
                    << client.responseHead();
            }
            if (c.status != 101) {
                EXPECT_TRUE(client.waitForEnd());
            }
            client.disconnect();
            ASSERT_TRUE(waitForPeers(1));
        }
    }
    answered(*watcher);
}

TEST_F(HubServerTest, ExactOriginListAdmitsOnlyExtensionOriginsItNames) {
    startHub(std::vector<std::string>{"chrome-extension://goodid", "https://example.com", "*"});
    const std::vector<std::pair<std::string, int>> cases = {
        {"chrome-extension://goodid", 101},
        {"chrome-extension://otherid", 403},
        {"https://example.com", 403},
        {"moz-extension://goodid", 403},
    };
    for (const auto& [origin, expected] : cases) {
        HubRawClient client;
        ASSERT_TRUE(client.connectTcp(port_));
        EXPECT_EQ(client.handshake({"Origin: " + origin}), expected) << origin;
    }
}

TEST_F(HubServerTest, AllowedOriginsComeFromTheUserDefaults) {
    hub_.reset();
    UserDefaultsStore(dir_.path()).setData("ConnectionHub.allowedOrigins.v1", R"(["moz-extension://*"])");
    startHub(std::nullopt);
    HubRawClient chrome, firefox;
    ASSERT_TRUE(chrome.connectTcp(port_));
    EXPECT_EQ(chrome.handshake({std::string("Origin: ") + kExtensionOrigin}), 403);
    EXPECT_TRUE(firefox.open(port_, "moz-extension://abc"));
}

// ---- frames ----

TEST_F(HubServerTest, FragmentedMessageWithInterleavedPingIsAssembled) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    std::string text = R"({"kind":"ping","t":7})";
    ASSERT_TRUE(c.sendFrame(0x1, text.substr(0, 5), false));
    ASSERT_TRUE(c.sendFrame(0x9, "mid", true));
    ASSERT_TRUE(c.sendFrame(0x0, text.substr(5, 6), false));
    ASSERT_TRUE(c.sendFrame(0x0, text.substr(11), true));
    auto pongFrame = c.readFrame();
    ASSERT_TRUE(pongFrame);
    EXPECT_EQ(pongFrame->opcode, 0xA);
    EXPECT_EQ(pongFrame->payload, "mid");
    auto pong = c.readMessage();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (json{{"kind", "pong"}, {"t", 7}}));
}

TEST_F(HubServerTest, IgnoredMessagesGetNoReplyAndTheConnectionStays) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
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
    EXPECT_EQ(pong->dump(), R"({"kind":"pong","t":0})");
}

TEST_F(HubServerTest, CloseHandshakesEndTheConnectionAndThePeer) {
    struct Case {
        uint16_t sent;
        uint16_t answered;
    };
    for (auto [sent, answered] : std::vector<Case>{{1000, 1000}, {1001, 1001}, {4000, 4000}, {999, 1002}}) {
        HubRawClient c;
        ASSERT_TRUE(c.open(port_));
        ASSERT_TRUE(waitForPeers(1));
        ASSERT_TRUE(c.sendClose(sent));
        auto reply = c.readFrame();
        ASSERT_TRUE(reply) << sent;
        EXPECT_EQ(reply->opcode, 0x8) << sent;
        ASSERT_GE(reply->payload.size(), 2u) << sent;
        EXPECT_EQ((uint8_t(reply->payload[0]) << 8) | uint8_t(reply->payload[1]), answered) << sent;
        EXPECT_TRUE(c.waitForEnd()) << sent;
        EXPECT_TRUE(waitForPeers(0)) << sent;
    }
}

TEST_F(HubServerTest, ProtocolViolationsCloseWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(HubRawClient&)> send;
        uint16_t code;
    };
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
        return head + std::string(size - head.size() - tail.size(), ' ') + tail;
    };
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
            for (size_t sent = 0; sent <= limit; sent += chunk.size()) {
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

// ---- peers ----

TEST_F(HubServerTest, HelloNamesAndRenamesThePeer) {
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    c.sendJson({{"kind", "hello"}});
    auto welcome = c.readMessage();
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["peers"][0]["program"], "browser");
    ASSERT_TRUE(c.readUntilKind("clusters"));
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

TEST_F(HubServerTest, HelloAsTheApplicationIsRefused) {
    auto watcher = hello("watcher");
    HubRawClient c;
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(waitForPeers(2));
    c.sendJson({{"kind", "hello"}, {"program", "macapp"}});
    auto frame = c.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 0x8);
    EXPECT_EQ((uint8_t(frame->payload[0]) << 8) | uint8_t(frame->payload[1]), 1008);
    c.sendClose(1000);
    EXPECT_TRUE(c.waitForEnd());
    auto peers = watcher->readUntilKind("peers");
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["peers"].size(), 1u);
}

TEST_F(HubServerTest, PeersThatHaveNotSaidHelloGetNoBroadcastsAndCannotAct) {
    HubRawClient silent;
    ASSERT_TRUE(silent.open(port_));
    silent.sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "s"}, {"name", "Focus"}, {"type", "site"}}}}});
    auto chrome = hello("chrome");
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    // The silent peer's roster was never stored, so it cannot be linked.
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", ""}, {"groupName", "Focus"}, {"groupType", "site"}});
    hub_->connectFromBridge(R"({"toProgram":"","groupName":"Focus","groupType":"site"})");
    EXPECT_EQ(hub_->clustersJSON(), "[]");
    EXPECT_TRUE(silent.quietFor(150));
    auto st = status();
    ASSERT_EQ(st["peers"].size(), 2u);
    EXPECT_EQ(st["peers"][0]["program"], "");
    EXPECT_EQ(st["peers"][0]["connected"], false);
}

// Before "hello" a peer acts as "", whatever program its messages name.
TEST_F(HubServerTest, PeerWithoutHelloCannotActForTheProgramItNames) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"},
                      {"groups", {{{"name", "Focus"}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}}});
    roundTrip(*chrome);
    hub_->announceFromBridge(R"({"groups":[{"name":"Focus","type":"site"},{"name":"Work","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));

    HubRawClient silent;
    ASSERT_TRUE(silent.open(port_));
    const std::vector<json> messages = {
        {{"kind", "groups-announce"}, {"program", "chrome"}, {"groups", json::array()}},
        {{"kind", "group-sync"}, {"program", "chrome"}, {"groupName", "Focus"}, {"usageDeltaMs", 5}, {"scalars", {{"a", 1}}}},
        {{"kind", "connect-group"}, {"fromProgram", "chrome"}, {"toProgram", "macapp"}, {"groupName", "Work"},
         {"groupType", "site"}},
    };
    for (const auto& m : messages) ASSERT_TRUE(silent.sendJson(m));
    roundTrip(silent);  // the pong is the first thing it receives
    EXPECT_TRUE(chrome->quietFor(150));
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
    auto nameless = hello("");
    nameless->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "n"}, {"name", "Focus"}, {"type", "site"}}}}});
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    nameless->sendJson({{"kind", "connect-group"}, {"fromProgram", "chrome"}, {"toProgram", "macapp"},
                        {"groupName", "Focus"}, {"groupType", "site"}});
    nameless->sendJson({{"kind", "group-sync"}, {"program", "chrome"}, {"groupName", "Focus"}, {"usageMs", 5}});
    nameless->sendJson({{"kind", "ping"}});
    ASSERT_TRUE(nameless->readUntilKind("pong"));
    EXPECT_EQ(hub_->clustersJSON(), "[]");
    EXPECT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt);
    auto st = status();
    EXPECT_EQ(st["peers"][0]["program"], "");
    EXPECT_EQ(st["peers"][0]["connected"], true);
}

// Two browsers link a group, sync it and one goes away: every broadcast and its order.
TEST_F(HubServerTest, TwoPeersLinkSyncAndDisconnect) {
    auto chrome = hello("chrome");
    auto firefox = hello("firefox");
    auto peers = chrome->readMessage();
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["kind"], "peers");
    EXPECT_EQ((*peers)["peers"].size(), 2u);

    chrome->sendJson({{"kind", "groups-announce"},
                      {"groups", {{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}, {"frozen", false}}}}});
    firefox->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "f1"}, {"name", "Focus"}, {"type", "site"}}}}});
    roundTrip(*firefox);
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Focus"}, {"groupType", "site"}});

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

    firefox->disconnect();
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
    EXPECT_EQ((*gone)["cluster"]["members"], json::array());
    EXPECT_EQ((*gone)["cluster"]["allOnline"], true);
    EXPECT_EQ(hub_->clustersJSON(), "[]");
}

TEST_F(HubServerTest, ThreePeersShareOneClusterAndRejectionsReachTheRequesterOnly) {
    auto a = hello("a");
    auto b = hello("b");
    auto c = hello("c");
    ASSERT_TRUE(a->readUntilKind("peers"));
    ASSERT_TRUE(a->readUntilKind("peers"));
    ASSERT_TRUE(b->readUntilKind("peers"));
    for (auto* p : {a.get(), b.get(), c.get()}) {
        p->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Games"}, {"type", "app"}}}}});
    }
    c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Games"}, {"type", "app"}, {"frozen", true}}}}});
    for (auto* p : {a.get(), b.get(), c.get()}) roundTrip(*p);
    a->sendJson({{"kind", "connect-group"}, {"toProgram", "b"}, {"groupName", "Games"}, {"groupType", "app"}});
    for (auto* p : {a.get(), b.get(), c.get()}) ASSERT_TRUE(p->readUntilKind("cluster-updated"));
    c->sendJson({{"kind", "connect-group"}, {"toProgram", "a"}, {"groupName", "Games"}, {"groupType", "app"}});
    auto rejected = c->readMessage();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, (json{{"kind", "connect-group-rejected"}, {"reason", "this group must be unfrozen to connect"}}));
    EXPECT_TRUE(a->quietFor(100));
    c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"name", "Games"}, {"type", "app"}}}}});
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
    auto rejection = [&] { return hub_->takeLocalRejectionJSON(); };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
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
        answered(*second);
        hub_->announceFromBridge(json{{"groups", {{{"name", group}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}}}.dump());
        second->sendClose(1000);
        second.reset();
        ASSERT_TRUE(waitForPeers(2));
        // Its connection gone, the program's roster stays with the others.
        hub_->connectFromBridge(json{{"toProgram", "chrome"}, {"groupName", group}, {"groupType", "site"}}.dump());
        EXPECT_EQ(rejection(), std::nullopt);
        auto update = first->readUntilKind("cluster-updated");
        ASSERT_TRUE(update);
        for (const auto& m : (*update)["cluster"]["members"]) EXPECT_TRUE(m["online"].get<bool>()) << m.dump();
        // Renamed to the default, the last connection of "chrome" is gone:
        // its roster with it, and it shows offline.
        first->sendClose(1000);
        first.reset();
        ASSERT_TRUE(waitForPeers(1));
        third->sendJson({{"kind", "hello"}});
        auto renamed = third->readUntilKind("welcome");
        ASSERT_TRUE(renamed);
        EXPECT_EQ((*renamed)["peers"][0]["program"], "browser");
        auto offline = third->readUntilKind("cluster-updated");
        ASSERT_TRUE(offline);
        EXPECT_FALSE((*offline)["cluster"]["allOnline"].get<bool>());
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
    EXPECT_EQ((*linked)["cluster"]["members"][1]["program"], "macapp");
    EXPECT_EQ((*linked)["cluster"]["members"][1]["online"], true);
    hub_->syncFromBridge(R"({"groupName":"Focus","usageResetAtMs":1000,"usageDeltaMs":60000})");
    auto synced = chrome->readMessage();
    ASSERT_TRUE(synced);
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
    std::thread peer([&] {
        for (int i = 0; i < kEach; ++i) chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"usageDeltaMs", 10}});
        chrome->sendJson({{"kind", "ping"}, {"t", 99}});
    });
    for (int i = 0; i < kEach; ++i) {
        hub_->applySync("macapp", "Focus", "site", hub::Value{{"usageResetAtMs", 0}, {"usageDeltaMs", 10}}, 0);
        ASSERT_TRUE(hub_->sharedUsage("Focus"));
    }
    peer.join();
    // Every change was broadcast, in the order the changes were made: the
    // last update a peer sees is the hub's final state.
    int updates = 0;
    json last;
    for (int i = 0; i < 4 * kEach + 10; ++i) {
        auto m = chrome->readMessage(500);
        if (!m) break;
        if ((*m)["kind"] == "cluster-updated") {
            ++updates;
            last = *m;
        }
    }
    EXPECT_GE(updates, 2 * kEach);
    EXPECT_EQ(hub_->sharedUsage("Focus")->ms, 2 * kEach * 10);
    EXPECT_EQ(last["cluster"]["shared"]["usageMs"], 2 * kEach * 10);
}

// ---- start and stop ----

TEST_F(HubServerTest, APeerThatStopsReadingIsClosedWith1008AndTheOthersGoOn) {
    auto reader = linkedToFocus("firefox", "f");
    ASSERT_TRUE(reader->readUntilKind("cluster-updated"));

    const std::string blob(64 * 1024, 'x');  // each update carries it
    int ts = 0;
    auto syncOnce = [&] {
        ++ts;
        hub_->syncFromBridge(json{{"groupName", "Focus"}, {"ts", ts}, {"scalars", {{"blob", blob}, {"n", ts}}}}.dump());
    };
    auto readerSees = [&](int n) {
        for (;;) {
            auto m = reader->readUntilKind("cluster-updated", 10000);
            if (!m) return false;
            auto shared = (*m)["cluster"]["shared"];
            if (shared.is_object() && shared["scalars"]["n"] == n) return true;
        }
    };
    // One slow peer after another: the limit holds every time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string slowName = "edge" + std::to_string(round);
        HubRawClient slow;
        ASSERT_TRUE(joinWithSmallBuffer(slow, slowName, "e"));
        ASSERT_TRUE(reader->readUntilKind("cluster-updated"));

        // Far more than the limit; the slow peer reads none of it.
        constexpr int kSyncs = 150;
        for (int i = 0; i < kSyncs; ++i) {
            syncOnce();
            ASSERT_TRUE(readerSees(ts)) << "the reading peer keeps up";
        }
        ASSERT_GT(uint64_t(kSyncs) * blob.size(), 2 * hub::kMaxQueuedBytes);

        // Now it reads: part of the updates, then the close with 1008.
        int updates = 0;
        std::optional<uint16_t> closeCode;
        while (auto f = slow.readFrame(10000)) {
            if (f->opcode == 0x1) ++updates;
            if (f->opcode == 0x8) {
                ASSERT_GE(f->payload.size(), 2u);
                closeCode = uint16_t((uint8_t(f->payload[0]) << 8) | uint8_t(f->payload[1]));
                break;
            }
        }
        EXPECT_EQ(closeCode, 1008);
        EXPECT_LT(updates, kSyncs) << "updates after the close were not queued";
        EXPECT_GT(updates, 0);

        // The hub forgets it and goes on with the others.
        bool gone = false;
        for (int i = 0; i < 1000 && !gone; ++i) {
            gone = status()["peers"].size() == 1;
            if (!gone) usleep(10 * 1000);
        }
        EXPECT_TRUE(gone);
        syncOnce();
        EXPECT_TRUE(readerSees(ts));
        roundTrip(*reader);
    }
}

// Updates made together leave in one write per connection: a peer that does
// not read meanwhile gets them whole and in order, and what is sent after
// them behind them.
TEST_F(HubServerTest, UpdatesMadeTogetherReachASlowPeerWholeAndInOrder) {
    auto writer = linkedToFocus("writer", "w");
    const std::string blob(16 * 1024, 'x');
    int ts = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "slow" + std::to_string(round);
        HubRawClient slow;
        ASSERT_TRUE(joinWithSmallBuffer(slow, name, "s"));
        ASSERT_TRUE(slow.readUntilKind("cluster-updated"));

        // Far more than the peer's receive buffer, far less than
        // kMaxQueuedBytes; sent at once, so that the hub reads many in one go.
        constexpr int kSyncs = 60;
        const int first = ts + 1;
        const int on = 1, off = 0;
        ::setsockopt(writer->fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        for (int i = 0; i < kSyncs; ++i) {
            ++ts;
            ASSERT_TRUE(writer->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", ts},
                                          {"scalars", {{"blob", blob}, {"n", ts}}}}));
        }
        ::setsockopt(writer->fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        ASSERT_LT(uint64_t(kSyncs) * blob.size(), hub::kMaxQueuedBytes / 2);
        ASSERT_TRUE(writer->sendJson({{"kind", "ping"}}));
        ASSERT_TRUE(writer->readUntilKind("pong", 10000));
        ASSERT_TRUE(slow.sendJson({{"kind", "ping"}, {"t", round}}));

        int expected = first;
        for (;;) {
            auto m = slow.readMessage(10000);
            ASSERT_TRUE(m) << "after update " << expected - 1;
            if ((*m)["kind"] == "pong") break;
            if ((*m)["kind"] != "cluster-updated") continue;
            ASSERT_EQ((*m)["cluster"]["shared"]["scalars"]["n"], expected);
            ASSERT_EQ((*m)["cluster"]["shared"]["scalars"]["blob"], blob);
            ++expected;
        }
        EXPECT_EQ(expected, ts + 1) << "every update came before the pong";
        slow.sendClose(1000);
        ASSERT_TRUE(waitForPeers(1));
    }
}

TEST_F(HubServerTest, StartOnARunningHubChangesNothing) {
    auto chrome = hello("chrome");
    hub_->start();
    EXPECT_TRUE(hub_->running());
    EXPECT_EQ(hub_->port(), port_);
    chrome->sendJson({{"kind", "ping"}, {"t", 1}});
    EXPECT_TRUE(chrome->readUntilKind("pong"));
    EXPECT_EQ(status()["peers"].size(), 1u);
}

TEST_F(HubServerTest, StopClosesConnectionsAndKeepsClusters) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"},
                      {"groups", {{{"name", "Focus"}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}}});
    chrome->sendJson({{"kind", "ping"}});
    ASSERT_TRUE(chrome->readUntilKind("pong"));
    hub_->announceFromBridge(R"({"groups":[{"name":"Focus","type":"site"},{"name":"Work","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));
    hub_->stop();
    auto close = chrome->readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ((uint8_t(close->payload[0]) << 8) | uint8_t(close->payload[1]), 1001);
    EXPECT_TRUE(chrome->waitForEnd());
    EXPECT_FALSE(hub_->running());
    EXPECT_EQ(hub_->activeClusterCount(), 1);
    auto clusters = json::parse(hub_->clustersJSON());
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0]["members"][0]["online"], false);  // chrome
    EXPECT_EQ(clusters[0]["members"][1]["online"], true);   // macapp
    EXPECT_EQ(status(), (json{{"running", false}, {"state", "off"}, {"address", "ws://127.0.0.1:" + std::to_string(port_)},
                              {"peers", json::array()}, {"error", ""}, {"allowedOrigins", json::array({kExtensionOrigin})},
                              {"originRequests", json::array()}, {"refusedOrigins", json::array()}}));
    HubRawClient late;
    EXPECT_FALSE(late.connectTcp(port_));
    // The rosters stay too: chrome's other group can still be linked.
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Work","groupType":"site"})");
    EXPECT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt);
    EXPECT_EQ(hub_->activeClusterCount(), 2);
}

TEST_F(HubServerTest, PortInUseIsAnErrorUntilAStartSucceeds) {
    HubRawClient holder;  // only for its socket
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const int busyPort = ntohs(addr.sin_port);

    ConnectionHub hub({busyPort, dir_.path(), std::nullopt});
    hub.start();
    EXPECT_FALSE(hub.running());
    auto st = json::parse(hub.currentStatusJSON());
    EXPECT_EQ(st["state"], "error");
    EXPECT_EQ(st["running"], false);
    EXPECT_FALSE(st["error"].get<std::string>().empty());
    EXPECT_EQ(st["address"], "ws://127.0.0.1:" + std::to_string(busyPort));
    ::close(blocker);
    hub.start();
    EXPECT_TRUE(hub.running());
    EXPECT_EQ(hub.lastError(), "");
    EXPECT_EQ(json::parse(hub.currentStatusJSON())["state"], "running");
}

TEST_F(HubServerTest, PortOutOfRangeIsInvalid) {
    ConnectionHub hub({70000, dir_.path(), std::nullopt});
    hub.start();
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(hub.lastError(), "invalid port");
}

// ---- saved clusters ----

TEST_F(HubServerTest, RestartOverTheSameDefaultsRestoresClusters) {
    auto chrome = hello("chrome");
    chrome->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}}}});
    chrome->sendJson({{"kind", "ping"}});
    ASSERT_TRUE(chrome->readUntilKind("pong"));
    hub_->announceFromBridge(R"({"groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", 5}, {"scalars", {{"mode", "timer"}}},
                      {"snoozeTs", 9}, {"snooze", {{"until", 99}}}, {"snoozeTotalMs", 300}, {"usageMs", 7000}});
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));
    ASSERT_TRUE(chrome->readUntilKind("cluster-updated"));
    const auto before = json::parse(hub_->clustersJSON());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["shared"]["usageMs"], 7000);
    chrome.reset();
    hub_.reset();

    startHub();
    auto restored = json::parse(hub_->clustersJSON());
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["id"], before[0]["id"]);
    EXPECT_EQ(restored[0]["members"][0]["groupId"], "c1");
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
    UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, "[]");
    hub_->start();
    EXPECT_EQ(json::parse(hub_->clustersJSON()).size(), 1u);
}

namespace {

// Answers a ping: everything sent before was handled (broadcasts skipped).
void served(HubRawClient& c) {
    ASSERT_TRUE(c.sendJson({{"kind", "ping"}, {"t", 2}}));
    ASSERT_TRUE(c.readUntilKind("pong", 10000));
}

json groupsNamed(int count, const std::string& type = "site") {
    json groups = json::array();
    for (int i = 0; i < count; ++i) groups.push_back({{"id", "g" + std::to_string(i)}, {"name", "g" + std::to_string(i)}, {"type", type}});
    return groups;
}

}  // namespace

// ---- pairing ----

TEST_F(HubServerTest, ARefusedExtensionIsARequestUntilAllowedAndRemovingItClosesItsConnections) {
    constexpr const char* kNew = "moz-extension://newcomer";
    HubRawClient first;
    ASSERT_TRUE(first.connectTcp(port_));
    EXPECT_EQ(first.handshake({std::string("Origin: ") + kNew}), 403);
    // Only extension origins become requests (see HubOriginRequestTests for
    // their bounds), each with when it asked and how often.
    HubRawClient page;
    ASSERT_TRUE(page.connectTcp(port_));
    EXPECT_EQ(page.handshake({"Origin: https://example.com"}), 403);
    ASSERT_EQ(status()["originRequests"].size(), 1u);
    EXPECT_EQ(status()["originRequests"][0]["origin"], kNew);
    EXPECT_EQ(status()["originRequests"][0]["count"], 1);
    const auto origins = [&] {
        std::vector<std::string> out;
        const json now = status();
        for (const auto& r : now["originRequests"]) out.push_back(r["origin"].get<std::string>());
        return out;
    };
    // This program asking with another origin is the same request, counted.
    const std::string flood = "chrome-extension://flood";
    for (int i = 0; i < 3; ++i) {
        HubRawClient c;
        ASSERT_TRUE(c.connectTcp(port_));
        EXPECT_EQ(c.handshake({"Origin: " + flood}), 403);
    }
    EXPECT_EQ(origins(), (std::vector<std::string>{kNew}));
    EXPECT_EQ(status()["originRequests"][0]["count"], 4);
    EXPECT_EQ(status()["originRequests"][0]["otherOrigins"], 3);
    EXPECT_EQ(status()["originRequests"][0]["program"],
              std::filesystem::path(test::currentExecutable()).filename().string());

    // Allowed without a restart; saved for the next start.
    EXPECT_FALSE(hub_->allowOrigin("https://example.com"));
    EXPECT_FALSE(hub_->allowOrigin("chrome-extension://*"));
    EXPECT_TRUE(hub_->allowOrigin(kNew));
    auto allowed = std::make_unique<HubRawClient>();
    EXPECT_TRUE(allowed->open(port_, kNew));
    allowed->sendJson({{"kind", "hello"}, {"program", "firefox"}});
    ASSERT_TRUE(allowed->readUntilKind("welcome"));
    EXPECT_EQ(status()["allowedOrigins"], json::array({kExtensionOrigin, kNew}));
    EXPECT_EQ(json::parse(*UserDefaultsStore(dir_.path()).data("ConnectionHub.allowedOrigins.v1")),
              json::array({kExtensionOrigin, kNew}));

    // Refused: no longer listed, and not listed again.
    hub_->refuseOrigin(flood);
    HubRawClient again;
    ASSERT_TRUE(again.connectTcp(port_));
    EXPECT_EQ(again.handshake({"Origin: " + flood}), 403);
    EXPECT_EQ(status()["originRequests"], json::array());

    // Removed: its connection is closed; others stay.
    auto own = hello("chrome");
    hub_->removeOrigin(kNew);
    EXPECT_TRUE(allowed->closedByServer(3000));
    served(*own);
    HubRawClient later;
    ASSERT_TRUE(later.connectTcp(port_));
    EXPECT_EQ(later.handshake({std::string("Origin: ") + kNew}), 403);
}

TEST_F(HubServerTest, WithoutTheSettingNoOriginIsAllowed) {
    hub_.reset();
    startHub(std::nullopt);
    HubRawClient c;
    ASSERT_TRUE(c.connectTcp(port_));
    EXPECT_EQ(c.handshake({std::string("Origin: ") + kExtensionOrigin}), 403);
    EXPECT_EQ(status()["allowedOrigins"], json::array());
    ASSERT_EQ(status()["originRequests"].size(), 1u);
    EXPECT_EQ(status()["originRequests"][0]["origin"], kExtensionOrigin);
}

// ---- bounds ----


TEST_F(HubServerTest, APeerOverARosterOrListBoundIsClosedAndTheOwnPeerIsStillServed) {
    auto own = hello("own");
    own->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed(3)}});
    served(*own);
    json sites = json::array();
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
        rejected = c->readUntilKind("connect-group-rejected", 5000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], reason);
        served(*own);
    }
    EXPECT_EQ(hub_->activeClusterCount(), n);
    // A link that is already there is no new link.
    a->sendJson({{"kind", "connect-group"}, {"toProgram", "b"}, {"groupName", "g0"}, {"groupType", "site"}});
    EXPECT_TRUE(a->readUntilKind("cluster-updated", 3000));
}

TEST_F(HubServerTest, ConnectionsThatStallBeforeTheUpgradeOrHelloAreClosed) {
    auto own = hello("own");
    std::vector<std::unique_ptr<HubRawClient>> bare, silent;
    for (int i = 0; i < 4; ++i) {
        bare.push_back(std::make_unique<HubRawClient>());
        ASSERT_TRUE(bare.back()->connectTcp(port_));
        silent.push_back(std::make_unique<HubRawClient>());
        ASSERT_TRUE(silent.back()->open(port_));
    }
    // Accepted: the four silent ones are peers, not yet hello'd.
    for (int i = 0; i < 100 && status()["peers"].size() < 5u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
