#include "HushwallAppFeature/Hub/HubPeerProgram.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace hushwall::hub {

namespace {

bool isPid(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

std::string readLinkAt(int dirFd, const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(dirFd, path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string socketLink(unsigned long inode) { return "socket:[" + std::to_string(inode) + "]"; }

bool ownedBy(int procFd, const char* pid, uid_t uid) {
    struct stat st{};
    return ::fstatat(procFd, pid, &st, 0) == 0 && st.st_uid == uid;
}

}  // namespace

std::string PeerProgram::name() const {
    const auto slash = executable.rfind('/');
    return slash == std::string::npos ? executable : executable.substr(slash + 1);
}

SocketHolders::SocketHolders(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

bool SocketHolders::holds(int procFd, const std::string& pid, const std::string& link) const {
    const int fdDir = ::openat(procFd, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) return false;
    DIR* dir = ::fdopendir(fdDir);
    if (!dir) {
        ::close(fdDir);
        return false;
    }
    bool found = false;
    char buffer[64];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // Only the length of the link we look for needs reading.
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, buffer, sizeof buffer);
        if (n == static_cast<ssize_t>(link.size()) && std::string_view(buffer, static_cast<size_t>(n)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::optional<PeerProgram> SocketHolders::found(const std::string& pid) {
    std::erase(recent_, pid);
    recent_.push_front(pid);
    if (recent_.size() > kRemembered) recent_.pop_back();
    FileDescriptor proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    PeerProgram program;
    program.pid = static_cast<pid_t>(std::stol(pid));
    if (proc.get() >= 0) {
        program.executable = readLinkAt(proc.get(), pid + "/exe");
        constexpr std::string_view deleted = " (deleted)";
        if (program.executable.ends_with(deleted)) program.executable.resize(program.executable.size() - deleted.size());
    }
    return program;
}

std::optional<PeerProgram> SocketHolders::recentHolderOf(unsigned long inode, uid_t uid) {
    if (inode == 0 || recent_.empty()) return std::nullopt;
    const std::string link = socketLink(inode);
    FileDescriptor proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return std::nullopt;
    for (const auto& pid : recent_) {
        if (ownedBy(proc.get(), pid.c_str(), uid) && holds(proc.get(), pid, link)) return found(std::string(pid));
    }
    return std::nullopt;
}

std::optional<PeerProgram> SocketHolders::holderOf(unsigned long inode, uid_t uid) {
    if (inode == 0) return std::nullopt;
    if (auto recent = recentHolderOf(inode, uid)) return recent;
    const std::string link = socketLink(inode);
    FileDescriptor proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return std::nullopt;
    const int listFd = ::dup(proc.get());
    if (listFd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return std::nullopt;
    }
    std::optional<std::string> holder;
    while (dirent* entry = ::readdir(dir)) {
        if (!isPid(entry->d_name)) continue;
        const std::string pid = entry->d_name;
        if (std::find(recent_.begin(), recent_.end(), pid) != recent_.end()) continue;
        if (ownedBy(proc.get(), entry->d_name, uid) && holds(proc.get(), pid, link)) {
            holder = pid;
            break;
        }
    }
    ::closedir(dir);
    if (!holder) return std::nullopt;
    return found(*holder);
}

}  // namespace hushwall::hub
