#include "HushwallCore/RuleEngineProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Foundation/CallChannel.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/MemoryCage.hpp"
#include "Platform/Foundation/PollTimeout.hpp"

extern char** environ;

namespace hushwall {

namespace {

using Clock = std::chrono::steady_clock;

// "<socket fd>:<channel fd>:<parent pid>:<memory limit>" in the environment
// of an engine process.
constexpr const char* kEngineVariable = "HUSHWALL_RULE_ENGINE";
constexpr int kEngineSocket = 3;
constexpr int kEngineChannel = 4;
// Exit statuses of an engine that ended itself.
constexpr int kMemoryLimitExit = 86;
constexpr int kUnavailableExit = 87;

constexpr char kGo = 'G';
constexpr char kReady = 'R';
constexpr char kEvaluate = 'E';
constexpr char kDispatch = 'D';

// Longest a new engine may take to be ready.
constexpr auto kStartLimit = std::chrono::milliseconds(3000);
// Longest a question or an answer may be: the answer, the exception text and room.
constexpr uint32_t kMaximumFrameBytes = 2 * kRuleScriptAnswerLimitBytes + 64;
// How often a busy engine looks at its own size.
constexpr auto kMemoryCheckInterval = std::chrono::milliseconds(1);
// Most a caged engine may hold while it starts.
constexpr size_t kStartMemoryBytes = size_t{256} << 20;
// A cage's limit is written again when the call's ceiling moved further.
constexpr size_t kCageLimitStep = size_t{1} << 20;

// How a wait on the socket or the channel ended.
using IO = CallChannel::Wait;

IO waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, pollTimeoutUntil(deadline));
        if (n > 0) return (p.revents & events) ? IO::done : IO::closed;
        if (n == 0) return IO::timedOut;
        if (errno != EINTR) return IO::closed;
    }
}

IO writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IO ready = waitFor(fd, POLLOUT, deadline);
            if (ready != IO::done) return ready;
            continue;
        }
        return IO::closed;
    }
    return IO::done;
}

IO readAll(int fd, char* into, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, into + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return IO::closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            IO ready = waitFor(fd, POLLIN, deadline);
            if (ready == IO::timedOut) return ready;
            continue;  // readable, or closed: the next recv tells
        }
        return IO::closed;
    }
    return IO::done;
}

void appendUint32(std::string& out, uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

void appendText(std::string& out, const std::string& text) {
    appendUint32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// Reads from a frame's body; every read is checked against its end.
class FrameReader {
public:
    explicit FrameReader(const std::string& body) : body_(body) {}
    bool byte(uint8_t& out) {
        if (at_ + 1 > body_.size()) return false;
        out = static_cast<uint8_t>(body_[at_++]);
        return true;
    }
    bool text(std::string& out) {
        if (at_ + 4 > body_.size()) return false;
        uint32_t size;
        std::memcpy(&size, body_.data() + at_, 4);
        at_ += 4;
        if (size > body_.size() - at_) return false;
        out.assign(body_, at_, size);
        at_ += size;
        return true;
    }

private:
    const std::string& body_;
    size_t at_ = 0;
};

// A text cut to at most `limit` bytes, at a character boundary.
std::string cutText(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The outcome as the engine's answer.
std::string encodeOutcome(const RuleScriptContext::Outcome& o) {
    uint8_t flags = (o.hasValue ? 1 : 0) | (o.raised ? 2 : 0) | (o.valueTooLong ? 4 : 0) | (o.exception ? 8 : 0) |
                    (o.valueText ? 16 : 0);
    std::string body;
    body.reserve(10 + (o.valueText ? o.valueText->size() : 0) + (o.exception ? o.exception->size() : 0));
    body += static_cast<char>(flags);
    body += static_cast<char>(o.stop);
    appendText(body, o.exception ? cutText(*o.exception, kRuleScriptAnswerLimitBytes) : std::string());
    if (o.valueText) {
        appendText(body, *o.valueText);
    } else {
        appendUint32(body, 0);
    }
    return body;
}

bool decodeOutcome(const std::string& body, RuleScriptContext::Outcome& o) {
    FrameReader reader(body);
    uint8_t flags = 0;
    uint8_t stop = 0;
    std::string exception;
    std::string value;
    if (!reader.byte(flags) || !reader.byte(stop) || !reader.text(exception) || !reader.text(value)) return false;
    if (stop > static_cast<uint8_t>(RuleScriptContext::Stop::memoryLimit)) return false;
    o.hasValue = flags & 1;
    o.raised = flags & 2;
    o.valueTooLong = flags & 4;
    if (flags & 8) o.exception = std::move(exception);
    if (flags & 16) o.valueText = std::move(value);
    o.stop = static_cast<RuleScriptContext::Stop>(stop);
    return true;
}

// ---- engines that were killed but have not ended ----

struct Ending {
    pid_t pid;
    std::unique_ptr<MemoryCage> cage;  // removed once the engine is reaped
};
std::mutex endingMutex;
std::vector<Ending> endingEngines;

// Reaps the engine if it ends within `wait`; true when it did. Its exit
// status goes to `status`.
bool reap(pid_t pid, std::chrono::milliseconds wait, int* status) {
    int s = 0;
    pid_t r = ::waitpid(pid, &s, WNOHANG);
    if (r == 0 && wait.count() > 0) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(wait.count()));
            ::close(pidfd);
        }
        r = ::waitpid(pid, &s, WNOHANG);
    }
    if (r == pid || (r < 0 && errno == ECHILD)) {
        if (status) *status = r == pid ? s : 0;
        return true;
    }
    return false;
}

