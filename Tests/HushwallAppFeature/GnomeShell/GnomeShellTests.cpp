// The workspace on a headless GNOME Shell (Wayland) through our shell
// extension, with native Wayland GTK clients and Xwayland ones. One shell
// serves the whole GnomeShellDesktop suite (this program runs it in one
// process); GnomeShellGone runs in a process of its own, without a display,
// because the shell takes Xwayland with it when it goes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "../BridgeHarness.hpp"
#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/GnomeShellSession.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;
using test::pump;
using test::pumpUntil;

constexpr const char* kGameA = "org.example.GameA";      // native
constexpr const char* kGameB = "org.example.GameB";      // Xwayland
constexpr const char* kGameC = "org.example.GameC";      // native, blocked at once
constexpr const char* kMovie = "org.example.Movie";      // native, full screen
constexpr const char* kNotes = "org.example.Notes";      // native

fs::path programFor(const fs::path& applications, const std::string& id) {
    return applications.parent_path() / "fixture-bin" / id;
}

void installApps(const fs::path& applications) {
    for (const char* id : {kGameA, kGameB, kGameC, kMovie, kNotes}) {
        test::installFixtureApp({.id = id, .name = id, .program = HUSHWALL_TEST_WINDOW,
                                 .path = programFor(applications, id), .arguments = std::string(id) + " Window"},
                                applications);
    }
}

bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// What the shell itself says of the windows (through Eval, not through the
// extension under test).
struct ShellWindow {
    std::string title;
    bool minimized = false;
    bool fullscreen = false;
    bool focused = false;
};

class GnomeShellTest : public ::testing::Test {
protected:
    static void startShell(bool withDisplay) {
        if (!test::GnomeShellSession::available()) return;
        // GLib keeps the first session bus of a process: one shell a process.
        if (shellsStarted_++ > 0) return;
        // sleep is allowed too: a test's client runs it on a connection it
        // opened before.
        shell_ = new test::GnomeShellSession(
            {.allowedCallers = {test::currentExecutable(), fs::canonical("/bin/sleep").string()},
             .beforeStart = installApps});
        if (!shell_->ok()) return;
        shell_->exportEnvironment();
        if (withDisplay) {
            ::setenv("GTK_THEME", "Adwaita", 1);
            gtkReady_ = gtk_init_check(nullptr, nullptr);
        } else {
            ::unsetenv("DISPLAY");
        }
        LinuxWorkspaceOptions options;
        options.applicationDirectories = {shell_->applications()};
        options.terminateGraceMilliseconds = 3000;
        workspace_ = new std::shared_ptr<LinuxWorkspace>(std::make_shared<LinuxWorkspace>(options));
    }
    static void TearDownTestSuite() {
        delete workspace_;
        workspace_ = nullptr;
        delete shell_;
        shell_ = nullptr;
    }

    void SetUp() override {
        if (!test::GnomeShellSession::available()) {
            if (inCI()) FAIL() << "gnome-shell is not installed (scripts/install-deps.sh installs it)";
            GTEST_SKIP() << "gnome-shell is not installed";
        }
        if (shellsStarted_ > 1) GTEST_SKIP() << "runs in a process of its own (--gtest_filter=SUITE.*)";
        ASSERT_NE(shell_, nullptr);
        ASSERT_TRUE(shell_->ok()) << shell_->error();
        ASSERT_TRUE(shell_->running()) << "the shell ended (see " << shell_->logFile() << ")";
    }

    void TearDown() override {
        clients_.clear();
        pump(100ms);
    }

    static test::GnomeShellSession& shell() { return *shell_; }
    static LinuxWorkspace& workspace() { return **workspace_; }
    static std::shared_ptr<LinuxWorkspace> workspacePointer() { return *workspace_; }

    // A fixture program's window; `xwayland` puts it on the shell's X
    // display.
    test::SpawnedProcess& start(const std::string& id, const std::string& colour, bool xwayland,
                                bool fullscreen = false) {
        std::vector<std::string> argv{programFor(shell().applications(), id).string(), id, id + " Window", "--fill",
                                      colour};
        if (fullscreen) argv.push_back("--fullscreen");
        clients_.push_back(std::make_unique<test::SpawnedProcess>(
            argv, test::SpawnedProcess::Options{.environment = shell().clientEnvironment(xwayland)}));
        return *clients_.back();
    }

