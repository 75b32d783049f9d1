#include "Platform/Desktop/ProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <thread>
#include <unordered_map>

namespace hushwall {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr unsigned long kForkedNoExecFlag = 0x00000040;  // PF_FORKNOEXEC
constexpr int kEnvironmentAttempts = 5;  // scans that may read an empty environment
constexpr size_t kMaxKeptStats = 2048;
constexpr size_t kMaxEnvironmentBytes = 1024 * 1024;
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

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The non-empty runs of text between any of the separator characters.
std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators) {
    auto isSeparator = [separators](char c) {
        for (char s : separators) {
            if (c == s) return true;
        }
        return false;
    };
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !isSeparator(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The piece of text from pos up to the next terminator (or the end); pos
// moves past the terminator.
std::string_view nextPiece(std::string_view text, size_t& pos, char terminator) {
    size_t end = text.find(terminator, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    return piece;
}

std::string unescapeUnitName(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            unsigned value = 0;
            auto r = std::from_chars(s.data() + i + 2, s.data() + i + 4, value, 16);
            if (r.ec == std::errc() && r.ptr == s.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool isNumericName(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

namespace proc {

std::optional<StatFields> parseStat(std::string_view text) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields f;
    std::string_view pidText = text.substr(0, open);
    while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
    if (!parseNumber(pidText, f.pid)) return std::nullopt;
    f.comm = std::string(text.substr(open + 1, close - open - 1));
    auto fields = splitFields(text.substr(close + 1), " \n");
    // fields[0] is field 3 (state); start time is field 22.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    f.state = fields[0][0];
    if (!parseNumber(fields[1], f.ppid) || !parseNumber(fields[3], f.session) || !parseNumber(fields[6], f.flags) ||
        !parseNumber(fields[19], f.startTime)) {
        return std::nullopt;
    }
    if (fields.size() >= 26 && (!parseNumber(fields[23], f.codeStart) || !parseNumber(fields[24], f.codeEnd) ||
                                !parseNumber(fields[25], f.stackStart))) {
        f.codeStart = f.codeEnd = f.stackStart = 0;
    }
    return f;
}

std::optional<Uids> parseStatusUids(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = nextPiece(text, pos, '\n');
        if (!line.starts_with("Uid:")) continue;
        auto parts = splitFields(line.substr(4), " \t");
        Uids u;
        if (parts.size() < 3 || !parseNumber(parts[0], u.real) || !parseNumber(parts[1], u.effective) ||
            !parseNumber(parts[2], u.saved)) {
            return std::nullopt;
        }
        return u;
    }
    return std::nullopt;
}

std::optional<std::string> launchedDesktopFile(std::string_view environ, pid_t pid) {
    constexpr std::string_view fileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
    constexpr std::string_view pidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    std::optional<std::string_view> file, pidText;
    size_t pos = 0;
    while (pos < environ.size()) {
        std::string_view var = nextPiece(environ, pos, '\0');
        if (var.starts_with(fileKey)) file = var.substr(fileKey.size());
        else if (var.starts_with(pidKey)) pidText = var.substr(pidKey.size());
    }
    pid_t launched = 0;
    if (!file || file->empty() || !pidText || !parseNumber(*pidText, launched) || launched != pid) return std::nullopt;
    return std::string(*file);
}

std::string displayWithoutScreen(std::string_view display) {
    if (display.starts_with("unix:")) display.remove_prefix(4);
    const size_t colon = display.rfind(':');
    if (colon != std::string_view::npos) {
        const size_t dot = display.find('.', colon);
        if (dot != std::string_view::npos) display = display.substr(0, dot);
    }
    return std::string(display);
}

bool namesDesktop(std::string_view environ, const DesktopIdentity& ours) {
    const std::string display = ours.display.empty() ? std::string() : displayWithoutScreen(ours.display);
    size_t pos = 0;
    while (pos < environ.size()) {
        std::string_view var = nextPiece(environ, pos, '\0');
        const size_t eq = var.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = var.substr(0, eq), value = var.substr(eq + 1);
        if (value.empty()) continue;
        if (name == "DISPLAY" && !display.empty() && displayWithoutScreen(value) == display) return true;
        if (name == "WAYLAND_DISPLAY" && !ours.waylandDisplay.empty() && value == ours.waylandDisplay) return true;
        if (name == "XDG_SESSION_ID" && !ours.sessionID.empty() && value == ours.sessionID) return true;
    }
    return false;
}

std::optional<uint32_t> parseAuditSession(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    uint32_t value = 0;
    if (!parseNumber(text, value) || value == UINT32_MAX) return std::nullopt;
    return value;
}

// The path of a /proc/PID/cgroup line of the unified hierarchy ("0::/path")
// or of systemd's own ("N:name=systemd:/path"); absent for other controllers.
std::optional<std::string_view> systemdCgroupPath(std::string_view line) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (!controllers.empty() && controllers != "name=systemd") return std::nullopt;
    return line.substr(second + 1);
}

bool inUserManager(std::string_view text, uid_t uid) {
    const std::string unit = "/user@" + std::to_string(uid) + ".service";
    size_t pos = 0;
    while (pos < text.size()) {
        std::optional<std::string_view> path = systemdCgroupPath(nextPiece(text, pos, '\n'));
        if (!path) continue;
        size_t at = path->find(unit);
        if (at != std::string_view::npos) {
            const size_t end = at + unit.size();
            if (end == path->size() || (*path)[end] == '/') return true;
        }
    }
    return false;
}

std::vector<std::string> cgroupApplicationIDs(std::string_view text) {
    std::vector<std::string> out;
    auto add = [&](std::string id) {
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    };
    size_t pos = 0;
    while (pos < text.size()) {
        std::optional<std::string_view> systemdPath = systemdCgroupPath(nextPiece(text, pos, '\n'));
        if (!systemdPath) continue;
        std::string_view path = *systemdPath;
        // Components from the innermost outwards.
        while (!path.empty()) {
            size_t slash = path.rfind('/');
            std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            if (!component.starts_with("app-")) continue;
            std::string_view rest = component.substr(4);
            if (rest.ends_with(".scope")) {
                rest.remove_suffix(6);
                size_t dash = rest.rfind('-');
                if (dash == std::string_view::npos) continue;
                rest = rest.substr(0, dash);
            } else if (rest.ends_with(".service")) {
                rest.remove_suffix(8);
                if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
            } else {
                continue;
            }
            if (rest.empty()) continue;
            size_t dash = rest.rfind('-');
            if (dash != std::string_view::npos) add(unescapeUnitName(rest.substr(dash + 1)));
            add(unescapeUnitName(rest));
        }
    }
    return out;
}

}  // namespace proc

// Reads environments on a thread of its own, one request at a time in
// order. The thread holds the reader and its own descriptor of the proc
// root, so a read that never returns keeps nothing of the table waiting:
// the table lets go of the reader and the thread ends after that read.
class ProcessTable::EnvironmentReader {
public:
    struct Key {
        pid_t pid = 0;
        uint64_t startTime = 0;
        auto operator<=>(const Key&) const = default;
    };

    static std::shared_ptr<EnvironmentReader> start(int procFd) {
        auto reader = std::make_shared<EnvironmentReader>();
        reader->procFd_ = procFd >= 0 ? ::fcntl(procFd, F_DUPFD_CLOEXEC, 0) : -1;
        std::thread([reader] { reader->run(); }).detach();
        return reader;
    }

    ~EnvironmentReader() {
        if (procFd_ >= 0) ::close(procFd_);
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    // Asks for the environment unless it is asked for or read already.
    void request(Key key) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (asked_.count(key) || done_.count(key)) return;
        asked_.insert(key);
        queue_.push_back(key);
        changed_.notify_all();
    }

    // The environment read for the key (absent inside: unreadable), once.
    std::optional<std::optional<std::string>> take(Key key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = done_.find(key);
        if (it == done_.end()) return std::nullopt;
        std::optional<std::string> text = std::move(it->second);
        done_.erase(it);
        return text;
    }

    // Waits until every request is answered, at most `limit`, and not at all
    // while a read has taken longer than that.
    void settle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        changed_.wait_until(lock, deadline, [&] {
            if (!busy_) return queue_.empty();
            return std::chrono::steady_clock::now() - busySince_ > limit;
        });
    }

    // Forgets answers for processes that are gone.
    template <typename Live>
    void prune(Live&& live) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = done_.begin(); it != done_.end();) it = live(it->first) ? std::next(it) : done_.erase(it);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            const Key key = queue_.front();
            queue_.pop_front();
            busy_ = true;
            busySince_ = std::chrono::steady_clock::now();
            lock.unlock();
            std::optional<std::string> text = read(key.pid);
            lock.lock();
            busy_ = false;
            asked_.erase(key);
            done_[key] = std::move(text);
            changed_.notify_all();
        }
    }

    // May wait as long as the target makes it: that is what the thread is for.
    std::optional<std::string> read(pid_t pid) const {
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
        if (out.size() > kMaxEnvironmentBytes) out.resize(kMaxEnvironmentBytes);
        return out;
    }

    int procFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Key> queue_;
    std::set<Key> asked_;
    std::map<Key, std::optional<std::string>> done_;
    bool busy_ = false;
    std::chrono::steady_clock::time_point busySince_;
    bool stopping_ = false;
};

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