void reapEnding() {
    std::lock_guard lock(endingMutex);
    std::erase_if(endingEngines, [](const Ending& e) { return reap(e.pid, std::chrono::milliseconds(0), nullptr); });
}

// ---- the engine process's side ----

// Watches a call that runs past its first check interval: every interval
// the engine's size against the call's bound, and whether the host still
// lives. A timer wakes it every interval from the start of a call until a
// whole interval passed with no call, when it stops the timer; calls in
// quick succession find it still going and cost no timer setting at all.
class MemoryWatch {
public:
    bool start(size_t readyBytes, size_t engineLimit, pid_t parent) {
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (timer_ < 0) return false;
        total_ = readyBytes + engineLimit;
        parent_ = parent;
        std::thread([this] { run(); }).detach();
        return true;
    }

    // Before a call: its bound is what the script context allows the call
    // (kRuleScriptMemoryLimitBytes beyond the size at its start) and never
    // more than the engine's own bound.
    // Returns the engine's size at the start.
    size_t begin() {
        const size_t resident = processResidentBytes();
        const size_t perCall = resident == 0 ? SIZE_MAX : resident + kRuleScriptMemoryLimitBytes;
        limit_.store(std::min(perCall, total_), std::memory_order_relaxed);
        std::lock_guard lock(timing_);
        busy_.store(true, std::memory_order_release);
        ++calls_;
        if (!armed_) {
            arm(kMemoryCheckInterval);
            armed_ = true;
        }
        return resident;
    }
    void end() { busy_.store(false, std::memory_order_release); }

private:
    void arm(std::chrono::nanoseconds every) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(every);
        const timespec interval{static_cast<time_t>(seconds.count()), static_cast<long>((every - seconds).count())};
        const itimerspec setting{interval, interval};
        ::timerfd_settime(timer_, 0, &setting, nullptr);
    }

    void run() {
        for (;;) {
            uint64_t expirations = 0;
            ssize_t n = ::read(timer_, &expirations, sizeof expirations);
            if (n < 0 && errno == EINTR) continue;
            if (n != sizeof expirations) ::_exit(kUnavailableExit);
            if (!busy_.load(std::memory_order_acquire)) {
                std::lock_guard lock(timing_);
                if (!busy_.load(std::memory_order_acquire) && armed_ && calls_ == callsSeen_) {
                    arm(std::chrono::nanoseconds(0));
                    armed_ = false;
                }
                callsSeen_ = calls_;
                continue;
            }
            if (processResidentBytes() > limit_.load(std::memory_order_relaxed)) ::_exit(kMemoryLimitExit);
            if (::getppid() != parent_) ::_exit(0);
        }
    }

    int timer_ = -1;
    size_t total_ = 0;
    pid_t parent_ = 0;
    std::atomic<bool> busy_{false};
    std::atomic<size_t> limit_{SIZE_MAX};
    // Whether the timer runs; changed with it, under the lock.
    std::mutex timing_;
    bool armed_ = false;
    uint64_t calls_ = 0;      // calls begun
    uint64_t callsSeen_ = 0;  // calls begun by the last idle look
};

