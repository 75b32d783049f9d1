// Repeated scans of the real /proc: a process is followed through its exec
// and dropped when it exits, and the stat files kept open between scans stay
// within their share of the open-file limit while processes come and go.
// Each with the kernel's process events where this process gets them (as
// root outside a private network namespace) and without them, as an
// ordinary user's application scans: an exec or a rename in place is seen
// within two scans, idle processes cost no reads once seen, another
// account's processes are not read again once known, and one scan serves
// every listing of a main-loop iteration.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/ProcFormats.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Support/OtherAccountChild.hpp"
#include "Support/ReadCalls.hpp"
#include "Support/FixtureApps.hpp"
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
    test::copyAsOwnProgram(from, program);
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
                // The kernel sends the exit event a moment after it lets the
                // parent reap. Without the events the exit watch tells at
                // once, but it holds pidfds only within its share of the
                // open-file limit (as root every root process of the machine
                // is the session user's): beyond it the CPU-time clock, asked
                // every second scan, tells.
                if (c.kernelEvents) {
                    EXPECT_TRUE(test::eventually([&] { return !find(table, child.pid()); }, 2000ms))
                        << "listed after it was reaped";
                } else {
                    EXPECT_FALSE(find(table, child.pid()) && find(table, child.pid()))
                        << "listed by two scans after it was reaped";
                }
                // (The environment reader's thread may have a file open a moment.)
                EXPECT_LE(openFiles(), before + std::min<rlim_t>(limit / 4, 2048) + 1)
                    << "stat files kept beyond their share";
            }
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

namespace {

using test::readCalls;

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

// The newest process id the kernel handed out, and how many it handed out
// since (threads included): other programs on a loaded machine start
// processes while a scan runs, and each new one is read.
pid_t lastPidHandedOut() {
    std::ifstream in("/proc/loadavg");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return proc::parseLastPID(text).value_or(0);
}

// The reads a scan may make for processes it has not seen: those handed
// out since the scan before it began (the kernel's events queue up between
// scans; environments are read a little later), at most a stat, status,
// command line and environment each. Processes that end are read too: no
// count of those.
class NewProcessReads {
public:
    void beforeScan() {
        older_ = newer_;
        newer_ = lastPidHandedOut();
    }
    uint64_t bound() const {
        const pid_t now = lastPidHandedOut();
        return 8 * (now >= older_ ? static_cast<uint64_t>(now - older_) : 4096);
    }

private:
    pid_t older_ = lastPidHandedOut();
    pid_t newer_ = older_;
};

// The reads of the quietest of a few scans, after two that take in what is
// there, beyond those the processes started in between may make: what the
// machine starts or ends meanwhile is read, not what idles.
int64_t quietestScanReads(ProcessTable& table, int rounds) {
    NewProcessReads newProcesses;
    table.scan();
    newProcesses.beforeScan();
    table.scan();
    int64_t quietest = INT64_MAX;
    for (int round = 0; round < rounds; ++round) {
        newProcesses.beforeScan();
        const uint64_t before = readCalls();
        table.scan();
        quietest = std::min(quietest, static_cast<int64_t>(readCalls() - before) -
                                          static_cast<int64_t>(newProcesses.bound()));
        std::this_thread::sleep_for(20ms);
    }
    return quietest;
}

}  // namespace

