#pragma once
// A headless KWin Wayland session for tests: a private session bus, and
// kwin_wayland on a virtual 1280x800 output with Xwayland, HOME and
// XDG_RUNTIME_DIR in a temporary folder. The installed kwin_wayland carries
// a file capability a sandbox may not grant, so a copy without it is run
// (it must keep its name). Stopped at scope end.
//
//   test::KWinSession kwin;
//   ASSERT_TRUE(kwin.ok()) << kwin.error();
//   kwin.exportEnvironment();   // this process talks to KWin's bus
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushwall::test {

class DbusSession;
class SpawnedProcess;
class TempDir;

class KWinSession {
public:
    KWinSession();
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& busAddress() const;
    const std::string& waylandDisplay() const { return socket_; }
    const std::string& x11Display() const { return x11Display_; }  // Xwayland's ":N"
    const std::filesystem::path& runtimeDirectory() const { return runtime_; }
    const std::filesystem::path& directory() const;
    pid_t pid() const;

    // The session bus, WAYLAND_DISPLAY, DISPLAY (Xwayland), XDG_RUNTIME_DIR
    // and XDG_SESSION_TYPE for this process.
    void exportEnvironment() const;
    // The environment of a client: a native Wayland one, or on Xwayland.
    std::map<std::string, std::string> clientEnvironment(bool xwayland) const;

    // Ends KWin (SIGKILL) and waits for it.
    void stop();
    // Starts KWin again on the same bus and socket (Xwayland may get
    // another display number); true once it is up.
    bool restart();
    // KWin's log so far.
    std::string log() const;

    // The whole screen through KWin's screenshot interface, saved as PNG.
    // Empty on success, else why not.
    std::string screenshot(const std::filesystem::path& png) const;

    // Runs a one-shot KWin script (as a user's own script would); false when
    // KWin did not take it.
    bool runScript(const std::string& javascript) const;
    // Loads and starts a script that keeps running (as another program's
    // script would) until stopScript; its name, none when KWin refused it.
    std::optional<std::string> startScript(const std::string& javascript) const;
    void stopScript(const std::string& name) const;
    // Gives the window with this caption the focus.
    bool activateWindow(const std::string& caption) const;

    // kwin_wayland and Xwayland are installed.
    static bool available();

private:
    void launch();

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<DbusSession> bus_;
    std::unique_ptr<SpawnedProcess> kwin_;
    std::filesystem::path runtime_;
    std::string socket_;
    std::string x11Display_;
    std::string error_;
    mutable int scripts_ = 0;
};

// A script of another program, loaded into KWin beside ours: after every
// window change it reports a made-up front window (of `pid`, under the
// application id `appID`) to Hushwall's object, in the old form and with a
// guessed secret, and asks for Hushwall's window actions.
std::string forgingKWinScript(const std::string& appID, const std::string& title, pid_t pid);

// A suite of tests sharing one KWin, started once, whose bus this process
// talks to. Without kwin_wayland each test fails in CI and is skipped
// elsewhere.
class KWinSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!KWinSession::available()) return;
        kwin = new KWinSession();
        if (kwin->ok()) kwin->exportEnvironment();
    }
    static void TearDownTestSuite() {
        delete kwin;
        kwin = nullptr;
    }
    void SetUp() override {
        if (!KWinSession::available()) {
            if (std::getenv("CI")) FAIL() << "kwin_wayland or Xwayland is not installed";
            GTEST_SKIP() << "kwin_wayland or Xwayland is not installed";
        }
        ASSERT_TRUE(kwin && kwin->ok()) << (kwin ? kwin->error() : "");
    }

    static inline KWinSession* kwin = nullptr;
};

}  // namespace hushwall::test
