/*
 * A detached worker loop takes keys from queue_ in order, reads each process's environ file with
 * the mutex released, and puts the answer in done_, where take() collects it.
 */
#include "Platform/Desktop/ProcessEnvironmentReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace hushwall {

namespace {

constexpr size_t kMaxEnvironmentBytes = 1024 * 1024;

}  // namespace

std::shared_ptr<ProcessTable::EnvironmentReader> ProcessTable::EnvironmentReader::start(int procFd) {
    auto reader = std::make_shared<EnvironmentReader>();
    // A negative procFd, or a failed duplication, leaves -1 here, and read() then answers every
    // request with nullopt.
    reader->procFd_ = procFd >= 0 ? ::fcntl(procFd, F_DUPFD_CLOEXEC, 0) : -1;
    std::thread([reader] { reader->run(); }).detach();
    return reader;
}

ProcessTable::EnvironmentReader::~EnvironmentReader() {
    if (procFd_ >= 0) ::close(procFd_);
}

void ProcessTable::EnvironmentReader::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const Key key = queue_.front();
        queue_.pop_front();
        busy_ = true;
        busySince_ = std::chrono::steady_clock::now();
        // Held across the read, the mutex would block request(), take() and stop() for as long as
        // the target process stalls it.
        lock.unlock();
        std::optional<std::string> text = read(key.pid);
        lock.lock();
        busy_ = false;
        // Both changes happen under one lock, so request() cannot find the key in neither
        // container and queue it twice.
        asked_.erase(key);
        done_[key] = std::move(text);
        changed_.notify_all();
    }
}

std::optional<std::string> ProcessTable::EnvironmentReader::read(pid_t pid) const {
    char rel[32];
    snprintf(rel, sizeof rel, "%d/environ", static_cast<int>(pid));
    int fd = procFd_ >= 0 ? ::openat(procFd_, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1;
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < kMaxEnvironmentBytes) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The size is tested before each read, so the last chunk can overshoot the limit by up to 4095
    // bytes.
    if (out.size() > kMaxEnvironmentBytes) out.resize(kMaxEnvironmentBytes);
    return out;
}

}  // namespace hushwall
