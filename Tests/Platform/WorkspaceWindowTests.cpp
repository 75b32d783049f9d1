// Real windows under a private Xvfb with openbox: a small Xlib client of
// our own (this test program, started again in client mode) is identified
// by its window properties, brought to the front, hidden and closed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

// Xlib last: its macros (None, Status, ...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Client mode: one window with the properties named in the environment;
// exits 0 when the window manager asks it to close the window.
int runClient() {
    // Takes the display from DISPLAY, which client() sets. Exit code 3 keeps a failed connection
    // apart from the 0 of a polite close.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    const char* cls = getenv("HUSHWALL_XCLIENT_CLASS");
    const char* gtkID = getenv("HUSHWALL_XCLIENT_GTK_ID");
    const char* machine = getenv("HUSHWALL_XCLIENT_MACHINE");
    const char* title = getenv("HUSHWALL_XCLIENT_TITLE");
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 150, 0, 0, 0xffffff);
    XClassHint hint;
    hint.res_name = const_cast<char*>("hushwall-xclient");
    // An empty class counts as unset. The casts are needed because XClassHint has plain char
    // pointers; XSetClassHint just reads them.
    hint.res_class = const_cast<char*>(cls && *cls ? cls : "HushwallXClient");
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, title ? title : "Client");
    // Zeroed, with one byte held back: the name stays terminated even if gethostname cuts it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // A window's pid means something only on the host named here, so a made-up machine name turns
    // this window into one from elsewhere while its process runs locally.
    std::string machineName = machine ? machine : host;
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(machineName.data()), static_cast<int>(machineName.size()));
    // Xlib takes format 32 data as an array of long, 8 bytes each on 64-bit Linux. A pid_t here
    // would be read past its end.
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (gtkID && *gtkID) {
        XChangeProperty(display, window, XInternAtom(display, "_GTK_APPLICATION_ID", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(gtkID), static_cast<int>(strlen(gtkID)));
    }
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // Announces that the client handles the close request itself. Without it a window manager has
    // no polite way to close the window and cuts the connection instead, and the exit code would
    // not be 0.
    XSetWMProtocols(display, window, &deleteWindow, 1);
    // Mapped last, so that the window manager and the workspace find the properties complete when
    // the window first appears.
    XMapWindow(display, window);
    XFlush(display);
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        // No event mask was selected: a message sent without a mask reaches the window's creator
        // regardless. The first data item carries the protocol's atom, so other client messages
        // are passed over.
        if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
            XCloseDisplay(display);
            return 0;
        }
    }
}

// Runs during static initialization, before main, so a process in client mode never gets as far as
// gtest. _exit leaves without running destructors or exit handlers of a program that is only half
// set up. In the normal test run the role is not "xclient" and the tests go ahead.
[[maybe_unused]] const bool clientMode = [] {
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "xclient") _exit(runClient());
    return false;
}();

using test::pump;
using test::pumpUntil;

// Tests get an X display with a window manager from the base class, four entries and a workspace
// that polls every 100 ms. Clients are separate processes, so the workspace sees them as it would
// foreign programs, while the tests check WM_STATE, exit codes and /proc independently of what it
// reports.
class WorkspaceWindows : public test::GtkDisplayTest {
protected:
    void SetUp() override {
        // A fatal failure in the base returns from the base's function alone; this wrapper stops
        // here as well, before a workspace is made without a display.
        ASSERT_NO_FATAL_FAILURE(GtkDisplayTest::SetUp());
        fs::create_directories(apps);
        // Three entries share one executable, so the windows have to tell them apart: by GTK
        // application id, by StartupWMClass, or by a class equal to the entry's id. The fourth is
        // found by its program, openbox.
        entry("org.hushwall.XClient", "X Client", "");
        entry("org.hushwall.Probe", "Probe", "StartupWMClass=HushwallProbe\n");
        entry("org.hushwall.Remote", "Remote", "");
        entry("org.hushwall.Openbox", "Window manager", "", "openbox");
        LinuxWorkspaceOptions options;
        options.applicationDirectories = {apps};
        options.pollIntervalMilliseconds = 100;
        workspace = std::make_unique<LinuxWorkspace>(options);
        ASSERT_TRUE(workspace->hasWindowAccess());
    }

