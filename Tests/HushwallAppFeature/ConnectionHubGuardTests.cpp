// The hub's guards against peers that try to act for others, take over
// frozen clusters or jam the hub: each attack run by raw WebSocket peers on
// the real server, repeated, after warm-up and under load.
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

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;

constexpr const char* kOriginA = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kOriginB = "moz-extension://6f1b2c3d-0000-4000-8000-123456789abc";
constexpr const char* kOriginC = "chrome-extension://cccccccccccccccccccccccccccccccc";
constexpr const char* kOriginD = "chrome-extension://dddddddddddddddddddddddddddddddd";
constexpr double kDayMs = 24.0 * 3600 * 1000;

// Everything the client sent before was handled (broadcasts skipped).
void served(HubRawClient& c, int timeoutMs = 15000) {
    ASSERT_TRUE(c.sendJson({{"kind", "ping"}, {"t", 2}}));
    ASSERT_TRUE(c.readUntilKind("pong", timeoutMs));
}

json groupsNamed(const std::string& prefix, int count, bool frozen = false) {
    json groups = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        groups.push_back({{"id", "id-" + name}, {"name", name}, {"type", "site"}, {"frozen", frozen}});
    }
    return groups;
}

json both(json a, const json& b) {
    for (const auto& e : b) a.push_back(e);
    return a;
}

// `count` distinct strings of exactly `bytes` bytes.
json sitesOf(int count, size_t bytes, const std::string& tag = "s") {
    json sites = json::array();
    for (int i = 0; i < count; ++i) {
        std::string site = tag + std::to_string(i) + ".";
        site.append(bytes - site.size(), 'x');
        sites.push_back(site);
    }
    return sites;
}

bool hasMember(const json& cluster, const std::string& program) {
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

// ---- one message never stalls the hub ----

std::string manyKeys(const std::string& head, int count) {
    std::string text = head + "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}}";
}

std::string nested(int depth) { return R"({"kind":"ping","t":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST_F(HubGuardTest, AMessageOverTheInputBoundsIsRefusedBeforeItIsBuiltWhileOthersArePinged) {
    test::BusyThreads load(test::BusyThreads::everyCore());
    auto own = hello("own");
    ASSERT_TRUE(own);
    for (int i = 0; i < 20; ++i) served(*own);
    json manyValues = {{"kind", "group-sync"}, {"groupName", "Focus"}, {"scalars", json::object()}};
    for (int i = 0; i < 5; ++i) manyValues["scalars"]["a" + std::to_string(i)] = json(std::vector<int>(4500, 1));
    struct Attack {
        std::string what;
        std::string text;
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
                served(*big);
            }
            big->sendClose(1000);
            big.reset();
            ASSERT_TRUE(waitForPeers(1));
        }
    }
    // At the bounds a message is read.
    auto edge = hello("edge");
    ASSERT_TRUE(edge);
    edge->sendText(nested(63));
    edge->sendJson({{"kind", "ping"}, {"note", std::string(64 * 1024, 'n')}, {"list", std::vector<int>(5000, 0)}});
    auto pong = edge->readUntilKind("pong", 15000);
    EXPECT_TRUE(pong);
}

// ---- lists and bytes ----