// The engine waits for the host's next call for as long as it takes.
IO readWaiting(int fd, char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return IO::closed;
    }
    return IO::done;
}

[[noreturn]] void serve(int fd, int channelFd, pid_t parent, size_t memoryLimit) {
    // Nothing is allocated before the host has put this process where its
    // memory is counted.
    char go = 0;
    if (readWaiting(fd, &go, 1) != IO::done || go != kGo) ::_exit(0);
    std::unique_ptr<CallChannel> channel = CallChannel::attach(channelFd, fd);
    if (!channel) ::_exit(kUnavailableExit);
    RuleScriptContext::prepareEngine();
    std::unique_ptr<RuleScriptContext> context = RuleScriptContext::create();
    if (!context) ::_exit(kUnavailableExit);
    static MemoryWatch watch;
    if (!watch.start(processResidentBytes(), memoryLimit, parent)) ::_exit(kUnavailableExit);
    if (writeAll(fd, std::string(1, kReady), Clock::time_point::max()) != IO::done) ::_exit(0);
    for (;;) {
        // One question: the operation, wantText, the text.
        std::string_view question;
        if (channel->awaitQuestion(question) != IO::done) ::_exit(0);
        if (question.size() < 2) ::_exit(0);
        const char operation = question[0];
        const bool wantText = question[1] != 0;
        const std::string_view text = question.substr(2);
        const size_t resident = watch.begin();
        RuleScriptContext::Outcome outcome =
            operation == kDispatch ? context->dispatch(text, resident) : context->evaluate(text, wantText, resident);
        watch.end();
        const std::string answer = encodeOutcome(outcome);
        if (answer.size() > channel->capacity()) ::_exit(0);
        std::memcpy(channel->area(), answer.data(), answer.size());
        channel->answer(answer.size());
    }
}

// The environment of an engine: this process's, without any engine
// variable it has, and the engine's own. It points into itself, so it is
// neither copied nor moved.
class EngineEnvironment {
public:
    explicit EngineEnvironment(size_t memoryLimitBytes)
        : variable_(std::string(kEngineVariable) + "=" + std::to_string(kEngineSocket) + ":" +
                    std::to_string(kEngineChannel) + ":" + std::to_string(::getpid()) + ":" +
                    std::to_string(memoryLimitBytes)) {
        const size_t nameLength = std::strlen(kEngineVariable);
        for (char** e = environ; e && *e; ++e) {
            if (std::strncmp(*e, kEngineVariable, nameLength) == 0 && (*e)[nameLength] == '=') continue;
            entries_.push_back(*e);
        }
        entries_.push_back(variable_.data());
        entries_.push_back(nullptr);
    }
    EngineEnvironment(const EngineEnvironment&) = delete;
    EngineEnvironment& operator=(const EngineEnvironment&) = delete;
    char** entries() { return entries_.data(); }

private:
    std::string variable_;
    std::vector<char*> entries_;
};

// Starts this program again as an engine: stdin from /dev/null, the socket
// and the channel on the engine's numbers and nothing open above them, no signal
// blocked and every one at its default. None when it could not start.
std::optional<pid_t> spawnEngine(int socketFd, int channelFd, size_t memoryLimitBytes) {
    EngineEnvironment environment(memoryLimitBytes);
    char name[] = "hushwall-rule-engine";
    char* arguments[] = {name, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, socketFd, kEngineSocket);
    posix_spawn_file_actions_adddup2(&actions, channelFd, kEngineChannel);
    posix_spawn_file_actions_addclosefrom_np(&actions, kEngineChannel + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environment.entries());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return std::nullopt;
    return pid;
}