    // The clients' program is this test program: what their windows say
    // agrees with their executable.
    void entry(const std::string& id, const std::string& name, const std::string& extra,
               const std::string& exec = test::currentExecutable()) {
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the function returns. extra brings its own line end, as in
        // "StartupWMClass=HushwallProbe\n".
        std::ofstream(apps / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n" << extra;
    }

    std::unique_ptr<test::SpawnedProcess> client(std::map<std::string, std::string> env,
                                                 const std::string& program = test::currentExecutable()) {
        // env is a copy, so these two settings do not reach the caller's map. Any copy of this
        // program obeys the role too, which is why program may name one.
        env["HUSHWALL_TEST_ROLE"] = "xclient";
        env["DISPLAY"] = session().display();
        return std::make_unique<test::SpawnedProcess>(std::vector<std::string>{program},
                                                      test::SpawnedProcess::Options{.environment = env});
    }

    // A copy of this test program under another name (its own executable).
    fs::path copyOfThisProgram(const std::string& name) {
        // The running copy has an executable path of its own, so it can have an entry of its own.
        // copy_file throws if the target exists: use a name once per test.
        fs::create_directories(dir.path() / "bin");
        fs::path copy = dir.path() / "bin" / name;
        fs::copy_file(test::currentExecutable(), copy);
        fs::permissions(copy, fs::perms::owner_all);
        return copy;
    }

    // An application may hold several processes, so all of them are searched. The result is a
    // snapshot from a new listing.
    std::optional<RunningApplication> appWithPid(pid_t pid) {
        for (auto& app : workspace->runningApplications()) {
            for (const auto& h : app.processes) {
                if (h.pid == pid) return app;
            }
        }
        return std::nullopt;
    }

    std::optional<RunningApplication> waitForApp(pid_t pid) {
        std::optional<RunningApplication> app;
        // Listing and window may arrive at different times, and both are waited for. The outcome
        // of the wait is dropped: after a timeout the caller gets the last listing, which is empty
        // or an application without a window.
        pumpUntil([&] {
            app = appWithPid(pid);
            return app && !workspace->windows(*app).empty();
        });
        return app;
    }

    // WM_STATE as the window manager set it (1 normal, 3 iconic).
    static long wmState(uint64_t window) {
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        Atom wmStateAtom = XInternAtom(display, "WM_STATE", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // Returned if the property is missing or cannot be read; it is no valid WM_STATE value, so
        // a comparison with IconicState fails.
        long state = -1;
        if (XGetWindowProperty(display, window, wmStateAtom, 0, 2, False, wmStateAtom, &type, &format, &count, &after,
                               &data) == Success &&
            data && count >= 1) {
            // Format 32 items come back as long, whatever their size on the wire; the first of the
            // two requested is the state, the second the icon window.
            state = reinterpret_cast<long*>(data)[0];
        }
        if (data) XFree(data);
        return state;
    }

    test::TempDir dir;
    // Needs dir to be constructed before it; keep the order of these members.
    fs::path apps = dir.path() / "applications";
    std::unique_ptr<LinuxWorkspace> workspace;
};

}  // namespace

TEST_F(WorkspaceWindows, ClientsAreIdentifiedByTheirWindows) {
    auto byGtkID = client({{"HUSHWALL_XCLIENT_GTK_ID", "org.hushwall.XClient"}, {"HUSHWALL_XCLIENT_TITLE", "One"}});
    auto byClass = client({{"HUSHWALL_XCLIENT_CLASS", "HushwallProbe"}});
    // The class is in lower case while the entry is "org.hushwall.Remote": the match with an id
    // must ignore case.
    auto byClassAsID = client({{"HUSHWALL_XCLIENT_CLASS", "org.hushwall.remote"}});
    auto remote = client({{"HUSHWALL_XCLIENT_CLASS", "org.hushwall.remote"}, {"HUSHWALL_XCLIENT_MACHINE", "elsewhere"}});
    auto one = waitForApp(byGtkID->pid());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->bundleIdentifier, "org.hushwall.XClient");
    EXPECT_TRUE(one->isRegular);
    auto windows = workspace->windows(*one);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "One");
    auto probe = waitForApp(byClass->pid());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->bundleIdentifier, "org.hushwall.Probe");
    auto classAsID = waitForApp(byClassAsID->pid());
    ASSERT_TRUE(classAsID);
    EXPECT_EQ(classAsID->bundleIdentifier, "org.hushwall.Remote");
    // The same window from a client that says it runs on another host gives
    // no pid to trust.
    pump(300ms);
    EXPECT_FALSE(appWithPid(remote->pid()));
    // Still running, so its absence from the listing is not because it had exited.
    EXPECT_FALSE(remote->wait(1ms));
}

