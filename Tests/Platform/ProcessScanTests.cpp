// Repeated scans of the real /proc: a process is followed through its exec
// and dropped when it exits, and the stat files kept open between scans stay
// within their share of the open-file limit while processes come and go.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Desktop/ProcessTable.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::optional<ProcessTable::Process> find(ProcessTable& table, pid_t pid) {
    for (auto& p : table.scan()) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

size_t openFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Busy threads for the length of a test: the scans run on a loaded machine.
struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit Load(int count) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
    }
    ~Load() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

// A copy of a program at dir/name (names within the 15 characters of a
// process name, and no other process's).
fs::path programCopy(const fs::path& from, const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const fs::path program = dir / name;
    fs::copy_file(from, program);
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

}  // namespace

TEST(ProcessScan, FollowsExecAndExitAcrossRepeatedScansUnderLoad) {
    test::TempDir dir;
    // A shell that becomes another program: under a new name, or under the
    // same name (only the executable tells the exec).
    const fs::path shell = "/bin/sh";
    const fs::path program = programCopy("/bin/sleep", dir.path(), "hw-scan-sleeper");
    const fs::path twinShell = programCopy("/bin/sh", dir.path() / "a", "hw-scan-twin");
    const fs::path twinProgram = programCopy("/bin/sleep", dir.path() / "b", "hw-scan-twin");
    // Either limit: with the lower one most stat files are read by path.
    struct Case {
        const char* name;
        rlim_t openFileLimit;  // 0: as it is
        fs::path shell, program;
    };
    for (const Case& c : {Case{"as is", 0, shell, program}, Case{"low limit", 96, shell, program},
                          Case{"same name", 0, twinShell, twinProgram}}) {
        SCOPED_TRACE(c.name);
        const fs::path& program = c.program;
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        if (c.openFileLimit) {
            rlimit low = saved;
            low.rlim_cur = c.openFileLimit;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        const rlim_t limit = c.openFileLimit ? c.openFileLimit : saved.rlim_cur;
        {
            ProcessTable table("/proc", geteuid(), geteuid() == 0);
            Load load(2);
            const size_t before = openFiles();
            table.scan();  // warm-up: every process is new
            for (int round = 0; round < 12; ++round) {
                SCOPED_TRACE(round);
                test::SpawnedProcess child(
                    {c.shell.string(), "-c", "sleep 0.1; exec \"$0\" 1000", program.string()});
                std::optional<ProcessTable::Process> p;
                ASSERT_TRUE(test::eventually([&] { return (p = find(table, child.pid())).has_value(); }, 5000ms));
                // The shell first, then the program it became: same pid and start time.
                const uint64_t startTime = p->startTime;
                ASSERT_TRUE(test::eventually(
                    [&] {
                        p = find(table, child.pid());
                        return p && p->executablePath == fs::canonical(program).string();
                    },
                    5000ms));
                EXPECT_EQ(p->comm, program.filename().string());
                EXPECT_EQ(p->startTime, startTime);
                child.kill();
                EXPECT_FALSE(find(table, child.pid())) << "listed after it was reaped";
                EXPECT_LE(openFiles(), before + std::min<rlim_t>(limit / 4, 2048)) << "stat files kept beyond their share";
            }
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}
