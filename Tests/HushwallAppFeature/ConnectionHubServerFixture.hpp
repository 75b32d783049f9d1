#pragma once
// The fixture the hub's server suites share: a ConnectionHub listening on a
// free loopback port over a temporary folder of defaults, and raw WebSocket
// clients that say hello, link groups and wait until what they sent was
// handled.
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

namespace hushwall::test {

using nlohmann::json;

inline constexpr const char* kExtensionOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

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

// Answers a ping: everything sent before was handled (broadcasts skipped).
inline void served(HubRawClient& c) {
    ASSERT_TRUE(c.sendJson({{"kind", "ping"}, {"t", 2}}));
    ASSERT_TRUE(c.readUntilKind("pong", 10000));
}

inline json groupsNamed(int count, const std::string& type = "site") {
    json groups = json::array();
    for (int i = 0; i < count; ++i) groups.push_back({{"id", "g" + std::to_string(i)}, {"name", "g" + std::to_string(i)}, {"type", type}});
    return groups;
}

}  // namespace hushwall::test
