/*
 * Runs a private kwin_wayland with Xwayland and drives it over a bus daemon of its own. The
 * constructor prepares the directories, a copy of the program and a session script once; launch()
 * then starts the process and waits for the script's report of DISPLAY and for KWin's name on the
 * bus. When a launch fails, error_ holds the reason together with KWin's log. The script and
 * screenshot methods open a fresh connection for each call and find KWin by its bus name, so they
 * need a launch that succeeded.
 */
#include "Support/KWinSession.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Support/DbusSession.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInstalled = "/usr/bin/kwin_wayland";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Asks the bus daemon and not KWin, so it works before KWin has connected. A failed call counts as
// no owner, which lets launch() simply ask again.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
}

}  // namespace

bool KWinSession::available() {
    return ::access(kInstalled, X_OK) == 0 && ::access("/usr/bin/Xwayland", X_OK) == 0 && DbusSession::available();
}

KWinSession::KWinSession() {
    if (!available()) {
        error_ = "kwin_wayland, Xwayland or dbus-daemon is not installed";
        return;
    }
    dir_ = std::make_unique<TempDir>();
    bus_ = std::make_unique<DbusSession>();
    if (!bus_->ok()) {
        error_ = bus_->error();
        return;
    }
    const fs::path root = dir_->path();
    runtime_ = root / "run";
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    // A plain copy carries no file capability.
    const fs::path copy = root / "bin" / "kwin_wayland";
    std::error_code ec;
    fs::copy_file(kInstalled, copy, ec);
    if (ec) {
        error_ = "cannot copy kwin_wayland: " + ec.message();
        return;
    }
    fs::permissions(copy, fs::perms::owner_all);
    const fs::path session = root / "bin" / "session.sh";
    // $0 is the script's own path, so the result is session.sh.env. Writing under a temporary name
    // and then moving it means that launch() sees either no file or a whole one. KWin runs with
    // --exit-with-session, so the long sleep keeps it from ending once the report is done.
    std::ofstream(session) << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$0.env.tmp\"\n"
                              "mv \"$0.env.tmp\" \"$0.env\"\nexec sleep 100000\n";
    fs::permissions(session, fs::perms::owner_all);

    socket_ = "wayland-kwin";
    launch();
}

void KWinSession::launch() {
    const fs::path root = dir_->path();
    const fs::path session = root / "bin" / "session.sh";
    const fs::path envFile = session.string() + ".env";
    // A file left by the launch before would end the wait at once and give its old display.
    fs::remove(envFile);
    SpawnedProcess::Options options;
    // stop() signals the negative pid, which is the whole process group, so KWin's process has to
    // lead a group of its own. Children that stayed in the group then go with it.
    options.newSession = true;
    options.environment = {{"HOME", (root / "home").string()},
                           {"XDG_RUNTIME_DIR", runtime_.string()},
                           {"XDG_CONFIG_HOME", (root / "home" / ".config").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                           {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"},
                           {"KWIN_LOG", (root / "kwin.log").string()}};
    // The word sh after the command becomes $0 and the rest becomes "$@", so no path needs
    // quoting. exec keeps the pid for stop(), and >> keeps the output of earlier launches for
    // log().
    kwin_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" >> \"$KWIN_LOG\" 2>&1", "sh",
                                 (root / "bin" / "kwin_wayland").string(), "--virtual", "--xwayland", "--socket",
                                 socket_, "--width", "1280", "--height", "800", "--no-lockscreen",
                                 "--no-global-shortcuts", "--no-kactivities", "--exit-with-session", session.string()},
        options);
    const bool started = eventually([&] { return fs::exists(envFile) || !kwin_->running(); }, 60s);
    if (!started || !fs::exists(envFile)) {
        error_ = "kwin_wayland did not start: " + log();
        return;
    }
    std::istringstream lines(readFile(envFile));
    // The script writes DISPLAY on the first line. The line is empty when that was not set, which
    // the last check here reports.
    std::getline(lines, x11Display_);
    GDBusConnection* bus = connect(bus_->address());
    // The script may run before KWin owns its name, and startScript, stopScript and screenshot all
    // call it by that name.
    const bool onBus = bus && eventually([&] { return nameHasOwner(bus, "org.kde.KWin"); }, 20s);
    if (bus) g_object_unref(bus);
    if (!onBus) {
        error_ = "kwin_wayland is not on its session bus: " + log();
        return;
    }
    if (x11Display_.empty()) error_ = "kwin_wayland started no Xwayland: " + log();
}

