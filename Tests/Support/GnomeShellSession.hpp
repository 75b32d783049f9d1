#pragma once
// A headless GNOME Shell (Wayland, with Xwayland) for tests: its own home,
// runtime directory, session bus and stand-in system bus, with our window
// bridge extension and the tests' access extension installed and enabled
// (keyfile settings) before it starts. Stopped at scope end; it may die
// with SIGSEGV when stopped, which is ignored.
//
//   test::GnomeShellSession shell({.allowedCallers = {test::currentExecutable()}});
//   ASSERT_TRUE(shell.ok()) << shell.error();
#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushwall::test {

class DbusSession;
class SpawnedProcess;
class TempDir;

class GnomeShellSession {
public:
    struct Options {
        // Written to the bridge extension's allowed-callers file.
        std::vector<std::string> allowedCallers{};
        std::string monitor = "1280x800";
        // Run before the shell starts, with its applications directory
        // (desktop entries the shell's window tracker should know).
        std::function<void(const std::filesystem::path&)> beforeStart{};
    };

    explicit GnomeShellSession(const Options& options);
    ~GnomeShellSession();
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path applications() const { return home_ / ".local/share/applications"; }
    const std::string& sessionBusAddress() const { return sessionBus_; }
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    const std::string& x11Display() const { return x11Display_; }
    const std::string& xauthority() const { return xauthority_; }
    const std::filesystem::path& runtimeDirectory() const { return runtime_; }
    std::filesystem::path logFile() const;

    // The environment of a client of this session: native Wayland, or
    // Xwayland (GDK_BACKEND=x11).
    std::map<std::string, std::string> clientEnvironment(bool xwayland) const;
    // Makes this process a client of the session (before GTK and GDBus are
    // used): the bus, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY,
    // XDG_CURRENT_DESKTOP, XDG_RUNTIME_DIR.
    void exportEnvironment() const;

    // The shell's org.gnome.Shell.Eval (open to us through the tests'
    // extension): the JSON text of the result, or absent on failure.
    std::optional<std::string> eval(const std::string& script) const;
    // A PNG of the whole screen through the shell's screenshot interface.
    bool screenshot(const std::filesystem::path& file) const;
    // A method call on the shell's connection from this test's own
    // connection; the error message on failure.
    std::optional<std::string> callShell(const char* path, const char* interface, const char* method,
                                         GVariant* parameters, GVariant** reply = nullptr) const;

    // Ends the shell (the compositor going away); the buses stay.
    void stop();
    bool running() const;

    static bool available();

private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path home_, runtime_;
    std::unique_ptr<DbusSession> systemBus_, sessionBusDaemon_;
    std::unique_ptr<SpawnedProcess> shell_;
    GDBusConnection* connection_ = nullptr;
    std::string sessionBus_, waylandDisplay_, x11Display_, xauthority_;
    std::string error_;
};

}  // namespace hushwall::test
