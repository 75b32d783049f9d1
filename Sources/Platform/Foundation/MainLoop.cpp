/*
 * Simulates a main loop on virtual time: callers queue tasks and timers under one mutex, and
 * nothing runs until runPending() or advance() is called. Both run callbacks with the mutex
 * released, so a task may post, add timers or cancel them. An attached clock is moved in the same
 * steps as the loop's own time.
 */
#include "Platform/Foundation/MainLoop.hpp"

#include <limits>

namespace hushwall {

ManualMainLoop::ManualMainLoop(ManualClock* clock) : clock_(clock) {}

void ManualMainLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

MainLoop::TimerId ManualMainLoop::addTimeout(double seconds, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    timers_[id] = Timer{now_ + (seconds > 0 ? seconds : 0), 0, std::move(task)};
    return id;
}

MainLoop::TimerId ManualMainLoop::addRepeating(double seconds, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    // An interval of 0 marks a one-shot timer, so a repeating one asked for 0 or less gets 0.001.
    double interval = seconds > 0 ? seconds : 0.001;
    timers_[id] = Timer{now_ + interval, interval, std::move(task)};
    return id;
}

void ManualMainLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

int ManualMainLoop::runPending() {
    int ran = 0;
    for (;;) {
        std::vector<Task> batch;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            batch.swap(tasks_);
        }
        for (auto& task : batch) {
            if (task) task();
            ++ran;
        }
    }
}

void ManualMainLoop::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + (seconds > 0 ? seconds : 0);
    }
    runPending();
    for (;;) {
        TimerId id = 0;
        Task task;
        {
            std::lock_guard lock(mutex_);
            double best = std::numeric_limits<double>::infinity();
            for (auto& [tid, timer] : timers_) {
                // The strict comparison over the id-ordered map lets the lowest id win when two
                // timers are due together.
                if (timer.due <= target && timer.due < best) {
                    best = timer.due;
                    id = tid;
                }
            }
            if (id == 0) break;
            Timer& timer = timers_[id];
            if (clock_) clock_->advance(timer.due - now_);
            now_ = timer.due;
            // Copied, since the task may cancel its own timer while it runs.
            task = timer.task;
            if (timer.interval > 0) {
                // From time 0, advance(5) runs a 2-second repeating timer at 2 and 4 and leaves it
                // due at 6.
                timer.due += timer.interval;
            } else {
                timers_.erase(id);
            }
        }
        if (task) task();
        runPending();
    }
    std::lock_guard lock(mutex_);
    if (clock_) clock_->advance(target - now_);
    now_ = target;
}

std::size_t ManualMainLoop::pendingTasks() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::size_t ManualMainLoop::activeTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace hushwall
