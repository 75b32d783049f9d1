#include "HushwallMacControl/EndpointSecurityClient.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

using Kind = EndpointSecurityClient::StartError::Kind;

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::internalError: return "internalError";
        case Kind::unavailable: return "unavailable";
        case Kind::notEntitled: return "notEntitled";
        case Kind::notPrivileged: return "notPrivileged";
        case Kind::notPermitted: return "notPermitted";
        case Kind::tooManyClients: return "tooManyClients";
        case Kind::subscribeFailed: return "subscribeFailed";
    }
    return "unknown";
}

struct Denial {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> path;
};

// The path of an event's file descriptor, as the kernel names it.
std::optional<std::string> pathOfDescriptor(int fd) {
    char link[32] = "/proc/self/fd/";
    auto [end, ec] = std::to_chars(link + 14, link + sizeof link - 1, fd);
    (void)ec;
    *end = '\0';
    char target[PATH_MAX];
    ssize_t length = readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
    return text::sanitizedUtf8(std::string_view(target, static_cast<size_t>(length)));
}

void respond(int groupFd, int eventFd, bool allow) {
    struct fanotify_response response = {};
    response.fd = eventFd;
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    while (write(groupFd, &response, sizeof response) < 0 && errno == EINTR) {
    }
}

void pause(long milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

EndpointSecurityClient::StartError::StartError(Kind kind, int32_t code)
    : kind(kind), code(kind == Kind::internalError ? code : 0) {}

const char* EndpointSecurityClient::StartError::what() const noexcept { return kindName(kind); }

struct EndpointSecurityClient::Shared {
    // Guards `policy`; the reader only ever try_locks it.
    std::mutex lock;
    std::shared_ptr<const GuardPolicy> policy;

    DenyCallback onDeny;
    BundleIdentifierLookup customLookup;
    // Read by start() when there is no custom lookup; fixed while running.
    std::shared_ptr<const DesktopEntryIndex> index;

    // start() and stop().
    std::mutex lifecycle;
    std::thread reader;
    std::atomic<bool> readerRunning{false};
    int stopFd = -1;

    // Denials waiting for onDeny.
    std::mutex denialsMutex;
    std::condition_variable denialsChanged;
    std::deque<Denial> denials;
    bool notifierStopping = false;
    std::thread notifier;

    std::optional<std::string> lookup(const std::string& path) const {
        if (customLookup) return customLookup(path);
        if (index) return EndpointSecurityClient::bundleIdentifier(path, *index);
        return std::nullopt;
    }

    Judgement judge(const GuardPolicy& current, const std::optional<std::string>& path,
                    const std::optional<std::string>& team, const std::optional<std::string>& signing) const {
        Judgement judgement;
        if (path && !path->empty()) judgement.bundleIdentifier = lookup(*path);
        const GuardTarget* target = current.match(judgement.bundleIdentifier, team, signing, path);
        judgement.allow = !(target && target->enforcementMode.preventsLaunch());
        return judgement;
    }

    void postDenial(Denial denial) {
        {
            std::lock_guard guard(denialsMutex);
            denials.push_back(std::move(denial));
        }
        denialsChanged.notify_one();
    }

    void runNotifier() {
        std::unique_lock guard(denialsMutex);
        for (;;) {
            denialsChanged.wait(guard, [&] { return notifierStopping || !denials.empty(); });
            if (notifierStopping) return;
            Denial denial = std::move(denials.front());
            denials.pop_front();
            guard.unlock();
            if (onDeny) {
                try {
                    onDeny(denial.bundleIdentifier, denial.path);
                } catch (...) {
                }
            }
            guard.lock();
        }
    }

    // Answers one event and closes its descriptor.
    void handleEvent(int groupFd, const fanotify_event_metadata& event, std::shared_ptr<const GuardPolicy>& cached) {
        if (event.fd == FAN_NOFD) return;  // an overflow notice: nothing to answer
        bool allow = true;
        Denial denial;
        if (event.mask & FAN_OPEN_EXEC_PERM) {
            try {
                denial.path = pathOfDescriptor(event.fd);
                if (lock.try_lock()) {
                    cached = policy;
                    lock.unlock();
                }
                if (cached) {
                    Judgement judgement = judge(*cached, denial.path, std::nullopt, std::nullopt);
                    allow = judgement.allow;
                    denial.bundleIdentifier = std::move(judgement.bundleIdentifier);
                }
            } catch (...) {
                allow = true;
            }
        }
        if (event.mask & (FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM | FAN_ACCESS_PERM)) respond(groupFd, event.fd, allow);
        close(event.fd);
        if (!allow) {
            try {
                postDenial(std::move(denial));
            } catch (...) {
            }
        }
    }

    // Owns groupFd: closing it at the end lets every pending event through.
    void runReader(int groupFd, std::shared_ptr<const GuardPolicy> cached) {
        alignas(fanotify_event_metadata) char buffer[64 * 1024];
        struct pollfd fds[2] = {{groupFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOMEM) {
                    pause(10);
                    continue;
                }
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t length = read(groupFd, buffer, sizeof buffer);
            if (length < 0) {
                // Descriptor shortage: the kernel has settled that event itself.
                if (errno == EAGAIN || errno == EINTR || errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                    continue;
                }
                break;
            }
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            bool layoutKnown = true;
            for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
                if (event->vers != FANOTIFY_METADATA_VERSION) {
                    layoutKnown = false;
                    break;
                }
                handleEvent(groupFd, *event, cached);
            }
            if (!layoutKnown) break;
        }
        close(groupFd);
        readerRunning = false;
    }
};

