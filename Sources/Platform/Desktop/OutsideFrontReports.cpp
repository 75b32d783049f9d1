/*
 * Logs why the process of a frontmost window counts as outside the session. Two memories under one
 * mutex keep the log quiet: the last pid looked at spares the process table a repeated lookup, and
 * the set of logged processes stops repeats when focus moves between windows.
 */
#include "Platform/Desktop/OutsideFrontReports.hpp"

#include <string>

#include "Platform/Foundation/Log.hpp"

namespace hushwall {

OutsideFrontReports::OutsideFrontReports(std::shared_ptr<ProcessTable> table) : table_(std::move(table)) {}

void OutsideFrontReports::report(pid_t pid) {
    if (pid == table_->selfPID()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastOutsideFront_ == pid) return;
    }
    uint64_t startTime = 0;
    std::string name;
    auto reason = table_->outsideReason(pid, &startTime, &name);
    // Looked at: a process that could not be read is looked at again.
    if (startTime != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastOutsideFront_ = pid;
    }
    if (!reason) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bounds the memory; after a clear, a process may be logged again.
        if (reported_.size() > 4096) reported_.clear();
        // With the start time in the key, a reused pid counts as a new process.
        if (!reported_.emplace(pid, startTime).second) return;
    }
    Log::line("[Workspace] frontmost window of pid " + std::to_string(pid) + " (" + name +
              ") ignored, outside our desktop session: " + *reason);
}

}  // namespace hushwall
