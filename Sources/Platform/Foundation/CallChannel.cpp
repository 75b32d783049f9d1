#include "Platform/Foundation/CallChannel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "Platform/Foundation/PollTimeout.hpp"

namespace hushwall {

namespace {

// The header takes the first page; messages start after it.
constexpr size_t kHeaderBytes = 4096;
// After a call with a message larger than this, its pages beyond the
// first ones are given back.
constexpr size_t kKeptBytes = size_t{64} << 10;
constexpr size_t kReleaseAbove = size_t{256} << 10;

constexpr auto kCallerSpin = std::chrono::microseconds(250);
constexpr auto kHelperSpin = std::chrono::microseconds(100);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <class T>
std::atomic_ref<T> shared(T& value) {
    return std::atomic_ref<T>(value);
}

}  // namespace

struct CallChannel::Header {
    std::uint32_t question;  // number of the last question asked
    std::uint32_t answered;  // number of the last question answered
    std::uint32_t size;      // bytes of the message in the area
    alignas(64) std::uint32_t asleep[2];
};


CallChannel::CallChannel(FileDescriptor memory, int socket, void* mapping, size_t mappingBytes)
    : memory_(std::move(memory)),
      socket_(socket),
      mapping_(mapping),
      mappingBytes_(mappingBytes),
      capacity_(mappingBytes - kHeaderBytes),
      header_(static_cast<Header*>(mapping)),
      area_(static_cast<char*>(mapping) + kHeaderBytes) {
    static_assert(sizeof(Header) <= kHeaderBytes);
}

std::chrono::microseconds CallChannel::spinFor(bool caller) {
    static const bool alone = [] {
        cpu_set_t set;
        return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2;
    }();
    if (alone) return std::chrono::microseconds(0);
    return caller ? kCallerSpin : kHelperSpin;
}

std::unique_ptr<CallChannel> CallChannel::create(size_t capacity, int socket) {
    FileDescriptor memory(::memfd_create("hushwall-call", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory.get() < 0) return nullptr;
    const size_t bytes = kHeaderBytes + capacity;
    if (::ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0) return nullptr;
    if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (mapping == MAP_FAILED) return nullptr;
    return std::unique_ptr<CallChannel>(new CallChannel(std::move(memory), socket, mapping, bytes));
}

std::unique_ptr<CallChannel> CallChannel::attach(int memoryFd, int socket) {
    FileDescriptor memory(memoryFd);
    struct stat s;
    if (::fstat(memory.get(), &s) != 0 || s.st_size <= static_cast<off_t>(kHeaderBytes)) return nullptr;
    const int seals = ::fcntl(memory.get(), F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
    const size_t bytes = static_cast<size_t>(s.st_size);
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (mapping == MAP_FAILED) return nullptr;
    return std::unique_ptr<CallChannel>(new CallChannel(std::move(memory), socket, mapping, bytes));
}

CallChannel::~CallChannel() { ::munmap(mapping_, mappingBytes_); }

void CallChannel::ask(size_t size) {
    largest_ = std::max(largest_, size);
    shared(header_->size).store(static_cast<std::uint32_t>(std::min(size, capacity_)), std::memory_order_relaxed);
    shared(header_->question).store(++sequence_);
    wake(helper);
}

CallChannel::Wait CallChannel::awaitAnswer(std::string& answer, Clock::time_point deadline) {
    const std::uint32_t asked = sequence_;
    Wait wait = await([this, asked] { return shared(header_->answered).load(std::memory_order_acquire) == asked; },
                      caller, deadline);
    if (wait != Wait::done) return wait;
    // The helper's word on the size is read once and held to the area.
    const size_t size = std::min<size_t>(shared(header_->size).load(std::memory_order_relaxed), capacity_);
    answer.assign(area_, size);
    largest_ = std::max(largest_, size);
    release();
    return Wait::done;
}

CallChannel::Wait CallChannel::awaitQuestion(std::string_view& question) {
    const std::uint32_t last = sequence_;
    Wait wait = await([this, last] { return shared(header_->question).load(std::memory_order_acquire) != last; }, helper,
                      Clock::time_point::max());
    if (wait != Wait::done) return wait;
    sequence_ = shared(header_->question).load(std::memory_order_acquire);
    const size_t size = std::min<size_t>(shared(header_->size).load(std::memory_order_relaxed), capacity_);
    question = std::string_view(area_, size);
    return Wait::done;
}

void CallChannel::answer(size_t size) {
    shared(header_->size).store(static_cast<std::uint32_t>(std::min(size, capacity_)), std::memory_order_relaxed);
    shared(header_->answered).store(sequence_);
    wake(caller);
}

template <class Ready>
CallChannel::Wait CallChannel::await(Ready ready, Side side, Clock::time_point deadline) {
    if (ready()) return Wait::done;
    const auto spin = spinFor(side == caller);
    const auto started = Clock::now();
    if (spinning_ && spin.count() > 0) {
        const auto until = std::min(started + spin, deadline);
        do {
            for (int i = 0; i < 16; ++i) pause();
            if (ready()) return Wait::done;
        } while (Clock::now() < until);
    }
    // The caller's next wait spins when this one's answer came within the
    // spin: a helper whose calls take longer is not waited for spinning.
    // The helper always spins, as the questions of a burst come quickly
    // after each other's answers, wherever the burst starts.
    auto done = [&] {
        if (side == caller) spinning_ = Clock::now() - started <= spin;
        return Wait::done;
    };
    auto asleep = shared(header_->asleep[side]);
    for (;;) {
        // Said before the last look, so that the other side, which sends
        // its message before it looks here, either is seen or wakes us.
        asleep.store(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ready()) {
            asleep.store(0);
            return done();
        }
        pollfd p{socket_, POLLIN, 0};
        const int n = ::poll(&p, 1, pollTimeoutUntil(deadline));
        asleep.store(0);
        if (n < 0 && errno != EINTR) return Wait::closed;
        if (n > 0) {
            char wakes[64];
            const ssize_t got = ::recv(socket_, wakes, sizeof wakes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return ready() ? done() : Wait::closed;
            }
        }
        if (ready()) return done();
        if (n == 0 && Clock::now() >= deadline) return Wait::timedOut;
    }
}

void CallChannel::wake(Side other) {
    if (shared(header_->asleep[other]).load() == 0) return;
    const char byte = 1;
    // A full socket already holds a wake-up.
    (void)::send(socket_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void CallChannel::release() {
    if (largest_ <= kReleaseAbove) return;
    const size_t end = std::min(largest_, capacity_);
    (void)::fallocate(memory_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(kHeaderBytes + kKeptBytes), static_cast<off_t>(end - kKeptBytes));
    largest_ = 0;
}

}  // namespace hushwall
