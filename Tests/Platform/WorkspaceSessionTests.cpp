// Real processes on a private Xvfb with openbox: which of them are of our
// desktop session when programs are started in sessions of their own, a
// polite terminate of a program that hides in the tray, and a browser's
// helper reparented into a terminal's scope.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::pump;
using test::pumpUntil;

// The pids whose executable is this program (processes started through
// setsid --fork are no children of ours).
std::vector<pid_t> pidsRunning(const fs::path& program) {
    std::vector<pid_t> out;
    const std::string wanted = fs::canonical(program).string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec).string() == wanted) out.push_back(std::stoi(name));
    }
    return out;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool haveAuditSession() {
    std::ifstream in("/proc/self/sessionid");
    std::string id;
    in >> id;
    return !id.empty() && id != "4294967295";
}

class WorkspaceSession : public test::GtkDisplayTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GtkDisplayTest::SetUp());
        if (!test::canRunProgramsFrom(dir.path())) GTEST_SKIP() << "programs cannot be run from " << dir.path();
        fs::create_directories(apps);
    }

    void TearDown() override {
        for (pid_t pid : detached) ::kill(pid, SIGKILL);
        workspace.reset();
    }

    void makeWorkspace() {
        LinuxWorkspaceOptions options;
        options.applicationDirectories = {apps};
        workspace = std::make_unique<LinuxWorkspace>(options);
        ASSERT_TRUE(workspace->hasWindowAccess());
    }

    void entry(const std::string& id, const fs::path& program) {
        std::ofstream(apps / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << program.string() << "\n";
    }

    // A copy of sleep at `path` with an entry of its own.
    fs::path sleeper(const std::string& id, const fs::path& path) {
        return test::installFixtureApp({.id = id, .name = id, .path = path}, apps);
    }

    // Starts the command in a session of its own, away from us (setsid
    // forks it off), with none of our desktop's variables but those given.
    std::vector<pid_t> startDetached(const std::vector<std::string>& command, const fs::path& program,
                                     const std::vector<std::string>& variables = {}) {
        std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XDG_SESSION_ID"};
        argv.insert(argv.end(), variables.begin(), variables.end());
        argv.insert(argv.end(), {"/usr/bin/setsid", "--fork"});
        argv.insert(argv.end(), command.begin(), command.end());
        test::SpawnedProcess launcher(argv);
        EXPECT_TRUE(launcher.wait(5000ms).has_value());
        std::vector<pid_t> pids;
        EXPECT_TRUE(test::eventually([&] { return !(pids = pidsRunning(program)).empty(); }))
            << program << " did not start";
        detached.insert(detached.end(), pids.begin(), pids.end());
        return pids;
    }

    std::set<std::string> listedIDs() {
        std::set<std::string> out;
        for (const auto& app : workspace->runningApplications()) out.insert(app.bundleIdentifier.value_or("?"));
        return out;
    }

    test::TempDir dir;
    fs::path apps = dir.path() / "applications";
    fs::path bin = dir.path() / "bin";
    std::unique_ptr<LinuxWorkspace> workspace;
    std::vector<pid_t> detached;
};

}  // namespace

