// The KWin window source: the script's reports read into a window list, and
// under a headless KWin with native Wayland and Xwayland GTK windows, the
// list, its changes and the window actions.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Platform/Desktop/WindowSourceSelection.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/BusNameStandIn.hpp"
#include "Support/KWinSession.hpp"
#include "Support/MainContextPump.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pump;
using test::pumpUntil;

// ---- reports ----

TEST(KWinReport, ReadsEachWindowAndTheActiveOne) {
    KWinWindowIDs ids;
    auto state = parseKWinReport(R"({"active": "{b}", "windows": [
        {"id": "{a}", "resourceClass": "org.example.native", "resourceName": "native",
         "desktopFileName": "org.example.Native", "caption": "Native", "pid": 41, "normal": true},
        {"id": "{b}", "resourceClass": "XTerm", "resourceName": "xterm", "desktopFileName": "",
         "caption": "Shell", "pid": 42, "minimized": true, "dialog": true, "role": "main"},
        {"id": "{c}", "resourceClass": "plasmashell", "desktopFileName": "org.kde.plasmashell.desktop",
         "pid": 43, "shell": true, "normal": true},
        {"id": "{d}", "caption": "bad pid", "pid": -5, "normal": true},
        {"id": "{e}", "caption": "fractional pid", "pid": 7.5},
        {"caption": "no id"}, 17]})",
                                 ids);
    ASSERT_TRUE(state);
    // Seven entries go in and five come out: the object without an id and the bare 17 are skipped,
    // and the rest of the report still counts.
    ASSERT_EQ(state->windows.size(), 5u);
    const auto& w = state->windows;
    EXPECT_EQ(w[0].gtkApplicationID, "org.example.Native");
    EXPECT_EQ(w[0].resClass, "org.example.native");
    EXPECT_EQ(w[0].resName, "native");
    EXPECT_EQ(w[0].pid, 41);
    EXPECT_TRUE(w[0].isNormal);
    EXPECT_FALSE(w[0].isActive);
    EXPECT_EQ(w[1].gtkApplicationID, std::nullopt) << "an empty desktop file name is none";
    EXPECT_TRUE(w[1].isMinimized);
    // This entry has no "normal" key, only "dialog", so either of the two is enough to make a
    // window normal.
    EXPECT_TRUE(w[1].isNormal) << "a dialog is an application window";
    EXPECT_TRUE(w[1].isActive);
    EXPECT_EQ(w[1].role, "main");
    // The report names the active window once, by KWin's id "{b}", and the parser turns that into
    // our number here and into isActive on the record.
    EXPECT_EQ(state->activeWindowID, w[1].windowID);
    EXPECT_EQ(w[2].gtkApplicationID, "org.kde.plasmashell") << "the .desktop suffix is dropped";
    EXPECT_TRUE(w[2].isShell);
    // The entry says both "shell" and "normal", and shell wins.
    EXPECT_FALSE(w[2].isNormal) << "the shell's own windows are not applications";
    // A pid that is negative (-5) or not whole (7.5) becomes 0, and the window itself stays in the
    // list.
    EXPECT_EQ(w[3].pid, 0);
    EXPECT_EQ(w[4].pid, 0);
}

TEST(KWinReport, KeepsOurIDsWhileKWinsWindowsLastAndForgetsThoseThatWent) {
    KWinWindowIDs ids;
    auto first = parseKWinReport(R"({"active": "", "windows": [{"id": "{a}"}, {"id": "{b}"}]})", ids);
    // Both reports go through the same ids object, which carries the numbering from one to the
    // next: {a} is only in the first, {b} in both and {c} only in the second, so one number is
    // dropped, one kept and one newly given.
    auto second = parseKWinReport(R"({"active": "{b}", "windows": [{"id": "{b}"}, {"id": "{c}"}]})", ids);
    ASSERT_TRUE(first && second);
    // 0 means that no window is active, so it cannot serve as the number of a real one.
    EXPECT_EQ(first->activeWindowID, 0u);
    const uint64_t a = first->windows[0].windowID, b = first->windows[1].windowID;
    EXPECT_NE(a, b);
    EXPECT_EQ(second->windows[0].windowID, b);
    EXPECT_EQ(second->activeWindowID, b);
    // Actions name a window by our number alone, so a number used twice could make a late minimize
    // or close hit the wrong window.
    EXPECT_NE(second->windows[1].windowID, a) << "a new window never takes a gone one's id";
    EXPECT_EQ(ids.kwinID(a), std::nullopt);
    EXPECT_EQ(ids.kwinID(b), "{b}");
}

