#pragma once
// Saving the hub's clusters without holding anyone up.
//
// A change only marks the clusters as changed (cheap, callable with the hub's
// lock held). One writer thread then takes a snapshot of the clusters (the
// snapshot function takes the hub's lock itself and builds the text) and
// writes it with no lock held. Changes marked while a write is in flight are
// coalesced into the next write, which always carries the newest state; a
// change is never lost, since the snapshot that follows its mark includes it.
// After a write the next one waits until `gap` has passed since that write
// began, so a burst of changes costs a few writes a second, not one each;
// flush() and the destructor cut the wait short.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hushwall::hub {

class ClusterSaver {
public:
    // The text to write, or none to write nothing this time.
    using Snapshot = std::function<std::optional<std::string>()>;
    using Write = std::function<void(const std::string& bytes)>;

    static constexpr std::chrono::milliseconds kDefaultGap{50};

    ClusterSaver(Snapshot snapshot, Write write, std::chrono::milliseconds gap = kDefaultGap);
    // Writes what is still marked, then ends the writer thread.
    ~ClusterSaver();
    ClusterSaver(const ClusterSaver&) = delete;
    ClusterSaver& operator=(const ClusterSaver&) = delete;

    // Never waits for a write.
    void markChanged();
    // Returns once every change marked before the call has been written.
    void flush();
    // Nothing marked and nothing being written.
    bool idle() const;
    // Writes done so far.
    uint64_t writeCount() const;

private:
    void run();

    const Snapshot snapshot_;
    const Write write_;
    const std::chrono::milliseconds gap_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    uint64_t markedGeneration_ = 0;   // bumped by every mark
    uint64_t writtenGeneration_ = 0;  // the newest mark a finished write covers
    bool writing_ = false;
    bool stopping_ = false;
    bool waitingForMarks_ = false;  // the writer sleeps until the next mark
    int flushers_ = 0;              // callers waiting in flush()
    uint64_t writes_ = 0;
    std::thread thread_;
};

}  // namespace hushwall::hub
