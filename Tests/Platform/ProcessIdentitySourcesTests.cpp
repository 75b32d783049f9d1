// Where a process's identity comes from (its executable, the entry its
// launch environment names, its cgroup scope), listed in launch order, and
// what is read of a process kept per pid and start time across scans:
// through an exec, a fork that drops to the user, and an environment read
// that does not return.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "ProcessIdentityTesting.hpp"
#include "Support/SpawnedProcess.hpp"

using namespace hushwall;
using namespace hushwall::test;

TEST(ProcessIdentity, EachSourceOfIdentityInLaunchOrder) {
    ProcFixture f;
    const std::string alpha = fs::canonical(f.bin / "alpha").string();
    f.add({.pid = 100, .start = 500, .exe = alpha});
    f.add({.pid = 109, .start = 900, .exe = alpha});  // a second process of the same application
    f.add({.pid = 101, .start = 510, .exe = fs::canonical(f.bin / "shared").string()});  // two entries: unknown
    // The launch environment names an entry whose program this is.
    f.add({.pid = 102, .start = 300, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 102)});
    f.add({.pid = 103, .start = 310, .environ = envBlock(f.desktopFile("org.example.Env"), 999)});  // inherited
    f.add({.pid = 111, .start = 320, .environ = envBlock("/elsewhere/org.example.Env.desktop", 111)});  // not an entry
    f.add({.pid = 104, .start = 700,
           .cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                     "app-gnome-org.example.Scoped-4242.scope\n"});
    f.add({.pid = 105, .start = 800,
           .cgroup = "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
                     "app-flatpak-org.example.Flat-77.scope\n"});
    f.add({.pid = 106, .start = 400, .exe = alpha, .uid = 1001});           // another user
    f.add({.pid = 107, .start = 410, .exe = alpha, .flags = 0x00200000});  // kernel thread
    f.add({.pid = 108, .start = 420, .exe = alpha, .state = 'Z'});          // zombie
    f.add({.pid = 110, .start = 430, .exe = "/usr/bin/python3"});          // interpreter of an entry

    LinuxWorkspace ws = f.workspace();
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {102}},
                                           {"org.example.Alpha", {100, 109}},
                                           {"org.example.Scoped", {104}},
                                           {"org.example.Flat", {105}}}));
    auto apps = ws.runningApplications();
    EXPECT_EQ(apps[1].processIdentifier, 100);
    EXPECT_EQ(apps[1].bundlePath, f.desktopFile("org.example.Alpha"));
    EXPECT_EQ(apps[1].executablePath, alpha);
    EXPECT_EQ(apps[1].localizedName, "Alpha");
    EXPECT_TRUE(apps[1].isRegular);
    EXPECT_EQ(apps[1].processes[0].startTime, 500u);

    // The session user is the one named: user 1001 sees only its process.
    LinuxWorkspace other = f.workspace(1001);
    EXPECT_EQ(seen(other), (std::vector<Seen>{{"org.example.Alpha", {106}}}));
}

TEST(ProcessIdentity, CachedPerPidAndStartTime) {
    ProcFixture f;
    f.add({.pid = 200, .start = 50, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 200)});
    LinuxWorkspace ws = f.workspace();
    ASSERT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // Same process (same start time): what it said is not read again.
    f.add({.pid = 200, .start = 50, .exe = truePath()});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // The same process after an exec (same start time, new name): read afresh.
    f.add({.pid = 200, .start = 50, .exe = fs::canonical(f.bin / "alpha").string(), .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {200}}}));

    // An exec that keeps the name (a wrapper script "alpha" running the
    // program "alpha"): the new executable is read afresh.
    f.add({.pid = 200, .start = 50, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 200),
           .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // The pid now names another process: read afresh.
    f.add({.pid = 200, .start = 60, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 200), .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    fs::remove_all(f.proc / "200");
    EXPECT_TRUE(seen(ws).empty());

    // A process in uninterruptible sleep: its environment is read once it
    // wakes, not before.
    f.add({.pid = 201, .start = 70, .exe = truePath(), .state = 'D', .environ = envBlock(f.desktopFile("org.example.Env"), 201)});
    EXPECT_TRUE(seen(ws).empty());
    f.add({.pid = 201, .start = 70, .exe = truePath(), .state = 'S', .environ = envBlock(f.desktopFile("org.example.Env"), 201)});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201}}}));

    // Midway through an exec the new name shows while the environment still
    // reads empty: it is read again on a later scan.
    f.add({.pid = 202, .start = 80, .exe = truePath(), .comm = "launched"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201}}}));
    f.add({.pid = 202, .start = 80, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 202), .comm = "launched"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201, 202}}}));
}

