#pragma once
// The session user's processes as /proc tells them, with what each says
// about its application: executable, launch environment, cgroup. What a
// process says is read once per pid, start time and name (an exec changes
// the name) and cached.
//
// Signalling goes through pidfd_open: the pidfd is opened first, then the
// start time and uids are checked again, so the signal cannot reach a
// process that took over a reused pid.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hushwall {

namespace proc {

struct StatFields {
    pid_t pid = 0;
    std::string comm;
    char state = '?';
    pid_t ppid = 0;
    unsigned long flags = 0;
    uint64_t startTime = 0;  // clock ticks after boot
};
// Parses the text of /proc/PID/stat.
std::optional<StatFields> parseStat(std::string_view text);

struct Uids {
    uid_t real = 0, effective = 0, saved = 0;
};
// Parses the "Uid:" line of /proc/PID/status.
std::optional<Uids> parseStatusUids(std::string_view text);

// GIO_LAUNCHED_DESKTOP_FILE of a NUL-separated environment block, only when
// GIO_LAUNCHED_DESKTOP_FILE_PID names `pid` itself.
std::optional<std::string> launchedDesktopFile(std::string_view environ, pid_t pid);

// Candidate application ids of a /proc/PID/cgroup text: the systemd unit
// "app-[LAUNCHER-]ID-RANDOM.scope" or "app-[LAUNCHER-]ID[@RANDOM].service"
// (ID unescaped from systemd's \xNN), most specific first; both the form
// with and without a launcher part are offered.
std::vector<std::string> cgroupApplicationIDs(std::string_view cgroupText);

}  // namespace proc

class ProcessTable {
public:
    struct Process {
        pid_t pid = 0;
        uint64_t startTime = 0;
        pid_t ppid = 0;
        std::string comm;
        std::optional<std::string> executablePath;  // /proc/PID/exe, " (deleted)" removed
        std::optional<std::string> launchedDesktopFile;
        std::vector<std::string> cgroupApplicationIDs;
    };

    ProcessTable(std::filesystem::path procRoot, uid_t sessionUser);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    uid_t sessionUser() const { return sessionUser_; }
    const std::filesystem::path& procRoot() const { return procRoot_; }

    // The session user's processes (real, effective and saved uid), kernel
    // threads and zombies left out, in start order.
    std::vector<Process> scan();

    // This process and its ancestors.
    std::set<pid_t> selfAndAncestors();

    // Why a process must never be signalled, or nothing when it may be:
    // pid 1 or below, this process or an ancestor, another user's process,
    // a process that is gone or is no longer the one listed.
    std::optional<std::string> refusal(pid_t pid, uint64_t startTime);

    // Sends the signal through a pidfd after the checks above (the real
    // /proc only). True when the signal was delivered.
    bool signal(pid_t pid, uint64_t startTime, int signalNumber);

private:
    struct Cached {
        uint64_t startTime = 0;
        std::string comm;
        bool ours = false;
        bool environmentPending = false;
        int environmentAttempts = 0;
        Process process;
        uint64_t seen = 0;
    };

    std::optional<std::string> readSmall(pid_t pid, const char* name, size_t maxBytes);
    std::optional<proc::StatFields> readStat(pid_t pid);
    // Real, effective and saved uid are all the session user's.
    bool runsAsSessionUser(pid_t pid);

    std::filesystem::path procRoot_;
    uid_t sessionUser_;
    int procFd_ = -1;
    std::mutex mutex_;
    std::map<pid_t, Cached> cache_;
    uint64_t generation_ = 0;
};

}  // namespace hushwall
