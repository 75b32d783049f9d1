// Real child processes: found by their desktop entry, signalled through the
// workspace, and left alone when they are not the session user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/ProcFormats.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sleeper mode: this program started again only to wait (a process that
// runs our own executable).
[[maybe_unused]] const bool sleeperMode = [] {
    // This runs while namespace-scope variables are initialised, before main, so a child started
    // with the role "sleep" never reaches the test runner and cannot start the tests again.
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "sleep") {
        ::sleep(1000);
        // Ends the child without static destructors or exit handlers, even if a signal cuts the
        // sleep short.
        _exit(0);
    }
    return false;
}();

// A copy of sleep under a name of its own (no other process on the machine
// runs it) with a desktop entry, readable by every user.
struct Sleeper {
    // Members are initialised in declaration order and the three paths below are built from dir,
    // so it has to stay first. It is also destroyed last.
    test::TempDir dir;
    fs::path apps = dir.path() / "share" / "applications";
    fs::path program = dir.path() / "bin" / "hushwall-test-sleeper";
    fs::path unlisted = dir.path() / "bin" / "hushwall-test-unlisted";

    Sleeper() {
        fs::create_directories(apps);
        fs::create_directories(program.parent_path());
        test::copyAsOwnProgram("/bin/sleep", program);
        test::copyAsOwnProgram("/bin/sleep", unlisted);
        // Every directory on the way to the programs and entries is listed, because another
        // account needs execute permission on each one to reach the files. The test that starts a
        // process as uid 65534 depends on it.
        for (const fs::path& p : {dir.path(), dir.path() / "bin", dir.path() / "share", apps, program, unlisted}) {
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        }
        // The unnamed stream closes at the end of the statement, so the entry is complete on disk
        // before a test lists applications.
        std::ofstream(apps / "org.hushwall.Sleeper.desktop")
            << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" << program.string() << " 1000\n";
        // Launched through env: the launch environment names the entry.
        std::ofstream(apps / "org.hushwall.Launched.desktop")
            << "[Desktop Entry]\nType=Application\nName=Launched\nExec=/usr/bin/env HUSHWALL_TEST=1 " << unlisted.string()
            << " 1000\n";
    }

    // Without a user, sessionUser stays unset and the workspace applies its own default. Windows
    // are off, so terminate has only signals to work with.
    LinuxWorkspaceOptions options(std::optional<uid_t> user = std::nullopt) const {
        LinuxWorkspaceOptions o;
        o.sessionUser = user;
        o.applicationDirectories = {apps};
        o.useWindows = false;
        return o;
    }
};

// Looks for the pid as well as the id, since a group under the right id may hold only other
// processes. The whole matching group is returned, not just the one process.
std::optional<RunningApplication> findApp(LinuxWorkspace& ws, const std::string& id, pid_t pid) {
    for (auto& app : ws.runningApplications(id)) {
        for (const auto& h : app.processes) {
            if (h.pid == pid) return app;
        }
    }
    return std::nullopt;
}

// Gives 0 when the stat text cannot be parsed, and a file that cannot be opened reads as empty
// text. The tests use a non-zero result as the sign that the pid exists.
uint64_t startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto st = proc::parseStat(text);
    return st ? st->startTime : 0;
}

// Builds a group by hand, without going through the listing, so a test can name a process the
// listing would leave out. The real start time is filled in, so a refusal cannot be blamed on a
// mismatched one. The list must not be empty, because front() is taken from it.
RunningApplication appOf(std::vector<pid_t> pids) {
    RunningApplication app;
    app.processIdentifier = pids.front();
    app.bundleIdentifier = "org.hushwall.Named";
    for (pid_t p : pids) app.processes.push_back({p, startTimeOf(p)});
    return app;
}

}  // namespace