// A child is seen between fork and exec (its parent's name and program, as
// root) and then runs as the user: seen as soon as it does, also when the
// program it runs has the same name as its parent.
TEST(ProcessIdentity, AForkedChildIsReadAgainOnceItRunsAsTheUser) {
    constexpr unsigned long forked = 4194560 | 0x40;
    struct Row {
        const char* name;
        std::string childComm;  // the name once it runs its own program
        bool execs;
    } rows[] = {
        {"exec of a program with the parent's name", "parent", true},
        {"exec of a program with another name", "alpha", true},
        {"uid dropped without an exec", "parent", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProcFixture f;
        const std::string exe = fs::canonical(f.bin / "alpha").string();
        LinuxWorkspace ws = f.workspace();
        // Just forked by a root parent running the same program.
        f.add({.pid = 400, .start = 90, .exe = exe, .uid = 0, .flags = forked, .comm = "parent"});
        EXPECT_TRUE(seen(ws).empty());
        EXPECT_TRUE(seen(ws).empty());
        // Then it runs as the user.
        f.add({.pid = 400, .start = 90, .exe = exe, .flags = row.execs ? 4194560ul : forked,
               .comm = row.childComm});
        EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {400}}}));
    }
}

TEST(ProcessIdentity, NoSignalsOnAFixtureTreeOrWithoutWindows) {
    ProcFixture f;
    f.add({.pid = 300, .start = 5, .exe = fs::canonical(f.bin / "alpha").string()});
    LinuxWorkspace ws = f.workspace();
    auto apps = ws.runningApplications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_FALSE(ws.sendSignal(apps[0], 0));
    EXPECT_FALSE(ws.hide(apps[0]));
    EXPECT_FALSE(ws.frontmostApplication());
    EXPECT_TRUE(ws.windows(apps[0]).empty());
    EXPECT_EQ(ws.urlForApplication("org.example.Alpha"), f.desktopFile("org.example.Alpha"));
    EXPECT_FALSE(ws.urlForApplication("org.example.alpha"));
}

// A read of an environment that does not return (here a FIFO nobody writes,
// as a process whose memory lock is held makes it on the real /proc) holds
// up neither the scans nor what they list by other evidence; once it
// returns, the environment counts.
TEST(ProcessIdentity, AnEnvironmentReadThatDoesNotReturnHoldsNoScanUp) {
    ProcFixture f;
    f.add({.pid = 700, .start = 700, .exe = truePath()});
    fs::remove(f.proc / "700" / "environ");
    ASSERT_EQ(::mkfifo((f.proc / "700" / "environ").c_str(), 0600), 0);
    f.add({.pid = 701, .start = 701, .exe = realOf(f.bin / "alpha")});
    LinuxWorkspace ws = f.workspace();
    // Warm-up: the first scan may wait for the read it asked for.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {701}}}));

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&] {
            volatile uint64_t x = 0;
            while (!stop) x = x + 1;
        });
    }
    constexpr int kScans = 20;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kScans; ++i) {
        ASSERT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {701}}})) << "scan " << i;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    for (auto& t : load) t.join();
    // Each scan waiting out its whole allowance would take 2 s.
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "scans waited for the read that does not return";

    // The read returns: the environment names the entry the process was started from.
    {
        std::ofstream writer(f.proc / "700" / "environ");
        writer << envBlock(f.desktopFile("org.example.Env"), 700);
    }
    EXPECT_TRUE(test::eventually([&] {
        return seen(ws) == std::vector<Seen>{{"org.example.Env", {700}}, {"org.example.Alpha", {701}}};
    }));
}
