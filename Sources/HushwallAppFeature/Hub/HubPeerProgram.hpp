#pragma once
// Which program is behind a peer socket: the process of the account whose
// open files hold the socket (its /proc/PID/fd entry links to
// "socket:[INODE]", the inode the kernel gave for the peer's end), and the
// executable that process runs. The kernel names no process for a TCP
// socket, so the account's processes are looked through; those that held
// the last sockets asked about are looked at first, so a program that
// connects again and again is found at once. Hub thread only.
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace hushwall::hub {

struct PeerProgram {
    pid_t pid = 0;
    // /proc/PID/exe without " (deleted)"; empty when it cannot be read.
    std::string executable;
    // Its file name ("chromium", "python3.11"); empty when not known.
    std::string name() const;
};

class SocketHolders {
public:
    // `procRoot`: where the processes are listed (tests give a tree of their own).
    explicit SocketHolders(std::filesystem::path procRoot = "/proc");

    // The process of `uid` holding the socket with this inode, or none when
    // no process of that account holds it (or it cannot be looked at).
    // Looks through every process of the account unless a recent holder
    // holds it: milliseconds where there are hundreds of processes.
    std::optional<PeerProgram> holderOf(unsigned long inode, uid_t uid);
    // The same among the last holders only: microseconds.
    std::optional<PeerProgram> recentHolderOf(unsigned long inode, uid_t uid);

    static constexpr size_t kRemembered = 8;

private:
    bool holds(int procFd, const std::string& pid, const std::string& link) const;
    std::optional<PeerProgram> found(const std::string& pid);

    std::filesystem::path procRoot_;
    std::deque<std::string> recent_;  // pids, the latest first
};

}  // namespace hushwall::hub