// Without an audit login session: a program started in a session of its
// own is ours when it shows a window on our display, names our display in
// its environment or descends from such a program; the same user's programs
// without our display, and root's services as root, are not.
TEST_F(WorkspaceSession, ProgramsInSessionsOfTheirOwnAreOursOnlyOnOurDisplay) {
    if (haveAuditSession()) GTEST_SKIP() << "this process has an audit login session: that session decides";
    const std::string display = "DISPLAY=" + session().display();
    const fs::path onDisplay = sleeper("org.example.OnDisplay", bin / "hw-ondisplay");
    const fs::path onScreen = sleeper("org.example.OnScreen", bin / "hw-onscreen");
    const fs::path otherDisplay = sleeper("org.example.OtherDisplay", bin / "hw-otherdisp");
    const fs::path noDisplay = sleeper("org.example.NoDisplay", bin / "hw-nodisplay");
    const fs::path parent = sleeper("org.example.Parent", bin / "hw-parent");
    const fs::path child = sleeper("org.example.Child", bin / "hw-child");
    // Its own copy: other tests run the client too, and processes are found
    // here by their program.
    const fs::path client = bin / "hw-window";
    test::copyAsOwnProgram(HUSHWALL_HIDE_ON_CLOSE_CLIENT, client);
    fs::permissions(client, fs::perms::owner_all);
    entry("org.example.Window", client);
    makeWorkspace();

    startDetached({onDisplay.string(), "600"}, onDisplay, {display});
    startDetached({onScreen.string(), "600"}, onScreen, {display + ".0"});
    startDetached({otherDisplay.string(), "600"}, otherDisplay, {"DISPLAY=:987"});
    startDetached({noDisplay.string(), "600"}, noDisplay);
    // A program on our display whose child has no display of its own.
    startDetached({"/bin/sh", "-c", "env -u DISPLAY \"$1\" 600 & exec \"$0\" 600", parent.string(), child.string()},
                  child, {display});
    for (pid_t pid : pidsRunning(parent)) detached.push_back(pid);
    // A window on our display from a program whose environment names none.
    startDetached({client.string(), "--display", session().display(), "--class", "HushwallScopeWindow"}, client);

    const std::set<std::string> in{"org.example.OnDisplay", "org.example.OnScreen", "org.example.Parent",
                                   "org.example.Child", "org.example.Window"};
    const std::set<std::string> out{"org.example.OtherDisplay", "org.example.NoDisplay"};
    std::set<std::string> listed;
    EXPECT_TRUE(pumpUntil([&] {
        listed = listedIDs();
        return std::includes(listed.begin(), listed.end(), in.begin(), in.end());
    })) << "not all programs on our display were found";
    // Seen again and again: the others never come in.
    for (int round = 0; round < 5; ++round) {
        pump(100ms);
        listed = listedIDs();
        for (const auto& id : in) EXPECT_TRUE(listed.count(id)) << id << ", round " << round;
        for (const auto& id : out) EXPECT_FALSE(listed.count(id)) << id << ", round " << round;
    }
}

// The frontmost window of another user's program on our display is no
// application of ours, and the log says why, once per process.
TEST_F(WorkspaceSession, AFrontmostWindowOutsideOurSessionIsLoggedOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    makeWorkspace();
    LogCapture log;
    test::SpawnedProcess other({HUSHWALL_HIDE_ON_CLOSE_CLIENT, "--display", session().display()},
                               test::SpawnedProcess::Options{.uid = 65534, .gid = 65534});
    const std::string line = "frontmost window of pid " + std::to_string(other.pid());
    auto reported = [&] {
        int n = 0;
        for (const auto& l : log.lines()) n += l.find(line) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] {
        EXPECT_FALSE(workspace->frontmostApplication());
        return reported() > 0;
    })) << "the other user's window never came to the front or was not reported";
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(workspace->frontmostApplication());
        pump(20ms);
    }
    EXPECT_EQ(reported(), 1);
    EXPECT_TRUE(log.contains(line + " (hushwall-hide-o) ignored, outside our desktop session: another user's process "
                                    "(uid 65534)"))
        << (log.lines().empty() ? "" : log.lines().back());
}

