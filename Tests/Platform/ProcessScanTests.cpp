// Repeated scans of the real /proc: a process is followed through its exec
// and dropped when it exits, and the stat files kept open between scans stay
// within their share of the open-file limit while processes come and go.
// Each with the kernel's process events where this process gets them (as
// root outside a private network namespace) and with a listing of /proc;
// idle processes cost no reads once seen.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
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
        bool kernelEvents = true;
    };
    for (const Case& c : {Case{"as is", 0, shell, program}, Case{"low limit", 96, shell, program},
                          Case{"same name", 0, twinShell, twinProgram},
                          Case{"listing", 0, shell, program, false},
                          Case{"listing, same name", 0, twinShell, twinProgram, false}}) {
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
            ProcessTable table("/proc", geteuid(), geteuid() == 0, {}, c.kernelEvents);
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

namespace {

// Read system calls this process has made so far.
uint64_t readCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return 0;
}

struct Mode {
    const char* name;
    bool kernelEvents;
};
constexpr Mode kModes[] = {{"kernel events", true}, {"listing", false}};

// Skips a mode that cannot run here: the events need root outside a private
// network namespace.
bool runs(const Mode& mode, const ProcessTable& table) {
    if (mode.kernelEvents && !table.followsKernelEvents()) {
        std::cout << "[ note ] no kernel process events here: " << mode.name << " not run\n";
        return false;
    }
    return true;
}

}  // namespace

TEST(ProcessScan, IdleProcessesCostNoReadsOnceSeen) {
    constexpr int kIdle = 300;
    std::vector<std::unique_ptr<test::SpawnedProcess>> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<test::SpawnedProcess>(
                                        std::vector<std::string>{"/bin/sleep", "1000"}));
    // With the events every idle process costs nothing; a listing reads
    // only the session user's, so as another user's table it reads none.
    struct Case {
        Mode mode;
        uid_t sessionUser;
    };
    for (const Case& c : {Case{kModes[0], geteuid()}, Case{kModes[1], geteuid() + 4242}}) {
        SCOPED_TRACE(c.mode.name);
        ProcessTable table("/proc", c.sessionUser, false, {}, c.mode.kernelEvents);
        if (!runs(c.mode, table)) continue;
        table.scan();
        table.scan();
        for (int round = 0; round < 3; ++round) {
            const uint64_t before = readCalls();
            table.scan();
            // What the machine started in between is read, not what idles.
            EXPECT_LT(readCalls() - before, static_cast<uint64_t>(kIdle / 4)) << "round " << round;
        }
    }
}

TEST(ProcessScan, ANewParentAndANewNameAreSeen) {
    test::TempDir dir;
    const fs::path program = programCopy("/bin/sleep", dir.path(), "hw-scan-renamed");
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        ProcessTable table("/proc", geteuid(), geteuid() == 0, {}, mode.kernelEvents);
        if (!runs(mode, table)) continue;
        table.scan();
        // A shell that leaves a child behind when it exits: the child gets
        // a new parent without running itself.
        const fs::path pidFile = dir.path() / (std::string(mode.name) + ".pid");
        test::SpawnedProcess shell({"/bin/sh", "-c", "\"$0\" 1000 & echo $! > \"$1\"; sleep 0.3", program.string(),
                                    pidFile.string()});
        pid_t child = 0;
        ASSERT_TRUE(test::eventually([&] {
            std::ifstream in(pidFile);
            return (in >> child) && child > 0 && find(table, child).has_value();
        }));
        EXPECT_EQ(find(table, child)->ppid, shell.pid());
        ASSERT_TRUE(shell.wait(5000ms).has_value());
        ASSERT_TRUE(test::eventually([&] {
            auto p = find(table, child);
            return p && p->ppid != shell.pid();
        })) << "still under the parent that ended";

        // Renamed by itself (only a process's own may rename it): the same
        // program under another name.
        test::SpawnedProcess renamed(
            {"/bin/sh", "-c", "sleep 0.2; printf hw-new-name > /proc/$$/comm; while :; do sleep 1000; done"});
        ASSERT_TRUE(test::eventually([&] {
            auto p = find(table, renamed.pid());
            return p && p->comm == "hw-new-name";
        }));
        EXPECT_EQ(find(table, renamed.pid())->executablePath, fs::canonical("/bin/sh").string());
        ::kill(child, SIGKILL);
        ASSERT_TRUE(test::eventually([&] { return !find(table, child).has_value(); }));
    }
}