    static std::vector<ShellWindow> shellWindows() {
        auto text = shell().eval(
            "global.get_window_actors().map(a => a.meta_window).filter(w => !w.is_override_redirect())"
            ".map(w => ({title: w.get_title(), minimized: w.minimized, fullscreen: w.is_fullscreen(),"
            " focused: w === global.display.focus_window}))");
        std::vector<ShellWindow> out;
        if (!text) return out;
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (!parsed.is_array()) return out;
        for (const auto& w : parsed) {
            out.push_back({w.value("title", ""), w.value("minimized", false), w.value("fullscreen", false),
                           w.value("focused", false)});
        }
        return out;
    }

    static std::optional<ShellWindow> shellWindow(const std::string& id) {
        for (const auto& w : shellWindows()) {
            if (w.title == id + " Window") return w;
        }
        return std::nullopt;
    }

    // Every one of the windows is mapped, and a moment has passed: a late
    // map that takes the focus does not undo a later activation.
    static bool mapped(std::vector<std::string> ids) {
        const bool all = pumpUntil(
            [&] {
                for (const auto& id : ids) {
                    if (!shellWindow(id)) return false;
                }
                return true;
            },
            20s);
        pump(700ms);
        return all;
    }

    static const WindowRecord* record(const WindowState& state, const std::string& id) {
        for (const auto& w : state.windows) {
            if (w.gtkApplicationID == id) return &w;
        }
        return nullptr;
    }

    static std::optional<RunningApplication> app(const std::string& id) {
        auto apps = workspace().runningApplications(id);
        if (apps.empty()) return std::nullopt;
        return apps[0];
    }

    static bool inFront(const std::string& id, std::chrono::milliseconds limit = 15s) {
        return pumpUntil(
            [&] {
                auto front = workspace().frontmostApplication();
                return front && front->bundleIdentifier == id;
            },
            limit);
    }

    static inline test::GnomeShellSession* shell_ = nullptr;
    static inline std::shared_ptr<LinuxWorkspace>* workspace_ = nullptr;
    static inline bool gtkReady_ = false;
    static inline int shellsStarted_ = 0;
    std::vector<std::unique_ptr<test::SpawnedProcess>> clients_;
};

class GnomeShellDesktop : public GnomeShellTest {
protected:
    static void SetUpTestSuite() { startShell(true); }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GnomeShellTest::SetUp());
        ASSERT_TRUE(gtkReady_) << "GTK did not open the shell's Xwayland display " << shell().x11Display();
    }
};

// The source the session chooses: the extension's list, with app ids,
// pids and titles of native and Xwayland windows, focus changes arriving by
// the change signal alone, and the workspace's frontmost application from
// it.
TEST_F(GnomeShellDesktop, ListsNativeAndXwaylandWindowsWithTheirAppIdPidAndFocus) {
    auto selected = attachWindowSource(SessionDisplay::fromEnvironment(), ::geteuid());
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->name(), "GNOME");
    EXPECT_EQ(selected->problem(), "");
    int changes = 0;
    selected->setChangeHandler([&] { ++changes; });

    auto& native = start(kGameA, "aa2244", false);
    auto& x11 = start(kGameB, "2244aa", true);
    ASSERT_TRUE(pumpUntil([&] {
        auto s = selected->state();
        return record(s, kGameA) && record(s, kGameB);
    }, 30s)) << "the windows never showed in the list";
    WindowState s = selected->state();
    struct Case {
        const char* id;
        pid_t pid;
    };
    for (const Case& c : {Case{kGameA, native.pid()}, Case{kGameB, x11.pid()}}) {
        SCOPED_TRACE(c.id);
        const WindowRecord* r = record(s, c.id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pid, c.pid);
        EXPECT_EQ(r->title, std::string(c.id) + " Window");
        EXPECT_TRUE(r->isNormal);
        EXPECT_FALSE(r->isMinimized);
        EXPECT_NE(r->windowID, 0u);
    }
    EXPECT_NE(record(s, kGameA)->windowID, record(s, kGameB)->windowID);

    ASSERT_TRUE(mapped({kGameA, kGameB}));
    // Focus moves by activate; the list follows by the signal, unasked.
    for (const char* id : {kGameA, kGameB, kGameA}) {
        SCOPED_TRACE(std::string("activate ") + id);
        const uint64_t target = record(selected->state(), id)->windowID;
        const int before = changes;
        const bool moves = selected->state().activeWindowID != target;
        selected->activate(target);
        EXPECT_TRUE(pumpUntil([&] { return selected->state().activeWindowID == target; }, 10s));
        if (moves) {
            EXPECT_GT(changes, before) << "no change reported";
        }
        auto focused = shellWindow(id);
        ASSERT_TRUE(focused);
        EXPECT_TRUE(focused->focused) << "the shell agrees";
        EXPECT_TRUE(inFront(id)) << "the workspace's frontmost application";
    }
    auto game = app(kGameB);
    ASSERT_TRUE(game);
    auto windows = workspace().windows(*game);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, std::string(kGameB) + " Window");
    EXPECT_FALSE(windows[0].isActive);
}

