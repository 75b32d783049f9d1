/*
 * Brings up a private gnome-shell process and talks to it over D-Bus. The constructor lays out a
 * home with the extensions and settings, starts two bus daemons, spawns the shell against them,
 * then polls through eval until the shell answers with its X display. The files and buses have to
 * be there first, as the shell takes them up at its start. A step that fails puts a reason in
 * error_ and returns early. Later calls go over the one connection made here, and stop() ends the
 * shell alone.
 */
#include "Support/GnomeShellSession.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Support/DbusSession.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// copyExtension names the target after the source directory, while the constructor writes
// allowed-callers under this constant, so the bridge's source directory must bear this very name.
constexpr const char* kBridgeUUID = "window-bridge@hushwall.org";
constexpr const char* kAccessUUID = "test-access@tests.hushwall.org";

std::string shellProgram() {
    for (const char* path : {"/usr/bin/gnome-shell", "/usr/local/bin/gnome-shell"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// The last component of the source path becomes the directory's name. A missing file throws, since
// copy_file is called without an error_code.
void copyExtension(const fs::path& from, const fs::path& extensions) {
    const fs::path to = extensions / from.filename();
    fs::create_directories(to);
    for (const char* name : {"metadata.json", "extension.js"}) {
        fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
    }
}

}  // namespace

bool GnomeShellSession::available() { return !shellProgram().empty() && DbusSession::available(); }

GnomeShellSession::GnomeShellSession(const Options& options) {
    const std::string program = shellProgram();
    if (program.empty()) {
        error_ = "gnome-shell is not installed";
        return;
    }
    dir_ = std::make_unique<TempDir>();
    home_ = dir_->path() / "home";
    runtime_ = dir_->path() / "run";
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const fs::path extensions = home_ / ".local/share/gnome-shell/extensions";
    copyExtension(HUSHWALL_GNOME_EXTENSION_DIR, extensions);
    copyExtension(HUSHWALL_GNOME_TEST_EXTENSION_DIR, extensions);
    {
        // The block closes the stream, so the list is written out before the shell starts.
        std::ofstream callers(extensions / kBridgeUUID / "allowed-callers");
        for (const auto& caller : options.allowedCallers) callers << caller << "\n";
    }
    fs::create_directories(applications());
    if (options.beforeStart) options.beforeStart(applications());
    const fs::path settings = home_ / ".config/glib-2.0/settings";
    fs::create_directories(settings);
    // GSettings' keyfile backend reads this path below XDG_CONFIG_HOME, which the shell's
    // environment sets to the same .config. The temporary stream closes at the end of the
    // statement.
    std::ofstream(settings / "keyfile") << "[org/gnome/shell]\nenabled-extensions=['" << kBridgeUUID << "', '"
                                        << kAccessUUID << "']\nwelcome-dialog-last-shown-version='999'\n";

    systemBus_ = std::make_unique<DbusSession>();
    sessionBusDaemon_ = std::make_unique<DbusSession>();
    if (!systemBus_->ok() || !sessionBusDaemon_->ok()) {
        error_ = "dbus-daemon: " + systemBus_->error() + sessionBusDaemon_->error();
        return;
    }
    sessionBus_ = sessionBusDaemon_->address();
    waylandDisplay_ = "hushwall-test-" + std::to_string(::getpid());

    // The shell finds its display from nothing of ours.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    SpawnedProcess::Options spawn;
    spawn.environment = {
        {"HOME", home_.string()},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
        {"DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address()},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
    };
    // exec puts gnome-shell in the place of sh under the same pid, so the signal in stop() reaches
    // the shell itself and not a wrapper.
    const std::string command = "exec '" + program + "' --headless --wayland --virtual-monitor " + options.monitor +
                                " --wayland-display " + waylandDisplay_ + " > '" + logFile().string() + "' 2>&1";
    shell_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, spawn);

    GError* gerror = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        sessionBus_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerror);
    if (!connection_) {
        error_ = std::string("cannot reach the session bus: ") + (gerror ? gerror->message : "");
        g_clear_error(&gerror);
        return;
    }
    // Up once the tests' extension has opened Eval; a loaded machine needs
    // a while.
    std::optional<std::string> environment;
    const bool started = eventually(
        [&] {
            // A dead shell also ends the wait, rather than using up the 180 seconds; the check
            // after the wait tells the two apart.
            if (!running()) return true;
            // Three answers are possible: nothing while Eval is still closed, "null" while the
            // shell starts up, and a JSON array once it is up. The comma expression hides the
            // overview and yields the array.
            environment = eval("Main.layoutManager._startingUp ? null : "
                               "(Main.overview.hide(), [GLib.getenv('DISPLAY'), GLib.getenv('XAUTHORITY')])");
            return environment && *environment != "null" && !environment->empty();
        },
        180s);
    if (!running()) {
        error_ = "gnome-shell ended at start (see " + logFile().string() + ")";
        return;
    }
    if (!started || !environment) {
        error_ = "gnome-shell did not come up (see " + logFile().string() + ")";
        return;
    }
    // Parsing without exceptions turns bad text into a discarded value, which is no array and so
    // fails here too. [":1", "/run/x"] passes; [null, null], from variables that are not set, does
    // not.
    auto parsed = nlohmann::json::parse(*environment, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() || !parsed[1].is_string()) {
        error_ = "gnome-shell has no Xwayland: " + *environment;
        return;
    }
    x11Display_ = parsed[0].get<std::string>();
    xauthority_ = parsed[1].get<std::string>();
    // The overview is gone before the tests start.
    eventually([&] { return eval("Main.overview.visible").value_or("") == "false"; }, 20s);
}

// The connection is released in the body, before the bus daemon it leads to. After that the
// members go in reverse order of declaration: the shell, the buses, and last the directory they
// use.
GnomeShellSession::~GnomeShellSession() {
    stop();
    if (connection_) g_object_unref(connection_);
}

fs::path GnomeShellSession::logFile() const { return dir_->path() / "gnome-shell.log"; }

bool GnomeShellSession::running() const { return shell_ && shell_->running() && !shell_->wait(0ms).has_value(); }

void GnomeShellSession::stop() {
    if (!shell_ || !shell_->running()) return;
    ::kill(shell_->pid(), SIGTERM);
    // It may end with SIGSEGV: whatever the status, it is gone.
    if (!shell_->wait(20s)) shell_->kill();
}

std::map<std::string, std::string> GnomeShellSession::clientEnvironment(bool xwayland) const {
    std::map<std::string, std::string> env = {
        {"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"WAYLAND_DISPLAY", waylandDisplay_},
        {"DISPLAY", x11Display_},
        {"XAUTHORITY", xauthority_},
        {"GDK_BACKEND", xwayland ? "x11" : "wayland"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
    };
    return env;
}

// Uses the Xwayland variant, so GDK_BACKEND becomes x11 in this process too.
void GnomeShellSession::exportEnvironment() const {
    for (const auto& [key, value] : clientEnvironment(true)) ::setenv(key.c_str(), value.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
}

// An absent result means success and a text means failure, so a plain if on it takes the error
// branch. On success a caller that passed reply owns the variant and must unref it; on failure
// reply is left untouched.
std::optional<std::string> GnomeShellSession::callShell(const char* path, const char* interface, const char* method,
                                                        GVariant* parameters, GVariant** reply) const {
    if (!connection_) return std::string("no connection");
    GError* error = nullptr;
    // Without auto-start, a call to a stopped shell fails instead of asking the bus to start one.
    // It blocks for at most 20 seconds.
    GVariant* result = g_dbus_connection_call_sync(connection_, "org.gnome.Shell", path, interface, method, parameters,
                                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
    if (!result) {
        std::string message = error ? error->message : "failed";
        g_clear_error(&error);
        return message;
    }
    if (reply) *reply = result;
    else g_variant_unref(result);
    return std::nullopt;
}

std::optional<std::string> GnomeShellSession::eval(const std::string& script) const {
    GVariant* reply = nullptr;
    if (callShell("/org/gnome/Shell", "org.gnome.Shell", "Eval", g_variant_new("(s)", script.c_str()), &reply))
        return std::nullopt;
    gboolean success = FALSE;
    const gchar* text = nullptr;
    // The &s format borrows the text from reply, so it is copied into out before the unref.
    g_variant_get(reply, "(b&s)", &success, &text);
    std::optional<std::string> out;
    if (success) out = text ? text : "";
    g_variant_unref(reply);
    return out;
}

bool GnomeShellSession::screenshot(const fs::path& file) const {
    GVariant* reply = nullptr;
    if (callShell("/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
                  g_variant_new("(bbs)", FALSE, FALSE, file.c_str()), &reply))
        return false;
    gboolean success = FALSE;
    const gchar* used = nullptr;
    g_variant_get(reply, "(b&s)", &success, &used);
    g_variant_unref(reply);
    return success && fs::is_regular_file(file);
}

}  // namespace hushwall::test
