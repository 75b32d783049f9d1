// The window reader on real windows: a private Xvfb with openbox, the Linux
// workspace, and a small Xlib client of our own (this program started again
// in client mode) with two titled windows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "HushwallMacControl/MacAppUIReader.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/MainContextPump.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"
#include "Support/XvfbSession.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::pump;

namespace {

// This id links three places: the window property the client sets, the file name of the desktop
// entry and the argument of the snapshot call. If one of them differed, the windows could not be
// matched to the application.
constexpr const char* kAppID = "org.hushwall.Reader";

// The properties are set before XMapWindow, so the window already carries its title, host, process
// and application id when the window manager first sees it.
Window makeWindow(Display* display, const char* title) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 150, 0, 0, 0xffffff);
    XStoreName(display, window, title);
    // The zeroed array and the size less one keep the name terminated even when gethostname has to
    // cut it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host), static_cast<int>(strlen(host)));
    // Xlib takes format 32 data as an array of long, also where long has 64 bits, so a pid_t
    // passed here would be read past its end.
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XChangeProperty(display, window, XInternAtom(display, "_GTK_APPLICATION_ID", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kAppID), static_cast<int>(strlen(kAppID)));
    XMapWindow(display, window);
    // Xlib buffers requests. The client sleeps after its first window, and without the flush that
    // window could stay unsent until later.
    XFlush(display);
    return window;
}

// Client mode: "First", then a moment later "Second"; runs until killed.
int runClient() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    makeWindow(display, "First");
    // The pause lets "First" be mapped before "Second" exists, since the test expects "Second" to
    // end up focused and listed first.
    std::this_thread::sleep_for(300ms);
    makeWindow(display, "Second");
    // The X server destroys a client's windows when its connection closes, so the loop stays
    // connected and drops the events it reads.
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

// The initializer runs before main, so a process started with the role becomes the client and
// never reaches the tests. _exit also skips static destructors. In a normal run the role is unset
// and this is just false.
[[maybe_unused]] const bool clientMode = [] {
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "reader-xclient") _exit(runClient());
    return false;
}();

TEST(WindowReaderOnX11, TitlesAndFocusedWindowOfARealApplication) {
    if (!test::XvfbSession::available()) GTEST_SKIP() << "Xvfb or openbox is not installed";
    test::XvfbSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    // GTK picks its backend and display while it initializes, so the environment has to be
    // complete before gtk_init_check.
    session.exportDisplay();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    test::TempDir dir;
    fs::path apps = dir.path() / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / (std::string(kAppID) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Reader\nExec=" << test::currentExecutable() << "\n";
    LinuxWorkspaceOptions options;
    options.applicationDirectories = {apps};
    auto workspace = std::make_shared<LinuxWorkspace>(options);
    Workspace::setShared(workspace);

    test::SpawnedProcess::Options spawn;
    spawn.environment = {{"HUSHWALL_TEST_ROLE", "reader-xclient"}, {"DISPLAY", session.display()}};
    test::SpawnedProcess client({test::currentExecutable()}, spawn);
    AppUISnapshot snapshot;
    // The client starts asynchronously, so the snapshot is taken again until both windows and the
    // focus are there, for at most 10 seconds. An error only means "not yet" here. The last
    // snapshot is kept for the checks below.
    bool settled = test::eventually(
        [&] {
            pump();
            try {
                snapshot = MacAppUIReader::snapshot(kAppID);
            } catch (const MacAppUIReaderError&) {
                return false;
            }
            return snapshot.windowTitles.size() == 2 && snapshot.focusedWindowTitle == "Second";
        },
        10s);
    EXPECT_TRUE(settled);
    EXPECT_EQ(snapshot.bundleIdentifier, kAppID);
    // The focused window comes first, although it was created last.
    EXPECT_EQ(snapshot.windowTitles, (std::vector<std::string>{"Second", "First"}));
    EXPECT_EQ(snapshot.focusedWindowTitle, std::optional<std::string>("Second"));
    EXPECT_EQ(snapshot.focusedURL, std::nullopt);

    try {
        MacAppUIReader::snapshot("org.hushwall.NotRunning");
        ADD_FAILURE() << "no error";
    } catch (const MacAppUIReaderError& error) {
        EXPECT_EQ(error.kind, MacAppUIReaderError::Kind::appNotRunning);
    }
    client.kill();
    // The shared workspace outlives this test, so it is reset for whatever runs next in the
    // process.
    Workspace::setShared(nullptr);
}

}  // namespace
