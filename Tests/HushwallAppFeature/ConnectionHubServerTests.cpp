// The hub against real loopback connections from a raw WebSocket client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/ConnectionHub.hpp"
#include "HushwallAppFeature/HubServer.hpp"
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

    void startHub(std::optional<std::vector<std::string>> origins = std::nullopt) {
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

}  // namespace
}  // namespace hushwall
