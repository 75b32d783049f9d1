// The workspace under a headless sway: native Wayland GTK windows and an
// Xwayland one, seen through the foreign-toplevel protocol with pids from
// sway's IPC (or, without it, by app id); the frontmost application and its
// changes, hide (the scratchpad, as sway ignores minimize), polite close,
// and a compositor that goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/SwaySession.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::pumpUntil;

namespace {

// The sway windows of a get_tree answer with this app id (or X11 class).
struct TreeWindow {
    pid_t pid = 0;
    bool focused = false;
    // Not read from the window's own node: treeWindows sets it for whatever lies below the
    // container named "__i3_scratch".
    bool inScratchpad = false;
};

// Walks depth first and appends to out, so the caller passes an empty list. scratch goes down by
// value: it holds for the subtree under the scratchpad and leaves sibling branches as they were.
void treeWindows(const nlohmann::json& node, const std::string& appID, bool scratch, std::vector<TreeWindow>& out) {
    if (node.value("name", "") == "__i3_scratch") scratch = true;
    // An Xwayland window has a null app_id, and get<std::string>() throws on null, so the type is
    // tested first; such a window then takes its id from the X11 class on the next line.
    std::string id = node.contains("app_id") && node["app_id"].is_string() ? node["app_id"].get<std::string>() : "";
    if (id.empty() && node.contains("window_properties")) id = node["window_properties"].value("class", "");
    // Containers such as outputs and workspaces have no pid: they are walked through but not
    // reported.
    if (node.contains("pid") && id == appID) {
        out.push_back({node["pid"].get<pid_t>(), node.value("focused", false), scratch});
    }
    // sway lists floating windows apart from tiled ones, and a window in the scratchpad is
    // floating: with "nodes" alone a hidden window would not be found.
    for (const char* key : {"nodes", "floating_nodes"}) {
        if (node.contains(key)) {
            for (const auto& child : node[key]) treeWindows(child, appID, scratch, out);
        }
    }
}

// SetUp starts a compositor for the test and exports its variables but makes no workspace. The
// tests call makeWorkspace themselves, once their entries, log capture or changed SWAYSOCK are in
// place, because the choice of pid source is made and logged while the workspace is constructed.
class WorkspaceSway : public ::testing::Test {
protected:
    void SetUp() override {
        // With CI set, a missing sway is a failure, so a build machine cannot pass by skipping;
        // elsewhere the test is skipped. Either macro returns from SetUp, and gtest then leaves
        // out the test body.
        if (std::string why = test::SwaySession::unavailable(); !why.empty()) {
            if (std::getenv("CI")) FAIL() << why;
            GTEST_SKIP() << why;
        }
        sway = std::make_unique<test::SwaySession>();
        ASSERT_TRUE(sway->ok()) << sway->error();
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(apps);
        // The programs run as the compositor's user, which need not be the one running the tests:
        // mode 0755 on both directories lets that user reach the copies.
        fs::create_directories(dir.path() / "bin");
        ::chmod((dir.path() / "bin").c_str(), 0755);
        // The last argument 1 overwrites what the surrounding desktop session may have set, so the
        // workspace and the GTK clients do not end up on the developer's own display.
        for (const auto& [k, v] : sway->environment()) ::setenv(k.c_str(), v.c_str(), 1);
    }

