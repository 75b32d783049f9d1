/*
 * Saves state on a background thread, folding many change marks into few writes. markChanged
 * raises one counter, and run() raises the other to the value it had read before taking the
 * snapshot; equal counters mean nothing is pending. The mutex guards both counters and the flags.
 */
#include "HushwallAppFeature/HubClusterSaver.hpp"

#include <exception>

namespace hushwall::hub {

ClusterSaver::ClusterSaver(Snapshot snapshot, Write write)
    : snapshot_(std::move(snapshot)), write_(std::move(write)), thread_([this] { run(); }) {}

// Pending marks are still handled before the join returns, since run() leaves only when both
// counters agree.
ClusterSaver::~ClusterSaver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ClusterSaver::markChanged() {
    {
        std::lock_guard lock(mutex_);
        ++markedGeneration_;
    }
    wake_.notify_one();
}

// Waits for the marks made before the call, not for later ones. It also returns after a failed
// save, because run() advances the counter either way.
void ClusterSaver::flush() {
    std::unique_lock lock(mutex_);
    const uint64_t target = markedGeneration_;
    written_.wait(lock, [&] { return writtenGeneration_ >= target; });
}

bool ClusterSaver::idle() const {
    std::lock_guard lock(mutex_);
    return !writing_ && writtenGeneration_ == markedGeneration_;
}

uint64_t ClusterSaver::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void ClusterSaver::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || markedGeneration_ != writtenGeneration_; });
        if (markedGeneration_ == writtenGeneration_) return;  // stopping, all written
        // Every mark up to here is covered by the snapshot taken below.
        const uint64_t generation = markedGeneration_;
        writing_ = true;
        // Unlocked so that markChanged need not wait for the save. A mark arriving meanwhile makes
        // the counters differ, so the loop saves again.
        lock.unlock();
        bool wrote = false;
        try {
            if (auto bytes = snapshot_()) {
                write_(*bytes);
                wrote = true;
            }
        } catch (const std::exception&) {
            // A failed save leaves the stored value as it was.
        }
        lock.lock();
        writing_ = false;
        if (wrote) ++writes_;
        writtenGeneration_ = generation;
        written_.notify_all();
    }
}

}  // namespace hushwall::hub
