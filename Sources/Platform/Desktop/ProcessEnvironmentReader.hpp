#pragma once
// Reads environments on a thread of its own, one request at a time in
// order. The thread holds the reader and its own descriptor of the proc
// root, so a read that never returns keeps nothing of the table waiting:
// the table lets go of the reader and the thread ends after that read.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/Desktop/ProcessTable.hpp"

namespace hushwall {

class ProcessTable::EnvironmentReader {
public:
    struct Key {
        pid_t pid = 0;
        uint64_t startTime = 0;
        auto operator<=>(const Key&) const = default;
    };

    static std::shared_ptr<EnvironmentReader> start(int procFd);

    ~EnvironmentReader();

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    // Asks for the environment unless it is asked for or read already.
    void request(Key key) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (asked_.count(key) || done_.count(key)) return;
        asked_.insert(key);
        queue_.push_back(key);
        changed_.notify_all();
    }

    // The environment read for the key (absent inside: unreadable), once.
    std::optional<std::optional<std::string>> take(Key key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = done_.find(key);
        if (it == done_.end()) return std::nullopt;
        std::optional<std::string> text = std::move(it->second);
        done_.erase(it);
        return text;
    }

    // Waits until every request is answered, at most `limit`, and no longer
    // than until the read under way has taken `limit`.
    void settle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (busy_ || !queue_.empty()) {
            const auto until = busy_ ? std::min(deadline, busySince_ + limit) : deadline;
            if (std::chrono::steady_clock::now() >= until) return;
            changed_.wait_until(lock, until);
        }
    }

    // Forgets answers for processes that are gone.
    template <typename Live>
    void prune(Live&& live) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = done_.begin(); it != done_.end();) it = live(it->first) ? std::next(it) : done_.erase(it);
    }

private:
    void run();
    // May wait as long as the target makes it: that is what the thread is for.
    std::optional<std::string> read(pid_t pid) const;

    int procFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Key> queue_;
    std::set<Key> asked_;
    std::map<Key, std::optional<std::string>> done_;
    bool busy_ = false;
    std::chrono::steady_clock::time_point busySince_;
    bool stopping_ = false;
};

}  // namespace hushwall