TEST_F(HubGuardTest, SitesAndAppsAreListsOfShortStrings) {
    auto own = hello("own", kOriginB);
    ASSERT_TRUE(own);
    auto chrome = hello("chrome");
    ASSERT_TRUE(chrome);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    auto sync = [](const std::string& key, const json& value) {
        return json{{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 1}, {"scalars", json::object()}, {key, value}};
    };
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
            EXPECT_FALSE(clusterNamed("Focus0").contains("shared"));
            chrome = hello("chrome");
            ASSERT_TRUE(chrome);
        }
    }
    // At the bounds: taken.
    const json sites = sitesOf(3, 253), apps = sitesOf(2, 256, "a");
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
    std::vector<Filler> fillers;
    for (const auto& [program, origin] : std::vector<std::pair<std::string, const char*>>{
             {"chrome", kOriginA}, {"firefox", kOriginB}, {"chromium", kOriginC}, {"brave", kOriginD}}) {
        fillers.push_back({program, origin, hello(program, origin)});
        ASSERT_TRUE(fillers.back().client) << program;
        linkWithApp(*fillers.back().client, program, groupsNamed(program + "-", 10));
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
            if (clusterNamed(name).contains("shared")) ++n;
        }
        taken.push_back(n);
    }
    const int share = static_cast<int>(ConnectionHub::kMaxOriginShareBytes / (fill.dump().size() + 16));
    EXPECT_EQ(taken[0], share);
    EXPECT_EQ(taken[1], share);
    EXPECT_GT(taken[0] + taken[1] + taken[2] + taken[3], 2 * share);
    EXPECT_LT(taken[0] + taken[1] + taken[2] + taken[3], 4 * share);  // the last met the snapshot bound

    const size_t clusterCount = clusters().size();
    for (int restart = 0; restart < 2; ++restart) {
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
                if (cluster.contains("shared") && cluster["shared"]["sites"].size() == fill.size()) ++withSites;
            }
            EXPECT_EQ(withSites, static_cast<size_t>(taken[0] + taken[1] + taken[2] + taken[3]));
            served(c);
            c.sendClose(1000);
            c.disconnect();
            ASSERT_TRUE(waitForPeers(others));
        }
        fillers.clear();
        startHub();
        ASSERT_FALSE(HasFatalFailure());
    }
}

// State saved before the bounds existed is restored only as far as it meets them.
TEST_F(HubGuardTest, AStoredStateOverTheBoundsStillLetsEveryHelloThrough) {
    auto savedCluster = [](const std::string& id, const std::string& name, const json& contribution) {
        return json{{"id", id}, {"groupName", name}, {"groupType", "site"}, {"members", {"chrome", "macapp"}},
                    {"memberGroupIds", {{"chrome", "c-" + name}}}, {"contributions", {{"chrome", contribution}}},
                    {"sharedScalars", json::object()}, {"sharedTs", 0}};
    };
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
        hub_.reset();
        UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, text);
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
        if (!big.is_null()) {
            EXPECT_FALSE(big.contains("shared")) << big.dump().substr(0, 200);
        }
    }
    // The part within the bounds stays.
    hub_.reset();
    UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, stored[0].second);
    startHub();
    ASSERT_FALSE(clusterNamed("Fine").is_null());
    EXPECT_EQ(clusterNamed("Fine")["shared"]["sites"], json::array({"ok.example"}));
}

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

// ---- stamps and instants on the hub's clock ----