// A polite terminate closes the windows; a program that only hides its
// window and stays gets SIGTERM after the grace.
TEST_F(WorkspaceSession, TerminateClosesTheWindowsThenSendsSigtermToWhatStays) {
    entry("org.example.Tray", fs::canonical(HUSHWALL_HIDE_ON_CLOSE_CLIENT));
    makeWorkspace();
    test::SpawnedProcess client({HUSHWALL_HIDE_ON_CLOSE_CLIENT},
                                test::SpawnedProcess::Options{.environment = {{"DISPLAY", session().display()}}});
    std::optional<RunningApplication> app;
    ASSERT_TRUE(pumpUntil([&] {
        auto apps = workspace->runningApplications("org.example.Tray");
        if (apps.empty() || workspace->windows(apps[0]).empty()) return false;
        app = apps[0];
        return true;
    }));
    ASSERT_TRUE(workspace->terminate(*app));
    ASSERT_TRUE(pumpUntil([&] { return workspace->windows(*app).empty(); })) << "its window did not go";
    EXPECT_FALSE(client.wait(0ms).has_value()) << "it ended on the close request alone";
    std::optional<int> status;
    ASSERT_TRUE(pumpUntil([&] { return (status = client.wait(0ms)).has_value(); }, 8s))
        << "still running after the grace";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// A browser's helper started by the browser and reparented away from it,
// inside a terminal's scope: the browser's, so never the terminal's and
// never signalled.
TEST_F(WorkspaceSession, ABrowsersReparentedHelperInATerminalScopeStaysTheBrowsers) {
    const fs::path unified = "/sys/fs/cgroup/unified";
    const fs::path scope = unified / ("app-org.example.Term-" + std::to_string(getpid()) + ".scope");
    std::error_code ec;
    if (!fs::exists(unified / "cgroup.procs") || !fs::create_directory(scope, ec)) {
        GTEST_SKIP() << "no writable cgroup2 hierarchy for a scope of our own";
    }
    struct RemoveScope {
        fs::path path;
        ~RemoveScope() {
            for (int i = 0; i < 100 && ::rmdir(path.c_str()) != 0; ++i) std::this_thread::sleep_for(20ms);
        }
    } removeScope{scope};
    const fs::path browserDir = dir.path() / "lib/chromium";
    sleeper("chromium", browserDir / "chromium");
    const fs::path helper = browserDir / "chrome_crashpad_handler";
    test::copyAsOwnProgram("/bin/sleep", helper);
    fs::permissions(helper, fs::perms::owner_all);
    const fs::path term = sleeper("org.example.Term", bin / "hw-term");
    makeWorkspace();

    auto join = [&](pid_t pid) { std::ofstream(scope / "cgroup.procs") << pid << "\n"; };
    test::SpawnedProcess terminal({term.string(), "600"});
    join(terminal.pid());
    // Started from the terminal, then left behind: its parent exits at once.
    test::SpawnedProcess starter({"/bin/sh", "-c", "\"$0\" 600 &", helper.string()});
    ASSERT_TRUE(starter.wait(5000ms).has_value());
    std::vector<pid_t> helpers;
    ASSERT_TRUE(test::eventually([&] { return !(helpers = pidsRunning(helper)).empty(); }));
    detached = helpers;
    join(helpers[0]);

    std::optional<RunningApplication> browser, terminalApp;
    ASSERT_TRUE(test::eventually([&] {
        auto b = workspace->runningApplications("chromium");
        auto t = workspace->runningApplications("org.example.Term");
        if (b.empty() || t.empty()) return false;
        browser = b[0];
        terminalApp = t[0];
        return true;
    })) << "the helper or the terminal was not found";
    EXPECT_TRUE(browser->isBrowser);
    EXPECT_EQ(browser->processes.size(), 1u);
    EXPECT_EQ(browser->processes[0].pid, helpers[0]);
    for (const auto& h : terminalApp->processes) EXPECT_NE(h.pid, helpers[0]) << "the helper counts as the terminal";

    // Blocking the terminal, again and again, leaves the helper running.
    EXPECT_FALSE(workspace->forceTerminate(*browser));
    for (int sweep = 0; sweep < 3; ++sweep) {
        for (const auto& app : workspace->runningApplications("org.example.Term")) workspace->forceTerminate(app);
        pump(50ms);
    }
    EXPECT_TRUE(terminal.wait(5000ms).has_value()) << "the terminal itself was not terminated";
    EXPECT_TRUE(alive(helpers[0])) << "the browser's helper was killed with the terminal";
    ::kill(helpers[0], SIGKILL);
    test::eventually([&] { return !alive(helpers[0]); });
}
