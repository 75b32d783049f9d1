// A copied program dodges no block. On a private Xvfb with openbox and the
// real Linux workspace, an ordinary account copies Debian's xterm and xeyes
// into folders of its own under other names and starts the copies from a
// shell: the xterm copy, with its own window class and with another, is
// ended by an instant group of Debian's xterm entry; another, in front, is
// charged by a strictly frozen timed group of that entry and an xeyes
// entry, and it and the xeyes copy behind it are ended when the one-minute
// budget is used, on the loop's clock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "BridgeHarness.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/OtherAccountChild.hpp"
#include "Support/SpawnedProcess.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;
using test::pump;

constexpr uid_t kUser = test::OtherAccountChild::kUid;
constexpr const char* kXterm = "debian-xterm";
constexpr const char* kEyes = "org.example.Eyes";

class BridgeCopiedPrograms : public test::GtkDisplayTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GtkDisplayTest::SetUp());
        if (!test::OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run programs as an ordinary account";
        for (const char* needed : {"/usr/bin/xterm", "/usr/bin/xeyes", "/usr/share/applications/debian-xterm.desktop"}) {
            ASSERT_TRUE(fs::exists(needed)) << needed << " is missing (scripts/install-deps.sh installs xterm, x11-apps)";
        }
        ::chmod(h.dir.path().c_str(), 0755);
        fs::create_directories(home);
        ::chown(home.c_str(), kUser, kUser);
        fs::create_directories(apps);
        // Debian ships no entry for xeyes: the machine's administrator made one.
        std::ofstream(apps / (std::string(kEyes) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Eyes\nExec=/usr/bin/xeyes\n";
        LinuxWorkspaceOptions options;
        options.sessionUser = kUser;
        options.applicationDirectories = {apps, "/usr/share/applications"};
        workspace = std::make_shared<LinuxWorkspace>(options);
        ASSERT_TRUE(workspace->hasWindowAccess());
    }

    // What the account types into a terminal: copy the program, run the copy.
    std::unique_ptr<test::SpawnedProcess> fromATerminal(const std::string& program, const std::string& copy,
                                                        const std::string& arguments = "") {
        const std::string line = "mkdir -p \"$(dirname \"$HOME/" + copy + "\")\" && cp " + program + " \"$HOME/" + copy +
                                 "\" && exec \"$HOME/" + copy + "\" " + arguments;
        return std::make_unique<test::SpawnedProcess>(
            std::vector<std::string>{"/bin/sh", "-c", line},
            test::SpawnedProcess::Options{
                .environment = {{"DISPLAY", session().display()}, {"HOME", home.string()}, {"LANG", "C.UTF-8"}},
                .uid = kUser,
                .gid = kUser});
    }

    // The application of the process once it shows a window.
    std::optional<RunningApplication> withWindow(pid_t pid) {
        std::optional<RunningApplication> found;
        test::pumpUntil(
            [&] {
                for (auto& app : workspace->runningApplications()) {
                    for (const auto& handle : app.processes) {
                        if (handle.pid == pid && !workspace->windows(app).empty()) found = app;
                    }
                }
                return found.has_value();
            },
            30s);
        return found;
    }

    double usedMs(const std::string& group) {
        const auto timers = h.store->loadUsageTimers().timersMs;
        auto it = timers.find(group);
        return it == timers.end() ? 0 : it->second;
    }

    // One tick on the loop's clock, then the X events and the adapter's sweep
    // a moment to come.
    void tick() {
        h.loop.advance(1.0);
        pump(50ms);
    }

    BridgeHarness h;
    fs::path home = h.dir.path() / "home";
    fs::path apps = h.dir.path() / "applications";
    std::shared_ptr<LinuxWorkspace> workspace;
};

TEST_F(BridgeCopiedPrograms, CopiesAreEndedByAnInstantGroupAndChargedByATimedOneWhateverTheirNameAndClass) {
    h.writeDocument(documentWith({groupJSON("terminals", "Terminals", "instant", {kXterm})}));
    auto env = h.environment();
    env.workspace = workspace;
    MacEnforcementBridge bridge(h.store, 1.0, env);

    const struct {
        const char* what;
        std::string copy;
        std::string arguments;
    } terminals[] = {
        {"its own class", "myterm", ""},
        {"another class", ".local/lib/tools/shell-helper", "-class Mything"},
    };
    for (const auto& row : terminals) {
        SCOPED_TRACE(row.what);
        auto terminal = fromATerminal("/usr/bin/xterm", row.copy, row.arguments);
        auto app = withWindow(terminal->pid());
        ASSERT_TRUE(app.has_value()) << "no window of the copy";
        EXPECT_EQ(app->bundleIdentifier, kXterm);
        EXPECT_EQ(app->executablePath, (home / row.copy).string());
        if (!bridge.isStarted()) bridge.start();
        std::optional<int> status = terminal->wait(0ms);
        for (int i = 0; i < 10 && !status; ++i) {
            tick();
            test::eventually([&] { return (status = terminal->wait(0ms)).has_value(); }, 1s);
        }
        ASSERT_TRUE(status.has_value()) << "the copy of a blocked program still runs";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }

    // A one-minute budget under a strict freeze for terminals and eyes: the
    // terminal copy in front is charged a second a tick; once the minute is
    // used, it is ended, and so is the copy of xeyes behind it (a window
    // that never takes the focus).
    json::Json timed = groupJSON("timed", "Timed", "timer", {kXterm, kEyes}, "", 1);
    timed["freezeMode"] = "strict";
    timed["strictFreezeHours"] = 24;
    timed["frozenAtMs"] = BridgeHarness::kStart * 1000;
    h.writeDocument(documentWith({timed}));
    tick();
    auto notxeyes = fromATerminal("/usr/bin/xeyes", ".cache/notxeyes");
    auto eyesApp = withWindow(notxeyes->pid());
    ASSERT_TRUE(eyesApp.has_value()) << "no window of the xeyes copy";
    EXPECT_EQ(eyesApp->bundleIdentifier, kEyes);
    auto terminal = fromATerminal("/usr/bin/xterm", "bin/work");
    auto app = withWindow(terminal->pid());
    ASSERT_TRUE(app.has_value()) << "no window of the copy";
    EXPECT_EQ(app->bundleIdentifier, kXterm);
    ASSERT_TRUE(test::pumpUntil([&] {
        auto front = workspace->frontmostApplication();
        return front && front->bundleIdentifier == kXterm;
    })) << "the copy never came to the front";
    const double before = usedMs("timed");
    int ticks = 0;
    while (usedMs("timed") < 60000 && ticks < 90) {
        ASSERT_FALSE(terminal->wait(0ms).has_value()) << "ended with " << usedMs("timed") << " ms used";
        ASSERT_FALSE(notxeyes->wait(0ms).has_value()) << "xeyes ended with " << usedMs("timed") << " ms used";
        tick();
        ++ticks;
    }
    EXPECT_EQ(before + ticks * 1000.0, usedMs("timed"));
    EXPECT_EQ(usedMs("timed"), 60000);
    for (auto* copy : {terminal.get(), notxeyes.get()}) {
        std::optional<int> status;
        for (int i = 0; i < 3 && !status; ++i) {
            test::eventually([&] { return (status = copy->wait(0ms)).has_value(); }, 3s);
            if (!status) tick();
        }
        ASSERT_TRUE(status.has_value()) << "a copy still runs with its budget used";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
    bridge.stop();
}

}  // namespace
}  // namespace hushwall
