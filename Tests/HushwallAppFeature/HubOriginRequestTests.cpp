// Pairing requests on the real hub: extensions refused an upgrade become
// requests, one for each program that asks. A program making up origins
// fills its own request and no other, so the browser that asks beside it
// is listed at its first try; the list stays bounded and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Hub/HubOriginRequests.hpp"
#include "OriginAskers.hpp"
#include "Support/BusyThreads.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;
using test::OriginAsker;
using Clock = std::chrono::steady_clock;

constexpr const char* kPaired = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

class HubOriginRequests : public ::testing::Test {
protected:
    void startHub() {
        hub_ = std::make_unique<ConnectionHub>(
            ConnectionHub::Configuration{0, dir_.path() / "defaults", std::vector<std::string>{kPaired}});
        hub_->start();
        ASSERT_TRUE(hub_->running()) << hub_->lastError();
        port_ = static_cast<uint16_t>(hub_->port());
    }

    // One upgrade with this Origin from this test program; its status.
    int ask(const std::string& origin) {
        HubRawClient c;
        if (!c.connectTcp(port_)) return 0;
        return c.handshake({"Origin: " + origin});
    }

    json requests() { return json::parse(hub_->currentStatusJSON())["originRequests"]; }
    // The requests of a program.
    std::vector<json> of(const std::string& program) {
        std::vector<json> out;
        for (const auto& r : requests()) {
            if (r["program"] == program) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> programs() {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r["program"].get<std::string>());
        return out;
    }
    // Waits until `test` holds, up to the limit.
    template <class F>
    bool until(F test, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        const auto deadline = Clock::now() + limit;
        while (!test()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    test::TempDir dir_;
    std::unique_ptr<ConnectionHub> hub_;
    uint16_t port_ = 0;
};

TEST_F(HubOriginRequests, AProgramMakingUpOriginsFillsOneRequestAndTheBrowserIsListedAtItsFirstTry) {
    // Every core busy, as on a loaded machine.
    test::BusyThreads load(test::BusyThreads::everyCore());
    const auto bin = dir_.path() / "programs";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startHub();
        ASSERT_FALSE(HasFatalFailure());
        // Warm-up: the paired extension comes and goes.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(ask(kPaired), 101);
        ASSERT_EQ(requests(), json::array());

        // A local program makes up a new origin every 0.1 s, for good.
        const std::string madeUp = "chrome-extension://madeup" + std::to_string(round) + "x%d";
        OriginAsker flooder(bin, "flooder", port_, madeUp, 0, 100);
        ASSERT_TRUE(until([&] { return flooder.tries().size() >= 20; })) << "the flood did not get going";
        ASSERT_EQ(flooder.tries().front().status, 403);
        ASSERT_EQ(of("flooder").size(), 1u);

        // The browser asks every 2 s, as it does until it is allowed.
        const std::string real = "chrome-extension://realrealrealrealrealrealrealreal";
        OriginAsker browser(bin, "chromium", port_, real, 0, 2000);
        ASSERT_TRUE(until([&] { return !of("chromium").empty(); }, std::chrono::milliseconds(15000)))
            << "the browser was never listed beside the flood";
        ASSERT_TRUE(until([&] { return !browser.tries().empty(); }));
        const auto firstTry = browser.tries().front();
        const json listed = of("chromium")[0];
        EXPECT_EQ(listed["origin"], real);
        EXPECT_LT(listed["firstAskedMs"].get<int64_t>() - firstTry.atMs, 1000) << "listed at a later try";
        EXPECT_EQ(programs(), (std::vector<std::string>{"flooder", "chromium"}));

        // However long the flood goes on, it holds its one request, and counts.
        const size_t triesBefore = flooder.tries().size();
        ASSERT_TRUE(until([&] { return flooder.tries().size() >= triesBefore + 20; }));
        const json flood = of("flooder")[0];
        EXPECT_EQ(flood["origin"], "chrome-extension://madeup" + std::to_string(round) + "x0");
        EXPECT_GE(flood["count"].get<uint64_t>(), triesBefore + 19);
        EXPECT_EQ(flood["otherOrigins"].get<uint64_t>(), flood["count"].get<uint64_t>() - 1);

        // Refused, its request is taken again by itself alone: the browser's stays.
        for (int refusal = 0; refusal < 3; ++refusal) {
            const std::string shown = of("flooder")[0]["origin"];
            hub_->refuseOrigin(shown);
            ASSERT_TRUE(until([&] {
                auto again = of("flooder");
                return again.size() == 1 && again[0]["origin"] != shown;
            })) << "refusal " << refusal;
            EXPECT_EQ(of("chromium").size(), 1u);
            EXPECT_EQ(programs().size(), 2u);
        }
        // The browser's request: still its first, asked again every 2 s.
        ASSERT_TRUE(until([&] { return browser.tries().size() >= 3; }));
        ASSERT_TRUE(until([&] { return of("chromium")[0]["count"].get<uint64_t>() >= 3; }));
        EXPECT_EQ(of("chromium")[0]["firstAskedMs"], listed["firstAskedMs"]);

        // Allowed, the browser connects; its request goes.
        EXPECT_TRUE(hub_->allowOrigin(real));
        ASSERT_TRUE(until([&] { return !browser.tries().empty() && browser.tries().back().status == 101; }));
        EXPECT_TRUE(of("chromium").empty());
        flooder.stop();
        browser.stop();
        hub_.reset();
    }
}

// A program asking from a new process each time, as fast as it can: each
// try may need a look through every process, so the hub gives such looks
// a share of its time and no more. It keeps serving its peers, the flood
// holds one request, and the browser beside it is listed.
TEST_F(HubOriginRequests, AFloodOfNewProcessesLeavesTheHubServingAndTheBrowserListed) {
    const auto bin = dir_.path() / "programs";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startHub();
        ASSERT_FALSE(HasFatalFailure());
        HubRawClient own;
        ASSERT_TRUE(own.open(port_, kPaired));
        ASSERT_TRUE(own.sendJson({{"kind", "hello"}, {"program", "own"}}));
        ASSERT_TRUE(own.readUntilKind("clusters", 15000));

        OriginAsker forker(bin, "forker", port_, "chrome-extension://fork" + std::to_string(round) + "x%d", 0, 0, true);
        ASSERT_TRUE(until([&] { return forker.tries().size() >= 200; })) << "the flood did not get going";
        OriginAsker browser(bin, "chromium", port_, "chrome-extension://realrealrealrealrealrealrealreal", 0, 500);
        size_t pings = 0;
        ASSERT_TRUE(until(
            [&] {
                // Served all along.
                EXPECT_TRUE(own.sendJson({{"kind", "ping"}, {"t", ++pings}}));
                EXPECT_TRUE(own.readUntilKind("pong", 15000)) << "ping " << pings;
                return !of("chromium").empty();
            },
            std::chrono::milliseconds(60000)))
            << browser.tries().size() << " tries of the browser, " << forker.tries().size() << " of the flood";
        EXPECT_LE(of("forker").size(), 1u);
        const auto tries = forker.tries().size();
        ASSERT_TRUE(until([&] { return forker.tries().size() >= tries + 200; }));
        EXPECT_TRUE(own.sendJson({{"kind", "ping"}, {"t", ++pings}}));
        EXPECT_TRUE(own.readUntilKind("pong", 15000));
        EXPECT_EQ(of("chromium").size(), 1u);
        EXPECT_LE(of("forker").size(), 1u);
        std::printf("[ note ] round %d: the browser listed after %zu tries; the flood made %zu, %llu counted\n", round,
                    browser.tries().size(), forker.tries().size(),
                    static_cast<unsigned long long>(of("forker").empty() ? 0 : of("forker")[0]["count"].get<uint64_t>()));
        forker.stop();
        browser.stop();
        hub_.reset();
    }
}

// Bounded as before: at most five programs a scheme, one new request a
// second, in the order they came; a refused origin is not listed again.
TEST_F(HubOriginRequests, ProgramsPastTheBoundOfTheirSchemeWaitAndNothingMoves) {
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    const auto bin = dir_.path() / "programs";
    std::vector<std::unique_ptr<OriginAsker>> askers;
    const auto started = Clock::now();
    for (int i = 0; i < 7; ++i) {
        const std::string name = "program" + std::to_string(i);
        askers.push_back(std::make_unique<OriginAsker>(bin, name, port_,
                                                       "chrome-extension://ext" + std::to_string(i) + "x%d", 0, 150));
    }
    const size_t bound = hub::OriginRequests::kPerScheme;
    ASSERT_TRUE(until([&] { return requests().size() == bound; }));
    const auto filledMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // One a second: the fifth no sooner than four seconds after the first.
    EXPECT_GE(requests()[bound - 1]["firstAskedMs"].get<int64_t>() - requests()[0]["firstAskedMs"].get<int64_t>(),
              static_cast<int64_t>((bound - 1) * hub::OriginRequests::kNewRequestIntervalMs) - 50)
        << filledMs << " ms";
    const auto full = programs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(programs(), full) << "a full scheme takes no more, and nothing moves";

    // Another scheme's browser still gets in, below the others.
    OriginAsker firefox(bin, "firefox-esr", port_, "moz-extension://4f1c2a7e-0d5b-4c1e-9a3f-6b2d8e7c1a90", 0, 2000);
    ASSERT_TRUE(until([&] { return programs().size() == bound + 1; }));
    EXPECT_EQ(programs().back(), "firefox-esr");

    // A refused origin is not listed again, whoever asks with it; the
    // place it leaves is taken by the next new request.
    askers.clear();
    const std::string refused = requests()[1]["origin"];
    hub_->refuseOrigin(refused);
    ASSERT_EQ(programs().size(), bound);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(refused), 403);
    EXPECT_EQ(programs().size(), bound);
    ASSERT_TRUE(until([&] {
        EXPECT_EQ(ask("chrome-extension://fresh"), 403);
        return programs().size() == bound + 1;
    }));
    EXPECT_EQ(requests()[bound]["origin"], "chrome-extension://fresh");
}

