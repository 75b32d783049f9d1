/*
 * Runs the readers of /proc text, the process table, the identity claims and the workspace against
 * process trees written to a temporary directory, so that results depend on files the test
 * controls. A test writes desktop entries and processes, scans, and compares the applications
 * found with those expected; to act out an exec, a pid reuse or an exit it rewrites or removes a
 * process's directory between two scans of the same workspace. Text readers are tested first, on
 * literal strings. Windows come from an in-memory source that the test fills and that records what
 * it was asked to do.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Desktop/IdentityClaims.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

// The name in a stat line stands in parentheses and may itself hold parentheses and spaces, so it
// has to end at the last closing one: "(odd) name))" gives "odd) name)". Ending at the first would
// shift every later field. The start time is the 22nd field, here 123456.
TEST(ProcFiles, StatLines) {
    auto st = proc::parseStat("42 (odd) name)) R 7 42 42 0 -1 4194560 0 0 0 0 5 6 0 0 20 0 1 0 123456 0 0\n");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 42);
    EXPECT_EQ(st->comm, "odd) name)");
    EXPECT_EQ(st->state, 'R');
    EXPECT_EQ(st->ppid, 7);
    EXPECT_EQ(st->flags, 4194560u);
    EXPECT_EQ(st->startTime, 123456u);
    // Empty text, a name without parentheses, a line that ends before the start time, and a full
    // line whose pid is no number. The last has all its fields, so the pid alone is what gets it
    // refused.
    for (const char* bad : {"", "42 odd R 1", "42 (x) R 1 2 3", "x (y) R 7 42 42 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1"}) {
        EXPECT_FALSE(proc::parseStat(bad)) << bad;
    }
}

// The Uid line holds the real, effective, saved and filesystem ids in that order. Different values
// in the first three columns would show up a mix-up between them, and the zeros of the Gid line
// would show a read of the wrong line. A line with one id is refused as a whole rather than filled
// in.
TEST(ProcFiles, StatusUids) {
    auto uids = proc::parseStatusUids("Name:\tx\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1000\nGid:\t0\t0\t0\t0\n");
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->real, 1000u);
    EXPECT_EQ(uids->effective, 1001u);
    EXPECT_EQ(uids->saved, 1002u);
    EXPECT_FALSE(proc::parseStatusUids("Name:\tx\n"));
    EXPECT_FALSE(proc::parseStatusUids("Uid:\t1000\n"));
}

// The two variables count as a pair: the file is believed when the pid beside it is the very
// process being read. Children inherit both, so without the pid check a program started from a
// launched application would pass for that application.
TEST(ProcFiles, LaunchedDesktopFileNeedsItsOwnPid) {
    using namespace std::string_literals;
    // The s suffix makes a std::string of the full length. A plain literal would be cut at its
    // first NUL when converted, leaving just "A=1".
    const std::string env = "A=1\0GIO_LAUNCHED_DESKTOP_FILE=/x/a.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=77\0"s;
    EXPECT_EQ(proc::launchedDesktopFile(env, 77), "/x/a.desktop");
    EXPECT_FALSE(proc::launchedDesktopFile(env, 78));  // inherited from the launched parent
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/x/a.desktop\0"s, 77));
    // The pid matches and comes first here, yet an empty file name is no claim. In the next line
    // "77x" is refused because the whole value has to be the number, not just its beginning.
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE_PID=77\0GIO_LAUNCHED_DESKTOP_FILE=\0"s, 77));
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/a\0GIO_LAUNCHED_DESKTOP_FILE_PID=77x\0"s, 77));
}

// One unit name can give two candidates, since a launcher prefix can't be told from the start of
// an id. "app-gnome-org.gnome.Calculator-4242.scope" loses "app-", the suffix and the number, then
// yields the id without "gnome-" first and the id with it second. The order is part of what is
// compared.
TEST(ProcFiles, CgroupApplicationIds) {
    struct Row {
        const char* text;
        std::vector<std::string> ids;
    };
    // An escaped hyphen, written \x2d by systemd, belongs to the id and doesn't part a launcher
    // from it, so "my\x2dtool" gives the single candidate "my-tool". The line of the cpu
    // controller adds nothing beside the systemd one, and a nameless scope, a timer or a login
    // session scope gives no candidate.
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
    // Has to stay the first member: the three paths below are built from it by their initialisers,
    // and members are initialised in the order they are declared.
    test::TempDir dir;
    fs::path proc = dir.path() / "proc";
    fs::path apps = dir.path() / "applications";
    fs::path bin = dir.path() / "bin";

    ProcFixture() {
        fs::create_directories(proc);
        // Puts our own process and the "self" link in place, since a scan works out from them
        // which other processes are ours. With the link gone nothing is listed, as the desktop
        // session test checks.
        addSelf();
        fs::create_directories(apps);
        fs::create_directories(bin);
        // The ELF magic is split into two literals because a hex escape takes in every hex digit
        // that follows: written as one, the E of ELF would become part of the escape.
        for (const char* program : {"alpha", "shared", "other"}) {
            // A program, not a script; each its own (equal bytes would make copies).
            std::ofstream(bin / program) << "\x7f" "ELF " << program;
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        // Alpha is the one entry for its program, so the executable alone identifies it. The two
        // Shared entries run the same program, which makes that executable ambiguous.
        entry("org.example.Alpha", "Alpha", (bin / "alpha").string());
        entry("org.example.Shared1", "S1", (bin / "shared").string());
        entry("org.example.Shared2", "S2", (bin / "shared").string());
        // Env, Scoped and Flat all run /bin/true, so that executable can't tell which of them a
        // process is. A test that expects one of these ids thereby proves that the launch
        // environment or the cgroup was used.
        entry("org.example.Env", "Env", "/bin/true --env");
        entry("org.example.Scoped", "Scoped", "/bin/true --scoped");
        entry("org.example.Flat", "Flat", "/bin/true --flat");
        entry("org.example.Py", "Py", "python3 /opt/py.py");
    }

    // The values go into the file as they are, so an exec text with a line break in it adds
    // further keys: the window class test passes a StartupWMClass this way. Writing the same id
    // again replaces the entry.
    void entry(const std::string& id, const std::string& name, const std::string& exec) {
        std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << name
                                                << "\nExec=" << exec << "\n";
    }
    std::string desktopFile(const std::string& id) const { return (apps / (id + ".desktop")).string(); }

    // The defaults describe an ordinary sleeping process of user 1000 that says nothing about its
    // application: no executable, an empty environment and a login session's scope. A test sets
    // what it is about. Designated initialisers must name the members in the order declared here.
    struct Process {
        int pid;
        // Together with the pid this tells one process from another: the same pid with another
        // start time is a new process, and the same pair with another name or executable is the
        // old one after an exec.
        uint64_t start;
        std::string exe{};  // empty: none
        uid_t uid = 1000;
        char state = 'S';
        unsigned long flags = 4194560;
        std::string environ{};
        // Names no application, as the cgroup test above shows for this very line, so a process
        // that keeps the default is identified by other evidence or not at all.
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::string comm = "x";
        // Being a child of init proves nothing about whose process it is, so the default adds no
        // evidence of descent.
        int ppid = 1;
        std::optional<int> sid{};        // none: its own pid
        std::string sessionid = "2";     // the audit login session; empty: no file
    };

    // Calling this again for a pid rewrites the process in place, which is how the tests act out
    // an exec or a change of user. The files written here are replaced; others a test put in the
    // directory, such as cmdline or root/.flatpak-info, stay as they were.
    void add(const Process& p) {
        fs::path d = proc / std::to_string(p.pid);
        fs::create_directories(d);
        // The columns must line up with the kernel's: pid, name, state, parent, group, session,
        // two terminal fields and the flags make nine, then twelve fillers follow, so that the
        // start time lands in the 22nd. Adding or dropping a filler would have another number read
        // as the start time.
        std::ofstream(d / "stat") << p.pid << " (" << p.comm << ") " << p.state << " " << p.ppid << " " << p.pid << " "
                                  << (p.sid ? *p.sid : p.pid) << " 0 -1 " << p.flags << " 0 0 0 0 0 0 0 0 20 0 1 0 "
                                  << p.start << " 0 0\n";
        // All four ids are the same, so the fixture doesn't cover a process whose real and
        // effective user differ.
        std::ofstream(d / "status") << "Name:\tx\nUid:\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\t" << p.uid
                                    << "\n";
        std::ofstream(d / "environ") << p.environ;
        std::ofstream(d / "cgroup") << p.cgroup;
        // Removed first so that a process rewritten with an empty sessionid ends up with no file.
        // addSelf("") depends on this, because the constructor has already written session 2 for
        // pid 50.
        fs::remove(d / "sessionid");
        if (!p.sessionid.empty()) std::ofstream(d / "sessionid") << p.sessionid;
        // create_symlink throws when the link exists, so the old one has to go before a process is
        // written again. With an empty exe the link stays away, like that of a process whose
        // executable can't be read.
        fs::remove(d / "exe");
        if (!p.exe.empty()) fs::create_symlink(p.exe, d / "exe");
    }

    // Our own process: pid 50, its own session leader, in audit session 2
    // unless told otherwise.
    void addSelf(std::string sessionid = "2", std::optional<int> sid = {}) {
        // Given no executable, our own process names no application and so doesn't turn up among
        // the expected ones. Without a sid it leads session 50; the container test passes 0 or 1
        // to put it in a session led by another process.
        add({.pid = 50, .start = 1, .sid = sid, .sessionid = sessionid});
        // The constructor has made this link already, and creating it a second time would throw.
        fs::remove(proc / "self");
        fs::create_directory_symlink("50", proc / "self");
    }

    // The options of a workspace over this tree; workspace() makes one without windows.
    LinuxWorkspaceOptions options(uid_t user = 1000, std::optional<bool> asRoot = false) const {
        LinuxWorkspaceOptions options;
        options.sessionUser = user;
        // Given a definite value, as the user is, so that a test states whether it scans as root
        // and can check both cases in one run.
        options.runsAsRoot = asRoot;
        options.procRoot = proc;
        options.applicationDirectories = {apps};
        return options;
    }
    // Turning windows off keeps the desktop of the machine that runs the test out of the result,
    // leaving the files of the tree as evidence.
    LinuxWorkspace workspace(uid_t user = 1000, std::optional<bool> asRoot = false) const {
        LinuxWorkspaceOptions without = options(user, asRoot);
        without.useWindows = false;
        return LinuxWorkspace(without);
    }
};

// Resolves links in the path, as the kernel does for a real exe link: on many systems /bin is
// itself a link to /usr/bin. It throws where /bin/true does not exist.
std::string truePath() { return fs::canonical("/bin/true").string(); }

// The claims judged in one scan of a fixture's tree by its session user.
struct ScannedClaims {
    // The map points at elements of the processes member, and the claims are built over the map
    // and the index. The object therefore has to stay where it is, with its process list
    // unchanged, for as long as the claims are in use.
    explicit ScannedClaims(const ProcFixture& f)
        : index(DesktopEntryIndex::load(std::vector<fs::path>{f.apps})),
          processes(ProcessTable(f.proc, 1000, false).scan()), byPid(pidsOf(processes)), claims(*index, f.proc, byPid) {}
    // Takes the list by reference and stores addresses of its elements, so it must be given the
    // member and not a temporary list.
    static std::unordered_map<pid_t, const ProcessTable::Process*> pidsOf(
        const std::vector<ProcessTable::Process>& processes) {
        std::unordered_map<pid_t, const ProcessTable::Process*> byPid;
        for (const auto& p : processes) byPid.emplace(p.pid, &p);
        return byPid;
    }
    // These four must keep this order. Members are initialised as declared, whatever the
    // constructor's list says, and each of the last two is built from ones above it.
    std::shared_ptr<const DesktopEntryIndex> index;
    std::vector<ProcessTable::Process> processes;
    std::unordered_map<pid_t, const ProcessTable::Process*> byPid;
    IdentityClaims claims;
};

// Builds the environment GIO gives a program it starts. A pid other than the process's own makes
// it the inherited case. The separators are added as characters, because appending the literal
// "\0" would append an empty string and run the variables together.
std::string envBlock(const std::string& file, int pid) {
    std::string out = "HOME=/home/u";
    out += '\0';
    out += "GIO_LAUNCHED_DESKTOP_FILE=" + file;
    out += '\0';
    out += "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid);
    out += '\0';
    return out;
}

// Comparison includes the order of the pids, and a vector of these also the order of the
// applications, so the tests check the launch order without saying so each time.
struct Seen {
    std::string id;
    std::vector<int> pids;
    bool operator==(const Seen&) const = default;
    // Found by googletest through the argument's type, so a failed comparison prints ids and pids
    // instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
        out << s.id << " {";
        for (int p : s.pids) out << " " << p;
        return out << " }";
    }
};

// Asks the workspace for its applications once per call, so two calls in a row are two scans, with
// whatever the workspace remembers between them. The tests of caching depend on that.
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

// Gives one process to each kind of evidence and one to each reason for leaving a process out.
// Processes meant to be known by their scope have no executable, so nothing else could have named
// them.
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
    // Applications are ordered by their earliest process: 300 for Env, 500 for Alpha, 700 for
    // Scoped, 800 for Flat. Process 109 started last of all, at 900, but joins its application at
    // the second place. By pid alone Alpha would have come first.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {102}},
                                           {"org.example.Alpha", {100, 109}},
                                           {"org.example.Scoped", {104}},
                                           {"org.example.Flat", {105}}}));
    auto apps = ws.runningApplications();
    // Alpha stands second in launch order, hence the index. Of its two processes the one started
    // first, 100, represents the application.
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

// Rewrites the same pid step by step with the same workspace, changing a little each time, to pin
// down which changes make remembered facts stale. The steps depend on one another: each starts
// from what the scan before it has stored.
TEST(ProcessIdentity, CachedPerPidAndStartTime) {
    ProcFixture f;
    f.add({.pid = 200, .start = 50, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 200)});
    LinuxWorkspace ws = f.workspace();
    ASSERT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // Same process (same start time): what it said is not read again.
    f.add({.pid = 200, .start = 50, .exe = truePath()});
    // The environment file is empty by now, so the id can only come from what the first scan kept.
    // Name, executable and start time are unchanged.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // The same process after an exec (same start time, new name): read afresh.
    f.add({.pid = 200, .start = 50, .exe = fs::canonical(f.bin / "alpha").string(), .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {200}}}));

    // An exec that keeps the name (a wrapper script "alpha" running the
    // program "alpha"): the new executable is read afresh.
    f.add({.pid = 200, .start = 50, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 200),
           .comm = "alpha"});
    // Name and start time are as in the step before and the executable differs, so the executable
    // has to be part of what is compared. Otherwise the process would still be listed as Alpha.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    // The pid now names another process: read afresh.
    f.add({.pid = 200, .start = 60, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 200), .comm = "alpha"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {200}}}));

    fs::remove_all(f.proc / "200");
    // What was kept for a pid must not keep the application listed once its directory is gone.
    EXPECT_TRUE(seen(ws).empty());

    // A process in uninterruptible sleep: its environment is read once it
    // wakes, not before.
    f.add({.pid = 201, .start = 70, .exe = truePath(), .state = 'D', .environ = envBlock(f.desktopFile("org.example.Env"), 201)});
    // The environment already names the entry here, so an empty list shows it was not used. The
    // state is what changes before the next scan, and the process then counts without a new start
    // time or name.
    EXPECT_TRUE(seen(ws).empty());
    f.add({.pid = 201, .start = 70, .exe = truePath(), .state = 'S', .environ = envBlock(f.desktopFile("org.example.Env"), 201)});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201}}}));

    // Midway through an exec the new name shows while the environment still
    // reads empty: it is read again on a later scan.
    f.add({.pid = 202, .start = 80, .exe = truePath(), .comm = "launched"});
    // An empty environment must not be kept as the final answer. This differs from process 200
    // above, whose environment had been read with contents before it was emptied, and whose answer
    // was kept.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201}}}));
    f.add({.pid = 202, .start = 80, .exe = truePath(), .environ = envBlock(f.desktopFile("org.example.Env"), 202), .comm = "launched"});
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Env", {201, 202}}}));
}

// A child is seen between fork and exec (its parent's name and program, as
// root) and then runs as the user: seen as soon as it does, also when the
// program it runs has the same name as its parent.
TEST(ProcessIdentity, AForkedChildIsReadAgainOnceItRunsAsTheUser) {
    // The added bit marks a process that has forked and not yet run an exec. The rows that exec
    // write the flags without it, and the row that merely changes user keeps it.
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
    // A new fixture and workspace for each row, so nothing remembered of pid 400 carries over from
    // one row to the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProcFixture f;
        const std::string exe = fs::canonical(f.bin / "alpha").string();
        LinuxWorkspace ws = f.workspace();
        // Just forked by a root parent running the same program.
        f.add({.pid = 400, .start = 90, .exe = exe, .uid = 0, .flags = forked, .comm = "parent"});
        // Process 400 belongs to root and is not the session user's. Scanning twice gives a stored
        // refusal the chance to take hold before the change; it must not outlast it.
        EXPECT_TRUE(seen(ws).empty());
        EXPECT_TRUE(seen(ws).empty());
        // Then it runs as the user.
        f.add({.pid = 400, .start = 90, .exe = exe, .flags = row.execs ? 4194560ul : forked,
               .comm = row.childComm});
        // In the last row nothing but the user id has changed: start time, name, flags and
        // executable are all as they were. The owner therefore has to be looked at anew, or the
        // child would never be listed.
        EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {400}}}));
    }
}

// The pids of a fixture are invented, and on the machine that runs the test pid 300 may be some
// unrelated process. Signals are therefore refused over such a tree, even signal 0, which merely
// asks whether a process exists.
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
    // Looking up an entry works without windows. The id has to match exactly here, whereas the app
    // id of a window may differ in case, as a later test shows.
    EXPECT_EQ(ws.urlForApplication("org.example.Alpha"), f.desktopFile("org.example.Alpha"));
    EXPECT_FALSE(ws.urlForApplication("org.example.alpha"));
}

namespace {

// Resolves links, so that the path equals the one a real exe link would give even when the
// temporary directory is reached through a link. The file has to exist.
std::string realOf(const fs::path& p) { return fs::canonical(p).string(); }

// A program of its own (no other has its bytes), or a script.
void program(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    // The path is part of the bytes, which keeps any two programs made without a text from being
    // equal. A given text is written unchanged, and the callers pass scripts that begin with an
    // interpreter line.
    std::ofstream(path) << (text.empty() ? "\x7f" "ELF " + path.string() : text);
    fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

// Each process names an entry in its launch environment, and each row says what that is worth
// against its executable. An executable with an entry of its own wins; a claim to an entry that
// runs another plain program is dropped; a claim to an entry whose launcher or script hides the
// real program can stand.
TEST(ProcessIdentity, WhatAProgramSaysOfItselfCountsOnlyWhenItsExecutableAgrees) {
    ProcFixture f;
    program(f.bin / "term");
    program(f.bin / "unlisted");
    program(f.bin / "wrapper", "#!/bin/sh\nexec /opt/real/program \"$@\"\n");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    program(f.dir.path() / "lib/chromium/chromium");
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("org.example.Wrapped", "Wrapped", (f.bin / "wrapper").string() + " --flag");
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    // The machine's real interpreter: the test needs python3 at this path and throws here without
    // it.
    const std::string python = realOf("/usr/bin/python3");
    struct Row {
        std::string exe;
        std::string claimed;   // the entry named by the launch environment
        std::string expected;  // "": not listed
        bool browser = false;
    };
    const Row rows[] = {
        // The claim agrees with the executable.
        {realOf(f.bin / "alpha"), "org.example.Alpha", "org.example.Alpha"},
        // The executable has an entry of its own: it decides.
        {realOf(f.bin / "term"), "org.example.Alpha", "org.example.Term"},
        {realOf(f.bin / "term"), "org.example.Wrapped", "org.example.Term"},
        {realOf(f.bin / "term"), "chromium", "org.example.Term"},
        // A program without an entry cannot take another program's entry.
        {realOf(f.bin / "unlisted"), "org.example.Alpha", ""},
        // Launchers and wrapper scripts hide the real program.
        {python, "org.example.Py", "org.example.Py"},
        {realOf(f.bin / "unlisted"), "org.example.Wrapped", "org.example.Wrapped"},
        {realOf(f.dir.path() / "lib/chromium/chromium"), "chromium", "chromium", true},
        // An interpreter never passes for a browser.
        {python, "chromium", ""},
    };
    // Pid and start time rise together, so every row is a process of its own. The environment is
    // made with the same pid, which makes the claim the process's own and not an inherited one.
    int pid = 1000;
    std::vector<std::pair<int, const Row*>> added;
    for (const auto& row : rows) {
        f.add({.pid = pid, .start = static_cast<uint64_t>(pid), .exe = row.exe,
               .environ = envBlock(f.desktopFile(row.claimed), pid)});
        added.emplace_back(pid++, &row);
    }
    LinuxWorkspace ws = f.workspace();
    auto apps = ws.runningApplications();
    for (const auto& [p, row] : added) {
        // Looks for the application that holds the pid, not for the claimed id, so a process
        // listed under a wrong entry is found and reported with the name it got.
        const RunningApplication* found = nullptr;
        for (const auto& app : apps) {
            for (const auto& h : app.processes) {
                if (h.pid == p) found = &app;
            }
        }
        const std::string context = row->exe + " claiming " + row->claimed;
        if (row->expected.empty()) {
            // The message goes through a pointer that is null when the check holds. That works
            // because the streamed part is evaluated just when the expectation fails, and then an
            // application was found.
            EXPECT_FALSE(found) << context << " listed as " << found->bundleIdentifier.value_or("?");
            continue;
        }
        ASSERT_TRUE(found) << context;
        EXPECT_EQ(found->bundleIdentifier, row->expected) << context;
        EXPECT_EQ(found->isBrowser, row->browser) << context;
    }
}

// Everything here but 410 and 420 sits in the terminal's scope, so the scope pulls towards the
// terminal and other evidence has to outweigh it. A browser's program does, and so do a place in
// its directory and, for a process whose executable can't be read, a browser as parent.
TEST(ProcessIdentity, BrowserProcessesByProgramDescentAndWebApp) {
    ProcFixture f;
    program(f.bin / "term");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    const fs::path firefox = f.dir.path() / "lib/firefox/firefox";
    const fs::path chromium = f.dir.path() / "lib/chromium/chromium";
    program(firefox);
    program(f.dir.path() / "lib/firefox/crashhelper");
    program(chromium);
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("firefox-esr", "Firefox", firefox.string() + " %u");
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    // Web apps, as browsers write them: they run the browser's program.
    f.entry("chrome-abcdef-Default", "Mail", (f.bin / "chromium").string() + " --app-id=abcdef");
    f.entry("firefox-kiosk", "Kiosk", firefox.string() + " --kiosk https://example.com");
    const std::string termScope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-gnome-org.example.Term-9.scope\n";
    f.add({.pid = 400, .start = 400, .exe = realOf(f.bin / "term"), .cgroup = termScope});
    // Started from the terminal: in its scope.
    f.add({.pid = 401, .start = 401, .exe = realOf(firefox), .cgroup = termScope, .ppid = 400});
    f.add({.pid = 402, .start = 402, .cgroup = termScope, .ppid = 401});  // sandboxed: no readable executable
    f.add({.pid = 403, .start = 403, .exe = realOf(f.dir.path() / "lib/firefox/crashhelper"), .cgroup = termScope,
           .ppid = 401});
    // Something the browser opened is not the browser.
    f.add({.pid = 404, .start = 404, .exe = realOf(f.bin / "alpha"), .cgroup = termScope, .ppid = 401});
    f.add({.pid = 405, .start = 405, .exe = realOf(f.bin / "other"), .cgroup = termScope, .ppid = 401});
    // Launched from the web app's entry: the browser.
    f.add({.pid = 410, .start = 410, .exe = realOf(chromium),
           .environ = envBlock(f.desktopFile("chrome-abcdef-Default"), 410), .ppid = 400});
    f.add({.pid = 411, .start = 411, .cgroup = termScope, .ppid = 410});
    // The kiosk web app's program is the browser's own.
    f.add({.pid = 420, .start = 420, .exe = realOf(firefox), .environ = envBlock(f.desktopFile("firefox-kiosk"), 420)});

    LinuxWorkspace ws = f.workspace();
    // 401 is known by its program, 402 by its parent, 403 by its directory and 420 by the web
    // app's entry. 404 and 405 are children of the browser with readable programs of their own, so
    // they stay with the terminal; for 404 the scope even outweighs the entry that Alpha has for
    // its program.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Term", {400, 404, 405}},
                                           {"firefox-esr", {401, 402, 403, 420}},
                                           {"chromium", {410, 411}}}));
    for (const auto& app : ws.runningApplications()) {
        EXPECT_EQ(app.isBrowser, app.bundleIdentifier == "firefox-esr" || app.bundleIdentifier == "chromium")
            << *app.bundleIdentifier;
    }
    // The web apps have no running application of their own to act on.
    EXPECT_TRUE(ws.runningApplications("chrome-abcdef-Default").empty());
    EXPECT_TRUE(ws.runningApplications("firefox-kiosk").empty());
    auto index = ws.desktopEntries();
    // Each web app entry records the browser whose program it runs; for Chromium that is known
    // through the wrapper script both entries share. An ordinary application has no such id.
    EXPECT_EQ(index->entryWithID("chrome-abcdef-Default")->browserID, "chromium");
    EXPECT_EQ(index->entryWithID("firefox-kiosk")->browserID, "firefox-esr");
    EXPECT_FALSE(index->entryWithID("org.example.Term")->browserID);
}

// Every process runs the same program, so the rows differ just in whether they belong to our
// session. An audit session equal to ours settles it and a different one rules the process out;
// without one, descent, the session id or the user manager's cgroup can speak for it.
TEST(ProcessIdentity, OnlyTheProcessesOfOurDesktopSession) {
    // The scope names Alpha, which is also the application of the executable given below, so a
    // listed process falls under that id whichever evidence is used.
    const std::string userManager = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                    "app-gnome-org.example.Alpha-3.scope\n";
    const std::string systemService = "0::/system.slice/example.service\n";
    struct Row {
        ProcFixture::Process process;
        bool listed;        // as the user, in audit session 2
        bool listedAsRoot;  // the same, as root
        bool listedWithoutLogin;  // when we have no audit login session
    };
    std::vector<Row> rows = {
        {{.pid = 500, .start = 500}, true, true, false},                              // our login session
        {{.pid = 501, .start = 501, .sessionid = "3"}, false, false, false},          // another login session
        {{.pid = 502, .start = 502, .ppid = 50, .sessionid = ""}, true, true, true},  // our child
        {{.pid = 503, .start = 503, .ppid = 502, .sessionid = ""}, true, true, true},  // its child
        {{.pid = 504, .start = 504, .sid = 50, .sessionid = ""}, true, true, true},   // our session, reparented
        {{.pid = 505, .start = 505, .cgroup = userManager, .sessionid = ""}, true, false, true},
        {{.pid = 506, .start = 506, .cgroup = systemService, .sessionid = ""}, false, false, false},
        {{.pid = 507, .start = 507, .cgroup = userManager, .sessionid = "3"}, false, false, false},
    };
    // Runs the table in four ways: with and without an audit login session of our own, each as the
    // user and as root.
    for (bool withLogin : {true, false}) {
        for (bool asRoot : {false, true}) {
            ProcFixture f;
            f.addSelf(withLogin ? "2" : "");
            std::vector<int> expected;
            // A copy, because the executable depends on the fixture of this pass while the rows
            // serve all four passes.
            for (auto row : rows) {
                row.process.exe = realOf(f.bin / "alpha");
                f.add(row.process);
                // Without a login session the row's third answer holds, save that a scan as root
                // doesn't accept the user manager's cgroup as evidence. So process 505 is expected
                // without a login when we run as the user, and not when we run as root.
                const bool listed = withLogin ? (asRoot ? row.listedAsRoot : row.listed)
                                              : row.listedWithoutLogin && !(asRoot && row.process.cgroup == userManager);
                if (listed) expected.push_back(row.process.pid);
            }
            LinuxWorkspace ws = f.workspace(1000, asRoot);
            std::vector<Seen> want;
            // An application with no process is not listed at all, so an empty expectation must be
            // an empty list and not an entry with no pids.
            if (!expected.empty()) want.push_back({"org.example.Alpha", expected});
            EXPECT_EQ(seen(ws), want) << "login " << withLogin << " root " << asRoot;
        }
    }
    // Without a readable process of our own nothing is ours.
    ProcFixture f;
    // The directory of pid 50 stays; what goes is the link that tells which process is ours.
    fs::remove(f.proc / "self");
    f.add({.pid = 500, .start = 500, .exe = realOf(f.bin / "alpha")});
    LinuxWorkspace ws = f.workspace();
    EXPECT_TRUE(seen(ws).empty());
}

// In a container our session may be led from outside our pid namespace
// (session 0) or by its init (session 1): its other members are ours.
TEST(ProcessIdentity, ASessionWithoutALeaderOfOursIsOurs) {
    for (int ours : {0, 1}) {
        struct Row {
            ProcFixture::Process process;
            bool listed;
        };
        // The two numbers trade places: session 0 is ours in the first pass and foreign in the
        // second. Treating either number as ours by itself would fail one of the passes.
        const int other = 1 - ours;
        std::vector<Row> rows = {
            {{.pid = 510, .start = 510, .sid = ours, .sessionid = ""}, true},              // our session
            {{.pid = 511, .start = 511, .sessionid = ""}, false},                          // a session of its own
            {{.pid = 512, .start = 512, .ppid = 50, .sessionid = ""}, true},               // our child
            {{.pid = 513, .start = 513, .sid = other, .sessionid = ""}, false},            // the other one
            {{.pid = 514, .start = 514, .uid = 1001, .sid = ours, .sessionid = ""}, false},  // another user
        };
        for (bool asRoot : {false, true}) {
            ProcFixture f;
            // No audit session for us or for the rows, so the session id and descent have to
            // decide. 511 leads a session of its own and is left out; 512 does too, but is our
            // child.
            f.addSelf("", ours);
            std::vector<int> expected;
            for (auto row : rows) {
                row.process.exe = realOf(f.bin / "alpha");
                f.add(row.process);
                if (row.listed) expected.push_back(row.process.pid);
            }
            LinuxWorkspace ws = f.workspace(1000, asRoot);
            EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", expected}}))
                << "session " << ours << " root " << asRoot;
            // A second, separate table is asked about each process singly, by pid and start time.
            // It must give a reason exactly for those the list left out, or an action could be
            // refused for a listed process or let through for an unlisted one.
            ProcessTable table(f.proc, 1000, asRoot);
            for (const auto& row : rows) {
                EXPECT_EQ(!table.refusal(row.process.pid, row.process.start).has_value(), row.listed)
                    << row.process.pid << " session " << ours << " root " << asRoot;
            }
        }
    }
}

// The name counts just in the Application group, wherever in the file that group stands. The same
// key under Runtime gives nothing, and an empty name is treated like none.
TEST(ProcFiles, FlatpakInfoApplication) {
    struct Row {
        const char* text;
        std::optional<std::string> name;
    };
    const Row rows[] = {
        {"[Application]\nname=org.example.Flat\nruntime=runtime/org.example.Platform/x86_64/1\n", "org.example.Flat"},
        {"[Instance]\ninstance-id=1\n\n[Application]\nname=org.example.Flat\n", "org.example.Flat"},
        {"[Runtime]\nname=org.example.Flat\n", std::nullopt},
        {"[Application]\nname=\n", std::nullopt},
        {"not a key file", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(IdentityClaims::flatpakInfoApplication(row.text), row.name) << row.text;
}

// An entry that starts a launcher or script doesn't say which program will run, so a claim to it
// can't be checked against the executable. Each row offers one piece of evidence in its place: a
// sandbox, a launch from the entry by the process or an ancestor, or a program installed where
// ordinary users can't write.
TEST(ProcessIdentity, AClaimToAnEntryThatHidesItsProgramNeedsEvidence) {
    ProcFixture f;
    // A terminal rebuilt under another name (not a copy of an entry's
    // program): the user's own file, with no entry.
    const fs::path home = f.dir.path() / "home/u/bin";
    program(home / "term-copy");
    // Needs the right to give files away. The programs in the bin directory keep the account that
    // runs the test as owner, while this file and its directory go to uid 1000; that ownership is
    // what sets the copy apart from an installed program.
    ASSERT_EQ(::chown(home.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chown((home / "term-copy").c_str(), 1000, 1000), 0);
    // Installed programs without entries of their own: root's, in root's directory.
    program(f.bin / "installed");
    program(f.bin / "groupwritable");
    // Must come after program(), which sets the permissions anew. Root still owns the file, but
    // members of its group could change its contents, and that is enough to refuse it.
    fs::permissions(f.bin / "groupwritable", fs::perms::group_write, fs::perm_options::add);
    const fs::path sticky = f.dir.path() / "tmp";
    program(sticky / "dropped");
    // Open to everyone with the sticky bit, like /tmp. The bit stops users from removing each
    // other's files but not from adding their own, so where the program lies proves nothing.
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    program(f.bin / "term");
    program(f.bin / "wrapper", "#!/bin/sh\nexec /opt/real/program \"$@\"\n");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("org.example.Wrapped", "Wrapped", (f.bin / "wrapper").string() + " --flag");
    f.entry("org.example.Shell", "Shell", "sh -c 'exec /opt/shell/program'");
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    program(f.bin / "flatpak");  // entries whose program is missing are refused
    f.entry("org.example.FlatApp", "FlatApp", (f.bin / "flatpak").string() + " run org.example.FlatApp");
    // The id of the entry and the id of the application it runs differ on purpose. Two rows below
    // check that the sandbox is compared with the application, org.example.Real, and not with the
    // entry's name.
    std::ofstream(f.apps / "org.example.Exported.desktop")
        << "[Desktop Entry]\nType=Application\nName=Exported\nExec=" << (f.bin / "flatpak").string()
        << " run --command=tool org.example.Real\nX-Flatpak=org.example.Real\n";

    const std::string copy = realOf(home / "term-copy");
    const std::string installed = realOf(f.bin / "installed");
    const std::string sh = realOf("/bin/sh");
    auto flatpakScope = [](const std::string& id) {
        return "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-" + id + "-31.scope\n";
    };
    // Parents: started from an entry (the launch environment names their own pid).
    f.add({.pid = 700, .start = 10, .exe = sh, .environ = envBlock(f.desktopFile("org.example.Wrapped"), 700)});
    // Launched from the Shell entry and a child of 700, which was launched from Wrapped. A child
    // of 701 therefore has two launches above it and may claim either entry.
    f.add({.pid = 701, .start = 10, .exe = sh, .environ = envBlock(f.desktopFile("org.example.Shell"), 701), .ppid = 700});
    // Started at 5000, while the rows start at 900 and a little above. A parent can't be younger
    // than its child, so this pid has been taken over since and its launch says nothing about the
    // row that names it.
    f.add({.pid = 702, .start = 5000, .exe = sh, .environ = envBlock(f.desktopFile("org.example.Wrapped"), 702)});
    f.add({.pid = 703, .start = 10, .exe = sh});  // an ordinary shell, not started from an entry

    // Every field from cgroup on has a default that is no evidence, so a row spells out just what
    // it relies on. A row that needs a later field passes empty strings for those before it.
    struct Row {
        const char* what;
        std::string exe;
        std::string claimed;
        bool accepted;
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::string flatpakInfo = "";  // the process root's /.flatpak-info; empty: none
        std::string launchedFrom = "";  // the entry its own launch environment names
        int ppid = 1;
    };
    const std::vector<Row> rows = {
        // Flatpak: only the application's sandbox counts.
        {"copy claiming a flatpak app", copy, "org.example.FlatApp", false},
        {"copy in the app's flatpak scope", copy, "org.example.FlatApp", true, flatpakScope("org.example.FlatApp")},
        {"copy in another app's flatpak scope", copy, "org.example.FlatApp", false, flatpakScope("org.example.Other")},
        {"copy in a non-flatpak scope of that id", copy, "org.example.FlatApp", false,
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.FlatApp-3.scope\n"},
        {"copy whose root names the app", copy, "org.example.FlatApp", true, "",
         "[Application]\nname=org.example.FlatApp\n"},
        {"copy whose root names another app", copy, "org.example.FlatApp", false, "",
         "[Application]\nname=org.example.Other\n"},
        {"launch environment alone is no sandbox", copy, "org.example.FlatApp", false, "", "", "org.example.FlatApp"},
        {"installed program outside the sandbox", installed, "org.example.FlatApp", false},
        {"X-Flatpak names the app", copy, "org.example.Exported", true, flatpakScope("org.example.Real")},
        {"the entry id is not the app", copy, "org.example.Exported", false, flatpakScope("org.example.Exported")},
        // Other launchers and wrapper scripts.
        {"copy claiming a wrapper", copy, "org.example.Wrapped", false},
        {"copy claiming a shell launcher", copy, "org.example.Shell", false},
        {"copy started by an ordinary shell", copy, "org.example.Shell", false, "", "", "", 703},
        {"copy launched from the entry", copy, "org.example.Wrapped", true, "", "", "org.example.Wrapped"},
        {"copy launched from another entry", copy, "org.example.Wrapped", false, "", "", "org.example.Shell"},
        {"child of the entry's launch", copy, "org.example.Wrapped", true, "", "", "", 700},
        {"grandchild of the entry's launch", copy, "org.example.Wrapped", true, "", "", "", 701},
        {"child of another entry's launch", copy, "org.example.Shell", true, "", "", "", 701},
        {"parent pid reused after the start", copy, "org.example.Wrapped", false, "", "", "", 702},
        {"installed program", installed, "org.example.Wrapped", true},
        {"group-writable program", realOf(f.bin / "groupwritable"), "org.example.Wrapped", false},
        {"program in a shared directory", realOf(sticky / "dropped"), "org.example.Wrapped", false},
        {"the launcher itself", sh, "org.example.Shell", true},
        // Browsers: no immunity for a copy.
        {"copy claiming the browser", copy, "chromium", false},
        {"installed browser program", installed, "chromium", true},
        // Executables with an entry of their own, and entries that hide nothing.
        {"program with its own entry", realOf(f.bin / "term"), "org.example.Wrapped", false, flatpakScope("org.example.FlatApp")},
        {"program with its own entry in a sandbox", realOf(f.bin / "term"), "org.example.FlatApp", false,
         flatpakScope("org.example.FlatApp")},
        {"installed program claiming a plain entry", installed, "org.example.Alpha", false},
        {"its own program", realOf(f.bin / "alpha"), "org.example.Alpha", true},
    };
    // The row at index i becomes pid 800 + i with start time 900 + i. Looking up a judgement and
    // the pids checked at the end depend on this, so adding or moving a row changes which process
    // those numbers mean.
    int pid = 800;
    for (const auto& row : rows) {
        std::string environ;
        if (!row.launchedFrom.empty()) environ = envBlock(f.desktopFile(row.launchedFrom), pid);
        f.add({.pid = pid, .start = static_cast<uint64_t>(100 + pid), .exe = row.exe, .environ = environ,
               .cgroup = row.cgroup, .ppid = row.ppid});
        // The sandbox is recognised by a file in the process's own root, reached through its /proc
        // directory. A plain directory serves as that root here.
        if (!row.flatpakInfo.empty()) {
            fs::create_directories(f.proc / std::to_string(pid) / "root");
            std::ofstream(f.proc / std::to_string(pid) / "root" / ".flatpak-info") << row.flatpakInfo;
        }
        ++pid;
    }
    // One scan, taken after the last process is written: the judgements below all use this
    // snapshot.
    const ScannedClaims scanned(f);
    const auto& index = scanned.index;
    const auto& byPid = scanned.byPid;
    const IdentityClaims& claims = scanned.claims;
    // Does by hand what comes before a claim is judged: finds the one entry for the executable,
    // null when there is none or several, and passes it with the claimed entry. An unknown pid
    // throws.
    auto judge = [&](int at) {
        const ProcessTable::Process* p = byPid.at(at);
        const DesktopEntry* exeEntry = p->executablePath ? index->uniqueEntryForExecutablePath(*p->executablePath) : nullptr;
        return claims.accepts(*p, exeEntry, index->entryWithID(rows[at - 800].claimed));
    };
    // The rows, the four parents and our own process. A row dropped by the scan would otherwise
    // surface as an exception in the lookup and not as a clear failure.
    ASSERT_EQ(scanned.processes.size(), rows.size() + 4 + 1);
    for (const char* id : {"org.example.FlatApp", "org.example.Exported", "org.example.Shell", "org.example.Wrapped", "chromium"}) {
        ASSERT_TRUE(index->entryWithID(id)) << id;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(judge(static_cast<int>(800 + i)), rows[i].accepted) << rows[i].what;
    }
    // Judged again and again, as each scan does, under load from other threads.
    std::vector<std::thread> load;
    // The threads judge through the same claims, index and map as the main loop, so judging has to
    // work from several threads at once and give the same answer each time.
    std::atomic<bool> stop{false};
    for (int t = 0; t < 3; ++t) {
        load.emplace_back([&] {
            while (!stop) {
                for (size_t i = 0; i < rows.size(); ++i) (void)judge(static_cast<int>(800 + i));
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(judge(static_cast<int>(800 + i)), rows[i].accepted) << rows[i].what << ", round " << round;
        }
    }
    // Set before joining, since the threads run until they see it.
    stop = true;
    for (auto& th : load) th.join();

    // The workspace applies the same rule to the launch environment: the copy
    // claiming the flatpak app is not listed, the one in its sandbox is.
    LinuxWorkspace ws = f.workspace();
    auto apps = ws.runningApplications();
    auto listedAs = [&](int p) -> std::string {
        for (const auto& app : apps) {
            for (const auto& h : app.processes) {
                if (h.pid == p) return app.bundleIdentifier.value_or("?");
            }
        }
        return "";
    };
    // Row 6 claims the sandboxed application through its environment alone, row 1 sits in that
    // application's scope, and row 13 was launched from the wrapper's entry; their pids are 806,
    // 801 and 813.
    EXPECT_EQ(listedAs(806), "");  // launch environment alone
    EXPECT_EQ(listedAs(801), "org.example.FlatApp");
    EXPECT_EQ(listedAs(813), "org.example.Wrapped");
}

namespace {

// Joins variables as /proc shows them, with a NUL after each one, the last included. No variables
// give an empty text, like that of a process that shows none.
std::string environBlock(std::initializer_list<std::string> variables) {
    std::string out;
    for (const auto& v : variables) {
        out += v;
        out += '\0';
    }
    return out;
}

}  // namespace

// One match among the X display, the Wayland display and the logind session is enough. An X
// display is compared by host and number without the screen: ":5.0" and "unix:5.1" are ours, while
// ":50" merely begins like it and "otherhost:5" is another machine's. The variable's name must
// match in full, so MY_DISPLAY doesn't count.
TEST(ProcFiles, EnvironmentNamesOurDesktop) {
    const DesktopIdentity ours{":5", "wayland-1", "c7"};
    struct Row {
        std::string environ;
        bool names;
    };
    const Row rows[] = {
        {environBlock({"HOME=/h", "DISPLAY=:5"}), true},
        {environBlock({"DISPLAY=:5.0"}), true},
        {environBlock({"DISPLAY=unix:5.1"}), true},
        {environBlock({"DISPLAY=:50"}), false},
        {environBlock({"DISPLAY=:6"}), false},
        {environBlock({"DISPLAY=otherhost:5"}), false},
        {environBlock({"WAYLAND_DISPLAY=wayland-1"}), true},
        {environBlock({"WAYLAND_DISPLAY=wayland-0"}), false},
        {environBlock({"XDG_SESSION_ID=c7"}), true},
        {environBlock({"XDG_SESSION_ID=c8", "DISPLAY="}), false},
        {environBlock({"MY_DISPLAY=:5"}), false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(proc::namesDesktop(row.environ, ours), row.names) << row.environ;
    // An empty value of ours names nothing.
    EXPECT_FALSE(proc::namesDesktop(environBlock({"WAYLAND_DISPLAY=", "XDG_SESSION_ID="}), DesktopIdentity{":5", "", ""}));
}

// Without an audit login session, a launcher that starts each program in a
// session of its own still starts it on our display: its window, our
// display in its environment or a parent that has either makes it ours.
TEST(ProcessIdentity, WithoutALoginSessionOurDisplayDecides) {
    const std::string systemService = "0::/system.slice/example.service\n";
    struct Row {
        const char* what;
        ProcFixture::Process process;
        bool listed;
    };
    for (bool asRoot : {false, true}) {
        // As root the session user is root too, so the evidence is tried for a root desktop and
        // not for a root process looking at someone else's.
        const uid_t user = asRoot ? 0 : 1000;
        const uid_t other = 1001;
        const std::vector<Row> rows = {
            {"our display", {.pid = 600, .start = 600, .environ = environBlock({"DISPLAY=:5"})}, true},
            {"our display, a screen of it", {.pid = 601, .start = 601, .environ = environBlock({"DISPLAY=:5.0"})}, true},
            {"another display", {.pid = 602, .start = 602, .environ = environBlock({"DISPLAY=:6"})}, false},
            {"no display", {.pid = 603, .start = 603, .environ = environBlock({"HOME=/h"})}, false},
            {"child of a process on our display", {.pid = 604, .start = 604, .ppid = 600}, true},
            {"grandchild of one", {.pid = 614, .start = 614, .ppid = 604}, true},
            {"child of one on another display", {.pid = 605, .start = 605, .ppid = 602}, false},
            {"our logind session", {.pid = 606, .start = 606, .environ = environBlock({"XDG_SESSION_ID=c7"})}, true},
            {"another user on our display",
             {.pid = 608, .start = 608, .uid = other, .environ = environBlock({"DISPLAY=:5"})}, false},
            {"a window on our display", {.pid = 609, .start = 609}, true},
            {"child of a window's process", {.pid = 610, .start = 610, .ppid = 609}, true},
            {"a system service", {.pid = 611, .start = 611, .cgroup = systemService}, false},
            {"parent pid reused since the start", {.pid = 612, .start = 590, .ppid = 600}, false},
            {"child of an init on our display", {.pid = 613, .start = 613, .ppid = 1}, false},
            {"init itself", {.pid = 1, .start = 1, .environ = environBlock({"DISPLAY=:5"}), .ppid = 0}, false},
        };
        for (bool withLogin : {false, true}) {
            SCOPED_TRACE(std::string(asRoot ? "as root" : "as a user") + (withLogin ? ", with a login session" : ""));
            ProcFixture f;
            // Written directly because addSelf() always uses the default user. The "self" link
            // made by the constructor already points to pid 50, so replacing the process behind it
            // is enough.
            f.add({.pid = 50, .start = 1, .uid = user, .sessionid = withLogin ? "2" : ""});
            for (auto row : rows) {
                // Moves the rows written for the default user to the session user of this pass.
                // The row with uid 1001 keeps its own and stays another user's in both passes.
                if (row.process.uid == 1000) row.process.uid = user;
                row.process.sessionid = "";
                row.process.exe = realOf(f.bin / "alpha");
                f.add(row.process);
            }
            ProcessTable table(f.proc, user, asRoot, DesktopIdentity{":5", "", "c7"});
            std::set<int> listed;
            // 609 is passed as the process that owns a window. Nothing else speaks for it, nor for
            // its child 610.
            for (const auto& p : table.scan({609})) listed.insert(p.pid);
            for (const auto& row : rows) {
                // With a login session of ours, that session decides.
                const bool expected = row.listed && !withLogin;
                EXPECT_EQ(listed.count(row.process.pid) > 0, expected) << row.what;
                // Has to be asked before the next scan: no window is passed here, and yet 609 and
                // 610 must be accepted, so the table goes by the windows of its latest scan.
                // Parents are followed over more than one step, from 614 through 604 to 600, but
                // 612 is refused because it started at 590, before its supposed parent at 600.
                EXPECT_EQ(!table.refusal(row.process.pid, row.process.start).has_value(), expected) << row.what;
            }
            if (!withLogin) {
                // A foreign owner is given as the reason even though the process is on our
                // display, so the user is what a reader of the message learns. A process of ours
                // and a pid that doesn't exist both give no reason, so an empty answer alone
                // doesn't mean that the process is there.
                EXPECT_EQ(table.outsideReason(608), "another user's process (uid " + std::to_string(other) + ")");
                EXPECT_EQ(table.outsideReason(602), "no display, session or parent of our desktop session");
                EXPECT_FALSE(table.outsideReason(600)) << "ours";
                EXPECT_FALSE(table.outsideReason(999)) << "gone";
            }
            // A window seen no more: only what names our display stays.
            for (const auto& p : table.scan()) EXPECT_NE(p.pid, 609) << "listed without its window";
        }
    }
}

// A browser's helper that was reparented away from the browser (a crash
// reporter) and sits in a terminal's scope is still the browser's: its
// program lies in the browser's own directory. A directory that holds other
// entries' programs is no browser's.
TEST(ProcessIdentity, ProgramsInABrowsersOwnDirectoryAreTheBrowsers) {
    ProcFixture f;
    program(f.bin / "term");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    // A browser whose program shares a directory with the terminal's. It keeps that directory from
    // counting as a browser's own, which is what process 430 and the later lookup check.
    program(f.bin / "brave");
    const fs::path chromium = f.dir.path() / "lib/chromium/chromium";
    const fs::path firefox = f.dir.path() / "lib/firefox/firefox";
    program(chromium);
    program(f.dir.path() / "lib/chromium/chrome_crashpad_handler");
    program(firefox);
    program(f.dir.path() / "lib/firefox/crashhelper");
    program(f.dir.path() / "lib/tools/tool");
    // A browser in a directory others may write to: what lies there proves nothing.
    const fs::path vivaldi = f.dir.path() / "lib/vivaldi";
    program(vivaldi / "vivaldi");
    program(vivaldi / "dropped");
    // Added after the programs are in place. Group write on the directory is enough to withdraw
    // its meaning, so "dropped" stays with the terminal although it lies beside a browser.
    fs::permissions(vivaldi, fs::perms::group_write, fs::perm_options::add);
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    f.entry("firefox-esr", "Firefox", firefox.string() + " %u");
    f.entry("brave-browser", "Brave", (f.bin / "brave").string());
    f.entry("vivaldi-stable", "Vivaldi", (vivaldi / "vivaldi").string());
    const std::string termScope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-gnome-org.example.Term-9.scope\n";
    f.add({.pid = 400, .start = 400, .exe = realOf(f.bin / "term"), .cgroup = termScope});
    // Chromium through its wrapper: the running program names the directory.
    f.add({.pid = 410, .start = 410, .exe = realOf(chromium), .environ = envBlock(f.desktopFile("chromium"), 410),
           .ppid = 400});
    // Reparented helpers in the terminal's scope.
    f.add({.pid = 411, .start = 411, .exe = realOf(f.dir.path() / "lib/chromium/chrome_crashpad_handler"),
           .cgroup = termScope});
    f.add({.pid = 420, .start = 420, .exe = realOf(f.dir.path() / "lib/firefox/crashhelper"), .cgroup = termScope});
    // Programs beside other entries' programs, or in a directory of no browser.
    f.add({.pid = 430, .start = 430, .exe = realOf(f.bin / "other"), .cgroup = termScope});
    f.add({.pid = 431, .start = 431, .exe = realOf(f.dir.path() / "lib/tools/tool"), .cgroup = termScope});
    f.add({.pid = 432, .start = 432, .exe = realOf(vivaldi / "dropped"), .cgroup = termScope});

    LinuxWorkspace ws = f.workspace();
    // The helpers are children of init and sit in the terminal's scope, so the directory of their
    // program is the sole link to the browser. 430 lies among several entries' programs, 431
    // beside no browser, and 432 where others may write, so the scope decides for those.
    const std::vector<Seen> expected{{"org.example.Term", {400, 430, 431, 432}}, {"chromium", {410, 411}},
                                     {"firefox-esr", {420}}};
    EXPECT_EQ(seen(ws), expected);
    // The browser gone, its helper stays the browser's.
    fs::remove_all(f.proc / "410");
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Term", {400, 430, 431, 432}}, {"chromium", {411}},
                                           {"firefox-esr", {420}}}));
    auto index = ws.desktopEntries();
    // The Firefox entry names its program directly, so the index knows the directory without any
    // process running.
    EXPECT_EQ(index->browserWithProgramDirectory(realOf(f.dir.path() / "lib/firefox")), index->entryWithID("firefox-esr"));
    EXPECT_FALSE(index->browserWithProgramDirectory(realOf(f.bin))) << "a directory of other entries' programs";
    // System-wide and per-user program directories are recognised as shared by their paths; no
    // entry of the fixture is needed for that. A browser's own directory below one of them is not
    // shared.
    for (const char* shared : {"/usr/bin", "/usr/lib", "/opt", "/usr/lib/x86_64-linux-gnu", "/home/u/.local/bin"}) {
        EXPECT_TRUE(index->isSharedProgramDirectory(shared)) << shared;
    }
    EXPECT_FALSE(index->isSharedProgramDirectory("/usr/lib/chromium"));
}

// A read of an environment that does not return (here a FIFO nobody writes,
// as a process whose memory lock is held makes it on the real /proc) holds
// up neither the scans nor what they list by other evidence; once it
// returns, the environment counts.
TEST(ProcessIdentity, AnEnvironmentReadThatDoesNotReturnHoldsNoScanUp) {
    ProcFixture f;
    f.add({.pid = 700, .start = 700, .exe = truePath()});
    // add() has written a regular file here, and mkfifo fails when the name is taken.
    fs::remove(f.proc / "700" / "environ");
    // Opening a FIFO to read waits until someone opens it to write, which gives a read that hangs
    // for as long as the test likes.
    ASSERT_EQ(::mkfifo((f.proc / "700" / "environ").c_str(), 0600), 0);
    f.add({.pid = 701, .start = 701, .exe = realOf(f.bin / "alpha")});
    LinuxWorkspace ws = f.workspace();
    // Warm-up: the first scan may wait for the read it asked for.
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", {701}}}));

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    // Keeps two threads busy so that the scans are timed on a loaded machine and not on an idle
    // one.
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&] {
            // Volatile, so that the counting is really done.
            volatile uint64_t x = 0;
            while (!stop) x = x + 1;
        });
    }
    // Twenty scans that each waited 100 ms would make the 2 s mentioned below. The limit of 1 s
    // allows 50 ms per scan on average, room for a slow machine but not for waiting every time.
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
        // Opening for writing lets the waiting reader go on, and the end of the block closes the
        // file, which gives the reader its end of input. Without that closing the read would still
        // not return.
        std::ofstream writer(f.proc / "700" / "environ");
        writer << envBlock(f.desktopFile("org.example.Env"), 700);
    }
    // The read ends in its own time after the writer closes, so the test scans repeatedly until
    // the result shows. Env comes first because 700 started before 701.
    EXPECT_TRUE(test::eventually([&] {
        return seen(ws) == std::vector<Seen>{{"org.example.Env", {700}}, {"org.example.Alpha", {701}}};
    }));
}

namespace {

// A compositor's window list as a test sets it; records the actions asked.
class ListedWindows final : public WindowSource {
public:
    // The workspace gets the state by asking for it: the change handler is dropped and refresh
    // does nothing. A test may therefore alter this between two calls and the next call sees the
    // new list.
    WindowState listed;
    WindowCapabilities can;
    // Ids are appended in the order asked and nothing else happens. A window asked to minimize or
    // close remains in the list as it was, so later calls see an unchanged desktop.
    std::vector<uint64_t> minimized, closed;

    WindowState state() const override { return listed; }
    void setChangeHandler(std::function<void()>) override {}
    void refresh() override {}
    void minimize(const std::vector<uint64_t>& ids) override { minimized.insert(minimized.end(), ids.begin(), ids.end()); }
    void close(const std::vector<uint64_t>& ids) override { closed.insert(closed.end(), ids.begin(), ids.end()); }
    void activate(uint64_t) override {}
    WindowCapabilities capabilities() const override { return can; }
    // The workspace puts this name in its log lines, and the test of the compositor's limits
    // searches for it.
    std::string name() const override { return "listed"; }
};

// Leaves the pid unset, so the app id is all that can tie the window to an application. The title
// repeats the id and is not the evidence.
WindowRecord pidless(uint64_t id, const std::string& appID, bool minimized = false) {
    WindowRecord w;
    w.windowID = id;
    w.title = appID;
    w.gtkApplicationID = appID;
    w.isNormal = true;
    w.isMinimized = minimized;
    return w;
}

}  // namespace

TEST(ProcessIdentity, AWindowWithoutPidBelongsToTheRunningApplicationItsAppIDNames) {
    ProcFixture f;
    f.add({.pid = 100, .start = 500, .exe = realOf(f.bin / "alpha")});
    f.add({.pid = 101, .start = 510, .exe = realOf(f.bin / "other")});
    f.entry("org.example.Other", "Other", (f.bin / "other").string());
    // Appended to the file that entry() has just written, before the workspace is made, so the
    // class is known when the entries are loaded.
    std::ofstream(f.apps / "org.example.Other.desktop", std::ios::app) << "StartupWMClass=other-class\n";
    auto source = std::make_shared<ListedWindows>();
    // Windows 1 and 3 lead to Alpha and 2 to Other. Flat has an entry but no process, and the last
    // id has neither, so 4 and 5 belong to no application.
    source->listed.windows = {pidless(1, "org.example.Alpha"), pidless(2, "other-class"),
                              pidless(3, "ORG.EXAMPLE.ALPHA", true), pidless(4, "org.example.Flat"),
                              pidless(5, "org.example.Unknown")};
    LinuxWorkspaceOptions options = f.options();
    options.windowSource = source;
    LinuxWorkspace ws(options);

    // The app id as the entry id, as a StartupWMClass, as the id in another
    // case; an entry that does not run and an unknown id are no one's.
    const struct {
        uint64_t active;
        std::optional<std::string> frontmost;
    } rows[] = {{1, "org.example.Alpha"}, {2, "org.example.Other"}, {3, "org.example.Alpha"},
                {4, std::nullopt},        {5, std::nullopt}};
    for (const auto& row : rows) {
        // The active window is told twice, by its id and by a flag on the record, and the two are
        // kept in step so that the state is consistent whichever is read.
        source->listed.activeWindowID = row.active;
        for (auto& w : source->listed.windows) w.isActive = w.windowID == row.active;
        auto front = ws.frontmostApplication();
        EXPECT_EQ(front ? front->bundleIdentifier : std::nullopt, row.frontmost) << row.active;
        if (front) {
            EXPECT_TRUE(front->isActive) << row.active;
        }
    }

    // No window is active from here on, so what follows doesn't depend on the last row of the
    // loop.
    source->listed.activeWindowID = 0;
    for (auto& w : source->listed.windows) w.isActive = false;
    auto apps = ws.runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    const auto& alpha = apps[0].bundleIdentifier == "org.example.Alpha" ? apps[0] : apps[1];
    std::vector<uint64_t> ids;
    for (const auto& w : ws.windows(alpha)) ids.push_back(w.windowID);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
    EXPECT_FALSE(alpha.isHidden);  // one of its two windows is minimized

    // Hide asks for the window not yet minimized; terminate closes both.
    EXPECT_TRUE(ws.hide(alpha));
    // Window 3 is minimized already and is not asked again. Terminating below has no such
    // exception and covers both windows.
    EXPECT_EQ(source->minimized, (std::vector<uint64_t>{1}));
    EXPECT_TRUE(ws.terminate(alpha));
    EXPECT_EQ(source->closed, (std::vector<uint64_t>{1, 3}));
}

// Minimizing and activating are switched off and closing is left on, so the log must show two
// limits and no third.
TEST(ProcessIdentity, WhatTheCompositorCannotDoIsLoggedOnceAndNotAttempted) {
    ProcFixture f;
    f.add({.pid = 100, .start = 500, .exe = realOf(f.bin / "alpha")});
    auto source = std::make_shared<ListedWindows>();
    source->can = WindowCapabilities{.minimize = false, .close = true, .activate = false};
    source->listed.windows = {pidless(1, "org.example.Alpha")};
    // Made before the workspace, so that lines written while the workspace is being built are
    // caught as well.
    LogCapture log;
    LinuxWorkspaceOptions options = f.options();
    options.windowSource = source;
    LinuxWorkspace ws(options);
    auto apps = ws.runningApplications();
    ASSERT_EQ(apps.size(), 1u);
    // Asked twice on purpose: both calls must fail without reaching the source, and the log must
    // still hold a single line about it. The line about activating appears although the test
    // activates nothing.
    EXPECT_FALSE(ws.hide(apps[0]));
    EXPECT_FALSE(ws.hide(apps[0]));
    EXPECT_TRUE(source->minimized.empty());
    std::vector<std::string> limits;
    for (const auto& line : log.lines()) {
        // Takes the lines about limits and ignores whatever else was logged.
        if (line.find("[Workspace] listed: ") == 0) limits.push_back(line);
    }
    EXPECT_EQ(limits, (std::vector<std::string>{"[Workspace] listed: windows cannot be minimized",
                                                "[Workspace] listed: windows cannot be activated"}));
}

// Several entries can run the same terminal under different window classes. A window's class moves
// a process to such an entry when the process's command line carries the class too and the wrapper
// runs this very program; a browser's wrapper is excluded. The terminal's own entry is then kept
// as a further id.
TEST(ProcessIdentity, AWindowClassNamesTheEntryWhoseWrapperRunsTheProgram) {
    ProcFixture f;
    const std::string term = (f.bin / "term").string();
    program(f.bin / "term");
    program(f.bin / "other");
    f.entry("org.example.Term", "Term", term);
    std::ofstream(f.apps / "org.example.Term.desktop", std::ios::app) << "StartupWMClass=Term\n";
    // Wrappers: a script that execs the terminal under a class of its own
    // (as uxterm does), an env line, a script of another program, a browser's.
    program(f.bin / "term-wrapper", "#!/bin/sh\n: \"${TERM_PROGRAM=" + term + "}\"\nexec \"$TERM_PROGRAM\" -class Wrapped \"$@\"\n");
    program(f.bin / "other-wrapper", "#!/bin/sh\nexec " + (f.bin / "other").string() + " -class OtherWrapped \"$@\"\n");
    // Runs the terminal like the first wrapper, so the program and the class would fit. What rules
    // it out is that its entry is a browser's.
    program(f.bin / "chromium", "#!/bin/sh\nexec " + term + " -class Chromium \"$@\"\n");
    // The StartupWMClass follows a line break inside the exec text, which entry() writes out as a
    // key of its own.
    const std::pair<const char*, std::string> wrappers[] = {
        {"org.example.Wrapped", (f.bin / "term-wrapper").string() + "\nStartupWMClass=Wrapped"},
        {"org.example.EnvTerm", "env LANG=C.UTF-8 " + term + " --class=EnvTerm\nStartupWMClass=EnvTerm"},
        {"org.example.OtherWrapped", (f.bin / "other-wrapper").string() + "\nStartupWMClass=OtherWrapped"},
        {"chromium", (f.bin / "chromium").string() + " %U\nStartupWMClass=Chromium"},
    };
    for (const auto& [id, exec] : wrappers) f.entry(id, id, exec);

    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string windowClass;
        std::string cmdline;
        std::string listedAs;
        // Further ids under which the application can be found. Filled when the process was moved
        // to a wrapper's entry, and empty when it kept the entry of its program.
        std::vector<std::string> also;
    } rows[] = {
        {"the wrapper's class on the command line", "Wrapped", "term\0-class\0Wrapped\0"s, "org.example.Wrapped",
         {"org.example.Term"}},
        {"through an env line", "EnvTerm", "term\0--class=EnvTerm\0"s, "org.example.EnvTerm", {"org.example.Term"}},
        {"the class only in the window", "Wrapped", "term\0"s, "org.example.Term", {}},
        {"another class on the command line", "Wrapped", "term\0-class\0Other\0"s, "org.example.Term", {}},
        {"a wrapper of another program", "OtherWrapped", "term\0-class\0OtherWrapped\0"s, "org.example.Term", {}},
        {"a browser's wrapper", "Chromium", "term\0-class\0Chromium\0"s, "org.example.Term", {}},
        {"its own class", "Term", "term\0"s, "org.example.Term", {}},
    };
    auto source = std::make_shared<ListedWindows>();
    int pid = 600;
    for (const auto& row : rows) {
        f.add({.pid = pid, .start = static_cast<uint64_t>(pid), .exe = realOf(f.bin / "term")});
        // Written after add(), which makes the directory and leaves this file alone. Arguments are
        // separated by NULs, as in /proc.
        std::ofstream(f.proc / std::to_string(pid) / "cmdline") << row.cmdline;
        WindowRecord w;
        w.windowID = static_cast<uint64_t>(pid);
        w.pid = pid;
        w.resClass = row.windowClass;
        w.resName = "term";
        w.isNormal = true;
        source->listed.windows.push_back(w);
        ++pid;
    }
    LinuxWorkspaceOptions options = f.options();
    options.windowSource = source;
    LinuxWorkspace ws(options);
    auto apps = ws.runningApplications();
    // Refers to the variable, not to its present contents, so once the list is assigned anew
    // further down the same lookup searches the new one.
    auto appOf = [&](int p) -> const RunningApplication* {
        for (const auto& app : apps) {
            for (const auto& h : app.processes) {
                if (h.pid == p) return &app;
            }
        }
        return nullptr;
    };
    pid = 600;
    for (const auto& row : rows) {
        const RunningApplication* app = appOf(pid++);
        ASSERT_TRUE(app) << row.what;
        EXPECT_EQ(app->bundleIdentifier, row.listedAs) << row.what;
        EXPECT_EQ(app->alsoIdentifiers, row.also) << row.what;
        EXPECT_FALSE(app->isBrowser) << row.what;
    }
    // A group with the terminal's own entry finds it under every class.
    std::set<std::string> targeted;
    // The two moved applications are found through their further ids, so a group that names the
    // terminal still reaches its processes.
    for (const auto& app : ws.runningApplications("org.example.Term")) targeted.insert(*app.bundleIdentifier);
    EXPECT_EQ(targeted, (std::set<std::string>{"org.example.Term", "org.example.Wrapped", "org.example.EnvTerm"}));

    // Our own application never gathers another program through a wrapper
    // of an entry that names it (one that shadows ours): that process stays
    // its own program's, which actions reach.
    program(f.bin / "ours");
    // Fits every condition of a wrapper for the terminal: it runs that program and sets the class
    // that its entry names. Process 700 is then refused because the entry is our own
    // application's.
    program(f.bin / "ours-wrapper", "#!/bin/sh\nexec " + term + " -class Ours \"$@\"\n");
    f.entry("org.example.Ours", "Ours", (f.bin / "ours-wrapper").string() + "\nStartupWMClass=Ours");
    // Pid 50 is our own process. Until now it had no executable; this gives it one and makes it an
    // application in the list.
    f.add({.pid = 50, .start = 1, .exe = realOf(f.bin / "ours")});
    f.add({.pid = 700, .start = 700, .exe = realOf(f.bin / "term")});
    std::ofstream(f.proc / "700" / "cmdline") << "term\0-class\0Ours\0"s;
    for (pid_t p : {50, 700}) {
        WindowRecord w;
        w.windowID = static_cast<uint64_t>(p);
        w.pid = p;
        w.resClass = "Ours";
        w.isNormal = true;
        source->listed.windows.push_back(w);
    }
    // A new workspace, made after the entry for our application was written. It shares the window
    // source through the same options.
    LinuxWorkspace again(options);
    apps = again.runningApplications();
    const RunningApplication* ours = appOf(50);
    const RunningApplication* wrapped = appOf(700);
    ASSERT_TRUE(ours && wrapped);
    EXPECT_EQ(ours->bundleIdentifier, "org.example.Ours");
    EXPECT_TRUE(ours->alsoIdentifiers.empty());
    // Exactly our own process: had 700 been gathered here, it would count as ours and not as a
    // terminal.
    EXPECT_EQ(ours->processes.size(), 1u);
    EXPECT_EQ(wrapped->bundleIdentifier, "org.example.Term");

    // The command line read is the listed process's: a pid taken by another
    // process since the scan proves nothing.
    const ScannedClaims scanned(f);
    const auto& index = scanned.index;
    const auto& byPid = scanned.byPid;
    const IdentityClaims& claims = scanned.claims;
    // Points into the snapshot, where pid 600 has start time 600. It keeps describing that process
    // after the files are rewritten below.
    const ProcessTable::Process* first = byPid.at(600);
    const DesktopEntry* exeEntry = index->entryWithID("org.example.Term");
    // The last argument is the class of a window. With it the command line is consulted; without
    // it, in the next check, the process is judged by its program, which has an entry of its own,
    // and the claim fails.
    EXPECT_TRUE(claims.accepts(*first, exeEntry, index->entryWithID("org.example.Wrapped"), "Wrapped"));
    EXPECT_FALSE(claims.accepts(*first, exeEntry, index->entryWithID("org.example.Wrapped")));  // no window's claim
    // The same pid, program and command line with another start time, 9000 against 600. The start
    // time is all that differs, so the refusal shows that it is compared when the command line is
    // read.
    f.add({.pid = 600, .start = 9000, .exe = realOf(f.bin / "term")});
    std::ofstream(f.proc / "600" / "cmdline") << "term\0-class\0Wrapped\0"s;
    EXPECT_FALSE(claims.accepts(*first, exeEntry, index->entryWithID("org.example.Wrapped"), "Wrapped"));
}