// A stamp further ahead of the hub's clock than the skew is the hub's now:
// the member that sent it orders its state no later than anyone's next.
// A usage period starting ahead is not taken; a freeze begun ahead began
// now. Saved stamps from ahead are judged again when they are read back.
TEST_F(HubGuardTest, StampsAheadOfTheHubsClockAreTakenAsItsNow) {
    auto ahead = hello("ahead", kOriginA);
    auto fair = hello("fair", kOriginB);
    ASSERT_TRUE(ahead && fair);
    linkWithApp(*ahead, "ahead", groupsNamed("Stamped", 1));
    linkWithApp(*fair, "fair", groupsNamed("Stamped", 1));
    const double skew = 5000;
    const double largest = std::numeric_limits<double>::max();
    auto shared = [&] { return clusterNamed("Stamped0")["shared"]; };
    auto sync = [&](HubRawClient& c, json message) {
        message["kind"] = "group-sync";
        message["groupName"] = "Stamped0";
        c.sendJson(message);
        served(c);
    };
    struct Stamp {
        double ahead;  // of the hub's clock
        bool kept;     // or taken as the hub's now
    };
    const Stamp stamps[] = {{0, true}, {skew - 1, true}, {skew, true}, {skew + 1, false}, {1e300, false}, {largest, false}};
    for (int round = 0; round < 3; ++round) {
        for (const Stamp& stamp : stamps) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(stamp.ahead) + " ms ahead");
            clockMs_ = clockMs_ + 60000;
            const double now = clockMs_;
            const double at = stamp.ahead == largest ? largest : now + stamp.ahead;
            const double taken = stamp.kept ? at : now;
            sync(*ahead, {{"ts", at},
                          {"scalars", {{"allowedMinutes", 60}, {"freezeMode", "strict"}, {"strictFreezeHours", 1},
                                       {"frozenAtMs", at}}},
                          {"snoozeTs", at},
                          {"snooze", {{"untilMs", now + 300000}}},
                          {"usageResetAtMs", at}});
            json s = shared();
            EXPECT_EQ(s["ts"], taken);
            EXPECT_EQ(s["snoozeTs"], taken);
            EXPECT_EQ(s["scalars"]["frozenAtMs"], taken);
            EXPECT_EQ(s["usageResetAtMs"].get<double>() <= now + skew, true) << s["usageResetAtMs"];
            // The fair member's next state, a millisecond later, is newer.
            clockMs_ = std::max(clockMs_.load(), taken) + 1;
            const double next = clockMs_;
            sync(*fair, {{"ts", next}, {"scalars", {{"allowedMinutes", 10}}}, {"snoozeTs", next},
                         {"snooze", {{"untilMs", next + 120000}}}});
            s = shared();
            EXPECT_EQ(s["ts"], next);
            EXPECT_EQ(s["scalars"]["allowedMinutes"], 10);
            EXPECT_EQ(s["snoozeTs"], next);
            EXPECT_EQ(s["snooze"]["untilMs"], next + 120000);
        }
    }

    // Saved while the clock was a century ahead, read back at today's time.
    const double today = clockMs_;
    clockMs_ = today + 100 * 365.25 * kDayMs;
    sync(*ahead, {{"ts", clockMs_.load()}, {"scalars", {{"freezeMode", "strict"}, {"frozenAtMs", clockMs_.load()}}},
                  {"snoozeTs", clockMs_.load()}, {"snooze", {{"untilMs", clockMs_ + 300000}}}});
    ASSERT_EQ(shared()["ts"], clockMs_.load());
    ahead.reset();
    fair.reset();
    clockMs_ = today;
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    json s = shared();
    EXPECT_LE(s["ts"].get<double>(), today + skew);
    EXPECT_LE(s["snoozeTs"].get<double>(), today + skew);
    EXPECT_LE(s["scalars"]["frozenAtMs"].get<double>(), today + skew);
    fair = hello("fair", kOriginB);
    ASSERT_TRUE(fair);
    clockMs_ = today + 1000;
    sync(*fair, {{"ts", today + 1000}, {"scalars", {{"allowedMinutes", 5}}}});
    EXPECT_EQ(shared()["scalars"]["allowedMinutes"], 5);
    // Last seen a century ahead is seen today: gone with the others 31 days on.
    fair.reset();
    clockMs_ = today + 31 * kDayMs;
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(clusterNamed("Stamped0").is_null()) << clusters().dump();
}

