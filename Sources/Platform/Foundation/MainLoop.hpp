#pragma once
// The main thread's event loop as a port: tasks posted from any thread,
// one-shot and repeating timers that run on the main thread. GLibMainLoop
// (Platform/Desktop) runs them on a GMainContext; ManualMainLoop runs them
// when a test says so, against a ManualClock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Foundation/Clock.hpp"

namespace hushwall {

class MainLoop {
public:
    using Task = std::function<void()>;
    // 0 is never a timer id.
    using TimerId = std::uint64_t;

    virtual ~MainLoop() = default;

    // Runs the task on the main thread later, in posting order. Any thread.
    virtual void post(Task task) = 0;
    // Runs the task once, after the delay. Any thread.
    virtual TimerId addTimeout(double seconds, Task task) = 0;
    // Runs the task every interval until cancelled. Any thread.
    virtual TimerId addRepeating(double seconds, Task task) = 0;
    // Removes a timer that has not yet run (or a repeating one); unknown ids
    // and 0 are ignored. Safe to call from inside the timer's own task.
    virtual void cancel(TimerId id) = 0;
};

// A loop for tests: nothing runs until runPending() or advance().
class ManualMainLoop final : public MainLoop {
public:
    explicit ManualMainLoop(ManualClock* clock = nullptr);

    void post(Task task) override;
    TimerId addTimeout(double seconds, Task task) override;
    TimerId addRepeating(double seconds, Task task) override;
    void cancel(TimerId id) override;

    // Runs the posted tasks (and those they post) until none is left.
    // Returns how many ran.
    int runPending();
    // Moves time forward (and the clock with it), running every timer that
    // falls due on the way in due order, each followed by the posted tasks.
    void advance(double seconds);

    double now() const { return now_; }
    std::size_t pendingTasks() const;
    std::size_t activeTimers() const;

private:
    struct Timer {
        double due = 0;
        double interval = 0;  // 0: one-shot
        Task task;
    };
    mutable std::mutex mutex_;
    ManualClock* clock_ = nullptr;
    double now_ = 0;
    TimerId nextId_ = 1;
    std::vector<Task> tasks_;
    std::map<TimerId, Timer> timers_;
};

}  // namespace hushwall
