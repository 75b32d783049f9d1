/*
 * Builds a throwaway desktop for one run of the application and drives it from outside. The
 * constructor lays out the home and brings up a display and a session bus; unavailable() tells
 * what is missing, so ask it before start(). Settings and desktop entries are plain files,
 * environment() points the program at them, and the other methods watch it through X windows, the
 * clipboard, D-Bus, its log and its files. As root, files and processes are handed to the user in
 * user_. The test executable also doubles as the test window, chosen by an environment variable
 * before main.
 */
#include "EndToEnd/PanelHarness.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "Support/FixtureApps.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace hushwall::test {

namespace {

// Windows come and go while the harness reads them: an X error about a
// window that has gone must not end the test program (Xlib's default
// handler exits).
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The handler is process-wide, so the function-local static installs it once however many
// harnesses are made. It is also the one that topLevelWindows() puts back after its own temporary
// handler.
void ignoreXErrors() {
    static const bool installed = [] {
        XSetErrorHandler(ignoreXError);
        return true;
    }();
    (void)installed;
}

}  // namespace

// The constructor makes at most one of sway_ and xvfb_. With neither, the name is empty, and
// topLevelWindows() then finds no windows instead of opening some other display.
std::string PanelHarness::x11Display() const {
    if (sway_) return sway_->x11Display();
    return xvfb_ ? xvfb_->display() : "";
}

// With `other` false, chownTree() does nothing and the spawned processes keep the test's own user:
// a run as uid 1000 gives {1000, its gid, false}. Only root with a "nobody" account gets `other`
// true.
PanelUser PanelUser::forTests() {
    if (::geteuid() != 0) return {::geteuid(), ::getegid(), false};
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return {0, 0, false};
    return {nobody->pw_uid, nobody->pw_gid, true};
}

// The order matters: the folders are made by the test's user and must exist before chownTree()
// gives them away. The temporary folder is opened to 0755 so that another user can pass through it
// to the home, while the runtime folder is closed to 0700, as XDG asks. If a needed tool is absent
// the constructor returns early with empty pointers and does not throw; unavailable() reads those.
PanelHarness::PanelHarness(std::optional<fs::path> dataHome, PanelDesktop desktop) : user_(PanelUser::forTests()) {
    ignoreXErrors();
    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_.path() / "home";
    dataHome_ = dataHome.value_or(home_ / "data");
    for (const auto& d : {home_, dataHome_, home_ / "config", home_ / "cache", home_ / "runtime", home_ / "bin",
                          dataHome_ / "applications"}) {
        fs::create_directories(d);
    }
    ::chmod((home_ / "runtime").c_str(), 0700);
    chownTree(home_);
    // A data home given by the caller may lie outside the home, where the call above does not
    // reach it.
    chownTree(dataHome_);
    if (desktop == PanelDesktop::sway) {
        if (!DbusSession::available()) return;
        sway_ = std::make_unique<SwaySession>();
    } else {
        if (!XvfbSession::available() || !DbusSession::available()) return;
        xvfb_ = std::make_unique<XvfbSession>();
    }
    DbusSession::Options bus;
    bus.everyUser = user_.other;
    bus_ = std::make_unique<DbusSession>(bus);
}

// The application is ended before the members go, so it does not outlive its bus, its display and
// the temporary folder it writes to.
PanelHarness::~PanelHarness() {
    if (running()) stop(SIGKILL, std::chrono::seconds(5));
}

// Each pointer is tested before it is used, because the constructor may have stopped before making
// it. The program comes last: a build without the executable is reported by its path.
std::string PanelHarness::unavailable() const {
    if (sway_) {
        if (!sway_->ok()) return sway_->error();
    } else {
        if (!xvfb_ || !bus_) return "Xvfb, openbox or dbus-daemon is not installed";
        if (!xvfb_->ok()) return xvfb_->error();
    }
    if (!bus_) return "dbus-daemon is not installed";
    if (!bus_->ok()) return bus_->error();
    if (::access(program_.c_str(), X_OK) != 0) return program_.string() + " is missing";
    return {};
}

// Works on links themselves and never on their targets: lchown changes the link, symlink_status
// does not follow it, and the iterator does not enter linked folders by default. A plain file,
// such as one desktop entry, is done after the first lchown.
void PanelHarness::chownTree(const fs::path& path) const {
    if (!user_.other) return;
    ::lchown(path.c_str(), user_.uid, user_.gid);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator(); ++it) {
        ::lchown(it->path().c_str(), user_.uid, user_.gid);
    }
}

