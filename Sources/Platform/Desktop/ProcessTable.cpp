#include "Platform/Desktop/ProcessTable.hpp"

#include "Platform/Desktop/ProcText.hpp"
#include "Platform/Desktop/ProcessEnvironmentReader.hpp"
#include "Platform/Desktop/ProcessEvents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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
// Only procfs reads can hang on their process: another tree's are waited for.
constexpr std::chrono::milliseconds kEnvironmentWait{100};
constexpr std::chrono::milliseconds kTreeEnvironmentWait{5000};
// Scans between listings of /proc when the new pids are looked at.
constexpr uint64_t kScansPerListing = 60;
// More new pids than this are not asked one by one: /proc is listed.
constexpr pid_t kMaxNewPIDs = 512;

// The CPU time (ns) of a process in our pid namespace, all its threads,
// from its CPU-time clock (the clock id as clock_getcpuclockid makes it,
// without its check); absent when there is no such process.
std::optional<uint64_t> processCpuTime(pid_t pid) {
    constexpr clockid_t kSchedClock = 2;  // CPUCLOCK_SCHED
    const clockid_t clock = static_cast<clockid_t>(~static_cast<unsigned>(pid) << 3) | kSchedClock;
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return std::nullopt;
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Stat files kept open: a quarter of the open-file limit, so the rest of the
// process keeps plenty (and low numbers for libraries that still use select).
size_t keptStatLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return std::min<size_t>(kMaxKeptStats, static_cast<size_t>(limit.rlim_cur / 4));
}