const ProcessTable::SelfInfo& ProcessTable::selfInfo() {
    if (self_.known) return self_;
    // pid 0 reads the "self" entry.
    auto st = readStat(0);
    if (!st) return self_;
    self_.pid = st->pid;
    self_.session = st->session;
    self_.leader = st->session > 1 ? st->session : st->pid;
    if (auto leader = readStat(self_.leader)) self_.leaderStartTime = leader->startTime;
    self_.auditSession = readAuditSession(0);
    self_.known = true;
    return self_;
}

template <typename PlaceOf>
bool ProcessTable::inOurSession(pid_t pid, const Place& at, const std::optional<uint32_t>& audit, bool userManager,
                                PlaceOf&& place) {
    const SelfInfo& me = selfInfo();
    if (!me.known) return false;
    if (pid == me.pid) return true;
    if (me.auditSession && audit == me.auditSession) return true;
    // Session 0 is led from outside our pid namespace and session 1 by its
    // init (a container's): neither has a leader of ours to descend from,
    // so their members are what the session started around us.
    if (at.session == me.session) return true;
    if (pid == me.leader && at.startTime == me.leaderStartTime) return true;
    pid_t up = at.ppid;
    for (int depth = 0; depth < 256 && up > 1; ++depth) {
        std::optional<Place> parent = place(up);
        if (!parent) break;
        if (up == me.leader && parent->startTime == me.leaderStartTime) return true;
        up = parent->ppid;
    }
    return !asRoot_ && !audit && userManager;
}

