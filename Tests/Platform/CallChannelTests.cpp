// Calls through shared memory with a helper process: every question gets
// its own answer whole, whether the helper answers at once or after the
// waiting side has gone to sleep; a helper that is gone or silent ends the
// wait; the helper cannot resize the memory under its caller; large
// messages give their pages back.
#include "Platform/Foundation/CallChannel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Support/BusyThreads.hpp"

using namespace hushwall;

namespace {

using Clock = CallChannel::Clock;
constexpr size_t kCapacity = size_t{2} << 20;

// A question is "<delay in microseconds> <answer size>"; the answer is that
// many bytes, each the question's number of bytes modulo 251 plus the
// position, so that a stale or mixed answer shows.
char answerByte(size_t questionSize, size_t i) { return static_cast<char>((questionSize + i) % 251); }

class Helper {
public:
    // A helper answering questions as above; `answers` of them, then it
    // waits without answering until it is killed.
    explicit Helper(int answers = -1) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        socket_ = pair[0];
        channel_ = CallChannel::create(kCapacity, socket_);
        if (!channel_) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pair[0]);
            auto side = CallChannel::attach(::dup(channel_->memoryFd()), pair[1]);
            if (!side) ::_exit(2);
            for (int n = 0; answers < 0 || n < answers; ++n) {
                std::string_view question;
                if (side->awaitQuestion(question) != CallChannel::Wait::done) ::_exit(0);
                unsigned long delay = 0, size = 0;
                if (std::sscanf(std::string(question).c_str(), "%lu %lu", &delay, &size) != 2) ::_exit(3);
                const size_t asked = question.size();
                if (delay) std::this_thread::sleep_for(std::chrono::microseconds(delay));
                for (size_t i = 0; i < size; ++i) side->area()[i] = answerByte(asked, i);
                side->answer(size);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(pair[1]);
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        channel_.reset();
        if (socket_ >= 0) ::close(socket_);
    }
    bool ready() const { return channel_ && pid_ > 0; }
    CallChannel& channel() { return *channel_; }
    pid_t pid() const { return pid_; }

    CallChannel::Wait call(unsigned long delayMicroseconds, size_t answerSize, std::string& answer,
                           std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const std::string question = std::to_string(delayMicroseconds) + " " + std::to_string(answerSize);
        std::memcpy(channel_->area(), question.data(), question.size());
        channel_->ask(question.size());
        return channel_->awaitAnswer(answer, Clock::now() + within);
    }
    static bool isAnswer(const std::string& answer, size_t questionSize, size_t size) {
        if (answer.size() != size) return false;
        for (size_t i = 0; i < size; ++i) {
            if (answer[i] != answerByte(questionSize, i)) return false;
        }
        return true;
    }

private:
    int socket_ = -1;
    std::unique_ptr<CallChannel> channel_;
    pid_t pid_ = -1;
};

// Answers given at once (met while spinning) and after the caller sleeps
// (its spin is far shorter than 5 ms), small and as large as the memory,
// again and again with every core busy: none is lost, late or mixed up.
TEST(CallChannel, EveryQuestionGetsItsOwnAnswerWholeWhetherTheWaiterSpinsOrSleeps) {
    Helper helper;
    ASSERT_TRUE(helper.ready());
    struct Case {
        unsigned long delayMicroseconds;
        size_t size;
    };
    const Case cases[] = {{0, 0}, {0, 1}, {0, 900}, {5000, 900}, {0, 300 << 10}, {5000, 1},
                          {0, kCapacity}, {20, 64}, {2000, kCapacity - 1}, {0, 17}};
    test::BusyThreads busy(test::BusyThreads::everyCore());
    for (int round = 0; round < 40; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " delay " << c.delayMicroseconds << " size " << c.size);
            std::string answer;
            const size_t asked = (std::to_string(c.delayMicroseconds) + " " + std::to_string(c.size)).size();
            ASSERT_EQ(helper.call(c.delayMicroseconds, c.size, answer), CallChannel::Wait::done);
            ASSERT_TRUE(Helper::isAnswer(answer, asked, c.size));
        }
    }
}

// The helper asleep between questions, the caller asleep during the call:
// many rounds of one quick question after a pause, so that both sleep and
// are woken each time.
TEST(CallChannel, BothSidesAreWokenFromSleepEveryTime) {
    Helper helper;
    ASSERT_TRUE(helper.ready());
    for (int round = 0; round < 200; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 2 ? 1500 : 300));
        std::string answer;
        ASSERT_EQ(helper.call(round % 3 ? 0 : 1000, 32, answer), CallChannel::Wait::done) << round;
        ASSERT_EQ(answer.size(), 32u);
    }
}

TEST(CallChannel, AHelperThatIsGoneOrSilentEndsTheWait) {
    // Silent: no answer comes, the wait ends at its deadline.
    {
        Helper helper(0);
        ASSERT_TRUE(helper.ready());
        std::string answer;
        const auto start = Clock::now();
        EXPECT_EQ(helper.call(0, 8, answer, std::chrono::milliseconds(200)), CallChannel::Wait::timedOut);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    // Gone during the call: the wait ends when it goes, long before its deadline.
    for (int round = 0; round < 5; ++round) {
        Helper helper(1);
        ASSERT_TRUE(helper.ready());
        std::string answer;
        ASSERT_EQ(helper.call(0, 8, answer), CallChannel::Wait::done);
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
            ::kill(helper.pid(), SIGKILL);
        });
        const auto start = Clock::now();
        EXPECT_EQ(helper.call(0, 8, answer, std::chrono::seconds(30)), CallChannel::Wait::closed) << round;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        killer.join();
    }
}

TEST(CallChannel, TheHelperSideEndsWhenTheCallerIsGone) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto caller = CallChannel::create(4096, pair[0]);
    ASSERT_TRUE(caller);
    auto helper = CallChannel::attach(::dup(caller->memoryFd()), pair[1]);
    ASSERT_TRUE(helper);
    std::thread leaving([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(pair[0]);
    });
    std::string_view question;
    EXPECT_EQ(helper->awaitQuestion(question), CallChannel::Wait::closed);
    leaving.join();
    ::close(pair[1]);
}

// The size is sealed: a helper cannot shrink the memory (which would end its
// caller at its next read) nor grow it, and memory that is not sealed so is
// not taken.
TEST(CallChannel, TheMemoryCannotBeResizedByTheHelper) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto caller = CallChannel::create(1 << 16, pair[0]);
    ASSERT_TRUE(caller);
    struct stat before;
    ASSERT_EQ(::fstat(caller->memoryFd(), &before), 0);
    EXPECT_NE(::ftruncate(caller->memoryFd(), 4096), 0);
    EXPECT_NE(::ftruncate(caller->memoryFd(), before.st_size * 2), 0);
    int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(::ftruncate(unsealed, 1 << 16), 0);
    EXPECT_FALSE(CallChannel::attach(unsealed, pair[1]));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(CallChannel, ALargeAnswerGivesItsPagesBack) {
    Helper helper;
    ASSERT_TRUE(helper.ready());
    for (int round = 0; round < 3; ++round) {
        std::string answer;
        ASSERT_EQ(helper.call(0, kCapacity, answer), CallChannel::Wait::done);
        ASSERT_EQ(answer.size(), kCapacity);
        struct stat s;
        ASSERT_EQ(::fstat(helper.channel().memoryFd(), &s), 0);
        EXPECT_LE(size_t(s.st_blocks) * 512, size_t{128} << 10) << round;
    }
}

}  // namespace
