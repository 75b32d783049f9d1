// The hub's cluster saver: marks never wait for the disk, saves are
// coalesced with the newest state winning, and nothing marked is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HushwallAppFeature/Hub/HubClusterSaver.hpp"

namespace hushwall::hub {
namespace {

using namespace std::chrono_literals;

// The state being saved, and a disk whose writes can be held back.
struct FakeDisk {
    std::mutex mutex;
    std::condition_variable changed;
    int state = 0;
    bool gateOpen = true;
    bool writing = false;
    int failNext = 0;
    std::vector<std::string> written;

    std::optional<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return std::to_string(state);
    }
    void write(const std::string& bytes) {
        std::unique_lock lock(mutex);
        writing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return gateOpen; });
        writing = false;
        if (failNext > 0) {
            --failNext;
            throw std::runtime_error("disk full");
        }
        written.push_back(bytes);
        changed.notify_all();
    }
    void set(int value) {
        std::lock_guard lock(mutex);
        state = value;
    }
    void gate(bool open) {
        std::lock_guard lock(mutex);
        gateOpen = open;
        changed.notify_all();
    }
    bool waitUntilWriting() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return writing; });
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(mutex);
        return written;
    }
};

std::unique_ptr<ClusterSaver> saverOn(FakeDisk& disk) {
    return std::make_unique<ClusterSaver>([&disk] { return disk.snapshot(); },
                                          [&disk](const std::string& b) { disk.write(b); });
}

TEST(HubClusterSaver, ChangesDuringAWriteAreCoalescedIntoOneWriteOfTheNewestState) {
    FakeDisk disk;
    auto saver = saverOn(disk);
    disk.gate(false);  // the disk hangs
    disk.set(1);
    saver->markChanged();
    ASSERT_TRUE(disk.waitUntilWriting());
    // Marks go on while the write hangs; none of them waits for it.
    for (int i = 2; i <= 100; ++i) {
        disk.set(i);
        saver->markChanged();
    }
    EXPECT_FALSE(saver->idle());
    disk.gate(true);
    saver->flush();
    EXPECT_EQ(disk.writes(), (std::vector<std::string>{"1", "100"}));
    EXPECT_TRUE(saver->idle());
    EXPECT_EQ(saver->writeCount(), 2u);
}

TEST(HubClusterSaver, EveryMarkedChangeIsWrittenUnderLoad) {
    // Many threads change and mark as fast as they can while writes are slow:
    // after flush() the stored text is always the state at the last mark.
    FakeDisk disk;
    auto saver = std::make_unique<ClusterSaver>([&disk] { return disk.snapshot(); },
                                                [&disk](const std::string& b) {
                                                    std::this_thread::sleep_for(2ms);
                                                    disk.write(b);
                                                });
    for (int round = 0; round < 5; ++round) {
        std::mutex stateLock;  // stands for the hub's lock
        int next = round * 1000;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    std::lock_guard lock(stateLock);
                    disk.set(++next);
                    saver->markChanged();
                }
            });
        }
        for (auto& th : threads) th.join();
        saver->flush();
        const auto writes = disk.writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), std::to_string(next)) << "round " << round;
        EXPECT_LT(writes.size(), size_t(200 * (round + 1))) << "coalesced";
    }
}

TEST(HubClusterSaver, ABurstCostsAWriteAGapAndItsLastStateIsWrittenUnasked) {
    // As the hub meets it: threads mark without pause for a while, round after
    // round. Writes stay near one a gap, and the newest state reaches the disk
    // with no flush once the burst ends.
    constexpr auto kGap = 20ms;
    FakeDisk disk;
    auto saver = std::make_unique<ClusterSaver>([&disk] { return disk.snapshot(); },
                                                [&disk](const std::string& b) { disk.write(b); }, kGap);
    std::mutex stateLock;
    int next = 0;
    auto burst = [&](std::chrono::milliseconds length) {
        const auto end = std::chrono::steady_clock::now() + length;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) {
                    std::lock_guard lock(stateLock);
                    disk.set(++next);
                    saver->markChanged();
                }
            });
        }
        for (auto& th : threads) th.join();
    };
    burst(50ms);  // warm-up
    saver->flush();
    for (int round = 0; round < 6; ++round) {
        const uint64_t before = saver->writeCount();
        const auto start = std::chrono::steady_clock::now();
        burst(200ms);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Unasked: the last state is written within a gap or so.
        const std::string last = std::to_string(next);
        bool landed = false;
        for (int i = 0; i < 500 && !landed; ++i) {
            auto writes = disk.writes();
            landed = !writes.empty() && writes.back() == last;
            if (!landed) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(landed) << "round " << round;
        const uint64_t writes = saver->writeCount() - before;
        const uint64_t bound = uint64_t(elapsed / kGap) + 3;
        EXPECT_LE(writes, bound) << "round " << round << ", " << next << " marks";
        EXPECT_GE(writes, 2u) << "round " << round;
    }
}

TEST(HubClusterSaver, FlushDoesNotWaitOutTheGap) {
    FakeDisk disk;
    auto saver = std::make_unique<ClusterSaver>([&disk] { return disk.snapshot(); },
                                                [&disk](const std::string& b) { disk.write(b); }, std::chrono::hours(1));
    for (int i = 1; i <= 3; ++i) {
        disk.set(i);
        saver->markChanged();
        saver->flush();  // would hang for an hour if it waited for the gap
        EXPECT_EQ(disk.writes().back(), std::to_string(i));
    }
    disk.set(4);
    saver->markChanged();
    saver.reset();  // so would the final save
    EXPECT_EQ(disk.writes().back(), "4");
}

TEST(HubClusterSaver, DestroyingTheSaverWritesWhatIsStillMarked) {
    FakeDisk disk;
    disk.gate(false);
    auto saver = saverOn(disk);
    disk.set(1);
    saver->markChanged();
    ASSERT_TRUE(disk.waitUntilWriting());
    disk.set(2);
    saver->markChanged();
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        disk.gate(true);
    });
    saver.reset();
    release.join();
    EXPECT_EQ(disk.writes(), (std::vector<std::string>{"1", "2"}));
}

TEST(HubClusterSaver, AFailedOrEmptySnapshotDoesNotStopLaterSaves) {
    FakeDisk disk;
    bool skip = true;
    auto saver = std::make_unique<ClusterSaver>(
        [&]() -> std::optional<std::string> {
            if (skip) return std::nullopt;  // nothing to write (the text did not encode)
            return disk.snapshot();
        },
        [&disk](const std::string& b) { disk.write(b); });
    saver->markChanged();
    saver->flush();
    EXPECT_TRUE(disk.writes().empty());
    EXPECT_EQ(saver->writeCount(), 0u);

    skip = false;
    disk.failNext = 1;
    disk.set(7);
    saver->markChanged();
    saver->flush();  // returns although the write failed
    EXPECT_TRUE(disk.writes().empty());
    disk.set(8);
    saver->markChanged();
    saver->flush();
    EXPECT_EQ(disk.writes(), std::vector<std::string>{"8"});
}

}  // namespace
}  // namespace hushwall::hub