TEST(KWinReport, RefusesWhatIsNoReport) {
    KWinWindowIDs ids;
    // Text that is not JSON, a top level that is not an object, and "windows" missing or not a
    // list each refuse the whole report, unlike a single bad entry, which is only skipped.
    for (const char* text : {"", "not json", "[]", R"({"windows": 3})", R"({"active": "{a}"})"}) {
        EXPECT_FALSE(parseKWinReport(text, ids)) << text;
    }
}

TEST(KWinScriptPlace, BesideTheProgramThenUnderItsShareDirectory) {
    auto candidates = KWinWindowSource::scriptCandidates("/opt/hushwall/bin/HushwallPanel");
    ASSERT_EQ(candidates.size(), 2u);
    // The order is the order of preference. The second place is reached from the program's
    // directory by going up one level, from /opt/hushwall/bin to /opt/hushwall/share.
    EXPECT_EQ(candidates[0], "/opt/hushwall/bin/KWinWindows.js");
    EXPECT_EQ(candidates[1], "/opt/hushwall/share/hushwall/kwin/KWinWindows.js");
}

// ---- under KWin ----

const WindowRecord* findWindow(const WindowState& state, pid_t pid) {
    // The result points into `state` and lasts no longer than that list, so a caller that uses it
    // beyond one expression must keep the list in a variable. The first window with the pid is
    // returned, and null when there is none.
    for (const auto& w : state.windows) {
        if (w.pid == pid) return &w;
    }
    return nullptr;
}

// The running KWin is the base's `kwin`, which even the static helper below can reach. Each test
// attaches a source of its own and starts its own clients, then looks for their windows by pid
// rather than by their place in the list.
class KWinWindows : public test::KWinSuite {
protected:
    // Attaches with the script under test, whatever path the options held, and waits until it has
    // reported. Null comes back only when attach itself fails. When the first report does not
    // come, the failure is recorded and the source is still returned, so the caller's ASSERT_TRUE
    // passes and the test goes on.
    static std::shared_ptr<KWinWindowSource> attachReporting(KWinWindowSource::Options options = {}) {
        options.scriptPath = HUSHWALL_KWIN_SCRIPT;
        auto source = KWinWindowSource::attach(options);
        if (!source) return nullptr;
        // The source is served by this thread's main loop, so waiting must pump it; a plain sleep
        // would hold up the very report that is waited for.
        if (!pumpUntil([&] { return source->state().windowManagerPID > 0 && source->problem().empty(); })) {
            ADD_FAILURE() << "no first report; problem: " << source->problem() << "\nKWin's log:\n" << kwin->log();
        }
        return source;
    }

    std::unique_ptr<test::SpawnedProcess> startWindow(const std::string& appID, const std::string& title,
                                                      bool xwayland, bool fullscreen = false) {
        std::vector<std::string> argv = {HUSHWALL_TEST_WINDOW, appID, title};
        if (fullscreen) argv.push_back("--fullscreen");
        test::SpawnedProcess::Options options;
        // The same test program serves both kinds of window: the environment it is given decides
        // whether it comes up under native Wayland or Xwayland.
        options.environment = kwin->clientEnvironment(xwayland);
        return std::make_unique<test::SpawnedProcess>(argv, options);
    }

};