    void TearDown() override {
        // The workspace goes first, while its compositor is still running. The variables are then
        // removed, as they are process-wide and would name a dead compositor to the next test.
        workspace.reset();
        for (const char* k : {"WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) {
            ::unsetenv(k);
        }
    }

    // The assignment constructs the new workspace before it destroys an old one, so a test that
    // makes a second one resets the first beforehand.
    void makeWorkspace() {
        LinuxWorkspaceOptions options;
        options.sessionUser = sway->uid();
        // Just the test's own entries: applications installed on the machine cannot match a window
        // here.
        options.applicationDirectories = {apps};
        options.pollIntervalMilliseconds = 100;
        options.desktop = DesktopIdentity{sway->x11Display(), sway->waylandDisplay(), ""};
        // One second, well below the 5 s for which the terminate test waits for its program to
        // exit.
        options.terminateGraceMilliseconds = 1000;
        workspace = std::make_unique<LinuxWorkspace>(options);
    }

    // A copy of the window client with a desktop entry "<id>" that runs it.
    fs::path install(const std::string& id) {
        // The id serves as file name, entry id and both arguments. For "org.hushwall.SwayOne" the
        // entry runs bin/org.hushwall.SwayOne with "org.hushwall.SwayOne org.hushwall.SwayOne",
        // the same command line that start() uses.
        return test::installFixtureApp({.id = id,
                                        .name = id,
                                        .program = HUSHWALL_TEST_WINDOW,
                                        .path = dir.path() / "bin" / id,
                                        .arguments = id + " " + id,
                                        .permissions = fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec},
                                       apps);
    }

    // Starts the installed copy as the compositor's user, natively or on
    // Xwayland; the window's title is the id.
    std::unique_ptr<test::SpawnedProcess> start(const std::string& id, bool xwayland = false) {
        // GDK_BACKEND forces the choice; left to itself GTK would take Wayland whenever it is
        // offered, and the Xwayland case would not be tested.
        return sway->spawn({(dir.path() / "bin" / id).string(), id, id}, {{"GDK_BACKEND", xwayland ? "x11" : "wayland"}});
    }

    // Takes a new listing on each call and returns a copy, which does not follow later changes:
    // call it again to see a new state.
    std::optional<RunningApplication> app(const std::string& id) {
        for (auto& a : workspace->runningApplications()) {
            if (a.bundleIdentifier == id) return a;
        }
        return std::nullopt;
    }

    bool frontmostIs(const std::string& id) {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == id;
    }

    // True means that sway took the command, not that the workspace has noticed, so callers pump
    // for frontmostIs afterwards. The criterion matches app_id, which Xwayland windows lack: SwayX
    // cannot be focused this way.
    bool focus(const std::string& appID) { return sway->message(quotedCriteria(appID) + " focus").has_value(); }

    static std::string quotedCriteria(const std::string& appID) {
        return "'[app_id=\"" + appID + "\"]'";
    }

    std::vector<TreeWindow> inTree(const std::string& appID) {
        std::vector<TreeWindow> out;
        // A failed query gives an empty list, the same as no match; callers assert the size before
        // they read an element.
        auto tree = sway->message("-t get_tree");
        if (tree) treeWindows(nlohmann::json::parse(*tree), appID, false, out);
        return out;
    }

    std::unique_ptr<test::SwaySession> sway;
    test::TempDir dir;
    // Initialized from dir, so it must stay declared after it. Destruction runs the other way:
    // workspace, then the directory, then sway.
    fs::path apps = dir.path() / "applications";
    std::unique_ptr<LinuxWorkspace> workspace;
};

}  // namespace

TEST_F(WorkspaceSway, FrontmostAndItsChangesWithPidsFromSwayOrByAppID) {
    for (const char* id : {"org.hushwall.SwayOne", "org.hushwall.SwayTwo", "org.hushwall.SwayX"}) install(id);
    // Must exist before makeWorkspace, whose construction writes the lines checked below.
    LogCapture log;
    makeWorkspace();
    ASSERT_TRUE(workspace->hasWindowAccess());
    EXPECT_TRUE(log.contains("[Workspace] windows from the compositor's foreign toplevels, pids from sway's IPC"));
    EXPECT_TRUE(log.contains("[Workspace] sway: windows cannot be minimized; hiding moves them to the scratchpad"));

    // Launches and other notifications are left out, as the list is later compared as a whole.
    std::vector<std::pair<WorkspaceNotification, std::string>> seen;
    auto token = workspace->addObserver([&](WorkspaceNotification n, const RunningApplication& a) {
        if (n == WorkspaceNotification::didActivateApplication || n == WorkspaceNotification::didDeactivateApplication) {
            seen.emplace_back(n, a.bundleIdentifier.value_or("?"));
        }
    });

    // Each program is started once the one before it is in front. This fixes the order of focus,
    // so that SwayX is the one left in front for the switch below.
    auto one = start("org.hushwall.SwayOne");
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }, 20s));
    auto two = start("org.hushwall.SwayTwo");
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayTwo"); }, 20s));
    // The Xwayland window: its app id is its X11 class.
    auto onX = start("org.hushwall.SwayX", true);
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayX"); }, 20s));

    // Each window carries its own process's pid.
    for (const auto& [id, process] : {std::pair{"org.hushwall.SwayOne", one.get()},
                                      std::pair{"org.hushwall.SwayTwo", two.get()},
                                      std::pair{"org.hushwall.SwayX", onX.get()}}) {
        auto a = app(id);
        ASSERT_TRUE(a) << id;
        ASSERT_EQ(a->processes.size(), 1u) << id;
        EXPECT_EQ(a->processes[0].pid, process->pid()) << id;
        auto windows = workspace->windows(*a);
        ASSERT_EQ(windows.size(), 1u) << id;
        EXPECT_EQ(windows[0].title, id);
    }

    // A switch from behind: the one in front leaves, the other comes.
    seen.clear();
    ASSERT_TRUE(focus("org.hushwall.SwayOne"));
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }));
    // frontmostIs can turn true before both notifications are in, so the pair is waited for as
    // well. The comparison then fixes its order: deactivation before activation.
    ASSERT_TRUE(pumpUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (decltype(seen){{WorkspaceNotification::didDeactivateApplication, "org.hushwall.SwayX"},
                                    {WorkspaceNotification::didActivateApplication, "org.hushwall.SwayOne"}}));
    auto behind = app("org.hushwall.SwayTwo");
    ASSERT_TRUE(behind);
    EXPECT_FALSE(behind->isActive);
    // The observer refers to the local list seen and belongs to this workspace, so it is removed
    // before either goes.
    workspace->removeObserver(token);

    // Without sway's IPC the windows have no pid; the app ids still name
    // the running applications.
    workspace.reset();
    // Kept so that the variable can be put back after construction. sway creates its socket in
    // XDG_RUNTIME_DIR, so that is pointed at a missing directory too; otherwise the socket could
    // still be found there.
    const std::string socket = sway->ipcSocket();
    ::unsetenv("SWAYSOCK");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    // The first workspace logged a scratchpad line, which would fail the check that this one logs
    // none.
    log.clear();
    makeWorkspace();
    EXPECT_TRUE(log.contains("[Workspace] windows from the compositor's foreign toplevels, pids by app id"));
    EXPECT_FALSE(log.contains("scratchpad"));
    ::setenv("SWAYSOCK", socket.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(workspace->hasWindowAccess());
    // SwayOne has had the focus since before this workspace existed: it must learn the present
    // state, not just later changes.
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }));
    ASSERT_TRUE(focus("org.hushwall.SwayTwo"));
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayTwo"); }));
    auto two2 = app("org.hushwall.SwayTwo");
    ASSERT_TRUE(two2);
    // The process is now found through the app id, and must still be the very one that was
    // started.
    EXPECT_EQ(two2->processes.at(0).pid, two->pid());
    EXPECT_EQ(workspace->windows(*two2).size(), 1u);
}

