#pragma once
// The real HushwallPanel executable in a home of its own, for end-to-end
// tests: a temporary home with XDG data, config, cache and runtime
// directories, a private Xvfb with openbox and a private session bus. As
// root the application (and every process it is to act on) runs as "nobody",
// the way a desktop user runs it, so nothing outside the temporary home is
// touched; otherwise it runs as the test's user.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/DbusSession.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/SwaySession.hpp"
#include "Support/TempDir.hpp"
#include "Support/XvfbSession.hpp"

namespace hushwall::test {

// Who the application runs as.
struct PanelUser {
    uid_t uid;
    gid_t gid;
    bool other;  // not the test's own user
    static PanelUser forTests();
};

// One client window of the display as the window manager lists it.
struct ClientWindow {
    unsigned long id = 0;
    pid_t pid = 0;
    std::string title;
    int width = 0;
    int height = 0;
};

// The desktop the application runs on: a private Xvfb with openbox, or a
// headless sway (a Wayland session: the application's own windows and the
// X11 test window on its Xwayland, the X window functions below on that).
enum class PanelDesktop { x11, sway };

class PanelHarness {
public:
    // `dataHome`: where the data home is (default: inside the temporary
    // home); the caller makes it.
    explicit PanelHarness(std::optional<std::filesystem::path> dataHome = std::nullopt,
                          PanelDesktop desktop = PanelDesktop::x11);
    ~PanelHarness();

    // Why the harness cannot run here (empty when it can).
    std::string unavailable() const;
    // The program start() runs: the build's HushwallPanel unless set.
    void setProgram(std::filesystem::path program) { program_ = std::move(program); }

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& dataHome() const { return dataHome_; }
    std::filesystem::path sharedDirectory() const { return dataHome_ / "hushwallSuite"; }
    std::filesystem::path settingsFile() const { return sharedDirectory() / "web-store.json"; }
    std::filesystem::path planFile() const { return sharedDirectory() / "enforcement-plan.json"; }
    std::filesystem::path policyFile() const { return dataHome_ / "Tolvane" / "policy.json"; }
    std::filesystem::path logFile() const { return home_ / "panel.log"; }
    const PanelUser& user() const { return user_; }
    const XvfbSession& display() const { return *xvfb_; }
    // The X display: Xvfb's, or the Xwayland of sway.
    std::string x11Display() const;
    SwaySession* sway() const { return sway_.get(); }

    // Writes the settings document (owned by the application's user).
    void writeSettings(const nlohmann::json& document);
    // The settings document as it is now; none when it is missing or not JSON.
    std::optional<nlohmann::json> readSettings() const;

    // A desktop entry under the data home, id "<id>", starting `exec`.
    void addDesktopEntry(const std::string& id, const std::string& name, const std::string& exec,
                         const std::map<std::string, std::string>& extraKeys = {});
    // The entry "org.hushwall.TestWindow" of the test window, and the window
    // itself started as the application's user: one X window of class
    // HushwallTestWindow titled "Test Window", shown by this test program.
    void addTestWindowEntry();
    std::unique_ptr<SpawnedProcess> startTestWindow();
    // A copy of a program under the home (a distinct executable path).
    std::filesystem::path copyProgram(const std::filesystem::path& program, const std::string& name);

    // Starts the application; its output goes to logFile(). With
    // `ownSession` it leads a process session of its own (setsid).
    void start(const std::vector<std::string>& arguments = {}, bool ownSession = false);
    pid_t pid() const { return panel_ ? panel_->pid() : -1; }
    bool running() const;
    // Sends the signal and waits for the end; the raw wait status.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit);
    SpawnedProcess* process() { return panel_.get(); }

    // Starts a process as the application's user, on the display, with the
    // application's environment plus `environment`.
    std::unique_ptr<SpawnedProcess> spawnAsUser(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& environment = {});

    // The display's managed client windows.
    std::vector<ClientWindow> clientWindows() const;
    // Those and, when asked, the mapped override-redirect windows (the overlays).
    std::vector<ClientWindow> topLevelWindows(bool withUnmanaged) const;
    // Managed or override-redirect windows of this pid with this title.
    std::vector<ClientWindow> windowsOf(pid_t pid, const std::string& title) const;
    // Waits for a client window with this title and gives it the focus.
    bool activateWindow(const std::string& title) const;
    // Saves the whole screen as screenshots/<name>.png under the working directory.
    void screenshot(const std::string& name) const;
    // Activates one of the application's D-Bus actions ("new-window", ...).
    bool activateAction(const std::string& action) const;

    std::string log() const;
    // Selects the whole page of the newest main window and copies it: the
    // text the page shows. Empty when that fails. The page is clicked first
    // at (x, y) of the window.
    std::string copyPageText(int x = 540, int y = 420) const;

private:
    std::map<std::string, std::string> environment() const;
    void chownTree(const std::filesystem::path& path) const;

    PanelUser user_;
    std::filesystem::path program_ = HUSHWALL_PANEL_EXECUTABLE;
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path dataHome_;
    std::unique_ptr<XvfbSession> xvfb_;
    std::unique_ptr<SwaySession> sway_;
    std::unique_ptr<DbusSession> bus_;
    std::unique_ptr<SpawnedProcess> panel_;
};

// True when 127.0.0.1:port can be bound now.
bool loopbackPortIsFree(int port);

}  // namespace hushwall::test