// The document is written beside the settings file and renamed over it, so a running application
// reads either the old or the new one, never half of it. The inner block closes the stream first;
// without it, buffered text could still be unwritten at the rename.
void PanelHarness::writeSettings(const nlohmann::json& document) {
    fs::create_directories(sharedDirectory());
    {
        std::ofstream out(settingsFile().string() + ".new");
        out << document.dump();
    }
    fs::rename(settingsFile().string() + ".new", settingsFile());
    chownTree(sharedDirectory());
}

std::optional<nlohmann::json> PanelHarness::readSettings() const {
    std::ifstream in(settingsFile());
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The last argument turns exceptions off: bad or empty text gives a discarded value, which
    // becomes "none" below. A test can therefore poll this while the file is missing or not yet
    // valid.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

// The file name carries the id: "org.hushwall.TestTarget" becomes
// applications/org.hushwall.TestTarget.desktop. Values are written as they are, without escaping,
// so they must not hold line breaks. The inner block closes the file before its owner changes.
void PanelHarness::addDesktopEntry(const std::string& id, const std::string& name, const std::string& exec,
                                   const std::map<std::string, std::string>& extraKeys) {
    const fs::path file = dataHome_ / "applications" / (id + ".desktop");
    {
        std::ofstream out(file);
        out << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
        for (const auto& [key, value] : extraKeys) out << key << "=" << value << "\n";
    }
    chownTree(file);
}

fs::path PanelHarness::copyProgram(const fs::path& program, const std::string& name) {
    const fs::path copy = home_ / "bin" / name;
    // A program of its own: the harness's entries never name other copies.
    test::copyAsOwnProgram(program, copy);
    ::chmod(copy.c_str(), 0755);
    chownTree(copy);
    return copy;
}

std::map<std::string, std::string> PanelHarness::environment() const {
    std::map<std::string, std::string> env = {
        {"HOME", home_.string()},
        {"XDG_DATA_HOME", dataHome_.string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
        {"DISPLAY", x11Display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : ""},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"LANG", "C.UTF-8"},
    };
    if (user_.other) {
        env["USER"] = "nobody";
        env["LOGNAME"] = "nobody";
    }
    // Sway's values replace those of the same name above. GDK_BACKEND is erased after the loop, so
    // it is gone even if sway's environment had set it.
    if (sway_) {
        // A Wayland session: the application puts its own windows on Xwayland.
        for (const auto& [k, v] : sway_->environment()) env[k] = v;
        env.erase("GDK_BACKEND");
    }
    return env;
}

// The shell is there only for the redirection: "$0" is the program, "$@" its arguments, and exec
// puts the program in the shell's place under the same process id. stop() and windowsOf() rely on
// that, since pid() must be the application's own. The log is opened for appending, so a second
// start() keeps the output of the first.
void PanelHarness::start(const std::vector<std::string>& arguments, bool ownSession) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>\"$HUSHWALL_PANEL_LOG\" 2>&1",
                                     program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnedProcess::Options options;
    options.environment = environment();
    options.environment["HUSHWALL_PANEL_LOG"] = logFile().string();
    options.newSession = ownSession;
    if (user_.other) {
        options.uid = user_.uid;
        options.gid = user_.gid;
    }
    panel_ = std::make_unique<SpawnedProcess>(argv, options);
}

bool PanelHarness::running() const { return panel_ && panel_->running() && ::kill(panel_->pid(), 0) == 0; }

// No value comes back when nothing was running, and no signal is sent then. Otherwise the result
// is what wait() gives within the limit.
std::optional<int> PanelHarness::stop(int signal, std::chrono::milliseconds limit) {
    if (!panel_ || !panel_->running()) return std::nullopt;
    ::kill(panel_->pid(), signal);
    return panel_->wait(limit);
}

std::unique_ptr<SpawnedProcess> PanelHarness::spawnAsUser(const std::vector<std::string>& argv,
                                                         const std::map<std::string, std::string>& environment) {
    SpawnedProcess::Options options;
    // `this->` is needed because the parameter hides the method of the same name. The caller's
    // values are put in afterwards and so win over the harness's.
    options.environment = this->environment();
    for (const auto& [k, v] : environment) options.environment[k] = v;
    if (user_.other) {
        options.uid = user_.uid;
        options.gid = user_.gid;
    }
    return std::make_unique<SpawnedProcess>(argv, options);
}

std::vector<ClientWindow> PanelHarness::clientWindows() const { return topLevelWindows(false); }