// Removing an origin takes its programs out of every cluster, with what they
// shared: a freeze they brought stays the others' to lift, and a paired
// origin saying their names afterwards acts for no member.
TEST_F(HubGuardTest, RemovingAnOriginTakesItsProgramsOutOfEveryCluster) {
    auto chrome = hello("chrome", kOriginA);
    auto firefox = hello("firefox", kOriginB);
    ASSERT_TRUE(chrome && firefox);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    linkWithApp(*firefox, "firefox", both(groupsNamed("Focus", 1), groupsNamed("Work", 1)));
    ASSERT_EQ(clusterNamed("Focus0")["members"].size(), 3u);
    const json parental = {{"freezeMode", "parental"}, {"frozenAtMs", 5}, {"allowedMinutes", 1}};
    firefox->sendJson({{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 10}, {"scalars", parental},
                       {"sites", {"firefox.example"}}});
    served(*firefox);
    ASSERT_EQ(clusterNamed("Focus0")["shared"]["scalars"]["freezeMode"], "parental");

    hub_->removeOrigin(kOriginB);
    EXPECT_TRUE(firefox->closedByServer(15000));
    firefox->sendClose(1000);
    firefox.reset();
    ASSERT_TRUE(waitForPeers(1));
    auto update = chrome->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(update);
    json focus = clusterNamed("Focus0");
    EXPECT_FALSE(hasMember(focus, "firefox"));
    EXPECT_EQ(focus["members"].size(), 2u);
    EXPECT_EQ(focus["shared"]["sites"], json::array());
    EXPECT_EQ(focus["shared"]["scalars"]["freezeMode"], "parental");  // no one paired lifted it
    EXPECT_TRUE(clusterNamed("Work0").is_null());                     // fewer than two left

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The free name, taken by a paired origin, is no member.
        auto impostor = hello("firefox", kOriginA);
        ASSERT_TRUE(impostor);
        impostor->sendJson({{"kind", "group-sync"}, {"groupName", "Focus0"}, {"ts", 1e13}, {"priority", true},
                            {"scalars", {{"freezeMode", "none"}}}});
        impostor->sendJson({{"kind", "disconnect-group"}, {"groupName", "Focus0"}});
        served(*impostor);
        EXPECT_EQ(clusterNamed("Focus0")["shared"]["scalars"]["freezeMode"], "parental");
        EXPECT_EQ(clusterNamed("Focus0")["members"].size(), 2u);
        impostor->sendClose(1000);
        impostor.reset();
        ASSERT_TRUE(waitForPeers(1));
    }
    chrome.reset();
    startHub();
    EXPECT_FALSE(hasMember(clusterNamed("Focus0"), "firefox"));
    EXPECT_EQ(clusterNamed("Focus0")["shared"]["scalars"]["freezeMode"], "parental");

    // An origin no longer allowed when the hub starts is removed the same way.
    auto edge = hello("edge", kOriginC);
    auto brave = hello("brave", kOriginD);
    ASSERT_TRUE(edge && brave);
    linkWithApp(*edge, "edge", groupsNamed("Side", 1));
    linkWithApp(*brave, "brave", groupsNamed("Side", 1));
    ASSERT_EQ(clusterNamed("Side0")["members"].size(), 3u);
    edge.reset();
    brave.reset();
    ASSERT_TRUE(waitForPeers(0));
    startHub({kOriginA, kOriginB, kOriginD});
    EXPECT_FALSE(hasMember(clusterNamed("Side0"), "edge"));
    EXPECT_TRUE(hasMember(clusterNamed("Side0"), "brave"));
    EXPECT_TRUE(hasMember(clusterNamed("Focus0"), "chrome"));
}

// ---- frozen clusters ----

TEST_F(HubGuardTest, NoNewMemberJoinsAClusterFrozenAnywhere) {
    auto chrome = hello("chrome", kOriginA);
    auto firefox = hello("firefox", kOriginB);
    auto edge = hello("edge", kOriginC);
    ASSERT_TRUE(chrome && firefox && edge);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 1));
    // Frozen here, after the link.
    hub_->announceFromBridge(json{{"groups", groupsNamed("Focus", 1, true)}}.dump());
    firefox->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed("Focus", 1)}});
    served(*firefox);
    // A cluster of two browsers whose shared freeze is strict.
    chrome->sendJson({{"kind", "groups-announce"}, {"groups", both(groupsNamed("Focus", 1), groupsNamed("Work", 1))}});
    firefox->sendJson({{"kind", "groups-announce"}, {"groups", both(groupsNamed("Focus", 1), groupsNamed("Work", 1))}});
    edge->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed("Work", 1)}});
    served(*chrome);
    served(*firefox);
    served(*edge);
    chrome->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Work0"}, {"groupType", "site"}});
    served(*chrome);
    chrome->sendJson({{"kind", "group-sync"}, {"groupName", "Work0"}, {"ts", 3},
                      {"scalars", {{"freezeMode", "strict"}, {"strictFreezeHours", 24}}}});
    served(*chrome);
    ASSERT_EQ(clusterNamed("Work0")["shared"]["scalars"]["freezeMode"], "strict");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The request names two members that are not frozen; another is.
        firefox->sendJson({{"kind", "connect-group"}, {"toProgram", "chrome"}, {"groupName", "Focus0"}, {"groupType", "site"}});
        auto rejected = firefox->readUntilKind("connect-group-rejected", 15000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], "the linked \"Focus0\" group is frozen on macapp");
        edge->sendJson({{"kind", "connect-group"}, {"toProgram", "firefox"}, {"groupName", "Work0"}, {"groupType", "site"}});
        rejected = edge->readUntilKind("connect-group-rejected", 15000);
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["reason"], "the linked \"Work0\" group is frozen");
        EXPECT_EQ(clusterNamed("Focus0")["members"].size(), 2u);
        EXPECT_EQ(clusterNamed("Work0")["members"].size(), 2u);
    }
    // Unfrozen here, the cluster takes the newcomer.
    hub_->announceFromBridge(json{{"groups", groupsNamed("Focus", 1)}}.dump());
    firefox->sendJson({{"kind", "connect-group"}, {"toProgram", "chrome"}, {"groupName", "Focus0"}, {"groupType", "site"}});
    served(*firefox);
    EXPECT_EQ(clusterNamed("Focus0")["members"].size(), 3u);
}

