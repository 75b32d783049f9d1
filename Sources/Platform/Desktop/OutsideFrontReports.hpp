#pragma once
// The log's word on a frontmost window whose process is outside our
// desktop session: once per process, with the reason (ProcessTable's
// outsideReason). Our own window, and the same window's process in front
// again at the next look, are not looked at again.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "Platform/Desktop/ProcessTable.hpp"

namespace hushwall {

class OutsideFrontReports {
public:
    explicit OutsideFrontReports(std::shared_ptr<ProcessTable> table);

    // The frontmost window's process was found in no application listed.
    void report(pid_t pid);

private:
    const std::shared_ptr<ProcessTable> table_;
    std::mutex mutex_;
    std::set<std::pair<pid_t, uint64_t>> reported_;
    pid_t lastOutsideFront_ = 0;
};

}  // namespace hushwall
