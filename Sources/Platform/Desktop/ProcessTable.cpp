#include "Platform/Desktop/ProcessTable.hpp"

#include "Platform/Desktop/ProcText.hpp"
#include "Platform/Desktop/ProcessEnvironmentReader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <unordered_map>

namespace hushwall {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr unsigned long kForkedNoExecFlag = 0x00000040;  // PF_FORKNOEXEC
constexpr int kEnvironmentAttempts = 5;  // scans that may read an empty environment
constexpr size_t kMaxKeptStats = 2048;
// How long a scan waits for the environment reads it asked for; a read that
// has taken longer holds the reader up, and scans then wait for nothing.
constexpr std::chrono::milliseconds kEnvironmentWait{100};

// Stat files kept open: a quarter of the open-file limit, so the rest of the
// process keeps plenty (and low numbers for libraries that still use select).
size_t keptStatLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return std::min<size_t>(kMaxKeptStats, static_cast<size_t>(limit.rlim_cur / 4));
}

// One read of a whole /proc file into the buffer; the length, or -1.
ssize_t readWhole(int fd, char* buffer, size_t size, bool positioned) {
    for (;;) {
        ssize_t n = positioned ? ::pread(fd, buffer, size, 0) : ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}
using proctext::isNumericName;
using proctext::parseNumber;

}  // namespace

ProcessTable::ProcessTable(std::filesystem::path procRoot, uid_t sessionUser, bool asRoot, DesktopIdentity desktop)
    : procRoot_(std::move(procRoot)), sessionUser_(sessionUser), asRoot_(asRoot), desktop_(std::move(desktop)) {
    procFd_ = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    environmentReader_ = EnvironmentReader::start(procFd_);
    // Only procfs ends a kept file's reads when its process goes; a fixture
    // tree's files would go on telling the old contents.
    struct statfs info {};
    if (procFd_ >= 0 && ::fstatfs(procFd_, &info) == 0 && info.f_type == PROC_SUPER_MAGIC) {
        keptStatLimit_ = keptStatLimit();
    }
}

ProcessTable::~ProcessTable() {
    environmentReader_->stop();
    closeKeptStats();
    if (procFd_ >= 0) ::close(procFd_);
}

void ProcessTable::closeKeptStats() {
    for (const auto& [pid, fd] : keptStats_) ::close(fd);
    keptStats_.clear();
}