EndpointSecurityClient::EndpointSecurityClient(GuardPolicy policy, DenyCallback onDeny)
    : EndpointSecurityClient(std::move(policy), std::move(onDeny), Options{}) {}

EndpointSecurityClient::EndpointSecurityClient(GuardPolicy policy, DenyCallback onDeny, Options options)
    : shared_(std::make_shared<Shared>()), options_(std::move(options)) {
    shared_->policy = std::make_shared<const GuardPolicy>(std::move(policy));
    shared_->onDeny = std::move(onDeny);
    shared_->customLookup = options_.bundleIdentifierLookup;
}

EndpointSecurityClient::~EndpointSecurityClient() {
    stop();
    {
        std::lock_guard guard(shared_->denialsMutex);
        shared_->notifierStopping = true;
    }
    shared_->denialsChanged.notify_all();
    if (shared_->notifier.joinable()) {
        if (shared_->notifier.get_id() == std::this_thread::get_id()) {
            shared_->notifier.detach();
        } else {
            shared_->notifier.join();
        }
    }
}

void EndpointSecurityClient::update(GuardPolicy policy) {
    auto next = std::make_shared<const GuardPolicy>(std::move(policy));
    {
        std::lock_guard guard(shared_->lock);
        shared_->policy.swap(next);
    }
    // The previous policy is released here, after the lock.
}

EndpointSecurityClient::StartError EndpointSecurityClient::startErrorForInitFailure(int error, bool runningAsRoot) {
    switch (error) {
        case EPERM: return StartError(runningAsRoot ? Kind::notEntitled : Kind::notPrivileged);
        case EACCES: return StartError(Kind::notPermitted);
        case EMFILE: return StartError(Kind::tooManyClients);
        default: return StartError::internalError(error);
    }
}

namespace {

// A mountinfo field with its octal escapes ("\040" for a blank) undone.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool hasOption(std::string_view options, std::string_view option) {
    size_t start = 0;
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string_view::npos) end = options.size();
        if (options.substr(start, end - start) == option) return true;
        start = end + 1;
    }
    return false;
}

bool isPseudoFileSystem(std::string_view type) {
    static const std::set<std::string_view> pseudo = {
        "proc",     "sysfs",     "devtmpfs", "devpts",  "cgroup",      "cgroup2",  "securityfs",
        "debugfs",  "tracefs",   "pstore",   "bpf",     "configfs",    "fusectl",  "mqueue",
        "hugetlbfs", "autofs",   "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs",
    };
    return pseudo.contains(type);
}

}  // namespace

