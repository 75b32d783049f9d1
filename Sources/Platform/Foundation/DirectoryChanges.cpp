/*
 * Keeps a set of names already reported and not touched since, and strikes names from it as
 * inotify events arrive. Each changed() first drains the queue under the mutex, then answers from
 * the set.
 */
#include "Platform/Foundation/DirectoryChanges.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace hushwall {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

DirectoryChanges::DirectoryChanges(std::filesystem::path directory) : directory_(std::move(directory)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

DirectoryChanges::~DirectoryChanges() {
    if (fd_ >= 0) ::close(fd_);
}

void DirectoryChanges::drain() {
    if (fd_ < 0) {
        unchanged_.clear();
        return;
    }
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // None of these events names a file to strike, so the whole set goes. An overflow
            // leaves the watch in place; the others end it.
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // Events may be lost, or the directory is another now.
                unchanged_.clear();
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // A moved directory would still be watched at its new place, so the watch is
                    // dropped and the path watched afresh below.
                    if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
                    watch_ = -1;
                }
            } else if (event->len > 0) {
                unchanged_.erase(std::string(event->name));
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (watch_ < 0) {
        // What happened before the watch is not known.
        unchanged_.clear();
        watch_ = ::inotify_add_watch(fd_, directory_.c_str(), kMask);
    }
}

bool DirectoryChanges::changed(const std::string& name) {
    std::lock_guard lock(mutex_);
    drain();
    // Without a watch nothing tells a change: every look is one.
    if (watch_ < 0) return true;
    // The name counts as unchanged before the caller has read the file, so a write during that
    // read is reported next time.
    return unchanged_.insert(name).second;
}

void DirectoryChanges::invalidate(const std::string& name) {
    std::lock_guard lock(mutex_);
    unchanged_.erase(name);
}

}  // namespace hushwall