TEST(ProcessSignals, FoundByIdentitySuspendedResumedAndKilled) {
    Sleeper s;
    LinuxWorkspace ws(s.options());
    test::SpawnedProcess child({s.program.string(), "1000"});
    std::optional<RunningApplication> app;
    // The child may not be listed at the first try. Assigning inside the condition keeps the
    // result of the round that succeeded, so app is set once the assertion passes.
    ASSERT_TRUE(test::eventually([&] { return (app = findApp(ws, "org.hushwall.Sleeper", child.pid())).has_value(); }));
    EXPECT_EQ(app->bundlePath, (s.apps / "org.hushwall.Sleeper.desktop").string());
    EXPECT_EQ(app->executablePath, fs::canonical(s.program).string());
    EXPECT_EQ(app->localizedName, "Sleeper");

    ASSERT_TRUE(ws.suspend(*app));
    // A wait without WUNTRACED reports only a child's end, so the stop would go unnoticed.
    // WCONTINUED does the same for the resume further down.
    auto status = child.wait(5s, WUNTRACED);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSTOPPED(*status));
    EXPECT_EQ(WSTOPSIG(*status), SIGSTOP);

    ASSERT_TRUE(ws.resume(*app));
    status = child.wait(5s, WCONTINUED);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFCONTINUED(*status));

    ASSERT_TRUE(ws.forceTerminate(*app));
    status = child.wait(5s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    // The child's end has been collected by now, so a group still holding its pid would come from
    // outdated data.
    EXPECT_FALSE(findApp(ws, "org.hushwall.Sleeper", child.pid()));
}