std::vector<ClientWindow> PanelHarness::topLevelWindows(bool withUnmanaged) const {
    std::vector<ClientWindow> windows;
    if (x11Display().empty()) return windows;
    Display* display = XOpenDisplay(x11Display().c_str());
    if (!display) return windows;
    // Reads up to 65536 units of 32 bits, that is 256 KiB, and leaves the property in place. The
    // caller frees the data with XFree. Data can come back with a count of 0, for instance when
    // the type differs, so callers look at the count too.
    auto property = [&](Window w, const char* name, Atom type, unsigned long* count) -> unsigned char* {
        Atom actual = 0;
        int format = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 1 << 16, False, type, &actual,
                               &format, count, &after, &data) != Success) {
            return nullptr;
        }
        return data;
    };
    // A mapped window with its pid, title and size; unmanaged ones only when asked.
    auto add = [&](Window id, bool unmanaged) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, id, &attributes) || attributes.map_state != IsViewable) return;
        if (unmanaged && !attributes.override_redirect) return;
        for (const auto& w : windows) {
            if (w.id == id) return;
        }
        ClientWindow client;
        client.id = id;
        unsigned long n = 0;
        if (unsigned char* pid = property(id, "_NET_WM_PID", XA_CARDINAL, &n)) {
            // Xlib hands out 32-bit properties as an array of long, even where long has 64 bits,
            // hence the cast. Without exactly one value the pid stays 0.
            if (n == 1) client.pid = static_cast<pid_t>(*reinterpret_cast<long*>(pid));
            XFree(pid);
        }
        if (unsigned char* name = property(id, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False), &n)) {
            client.title.assign(reinterpret_cast<char*>(name), n);
            XFree(name);
        }
        client.width = attributes.width;
        client.height = attributes.height;
        windows.push_back(client);
    };
    unsigned long count = 0;
    unsigned char* list = property(DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW, &count);
    for (unsigned long i = 0; list && i < count; ++i) add(reinterpret_cast<Window*>(list)[i], false);
    if (list) XFree(list);
    // Override-redirect windows (the overlays) are the root's own children;
    // such a window may go while it is read: the error is ignored.
    auto previousHandler = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int childCount = 0;
    if (withUnmanaged && XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &childCount)) {
        // Xwayland has no window manager of its own: its managed windows
        // are the root's children too.
        for (unsigned int i = 0; i < childCount; ++i) add(children[i], !sway_);
        if (children) XFree(children);
    }
    // X errors arrive later than the requests that cause them. XSync waits until the server has
    // handled them all, so late ones still meet the ignoring handler and not the one restored
    // next.
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    XCloseDisplay(display);
    return windows;
}

std::vector<ClientWindow> PanelHarness::windowsOf(pid_t pid, const std::string& title) const {
    std::vector<ClientWindow> found;
    for (const auto& w : topLevelWindows(true)) {
        if (w.pid == pid && w.title == title) found.push_back(w);
    }
    return found;
}

bool PanelHarness::activateWindow(const std::string& title) const {
    if (sway_) {
        // Sway matches the title as a regular expression. The anchors demand the whole title, so
        // "Test Window" does not match "Test Window 2"; characters special to such expressions
        // keep that meaning. The message is repeated until sway accepts it or 15 seconds have
        // passed.
        const std::string criteria = "'[title=\"^" + title + "$\"]' focus";
        return eventually([&] { return sway_->message(criteria).has_value(); }, std::chrono::seconds(15));
    }
    std::optional<unsigned long> id;
    const bool found = eventually([&] {
        for (const auto& w : clientWindows()) {
            // The loop does not stop at a match, so with several windows of this title the last
            // one listed is taken.
            if (w.title == title) id = w.id;
        }
        return id.has_value();
    }, std::chrono::seconds(15));
    if (!found) return false;
    const std::string command = "DISPLAY=" + xvfb_->display() + " xdotool windowactivate --sync " +
                                std::to_string(*id) + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void PanelHarness::screenshot(const std::string& name) const {
    if (sway_) {
        sway_->screenshot(fs::absolute("screenshots") / (name + ".png"));
        return;
    }
    if (!xvfb_) return;
    Display* display = XOpenDisplay(xvfb_->display().c_str());
    if (!display) return;
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                // The pixel is taken as 8 bits each of red, green and blue from the top: 0x3366cc
                // gives 0x33, 0x66, 0xcc. Rows are found by the stride because they may be padded:
                // 101 pixels need 303 bytes, but a row can take 304.
                unsigned long p = XGetPixel(image, x, y);
                guchar* out = pixels + y * stride + x * 3;
                out[0] = (p >> 16) & 0xff;
                out[1] = (p >> 8) & 0xff;
                out[2] = p & 0xff;
            }
        }
        fs::create_directories("screenshots");
        gdk_pixbuf_save(pixbuf, ("screenshots/" + name + ".png").c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
}

