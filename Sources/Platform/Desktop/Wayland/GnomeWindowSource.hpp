#pragma once
// Windows of a GNOME Shell (Wayland) session through our shell extension
// (packaging/gnome-shell/window-bridge@hushwall.org), which answers on the
// session bus under org.gnome.Shell at /org/hushwall/WindowBridge.
//
// Only gnome-shell's own connection is believed: calls go to the unique
// name that owns org.gnome.Shell, and the change signal is taken from that
// name alone; an owner that is not gnome-shell run by the session's user
// is not followed (problem() says so). When the shell is not there, the extension is missing, off or
// refuses us, the list is empty and problem() says what to do. GDBus is
// used on the main thread; actions asked for on another thread are posted
// to the GLib default main context.
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

inline constexpr const char* kGnomeExtensionUUID = "window-bridge@hushwall.org";

// What is known of the shell and the extension, for the problem text.
struct GnomeBridgeCondition {
    bool shellRunning = false;
    bool shellWentAway = false;     // it was there earlier in this run
    bool extensionKnown = false;    // the shell lists the extension
    int extensionState = 0;         // the shell's state number when known
    std::string extensionError;     // the shell's load error, if any
    bool installedOnDisk = false;   // metadata.json in a data directory
    bool refusedUs = false;         // the extension answered AccessDenied
    bool answering = false;         // GetWindows answered
    std::string untrustedOwner;     // why the owner of org.gnome.Shell is not GNOME Shell
};

// The words for the user, with what to do; empty while it works.
std::string gnomeBridgeProblem(const GnomeBridgeCondition& condition);

// Whether XDG_CURRENT_DESKTOP (colon-separated) names GNOME.
bool desktopNamesGnome(const std::optional<std::string>& currentDesktop);

class GnomeWindowSource final : public WindowSource, public std::enable_shared_from_this<GnomeWindowSource> {
public:
    struct Options {
        // Directories holding gnome-shell/extensions/UUID; default:
        // XDG_DATA_HOME and XDG_DATA_DIRS.
        std::vector<std::filesystem::path> dataDirectories;
        // The session's user: GNOME Shell runs as them (or as us).
        uid_t user = ::geteuid();
    };

    // On the session bus. Main thread only; null without a session bus.
    static std::shared_ptr<GnomeWindowSource> attach(Options options);
    static std::shared_ptr<GnomeWindowSource> attach() { return attach(Options{}); }
    // Whether org.gnome.Shell has an owner on the session bus.
    static bool shellOnSessionBus();
    // Why the owner of org.gnome.Shell is not GNOME Shell run by `user` (or
    // by us); empty when it is.
    static std::string untrustedShellReason(uid_t user);
    ~GnomeWindowSource() override;

    WindowState state() const override;
    void setChangeHandler(std::function<void()> handler) override;
    void refresh() override;
    void minimize(const std::vector<uint64_t>& windowIDs) override;
    void close(const std::vector<uint64_t>& windowIDs) override;
    void activate(uint64_t windowID) override;
    // Leaves full screen (any thread).
    void unfullscreen(uint64_t windowID);
    std::string name() const override { return "GNOME"; }
    std::string problem() const override;

    struct Native;

private:
    friend class GnomeWindowSourceAccess;
    GnomeWindowSource() = default;
    void shellAppeared(const std::string& owner);
    void shellVanished();
    void fetch();
    void completed(GVariant* reply, GError* error);
    void fetched(GVariant* reply, GError* error);
    void diagnose();
    void diagnosed(GVariant* reply);
    void setProblem(GnomeBridgeCondition condition);
    void publish(WindowState next);
    void call(const char* method, GVariant* parameters);

    std::unique_ptr<Native> native_;
    Options options_;
    mutable std::mutex mutex_;
    WindowState state_;
    std::string problem_;
    std::function<void()> onChange_;
    // Main thread.
    GnomeBridgeCondition condition_;
    bool fetching_ = false;
    bool fetchAgain_ = false;
    bool logged_ = false;
};

}  // namespace hushwall
