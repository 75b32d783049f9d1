#pragma once
// Threads that keep cores busy for as long as the object lives: the load
// that guards and timings are tested under.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace hushwall::test {

class BusyThreads {
public:
    explicit BusyThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::atomic<unsigned long> n{0};
                while (!stop_) n.fetch_add(1, std::memory_order_relaxed);
            });
        }
    }
    ~BusyThreads() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

    // One for each core of the machine, and at least two.
    static unsigned everyCore() { return std::max(2u, std::thread::hardware_concurrency()); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace hushwall::test