// Minimize, hide, leave full screen and close reach the named window alone;
// a closed GTK program ends by itself, before any signal.
TEST_F(GnomeShellDesktop, ActionsReachOnlyTheNamedWindow) {
    auto source = GnomeWindowSource::attach();
    ASSERT_NE(source, nullptr);
    auto& a = start(kGameA, "aa2244", false);
    start(kGameB, "2244aa", true);
    auto& movie = start(kMovie, "22aa44", false, true);
    ASSERT_TRUE(pumpUntil([&] {
        auto s = source->state();
        return record(s, kGameA) && record(s, kGameB) && record(s, kMovie);
    }, 30s));
    ASSERT_TRUE(pumpUntil([&] { return shellWindow(kMovie).value_or(ShellWindow{}).fullscreen; }, 10s));

    source->minimize({record(source->state(), kGameA)->windowID});
    ASSERT_TRUE(pumpUntil([&] { return shellWindow(kGameA).value_or(ShellWindow{}).minimized; }, 10s));
    EXPECT_TRUE(pumpUntil([&] { return record(source->state(), kGameA)->isMinimized; }));
    EXPECT_FALSE(shellWindow(kGameB)->minimized);
    EXPECT_FALSE(shellWindow(kMovie)->minimized);

    // Hide through the workspace (the hide mode), told to the observers.
    bool hidden = false;
    auto token = workspace().addObserver([&](WorkspaceNotification n, const RunningApplication& app) {
        if (n == WorkspaceNotification::didHideApplication && app.bundleIdentifier == kGameB) hidden = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return app(kGameB).has_value(); }));
    pump(1200ms);  // the watch's first look
    EXPECT_TRUE(workspace().hide(*app(kGameB)));
    EXPECT_TRUE(pumpUntil([&] { return shellWindow(kGameB).value_or(ShellWindow{}).minimized; }, 10s));
    EXPECT_TRUE(pumpUntil([&] { return hidden; }, 10s)) << "no didHideApplication";
    workspace().removeObserver(token);

    source->unfullscreen(record(source->state(), kMovie)->windowID);
    EXPECT_TRUE(pumpUntil([&] { return !shellWindow(kMovie).value_or(ShellWindow{"", true, true, true}).fullscreen; }, 10s));
    EXPECT_FALSE(shellWindow(kMovie)->minimized);

    // Terminate closes the window through the shell: the program quits on
    // its own (a clean exit, not the SIGTERM after the grace).
    ASSERT_TRUE(workspace().terminate(*app(kGameA)));
    std::optional<int> status;
    ASSERT_TRUE(pumpUntil([&] { return (status = a.wait(0ms)).has_value(); }, 10s)) << "still running";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_FALSE(movie.wait(0ms).has_value());
    EXPECT_TRUE(shellWindow(kMovie).has_value());
}