// Before main: a program started as an engine serves and never gets there.
const bool servedAsEngine = RuleEngineProcess::serveIfEngine();

}  // namespace

bool RuleEngineProcess::serveIfEngine() {
    (void)servedAsEngine;
    const char* given = ::getenv(kEngineVariable);
    if (given == nullptr) return false;
    std::string_view text(given);
    int fd = -1;
    int channelFd = -1;
    pid_t parent = 0;
    size_t memoryLimit = 0;
    auto field = [&text](auto& into) {
        size_t colon = text.find(':');
        std::string_view part = text.substr(0, colon);
        text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), into);
        return ec == std::errc() && end == part.data() + part.size();
    };
    if (!field(fd) || !field(channelFd) || !field(parent) || !field(memoryLimit)) return false;
    ::unsetenv(kEngineVariable);
    if (fd != kEngineSocket || channelFd != kEngineChannel || ::getppid() != parent) ::_exit(0);
    serve(fd, channelFd, parent, memoryLimit);
}

std::unique_ptr<RuleEngineProcess> RuleEngineProcess::start(StartFailure* failure, size_t memoryLimitBytes) {
    auto fail = [failure](StartFailure why) {
        if (failure) *failure = why;
        return nullptr;
    };
    if (failure) *failure = StartFailure::none;
    reapEnding();
    if (endingCount() >= kRuleEngineMaximumEnding) return fail(StartFailure::tooManyEnding);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(StartFailure::unavailable);
    FileDescriptor hostEnd(pair[0]);
    std::unique_ptr<CallChannel> channel = CallChannel::create(kMaximumFrameBytes, hostEnd.get());
    if (!channel) {
        ::close(pair[1]);
        return fail(StartFailure::unavailable);
    }
    // What the engine gets, above the numbers it gets them as: dup2 onto
    // itself would keep close-on-exec, and one onto the other's number
    // would lose it.
    FileDescriptor engineEnd(::fcntl(pair[1], F_DUPFD_CLOEXEC, kEngineChannel + 1));
    ::close(pair[1]);
    FileDescriptor engineChannel(::fcntl(channel->memoryFd(), F_DUPFD_CLOEXEC, kEngineChannel + 1));
    if (engineEnd.get() < 0 || engineChannel.get() < 0) return fail(StartFailure::unavailable);

    std::unique_ptr<MemoryCage> cage = MemoryCage::make();
    if (cage && !cage->setLimit(memoryLimitBytes + kStartMemoryBytes)) cage.reset();
    std::optional<pid_t> spawned = spawnEngine(engineEnd.get(), engineChannel.get(), memoryLimitBytes);
    engineEnd = FileDescriptor();
    engineChannel = FileDescriptor();
    if (!spawned) return fail(StartFailure::unavailable);
    const pid_t pid = *spawned;
    if (cage && !cage->admit(pid)) cage.reset();
    static std::once_flag told;
    std::call_once(told, [&cage] {
        Log::line(cage ? "[Rules] The kernel holds rule engines to their memory bound (" + cage->path() + ")."
                       : std::string("[Rules] No memory cgroup can be made here: rule engines watch their own size."));
    });
    std::unique_ptr<RuleEngineProcess> engine(new RuleEngineProcess(pid, hostEnd.release()));
    engine->cage_ = std::move(cage);
    engine->channel_ = std::move(channel);
    const auto deadline = Clock::now() + kStartLimit;
    char ready = 0;
    if (writeAll(engine->socket_, std::string(1, kGo), deadline) != IO::done ||
        readAll(engine->socket_, &ready, 1, deadline) != IO::done || ready != kReady) {
        engine->end(true);
        return fail(StartFailure::unavailable);
    }
    if (engine->cage_) {
        // From here on the engine's bound counts from its size when ready.
        engine->cageCeiling_ = engine->cage_->usage() + memoryLimitBytes;
        engine->holdCageFor(kRuleScriptMemoryLimitBytes);
    }
    return engine;
}

