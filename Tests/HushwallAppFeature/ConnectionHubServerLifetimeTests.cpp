// The hub starting and stopping under real connections: peers that stop
// reading, updates made together, ports in use or out of range.
#include <gtest/gtest.h>

#include "ConnectionHubServerFixture.hpp"

namespace hushwall {
namespace {

using nlohmann::json;
using test::HubRawClient;
using test::HubServerTest;
using test::kExtensionOrigin;

// ---- start and stop ----

TEST_F(HubServerTest, APeerThatStopsReadingIsClosedWith1008AndTheOthersGoOn) {
    auto reader = linkedToFocus("firefox", "f");
    ASSERT_TRUE(reader->readUntilKind("cluster-updated"));

    const std::string blob(64 * 1024, 'x');  // each update carries it
    int ts = 0;
    // ts rises with each sync, so each is newer than the one before. The same number travels as n,
    // by which the reader tells the updates apart.
    auto syncOnce = [&] {
        ++ts;
        hub_->syncFromBridge(json{{"groupName", "Focus"}, {"ts", ts}, {"scalars", {{"blob", blob}, {"n", ts}}}}.dump());
    };
    // Skips updates without shared state or with another n, and gives up when 10 seconds bring no
    // further update. A missing shared reads as null here, hence the is_object test before looking
    // inside.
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
        // The reader takes each update before the next is made, so its own queue stays short and
        // the slow peer's is the one that grows.
        for (int i = 0; i < kSyncs; ++i) {
            syncOnce();
            ASSERT_TRUE(readerSees(ts)) << "the reading peer keeps up";
        }
        // Guards the test's own numbers: 150 updates of 65536 bytes are 9830400, which must be
        // over twice the limit, since socket buffers take up some of the data before the hub has
        // to queue it.
        ASSERT_GT(uint64_t(kSyncs) * blob.size(), 2 * hub::kMaxQueuedBytes);

        // Now it reads: part of the updates, then the close with 1008.
        int updates = 0;
        std::optional<uint16_t> closeCode;
        // Raw frames are read here because the close and its code matter as much as the updates.
        // The loop also ends when no frame comes, and closeCode then stays empty and fails the
        // comparison below.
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
        // Updates that were on their way before the limit was reached still arrive ahead of the
        // close.
        EXPECT_GT(updates, 0);

        // The hub forgets it and goes on with the others.
        bool gone = false;
        // Polls for up to 10 seconds, 1000 times 10 ms, until the reader is the one peer left.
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
        // ts runs on across the rounds: the first round expects 1 to 60, the second 61 to 120.
        const int first = ts + 1;
        // TCP_CORK holds back partly filled segments while it is on, so the small writes are
        // gathered and the hub finds many messages at once.
        const int on = 1, off = 0;
        ::setsockopt(writer->fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        for (int i = 0; i < kSyncs; ++i) {
            ++ts;
            ASSERT_TRUE(writer->sendJson({{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", ts},
                                          {"scalars", {{"blob", blob}, {"n", ts}}}}));
        }
        ::setsockopt(writer->fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        // 60 updates of 16384 bytes are 983040. Staying under half the limit makes sure that the
        // slow peer is not closed for its backlog.
        ASSERT_LT(uint64_t(kSyncs) * blob.size(), hub::kMaxQueuedBytes / 2);
        // The writer's pong shows that the hub has handled all its syncs. Only then does the slow
        // peer send its ping, so the pong to that one belongs behind the whole batch.
        ASSERT_TRUE(writer->sendJson({{"kind", "ping"}}));
        ASSERT_TRUE(writer->readUntilKind("pong", 10000));
        ASSERT_TRUE(slow.sendJson({{"kind", "ping"}, {"t", round}}));

        int expected = first;
        for (;;) {
            auto m = slow.readMessage(10000);
            ASSERT_TRUE(m) << "after update " << expected - 1;
            if ((*m)["kind"] == "pong") break;
            if ((*m)["kind"] != "cluster-updated") continue;
            // The number must be the very next one, so a lost, repeated or swapped update fails
            // here. Comparing the blob as well catches one that was cut or mixed with another.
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
    // A second start must leave the listening socket and the open connection alone: the port, the
    // old client's ping and the peer count are checked after it.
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
    // This update has to be read before the stop, or the next frame would be the update and not
    // the close.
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
    // The whole object is compared, so a new status field has to be added here too. The address
    // keeps its port while the hub is off, and a plain stop leaves no error.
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
    // Port 0 lets the system pick a free port, and getsockname tells which. The listening socket
    // keeps it taken until it is closed below.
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
    // The same object starts again now that the port is free; a failed start must leave nothing
    // behind that prevents this, and its error text is cleared.
    hub.start();
    EXPECT_TRUE(hub.running());
    EXPECT_EQ(hub.lastError(), "");
    EXPECT_EQ(json::parse(hub.currentStatusJSON())["state"], "running");
}

TEST_F(HubServerTest, PortOutOfRangeIsInvalid) {
    // Ports end at 65535. Cut to 16 bits, 70000 would become 4464 and listen there, so the range
    // has to be checked on the full number.
    ConnectionHub hub({70000, dir_.path(), std::nullopt});
    hub.start();
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(hub.lastError(), "invalid port");
}

}  // namespace
}  // namespace hushwall