// Keeps the directory, the bus and the socket name, so the Wayland and bus addresses that clients
// were given stay right; the X display is read anew and may differ. Needs a constructor that got
// as far as launch(), which uses dir_ and bus_.
bool KWinSession::restart() {
    stop();
    error_.clear();
    launch();
    return ok();
}

KWinSession::~KWinSession() { stop(); }

const std::string& KWinSession::busAddress() const { return bus_->address(); }
const fs::path& KWinSession::directory() const { return dir_->path(); }
pid_t KWinSession::pid() const { return kwin_ ? kwin_->pid() : -1; }

void KWinSession::stop() {
    if (!kwin_ || !kwin_->running()) return;
    ::kill(-kwin_->pid(), SIGKILL);
    kwin_->kill();
}

std::string KWinSession::log() const { return dir_ ? readFile(dir_->path() / "kwin.log") : std::string(); }

void KWinSession::exportEnvironment() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    ::setenv("DISPLAY", x11Display_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
}

std::map<std::string, std::string> KWinSession::clientEnvironment(bool xwayland) const {
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                              {"XDG_RUNTIME_DIR", runtime_.string()},
                                              {"NO_AT_BRIDGE", "1"}};
    if (xwayland) {
        env["GDK_BACKEND"] = "x11";
        env["DISPLAY"] = x11Display_;
        // Set to empty rather than left out, so that a value inherited from this process does not
        // stand when the map is laid over its environment.
        env["WAYLAND_DISPLAY"] = "";
    } else {
        env["GDK_BACKEND"] = "wayland";
        env["WAYLAND_DISPLAY"] = socket_;
        env["DISPLAY"] = "";
    }
    return env;
}

