// Memory cgroups made for one process: the kernel ends a process that grows
// past the limit however fast it grows, one that stays below lives on, and
// a cage goes when its owner is done with it or is gone.
#include "Platform/Foundation/MemoryCage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "Support/BusyThreads.hpp"

using namespace hushwall;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

bool isDirectory(const std::string& path) {
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// A child that waits for the go-ahead (so that nothing is allocated before
// it is in the cage), then touches `bytes` of fresh memory as fast as it
// can, and ends with status 0.
class Grower {
public:
    explicit Grower(size_t bytes) {
        if (::pipe(go_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go_[1]);
            char c;
            if (::read(go_[0], &c, 1) != 1) ::_exit(2);
            constexpr size_t kChunk = 4 * kMiB;
            for (size_t done = 0; done < bytes; done += kChunk) {
                void* p = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) ::_exit(3);
                for (size_t i = 0; i < kChunk; i += 4096) static_cast<volatile char*>(p)[i] = 1;
            }
            ::_exit(0);
        }
        ::close(go_[0]);
    }
    ~Grower() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            end();
        }
        if (go_[1] >= 0) ::close(go_[1]);
    }
    pid_t pid() const { return pid_; }
    // Resident bytes now (what it shares with this process included).
    size_t resident() const {
        std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
        size_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * size_t(::sysconf(_SC_PAGESIZE));
    }
    void go() { ASSERT_EQ(::write(go_[1], "g", 1), 1); }
    // The wait status, and the child's peak resident size in bytes.
    std::pair<int, size_t> end() {
        int status = 0;
        rusage usage{};
        ::wait4(pid_, &status, 0, &usage);
        reaped_ = true;
        return {status, size_t(usage.ru_maxrss) * 1024};
    }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class MemoryCageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!MemoryCage::make()) GTEST_SKIP() << "no memory cgroup can be made here";
    }
};

}  // namespace

// Ended by the kernel at the limit, every time, with the machine busy: the
// child never holds much more than the limit.
TEST_F(MemoryCageTest, AProcessThatGrowsPastTheLimitIsEndedAtItEveryTime) {
    test::BusyThreads busy(test::BusyThreads::everyCore());
    constexpr size_t kLimit = 64 * kMiB;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto cage = MemoryCage::make();
        ASSERT_TRUE(cage);
        ASSERT_TRUE(cage->setLimit(kLimit));
        Grower grower(size_t{2} << 30);
        ASSERT_TRUE(cage->admit(grower.pid()));
        // What the child shares with this process was counted here.
        const size_t before = grower.resident();
        grower.go();
        auto [status, peak] = grower.end();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_TRUE(cage->ranOut());
        EXPECT_LE(peak, before + kLimit + 4 * kMiB);
    }
}

TEST_F(MemoryCageTest, AProcessBelowTheLimitLivesAndIsCounted) {
    auto cage = MemoryCage::make();
    ASSERT_TRUE(cage->setLimit(128 * kMiB));
    Grower grower(32 * kMiB);
    ASSERT_TRUE(cage->admit(grower.pid()));
    EXPECT_LT(cage->usage(), 16 * kMiB);
    grower.go();
    auto [status, peak] = grower.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(peak, 32 * kMiB);
    EXPECT_FALSE(cage->ranOut());
}

// A limit can be lowered and raised again between the calls of a process
// that lives on; what it allows is what the process may then take.
TEST_F(MemoryCageTest, TheLimitFollowsWhatItIsSetTo) {
    auto cage = MemoryCage::make();
    for (size_t limit : {256 * kMiB, 48 * kMiB, 512 * kMiB, 40 * kMiB}) {
        EXPECT_TRUE(cage->setLimit(limit)) << limit;
    }
    Grower grower(64 * kMiB);
    ASSERT_TRUE(cage->admit(grower.pid()));
    grower.go();
    EXPECT_TRUE(WIFSIGNALED(grower.end().first));
    EXPECT_TRUE(cage->ranOut());
}

TEST_F(MemoryCageTest, ACageGoesWithItsOwnerAndCagesOfEndedOwnersAreCleared) {
    std::string path;
    {
        auto cage = MemoryCage::make();
        path = cage->path();
        EXPECT_TRUE(isDirectory(path));
        Grower grower(kMiB);
        ASSERT_TRUE(cage->admit(grower.pid()));
        grower.go();
        grower.end();
    }
    EXPECT_FALSE(isDirectory(path));

    // One left behind by a program that has ended (a pid that is free).
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string parent = path.substr(0, path.rfind('/'));
    const std::string abandoned = parent + "/hushwall-rules-" + std::to_string(gone) + "-0";
    const std::string ours = parent + "/hushwall-rules-" + std::to_string(::getpid()) + "-999";
    ASSERT_EQ(::mkdir(abandoned.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(ours.c_str(), 0755), 0);
    EXPECT_TRUE(MemoryCage::make());
    EXPECT_FALSE(isDirectory(abandoned));
    EXPECT_TRUE(isDirectory(ours));
    ::rmdir(ours.c_str());
}