TEST_F(WorkspaceWindows, FrontmostHiddenAndPolitelyClosed) {
    auto child = client({{"HUSHWALL_XCLIENT_GTK_ID", "org.hushwall.XClient"}});
    auto app = waitForApp(child->pid());
    ASSERT_TRUE(app);
    // Kept from before the hide, so that wmState can ask the X server about this very window.
    const uint64_t window = workspace->windows(*app).at(0).windowID;
    ASSERT_TRUE(pumpUntil([&] {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == "org.hushwall.XClient";
    })) << "openbox did not focus the new window";

    ASSERT_TRUE(workspace->hide(*app));
    // Two views of one change: the state openbox wrote on the window, then what the workspace
    // makes of it on a later look.
    EXPECT_TRUE(pumpUntil([&] { return wmState(window) == IconicState; }));
    EXPECT_TRUE(pumpUntil([&] {
        auto now = appWithPid(child->pid());
        return now && now->isHidden;
    }));
    EXPECT_FALSE(workspace->hide(*appWithPid(child->pid())));  // nothing left to hide

    ASSERT_TRUE(workspace->terminate(*app));
    std::optional<int> status;
    // A short wait inside the pump keeps the main loop running while the client closes. The status
    // is assigned in the condition and outlives it for the checks below.
    ASSERT_TRUE(pumpUntil([&] { return (status = child->wait(1ms)).has_value(); }));
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);  // closed through WM_DELETE_WINDOW, not killed
}

TEST_F(WorkspaceWindows, ObserversSeeLaunchActivationHideAndTermination) {
    std::vector<std::pair<WorkspaceNotification, std::string>> events;
    auto token = workspace->addObserver([&](WorkspaceNotification n, const RunningApplication& app) {
        if (app.bundleIdentifier == "org.hushwall.XClient") events.emplace_back(n, *app.bundleIdentifier);
    });
    // Takes stock before the client starts, so that its launch is a change to report and not part
    // of the first listing.
    workspace->refreshNow();
    auto child = client({{"HUSHWALL_XCLIENT_GTK_ID", "org.hushwall.XClient"}});
    auto has = [&](WorkspaceNotification n) {
        for (const auto& e : events) {
            if (e.first == n) return true;
        }
        return false;
    };
    ASSERT_TRUE(pumpUntil([&] { return has(WorkspaceNotification::didActivateApplication); }));
    // The wait above proves that the list is not empty. The launch has to be reported before the
    // activation.
    EXPECT_EQ(events.front().first, WorkspaceNotification::didLaunchApplication);
    auto app = appWithPid(child->pid());
    ASSERT_TRUE(app);
    // Asked for on another thread (as the policy sweep does): carried out on
    // the main loop.
    bool asked = false;
    // join blocks the thread that runs the main loop, so hide must queue the work and return: if
    // it waited for the loop, the two would wait for each other for good. The join also makes the
    // read of asked below well ordered.
    std::thread([&] { asked = workspace->hide(*app); }).join();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(pumpUntil([&] { return has(WorkspaceNotification::didHideApplication); }));
    // The result is not checked here; the notification that follows shows that it worked.
    workspace->terminate(*app);
    EXPECT_TRUE(pumpUntil([&] { return has(WorkspaceNotification::didTerminateApplication); }));
    // Removed before the list that the observer refers to goes out of scope.
    workspace->removeObserver(token);
}