// The script goes through a file because loadScript takes a path. The counter gives test-script-1,
// test-script-2 and so on, so each load has a name of its own; the returned name is what
// stopScript() needs.
std::optional<std::string> KWinSession::startScript(const std::string& javascript) const {
    const std::string name = "test-script-" + std::to_string(++scripts_);
    const fs::path file = dir_->path() / (name + ".js");
    std::ofstream(file) << javascript;
    GDBusConnection* bus = connect(bus_->address());
    if (!bus) return std::nullopt;
    auto call = [&](const char* method, GVariant* arguments, const GVariantType* type) {
        return g_dbus_connection_call_sync(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method,
                                           arguments, type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    GVariant* loaded = call("loadScript", g_variant_new("(ss)", file.c_str(), name.c_str()), G_VARIANT_TYPE("(i)"));
    gint32 id = -1;
    if (loaded) {
        g_variant_get(loaded, "(i)", &id);
        g_variant_unref(loaded);
    }
    if (id >= 0) {
        if (GVariant* started = call("start", nullptr, nullptr)) g_variant_unref(started);
    }
    g_object_unref(bus);
    if (id < 0) return std::nullopt;
    return name;
}

void KWinSession::stopScript(const std::string& name) const {
    GDBusConnection* bus = connect(bus_->address());
    if (!bus) return;
    GVariant* unloaded = g_dbus_connection_call_sync(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                                     "unloadScript", g_variant_new("(s)", name.c_str()), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (unloaded) g_variant_unref(unloaded);
    g_object_unref(bus);
}

bool KWinSession::runScript(const std::string& javascript) const {
    auto name = startScript(javascript);
    if (!name) return false;
    // Gives the script time to act before it is unloaded. True therefore says that it was loaded,
    // not that it had its effect; a script with lasting handlers needs startScript().
    std::this_thread::sleep_for(200ms);
    stopScript(*name);
    return true;
}

// Builds a script that sends a made-up active window to the panel's service in two forms, alone
// and after a fixed string, and also hands the text from NextActions back as a report. It does so
// at once and again whenever a window is activated, added or removed, which works only while it
// stays loaded: use startScript(), not runScript().
std::string forgingKWinScript(const std::string& appID, const std::string& title, pid_t pid) {
    const nlohmann::json window = {{"id", "{forged}"}, {"resourceClass", appID}, {"resourceName", appID},
                                   {"desktopFileName", appID}, {"caption", title}, {"pid", pid},
                                   {"normal", true}, {"active", true}};
    const nlohmann::json report = {{"active", "{forged}"}, {"windows", nlohmann::json::array({window})}};
    // The report is dumped twice, first to JSON text and then to a string literal for the script.
    // A title a"b is a\"b after the first dump and a\\\"b after the second.
    return "var service = \"org.hushwall.HushwallPanel.KWinWindows\";\n"
           "var path = \"/org/hushwall/HushwallPanel/KWinWindows\";\n"
           "var iface = \"org.hushwall.KWinWindows\";\n"
           "var forged = " + nlohmann::json(report.dump()).dump() + ";\n"
           "function forge() {\n"
           "    callDBus(service, path, iface, \"Report\", forged);\n"
           "    callDBus(service, path, iface, \"Report\", \"0123456789abcdef0123456789abcdef\", forged);\n"
           "    callDBus(service, path, iface, \"NextActions\", \"\", function (text) {\n"
           "        callDBus(service, path, iface, \"Report\", \"\", text);\n"
           "    });\n"
           "}\n"
           "workspace.clientActivated.connect(forge);\n"
           "workspace.clientAdded.connect(forge);\n"
           "workspace.clientRemoved.connect(forge);\n"
           "forge();\n";
}

// The caption must match exactly. With several matches each is activated in turn, so the last in
// the list is the one that is set last; with none the result is still true.
bool KWinSession::activateWindow(const std::string& caption) const {
    return runScript("var caption = " + nlohmann::json(caption).dump() +
                     ";\nvar clients = workspace.clientList();\n"
                     "for (var i = 0; i < clients.length; i++)\n"
                     "    if (clients[i].caption === caption) workspace.activeClient = clients[i];\n");
}

std::string KWinSession::screenshot(const fs::path& png) const {
    GDBusConnection* bus = connect(bus_->address());
    if (!bus) return "no connection to KWin's bus";
    int fds[2];
    if (::pipe(fds) != 0) {
        g_object_unref(bus);
        return "no pipe";
    }
    // KWin writes the pixels into the pipe while we read them.
    std::string pixels;
    // A pipe usually holds far less than an image (1280x800 at 4 bytes a pixel is 4096000 bytes),
    // so it has to be drained while KWin writes. The thread alone touches pixels until the join.
    std::thread reader([&pixels, fd = fds[0]] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) pixels.append(buffer, static_cast<size_t>(n));
        ::close(fd);
    });
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // The 0 in the arguments is the index of the write end in list, not a descriptor number.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace",
        g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 20000, list, nullptr,
        nullptr, &error);
    // Has to come before the join: read() returns 0 only once every copy of the write end is
    // closed, so keeping ours open would leave the reader waiting forever.
    g_object_unref(list);  // closes our copy of the write end
    reader.join();
    g_object_unref(bus);
    if (!reply) {
        std::string why = error ? error->message : "no reply";
        if (error) g_error_free(error);
        return "CaptureWorkspace failed: " + why;
    }
    GVariant* results = g_variant_get_child_value(reply, 0);
    guint32 width = 0, height = 0, stride = 0, format = 0;
    g_variant_lookup(results, "width", "u", &width);
    g_variant_lookup(results, "height", "u", &height);
    g_variant_lookup(results, "stride", "u", &stride);
    g_variant_lookup(results, "format", "u", &format);
    g_variant_unref(results);
    g_variant_unref(reply);
    if (!width || !height || pixels.size() < static_cast<size_t>(stride) * height) {
        return "short image: " + std::to_string(pixels.size()) + " bytes for " + std::to_string(width) + "x" +
               std::to_string(height);
    }
    // QImage's 32-bit formats (RGB32, ARGB32, premultiplied): B G R A in memory.
    std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
    for (guint32 y = 0; y < height; ++y) {
        for (guint32 x = 0; x < width; ++x) {
            // Source rows may be padded, target rows are not. With width 3 and stride 16, the
            // pixel at x=1, y=1 is read at 16+4=20 and written at (3+1)*4=16.
            const char* p = pixels.data() + static_cast<size_t>(y) * stride + x * 4;
            char* q = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = static_cast<char>(0xff);
        }
    }
    fs::create_directories(png.parent_path());
    // The pixbuf borrows the bytes of rgba without copying them, so the string has to outlive it.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                                 8, static_cast<int>(width), static_cast<int>(height),
                                                 static_cast<int>(width * 4), nullptr, nullptr);
    const gboolean saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string why = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return "cannot save " + png.string() + ": " + why;
    }
    (void)format;
    return {};
}

}  // namespace hushwall::test