TEST_F(KWinWindows, ChosenForAWaylandSessionWithKWinOnTheBus) {
    auto source = attachWindowSource(SessionDisplay::fromEnvironment(), ::geteuid());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->name(), "KWin");
    // The copy beside the test program is the one found.
    EXPECT_TRUE(pumpUntil([&] { return source->state().windowManagerPID == kwin->pid(); }))
        << "problem: " << source->problem();
    // Knowing KWin's pid does not yet mean that the script works, so the problem text is waited
    // for separately.
    EXPECT_TRUE(pumpUntil([&] { return source->problem().empty(); })) << source->problem();
}

TEST_F(KWinWindows, ReportsNativeAndXwaylandWindowsWithPidsAndFollowsTheActiveOne) {
    auto source = attachReporting();
    ASSERT_TRUE(source);
    int changes = 0;
    // Set after the first report has come, so the count checked below comes from later changes,
    // such as the two windows appearing.
    source->setChangeHandler([&] { ++changes; });
    auto native = startWindow("org.example.NativeWindow", "Native Window", false);
    auto x11 = startWindow("org.example.XWindow", "X Window", true);
    ASSERT_TRUE(pumpUntil([&] {
        auto s = source->state();
        return findWindow(s, native->pid()) && findWindow(s, x11->pid());
    })) << "windows seen: " << source->state().windows.size();
    WindowState state = source->state();
    // The numbers copied here are used through three activations and the reports that follow them,
    // which works because a window keeps its number while it lasts.
    const WindowRecord nativeRecord = *findWindow(state, native->pid());
    const WindowRecord x11Record = *findWindow(state, x11->pid());
    EXPECT_EQ(nativeRecord.gtkApplicationID, "org.example.NativeWindow");
    EXPECT_EQ(nativeRecord.title, "Native Window");
    EXPECT_TRUE(nativeRecord.isNormal);
    EXPECT_EQ(x11Record.title, "X Window");
    EXPECT_TRUE(x11Record.isNormal);
    EXPECT_TRUE(x11Record.gtkApplicationID == "org.example.XWindow" || x11Record.resName == "org.example.XWindow")
        << "an Xwayland window is known by its GTK application id or its class";
    EXPECT_GT(changes, 0);

    // Either way round, the window asked for comes in front.
    for (const WindowRecord* target : {&nativeRecord, &x11Record, &nativeRecord}) {
        // This only asks: the script carries the action out in KWin, and the result shows in a
        // later report. A window just started may already be in front, so the list goes native, X,
        // native, and at least the last two rounds have to move the focus.
        source->activate(target->windowID);
        EXPECT_TRUE(pumpUntil([&] { return source->state().activeWindowID == target->windowID; }))
            << target->title << " did not become active";
        const WindowState now = source->state();
        // Within one snapshot the flag on each window must agree with activeWindowID, so exactly
        // the target is marked active.
        for (const auto& w : now.windows) EXPECT_EQ(w.isActive, w.windowID == target->windowID) << w.title;
    }
}

TEST_F(KWinWindows, MinimizesAndClosesWindowsOfNativeAndXwaylandClients) {
    // The script's request for actions is answered empty many times over
    // before the first action comes.
    KWinWindowSource::Options options;
    options.actionPollLimit = 100ms;
    auto source = attachReporting(options);
    ASSERT_TRUE(source);
    // The condition is never true, so this pumps for the whole second. With a limit of 100 ms,
    // that leaves room for about ten empty answers before the first action.
    test::eventually([] { pump(); return false; }, 1000ms);
    for (bool xwayland : {false, true}) {
        SCOPED_TRACE(xwayland ? "Xwayland" : "native");
        auto client = startWindow("org.example.Closable", "Closable", xwayland, /*fullscreen=*/true);
        ASSERT_TRUE(pumpUntil([&] { return findWindow(source->state(), client->pid()) != nullptr; }));
        const uint64_t id = findWindow(source->state(), client->pid())->windowID;
        // From another thread, as the enforcement loop asks.
        std::thread([&] { source->minimize({id}); }).join();
        // The asking thread was joined before this one pumps again, so minimize must only hand the
        // request over. If it waited for the main loop, the join would never return.
        EXPECT_TRUE(pumpUntil([&] {
            const WindowState state = source->state();
            const auto* w = findWindow(state, client->pid());
            return w && w->isMinimized;
        })) << "a full-screen window was not minimized";
        source->close({id});
        // The window leaving the list and the client ending are two events, so each is waited for
        // on its own.
        EXPECT_TRUE(pumpUntil([&] { return findWindow(source->state(), client->pid()) == nullptr; }));
        EXPECT_TRUE(client->wait(10s).has_value()) << "the client did not end when its only window closed";
    }
}