// A refusal is listed, with its program, until it is undone; undone, the
// request is back as it was and the origin is listed when it asks again.
TEST_F(HubOriginRequests, ARefusalIsListedUntilUndoneAndTheUndoBringsTheRequestBack) {
    startHub();
    ASSERT_FALSE(HasFatalFailure());
    const std::string origin = "chrome-extension://undoneundoneundoneundoneundoneun";
    ASSERT_EQ(ask(origin), 403);
    ASSERT_TRUE(until([&] { return requests().size() == 1; }));
    const json before = requests()[0];
    ASSERT_NE(before["program"], "");

    hub_->refuseOrigin(origin);
    json status = json::parse(hub_->currentStatusJSON());
    EXPECT_EQ(status["originRequests"], json::array());
    EXPECT_EQ(status["refusedOrigins"], json::parse(R"([{"origin":")" + origin + R"(","program":)" +
                                                    before["program"].dump() + "}]"));
    EXPECT_EQ(ask(origin), 403);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(requests(), json::array()) << "a refused origin is listed again";

    hub_->unrefuseOrigin(origin);
    status = json::parse(hub_->currentStatusJSON());
    EXPECT_EQ(status["refusedOrigins"], json::array());
    EXPECT_EQ(status["originRequests"], json::array({before}));
    EXPECT_EQ(ask(origin), 403);
    ASSERT_TRUE(until([&] { return requests()[0]["count"] == before["count"].get<uint64_t>() + 1; }));
    EXPECT_EQ(requests()[0]["firstAskedMs"], before["firstAskedMs"]);
    EXPECT_TRUE(hub_->allowOrigin(origin));
    EXPECT_EQ(ask(origin), 101);
}

