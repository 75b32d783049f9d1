#pragma once
// Windows of a KWin Wayland session (KDE Plasma). KWin lets no ordinary
// client list or act on windows, but it runs scripts: we own a name on the
// session bus, export an object under it, and load KWinWindows.js into KWin
// (org.kde.kwin.Scripting loadScript + start). The script reports every
// window (resource class, desktop file name, caption, pid, minimized,
// full screen, active) after each change, and asks our object for window
// actions in a call we answer when there are some (or empty, well within
// the call's time limit).
//
// Every script in KWin shares KWin's bus connection, so the connection alone
// proves nothing: each load gets a new secret, written with the script into
// a private copy that KWin reads, and a Report or NextActions call is taken
// only from the connection that owns org.kde.KWin and with that secret.
// The owner of org.kde.KWin must run kwin_wayland or kwin_x11 as the
// session's user; any other owner is not followed (attach returns null when
// it is the owner at the start).
//
// When KWin leaves the bus the list empties and problem() says so; when it
// comes back the script is loaded again.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Wayland/KWinWindowIDs.hpp"
#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

class KWinWindowSource final : public WindowSource, public std::enable_shared_from_this<KWinWindowSource> {
public:
    struct Options {
        // The script to load; default: found beside the program or under
        // its share directory (scriptCandidates).
        std::optional<std::filesystem::path> scriptPath;
        // How long the script may take to send its first report once KWin
        // has started it.
        std::chrono::milliseconds firstReportLimit{10000};
        // How long a request for actions is held before it is answered
        // empty (KWin's calls give up after 25 s).
        std::chrono::milliseconds actionPollLimit{15000};
        // The session's user: KWin runs as them (or as us).
        uid_t user = ::geteuid();
    };

    static constexpr const char* busName = "org.hushwall.HushwallPanel.KWinWindows";
    static constexpr const char* objectPath = "/org/hushwall/HushwallPanel/KWinWindows";
    static constexpr const char* interfaceName = "org.hushwall.KWinWindows";
    static constexpr const char* scriptPluginName = "hushwall-windows";
    static constexpr const char* scriptFileName = "KWinWindows.js";

    // True when org.kde.KWin is on the session bus.
    static bool kwinOnSessionBus();
    // Connects to the session bus and loads the script into KWin; null when
    // there is no session bus, no KWin on it, or org.kde.KWin's owner is not
    // KWin (logged). Main thread.
    static std::shared_ptr<KWinWindowSource> attach(Options options);
    static std::shared_ptr<KWinWindowSource> attach() { return attach(Options{}); }
    ~KWinWindowSource() override;

    // Where the script is looked for: beside the program, then
    // <prefix>/share/hushwall/kwin.
    static std::vector<std::filesystem::path> scriptCandidates(const std::filesystem::path& executable);

    WindowState state() const override;
    void setChangeHandler(std::function<void()> handler) override;
    void refresh() override {}
    void minimize(const std::vector<uint64_t>& windowIDs) override;
    void close(const std::vector<uint64_t>& windowIDs) override;
    void activate(uint64_t windowID) override;
    std::string name() const override { return "KWin"; }
    std::string problem() const override;

    struct Native;

private:
    friend struct KWinWindowSourceAccess;
    KWinWindowSource() = default;
    void queue(const char* action, const std::vector<uint64_t>& windowIDs);
    void setProblem(std::string text);

    std::unique_ptr<Native> native_;
    mutable std::mutex mutex_;
    WindowState state_;
    KWinWindowIDs ids_;
    std::vector<std::pair<std::string, std::string>> queued_;  // action, KWin window id
    std::string problem_;
    std::function<void()> onChange_;
};

}  // namespace hushwall