void RuleEngineProcess::holdCageFor(size_t callBytes) {
    const size_t usage = cage_->usage();
    if (usage == 0) return;
    const size_t ceiling = std::min(usage + callBytes, cageCeiling_);
    const size_t moved = ceiling > cageLimit_ ? ceiling - cageLimit_ : cageLimit_ - ceiling;
    if (moved < kCageLimitStep) return;
    if (cage_->setLimit(ceiling)) cageLimit_ = ceiling;
}

RuleEngineProcess::~RuleEngineProcess() {
    if (socket_ >= 0) end(true);
}

std::optional<int> RuleEngineProcess::end(bool kill) {
    channel_.reset();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    const pid_t pid = std::exchange(pid_, 0);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    if (kill) ::kill(pid, SIGKILL);
    // One that is ending by itself gets a moment to give its exit status.
    bool reaped = reap(pid, std::chrono::milliseconds(kill ? 100 : 200), &status);
    if (!reaped && !kill) {
        ::kill(pid, SIGKILL);
        reaped = reap(pid, std::chrono::milliseconds(100), &status);
    }
    if (reaped) {
        ranOut_ = cage_ && cage_->ranOut();
        cage_.reset();
        return status;
    }
    std::lock_guard lock(endingMutex);
    endingEngines.push_back(Ending{pid, std::move(cage_)});
    return std::nullopt;
}

int RuleEngineProcess::endingCount() {
    reapEnding();
    std::lock_guard lock(endingMutex);
    return static_cast<int>(endingEngines.size());
}

RuleEngineProcess::Outcome RuleEngineProcess::evaluate(std::string_view script, bool wantText) {
    return call(kEvaluate, script, wantText);
}

RuleEngineProcess::Outcome RuleEngineProcess::dispatch(std::string_view eventJSON) {
    return call(kDispatch, eventJSON, true);
}

RuleEngineProcess::Outcome RuleEngineProcess::call(char operation, std::string_view text, bool wantText) {
    Outcome outcome;
    outcome.hasValue = true;
    outcome.raised = true;
    if (socket_ < 0) {
        outcome.lost = true;
        return outcome;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRuleEngineCallLimitMilliseconds);
    IO io = IO::closed;
    std::string answer;
    if (text.size() + 2 > channel_->capacity()) {
        // More than an engine takes: it would end on reading it.
        end(true);
    } else {
        // One question: the operation, wantText, the text.
        char* question = channel_->area();
        question[0] = operation;
        question[1] = static_cast<char>(wantText ? 1 : 0);
        std::memcpy(question + 2, text.data(), text.size());
        if (cage_) holdCageFor(kRuleScriptMemoryLimitBytes);
        channel_->ask(text.size() + 2);
        io = channel_->awaitAnswer(answer, deadline);
    }
    if (io == IO::done && decodeOutcome(answer, outcome)) {
        if (outcome.raised) {
            Log::line("Hushwall JS exception: " + (outcome.stop != RuleScriptContext::Stop::none
                                                       ? RuleScriptContext::failureMessage(outcome)
                                                       : outcome.exception.value_or("unknown")));
        }
        return outcome;
    }
    outcome = Outcome();
    outcome.hasValue = true;
    outcome.raised = true;
    if (io == IO::timedOut) {
        end(true);
        outcome.stop = RuleScriptContext::Stop::timeLimit;
    } else {
        // The engine ended: by itself or by the kernel at the memory limit,
        // or otherwise.
        const std::optional<int> status = socket_ >= 0 ? end(false) : std::nullopt;
        if (ranOut_ || (status && WIFEXITED(*status) && WEXITSTATUS(*status) == kMemoryLimitExit)) {
            outcome.stop = RuleScriptContext::Stop::memoryLimit;
        } else {
            outcome.lost = true;
        }
    }
    Log::line("Hushwall JS exception: " + RuleScriptContext::failureMessage(outcome));
    return outcome;
}

}  // namespace hushwall