TEST_F(KWinWindows, TakesReportsOnlyFromKWin) {
    auto source = attachReporting();
    ASSERT_TRUE(source);
    const size_t before = source->state().windows.size();
    // A connection of its own gives the caller a unique bus name different from the source's and
    // KWin's. The message-bus flag makes GDBus introduce itself to the bus, which has to happen
    // before other calls are let through.
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        kwin->busAddress().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    // Well formed, with an id and a pid, so a refusal cannot be put down to a report that does not
    // parse.
    const std::string forged = R"({"active": "{x}", "windows": [{"id": "{x}", "pid": 1, "normal": true}]})";
    const char* guess = "0123456789abcdef0123456789abcdef";
    struct Call {
        const char* method;
        GVariant* arguments;
    };
    // The argument types fit the methods, so the refusal has to come from the check of the caller.
    // The variants are floating and the call takes them over, which is why nothing here releases
    // them.
    for (const Call& call : {Call{"Report", g_variant_new("(ss)", guess, forged.c_str())},
                             Call{"NextActions", g_variant_new("(s)", guess)}}) {
        // Fresh and null for each call: GLib requires the error pointer to be null when a call
        // starts.
        GError* error = nullptr;
        bool finished = false;
        // Our object answers on this thread's loop: call from another.
        std::thread caller([&] {
            GVariant* reply = g_dbus_connection_call_sync(
                other, KWinWindowSource::busName, KWinWindowSource::objectPath, KWinWindowSource::interfaceName,
                call.method, call.arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) g_variant_unref(reply);
            finished = true;
        });
        // Pumping has to come before the join. The caller blocks until our object answers from
        // this loop, and joining first would leave it to run into its 5000 ms timeout.
        pumpUntil([&] { return finished; });
        caller.join();
        ASSERT_TRUE(error) << call.method << " from another peer was taken";
        // A timeout would set an error too, but a local one. A remote error shows that the source
        // did answer, and answered with a refusal.
        EXPECT_TRUE(g_dbus_error_is_remote_error(error));
        gchar* remote = g_dbus_error_get_remote_error(error);
        EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.AccessDenied") << call.method;
        g_free(remote);
        g_error_free(error);
    }
    g_object_unref(other);
    // Lets anything still queued arrive first, so that a report wrongly taken would show in the
    // checks below.
    pump();
    EXPECT_EQ(source->state().windows.size(), before);
    EXPECT_EQ(findWindow(source->state(), 1), nullptr) << "a forged window was listed";
}