// An undone refusal's request comes back only where it would have room:
// not beside a request its program made since, not into a full scheme.
TEST(HubOriginRequestList, AnUndoneRefusalComesBackOnlyWhereItHasRoom) {
    hub::OriginRequests list;
    const hub::OriginRequests::Asker chromium{"/usr/lib/chromium/chromium", "chromium"};
    int64_t at = 0;
    const auto ask = [&](const std::string& origin, const hub::OriginRequests::Asker& asker) {
        at += hub::OriginRequests::kNewRequestIntervalMs;
        return list.asked(origin, asker, at, at);
    };
    // Its program asked with another origin since: that request stays
    // alone, and the undone origin counts on it.
    ASSERT_TRUE(ask("chrome-extension://a", chromium));
    list.refused("chrome-extension://a");
    EXPECT_FALSE(ask("chrome-extension://a", chromium));
    ASSERT_TRUE(ask("chrome-extension://b", chromium));
    list.unrefused("chrome-extension://a");
    EXPECT_TRUE(list.refusedList().empty());
    ASSERT_EQ(list.list().size(), 1u);
    EXPECT_EQ(list.list()[0].origin, "chrome-extension://b");
    EXPECT_TRUE(ask("chrome-extension://a", chromium));
    EXPECT_EQ(list.list()[0].otherOrigins, 1u);
    list.allowed("chrome-extension://b");

    // Its scheme filled up since: not listed until it asks and has room.
    std::vector<hub::OriginRequests::Asker> programs;
    for (size_t i = 0; i <= hub::OriginRequests::kPerScheme; ++i) {
        programs.push_back({"/opt/p" + std::to_string(i), "p" + std::to_string(i)});
    }
    for (size_t i = 0; i < hub::OriginRequests::kPerScheme; ++i) {
        ASSERT_TRUE(ask("chrome-extension://x" + std::to_string(i), programs[i]));
    }
    list.refused("chrome-extension://x0");
    ASSERT_TRUE(ask("chrome-extension://y", programs.back()));
    list.unrefused("chrome-extension://x0");
    EXPECT_EQ(list.list().size(), hub::OriginRequests::kPerScheme);
    EXPECT_EQ(list.list().back().origin, "chrome-extension://y");
    EXPECT_TRUE(list.refusedList().empty());
    // An origin never refused: nothing happens.
    list.unrefused("chrome-extension://x1");
    EXPECT_EQ(list.list().size(), hub::OriginRequests::kPerScheme);
}

