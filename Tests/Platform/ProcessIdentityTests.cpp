#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

TEST(ProcFiles, StatLines) {
    auto st = proc::parseStat("42 (odd) name)) R 7 42 42 0 -1 4194560 0 0 0 0 5 6 0 0 20 0 1 0 123456 0 0\n");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 42);
    EXPECT_EQ(st->comm, "odd) name)");
    EXPECT_EQ(st->state, 'R');
    EXPECT_EQ(st->ppid, 7);
    EXPECT_EQ(st->flags, 4194560u);
    EXPECT_EQ(st->startTime, 123456u);
    for (const char* bad : {"", "42 odd R 1", "42 (x) R 1 2 3", "x (y) R 7 42 42 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1"}) {
        EXPECT_FALSE(proc::parseStat(bad)) << bad;
    }
}

TEST(ProcFiles, StatusUids) {
    auto uids = proc::parseStatusUids("Name:\tx\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1000\nGid:\t0\t0\t0\t0\n");
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->real, 1000u);
    EXPECT_EQ(uids->effective, 1001u);
    EXPECT_EQ(uids->saved, 1002u);
    EXPECT_FALSE(proc::parseStatusUids("Name:\tx\n"));
    EXPECT_FALSE(proc::parseStatusUids("Uid:\t1000\n"));
}

TEST(ProcFiles, LaunchedDesktopFileNeedsItsOwnPid) {
    using namespace std::string_literals;
    const std::string env = "A=1\0GIO_LAUNCHED_DESKTOP_FILE=/x/a.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=77\0"s;
    EXPECT_EQ(proc::launchedDesktopFile(env, 77), "/x/a.desktop");
    EXPECT_FALSE(proc::launchedDesktopFile(env, 78));  // inherited from the launched parent
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/x/a.desktop\0"s, 77));
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE_PID=77\0GIO_LAUNCHED_DESKTOP_FILE=\0"s, 77));
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/a\0GIO_LAUNCHED_DESKTOP_FILE_PID=77x\0"s, 77));
}

