/*
 * Gives code the present instant through an interface, so that tests can put a time of their own
 * in place of the system's.
 */
#pragma once
#include <atomic>

#include "Platform/Foundation/Instant.hpp"

namespace hushwall {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return Instant::now(); }
    static const SystemClock& shared() {
        static const SystemClock clock;
        return clock;
    }
};

// A clock that tests set and advance by hand.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{}) : seconds_(start.secondsSince1970) {}
    Instant now() const override { return Instant{seconds_.load()}; }
    void set(Instant instant) { seconds_ = instant.secondsSince1970; }
    void advance(double seconds) { seconds_ = seconds_.load() + seconds; }

private:
    // Atomic, so one thread may read now() while another sets the time.
    std::atomic<double> seconds_;
};

}  // namespace hushwall