// SWAYSOCK names a socket that another program serves (here this one):
// nothing is asked of it, the log says why, and the windows are matched by
// their app ids.
TEST_F(WorkspaceSway, AnIpcSocketNotServedBySwayGivesNoPids) {
    install("org.hushwall.SwayOne");
    const fs::path fake = dir.path() / "fake-sway-ipc.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zeroed and one byte is held back, so the path stays terminated. sun_path holds
    // 108 bytes on Linux; a longer path would be cut.
    std::strncpy(address.sun_path, fake.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing accepts: a connect still succeeds through the backlog, and the peer's credentials
    // then name the process that called listen, this one. That is the pid the log line must show.
    ASSERT_EQ(::listen(listener, 8), 0);
    ::setenv("SWAYSOCK", fake.c_str(), 1);
    LogCapture log;
    makeWorkspace();
    EXPECT_TRUE(log.contains("[Workspace] sway: the IPC socket " + fake.string() + " is not believed (process " +
                             std::to_string(::getpid())))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("[Workspace] windows from the compositor's foreign toplevels, pids by app id"));
    auto one = start("org.hushwall.SwayOne");
    EXPECT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayOne"); }, 20s));
    ::close(listener);
}

TEST_F(WorkspaceSway, HideMovesToTheScratchpadAndTerminateClosesPolitely) {
    install("org.hushwall.SwayHidden");
    install("org.hushwall.SwayClosed");
    makeWorkspace();
    auto hidden = start("org.hushwall.SwayHidden");
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayHidden"); }, 20s));
    // A copy from before the hide; the new state has to be read through app() again.
    auto target = app("org.hushwall.SwayHidden");
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->isHidden);

    // sway ignores minimize: the window goes to the scratchpad, out of
    // sight, and its program goes on running.
    ASSERT_TRUE(workspace->hide(*target));
    // The change goes through the compositor and comes back later, so it is polled for. An
    // application that vanished from the listing would not count as hidden.
    ASSERT_TRUE(pumpUntil([&] {
        auto a = app("org.hushwall.SwayHidden");
        return a && a->isHidden;
    }));
    // Asks sway itself, so the result does not rest on the workspace's own report.
    auto inScratch = inTree("org.hushwall.SwayHidden");
    ASSERT_EQ(inScratch.size(), 1u);
    EXPECT_TRUE(inScratch[0].inScratchpad);
    EXPECT_FALSE(frontmostIs("org.hushwall.SwayHidden"));
    EXPECT_TRUE(workspace->windows(*app("org.hushwall.SwayHidden")).at(0).isMinimized);
    // wait gives no status while the program runs: 300 ms without one shows that it lives on.
    EXPECT_FALSE(hidden->wait(300ms)) << "hide ended the program";

    // Terminate asks the window to close: the program ends on its own.
    auto closed = start("org.hushwall.SwayClosed");
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayClosed"); }, 20s));
    ASSERT_TRUE(workspace->terminate(*app("org.hushwall.SwayClosed")));
    auto status = closed->wait(5s);
    ASSERT_TRUE(status);
    // A program killed by a signal has WIFEXITED false, so this tells a close from a kill.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "not ended by its own close";
}

