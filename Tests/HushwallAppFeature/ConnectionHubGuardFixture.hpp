#pragma once
// The fixture the hub's guard suites share: a ConnectionHub on its own clock
// that allows four extension origins, raw WebSocket peers from any of them,
// and the groups, sites and links the attacks are made of.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"
#include "Support/BusyThreads.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

using nlohmann::json;

inline constexpr const char* kOriginA = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
inline constexpr const char* kOriginB = "moz-extension://6f1b2c3d-0000-4000-8000-123456789abc";
inline constexpr const char* kOriginC = "chrome-extension://cccccccccccccccccccccccccccccccc";
inline constexpr const char* kOriginD = "chrome-extension://dddddddddddddddddddddddddddddddd";
inline constexpr double kDayMs = 24.0 * 3600 * 1000;

// Everything the client sent before was handled (broadcasts skipped).
inline void served(HubRawClient& c, int timeoutMs = 15000) {
    ASSERT_TRUE(c.sendJson({{"kind", "ping"}, {"t", 2}}));
    ASSERT_TRUE(c.readUntilKind("pong", timeoutMs));
}

inline json groupsNamed(const std::string& prefix, int count, bool frozen = false) {
    json groups = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        groups.push_back({{"id", "id-" + name}, {"name", name}, {"type", "site"}, {"frozen", frozen}});
    }
    return groups;
}

inline json both(json a, const json& b) {
    for (const auto& e : b) a.push_back(e);
    return a;
}

// `count` distinct strings of exactly `bytes` bytes.
inline json sitesOf(int count, size_t bytes, const std::string& tag = "s") {
    json sites = json::array();
    for (int i = 0; i < count; ++i) {
        std::string site = tag + std::to_string(i) + ".";
        site.append(bytes - site.size(), 'x');
        sites.push_back(site);
    }
    return sites;
}

inline bool hasMember(const json& cluster, const std::string& program) {
    for (const auto& m : cluster["members"]) {
        if (m["program"] == program) return true;
    }
    return false;
}

class HubGuardTest : public ::testing::Test {
protected:
    void SetUp() override { startHub(); }
    void TearDown() override { hub_.reset(); }

    void startHub(std::vector<std::string> origins = {kOriginA, kOriginB, kOriginC, kOriginD}) {
        hub_.reset();
        hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir_.path(), std::move(origins)});
        hub_->setWallClock([this] { return clockMs_.load(); });
        hub_->start();
        ASSERT_TRUE(hub_->running()) << hub_->lastError();
        port_ = static_cast<uint16_t>(hub_->port());
    }

    json clusters() { return json::parse(hub_->clustersJSON()); }
    size_t peerCount() { return json::parse(hub_->currentStatusJSON())["peers"].size(); }
    bool waitForPeers(size_t count) {
        for (int i = 0; i < 1000; ++i) {
            if (peerCount() == count) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    // A client that said hello from `origin` and read its three replies;
    // null when the hub refused it.
    std::unique_ptr<HubRawClient> hello(const std::string& program, const char* origin = kOriginA) {
        auto c = std::make_unique<HubRawClient>();
        if (!c->open(port_, origin)) return nullptr;
        c->sendJson({{"kind", "hello"}, {"program", program}});
        for (const char* kind : {"welcome", "peers", "clusters"}) {
            auto m = c->readMessage(15000);
            if (!m || (*m)["kind"] != kind) return nullptr;
        }
        return c;
    }

    // Says hello and expects the hub to close the connection for it.
    bool helloRefused(const std::string& program, const char* origin) {
        HubRawClient c;
        if (!c.open(port_, origin)) return false;
        c.sendJson({{"kind", "hello"}, {"program", program}});
        auto f = c.readFrame(15000);
        return f && f->opcode == 0x8 && f->payload.size() >= 2 &&
               ((uint8_t(f->payload[0]) << 8) | uint8_t(f->payload[1])) == 1008;
    }

    // `c` announces groups, the application announces them too (with those
    // it announced before) and links each with it.
    void linkWithApp(HubRawClient& c, const std::string& program, const json& groups) {
        c.sendJson({{"kind", "groups-announce"}, {"groups", groups}});
        served(c);
        for (const auto& g : groups) {
            bool known = false;
            for (const auto& a : appGroups_) known = known || a["name"] == g["name"];
            if (!known) appGroups_.push_back(g);
        }
        hub_->announceFromBridge(json{{"groups", appGroups_}}.dump());
        for (const auto& g : groups) {
            hub_->connectFromBridge(json{{"toProgram", program}, {"groupName", g["name"]}, {"groupType", "site"}}.dump());
            ASSERT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt) << g["name"];
        }
    }

    // The cluster of a group name, or null.
    json clusterNamed(const std::string& name) {
        for (const auto& c : clusters()) {
            if (c["groupName"] == name) return c;
        }
        return nullptr;
    }

    test::TempDir dir_;
    json appGroups_ = json::array();
    std::atomic<double> clockMs_{1.8e12};
    std::unique_ptr<ConnectionHub> hub_;
    uint16_t port_ = 0;
};

}  // namespace hushwall::test