std::optional<proc::Uids> ProcessTable::readUids(pid_t pid) {
    auto status = readSmall(pid, "status", 16384);
    return status ? proc::parseStatusUids(*status) : std::nullopt;
}

bool ProcessTable::isSessionUser(const proc::Uids& uids) const {
    return uids.real == sessionUser_ && uids.effective == sessionUser_ && uids.saved == sessionUser_;
}

bool ProcessTable::runsAsSessionUser(pid_t pid) {
    auto uids = readUids(pid);
    return uids && isSessionUser(*uids);
}

template <typename PlaceOf>
bool ProcessTable::onOurDesktop(pid_t pid, const Place& at, const std::set<pid_t>& windowProcesses, PlaceOf&& place) {
    if (!self_.known || self_.auditSession) return false;
    pid_t p = pid;
    Place here = at;
    for (int depth = 0; depth < 256 && p > 1; ++depth) {
        auto it = cache_.find(p);
        if (it != cache_.end() && it->second.seen == generation_ && it->second.ours &&
            it->second.startTime == here.startTime &&
            (it->second.process.namesOurDesktop || windowProcesses.count(p))) {
            return true;
        }
        std::optional<Place> parent = place(here.ppid);
        // A parent that started later is a reused pid, not this one's parent.
        if (!parent || parent->startTime > here.startTime) return false;
        p = here.ppid;
        here = *parent;
    }
    return false;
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
    auto placeOf = [&](pid_t pid) -> std::optional<Place> {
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

pid_t ProcessTable::selfPID() {
    std::lock_guard<std::mutex> lock(mutex_);
    return selfInfo().pid;
}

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

bool ProcessTable::ofOurSession(pid_t pid, const proc::StatFields& st, const std::optional<uint32_t>& audit) {
    bool userManager = false;
    if (auto cg = readSmall(pid, "cgroup", 65536)) userManager = proc::inUserManager(*cg, sessionUser_);
    auto placeOf = [this](pid_t p) -> std::optional<Place> {
        auto parent = readStat(p);
        if (!parent) return std::nullopt;
        return Place{parent->ppid, parent->session, parent->startTime};
    };
    std::lock_guard<std::mutex> lock(mutex_);
    return inOurSession(pid, Place{st.ppid, st.session, st.startTime}, audit, userManager, placeOf) ||
           desktopMembers_.count({pid, st.startTime});
}

std::optional<std::string> ProcessTable::refusal(pid_t pid, uint64_t startTime) {
    if (pid <= 1) return "pid 1";
    if (selfAndAncestors().count(pid)) return "this process or an ancestor";
    auto st = readStat(pid);
    if (!st) return "gone";
    if (st->startTime != startTime) return "pid reused";
    if (!runsAsSessionUser(pid)) return "another user's process";
    if (!ofOurSession(pid, *st, readAuditSession(pid))) return "outside our desktop session";
    return std::nullopt;
}

std::optional<std::string> ProcessTable::outsideReason(pid_t pid, uint64_t* startTime, std::string* name) {
    auto st = readStat(pid);
    auto uids = readUids(pid);
    if (!st || !uids) return std::nullopt;
    if (startTime) *startTime = st->startTime;
    if (name) *name = st->comm;
    if (!isSessionUser(*uids)) return "another user's process (uid " + std::to_string(uids->effective) + ")";
    const auto audit = readAuditSession(pid);
    if (ofOurSession(pid, *st, audit)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    const SelfInfo& me = selfInfo();
    if (me.auditSession) {
        if (audit) return "another login session (" + std::to_string(*audit) + ")";
        return std::string("no login session of ours");
    }
    return std::string("no display, session or parent of our desktop session");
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