TEST_F(WorkspaceSway, ACompositorThatGoesAwayLeavesTheWorkspaceRunningAndSaysSo) {
    install("org.hushwall.SwayLeft");
    test::installFixtureApp({.id = "org.hushwall.SwaySleeper", .name = "Sleeper",
                             .path = dir.path() / "bin" / "sway-sleeper", .arguments = "60",
                             .permissions = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec},
                            apps);
    LogCapture log;
    makeWorkspace();
    auto sleeping = sway->spawn({(dir.path() / "bin" / "sway-sleeper").string(), "60"});
    auto left = start("org.hushwall.SwayLeft");
    ASSERT_TRUE(pumpUntil([&] { return frontmostIs("org.hushwall.SwayLeft"); }, 20s));
    EXPECT_EQ(workspace->windowProblem(), "");

    sway->kill();
    ASSERT_TRUE(pumpUntil([&] { return !workspace->windowProblem().empty(); }));
    EXPECT_NE(workspace->windowProblem().find("compositor (sway) has gone"), std::string::npos)
        << workspace->windowProblem();
    EXPECT_TRUE(log.contains("[Workspace] sway: the compositor has gone"));
    EXPECT_FALSE(workspace->frontmostApplication());
    // Programs are still listed and acted on; the change was said once.
    ASSERT_TRUE(pumpUntil([&] { return !app("org.hushwall.SwayLeft"); }));
    auto sleeper = app("org.hushwall.SwaySleeper");
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(workspace->forceTerminate(*sleeper));
    auto status = sleeping->wait(5s);
    ASSERT_TRUE(status);
    // The sleeper was started with "60" and the wait is 5 s: ending by a signal shows that
    // forceTerminate did it.
    EXPECT_TRUE(WIFSIGNALED(*status));
    // Three poll intervals of 100 ms, enough for a message repeated on each poll to raise the
    // count above 1.
    test::pump(300ms);
    int lines = 0;
    for (const auto& line : log.lines()) lines += line.find("the compositor has gone") != std::string::npos;
    EXPECT_EQ(lines, 1);
}