TEST_F(WorkspaceWindows, TheWindowManagerIsNeverActedOn) {
    const pid_t wm = session().windowManagerPID();
    std::optional<RunningApplication> app;
    ASSERT_TRUE(pumpUntil([&] { return (app = appWithPid(wm)).has_value(); }))
        << "the window manager's process should be listed under its entry";
    EXPECT_EQ(app->bundleIdentifier, "org.hushwall.Openbox");
    EXPECT_FALSE(workspace->forceTerminate(*app));
    EXPECT_FALSE(workspace->suspend(*app));
    EXPECT_FALSE(workspace->terminate(*app));
    // Leaves time for a signal sent by mistake to take effect before the process is looked at.
    pump(200ms);
    EXPECT_EQ(::kill(wm, 0), 0);
    int status = 0;
    // kill with signal 0 succeeds for a zombie too, so it is not enough. waitpid gives 0 while the
    // child has no change to report: with these flags that rules out both an exit and a stop.
    EXPECT_EQ(::waitpid(wm, &status, WNOHANG | WUNTRACED), 0);
}

// A process that ends between the listing and the action (another
// session's window manager as its test stops, under load): as a zombie it
// shows no executable and still takes signals, to no effect. No action on
// it is reported made.
TEST_F(WorkspaceWindows, AProcessThatEndedAfterTheListingIsNotActedOn) {
    fs::create_directories(dir.path() / "bin");
    // One name that the window manager rule covers and one that it does not: the refusal must hold
    // for both.
    const struct {
        const char* id;
        const char* program;
    } rows[] = {
        {"org.hushwall.EndingWM", "openbox"},  // a window manager's name
        {"org.hushwall.Ending", "hushwall-ending"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const fs::path program = dir.path() / "bin" / row.program;
        test::copyAsOwnProgram("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_all);
        // Written after the workspace was made, so the wait below also relies on it noticing new
        // entries.
        entry(row.id, row.id, "", program.string());
        test::SpawnedProcess child({program.string(), "600"});
        std::optional<RunningApplication> app;
        ASSERT_TRUE(pumpUntil([&] { return (app = appWithPid(child.pid())).has_value(); }));
        EXPECT_EQ(app->bundleIdentifier, row.id);
        // Ended, not yet reaped.
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        // Signal delivery is not immediate, so the state is read from /proc until it is Z.
        ASSERT_TRUE(test::eventually([&] {
            std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The program name stands in parentheses and may itself hold spaces or parentheses, so
            // the last one is searched for; the state letter is two places on. In "123 (openbox) Z
            // 1" the parenthesis is at 12 and the Z at 14.
            const size_t close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
        }));
        // app is the listing from when the process was alive, so the refusals must come from a new
        // look at the process.
        EXPECT_FALSE(workspace->forceTerminate(*app));
        EXPECT_FALSE(workspace->suspend(*app));
        EXPECT_FALSE(workspace->terminate(*app));
        // The system call itself accepts signal 0 for a zombie; false therefore needs a check of
        // its own.
        EXPECT_FALSE(workspace->sendSignal(*app, 0));
    }
}

TEST_F(WorkspaceWindows, AProgramStartedThroughItsEntrysWrapperIsThatEntrysAndItsOwn) {
    if (!fs::exists("/usr/bin/uxterm") || !fs::exists("/usr/share/applications/debian-uxterm.desktop")) {
        FAIL() << "xterm is not installed (scripts/install-deps.sh installs it)";
    }
    // A wrapper of our own: a script that starts a program with an entry of
    // its own under the class of the script's entry.
    const fs::path wrapped = copyOfThisProgram("wrapped-client");
    entry("org.hushwall.WrappedClient", "Wrapped client", "", wrapped.string());
    const fs::path launcher = dir.path() / "bin" / "wrapped-client-launcher";
    // exec replaces the shell with env, and env replaces itself with the client: the pid stays
    // that of the script. The client takes its class from the environment; the -class argument
    // merely stands on its command line, where runClient does not read it.
    std::ofstream(launcher) << "#!/bin/sh\nexec env HUSHWALL_XCLIENT_CLASS=HushwallLauncher " << wrapped.string()
                            << " -class HushwallLauncher \"$@\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    entry("org.hushwall.Launcher", "Launcher", "StartupWMClass=HushwallLauncher\n", launcher.string());
    // Debian's entries beside ours: debian-uxterm runs uxterm, a script that
    // execs "xterm -class UXTerm"; debian-xterm runs xterm.
    workspace.reset();
    // A second workspace, as the one from SetUp looks in just one directory. The poll interval is
    // left at its default here, hence the longer waits below.
    LinuxWorkspaceOptions options;
    options.applicationDirectories = {apps, "/usr/share/applications"};
    LinuxWorkspace ws(options);
    ASSERT_TRUE(ws.hasWindowAccess());

    // listedAs is the main id and also the further ones. xterm under the class UXTerm ends like
    // uxterm itself, since that wrapper starts xterm. Under HushwallLauncher it stays debian-xterm
    // alone: that wrapper starts another program, so the class is not enough.
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::string listedAs;
        std::vector<std::string> also;
    } rows[] = {
        {"Debian's uxterm", {"/usr/bin/uxterm"}, "debian-uxterm", {"debian-xterm"}},
        {"xterm renamed to uxterm's class", {"/usr/bin/xterm", "-class", "UXTerm"}, "debian-uxterm", {"debian-xterm"}},
        {"xterm renamed to the class of another program's wrapper", {"/usr/bin/xterm", "-class", "HushwallLauncher"},
         "debian-xterm", {}},
        {"our own wrapper script", {launcher.string()}, "org.hushwall.Launcher", {"org.hushwall.WrappedClient"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // One environment for all rows: the role matters to our own client and means nothing to
        // xterm.
        test::SpawnedProcess child(row.argv, test::SpawnedProcess::Options{.environment = {
                                                 {"DISPLAY", session().display()},
                                                 {"LANG", "C.UTF-8"},
                                                 {"HUSHWALL_TEST_ROLE", "xclient"},
                                             }});
        // appWithPid asks the fixture's workspace, which was reset above; this one asks ws.
        auto appOf = [&]() -> std::optional<RunningApplication> {
            for (auto& app : ws.runningApplications()) {
                for (const auto& h : app.processes) {
                    if (h.pid == child.pid()) return app;
                }
            }
            return std::nullopt;
        };
        std::optional<RunningApplication> app;
        ASSERT_TRUE(pumpUntil([&] { return (app = appOf()) && !ws.windows(*app).empty(); }, 30s))
            << "no window of pid " << child.pid();
        // A listing taken before the wrapper's last exec named the process
        // by the wrapper; the exec is seen within two scans.
        pumpUntil(
            [&] {
                app = appOf();
                return app && app->bundleIdentifier == row.listedAs && app->alsoIdentifiers == row.also;
            },
            5s);
        // The last pass of the wait may have left app empty, so it is tested again before use. The
        // result of that wait was dropped, so that a mismatch is printed by the two comparisons
        // below.
        ASSERT_TRUE(app) << "pid " << child.pid() << " is no longer listed";
        EXPECT_EQ(app->bundleIdentifier, row.listedAs);
        EXPECT_EQ(app->alsoIdentifiers, row.also);
        // A group with either entry finds it.
        std::vector<std::string> targets = row.also;
        targets.push_back(row.listedAs);
        for (const auto& id : targets) {
            bool found = false;
            // The application found carries its main id even when asked for by another: looking up
            // "debian-xterm" has to turn up the one listed as "debian-uxterm".
            for (const auto& named : ws.runningApplications(id)) found = found || named.bundleIdentifier == app->bundleIdentifier;
            EXPECT_TRUE(found) << id;
        }
        ASSERT_TRUE(ws.forceTerminate(*app));
        std::optional<int> status;
        EXPECT_TRUE(pumpUntil([&] { return (status = child.wait(1ms)).has_value(); }, 30s));
        // The expectation above does not end the test, so after a timeout an empty status must not
        // be read.
        if (status) {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        }
    }
}

TEST_F(WorkspaceWindows, BrowsersAndWebAppsAreNeverActedOnAndNeverInFront) {
    // A stand-in browser started through a wrapper script, as distributions
    // package browsers, and a web app that runs it.
    const fs::path browser = copyOfThisProgram("standin-browser");
    const fs::path wrapper = dir.path() / "bin" / "standin-browser-wrapper";
    // With exec the wrapper's pid becomes the browser's, so webApp->pid() below is the pid of the
    // copy.
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << browser.string() << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    entry("chromium", "Browser", "", wrapper.string() + " %U");
    // Runs the same wrapper as the browser's entry with one more argument, so the process behind
    // the web app is the browser itself.
    entry("chrome-abc-Default", "Mail", "StartupWMClass=crx_abc\n", wrapper.string() + " --app-id=abc");
    // A program with an entry of its own that names its window like the
    // browser.
    const fs::path spoofer = copyOfThisProgram("spoofer");
    entry("org.hushwall.Spoofer", "Spoofer", "", spoofer.string());
    // The workspace reads the new entries on its next look.

    std::vector<std::pair<WorkspaceNotification, std::string>> events;
    auto token = workspace->addObserver([&](WorkspaceNotification n, const RunningApplication& app) {
        events.emplace_back(n, app.bundleIdentifier.value_or("?"));
    });
    workspace->refreshNow();

    // The class fits the "Mail" entry, yet the application must come out as the browser that runs
    // it.
    auto webApp = client({{"HUSHWALL_XCLIENT_CLASS", "crx_abc"}, {"HUSHWALL_XCLIENT_TITLE", "Mail"}}, wrapper.string());
    auto app = waitForApp(webApp->pid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, "chromium");
    EXPECT_TRUE(app->isBrowser);
    // Shows that the window does have the focus: the empty frontmost application that follows is
    // then a rule about browsers and not a lack of focus.
    ASSERT_TRUE(pumpUntil([&] {
        auto wins = workspace->windows(*appWithPid(webApp->pid()));
        return !wins.empty() && wins[0].isActive;
    })) << "openbox did not focus the web app";
    EXPECT_FALSE(workspace->frontmostApplication());
    EXPECT_TRUE(workspace->runningApplications("chrome-abc-Default").empty());

    // The same processes under the web app's id with the browser mark taken off. The refusals must
    // rest on what the processes are and not on what the caller's record says.
    RunningApplication asWebApp = *app;
    asWebApp.bundleIdentifier = "chrome-abc-Default";
    asWebApp.isBrowser = false;
    for (const RunningApplication& target : {*app, asWebApp}) {
        EXPECT_FALSE(workspace->hide(target));
        EXPECT_FALSE(workspace->terminate(target));
        EXPECT_FALSE(workspace->forceTerminate(target));
        EXPECT_FALSE(workspace->suspend(target));
    }
    pump(300ms);
    // WUNTRACED makes wait report a stop as well, so no status means neither ended nor suspended.
    EXPECT_FALSE(webApp->wait(1ms, WUNTRACED));

    // The spoofer is itself: in front, acted on, closed.
    auto spoof = client({{"HUSHWALL_XCLIENT_CLASS", "chromium"}}, spoofer.string());
    auto spoofApp = waitForApp(spoof->pid());
    ASSERT_TRUE(spoofApp);
    EXPECT_EQ(spoofApp->bundleIdentifier, "org.hushwall.Spoofer");
    EXPECT_FALSE(spoofApp->isBrowser);
    EXPECT_TRUE(pumpUntil([&] {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == "org.hushwall.Spoofer";
    }));
    ASSERT_TRUE(workspace->forceTerminate(*spoofApp));
    EXPECT_TRUE(pumpUntil([&] { return spoof->wait(1ms).has_value(); }));

    workspace->removeObserver(token);
    // Looked at after the whole run, so it covers the time when the web app had the focus as well
    // as the change to the spoofer.
    for (const auto& [n, id] : events) {
        if (n == WorkspaceNotification::didActivateApplication || n == WorkspaceNotification::didDeactivateApplication) {
            EXPECT_NE(id, "chromium") << "a browser is never the active application";
        }
    }
    // The kill of the spoofer did not reach the browser whose name it used.
    EXPECT_FALSE(webApp->wait(1ms, WUNTRACED));
}

TEST_F(WorkspaceWindows, OurOverlayWindowInFrontLeavesTheApplicationBeforeItFrontmost) {
    std::vector<std::pair<WorkspaceNotification, std::string>> events;
    auto token = workspace->addObserver([&](WorkspaceNotification n, const RunningApplication& app) {
        events.emplace_back(n, app.bundleIdentifier.value_or("?"));
    });
    workspace->refreshNow();
    auto child = client({{"HUSHWALL_XCLIENT_GTK_ID", "org.hushwall.XClient"}});
    ASSERT_TRUE(waitForApp(child->pid()));
    auto frontIsClient = [&] {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == "org.hushwall.XClient";
    };
    ASSERT_TRUE(pumpUntil(frontIsClient)) << "openbox did not focus the client";
    // Lets late notifications from the client's start arrive before the list is cleared; otherwise
    // they would count against the overlay.
    pump(300ms);
    events.clear();

    // Reads the active window from the root window, as the window manager publishes it. A widget
    // not yet realized has no GdkWindow and counts as not active, so this can be polled right
    // after gtk_window_present.
    auto activeWindowIsOurs = [](GtkWidget* window) {
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (!gdk) return false;
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data && count == 1) {
            // Window is an unsigned long, the form in which Xlib hands out format 32 items, so the
            // cast reads one whole id.
            ours = reinterpret_cast<Window*>(data)[0] == GDK_WINDOW_XID(gdk);
        }
        if (data) XFree(data);
        return ours;
    };

    GtkWidget* overlay = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Set before the window is presented, so the role is there when the window first appears. It
    // is the difference that counts between this window and the plain one below, as both belong to
    // this process.
    gtk_window_set_role(GTK_WINDOW(overlay), "hushwall-overlay");
    gtk_window_set_title(GTK_WINDOW(overlay), "Overlay");
    gtk_window_set_default_size(GTK_WINDOW(overlay), 300, 200);
    gtk_window_present(GTK_WINDOW(overlay));
    ASSERT_TRUE(pumpUntil([&] { return activeWindowIsOurs(overlay); })) << "the overlay did not become active";
    // Five poll intervals of 100 ms, in which a wrong change of the frontmost application would
    // show.
    pump(500ms);
    EXPECT_TRUE(frontIsClient());
    for (const auto& [n, id] : events) {
        EXPECT_NE(n, WorkspaceNotification::didDeactivateApplication) << id;
        EXPECT_NE(n, WorkspaceNotification::didActivateApplication) << id;
    }

    // A window of ours without the role does take the front.
    GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(plain), "Plain");
    gtk_window_present(GTK_WINDOW(plain));
    ASSERT_TRUE(pumpUntil([&] { return activeWindowIsOurs(plain); })) << "the plain window did not become active";
    // Waits for the client to lose the front, the opposite of the overlay's case; whether this
    // process takes its place is not asked.
    EXPECT_TRUE(pumpUntil([&] { return !frontIsClient(); }));
    gtk_widget_destroy(plain);
    gtk_widget_destroy(overlay);
    pump(100ms);
    workspace->removeObserver(token);
}