TEST(ProcessScan, IdleProcessesCostNoReadsOnceSeen) {
    constexpr int kIdle = 300;
    std::vector<std::unique_ptr<test::SpawnedProcess>> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<test::SpawnedProcess>(
                                        std::vector<std::string>{"/bin/sleep", "1000"}));
    // With the events every idle process costs nothing; without them an
    // idle process of the session user's is asked only whether it ran,
    // another user's nothing.
    struct Case {
        Mode mode;
        uid_t sessionUser;
    };
    for (const Case& c : {Case{kModes[0], geteuid()}, Case{kModes[1], geteuid()}, Case{kModes[1], geteuid() + 4242}}) {
        SCOPED_TRACE(c.mode.name);
        ProcessTable table("/proc", c.sessionUser, false, {}, c.mode.kernelEvents);
        if (!runs(c.mode, table)) continue;
        EXPECT_LT(quietestScanReads(table, 5), kIdle / 4);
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
        const fs::path goFile = dir.path() / (std::string(mode.name) + ".go");
        test::SpawnedProcess shell({"/bin/sh", "-c",
                                    "\"$0\" 1000 & echo $! > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done",
                                    program.string(), pidFile.string(), goFile.string()});
        pid_t child = 0;
        ASSERT_TRUE(test::eventually([&] {
            std::ifstream in(pidFile);
            return (in >> child) && child > 0 && find(table, child).has_value();
        }));
        EXPECT_EQ(find(table, child)->ppid, shell.pid());
        std::ofstream(goFile) << "go\n";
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

namespace {

std::string readLink(const fs::path& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The state letter of a process's stat line (after the name in brackets).
char processState(const fs::path& proc) {
    const std::string stat = firstLine(proc / "stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

}  // namespace

// As an ordinary user's application runs (no kernel events): a process that
// runs another program in place (a shell's exec, a launcher script with the
// program's own name) or renames itself is seen by the second scan after it
// did, and a new program by the next scan, round after round under load.
TEST(ProcessScan, AnOrdinaryUsersExecOrRenameInPlaceIsSeenWithinTwoScans) {
    if (!test::OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run as an ordinary account";
    constexpr uid_t kUser = test::OtherAccountChild::kUid;
    test::TempDir dir;
    auto ownedCopy = [&](const fs::path& from, const std::string& sub, const std::string& name) {
        fs::create_directories(dir.path() / sub);
        ::chown((dir.path() / sub).c_str(), kUser, kUser);
        const fs::path program = programCopy(from, dir.path() / sub, name);
        ::chown(program.c_str(), kUser, kUser);
        return fs::canonical(program);
    };
    ::chmod(dir.path().c_str(), 0755);
    const fs::path sleeper = ownedCopy("/bin/sleep", "p", "hw-scan-sleeper");
    const fs::path twinShell = ownedCopy("/bin/sh", "a", "hw-scan-twin");
    const fs::path twinProgram = ownedCopy("/bin/sleep", "b", "hw-scan-twin");
    const std::string shell = fs::canonical("/bin/sh").string();
    struct Case {
        const char* name;
        std::string shell;
        std::string script;  // $0: the program, $1: a fifo to wait on first
        std::string exe, comm;  // what it is afterwards
    };
    const Case cases[] = {
        {"a shell's exec", shell, "read go < \"$1\"; exec \"$0\" 1000", sleeper.string(), "hw-scan-sleeper"},
        {"a launcher of the program's name", twinShell.string(), "read go < \"$1\"; exec \"$0\" 1000",
         twinProgram.string(), "hw-scan-twin"},
        // (It waits on no fifo afterwards: one still open for the first
        // word would end that wait at once.)
        {"a rename", shell, "read go < \"$1\"; printf hw-scan-renamed > /proc/$$/comm; while :; do sleep 1000; done",
         shell, "hw-scan-renamed"},
    };
    const std::string failures = test::OtherAccountChild::report([&]() -> std::string {
        std::string out;
        ProcessTable table("/proc", kUser, false, {}, false);
        if (table.followsKernelEvents()) return "follows the kernel's events as an ordinary user";
        Load load(2);
        table.scan();
        for (const Case& c : cases) {
            for (int round = 0; round < 6; ++round) {
                const std::string where = std::string(c.name) + ", round " + std::to_string(round) + ": ";
                const fs::path fifo = dir.path() / "p" / ("go-" + std::to_string(round));
                ::unlink(fifo.c_str());
                if (::mkfifo(fifo.c_str(), 0600) != 0) return where + "no fifo";
                // A new program: listed by the next scan.
                test::SpawnedProcess child({c.shell, "-c", c.script, c.exe == c.shell ? sleeper.string() : c.exe,
                                            fifo.string()});
                const fs::path proc = "/proc/" + std::to_string(child.pid());
                if (!test::eventually([&] { return readLink(proc / "exe") == c.shell; }, 10000ms)) {
                    return where + "the shell did not start";
                }
                auto before = find(table, child.pid());
                if (!before || before->executablePath != c.shell) {
                    out += where + "a new program was not listed by the next scan\n";
                    continue;
                }
                // It goes on: the exec or rename, done before the scans count,
                // and asleep again (the kernel brings another process's CPU
                // time up to date when it stops running, or at the next tick:
                // two scans right after the exec may both see the old one,
                // where the application's, a second apart, do not).
                std::ofstream(fifo) << "go\n";
                if (!test::eventually([&] {
                        return readLink(proc / "exe") == c.exe && firstLine(proc / "comm") == c.comm &&
                               processState(proc) == 'S';
                    }, 10000ms)) {
                    return where + "the child did not go on";
                }
                table.scan();
                auto after = find(table, child.pid());
                if (!after || after->executablePath != c.exe || after->comm != c.comm) {
                    out += where + "not seen by the second scan (" + (after ? after->comm : "not listed") + ")\n";
                } else if (after->startTime != before->startTime) {
                    out += where + "another start time\n";
                }
            }
        }
        return out;
    });
    EXPECT_EQ(failures, "");
}

// An ordinary user's table reads nothing more of another account's
// processes once it knows them: programs that idle or keep busy, and forked
// children that idle before running a program of their own.
TEST(ProcessScan, AnotherAccountsProcessesAreNotReadAgainOnceKnown) {
    if (!test::OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run as an ordinary account";
    constexpr int kIdle = 120, kForked = 30;
    std::vector<std::unique_ptr<test::SpawnedProcess>> others;
    for (int i = 0; i < kIdle; ++i) {
        others.push_back(std::make_unique<test::SpawnedProcess>(std::vector<std::string>{"/bin/sleep", "1000"}));
    }
    others.push_back(std::make_unique<test::SpawnedProcess>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
    std::vector<pid_t> forked;
    for (int i = 0; i < kForked; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        if (pid > 0) forked.push_back(pid);
    }
    const std::string failures = test::OtherAccountChild::report([&]() -> std::string {
        ProcessTable table("/proc", test::OtherAccountChild::kUid, false, {}, false);
        const int64_t quietest = quietestScanReads(table, 6);
        return quietest < (kIdle + kForked) / 4 ? "" : std::to_string(quietest) + " reads in the quietest round";
    });
    for (pid_t pid : forked) ::kill(pid, SIGKILL);
    for (pid_t pid : forked) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(failures, "");
}

// The launch watch, the tick and the page's refresh wake up together once a
// second: the listings of one main-loop iteration share one scan, and the
// next iteration looks again.
TEST(ProcessScan, OneScanServesEveryListingOfAMainLoopIteration) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        LinuxWorkspaceOptions options;
        options.useWindows = false;
        options.kernelProcessEvents = mode.kernelEvents;
        LinuxWorkspace workspace(options);
        workspace.runningApplications();
        const uint64_t floor = test::threadReadCallsFloor();
        struct Iteration {
            LinuxWorkspace* workspace;
            std::vector<uint64_t> reads;
        } it{&workspace, {}};
        auto list = +[](gpointer data) -> gboolean {
            auto* self = static_cast<Iteration*>(data);
            const uint64_t before = test::threadReadCalls();
            self->workspace->runningApplications();
            self->reads.push_back(test::threadReadCalls() - before);
            return G_SOURCE_REMOVE;
        };
        for (int round = 0; round < 3; ++round) {
            it.reads.clear();
            // Two sources ready at once are dispatched in one iteration.
            g_idle_add(list, &it);
            g_idle_add(list, &it);
            while (it.reads.size() < 2) g_main_context_iteration(nullptr, TRUE);
            EXPECT_EQ(it.reads[1], floor) << "the second listing of the iteration looked again";
            // Without the events a scan reads at least the task count.
            if (!mode.kernelEvents) {
                EXPECT_GT(it.reads[0], floor) << "an iteration reused the last one's scan";
            }
        }
    }
}
