// The hub's origins against real loopback upgrades: which extensions may
// connect, and the pairing that allows, refuses and removes them.
#include <gtest/gtest.h>

#include "ConnectionHubServerFixture.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;
using test::HubServerTest;
using test::kExtensionOrigin;
using test::served;

// ---- origins ----

struct OriginCase {
    const char* name;
    // Complete header lines, sent as they stand, so that a case can leave the origin out, repeat
    // it or change the case of its name.
    std::vector<std::string> headers;
    int status;
};

TEST_F(HubServerTest, OriginDecidesTheUpgradeBeforeAnyPeerEntry) {
    // Any id of the three schemes is allowed: the grammar decides.
    startHub(std::vector<std::string>{"chrome-extension://*", "moz-extension://*", "safari-web-extension://*"});
    // The wildcards allow any id, so each 403 comes from the form of the header: no id, a path, a
    // port, a scheme in capitals, or more than one origin. The header name may have any case, the
    // scheme may not.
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
            // The watcher is one peer and the accepted client the second, listed before any hello.
            EXPECT_TRUE(waitForPeers(2)) << c.name;
            client.disconnect();
            // Takes the one peers message that this client's leaving causes, which keeps the
            // watcher's inbox empty for the check after the loop.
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
    // The false leaves out the client's own upgrade headers. The answer is 400 and not 403, as the
    // origin itself is allowed.
    EXPECT_EQ(client.handshake({std::string("Origin: ") + kExtensionOrigin}, false), 400);
    EXPECT_TRUE(client.waitForEnd());
    EXPECT_EQ(status()["peers"].size(), 0u);
}

// An upgrade for a version other than 13 is told the one spoken here.
TEST_F(HubServerTest, AnUpgradeForAnotherVersionGets426NamingVersion13) {
    const std::string origin = std::string("Origin: ") + kExtensionOrigin;
    const std::vector<std::string> head = {"Upgrade: websocket", "Connection: Upgrade",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", origin};
    // Takes the lines by value, so each case extends its own copy of head. An empty extra adds no
    // line, which makes the case without a version.
    auto with = [&](std::vector<std::string> lines, const std::string& extra) {
        if (!extra.empty()) lines.push_back(extra);
        return lines;
    };
    struct Case {
        const char* what;
        std::string version;  // the header line, or none
        int status;
    };
    // A version other than 13, lower or higher, gets 426, so that the client can learn the right
    // one from the answer. A missing version is a malformed request and gets 400.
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
            // An accepted connection stays open, so there is no end to wait for until the client
            // itself disconnects.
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
    // The last two entries admit nothing: a web page is refused even when the list names it, and a
    // bare * does not stand for all extensions, or otherid would get in. The id counts together
    // with its scheme.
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
    // The old hub goes first, and the setting is written before the new one starts. Given nullopt
    // in place of a list, the new hub takes its origins from the stored value.
    hub_.reset();
    UserDefaultsStore(dir_.path()).setData("ConnectionHub.allowedOrigins.v1", R"(["moz-extension://*"])");
    startHub(std::nullopt);
    HubRawClient chrome, firefox;
    ASSERT_TRUE(chrome.connectTcp(port_));
    EXPECT_EQ(chrome.handshake({std::string("Origin: ") + kExtensionOrigin}), 403);
    EXPECT_TRUE(firefox.open(port_, "moz-extension://abc"));
}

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
        // The status is kept in a variable because the loop refers into it; looping over a part of
        // the temporary would leave that reference dangling.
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
    // The first attempt and the three from flood make 4. The attempt from the web page is not
    // counted.
    EXPECT_EQ(status()["originRequests"][0]["count"], 4);
    // Counts attempts and not different origins: flood is one origin but asked three times.
    EXPECT_EQ(status()["originRequests"][0]["otherOrigins"], 3);
    // The hub names the program at the other end of the connection, here the test's own
    // executable. That is what ties the attempts together whatever origin they claim.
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
    // The whole list is saved, the origin the hub was started with included, not just the one
    // added.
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
    // Removal acts on open connections as well as on later upgrades. The other client uses another
    // origin and must still be served.
    hub_->removeOrigin(kNew);
    EXPECT_TRUE(allowed->closedByServer(3000));
    served(*own);
    HubRawClient later;
    ASSERT_TRUE(later.connectTcp(port_));
    EXPECT_EQ(later.handshake({std::string("Origin: ") + kNew}), 403);
}

TEST_F(HubServerTest, WithoutTheSettingNoOriginIsAllowed) {
    // Nothing has been stored by this test, so the new hub finds neither a list nor a setting and
    // starts with no origin allowed. The attempt is still recorded as a request, which is how a
    // first extension can be paired.
    hub_.reset();
    startHub(std::nullopt);
    HubRawClient c;
    ASSERT_TRUE(c.connectTcp(port_));
    EXPECT_EQ(c.handshake({std::string("Origin: ") + kExtensionOrigin}), 403);
    EXPECT_EQ(status()["allowedOrigins"], json::array());
    ASSERT_EQ(status()["originRequests"].size(), 1u);
    EXPECT_EQ(status()["originRequests"][0]["origin"], kExtensionOrigin);
}

}  // namespace
}  // namespace hushwall
