// The process table's checks before a signal, and the signal itself
// through a pidfd (ProcessTable.hpp).
#include "Platform/Desktop/ProcessTable.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace hushwall {

std::set<pid_t> ProcessTable::selfAndAncestors() {
    std::set<pid_t> out;
    pid_t pid = ::getpid();
    out.insert(pid);
    for (int depth = 0; depth < 256 && pid > 1; ++depth) {
        auto st = readStat(pid);
        if (!st || st->ppid <= 0) break;
        pid = st->ppid;
        out.insert(pid);
    }
    return out;
}

std::optional<std::string> ProcessTable::refusal(pid_t pid, uint64_t startTime) {
    if (pid <= 1) return "pid 1";
    if (selfAndAncestors().count(pid)) return "this process or an ancestor";
    auto st = readStat(pid);
    if (!st) return "gone";
    if (st->startTime != startTime) return "pid reused";
    // A zombie takes a signal without effect: it has ended.
    if (st->state == 'Z' || st->state == 'X') return "gone";
    if (!runsAsSessionUser(pid)) return "another user's process";
    if (!ofOurSession(pid, *st, readAuditSession(pid))) return "outside our desktop session";
    return std::nullopt;
}

bool ProcessTable::signal(pid_t pid, uint64_t startTime, int signalNumber) {
    if (procRoot_ != "/proc" || pid <= 1) return false;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool sent = false;
    // Checked after the pidfd is held: the pidfd names this very process.
    if (!refusal(pid, startTime)) {
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0) == 0;
    }
    ::close(pidfd);
    return sent;
}

}  // namespace hushwall