// Another program of the session may neither read the list nor act on a
// window: the extension answers only the program named in its folder.
TEST_F(GnomeShellDesktop, RefusesProgramsItsFolderDoesNotName) {
    auto source = GnomeWindowSource::attach();
    start(kGameA, "aa2244", false);
    ASSERT_TRUE(pumpUntil([&] { return record(source->state(), kGameA) != nullptr; }, 30s));
    const uint64_t id = record(source->state(), kGameA)->windowID;
    std::string env;
    for (const auto& [k, v] : shell().clientEnvironment(false)) env += k + "='" + v + "' ";
    const fs::path out = shell().home() / "gdbus.out";
    struct Case {
        const char* method;
        std::string arguments;
    };
    for (const Case& c : {Case{"GetWindows", ""}, Case{"Minimize", "'[" + std::to_string(id) + "]'"},
                          Case{"Close", "'[" + std::to_string(id) + "]'"}, Case{"Activate", std::to_string(id)}}) {
        SCOPED_TRACE(c.method);
        const std::string command = "env " + env + "gdbus call --session --dest org.gnome.Shell --object-path "
                                    "/org/hushwall/WindowBridge --method org.hushwall.WindowBridge1." +
                                    c.method + " " + c.arguments + " > '" + out.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_NE(status, 0);
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("AccessDenied"), std::string::npos) << text;
    }
    pump(500ms);
    auto w = shellWindow(kGameA);
    ASSERT_TRUE(w) << "the window is still there";
    EXPECT_FALSE(w->minimized);
    EXPECT_EQ(source->problem(), "") << "our own program is still answered";
}

// A process that connects to the bus and then runs an allowed program
// (here sleep), keeping the connection open for a child of its own, is
// refused: the extension looks at the process when the bus announces the
// connection and again at the call.
TEST_F(GnomeShellDesktop, RefusesAConnectionWhoseProcessRanAnAllowedProgramSince) {
    test::TempDir state;
    test::SpawnedProcess client({HUSHWALL_BUS_EXEC_CLIENT, shell().sessionBusAddress(), state.path().string(),
                                 fs::canonical("/bin/sleep").string(), "600"});
    std::string name;
    ASSERT_TRUE(pumpUntil([&] {
        std::ifstream in(state.path() / "name");
        return static_cast<bool>(std::getline(in, name)) && !name.empty();
    }, 20s)) << "the client did not connect";
    // The extension has looked at the connection's process.
    const std::string seen =
        "(c => c !== undefined && c.seen !== undefined)(Main.extensionManager.lookup('" +
        std::string(kGnomeExtensionUUID) + "').stateObj._bridge._connections.get('" + name + "'))";
    ASSERT_TRUE(pumpUntil([&] { return shell().eval(seen).value_or("") == "true"; }, 20s))
        << "the extension never saw " << name << ": " << shell().eval(seen).value_or("(no answer)");
    std::ofstream(state.path() / "go") << "\n";
    std::string result;
    ASSERT_TRUE(pumpUntil([&] {
        std::ifstream in(state.path() / "result");
        return static_cast<bool>(std::getline(in, result));
    }, 30s)) << "the client's child never called";
    EXPECT_EQ(result, "error org.freedesktop.DBus.Error.AccessDenied");
}

// Turned off, the extension leaves the source empty and saying so, with the
// command that turns it on; turned on again, the list comes back unasked.
TEST_F(GnomeShellDesktop, SaysWhenTheExtensionIsTurnedOffAndComesBackWhenTurnedOn) {
    LogCapture log;
    auto source = GnomeWindowSource::attach();
    start(kNotes, "ffffff", false);
    ASSERT_TRUE(pumpUntil([&] { return record(source->state(), kNotes) != nullptr; }, 30s));
    ASSERT_FALSE(shell().callShell("/org/gnome/Shell", "org.gnome.Shell.Extensions", "DisableExtension",
                                   g_variant_new("(s)", kGnomeExtensionUUID)));
    ASSERT_TRUE(pumpUntil([&] { return !source->problem().empty(); }, 15s));
    EXPECT_NE(source->problem().find("installed but not enabled"), std::string::npos) << source->problem();
    EXPECT_NE(source->problem().find("gnome-extensions enable window-bridge@hushwall.org"), std::string::npos);
    EXPECT_TRUE(source->state().windows.empty());
    EXPECT_TRUE(log.contains("[Workspace] GNOME: The GNOME Shell extension window-bridge@hushwall.org is installed "
                             "but not enabled"));
    EXPECT_FALSE(workspace().frontmostApplication().has_value());

    ASSERT_FALSE(shell().callShell("/org/gnome/Shell", "org.gnome.Shell.Extensions", "EnableExtension",
                                   g_variant_new("(s)", kGnomeExtensionUUID)));
    EXPECT_TRUE(pumpUntil([&] { return source->problem().empty() && record(source->state(), kNotes); }, 15s))
        << source->problem();
    EXPECT_TRUE(log.contains("[Workspace] GNOME: the window bridge answers again"));
}

