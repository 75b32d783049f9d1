/*
 * Counts changes as generations and lets one thread bring the written count up to the marked
 * count. markChanged() raises the marked generation, run() notes it before each snapshot and
 * publishes it as written afterwards, and flush() waits until the written one reaches the value it
 * saw on entry. The mutex guards all of these counters and flags, but is released around the
 * snapshot and write callbacks.
 */
#include "HushwallAppFeature/Hub/HubClusterSaver.hpp"

#include <exception>
#include <optional>

namespace hushwall::hub {

// thread_ is declared last in the class, so the mutex, conditions and counters exist before run()
// starts to use them.
ClusterSaver::ClusterSaver(Snapshot snapshot, Write write, std::chrono::milliseconds gap)
    : snapshot_(std::move(snapshot)), write_(std::move(write)), gap_(gap), thread_([this] { run(); }) {}

ClusterSaver::~ClusterSaver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ClusterSaver::markChanged() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ++markedGeneration_;
        // A writer that is writing or letting a burst gather looks at the
        // generation again by itself.
        wake = waitingForMarks_;
        // Cleared here, so further marks made before the writer wakes skip the notify.
        waitingForMarks_ = false;
    }
    if (wake) wake_.notify_one();
}

void ClusterSaver::flush() {
    std::unique_lock lock(mutex_);
    const uint64_t target = markedGeneration_;
    if (writtenGeneration_ >= target) return;
    ++flushers_;
    wake_.notify_one();
    written_.wait(lock, [&] { return writtenGeneration_ >= target; });
    --flushers_;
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
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastWriteStart;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!stopping_ && markedGeneration_ == writtenGeneration_) {
            waitingForMarks_ = true;
            wake_.wait(lock);
        }
        waitingForMarks_ = false;
        if (markedGeneration_ == writtenGeneration_) return;  // stopping, all written
        if (lastWriteStart) {
            wake_.wait_until(lock, *lastWriteStart + gap_, [&] { return stopping_ || flushers_ > 0; });
        }
        // Every mark up to here is covered by the snapshot taken below.
        const uint64_t generation = markedGeneration_;
        writing_ = true;
        lock.unlock();
        lastWriteStart = Clock::now();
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
        // Moves on even when nothing was written: flush() callers are released, and a failed save
        // is not tried again until the next mark.
        writtenGeneration_ = generation;
        written_.notify_all();
    }
}

}  // namespace hushwall::hub