// A kernel thread or a zombie: kept as it is once read.
bool settledState(const proc::StatFields& f) {
    return f.state == 'Z' || f.state == 'X' || (f.flags & kKernelThreadFlag);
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

ProcessTable::ProcessTable(std::filesystem::path procRoot, uid_t sessionUser, bool asRoot, DesktopIdentity desktop,
                           bool kernelEvents)
    : procRoot_(std::move(procRoot)), sessionUser_(sessionUser), asRoot_(asRoot), desktop_(std::move(desktop)) {
    procFd_ = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    environmentReader_ = EnvironmentReader::start(procFd_);
    // Only procfs ends a kept file's reads when its process goes; a fixture
    // tree's files would go on telling the old contents.
    struct statfs info {};
    procfs_ = procFd_ >= 0 && ::fstatfs(procFd_, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    if (procfs_) {
        keptStatLimit_ = keptStatLimit();
        if (procRoot_ == "/proc") {
            if (kernelEvents) events_ = ProcessEvents::open();
            // Pids name the same processes for the clocks only in the pid
            // namespace of this /proc.
            auto self = readStat(0);
            asksChanges_ = !events_ && self && self->pid == ::getpid() && processCpuTime(::getpid());
            if (asksChanges_) exitWatch_ = ::epoll_create1(EPOLL_CLOEXEC);
        }
        loadAverageFd_ = ::openat(procFd_, "loadavg", O_RDONLY | O_CLOEXEC);
    }
}

ProcessTable::~ProcessTable() {
    environmentReader_->stop();
    closeKeptStats();
    if (loadAverageFd_ >= 0) ::close(loadAverageFd_);
    for (const auto& [pid, fd] : exitFds_) ::close(fd);
    if (exitWatch_ >= 0) ::close(exitWatch_);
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

std::optional<pid_t> ProcessTable::lastAllocatedPID() {
    if (loadAverageFd_ < 0) return std::nullopt;
    char buffer[256];
    ssize_t n = readWhole(loadAverageFd_, buffer, sizeof buffer, true);
    if (n <= 0) return std::nullopt;
    return proc::parseLastPID(std::string_view(buffer, static_cast<size_t>(n)));
}

void ProcessTable::watchExit(pid_t pid) {
    if (exitWatch_ < 0 || exitFds_.count(pid) || exitFds_.size() >= keptStatLimit_) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(pid);
    if (::epoll_ctl(exitWatch_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        return;
    }
    exitFds_.emplace(pid, fd);
}

bool ProcessTable::isCandidate(const Cached& cached) {
    return cached.ours && !(cached.stat.flags & kKernelThreadFlag) && cached.stat.state != 'Z' &&
           cached.stat.state != 'X';
}

void ProcessTable::forget(std::map<pid_t, Cached>::iterator it) {
    if (auto kept = keptStats_.find(it->first); kept != keptStats_.end()) {
        ::close(kept->second);
        keptStats_.erase(kept);
    }
    if (auto exit = exitFds_.find(it->first); exit != exitFds_.end()) {
        ::close(exit->second);
        exitFds_.erase(exit);
    }
    pendingEnvironments_.erase(it->first);
    askedStale_ = true;
    cache_.erase(it);
}

bool ProcessTable::update(pid_t pid, proc::StatFields&& statFields) {
    Cached& cached = cache_[pid];
    const bool wasCandidate = cached.seen != 0 && isCandidate(cached);
    const proc::StatFields before = cached.stat;
    const proc::StatFields* st = &statFields;
    // Kernel threads and zombies are kept as they are, for what the next
    // scans need not read again, and never listed nor asked.
    if (settledState(*st)) {
        if (cached.seen == 0 || !settledState(before)) askedStale_ = true;
        cached.stat = std::move(statFields);
        if (cached.seen == 0) cached.startTime = cached.stat.startTime;
        cached.seen = generation_;
        return wasCandidate;
    }
    // exec keeps the pid and start time but changes the name and the
    // executable (a wrapper script and the program it runs may share the
    // name "chromium"): what the process said before no longer holds.
    // A child between fork and exec still shows its parent's name and
    // program, and may change its uid before the exec (a launcher that
    // drops to the user): until it has run a program of its own, who
    // it runs as is read on every read of it, and its exec (which may keep
    // the name) ends what was cached.
    std::optional<std::string> exe;
    const bool forkedNoExec = (st->flags & kForkedNoExecFlag) != 0;
    const bool known = cached.seen != 0 && cached.startTime == st->startTime && cached.comm == st->comm &&
                       cached.forkedNoExec == forkedNoExec && (cached.ours || !forkedNoExec) &&
                       !(before.flags & kKernelThreadFlag) && before.state != 'Z' && before.state != 'X';
    const bool sameImage = known && st->codeStart != 0 && st->stackStart != 0 && cached.codeStart == st->codeStart &&
                           cached.codeEnd == st->codeEnd && cached.stackStart == st->stackStart;
    bool exeRead = false;
    if (known && cached.ours && !sameImage) {
        exe = readExecutable(pid);
        exeRead = true;
    }
    bool reset = false;
    if (!known || (cached.ours && exeRead && exe != cached.process.executablePath)) {
        startAnew(pid, cached, *st, exe, exeRead);
        reset = true;
    }
    cached.seen = generation_;
    // The addresses the executable was read with.
    if (exeRead) {
        cached.codeStart = st->codeStart;
        cached.codeEnd = st->codeEnd;
        cached.stackStart = st->stackStart;
    }
    cached.stat = std::move(statFields);
    const bool candidate = isCandidate(cached);
    if (candidate != wasCandidate) return true;
    return candidate && (reset || before.ppid != cached.stat.ppid || before.session != cached.stat.session ||
                         before.comm != cached.stat.comm);
}

void ProcessTable::startAnew(pid_t pid, Cached& cached, const proc::StatFields& st, std::optional<std::string>& exe,
                             bool& exeRead) {
    // An answer read before an exec is not this program's.
    if (cached.environmentPending) environmentReader_->take({pid, cached.startTime});
    cached = Cached{};
    askedStale_ = true;
    cached.startTime = st.startTime;
    cached.comm = st.comm;
    cached.forkedNoExec = (st.flags & kForkedNoExecFlag) != 0;
    cached.ours = runsAsSessionUser(pid);
    if (cached.ours) {
        // Another user's executable is not ours to read.
        if (!exeRead) {
            exe = readExecutable(pid);
            exeRead = true;
        }
        Process& p = cached.process;
        p.pid = pid;
        p.startTime = st.startTime;
        p.executablePath = std::move(exe);
        if (auto cg = readSmall(pid, "cgroup", 65536)) {
            p.cgroupApplicationIDs = proc::cgroupApplicationIDs(*cg);
            p.inUserManager = proc::inUserManager(*cg, sessionUser_);
        }
        p.auditSession = readAuditSession(pid);
        cached.environmentPending = true;
    }
    if (cached.environmentPending) {
        pendingEnvironments_.insert(pid);
    } else {
        pendingEnvironments_.erase(pid);
    }
}

std::optional<std::vector<pid_t>> ProcessTable::listedPIDs(std::optional<pid_t> handedOutBefore) {
    int dirFd = ::openat(procFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir) {
        if (dirFd >= 0) ::close(dirFd);
        return std::nullopt;
    }
    std::vector<pid_t> pids;
    while (dirent* e = ::readdir(dir)) {
        if (!isNumericName(e->d_name)) continue;
        pid_t pid = 0;
        if (parseNumber(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    const std::optional<pid_t> handedOutAfter = lastAllocatedPID();
    // Pids handed out since the last look began lie above the last pid
    // given out before it, unless the numbers wrapped.
    const bool rangeKnown =
        handedOutBefore && handedOutAfter && lastListingBefore_ && *handedOutAfter >= *lastListingBefore_;
    std::vector<pid_t> toRead;
    for (pid_t pid : pids) {
        auto it = cache_.find(pid);
        // Whose pid cannot have been handed out anew: another user's
        // process that has run its program, a kernel thread, and (when the
        // clocks are asked) every process seen before.
        const bool settled = it != cache_.end() &&
                             (asksChanges_ || (!it->second.ours && ((it->second.stat.flags & kKernelThreadFlag) ||
                                                                    !it->second.forkedNoExec)));
        if (settled && rangeKnown && (pid <= *lastListingBefore_ || pid > *handedOutAfter)) {
            it->second.seen = generation_;
            continue;
        }
        toRead.push_back(pid);
    }
    lastListingBefore_ = handedOutBefore;
    return toRead;
}

std::vector<pid_t> ProcessTable::pidsToRead(bool& listed, std::map<pid_t, uint64_t>& cpuTimes) {
    std::vector<pid_t> toRead;
    const std::optional<pid_t> handedOut = lastAllocatedPID();
    listed = !asksChanges_ || !handedOut || !lastListingBefore_ || *handedOut < *lastListingBefore_ ||
             *handedOut - *lastListingBefore_ > kMaxNewPIDs || generation_ - listedGeneration_ >= kScansPerListing;
    if (listed) {
        auto pids = listedPIDs(handedOut);
        if (!pids) {
            listed = false;
            return toRead;
        }
        toRead = std::move(*pids);
        recheck_.clear();
        listedGeneration_ = generation_;
    } else {
        // The pids handed out since the last look: a known one may name
        // another process now; an unknown one a new process, unless it is
        // a thread's (or its process is not yet wholly made: asked again).
        std::vector<pid_t> again = std::move(recheck_);
        recheck_.clear();
        auto look = [&](pid_t pid, bool fresh) {
            if (cache_.count(pid)) {
                toRead.push_back(pid);
            } else if (const std::optional<uint64_t> cpuTime = processCpuTime(pid)) {
                cpuTimes.emplace(pid, *cpuTime);
                toRead.push_back(pid);
            } else if (fresh) {
                recheck_.push_back(pid);
            }
        };
        for (pid_t pid = *lastListingBefore_ + 1; pid <= *handedOut; ++pid) look(pid, true);
        for (pid_t pid : again) look(pid, false);
        lastListingBefore_ = handedOut;
    }
    if (!asksChanges_) return toRead;

    // The session user's processes that ended.
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(exitWatch_, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            const pid_t pid = static_cast<pid_t>(events[i].data.u64);
            if (auto exit = exitFds_.find(pid); exit != exitFds_.end()) {
                ::close(exit->second);
                exitFds_.erase(exit);
            }
            toRead.push_back(pid);
        }
        if (n < 64) break;
    }

    // The known processes that may have changed: those whose CPU time moved.
    if (askedStale_) {
        asked_.clear();
        for (auto& [pid, cached] : cache_) {
            const proc::StatFields& st = cached.stat;
            if (st.state == 'Z' || st.state == 'X' || (st.flags & kKernelThreadFlag) || pid == self_.pid) continue;
            if (!cached.ours && !cached.forkedNoExec) continue;
            asked_.push_back(Asked{pid, cached.ours && cached.forkedNoExec, &cached});
        }
        askedStale_ = false;
    }
    std::sort(toRead.begin(), toRead.end());
    toRead.erase(std::unique(toRead.begin(), toRead.end()), toRead.end());
    const size_t readAnyway = toRead.size();
    for (const Asked& asked : asked_) {
        if (!asked.everyScan && ((generation_ ^ static_cast<uint64_t>(asked.pid)) & 1u)) continue;
        if (std::binary_search(toRead.begin(), toRead.begin() + static_cast<std::ptrdiff_t>(readAnyway), asked.pid)) {
            continue;
        }
        const std::optional<uint64_t> cpuTime = processCpuTime(asked.pid);
        if (cpuTime && asked.cached->cpuTimeKnown && *cpuTime == asked.cached->cpuTime) continue;
        if (cpuTime) cpuTimes.emplace(asked.pid, *cpuTime);
        toRead.push_back(asked.pid);
    }
    return toRead;
}

std::vector<ProcessTable::Process> ProcessTable::scan(const std::set<pid_t>& windowProcesses) {
    return *scanShared(windowProcesses);
}

std::shared_ptr<const std::vector<ProcessTable::Process>> ProcessTable::scanShared(
    const std::set<pid_t>& windowProcesses) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    if (procFd_ < 0) return std::make_shared<const std::vector<Process>>();
    selfInfo();

    ScanPass pass;
    const std::vector<pid_t> toRead = pidsThisScan(pass);
    pass.changed = !lastOut_ || windowProcesses != lastWindowProcesses_;
    for (pid_t pid : toRead) readOne(pid, pass);
    if (pass.listed) forgetUnlisted(pass);
    // A listing of every process read them all; otherwise the children of
    // the processes that ended are read again.
    if ((!pass.listed || asksChanges_) && !pass.gone.empty()) readOrphans(pass);
    takeEnvironments(pass);
    // Nothing a listing depends on changed: the last one stands.
    if (!pass.changed) return lastOut_;
    lastOut_ = std::make_shared<const std::vector<Process>>(listing(windowProcesses));
    lastWindowProcesses_ = windowProcesses;
    return lastOut_;
}

std::vector<pid_t> ProcessTable::pidsThisScan(ScanPass& pass) {
    // What is read this time: with the kernel's events, the processes they
    // name; otherwise what the task mark and the CPU-time clocks tell (see
    // the header), or every listed process less those of other users and
    // kernel threads already seen whose pid cannot have been handed out
    // again since (the last pid given out tells).
    std::optional<ProcessEvents::Drained> drained;
    if (events_ && eventsFollowed_) {
        drained = events_->drain();
        if (drained->lost) drained.reset();
    }
    if (!drained) {
        // Whatever happens from here on is in the next drain, or in this listing.
        if (events_) {
            events_->drain();
            eventsFollowed_ = true;
        }
        return pidsToRead(pass.listed, pass.cpuTimes);
    }
    std::vector<pid_t> toRead = std::move(drained->changed);
    // A process waiting for its environment was perhaps in
    // uninterruptible sleep: looked at again until it is read.
    toRead.insert(toRead.end(), pendingEnvironments_.begin(), pendingEnvironments_.end());
    std::sort(toRead.begin(), toRead.end());
    toRead.erase(std::unique(toRead.begin(), toRead.end()), toRead.end());
    return toRead;
}

void ProcessTable::readOne(pid_t pid, ScanPass& pass) {
    // The CPU time is taken first: what the process does after it shows
    // in the next one.
    std::optional<uint64_t> cpuTime;
    if (asksChanges_) {
        auto asked = pass.cpuTimes.find(pid);
        cpuTime = asked != pass.cpuTimes.end() ? std::optional<uint64_t>(asked->second) : processCpuTime(pid);
    }
    // With the clocks, stat files are read seldom: the share of open
    // files goes to the exit watch.
    auto st = keptStatLimit_ > 0 && !asksChanges_ ? readStatKept(pid) : readStat(pid);
    if (st) {
        auto known = cache_.find(pid);
        const bool wasZombie = known != cache_.end() && known->second.stat.state == 'Z';
        if (known != cache_.end() && !wasZombie && st->state == 'Z') pass.gone.push_back(pid);
        pass.changed = update(pid, std::move(*st)) || pass.changed;
        Cached& cached = cache_[pid];
        cached.cpuTime = cpuTime.value_or(0);
        cached.cpuTimeKnown = cpuTime.has_value();
        if (cached.ours && isCandidate(cached)) watchExit(pid);
    } else if (auto it = cache_.find(pid); it != cache_.end()) {
        pass.changed = pass.changed || isCandidate(it->second);
        pass.gone.push_back(pid);
        forget(it);
    }
}

void ProcessTable::forgetUnlisted(ScanPass& pass) {
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.seen == generation_) {
            ++it;
            continue;
        }
        pass.changed = pass.changed || isCandidate(it->second);
        pass.gone.push_back(it->first);
        auto next = std::next(it);
        forget(it);
        it = next;
    }
}

void ProcessTable::readOrphans(ScanPass& pass) {
    std::sort(pass.gone.begin(), pass.gone.end());
    std::vector<pid_t> orphans;
    for (const auto& [pid, cached] : cache_) {
        if (std::binary_search(pass.gone.begin(), pass.gone.end(), cached.stat.ppid)) orphans.push_back(pid);
    }
    for (pid_t pid : orphans) readOne(pid, pass);
}

void ProcessTable::takeEnvironments(ScanPass& pass) {
    // Midway through an exec the new name shows before the new environment
    // does (it reads empty): an empty read is tried again a few times. The
    // environment is read once per process, by the reader thread, and never
    // from a process in uninterruptible sleep (the read would wait on it):
    // then later.
    std::vector<std::pair<pid_t, Cached*>> pending;
    for (pid_t pid : pendingEnvironments_) {
        Cached& cached = cache_.at(pid);
        if (!isCandidate(cached)) continue;
        if (cached.stat.state != 'D') environmentReader_->request({pid, cached.startTime});
        pending.emplace_back(pid, &cached);
    }
    if (!pending.empty()) environmentReader_->settle(procfs_ ? kEnvironmentWait : kTreeEnvironmentWait);
    for (auto& [pid, cachedPtr] : pending) {
        Cached& cached = *cachedPtr;
        auto env = environmentReader_->take({pid, cached.startTime});
        if (!env) continue;
        const bool empty = !*env || (*env)->empty();
        if (!empty || ++cached.environmentAttempts >= kEnvironmentAttempts) {
            cached.environmentPending = false;
            pendingEnvironments_.erase(pid);
        }
        if (!empty) {
            cached.process.launchedDesktopFile = proc::launchedDesktopFile(**env, pid);
            cached.process.namesOurDesktop = proc::namesDesktop(**env, desktop_);
            pass.changed = true;
        }
    }
    if (!pass.gone.empty() || pass.listed) {
        environmentReader_->prune([this](const EnvironmentReader::Key& key) {
            auto it = cache_.find(key.pid);
            return it != cache_.end() && it->second.startTime == key.startTime;
        });
    }
}

std::vector<ProcessTable::Process> ProcessTable::listing(const std::set<pid_t>& windowProcesses) {
    const PlaceLookup placeOf = [this](pid_t pid) -> std::optional<Place> {
        auto it = cache_.find(pid);
        if (it == cache_.end()) return std::nullopt;
        const proc::StatFields& st = it->second.stat;
        return Place{st.ppid, st.session, st.startTime};
    };
    // Ancestry changes when a parent exits: decided on every change.
    std::vector<Process> out;
    desktopMembers_.clear();
    for (auto& [pid, cached] : cache_) {
        if (!isCandidate(cached)) continue;
        const proc::StatFields& st = cached.stat;
        const Place at{st.ppid, st.session, st.startTime};
        if (!inOurSession(pid, at, cached.process.auditSession, cached.process.inUserManager, placeOf)) {
            if (!onOurDesktop(pid, at, windowProcesses, placeOf)) continue;
            desktopMembers_.emplace(pid, st.startTime);
        }
        cached.process.sessionID = st.session;
        cached.process.ppid = st.ppid;
        cached.process.comm = st.comm;
        out.push_back(cached.process);
    }
    std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return out;
}

}  // namespace hushwall