TEST(ProcFiles, CgroupApplicationIds) {
    struct Row {
        const char* text;
        std::vector<std::string> ids;
    };
    const Row rows[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Calculator-4242.scope\n",
         {"org.gnome.Calculator", "gnome-org.gnome.Calculator"}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
         "app-org.gnome.Terminal@abc.service\n",
         {"org.gnome.Terminal"}},
        {"1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-flatpak-org.mozilla.firefox-77.scope\n12:cpu:/app-ignored-x-1.scope\n",
         {"org.mozilla.firefox", "flatpak-org.mozilla.firefox"}},
        {"0::/app.slice/app-my\\x2dtool-5.scope\n", {"my-tool"}},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", {}},
        {"0::/app.slice/app-.scope\n0::/app.slice/app-x.timer\n", {}},
        {"", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(proc::cgroupApplicationIDs(row.text), row.ids) << row.text;
}

namespace {

// A /proc tree of invented processes, with desktop entries for them.
struct ProcFixture {
    test::TempDir dir;
    fs::path proc = dir.path() / "proc";
    fs::path apps = dir.path() / "applications";
    fs::path bin = dir.path() / "bin";

    ProcFixture() {
        fs::create_directories(proc);
        fs::create_directories(apps);
        fs::create_directories(bin);
        for (const char* program : {"alpha", "shared", "other"}) {
            std::ofstream(bin / program) << "#!/bin/true\n";
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        entry("org.example.Alpha", "Alpha", (bin / "alpha").string());
        entry("org.example.Shared1", "S1", (bin / "shared").string());
        entry("org.example.Shared2", "S2", (bin / "shared").string());
        entry("org.example.Env", "Env", "/bin/true --env");
        entry("org.example.Scoped", "Scoped", "/bin/true --scoped");
        entry("org.example.Flat", "Flat", "/bin/true --flat");
        entry("org.example.Py", "Py", "python3 /opt/py.py");
    }

    void entry(const std::string& id, const std::string& name, const std::string& exec) {
        std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << name
                                                << "\nExec=" << exec << "\n";
    }
    std::string desktopFile(const std::string& id) const { return (apps / (id + ".desktop")).string(); }

    struct Process {
        int pid;
        uint64_t start;
        std::string exe{};  // empty: none
        uid_t uid = 1000;
        char state = 'S';
        unsigned long flags = 4194560;
        std::string environ{};
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::string comm = "x";
    };

    void add(const Process& p) {
        fs::path d = proc / std::to_string(p.pid);
        fs::create_directories(d);
        std::ofstream(d / "stat") << p.pid << " (" << p.comm << ") " << p.state << " 1 " << p.pid << " " << p.pid << " 0 -1 "
                                  << p.flags << " 0 0 0 0 0 0 0 0 20 0 1 0 " << p.start << " 0 0\n";
        std::ofstream(d / "status") << "Name:\tx\nUid:\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\t" << p.uid
                                    << "\n";
        std::ofstream(d / "environ") << p.environ;
        std::ofstream(d / "cgroup") << p.cgroup;
        fs::remove(d / "exe");
        if (!p.exe.empty()) fs::create_symlink(p.exe, d / "exe");
    }

    LinuxWorkspace workspace(uid_t user = 1000) const {
        LinuxWorkspaceOptions options;
        options.sessionUser = user;
        options.procRoot = proc;
        options.applicationDirectories = {apps};
        options.useWindows = false;
        return LinuxWorkspace(options);
    }
};

std::string envBlock(const std::string& file, int pid) {
    std::string out = "HOME=/home/u";
    out += '\0';
    out += "GIO_LAUNCHED_DESKTOP_FILE=" + file;
    out += '\0';
    out += "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid);
    out += '\0';
    return out;
}

struct Seen {
    std::string id;
    std::vector<int> pids;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(LinuxWorkspace& ws) {
    std::vector<Seen> out;
    for (const auto& app : ws.runningApplications()) {
        Seen s{app.bundleIdentifier.value_or("?"), {}};
        for (const auto& h : app.processes) s.pids.push_back(h.pid);
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(ProcessIdentity, EachSourceOfIdentityInLaunchOrder) {
    ProcFixture f;
    const std::string alpha = fs::canonical(f.bin / "alpha").string();
    f.add({.pid = 100, .start = 500, .exe = alpha});
    f.add({.pid = 109, .start = 900, .exe = alpha});  // a second process of the same application
    f.add({.pid = 101, .start = 510, .exe = fs::canonical(f.bin / "shared").string()});  // two entries: unknown
    f.add({.pid = 102, .start = 300, .exe = fs::canonical(f.bin / "other").string(),
           .environ = envBlock(f.desktopFile("org.example.Env"), 102)});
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
    f.add({.pid = 200, .start = 50, .environ = envBlock(f.desktopFile("org.example.Env"), 200)});
    LinuxWorkspace ws = f.workspace();
    ASSERT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // Same process (same start time): what it said is not read again.
    f.add({.pid = 200, .start = 50});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // The same process after an exec (same start time, new name): read afresh.
    f.add({.pid = 200, .start = 50, .exe = fs::canonical(f.bin / "alpha").string(), .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {200}}}));

    // The pid now names another process: read afresh.
    f.add({.pid = 200, .start = 60, .environ = envBlock(f.desktopFile("org.example.Env"), 200), .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    fs::remove_all(f.proc / "200");
    EXPECT_TRUE(seen(ws).empty());

    // A process in uninterruptible sleep: its environment is read once it
    // wakes, not before.
    f.add({.pid = 201, .start = 70, .state = 'D', .environ = envBlock(f.desktopFile("org.example.Env"), 201)});
    EXPECT_TRUE(seen(ws).empty());
    f.add({.pid = 201, .start = 70, .state = 'S', .environ = envBlock(f.desktopFile("org.example.Env"), 201)});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201}}}));

    // Midway through an exec the new name shows while the environment still
    // reads empty: it is read again on a later scan.
    f.add({.pid = 202, .start = 80, .comm = "launched"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201}}}));
    f.add({.pid = 202, .start = 80, .environ = envBlock(f.desktopFile("org.example.Env"), 202), .comm = "launched"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201, 202}}}));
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
