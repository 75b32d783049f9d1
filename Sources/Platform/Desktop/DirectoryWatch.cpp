/*
 * Answers a polling caller whether directory trees may have changed, with inotify events as the
 * signal and their contents ignored. changed() empties the event queue and, before it reports a
 * change, has watchTrees() set the watches again so that new subdirectories are covered. Doubt
 * counts as change: a missing inotify descriptor, a failed watch or an elapsed recheck interval
 * all give true.
 */
#include "Platform/Desktop/DirectoryWatch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hushwall {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirectoryWatch::DirectoryWatch(std::vector<std::filesystem::path> roots, int maxDepth, std::chrono::seconds recheck)
    : roots_(std::move(roots)), maxDepth_(maxDepth), recheck_(recheck) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::changed() {
    if (fd_ < 0) return true;
    const auto now = std::chrono::steady_clock::now();
    bool any = !watching_ || now - lastChange_ >= recheck_;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // One event settles the answer, but reading goes on until the queue is empty, or leftovers
        // would report the same change at the next call.
        any = true;
    }
    if (!any) return false;
    // Directories made since are watched too; a watch that failed leaves the
    // next look saying "changed".
    watchTrees();
    lastChange_ = now;
    return true;
}

void DirectoryWatch::watchTrees() {
    watching_ = true;
    for (const auto& root : roots_) {
        struct stat st {};
        if (::stat(root.c_str(), &st) == 0) {
            watchTree(root, 0);
            continue;
        }
        // Its making shows in the nearest directory above that exists.
        for (std::filesystem::path up = root.parent_path(); !up.empty(); up = up.parent_path()) {
            if (::inotify_add_watch(fd_, up.c_str(), kMask) >= 0) break;
            if (errno != ENOENT && errno != ENOTDIR) {
                watching_ = false;
                break;
            }
            // The root directory is its own parent path, so without this stop the loop would not
            // end.
            if (up == up.root_path()) break;
        }
    }
}

void DirectoryWatch::watchTree(const std::filesystem::path& dir, int depth) {
    if (depth > maxDepth_) return;
    if (::inotify_add_watch(fd_, dir.c_str(), kMask) < 0) {
        // A path that is gone, is no directory or is not permitted is tolerated; other errors,
        // such as ENOSPC at the watch limit, make the next changed() return true.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) watching_ = false;
        return;
    }
    // Listed only after the watch is set, so a subdirectory made during or after the listing
    // leaves an event.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirectories;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) {
            subdirectories.emplace_back(name);
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) subdirectories.emplace_back(name);
        }
    }
    ::closedir(d);
    for (const auto& name : subdirectories) watchTree(dir / name, depth + 1);
}

}  // namespace hushwall
