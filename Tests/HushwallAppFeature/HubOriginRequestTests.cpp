// Pairing requests on the real hub: extensions refused an upgrade become
// requests that a flood of invented origins can neither push out, reorder
// nor outrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "Support/BusyThreads.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPaired = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class HubOriginRequests : public ::testing::Test {
protected:
    void startHub() {
        hub_ = std::make_unique<ConnectionHub>(
            ConnectionHub::Configuration{0, dir_.path(), std::vector<std::string>{kPaired}});
        hub_->start();
        ASSERT_TRUE(hub_->running()) << hub_->lastError();
        port_ = static_cast<uint16_t>(hub_->port());
    }

    // One upgrade with this Origin; its status.
    int ask(const std::string& origin) {
        HubRawClient c;
        if (!c.connectTcp(port_)) return 0;
        return c.handshake({"Origin: " + origin});
    }

    json requests() { return json::parse(hub_->currentStatusJSON())["originRequests"]; }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r["origin"].get<std::string>());
        return out;
    }
    size_t listedOfScheme(const std::string& scheme) {
        size_t n = 0;
        for (const auto& o : listed()) n += o.rfind(scheme + "://", 0) == 0;
        return n;
    }

    test::TempDir dir_;
    std::unique_ptr<ConnectionHub> hub_;
    uint16_t port_ = 0;
};

TEST_F(HubOriginRequests, AFloodNeitherPushesOutNorOutrunsTheRequestsThatCameFirst) {
    // Every core busy, as on a loaded machine.
    test::BusyThreads load(test::BusyThreads::everyCore());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startHub();
        ASSERT_FALSE(HasFatalFailure());
        // Warm-up: the paired extension comes and goes.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(ask(kPaired), 101);
        ASSERT_EQ(requests(), json::array());

        // A real extension asks first.
        const std::string real = "moz-extension://real-" + std::to_string(round);
        const int64_t before = wallMs();
        const auto started = Clock::now();
        ASSERT_EQ(ask(real), 403);
        ASSERT_EQ(listed(), std::vector<std::string>{real});

        // A local program floods invented origins, and the real one keeps asking.
        std::vector<std::string> flood;
        for (int i = 0; i < 40; ++i) {
            flood.push_back("chrome-extension://flood" + std::to_string(round) + "x" + std::to_string(i));
            ASSERT_EQ(ask(flood.back()), 403);
            if (i % 10 == 9) ASSERT_EQ(ask(real), 403);
        }
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        const auto list = listed();
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0], real) << "the first request is kept first";
        // At most one new request a second, in the order they came.
        EXPECT_LE(list.size(), static_cast<size_t>(1 + elapsedMs / 1000)) << elapsedMs << " ms";
        size_t at = 0;
        for (size_t i = 1; i < list.size(); ++i) {
            while (at < flood.size() && flood[at] != list[i]) ++at;
            EXPECT_LT(at, flood.size()) << list[i] << " out of order";
        }
        const json first = requests()[0];
        EXPECT_EQ(first["count"], 5);
        EXPECT_GE(first["firstAskedMs"].get<int64_t>(), before);
        EXPECT_GE(first["lastAskedMs"].get<int64_t>(), first["firstAskedMs"].get<int64_t>());
        EXPECT_LE(first["lastAskedMs"].get<int64_t>(), wallMs());

        // The flood goes on until its scheme is full: five, the first of it kept.
        const auto fillBy = Clock::now() + std::chrono::seconds(60);
        int more = 0;
        while (listedOfScheme("chrome-extension") < hushwall::hub::OriginRequests::kPerScheme && Clock::now() < fillBy) {
            ASSERT_EQ(ask("chrome-extension://more" + std::to_string(round) + "x" + std::to_string(more++)), 403);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(listedOfScheme("chrome-extension"), hushwall::hub::OriginRequests::kPerScheme);
        const auto full = listed();
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(ask("chrome-extension://over" + std::to_string(round) + "x" + std::to_string(i)), 403);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(listed(), full) << "a full scheme takes no more, and nothing moves";

        // Another browser's extension still gets in, below the others.
        const std::string late = "moz-extension://late-" + std::to_string(round);
        const auto lateBy = Clock::now() + std::chrono::seconds(30);
        while (listed().back() != late && Clock::now() < lateBy) {
            ASSERT_EQ(ask(late), 403);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        auto last = listed();
        ASSERT_EQ(last.back(), late);
        last.pop_back();
        EXPECT_EQ(last, full);

        // Allowed and refused requests leave; a refused one is not listed again.
        EXPECT_TRUE(hub_->allowOrigin(real));
        hub_->refuseOrigin(full[1]);
        ASSERT_EQ(ask(full[1]), 403);
        ASSERT_EQ(ask(real), 101);
        last = listed();
        EXPECT_EQ(std::find(last.begin(), last.end(), real), last.end());
        EXPECT_EQ(std::find(last.begin(), last.end(), full[1]), last.end());
        EXPECT_EQ(last.size(), full.size() - 1);
        hub_.reset();
    }
}

}  // namespace
}  // namespace hushwall