std::vector<EndpointSecurityClient::Mark> EndpointSecurityClient::executableMounts(std::string_view mountinfo) {
    std::vector<Mark> marks;
    std::set<std::string> seen;
    size_t start = 0;
    while (start < mountinfo.size()) {
        size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::vector<std::string_view> fields = splitFields(mountinfo.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || separator == fields.end() || separator + 1 == fields.end()) continue;
        if (separator - fields.begin() < 6) continue;
        std::string_view type = *(separator + 1);
        if (isPseudoFileSystem(type) || hasOption(fields[5], "noexec")) continue;
        std::string mountPoint = unescapeMountField(fields[4]);
        if (mountPoint.empty() || mountPoint[0] != '/' || !seen.insert(mountPoint).second) continue;
        marks.push_back(Mark{mountPoint, Mark::Scope::mount});
    }
    return marks;
}

void EndpointSecurityClient::start() {
    Shared& s = *shared_;
    std::lock_guard guard(s.lifecycle);
    if (s.reader.joinable()) {
        if (s.readerRunning) return;
        s.reader.join();  // ended on its own; start afresh
    }
    if (s.stopFd >= 0) {
        close(s.stopFd);
        s.stopFd = -1;
    }

    if (!s.customLookup) s.index = DesktopEntryIndex::load();
    if (!s.notifier.joinable()) {
        try {
            // The thread keeps the state alive: onDeny may destroy the client.
            s.notifier = std::thread([self = shared_] { self->runNotifier(); });
        } catch (const std::system_error& error) {
            throw StartError::internalError(error.code().value());
        }
    }
    s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stopFd < 0) throw StartError::internalError(errno);

    int groupFd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (groupFd < 0) {
        int error = errno;
        close(s.stopFd);
        s.stopFd = -1;
        throw startErrorForInitFailure(error, geteuid() == 0);
    }
    std::vector<Mark> marks = options_.marks;
    if (marks.empty()) {
        fileio::ReadResult mountinfo = fileio::readRegularFile("/proc/self/mountinfo");
        if (mountinfo.ok()) marks = executableMounts(mountinfo.bytes);
    }
    if (marks.empty()) {
        close(groupFd);
        close(s.stopFd);
        s.stopFd = -1;
        throw StartError(Kind::subscribeFailed);
    }
    for (const Mark& mark : marks) {
        unsigned int flags = FAN_MARK_ADD;
        if (mark.scope == Mark::Scope::mount) flags |= FAN_MARK_MOUNT;
        if (mark.scope == Mark::Scope::filesystem) flags |= FAN_MARK_FILESYSTEM;
        if (fanotify_mark(groupFd, flags, FAN_OPEN_EXEC_PERM, AT_FDCWD, mark.path.c_str()) < 0) {
            close(groupFd);
            close(s.stopFd);
            s.stopFd = -1;
            throw StartError(Kind::subscribeFailed);
        }
    }

    std::shared_ptr<const GuardPolicy> initial;
    {
        std::lock_guard policyGuard(s.lock);
        initial = s.policy;
    }
    s.readerRunning = true;
    try {
        s.reader = std::thread([&s, groupFd, initial] { s.runReader(groupFd, initial); });
    } catch (const std::system_error& error) {
        s.readerRunning = false;
        close(groupFd);
        close(s.stopFd);
        s.stopFd = -1;
        throw StartError::internalError(error.code().value());
    }
}

void EndpointSecurityClient::stop() {
    Shared& s = *shared_;
    std::lock_guard guard(s.lifecycle);
    if (!s.reader.joinable()) return;
    uint64_t one = 1;
    while (write(s.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    s.reader.join();
    close(s.stopFd);
    s.stopFd = -1;
}

bool EndpointSecurityClient::isStarted() const {
    std::lock_guard guard(shared_->lifecycle);
    return shared_->reader.joinable() && shared_->readerRunning;
}

EndpointSecurityClient::Judgement EndpointSecurityClient::judge(const std::optional<std::string>& executablePath,
                                                                const std::optional<std::string>& teamIdentifier,
                                                                const std::optional<std::string>& signingIdentifier) const {
    std::shared_ptr<const GuardPolicy> current;
    {
        std::lock_guard guard(shared_->lock);
        current = shared_->policy;
    }
    return shared_->judge(*current, executablePath, teamIdentifier, signingIdentifier);
}

std::optional<std::string> EndpointSecurityClient::bundleIdentifier(const std::string& executablePath,
                                                                    const DesktopEntryIndex& index) {
    if (const DesktopEntry* entry = index.uniqueEntryForExecutablePath(executablePath)) return entry->id;
    return std::nullopt;
}

}  // namespace hushwall