// ---- clusters that outlive their programs ----

TEST_F(HubGuardTest, ClustersOfProgramsNotSeenFor30DaysExpireAndTheTabCanRemoveOne) {
    auto chrome = hello("chrome", kOriginA);
    ASSERT_TRUE(chrome);
    linkWithApp(*chrome, "chrome", groupsNamed("Focus", 2));
    chrome->sendClose(1000);
    chrome.reset();
    ASSERT_TRUE(waitForPeers(0));
    // Not yet: across restarts and links.
    clockMs_ = clockMs_ + 29 * kDayMs;
    startHub();
    ASSERT_EQ(clusters().size(), 2u);
    // Long gone: out at the next start.
    clockMs_ = clockMs_ + 2 * kDayMs;
    startHub();
    EXPECT_EQ(clusters().size(), 0u);

    // And while running, before a link counts the bounds.
    auto firefox = hello("firefox", kOriginB);
    ASSERT_TRUE(firefox);
    linkWithApp(*firefox, "firefox", groupsNamed("Work", 1));
    firefox.reset();
    ASSERT_TRUE(waitForPeers(0));
    clockMs_ = clockMs_ + 31 * kDayMs;
    auto edge = hello("edge", kOriginC);
    ASSERT_TRUE(edge);
    linkWithApp(*edge, "edge", groupsNamed("Other", 1));
    EXPECT_TRUE(clusterNamed("Work0").is_null());
    EXPECT_FALSE(clusterNamed("Other0").is_null());

    // The page removes a cluster the application is not in.
    auto brave = hello("brave", kOriginD);
    ASSERT_TRUE(brave);
    brave->sendJson({{"kind", "groups-announce"}, {"groups", groupsNamed("Pair", 1)}});
    edge->sendJson({{"kind", "groups-announce"}, {"groups", both(groupsNamed("Other", 1), groupsNamed("Pair", 1))}});
    served(*brave);
    served(*edge);
    edge->sendJson({{"kind", "connect-group"}, {"toProgram", "brave"}, {"groupName", "Pair0"}, {"groupType", "site"}});
    auto linked = brave->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(linked);
    const std::string id = (*linked)["cluster"]["id"];
    hub_->disconnectFromBridge(json{{"clusterId", id}, {"wholeCluster", true}}.dump());
    auto removed = brave->readUntilKind("cluster-updated", 15000);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["cluster"]["id"], id);
    EXPECT_EQ((*removed)["cluster"]["members"], json::array());
    EXPECT_TRUE(clusterNamed("Pair0").is_null());
    edge.reset();
    brave.reset();
    startHub();
    EXPECT_TRUE(clusterNamed("Pair0").is_null());
    EXPECT_FALSE(clusterNamed("Other0").is_null());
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
        EXPECT_TRUE(stalled.closedByServer(static_cast<int>(hub::kUpgradeTimeoutMs) + 10000));
        EXPECT_TRUE(silent.closedByServer(static_cast<int>(ConnectionHub::kHelloTimeoutMs) + 10000));
        served(other);
        served(*own);
        other.sendClose(1000);
        other.disconnect();
        ASSERT_TRUE(waitForPeers(1));
    }
}

}  // namespace
}  // namespace hushwall