// A program that cannot be told (its socket's process not found) shares
// one request with every other such program.
TEST(HubOriginRequestList, ProgramsNotKnownShareOneRequest) {
    hub::OriginRequests list;
    const hub::OriginRequests::Asker unknown{};
    const hub::OriginRequests::Asker chromium{"/usr/lib/chromium/chromium", "chromium"};
    EXPECT_TRUE(list.asked("chrome-extension://a", unknown, 0, 10));
    EXPECT_TRUE(list.asked("chrome-extension://b", unknown, 200, 20));
    EXPECT_FALSE(list.asked("chrome-extension://c", chromium, 500, 20));  // new, but a second is not over
    EXPECT_EQ(list.list().size(), 1u);
    EXPECT_TRUE(list.asked("chrome-extension://c", chromium, 1100, 30));
    ASSERT_EQ(list.list().size(), 2u);
    EXPECT_EQ(list.list()[0].origin, "chrome-extension://a");
    EXPECT_EQ(list.list()[0].program, "");
    EXPECT_EQ(list.list()[0].count, 2u);
    EXPECT_EQ(list.list()[0].otherOrigins, 1u);
    EXPECT_EQ(list.list()[1].program, "chromium");
    // Allowing an origin ends every request listed with it.
    list.allowed("chrome-extension://a");
    ASSERT_EQ(list.list().size(), 1u);
    EXPECT_EQ(list.list()[0].program, "chromium");
}

}  // namespace
}  // namespace hushwall
