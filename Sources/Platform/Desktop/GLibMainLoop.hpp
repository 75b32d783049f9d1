#pragma once
// MainLoop on a GLib main context (the default one unless given).
#include <glib.h>

#include <map>
#include <memory>
#include <mutex>

#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

// A new timeout source of `milliseconds` for a repeating timer. Whole
// seconds use GLib's seconds timers, which fire together: one wake-up of
// the thread each second, however many there are.
GSource* repeatingTimeoutSource(unsigned milliseconds);

class GLibMainLoop final : public MainLoop {
public:
    explicit GLibMainLoop(GMainContext* context = nullptr);
    ~GLibMainLoop() override;
    GLibMainLoop(const GLibMainLoop&) = delete;
    GLibMainLoop& operator=(const GLibMainLoop&) = delete;

    // One loop on the default context for the whole process.
    static GLibMainLoop& shared();

    void post(Task task) override;
    TimerId addTimeout(double seconds, Task task) override;
    TimerId addRepeating(double seconds, Task task) override;
    void cancel(TimerId id) override;

    struct State;

private:
    TimerId addTimer(double seconds, bool repeating, Task task);
    GMainContext* context_;
    std::shared_ptr<State> state_;
};

}  // namespace hushwall
