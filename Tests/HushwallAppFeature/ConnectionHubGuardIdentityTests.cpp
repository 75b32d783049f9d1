// The hub's guards on program names: a name belongs to the origin that
// first said it and reads as it is shown, and the icons given with it
// stay within their bounds; run by raw WebSocket peers on the real server.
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
using test::served;

// ---- program identity ----

TEST_F(HubGuardTest, AProgramNameBelongsToTheOriginThatFirstSaidIt) {
    auto chrome = hello("chrome", kOriginA);
    ASSERT_TRUE(chrome);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Online: more connections of its origin may give it, no other origin.
        auto twin = hello("chrome", kOriginA);
        EXPECT_TRUE(twin);
        EXPECT_TRUE(helloRefused("chrome", kOriginB));
        // Nor by renaming a connection of its own.
        auto other = hello("other", kOriginB);
        ASSERT_TRUE(other);
        other->sendJson({{"kind", "hello"}, {"program", "chrome"}});
        EXPECT_TRUE(other->closedByServer(15000));
        served(*chrome);
        twin.reset();
        other.reset();
        ASSERT_TRUE(waitForPeers(1));
    }
    chrome->sendClose(1000);
    chrome.reset();
    ASSERT_TRUE(waitForPeers(0));
    for (int restart = 0; restart < 2; ++restart) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("restart " + std::to_string(restart) + " round " + std::to_string(round));
            // Offline and a member: still the first origin's.
            EXPECT_TRUE(helloRefused("chrome", kOriginB));
            auto back = hello("chrome", kOriginA);
            ASSERT_TRUE(back);
            back->sendClose(1000);
            back.reset();
            ASSERT_TRUE(waitForPeers(0));
        }
        startHub();  // the owner is kept with the saved clusters
        ASSERT_FALSE(HasFatalFailure());
    }
    // A name in no cluster is anyone's once it is offline.
    auto spare = hello("spare", kOriginA);
    ASSERT_TRUE(spare);
    spare.reset();
    ASSERT_TRUE(waitForPeers(0));
    EXPECT_NE(hello("spare", kOriginB), nullptr);
}

// A program name is shown as it is read: one with a character that is not
// drawn as itself is refused, whoever says it and however often.
TEST_F(HubGuardTest, ProgramNamesWithInvisibleCharactersAreRefused) {
    auto own = hello("own");
    ASSERT_TRUE(own);
    for (int i = 0; i < 10; ++i) served(*own);
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"right-to-left override", "mac\u202Eppa"},
        {"left-to-right embedding", "\u202Achrome"},
        {"pop directional formatting", "chrome\u202C"},
        {"right-to-left isolate", "\u2067chrome"},
        {"pop directional isolate", "chrome\u2069"},
        {"right-to-left mark", "chrome\u200F"},
        {"zero-width space", "chr\u200Bome"},
        {"zero-width joiner", "chr\u200Dome"},
        {"byte order mark", "\uFEFFchrome"},
        {"soft hyphen", "chro\u00ADme"},
        {"word joiner", "chrome\u2060"},
        {"a tag character", "chrome\U000E0041"},
        {"a line separator", "chrome\u2028x"},
        {"a new line", "chrome\nx"},
        {"a NUL", std::string("chrome\0x", 8)},
    };
    const std::vector<std::string> taken = {"Chromium 120", "Caf\u00E9", "\u6D4F\u89C8\u5668", "\u05D3\u05E4\u05D3\u05E4\u05DF",
                                            "fox \U0001F98A"};
    for (int round = 0; round < 3; ++round) {
        for (const auto& [what, name] : refused) {
            SCOPED_TRACE(std::string(what) + " round " + std::to_string(round));
            EXPECT_TRUE(helloRefused(name, kOriginA));
            // Nor taken by a rename.
            auto peer = hello("plain", kOriginA);
            ASSERT_TRUE(peer);
            peer->sendJson({{"kind", "hello"}, {"program", name}});
            EXPECT_TRUE(peer->closedByServer(15000));
            peer.reset();
            ASSERT_TRUE(waitForPeers(1));
            served(*own);
        }
        for (const auto& name : taken) {
            SCOPED_TRACE(name + " round " + std::to_string(round));
            auto peer = hello(name, kOriginB);
            ASSERT_TRUE(peer);
            served(*peer);
            peer.reset();
            ASSERT_TRUE(waitForPeers(1));
        }
    }
    const json status = json::parse(hub_->currentStatusJSON());
    for (const auto& p : status["peers"]) EXPECT_EQ(p["program"], "own");
}

// Applications with icons: the first icon that is not empty stays, within
// the bounds, and the saved clusters keep them.
TEST_F(HubGuardTest, ApplicationIconsAreMergedWithinTheirBoundsAndSaved) {
    auto chrome = hello("chrome", kOriginA);
    auto firefox = hello("firefox", kOriginB);
    ASSERT_TRUE(chrome && firefox);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    linkWithApp(*firefox, "firefox", groupsNamed("Focus", 1));
    const std::string big(hub::kMaxIconBytes + 1, 'b');
    const std::string fits(hub::kMaxIconBytes, 'f');
    auto apps = [](std::vector<std::pair<std::string, std::string>> list) {
        json out = json::array();
        for (const auto& [name, icon] : list) out.push_back({{"name", name}, {"icon", icon}});
        return out;
    };
    auto shared = [&] {
        json byName = json::object();
        const json cluster = clusterNamed("Focus0");
        for (const auto& a : cluster["shared"]["apps"]) byName[a["name"].get<std::string>()] = a["icon"];
        return byName;
    };
    auto sync = [&](HubRawClient& c, const json& list) {
        c.sendJson({{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 1}, {"apps", list}});
        served(c);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string r = std::to_string(round);
        // "chrome" is visited first: its icons win where it has one.
        sync(*chrome, apps({{"Editor", ""}, {"Mail", "data:mail-chrome" + r}, {"Huge", big}, {"Edge", fits}}));
        sync(*firefox, apps({{"Editor", "data:editor-firefox" + r}, {"Mail", "data:mail-firefox"}, {"Huge", "data:huge"},
                             {"Plain", ""}}));
        json got = shared();
        EXPECT_EQ(got.value("Edge", "") == fits, true);
        got.erase("Edge");
        EXPECT_EQ(got, (json{{"Editor", "data:editor-firefox" + r}, {"Huge", "data:huge"}, {"Mail", "data:mail-chrome" + r},
                             {"Plain", ""}}));
        // Icons that would take the contribution past its bound: the names stay.
        json many = json::array();
        for (int i = 0; i < 9; ++i) many.push_back({{"name", "App" + std::to_string(i)}, {"icon", fits}});
        sync(*chrome, many);
        json byName = shared();
        EXPECT_EQ(byName.size(), 13u);  // App0-8 and firefox's four
        EXPECT_EQ(byName["App0"], "");
        EXPECT_EQ(byName["Mail"], "data:mail-firefox");
        sync(*chrome, apps({{"Editor", ""}, {"Mail", "data:mail-chrome" + r}, {"Edge", fits}}));
    }
    // Saved with them, and back after a restart.
    const json before = shared();
    chrome.reset();
    firefox.reset();
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(shared() == before);
    EXPECT_TRUE(before.value("Edge", "") == fits);
}

}  // namespace
}  // namespace hushwall