TEST_F(KWinWindows, SaysWhenTheScriptCannotBeLoadedOrDoesNotRun) {
    test::TempDir dir;
    const fs::path broken = dir.path() / "broken.js";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before KWin is asked to load it.
    std::ofstream(broken) << "this is ( not javascript\n";
    const fs::path writable = dir.path() / "writable.js";
    // A copy of the good script, so that its mode alone is at fault. The mode is set afterwards
    // with chmod, which the umask does not cut down.
    fs::copy_file(HUSHWALL_KWIN_SCRIPT, writable);
    ::chmod(writable.c_str(), 0666);
    struct Case {
        fs::path script;
        const char* says;
    } cases[] = {
        {broken, "does not run"},
        {writable, "others may change it"},
        {dir.path() / "missing.js", "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.filename().string());
        KWinWindowSource::Options options;
        options.scriptPath = c.script;
        // None of these scripts will send a report, so the wait for the first one is kept short.
        options.firstReportLimit = 1500ms;
        auto source = KWinWindowSource::attach(options);
        // A bad script does not make attach fail: the source exists all the same and tells what is
        // wrong through problem().
        ASSERT_TRUE(source);
        EXPECT_TRUE(pumpUntil([&] { return source->problem().find(c.says) != std::string::npos; }))
            << source->problem();
        EXPECT_NE(source->problem().find("do not work"), std::string::npos) << "says what it means";
        EXPECT_TRUE(source->state().windows.empty());
    }
    // A good script after them works.
    EXPECT_TRUE(attachReporting());
}

// Every script in KWin shares KWin's connection: one of another program,
// loaded beside ours, that makes up a front window after each change is
// refused (the log says why), never listed, and never given our actions.
TEST_F(KWinWindows, AnotherProgramsScriptInKWinIsNotBelievedNorGivenOurActions) {
    // Starts before the source is attached, so that no refusal is logged unheard.
    LogCapture log;
    KWinWindowSource::Options options;
    options.actionPollLimit = 200ms;  // our script asks for actions again and again, beside the other one
    auto source = attachReporting(options);
    ASSERT_TRUE(source);
    // The copy of our script that carries the secret is gone once it has
    // reported.
    EXPECT_TRUE(pumpUntil([&] {
        for (const auto& entry : fs::directory_iterator(kwin->runtimeDirectory())) {
            // rfind with position 0 is a test for the beginning of the name: any file that starts
            // with this prefix means the copy is still there, and the wait goes on.
            if (entry.path().filename().string().rfind("hushwall-kwin-", 0) == 0) return false;
        }
        return true;
    })) << "the script's private copy is left in " << kwin->runtimeDirectory();
    // A real process that owns no window, so a window listed with its pid can only be the made-up
    // one, and the end of the test can see whether anything was done to the process.
    test::SpawnedProcess sleeper({"/bin/sleep", "600"});
    bool forgedListed = false;
    // Remembers a single sighting for good. A made-up window could be listed and then replaced by
    // our script's next report, and a look at the final state alone would miss it.
    source->setChangeHandler([&] { forgedListed = forgedListed || findWindow(source->state(), sleeper.pid()); });
    auto script = kwin->startScript(test::forgingKWinScript("org.example.Forged", "Forged", sleeper.pid()));
    ASSERT_TRUE(script) << "KWin did not take the other script";

    auto first = startWindow("org.example.First", "First", false);
    auto second = startWindow("org.example.Second", "Second", true);
    ASSERT_TRUE(pumpUntil([&] {
        auto s = source->state();
        return findWindow(s, first->pid()) && findWindow(s, second->pid());
    }));
    EXPECT_TRUE(pumpUntil([&] { return log.contains("without this run's secret (another script in KWin sent it)"); }))
        << "the other script's calls were not refused, or not logged";
    // Each activation makes the other script report its window again.
    for (const char* title : {"First", "Second", "First"}) {
        // Activated through the test's own KWin session and not through the source, so this part
        // depends on the reports alone and not on our actions getting through.
        ASSERT_TRUE(kwin->activateWindow(title));
        const pid_t pid = std::string(title) == "First" ? first->pid() : second->pid();
        EXPECT_TRUE(pumpUntil([&] {
            const WindowState state = source->state();
            const auto* w = findWindow(state, pid);
            return w && w->isActive;
        })) << title;
        EXPECT_FALSE(findWindow(source->state(), sleeper.pid()));
    }
    // Our actions reach our script while the other one keeps asking.
    const uint64_t id = findWindow(source->state(), second->pid())->windowID;
    source->minimize({id});
    EXPECT_TRUE(pumpUntil([&] {
        const WindowState state = source->state();
        const auto* w = findWindow(state, second->pid());
        return w && w->isMinimized;
    })) << "the minimize went elsewhere";
    // KWin is shared with the tests that follow, so the other script must not stay loaded. The
    // pump after it lets late calls arrive before forgedListed is read.
    kwin->stopScript(*script);
    pump();
    EXPECT_FALSE(forgedListed) << "the made-up window was listed";
    // A wait of 0 ms only asks: no value means that the process is still running.
    EXPECT_FALSE(sleeper.wait(0ms).has_value()) << "the process behind the made-up window was ended";
}

// Last: it ends KWin and starts it again.
TEST_F(KWinWindows, ZzSaysSoWhenKWinGoesAwayAndFollowsItWhenItIsBack) {
    auto source = attachReporting();
    ASSERT_TRUE(source);
    auto client = startWindow("org.example.Survivor", "Survivor", false);
    ASSERT_TRUE(pumpUntil([&] { return findWindow(source->state(), client->pid()) != nullptr; }));
    bool changed = false;
    source->setChangeHandler([&] { changed = true; });
    kwin->stop();
    EXPECT_TRUE(pumpUntil([&] { return source->problem().find("KWin has gone away") != std::string::npos; }))
        << source->problem();
    // Losing KWin has to reach the change handler as well, or a caller that waits for changes
    // would go on showing the old windows.
    EXPECT_TRUE(changed);
    EXPECT_TRUE(source->state().windows.empty());
    EXPECT_EQ(source->state().activeWindowID, 0u);
    source->minimize({1});  // nothing to act on, and no harm
    pump();

    // Another program takes KWin's name meanwhile: it is not followed, and
    // its reports are refused.
    {
        LogCapture log;
        test::SpawnedProcess sleeper({"/bin/sleep", "600"});
        // Lives only in this block, so that it is gone by the time KWin is started again and needs
        // the name for itself.
        test::BusNameStandIn standIn(kwin->busAddress(), sleeper.pid(), "org.example.Forged", {"org.kde.KWin"});
        ASSERT_TRUE(standIn.ok());
        EXPECT_TRUE(pumpUntil([&] { return source->problem().find("belongs to a program that is not KWin") !=
                                           std::string::npos; }))
            << source->problem();
        EXPECT_TRUE(log.contains("[Workspace] KWin: the session-bus name org.kde.KWin belongs to a program that is "
                                 "not KWin (process "));
        test::eventually([] { pump(); return false; }, 1000ms);  // the stand-in reports meanwhile
        // Looked at only after a full second of pumping, since a single early look could pass
        // before the first report was sent.
        EXPECT_EQ(findWindow(source->state(), sleeper.pid()), nullptr);
        EXPECT_TRUE(source->state().windows.empty());
    }

    // KWin back: the script is loaded into it again.
    ASSERT_TRUE(kwin->restart()) << kwin->error();
    // The source is the one attached at the start. It has to find the new KWin by itself, and the
    // pid is compared so that what it knew of the old process cannot pass.
    EXPECT_TRUE(pumpUntil([&] { return source->problem().empty() && source->state().windowManagerPID == kwin->pid(); }))
        << source->problem();
    // A new client is needed, because a native Wayland client's connection ended with the old
    // KWin.
    auto again = startWindow("org.example.Again", "Again", false);
    EXPECT_TRUE(pumpUntil([&] { return findWindow(source->state(), again->pid()) != nullptr; }))
        << "the window's program " << (again->wait(std::chrono::milliseconds(0)) ? "has ended" : "runs")
        << "; windows reported: " << source->state().windows.size() << "; problem: " << source->problem()
        << "\nKWin's log:\n" << kwin->log();
}

}  // namespace
}  // namespace hushwall