// The loop on this desktop: the timed group's program is charged while in
// front and not while behind another window, the switch reaches the rules,
// and an instant group's program is ended.
TEST_F(GnomeShellDesktop, TheLoopChargesTheFrontProgramSendsSwitchEventsAndEndsAnInstantGroupsProgram) {
    BridgeHarness h;
    h.writeDocument(documentWith(
        {groupJSON("timed", "Timed", "timer", {kGameA}, "", 60),
         groupJSON("watch", "Watch", "instant", {},
                   R"((r) => { for (const t of ["focusEvent", "unfocusEvent", "switchAppEvent"])
                        r.register(t, "w", (e, h) => h.log("got " + e.type + " " + (e.data.bundleId || "") +
                            (e.data.previousAppId ? e.data.previousAppId + ">" + e.data.currentAppId : ""))); })")}));
    auto env = h.environment();
    env.workspace = workspacePointer();
    MacEnforcementBridge bridge(h.store, 1.0, env);
    auto source = GnomeWindowSource::attach();

    start(kGameA, "aa2244", false);
    start(kGameB, "2244aa", true);
    ASSERT_TRUE(pumpUntil([&] {
        auto s = source->state();
        return record(s, kGameA) && record(s, kGameB);
    }, 30s));
    ASSERT_TRUE(mapped({kGameA, kGameB}));
    source->activate(record(source->state(), kGameA)->windowID);
    ASSERT_TRUE(inFront(kGameA));
    bridge.start();
    auto ticks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            pump(50ms);
            h.loop.advance(1.0);
        }
    };
    ticks(4);
    const double inFrontMs = h.usageMs("timed");
    EXPECT_GE(inFrontMs, 3000) << "the program in front was not charged";

    // Behind the Xwayland window: not charged.
    source->activate(record(source->state(), kGameB)->windowID);
    ASSERT_TRUE(inFront(kGameB));
    ticks(4);
    EXPECT_LE(h.usageMs("timed"), inFrontMs + 1000) << "charged while behind another window";
    std::vector<std::string> got;
    for (const auto& m : BridgeHarness::messages(bridge)) {
        if (m.rfind("got ", 0) == 0) got.push_back(m);
    }
    const std::string unfocus = std::string("got unfocusEvent ") + kGameA;
    const std::string focus = std::string("got focusEvent ") + kGameB;
    const std::string change = std::string("got switchAppEvent ") + kGameA + ">" + kGameB;
    for (const auto& expected : {unfocus, focus, change}) {
        EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end()) << expected << " missing from "
                                                                            << ::testing::PrintToString(got);
    }

    // An instant group's program, started now, is ended.
    bridge.cleanRule("watch");
    h.writeDocument(documentWith({groupJSON("timed", "Timed", "timer", {kGameA}, "", 60),
                                  groupJSON("now", "Now", "instant", {kGameC})}));
    auto& blocked = start(kGameC, "cc2222", false);
    std::optional<int> status;
    EXPECT_TRUE(pumpUntil([&] {
        h.loop.advance(1.0);
        return (status = blocked.wait(0ms)).has_value();
    }, 20s)) << "the instant group's program still runs";
    bridge.stop();
}