TEST(ProcessSignals, PoliteTerminateWithoutWindowsIsSigterm) {
    Sleeper s;
    LinuxWorkspace ws(s.options());
    test::SpawnedProcess child({s.program.string(), "1000"});
    std::optional<RunningApplication> app;
    ASSERT_TRUE(test::eventually([&] { return (app = findApp(ws, "org.hushwall.Sleeper", child.pid())).has_value(); }));
    // The options turn windows off, so there is no window to ask to close. The signal number below
    // tells this polite request from a forced kill, which would show SIGKILL.
    ASSERT_TRUE(ws.terminate(*app));
    auto status = child.wait(5s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(ProcessSignals, LaunchEnvironmentNamesTheEntry) {
    Sleeper s;
    LinuxWorkspace ws(s.options());
    // This entry's Exec starts with /usr/bin/env, not with the program itself, so the link from
    // process to entry has to come from the launch variables.
    const std::string file = (s.apps / "org.hushwall.Launched.desktop").string();
    // The shell's pid is the program's after exec, as when GIO launches it.
    test::SpawnedProcess child({"/bin/sh", "-c",
                                "GIO_LAUNCHED_DESKTOP_FILE='" + file + "' GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec " +
                                    s.unlisted.string() + " 1000"});
    ASSERT_TRUE(test::eventually([&] { return findApp(ws, "org.hushwall.Launched", child.pid()).has_value(); }));
    // A child that inherited the variables is not the launched application.
    test::SpawnedProcess inherited({s.unlisted.string(), "1000"},
                                   {.environment = {{"GIO_LAUNCHED_DESKTOP_FILE", file},
                                                    {"GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(child.pid())}}});
    // A process that is not there yet would pass the negative check below for the wrong reason.
    // The start time shows that the pid exists, and the pause then gives it time to get through
    // its exec.
    ASSERT_TRUE(test::eventually([&] { return startTimeOf(inherited.pid()) != 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(findApp(ws, "org.hushwall.Launched", inherited.pid()));
}

TEST(ProcessSignals, AnotherUsersProcessIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
    Sleeper s;
    LinuxWorkspace ws(s.options(0));
    test::SpawnedProcess nobody({s.program.string(), "1000"}, {.uid = 65534, .gid = 65534});
    // The second workspace serves the process's own user and does list it. Its absence from the
    // first one therefore comes down to the user, not to a missing entry or a slow start.
    LinuxWorkspace asNobody(s.options(65534));
    ASSERT_TRUE(test::eventually([&] { return findApp(asNobody, "org.hushwall.Sleeper", nobody.pid()).has_value(); }));
    EXPECT_FALSE(findApp(ws, "org.hushwall.Sleeper", nobody.pid()));

    // Named explicitly, with its true start time, it is still not signalled.
    RunningApplication named = appOf({nobody.pid()});
    EXPECT_FALSE(ws.forceTerminate(named));
    EXPECT_FALSE(ws.sendSignal(named, SIGSTOP));
    // WUNTRACED makes the wait notice a stop as well as an end, so an empty result covers both
    // signals tried above.
    EXPECT_FALSE(nobody.wait(200ms, WUNTRACED));
    EXPECT_EQ(::kill(nobody.pid(), 0), 0);
}

TEST(ProcessSignals, NeverThisProcessItsAncestorsPidOneOrAReusedPid) {
    Sleeper s;
    LinuxWorkspace ws(s.options());
    // SIGCONT is harmless should a check fail.
    EXPECT_FALSE(ws.sendSignal(appOf({::getpid()}), SIGCONT));
    EXPECT_FALSE(ws.sendSignal(appOf({::getppid()}), SIGCONT));
    EXPECT_FALSE(ws.sendSignal(appOf({1}), SIGCONT));
    // For kill, pid 0 means the caller's whole process group, so such a handle has to be refused
    // before it gets that far.
    RunningApplication zero;
    zero.processes.push_back({0, 0});
    EXPECT_FALSE(ws.sendSignal(zero, SIGCONT));

    test::SpawnedProcess child({s.program.string(), "1000"});
    // Waiting for the listing first shows that this process is an acceptable target, which leaves
    // the altered start time as the reason for the refusal.
    ASSERT_TRUE(test::eventually([&] { return findApp(ws, "org.hushwall.Sleeper", child.pid()).has_value(); }));
    RunningApplication stale = appOf({child.pid()});
    // With a recorded start time of 5000, say, the handle claims 5001 while /proc still reports
    // 5000. The pid alone must not be enough to identify a process.
    stale.processes[0].startTime += 1;  // as if the pid had been reused since the listing
    EXPECT_FALSE(ws.forceTerminate(stale));
    EXPECT_FALSE(child.wait(200ms));
    EXPECT_TRUE(child.running());
}

TEST(ProcessSignals, WaylandAnswersNoneAndSaysSoOnce) {
    ::setenv("WAYLAND_DISPLAY", "wayland-hushwall-test", 1);
    ::unsetenv("DISPLAY");
    // Capturing starts before either workspace is built, so a line written during construction is
    // counted too.
    LogCapture log;
    Sleeper s;
    LinuxWorkspaceOptions options = s.options();
    options.useWindows = true;
    LinuxWorkspace first(options);
    // A second workspace with the same options must not add a second line. The comparison at the
    // end covers the whole captured log, so one repeat would fail it.
    LinuxWorkspace second(options);
    EXPECT_FALSE(first.hasWindowAccess());
    EXPECT_FALSE(first.frontmostApplication());
    test::SpawnedProcess child({s.program.string(), "1000"});
    std::optional<RunningApplication> app;
    // Listing processes does not need window access, so the application is still found. Only the
    // window operations below come back empty or false.
    ASSERT_TRUE(test::eventually([&] { return (app = findApp(first, "org.hushwall.Sleeper", child.pid())).has_value(); }));
    EXPECT_FALSE(first.hide(*app));
    EXPECT_TRUE(first.windows(*app).empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[Workspace] Wayland session: no frontmost application and no window control"});
}

TEST(ProcessSignals, OpenApplicationLaunchesItsEntry) {
    Sleeper s;
    const fs::path marker = s.dir.path() / "opened";
    std::ofstream(s.apps / "org.hushwall.Opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=/bin/touch " << marker.string() << "\n";
    LinuxWorkspace ws(s.options());
    EXPECT_FALSE(ws.openApplication("org.hushwall.Missing"));
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_TRUE(ws.openApplication("org.hushwall.Opener"));
    // The touch runs in a process of its own, so the marker may appear some time after
    // openApplication has returned.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }));
}

TEST(ProcessSignals, BrowsersWebAppsAndThisApplicationAreNeverSignalled) {
    Sleeper s;
    const fs::path browser = s.dir.path() / "bin" / "hushwall-test-browser";
    test::copyAsOwnProgram("/bin/sleep", browser);
    std::ofstream(s.apps / "chromium.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string() << " %U\n";
    std::ofstream(s.apps / "chrome-abc-Default.desktop") << "[Desktop Entry]\nType=Application\nName=Mail\nExec="
                                                         << browser.string() << " --app=https://mail.example\n";
    std::ofstream(s.apps / "org.hushwall.Self.desktop")
        << "[Desktop Entry]\nType=Application\nName=Self\nExec=" << test::currentExecutable() << "\n";
    LinuxWorkspace ws(s.options());
    const std::string webAppFile = (s.apps / "chrome-abc-Default.desktop").string();
    // The launch variables name the web app's entry while the process runs the browser's program.
    // The checks below expect it under chromium and nothing under the web app's id.
    test::SpawnedProcess webApp({"/bin/sh", "-c",
                                 "GIO_LAUNCHED_DESKTOP_FILE='" + webAppFile + "' GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec " +
                                     browser.string() + " 1000"});
    // The role keeps this copy in sleeper mode, so it waits under our own executable instead of
    // running the tests again.
    test::SpawnedProcess ownCopy({test::currentExecutable()}, {.environment = {{"HUSHWALL_TEST_ROLE", "sleep"}}});

    std::optional<RunningApplication> browserApp, own;
    ASSERT_TRUE(test::eventually([&] {
        browserApp = findApp(ws, "chromium", webApp.pid());
        own = findApp(ws, "org.hushwall.Self", ownCopy.pid());
        // Both must be found in the same round, since each round overwrites both results.
        return browserApp && own;
    }));
    EXPECT_TRUE(browserApp->isBrowser);
    EXPECT_TRUE(ws.runningApplications("chrome-abc-Default").empty());
    // This process is part of its own application.
    EXPECT_TRUE(std::any_of(own->processes.begin(), own->processes.end(),
                            [](const ProcessHandle& h) { return h.pid == ::getpid(); }));

    // Claims the web app's id for the browser's process by hand, a group the listing itself does
    // not produce.
    RunningApplication asWebApp = appOf({webApp.pid()});
    asWebApp.bundleIdentifier = "chrome-abc-Default";
    RunningApplication ownByPid = appOf({ownCopy.pid()});  // under another name
    // Four descriptions and four actions give sixteen refusals. The own group contains this very
    // process, so a signal let through would hit the test run itself.
    for (const RunningApplication& app : {*browserApp, asWebApp, *own, ownByPid}) {
        const std::string id = app.bundleIdentifier.value_or("?");
        EXPECT_FALSE(ws.forceTerminate(app)) << id;
        EXPECT_FALSE(ws.suspend(app)) << id;
        EXPECT_FALSE(ws.terminate(app)) << id;
        EXPECT_FALSE(ws.hide(app)) << id;
    }
    EXPECT_FALSE(webApp.wait(200ms, WUNTRACED));
    // The 200 ms wait above has already given a signal time to show here too, so a short look is
    // enough.
    EXPECT_FALSE(ownCopy.wait(1ms, WUNTRACED));
}

TEST(ProcessSignals, ProcessesOutsideOurSessionAreLeftAlone) {
    Sleeper s;
    LinuxWorkspace ws(s.options());
    // A new session whose parent exits at once: not our descendant, not in
    // our session.
    const fs::path pidFile = s.dir.path() / "outside.pid";
    // The shell writes its pid and then calls exec, which keeps the pid, so the file names the
    // program's process. The ampersand lets the starter exit without waiting for it.
    test::SpawnedProcess starter({"/bin/sh", "-c",
                                  "setsid /bin/sh -c 'echo $$ > " + pidFile.string() + "; exec " + s.program.string() +
                                      " 1000' < /dev/null > /dev/null 2>&1 &"});
    ASSERT_TRUE(starter.wait(5s));
    pid_t outside = 0;
    ASSERT_TRUE(test::eventually([&] {
        // The file is opened afresh in each round. It can exist while still empty, in which case
        // the extraction fails and the poll goes on. The exe link is compared as well, because the
        // pid is written while the shell is still running.
        std::ifstream in(pidFile);
        return (in >> outside) && outside > 0 && startTimeOf(outside) != 0 &&
               fs::read_symlink("/proc/" + std::to_string(outside) + "/exe") == fs::canonical(s.program);
    }));
    // No SpawnedProcess owns this process, so it is killed here, also when an ASSERT leaves the
    // test early. Being declared after the fixture, it runs before the temporary directory goes.
    struct Cleanup {
        pid_t pid;
        ~Cleanup() { ::kill(pid, SIGKILL); }
    } cleanup{outside};

    // The same program as a direct child is the counterpart: it is listed, so the other one is
    // left out for its session and not for its program.
    test::SpawnedProcess inside({s.program.string(), "1000"});
    std::optional<RunningApplication> app;
    ASSERT_TRUE(test::eventually([&] { return (app = findApp(ws, "org.hushwall.Sleeper", inside.pid())).has_value(); }));
    EXPECT_FALSE(findApp(ws, "org.hushwall.Sleeper", outside));

    RunningApplication named = appOf({outside});
    EXPECT_FALSE(ws.forceTerminate(named));
    EXPECT_FALSE(ws.sendSignal(named, SIGSTOP));
    // The process is not our child and cannot be waited for, so the test pauses and then looks at
    // the pid.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::kill(outside, 0), 0);
    EXPECT_NE(startTimeOf(outside), 0u);

    // Our own session is still enforced.
    ASSERT_TRUE(ws.forceTerminate(*app));
    auto status = inside.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
}