// Connects to the private bus by its address, as the test's own session bus is a different one.
// The two null pointers stand for an empty parameter list and empty platform data, so only actions
// without a parameter suit this. True means that the call was answered without an error within 5
// seconds, not that the action's work is finished.
bool PanelHarness::activateAction(const std::string& action) const {
    if (!bus_) return false;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.hushwall.HushwallPanel", "/org/hushwall/HushwallPanel", "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", action.c_str(), nullptr, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    const bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return ok;
}

std::string PanelHarness::log() const {
    std::ifstream in(logFile());
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Works in two halves: xdotool focuses the window, clicks the page and presses ctrl+a and ctrl+c,
// then this process asks the clipboard's owner for the text as any X client would. It needs Xvfb,
// so under sway the result is empty. The click really reaches the page, so (x, y) should be a spot
// where it changes nothing.
std::string PanelHarness::copyPageText(int x, int y) const {
    if (!xvfb_ || !panel_) return {};
    auto windows = windowsOf(panel_->pid(), "Mac Orbel");
    if (windows.empty()) return {};
    const std::string id = std::to_string(windows.back().id);
    const std::string xdotool = "DISPLAY=" + xvfb_->display() + " xdotool ";
    std::string command = xdotool + "windowactivate --sync " + id + " && " + xdotool + "mousemove --window " + id + " " +
                          std::to_string(x) + " " + std::to_string(y) + " click 1 && sleep 0.3 && " + xdotool +
                          "key --clearmodifiers ctrl+a ctrl+c";
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Display* display = XOpenDisplay(xvfb_->display().c_str());
    if (!display) return {};
    // Never mapped: the window exists only so that the clipboard's owner has a place to put the
    // text, in the property named by `target`.
    Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom target = XInternAtom(display, "HUSHWALL_PAGE_TEXT", False);
    XConvertSelection(display, clipboard, utf8, target, own, CurrentTime);
    XFlush(display);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // XNextEvent would block for good if no owner ever answered. Asking XPending first lets
        // the loop keep to its 5 seconds, after which the text stays empty.
        if (XPending(display) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify) continue;
        // A notice without a property means that the owner refused or that nobody owns the
        // clipboard.
        if (event.xselection.property == 0) break;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, own, target, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success && data) {
            text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        break;
    }
    XDestroyWindow(display, own);
    XCloseDisplay(display);
    return text;
}

namespace {

// One X window of class HushwallTestWindow, titled "Test Window", that
// stays until killed.
int runTestWindow() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 200, 200, 400, 300, 0, 0, 0xdddddd);
    XClassHint hint;
    hint.res_name = const_cast<char*>("hushwall-test-window");
    hint.res_class = const_cast<char*>("HushwallTestWindow");
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "Test Window");
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // topLevelWindows() reads the title from this property, not from the one XStoreName sets. The
    // 11 is the length of "Test Window" in bytes and must change with it.
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("Test Window"), 11);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host), static_cast<int>(strlen(host)));
    // Must be a long: Xlib reads one long for each item of a 32-bit property. windowsOf() finds
    // the window by this pid.
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    XFlush(display);
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

// Before main: a program started as the test window never gets there.
[[maybe_unused]] const bool testWindowMode = [] {
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    // _exit leaves without running destructors or exit handlers, as main has not begun. Static
    // objects of other source files may not be built yet either, so runTestWindow() must keep to
    // Xlib and the C library.
    if (role && std::string_view(role) == "xwindow") _exit(runTestWindow());
    return false;
}();

}  // namespace

void PanelHarness::addTestWindowEntry() {
    // The window's program is this test program: its window class is
    // believed only when the entry runs that program.
    addDesktopEntry("org.hushwall.TestWindow", "Test Window", currentExecutable(),
                    {{"StartupWMClass", "HushwallTestWindow"}});
}

std::unique_ptr<SpawnedProcess> PanelHarness::startTestWindow() {
    return spawnAsUser({currentExecutable()}, {{"HUSHWALL_TEST_ROLE", "xwindow"}});
}

// Binds without listening and closes at once, so the answer holds only for that moment.
// SO_REUSEADDR keeps connections left in TIME_WAIT by an earlier run from making the port look
// taken, while a listening program still does. If no socket can be made, bind fails and the port
// counts as not free.
bool loopbackPortIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace hushwall::test