std::optional<proc::StatFields> ProcessTable::readStatKept(pid_t pid) {
    char buffer[4096];
    auto kept = keptStats_.find(pid);
    if (kept != keptStats_.end()) {
        ssize_t n = readWhole(kept->second, buffer, sizeof buffer, true);
        if (n > 0) return proc::parseStat(std::string_view(buffer, static_cast<size_t>(n)));
        // The process it was opened on is gone: the pid, if listed, is another's.
        ::close(kept->second);
        keptStats_.erase(kept);
    }
    if (keptStats_.size() >= keptStatLimit_) return readStat(pid);
    char rel[32];
    snprintf(rel, sizeof rel, "%d/stat", static_cast<int>(pid));
    int fd = ::openat(procFd_, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    ssize_t n = readWhole(fd, buffer, sizeof buffer, false);
    std::optional<proc::StatFields> st;
    if (n > 0) st = proc::parseStat(std::string_view(buffer, static_cast<size_t>(n)));
    if (st) {
        keptStats_.emplace(pid, fd);
    } else {
        ::close(fd);
    }
    return st;
}

std::optional<std::string> ProcessTable::readSmall(pid_t pid, const char* name, size_t maxBytes) {
    if (procFd_ < 0) return std::nullopt;
    char rel[64];
    if (pid == 0) {
        snprintf(rel, sizeof rel, "self/%s", name);
    } else {
        snprintf(rel, sizeof rel, "%d/%s", static_cast<int>(pid), name);
    }
    int fd = ::openat(procFd_, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < maxBytes) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        // /proc files hand out everything they have in one read: a short
        // read is the end (and saves a further system call per file).
        if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    ::close(fd);
    if (out.size() > maxBytes) out.resize(maxBytes);
    return out;
}

std::optional<proc::StatFields> ProcessTable::readStat(pid_t pid) {
    auto text = readSmall(pid, "stat", 4096);
    return text ? proc::parseStat(*text) : std::nullopt;
}

std::optional<std::string> ProcessTable::readExecutable(pid_t pid) {
    char rel[64];
    snprintf(rel, sizeof rel, "%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(procFd_, rel, target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    std::string exe(target, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
}

std::optional<uint32_t> ProcessTable::readAuditSession(pid_t pid) {
    auto text = readSmall(pid, "sessionid", 64);
    return text ? proc::parseAuditSession(*text) : std::nullopt;
}

std::optional<proc::Uids> ProcessTable::readUids(pid_t pid) {
    auto status = readSmall(pid, "status", 16384);
    return status ? proc::parseStatusUids(*status) : std::nullopt;
}

std::vector<ProcessTable::Process> ProcessTable::scan(const std::set<pid_t>& windowProcesses) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    std::vector<Process> out;
    if (procFd_ < 0) return out;
    int dirFd = ::openat(procFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return out;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return out;
    }
    std::vector<pid_t> pids;
    while (dirent* e = ::readdir(dir)) {
        if (!isNumericName(e->d_name)) continue;
        pid_t pid = 0;
        if (parseNumber(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);

    selfInfo();
    std::vector<proc::StatFields> stats;
    stats.reserve(pids.size());
    std::unordered_map<pid_t, Place> places;
    places.reserve(pids.size());
    for (pid_t pid : pids) {
        auto st = keptStatLimit_ > 0 ? readStatKept(pid) : readStat(pid);
        if (!st) continue;
        places.emplace(pid, Place{st->ppid, st->session, st->startTime});
        stats.push_back(std::move(*st));
    }
    const PlaceLookup placeOf = [&](pid_t pid) -> std::optional<Place> {
        auto it = places.find(pid);
        if (it == places.end()) return std::nullopt;
        return it->second;
    };

    struct Candidate {
        const proc::StatFields* st;
        Cached* cached;
    };
    std::vector<Candidate> candidates;
    for (const auto& statFields : stats) {
        const proc::StatFields* st = &statFields;
        const pid_t pid = st->pid;
        if (st->state == 'Z' || st->state == 'X' || (st->flags & kKernelThreadFlag)) continue;
        Cached& cached = cache_[pid];
        // exec keeps the pid and start time but changes the name and the
        // executable (a wrapper script and the program it runs may share the
        // name "chromium"): what the process said before no longer holds.
        // A child between fork and exec still shows its parent's name and
        // program, and may change its uid before the exec (a launcher that
        // drops to the user): until it has run a program of its own, who
        // it runs as is read on every scan, and its exec (which may keep the
        // name) ends what was cached.
        std::optional<std::string> exe;
        const bool forkedNoExec = (st->flags & kForkedNoExecFlag) != 0;
        const bool known = cached.seen != 0 && cached.startTime == st->startTime && cached.comm == st->comm &&
                           cached.forkedNoExec == forkedNoExec && (cached.ours || !forkedNoExec);
        const bool sameImage = known && st->codeStart != 0 && st->stackStart != 0 &&
                               cached.codeStart == st->codeStart && cached.codeEnd == st->codeEnd &&
                               cached.stackStart == st->stackStart;
        bool exeRead = false;
        if (!known || (cached.ours && !sameImage)) {
            exe = readExecutable(pid);
            exeRead = true;
        }
        if (!known || (cached.ours && exeRead && exe != cached.process.executablePath)) {
            // An answer read before an exec is not this program's.
            if (cached.environmentPending) environmentReader_->take({pid, cached.startTime});
            cached = Cached{};
            cached.startTime = st->startTime;
            cached.comm = st->comm;
            cached.forkedNoExec = forkedNoExec;
            cached.ours = runsAsSessionUser(pid);
            if (cached.ours) {
                Process& p = cached.process;
                p.pid = pid;
                p.startTime = st->startTime;
                p.executablePath = std::move(exe);
                if (auto cg = readSmall(pid, "cgroup", 65536)) {
                    p.cgroupApplicationIDs = proc::cgroupApplicationIDs(*cg);
                    p.inUserManager = proc::inUserManager(*cg, sessionUser_);
                }
                p.auditSession = readAuditSession(pid);
                cached.environmentPending = true;
            }
        }
        // The environment is read once per process, by the reader thread,
        // and never from a process in uninterruptible sleep (the read would
        // wait on it): then later.
        if (cached.ours && cached.environmentPending && st->state != 'D') {
            environmentReader_->request({pid, st->startTime});
        }
        cached.seen = generation_;
        // The addresses the executable was read with.
        if (exeRead) {
            cached.codeStart = st->codeStart;
            cached.codeEnd = st->codeEnd;
            cached.stackStart = st->stackStart;
        }
        if (cached.ours) candidates.push_back({st, &cached});
    }

    // The environments asked for, as far as they are read by now. Midway
    // through an exec the new name shows before the new environment does
    // (it reads empty): an empty read is tried again a few times.
    environmentReader_->settle(kEnvironmentWait);
    for (const Candidate& c : candidates) {
        Cached& cached = *c.cached;
        if (!cached.environmentPending) continue;
        auto env = environmentReader_->take({c.st->pid, cached.startTime});
        if (!env) continue;
        const bool empty = !*env || (*env)->empty();
        if (!empty || ++cached.environmentAttempts >= kEnvironmentAttempts) cached.environmentPending = false;
        if (!empty) {
            cached.process.launchedDesktopFile = proc::launchedDesktopFile(**env, c.st->pid);
            cached.process.namesOurDesktop = proc::namesDesktop(**env, desktop_);
        }
    }

    // Ancestry changes when a parent exits: decided on every scan.
    desktopMembers_.clear();
    for (const Candidate& c : candidates) {
        const proc::StatFields* st = c.st;
        Cached& cached = *c.cached;
        const Place at{st->ppid, st->session, st->startTime};
        if (!inOurSession(st->pid, at, cached.process.auditSession, cached.process.inUserManager, placeOf)) {
            if (!onOurDesktop(st->pid, at, windowProcesses, placeOf)) continue;
            desktopMembers_.emplace(st->pid, st->startTime);
        }
        cached.process.sessionID = st->session;
        cached.process.ppid = st->ppid;
        cached.process.comm = st->comm;
        out.push_back(cached.process);
    }
    for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.seen == generation_ ? std::next(it) : cache_.erase(it);
    }
    environmentReader_->prune([this](const EnvironmentReader::Key& key) {
        auto it = cache_.find(key.pid);
        return it != cache_.end() && it->second.startTime == key.startTime;
    });
    for (auto it = keptStats_.begin(); it != keptStats_.end();) {
        if (places.count(it->first)) {
            ++it;
        } else {
            ::close(it->second);
            it = keptStats_.erase(it);
        }
    }
    std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return out;
}

}  // namespace hushwall