// The countdown, an override-redirect window of ours on Xwayland, shows
// above a native full-screen window and leaves the focus on it; the shell's
// screenshot is saved under the build tree.
TEST_F(GnomeShellDesktop, TheCountdownShowsAboveAFullScreenNativeWindow) {
    auto source = GnomeWindowSource::attach();
    start(kMovie, "22aa44", false, true);
    ASSERT_TRUE(pumpUntil([&] {
        auto w = shellWindow(kMovie);
        return w && w->fullscreen && w->focused;
    }, 30s)) << "the full-screen window never had the focus";

    auto services = gtkOverlayServices();
    TimerOverlayPanelController timer(services);
    timer.update({{"a", "Focus", 299}});
    const fs::path dir = fs::path(test::currentExecutable()).parent_path() / "artifacts";
    fs::create_directories(dir);
    const fs::path file = dir / "gnome-shell-countdown-over-fullscreen.png";
    // The card's colour along the top, the movie's green in the middle.
    auto pixel = [](GdkPixbuf* p, int x, int y) {
        const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
        return std::array<int, 3>{px[0], px[1], px[2]};
    };
    // The timer card's colour (#0f172a at 86 % over the window below).
    auto dark = [](std::array<int, 3> c) {
        return std::abs(c[0] - 0x0f) < 25 && std::abs(c[1] - 0x2e) < 30 && std::abs(c[2] - 0x2a) < 30;
    };
    auto green = [](std::array<int, 3> c) { return std::abs(c[0] - 0x22) < 30 && std::abs(c[1] - 0xaa) < 30 && std::abs(c[2] - 0x44) < 30; };
    bool seen = false;
    std::string last;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        pump(300ms);
        fs::remove(file);
        if (!shell().screenshot(file)) continue;
        GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        if (!shot) continue;
        const int width = gdk_pixbuf_get_width(shot);
        int darkPixels = 0;
        // The timer card sits along the top edge.
        for (int y = 0; y < 120; y += 2) {
            for (int x = 0; x < width; x += 2) darkPixels += dark(pixel(shot, x, y));
        }
        const bool movieBelow = green(pixel(shot, width / 2, gdk_pixbuf_get_height(shot) / 2));
        last = "dark pixels " + std::to_string(darkPixels) + ", movie in the middle " + (movieBelow ? "yes" : "no");
        seen = darkPixels > 200 && movieBelow;
        g_object_unref(shot);
    }
    std::cout << "screenshot: " << file.string() << "\n";
    EXPECT_TRUE(seen) << "the countdown card is not above the full-screen window: " << last;
    auto w = shellWindow(kMovie);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->fullscreen);
    EXPECT_TRUE(w->focused) << "the overlay took the focus";
    EXPECT_NE(source->state().activeWindowID, 0u);
}

// The shell (and Xwayland with it) goes away mid-run: the loop goes on, the
// source says so in the log and in problem(), and processes are still
// listed.
class GnomeShellGone : public GnomeShellTest {
protected:
    static void SetUpTestSuite() { startShell(false); }
};

TEST_F(GnomeShellGone, TheLoopGoesOnAndTheSourceSaysTheShellWentAway) {
    LogCapture log;
    BridgeHarness h;
    h.writeDocument(documentWith({groupJSON("timed", "Timed", "timer", {kGameA}, "", 60)}));
    auto env = h.environment();
    env.workspace = workspacePointer();
    MacEnforcementBridge bridge(h.store, 1.0, env);
    auto source = attachWindowSource(SessionDisplay::fromEnvironment(), ::geteuid());
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->name(), "GNOME");
    start(kGameA, "aa2244", false);
    ASSERT_TRUE(inFront(kGameA, 30s));
    bridge.start();
    for (int i = 0; i < 3; ++i) {
        pump(50ms);
        h.loop.advance(1.0);
    }
    const double charged = h.usageMs("timed");
    EXPECT_GE(charged, 2000);

    shell().stop();
    EXPECT_TRUE(pumpUntil([&] { return source->problem().find("GNOME Shell went away") == 0; }, 15s))
        << source->problem();
    EXPECT_TRUE(log.contains("[Workspace] GNOME: GNOME Shell went away"));
    EXPECT_TRUE(source->state().windows.empty());
    for (int i = 0; i < 3; ++i) {
        pump(50ms);
        h.loop.advance(1.0);
    }
    EXPECT_FALSE(workspace().frontmostApplication().has_value());
    EXPECT_LE(h.usageMs("timed"), charged + 1000) << "charged with no compositor";
    bridge.stop();
}

}  // namespace
}  // namespace hushwall
