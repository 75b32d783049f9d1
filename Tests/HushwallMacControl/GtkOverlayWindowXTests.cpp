// The overlay windows on a real X server: a private Xvfb (1280x1024) under
// openbox, metacity and xfwm4, some cases also with the picom compositor.
// Placement read back from the server, click-through to a visible window
// below, the overlays over a focused full-screen window, typing into
// rule-panel fields over it, stepped sliders dragged with the pointer, fixed
// card widths, the toast corner, the composited look, and the main window
// never activated. Screenshots are saved under the build tree.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/XvfbSession.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

using namespace hushwall;
using namespace std::chrono_literals;

namespace {

// Used both for what the server says and for rounded overlay frames, so that the two can be
// compared number by number.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Signed and wider than a byte: near() subtracts channels, and a failed read is marked with -1000.
struct RGB {
    int r = 0, g = 0, b = 0;
};

std::ostream& operator<<(std::ostream& os, const RGB& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// The tests choose the tolerance by what they look at: a few units for flat colour, up to 30 where
// only telling a card from its surroundings matters.
bool near(RGB a, RGB b, int tolerance = 12) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

using PanelEvent = std::vector<std::string>;

// X errors of the test's own queries (a window that has just gone) are
// ignored.
struct XErrorTrap {
    // Covers GDK's own connection, over which most queries here go. A window can be destroyed
    // between being listed and being asked about, and the resulting BadWindow would otherwise be
    // reported as a program error by GDK.
    XErrorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
    ~XErrorTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

// The name is a borrowed pointer. The instantiations below pass string literals, which live as
// long as the program, so copying the struct is fine.
struct WindowManagerCase {
    const char* windowManager;
    bool compositor;
};

// Readable form for test output, such as "metacity with picom".
void PrintTo(const WindowManagerCase& c, std::ostream* os) {
    *os << c.windowManager << (c.compositor ? " with picom" : "");
}

// Used for the test name and, through caseText, for the screenshot names, so pictures of different
// cases do not overwrite each other.
std::string caseName(const ::testing::TestParamInfo<WindowManagerCase>& info) {
    return std::string(info.param.windowManager) + (info.param.compositor ? "WithPicom" : "");
}

// Light on purpose: over it a card that is missing, or that lets too much through, shows up as a
// large difference.
const RGB kBelowColour{250, 250, 250};
// Checked at a point clear of the overlays, which shows that the full-screen window is there and
// not merely that the cards are.
const RGB kFullscreenColour{0x22, 0xaa, 0x44};
const RGB kTimerColour{15, 23, 42};

// The timer card is 86 % opaque: with a compositor the window below shows
// through it a little.
RGB timerOver(RGB below, bool composited) {
    // With nothing to blend the window on the server is opaque, so whatever lies below makes no
    // difference.
    if (!composited) return kTimerColour;
    // The two weights add up to 1. Over a desk of (200, 200, 200) the card's (15, 23, 42) becomes
    // (41, 48, 64).
    auto mix = [](int card, int under) { return static_cast<int>(std::lround(card * 0.86 + under * 0.14)); };
    return {mix(kTimerColour.r, below.r), mix(kTimerColour.g, below.g), mix(kTimerColour.b, below.b)};
}
const RGB kWarnCard{120, 53, 15};
const RGB kPanelCard{30, 41, 59};  // #1e293b

// A screenshot of the whole root window.
class Shot {
public:
    // Reads the root window, so it holds what is really on screen with stacking applied, and not
    // what GTK believes it has drawn.
    Shot() { pixbuf_ = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 1024); }
    ~Shot() {
        if (pixbuf_) g_object_unref(pixbuf_);
    }
    // One object, one reference: copying is ruled out because both copies would release the same
    // pixbuf.
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    bool ok() const { return pixbuf_ != nullptr; }
    RGB at(int x, int y) const {
        // Points outside the screen give the same marker as a missing picture, so a wrong
        // coordinate fails a comparison instead of reading beyond the pixel buffer.
        if (!pixbuf_ || x < 0 || y < 0 || x >= 1280 || y >= 1024) return {-1000, -1000, -1000};
        // The offset is y rows of rowstride bytes plus x pixels of n channels. Computing the row
        // as width * 3 would go wrong with padded rows or an alpha channel.
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                          x * gdk_pixbuf_get_n_channels(pixbuf_);
        return {p[0], p[1], p[2]};
    }
    // Names carry the case and sometimes the round, for example
    // click-through-openboxWithPicom.png.
    std::filesystem::path save(const std::string& name) const {
        std::filesystem::path dir = std::filesystem::current_path() / "overlay-screenshots";
        std::filesystem::create_directories(dir);
        std::filesystem::path file = dir / (name + ".png");
        if (pixbuf_) gdk_pixbuf_save(pixbuf_, file.c_str(), "png", nullptr, nullptr);
        std::cout << "screenshot: " << file.string() << "\n";
        return file;
    }

private:
    GdkPixbuf* pixbuf_ = nullptr;
};

// Sampling in the toast animation test goes through here; a whole Shot for each sample would make
// the samples sparser.
RGB pixelNow(int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!p) return {-1000, -1000, -1000};
    const guchar* px = gdk_pixbuf_get_pixels(p);
    RGB c{px[0], px[1], px[2]};
    g_object_unref(p);
    return c;
}

// Each test gets its own object, so the window list, the watching connection and the records start
// empty; the session and the result of initialising GTK are static and carry over. The helpers
// need a completed SetUp, since xdisplay and xid rely on GDK's display and settled relies on
// margin_.
class OverlayOnX11 : public ::testing::TestWithParam<WindowManagerCase> {
public:
    // GTK stays on the first display for the life of the process: one
    // session serves every suite (the window manager is swapped between
    // cases) and goes when the program ends.
    static void endSession() {
        delete session_;
        session_ = nullptr;
    }

protected:
    void SetUp() override {
        const WindowManagerCase& c = GetParam();
        // A missing program is a skip, not a failure, so the suite can run on machines that have
        // only some of the window managers.
        if (!test::XvfbSession::available(c.windowManager)) GTEST_SKIP() << "Xvfb or " << c.windowManager << " is missing";
        if (c.compositor && !test::XvfbSession::available("picom")) GTEST_SKIP() << "picom is missing";
        // The first case that is not skipped decides the options the server starts with; from then
        // on the other branch changes them.
        if (!session_) {
            test::XvfbSession::Options options;
            options.windowManagerName = c.windowManager;
            options.compositor = c.compositor;
            session_ = new test::XvfbSession(options);
            ASSERT_TRUE(session_->ok()) << session_->error();
            // GTK reads the display name and these variables while starting up. A fixed theme
            // keeps the metrics and colours that the tests measure from depending on the user's
            // settings.
            session_->exportDisplay();
            ::setenv("GDK_BACKEND", "x11", 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::setenv("GTK_THEME", "Adwaita", 1);
            ::unsetenv("AT_SPI_BUS_ADDRESS");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            // gtk_init_check reports failure by its result, where gtk_init would end the whole
            // test program.
            ready_ = gtk_init_check(nullptr, nullptr);
        } else {
            ASSERT_TRUE(session_->useWindowManager(c.windowManager)) << session_->error();
            ASSERT_TRUE(session_->useCompositor(c.compositor)) << session_->error();
        }
        ASSERT_TRUE(session_->ok()) << session_->error();
        ASSERT_TRUE(ready_) << "gtk_init failed";
        // GDK learns of the compositor through its selection.
        auto end = std::chrono::steady_clock::now() + 10s;
        // Without this wait a controller could be created while GDK still reports the previous
        // case's compositing state, and margin_ would not fit the window it makes.
        while (static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default())) != c.compositor &&
               std::chrono::steady_clock::now() < end) {
            pump(50ms);
        }
        ASSERT_EQ(static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default())), c.compositor);
        // The clear room for the shadows around composited cards.
        margin_ = c.compositor ? 28 : 0;
        services_ = gtkOverlayServices();
        // A null name means the DISPLAY variable, so this connects to the same server as GTK.
        watch_ = XOpenDisplay(nullptr);
        ASSERT_NE(watch_, nullptr);
        // Only the root is selected on. That is enough for overlays, because unmanaged windows are
        // direct children of the root.
        XSelectInput(watch_, DefaultRootWindow(watch_), PropertyChangeMask | SubstructureNotifyMask);
        // After this, whatever the test body causes is reported to watch_.
        XSync(watch_, False);
    }

    // The controllers are locals of the test body and are gone by now; what remains are the plain
    // windows. Setting watch_ to null makes the pump at the end skip the closed connection.
    void TearDown() override {
        for (GtkWidget* w : windows_) gtk_widget_destroy(w);
        windows_.clear();
        if (watch_) XCloseDisplay(watch_);
        watch_ = nullptr;
        pump(50ms);
    }

    // The index 0 only completes the struct; caseName does not read it.
    std::string caseText() const { return caseName({GetParam(), 0}); }

    // Runs GTK and reads what the watching connection saw.
    void pump(std::chrono::milliseconds span = 300ms) {
        // Time here is real time even in tests with a manual clock, since the X server and GTK's
        // drawing run on it. The span is a minimum: a pass that has begun is finished.
        auto end = std::chrono::steady_clock::now() + span;
        do {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            drainWatch();
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
    }

    template <class F>
    bool pumpUntil(F condition, std::chrono::milliseconds limit = 3s) {
        // Prefer this to a fixed pump when something is expected to happen, as it ends as soon as
        // it does. For showing that nothing happens, a fixed pump is the right tool.
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            pump(20ms);
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }

    // Every active window the window manager named, and every restack of
    // an overlay window, as a separate client sees them.
    void drainWatch() {
        // Null before SetUp has opened the connection and after TearDown has closed it.
        if (!watch_) return;
        Atom active = XInternAtom(watch_, "_NET_ACTIVE_WINDOW", False);
        while (XPending(watch_)) {
            XEvent e;
            XNextEvent(watch_, &e);
            // Read at the moment of the change, so an activation that is undone soon after is
            // still caught.
            if (e.type == PropertyNotify && e.xproperty.atom == active) activeSeen_.insert(activeWindow(watch_));
            // Kept as a list with repeats; a test clears it, pumps for a while and then looks for
            // its windows.
            if (e.type == ConfigureNotify) configured_.push_back(e.xconfigure.window);
        }
    }

    static Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
    static ::Window xid(GtkWidget* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }
    static ::Window xid(OverlayWindow* window) { return xid(gtkOverlayWidget(*window)); }

    // Gives the X window itself, including the shadow margin of a composited overlay; cards()
    // gives the rectangle without it.
    static Geometry geometry(::Window w) {
        XErrorTrap trap;
        Geometry g;
        ::Window root, child;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        int x = 0, y = 0;
        XGetGeometry(xdisplay(), w, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(xdisplay(), w, root, 0, 0, &g.x, &g.y, &child);
        g.width = static_cast<int>(width);
        g.height = static_cast<int>(height);
        return g;
    }

    // The cards' rectangle of an overlay window: its frame, which the X
    // window grows by the shadow margin when composited.
    static Geometry cards(OverlayWindow* window) {
        // Frames are floating point and the server works in whole pixels, so the edges are rounded
        // before comparing.
        OverlayRect f = window->frame();
        return Geometry{static_cast<int>(std::lround(f.x)), static_cast<int>(std::lround(f.y)),
                        static_cast<int>(std::lround(f.width)), static_cast<int>(std::lround(f.height))};
    }

    // The server's geometry once it shows the frame last asked for (a loaded
    // machine lags behind), or as it is after two seconds.
    Geometry settled(OverlayWindow* window) {
        // Waiting also matters where the result is dropped: several tests call this just to let
        // the window arrive. All four numbers have to match in the same pass; otherwise the last
        // reading is returned and the caller's checks report it.
        Geometry g;
        auto end = std::chrono::steady_clock::now() + 2s;
        do {
            g = geometry(xid(window));
            Geometry f = cards(window);
            if (g.x == f.x - margin_ && g.y == f.y - margin_ && g.width == f.width + 2 * margin_ &&
                g.height == f.height + 2 * margin_) {
                break;
            }
            pump(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return g;
    }

    // Reads at most 64 atoms and asks for the ATOM type; a property of another type yields no
    // items.
    static std::vector<std::string> atomList(::Window w, const char* property) {
        XErrorTrap trap;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<std::string> out;
        if (XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), property, False), 0, 64, False, XA_ATOM, &type,
                               &format, &count, &after, &data) == Success && data) {
            auto* atoms = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(xdisplay(), atoms[i]);
                out.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }

    // Built from the byte count the server gives, not by looking for a terminating zero.
    static std::string textProperty(::Window w, const char* property) {
        XErrorTrap trap;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), property, False), 0, 256, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success && data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    // Each entry is a window id stored as long, the way Xlib returns 32-bit properties. The ids
    // are copied, so the Xlib buffer can be freed here.
    static std::vector<::Window> windowList(Display* d, ::Window w, const char* property) {
        XErrorTrap trap;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<::Window> out;
        if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1024, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success && data) {
            auto* ids = reinterpret_cast<::Window*>(data);
            out.assign(ids, ids + count);
            XFree(data);
        }
        return out;
    }

    // Gives 0 when the property is missing or empty, which equals no real window id.
    static ::Window activeWindow(Display* d = xdisplay()) {
        auto list = windowList(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
        return list.empty() ? 0 : list[0];
    }

    // Asked of the server, so it also shows a focus that was set without the window manager.
    static ::Window inputFocus() {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(xdisplay(), &focus, &revert);
        return focus;
    }

    // The child of the root holding this window (its window manager frame,
    // or the window itself).
    static ::Window topLevelOf(::Window w) {
        XErrorTrap trap;
        Display* d = xdisplay();
        // Reparenting window managers may nest a window several levels deep, hence a loop and not
        // a single step up.
        while (true) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            // A parent of 0 means w is the root itself, which ends the climb as well.
            if (parent == root || parent == 0) return w;
            w = parent;
        }
    }

    // Which top-level the server puts under the pointer at (x, y), input
    // shapes honoured.
    static ::Window windowAt(int x, int y) {
        XErrorTrap trap;
        Display* d = xdisplay();
        // With the root as destination the coordinates are absolute. The pointer stays there
        // afterwards.
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
        ::Window root = 0, child = 0;
        int rx, ry, wx, wy;
        unsigned mask;
        // The child reported is a direct child of the root, so for a framed window it is the
        // frame; compare it with topLevelOf, not with xid.
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return child;
    }

    // The command is complete when this returns, but GTK has not yet seen the events: a pump has
    // to follow before checking their effect.
    static void xdotool(const std::string& arguments) {
        std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void click(int x, int y) { xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }

    // The centre of a widget in root coordinates.
    static std::pair<int, int> centreOf(GtkWidget* widget) {
        // The widget has to be realized and laid out, so tests pump after showing a window and
        // before asking for a position.
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        // Buttons and entries in GTK 3 are of this kind: their GdkWindow is an ancestor's, and the
        // allocation holds the offset within it.
        if (!gtk_widget_get_has_window(widget)) {
            ox += a.x;
            oy += a.y;
        }
        return {ox + a.width / 2, oy + a.height / 2};
    }

    static void clickOn(GtkWidget* widget) {
        auto [x, y] = centreOf(widget);
        click(x, y);
    }

    // Indexes follow the order in which containers list their children, so tests can address the
    // second entry or the third scale. They shift when controls are added ahead of them.
    static GtkWidget* findWidget(GtkWidget* root, GType type, int skip = 0) {
        std::vector<GtkWidget*> found;
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
            if (GTK_IS_CONTAINER(w)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
                // The list belongs to the caller; the widgets in it do not.
                g_list_free(children);
            }
        };
        walk(root);
        return static_cast<int>(found.size()) > skip ? found[static_cast<size_t>(skip)] : nullptr;
    }

    // The parse result is dereferenced, so the text has to be valid JSON.
    static PanelControlSnapshot control(const char* json) { return PanelControlSnapshot::fromJson(*json::parse(json)); }

    // A plain managed window of one colour, owned by the test.
    GtkWidget* plainWindow(const char* title, int x, int y, int width, int height, RGB colour) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w), title);
        // Without decorations the window has no title bar, so the requested size is also the area
        // filled with the colour.
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        gtk_window_move(GTK_WINDOW(w), x, y);
        gtk_window_set_default_size(GTK_WINDOW(w), width, height);
        GtkCssProvider* css = gtk_css_provider_new();
        std::string text = "window { background-color: rgb(" + std::to_string(colour.r) + "," +
                           std::to_string(colour.g) + "," + std::to_string(colour.b) + "); }";
        gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context holds its own reference to the provider.
        g_object_unref(css);
        gtk_widget_show(w);
        windows_.push_back(w);
        // The GdkWindow is checked first because xid needs it; viewable means that the window and
        // all its ancestors are mapped, so a frame the window manager adds has to be up too.
        pumpUntil([&] {
            GdkWindow* gdk = gtk_widget_get_window(w);
            if (!gdk) return false;
            XWindowAttributes a;
            return XGetWindowAttributes(xdisplay(), xid(w), &a) && a.map_state == IsViewable;
        });
        return w;
    }

    // A plain X client in a focused full-screen window.
    class FullscreenClient {
    public:
        // Unmanaged: an override-redirect window over the whole screen.
        explicit FullscreenClient(OverlayOnX11& test, bool unmanaged = false) : test_(test), unmanaged_(unmanaged) {
            keylog_ = std::filesystem::temp_directory_path() / ("fullscreen-keys-" + std::to_string(::getpid()));
            std::filesystem::remove(keylog_);
            // The title is how find() recognises the window, and the log path is where keys()
            // counts.
            std::vector<std::string> argv{FULLSCREEN_FIXTURE, "Full screen video", "22aa44", keylog_.string()};
            if (unmanaged) argv.push_back("--override-redirect");
            process_ = std::make_unique<test::SpawnedProcess>(argv);
        }
        ~FullscreenClient() {
            // The process object goes before its log file is removed.
            process_.reset();
            std::filesystem::remove(keylog_);
        }
        // True once the window manager shows it full-screen and focused.
        bool ready() {
            if (!process_) return false;
            return test_.pumpUntil(
                [&] {
                    // Looked up until found and then kept, so later calls of ready() wait for the
                    // state of the same window.
                    if (!window_) window_ = find();
                    if (unmanaged_) return window_ && geometry(window_).width == 1280;
                    return window_ && fullscreen() && activeWindow() == window_;
                },
                10s);
        }
        ::Window window() const { return window_; }
        // Both signs are needed: the atom says what was granted, and the geometry says that the
        // window really covers the screen.
        bool fullscreen() const {
            auto state = atomList(window_, "_NET_WM_STATE");
            Geometry g = geometry(window_);
            return std::find(state.begin(), state.end(), "_NET_WM_STATE_FULLSCREEN") != state.end() && g.x == 0 &&
                   g.y == 0 && g.width == 1280 && g.height == 1024;
        }
        // Counts the lines in the log; a file that does not exist yet reads as 0.
        int keys() const {
            std::ifstream in(keylog_);
            int n = 0;
            for (std::string line; std::getline(in, line);) ++n;
            return n;
        }
        // Asks the window manager to focus and raise it again.
        void activate() {
            // Room for "0x", sixteen hexadecimal digits and the terminating zero, 19 characters at
            // most.
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", window_);
            std::string command = std::string("wmctrl -i -a ") + id + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }

    private:
        ::Window find() const {
            std::vector<::Window> candidates = windowList(xdisplay(), DefaultRootWindow(xdisplay()), "_NET_CLIENT_LIST");
            if (unmanaged_) {
                XErrorTrap trap;
                ::Window root = 0, parent = 0, *children = nullptr;
                unsigned count = 0;
                if (XQueryTree(xdisplay(), DefaultRootWindow(xdisplay()), &root, &parent, &children, &count)) {
                    candidates.assign(children, children + count);
                    if (children) XFree(children);
                }
            }
            for (::Window w : candidates) {
                if (textProperty(w, "WM_NAME") == "Full screen video") return w;
            }
            return 0;
        }
        OverlayOnX11& test_;
        bool unmanaged_;
        std::filesystem::path keylog_;
        std::unique_ptr<test::SpawnedProcess> process_;
        ::Window window_ = 0;
    };

    OverlayServices services_;
    // Set by SetUp before the tests run: 28 with a compositor, otherwise 0. Server geometry
    // exceeds an overlay's frame by this on each side.
    int margin_ = 0;
    Display* watch_ = nullptr;
    // Mapping a test's own windows activates them, so a test clears this before the part in which
    // activations count.
    std::set<::Window> activeSeen_;
    std::vector<::Window> configured_;
    // Destroyed in TearDown, so a test does not destroy these itself.
    std::vector<GtkWidget*> windows_;
    static test::XvfbSession* session_;
    static bool ready_;
};

test::XvfbSession* OverlayOnX11::session_ = nullptr;
bool OverlayOnX11::ready_ = false;

class SessionEnd final : public ::testing::Environment {
public:
    void TearDown() override { OverlayOnX11::endSession(); }
};
// The variable exists for its initialiser, which registers the environment before the tests run;
// GoogleTest deletes the object.
[[maybe_unused]] ::testing::Environment* const sessionEnd = ::testing::AddGlobalTestEnvironment(new SessionEnd);

// The cases that depend on how the windows are drawn run with a compositor
// too; the animations only with one.
class OverlayDrawnOnX11 : public OverlayOnX11 {};
// The tests that use this class look at rounded corners, shadows or fades that need blending, so
// the instantiation gives it no uncomposited case.
class OverlayCompositedOnX11 : public OverlayOnX11 {};

// Produces names such as WindowManagers/OverlayOnX11.<test>/openbox. These cases have no
// compositor, so their tests can compare server geometry with card positions directly.
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayOnX11,
                         ::testing::Values(WindowManagerCase{"openbox", false}, WindowManagerCase{"metacity", false},
                                           WindowManagerCase{"xfwm4", false}),
                         caseName);
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayDrawnOnX11,
                         ::testing::Values(WindowManagerCase{"openbox", false}, WindowManagerCase{"metacity", false},
                                           WindowManagerCase{"xfwm4", false}, WindowManagerCase{"openbox", true},
                                           WindowManagerCase{"metacity", true}),
                         caseName);
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayCompositedOnX11,
                         ::testing::Values(WindowManagerCase{"openbox", true}, WindowManagerCase{"metacity", true}),
                         caseName);

// Placement is read from the server with margin_ at 0, so the X window is exactly the card area.
// The cards keep 16 pixels from the screen's edges, which gives 1264 on the right and 1008 at the
// bottom.
TEST_P(OverlayOnX11, WindowsArePlacedOnTheScreenAndCarryTheOverlayRecipe) {
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"a", "Focus", 299}});
    toasts.show("Saved", "log");
    std::vector<PanelSnapshot> list;
    // The position also serves as id and title, and it is the key under which the slot is found
    // below.
    for (const char* position : {"top-right", "bottom-left", "center"}) {
        PanelSnapshot p;
        p.id = position;
        p.title = position;
        p.position = position;
        list.push_back(p);
    }
    panels.update(list, "g");
    pump(600ms);

    Geometry t = settled(timer.panel());
    EXPECT_EQ(t.x, 16);
    EXPECT_EQ(t.y, 16);
    // Only a lower bound, because the width of the text depends on the fonts installed.
    EXPECT_GT(t.width, 40);
    Geometry s = settled(toasts.panel());
    EXPECT_EQ(s.width, 380);
    // With a width of 380 the stack starts at x 884. Checking the far edges shows that it is
    // anchored in the corner whatever its height.
    EXPECT_EQ(s.x + s.width, 1280 - 16);
    EXPECT_EQ(s.y + s.height, 1024 - 16);
    Geometry tr = settled(panels.slots().at("top-right").panel.get());
    EXPECT_EQ(tr.width, 300) << "a card without width is 300 wide";
    EXPECT_EQ(tr.x + tr.width, 1264);
    EXPECT_EQ(tr.y, 16);
    Geometry bl = settled(panels.slots().at("bottom-left").panel.get());
    EXPECT_EQ(bl.x, 16);
    EXPECT_EQ(bl.y + bl.height, 1008);
    Geometry c = settled(panels.slots().at("center").panel.get());
    // An odd width or height cannot be centred on a whole pixel, hence the tolerance of 1. A card
    // 300 wide sits at 490, and 490 + 150 = 640.
    EXPECT_NEAR(c.x + c.width / 2.0, 640, 1);
    EXPECT_NEAR(c.y + c.height / 2.0, 512, 1);

    for (OverlayWindow* w : {timer.panel(), toasts.panel(), panels.slots().at("center").panel.get()}) {
        ::Window x = xid(w);
        // One overlay of each kind is enough here; the panels share the same recipe through their
        // controller.
        EXPECT_EQ(textProperty(x, "WM_WINDOW_ROLE"), "hushwall-overlay");
        XWindowAttributes attributes;
        XGetWindowAttributes(xdisplay(), x, &attributes);
        EXPECT_TRUE(attributes.override_redirect) << "never framed, placed or focused by the window manager";
        EXPECT_EQ(topLevelOf(x), x) << "not reparented into a frame";
    }

    // On every workspace.
    xdotool("set_desktop 1");
    pump(300ms);
    // Taken while the second desktop is showing, so the timer's colour at (21, 20), in its
    // padding, means that the window did not stay behind on the first.
    Shot elsewhere;
    EXPECT_TRUE(near(elsewhere.at(t.x + 5, t.y + 4), kTimerColour, 24)) << elsewhere.at(t.x + 5, t.y + 4);
    xdotool("set_desktop 0");

    // A hidden window is unmapped and comes back placed anew.
    timer.update({});
    // An empty list unmaps the window without destroying it, so its id can still be queried below.
    pump(200ms);
    XWindowAttributes attributes;
    XGetWindowAttributes(xdisplay(), xid(timer.panel()), &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    timer.update({{"a", "Focus", 299}, {"b", "Break", 4000}});
    pump(300ms);
    XGetWindowAttributes(xdisplay(), xid(timer.panel()), &attributes);
    EXPECT_EQ(attributes.map_state, IsViewable);
    // Going through settled matters: right after the update the server may still have the old
    // one-row size.
    EXPECT_GT(settled(timer.panel()).height, t.height) << "two rows are taller than one";
}

// The window below is smaller than the screen, so the overlays lie visibly
// above it (first proved by the screenshot's pixels); a click there must
// reach it. Every round the window below is raised again, which restacks.
TEST_P(OverlayDrawnOnX11, ClicksOnTimerAndToastsReachTheVisibleWindowBelow) {
    // Large enough to lie under every spot clicked below: the toast stack ends at x 1264 and y
    // 1008, within 1270 by 1010.
    GtkWidget* below = plainWindow("Below", 0, 0, 1270, 1010, kBelowColour);
    gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
    // Press times: a click reaches the window once however often GTK
    // dispatches it.
    std::set<guint32> pressTimes;
    g_signal_connect(below, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer times) -> gboolean {
                         // GTK sends double and triple presses through the same signal with other
                         // event types, and these are left out. The set arrives as user data
                         // because a C callback cannot capture.
                         if (e->type == GDK_BUTTON_PRESS) static_cast<std::set<guint32>*>(times)->insert(e->button.time);
                         return FALSE;
                     }),
                     &pressTimes);
    auto presses = [&] { return static_cast<int>(pressTimes.size()); };
    // A window manager may adjust the size it was asked for, so the test starts only once the
    // server shows exactly this one.
    ASSERT_TRUE(pumpUntil([&] {
        Geometry g = geometry(xid(below));
        return g.width == 1270 && g.height == 1010;
    })) << "the window below is smaller than the screen";

    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"a", "Focus", 299}});
    toasts.show("Through", "warn");
    // The toast stays for the whole test (its expiry is tested elsewhere):
    // rounds on a loaded machine outlast its five seconds.
    for (const auto& [id, expiry] : toasts.dismissTimers()) services_.mainLoop->cancel(expiry);
    PanelSnapshot p;
    p.id = "solid";
    p.title = "Solid";
    p.position = "top-right";
    p.theme = PanelTheme{};
    // An opaque background makes the card (30, 41, 59) with and without a compositor, so the same
    // expected colour serves both.
    p.theme->background = "#1e293b";
    panels.update({p}, "g");
    pump(500ms);
    // Called for the waiting; the positions themselves are read again in every round.
    settled(toasts.panel());
    settled(panels.slots().at("top-right").panel.get());

    // windowAt reports a child of the root, and a window manager may have put the window into a
    // frame, so the frame's id is the one to compare with.
    const ::Window belowTop = topLevelOf(xid(below));
    // Round 0 only proves that the overlays are visible. Rounds 1 to 5 click the timer and the
    // toast once each, so expected ends at 10.
    const int warmUp = 1, rounds = 5;
    int expected = 0;
    for (int round = 0; round < warmUp + rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            // Presenting raises the window below, so each round tests the overlays after a fresh
            // restack and not just their first placement.
            gtk_window_present(GTK_WINDOW(below));
            pump(250ms);
        }
        // Frames without the shadow margin, since the spots are measured from the cards' own
        // edges.
        Geometry t = cards(timer.panel());
        Geometry s = cards(toasts.panel());
        Geometry r = cards(panels.slots().at("top-right").panel.get());
        struct Spot {
            const char* what;
            int x, y;
            RGB colour;
        };
        // In the cards' padding, clear of their text.
        const Spot timerSpot{"timer", t.x + 5, t.y + 4, timerOver(kBelowColour, GetParam().compositor)};
        // With the stack at x 884 this is x 1184, five pixels below the upper edge of the toast.
        const Spot toastSpot{"toast", s.x + 300, s.y + 5, kWarnCard};
        // Near the right edge, past the end of the short title: 1264 - 12 = 1252.
        const Spot panelSpot{"panel", r.x + r.width - 12, r.y + 6, kPanelCard};
        // The overlays lie above the window below, where the clicks go.
        bool visible = pumpUntil([&] {
            // Every poll takes a new picture, and the three spots have to be right in the same
            // one.
            Shot shot;
            for (const Spot& spot : {timerSpot, toastSpot, panelSpot}) {
                if (!near(shot.at(spot.x, spot.y), spot.colour, 30)) return false;
            }
            return true;
        });
        // Clicks would say nothing about overlays that are not there, so the picture and the
        // colour at each spot are recorded and the test ends.
        if (!visible) {
            Shot shot;
            shot.save("click-through-failed-" + caseText());
            for (const Spot& spot : {timerSpot, toastSpot, panelSpot}) {
                ADD_FAILURE() << spot.what << " at " << spot.x << "," << spot.y << " shows " << shot.at(spot.x, spot.y);
            }
            return;
        }
        if (round == warmUp) Shot().save("click-through-" + caseText());
        if (round < warmUp) continue;
        // Only the two overlays that let clicks through; the panel is checked separately below.
        for (const Spot& spot : {timerSpot, toastSpot}) {
            EXPECT_EQ(windowAt(spot.x, spot.y), belowTop) << spot.what << ": the pointer is on the window below";
            click(spot.x, spot.y);
            ++expected;
            // Waits up to a second for the press to be delivered. The result is left to the next
            // line, which also catches a click counted twice.
            pumpUntil([&] { return presses() == expected; }, 1s);
            EXPECT_EQ(presses(), expected) << "a click on the " << spot.what << " reaches the window below";
        }
        // An unmanaged overlay is itself a child of the root, so its own id is expected here and
        // not that of a frame.
        EXPECT_EQ(windowAt(panelSpot.x, panelSpot.y), xid(panels.slots().at("top-right").panel.get()));
        click(panelSpot.x, panelSpot.y);
        // A click that must not arrive cannot be waited for, so a fixed span is given for it to
        // show up.
        pump(150ms);
        EXPECT_EQ(presses(), expected) << "a rule panel takes its clicks";
    }
}

// A focused full-screen window (a video) lies above everything the window
// manager stacks; the overlays stay above it. A window that another client
// maps or raises above them (an unmanaged full-screen game) is followed: the
// overlays are raised again each time the stacking changes, and left alone
// while it does not.
TEST_P(OverlayOnX11, OverlaysStayAboveAFocusedFullScreenWindow) {
    // Stands in for the program's main window. Only its id matters: it may not turn up among the
    // active windows later.
    GtkWidget* main = plainWindow("Hushwall", 100, 300, 300, 200, kBelowColour);
    GtkWidget* other = plainWindow("Elsewhere", 500, 300, 300, 200, kBelowColour);
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"a", "Focus", 299}});
    toasts.show("Five minutes left", "warn");
    PanelSnapshot p;
    p.id = "ask";
    p.title = "Still there?";
    p.position = "top-right";
    p.theme = PanelTheme{};
    p.theme->background = "#1e293b";
    panels.update({p}, "g");
    pump(300ms);

    // FullscreenClient::activate needs this tool.
    if (!test::XvfbSession::available("wmctrl")) GTEST_SKIP() << "wmctrl is missing";
    FullscreenClient video(*this);
    ASSERT_TRUE(video.ready()) << "the window manager shows the fixture full-screen and focused";
    // Mapping the test's own windows activated them; from here on nothing
    // may activate the main window.
    activeSeen_.clear();
    // Round 0 looks at the windows as first mapped, and rounds 1 to 5 look after the full-screen
    // window has been raised again.
    const int warmUp = 1, rounds = 5;
    for (int round = 0; round < warmUp + rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            // Another window takes the focus, then the video takes it back
            // and is raised above all again.
            gtk_window_present(GTK_WINDOW(other));
            // The other window has to be active first; otherwise activating the video might change
            // nothing, and the round would test no restack.
            pumpUntil([&] { return activeWindow() == xid(other); });
            video.activate();
            ASSERT_TRUE(video.ready());
        }
        Geometry t = cards(timer.panel());
        Geometry s = cards(toasts.panel());
        Geometry r = cards(panels.slots().at("top-right").panel.get());
        // All four colours have to appear in one picture. The point (640, 600) is clear of the
        // overlays and of the other plain window, so it shows that the video itself is on screen
        // and that the cards really lie over it.
        bool shown = pumpUntil([&] {
            Shot shot;
            return near(shot.at(t.x + 5, t.y + 4), kTimerColour, 30) &&
                   near(shot.at(s.x + 300, s.y + 5), kWarnCard, 30) &&
                   near(shot.at(r.x + r.width - 12, r.y + 6), kPanelCard, 30) &&
                   near(shot.at(640, 600), kFullscreenColour, 12);
        });
        // Saves one picture from the first raised round, plus one for each round that fails.
        if (round == warmUp || !shown) Shot().save("fullscreen-" + caseText() + "-round" + std::to_string(round));
        EXPECT_TRUE(shown) << "timer, toast and panel over the full-screen window";
        // Showing the overlays must not make the window manager take the video out of its
        // full-screen state.
        EXPECT_TRUE(video.fullscreen());
    }
    // A client that covers the screen with an unmanaged window maps it above
    // everything and raises it again at will; the overlays follow it up.
    FullscreenClient game(*this, true);
    ASSERT_TRUE(game.ready());
    for (int round = 0; round < warmUp + rounds; ++round) {
        SCOPED_TRACE("unmanaged round " + std::to_string(round));
        if (round > 0) {
            // Sent over watch_, so for the server it comes from a client other than GTK's. The
            // flush sends it at once instead of leaving it in Xlib's buffer.
            XRaiseWindow(watch_, game.window());
            XFlush(watch_);
        }
        Geometry t = cards(timer.panel());
        Geometry s = cards(toasts.panel());
        Geometry r = cards(panels.slots().at("top-right").panel.get());
        bool shown = pumpUntil([&] {
            Shot shot;
            return near(shot.at(t.x + 5, t.y + 4), kTimerColour, 30) && near(shot.at(s.x + 300, s.y + 5), kWarnCard, 30) &&
                   near(shot.at(r.x + r.width - 12, r.y + 6), kPanelCard, 30) &&
                   near(shot.at(640, 600), kFullscreenColour, 12);
        });
        if (!shown) Shot().save("fullscreen-unmanaged-" + caseText() + "-round" + std::to_string(round));
        EXPECT_TRUE(shown) << "timer, toast and panel over the raised window";
    }
    // Nothing changes: nothing is raised.
    pump(200ms);
    // The pump before this reads what the last raise still caused. What follows is 1.2 seconds of
    // quiet, longer than a second, so raising once a second without need would show up.
    configured_.clear();
    pump(1200ms);
    std::set<::Window> overlays{xid(timer.panel()), xid(toasts.panel()), xid(panels.slots().at("top-right").panel.get())};
    // Other windows may be configured meanwhile; only the three overlays count.
    for (::Window w : configured_) EXPECT_FALSE(overlays.count(w)) << "an overlay was restacked while nothing changed";
    EXPECT_FALSE(activeSeen_.count(xid(main))) << "the main window never becomes active";
}

// Typing into a rule panel over a full-screen window: the panel takes the
// keyboard from the video and gives it back when it goes; the video stays
// full-screen and our main window is never activated.
TEST_P(OverlayOnX11, TypingIntoAFieldAndAPinOverAFullScreenWindow) {
    if (!test::XvfbSession::available("wmctrl")) GTEST_SKIP() << "wmctrl is missing";
    // Mapped before the video, so the video ends up above it with the focus.
    GtkWidget* main = plainWindow("Hushwall", 100, 300, 300, 200, kBelowColour);
    FullscreenClient video(*this);
    ASSERT_TRUE(video.ready());
    activeSeen_.clear();

    std::vector<PanelEvent> events;
    PanelOverlayPanelController panels(services_);
    // Stored in this order: group, panel, control, event, value, and the values as JSON. Other
    // tests read the control as e[2] and the value as e[4].
    panels.setEventHandler([&](const std::string& g, const std::string& p, const std::string& c, const std::string& e,
                               const std::string& v, const std::string& j) { events.push_back({g, p, c, e, v, j}); });
    PanelSnapshot p;
    p.id = "ask";
    p.title = "Unlock";
    p.position = "center";
    // Two fields of different kinds: a text field with a starting value, and a PIN that submits
    // itself at its fourth digit.
    p.controls = std::vector<PanelControlSnapshot>{
        control(R"({"id":"name","type":"textInput","label":"Name","value":"Ann"})"),
        control(R"({"id":"code","type":"pin","label":"PIN","length":4,"autoSubmit":true})"),
    };
    panels.showSystemPanel(p);
    pump(500ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);
    EXPECT_EQ(activeWindow(), video.window()) << "showing a panel activates nothing";

    // The entries come in the order of the controls, so index 0 is the name and index 1 belongs to
    // the PIN.
    GtkWidget* entry = findWidget(window, GTK_TYPE_ENTRY, 0);
    GtkWidget* pinEntry = findWidget(window, GTK_TYPE_ENTRY, 1);
    ASSERT_TRUE(entry && pinEntry);
    clickOn(entry);
    // Two conditions, because they can differ: GTK's focus says which field would take the key,
    // and the server's says that keys arrive at the panel's window at all.
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(entry) && inputFocus() == xid(window); }))
        << "a click gives the panel the keyboard";
    // The click may put the caret anywhere in "Ann"; after End the typed letters give "Annxy".
    xdotool("key End");
    xdotool("type --delay 40 xy");
    pump(400ms);
    // The once-a-second drawing with the rule's unchanged panel keeps the
    // field, its focus and what the user typed.
    panels.showSystemPanel(p);
    pump(100ms);
    // The same pointer means that the widget was kept and not rebuilt, which is what saves the
    // caret, the focus and the typed text.
    EXPECT_EQ(findWidget(window, GTK_TYPE_ENTRY, 0), entry);
    EXPECT_TRUE(gtk_widget_has_focus(entry));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Annxy");
    // An echo of the user's value from the rule sends nothing more.
    (*p.controls)[0].value = AnyCodableValue::string("Annxy");
    // The snapshot now holds what the field already shows, so the expected list below has no third
    // event for the name.
    panels.showSystemPanel(p);
    pump(100ms);

    clickOn(pinEntry);
    pump();
    // The "x" is no digit. It does not enter the PIN, but it does produce a repeated change event
    // with "12", as the expected list shows.
    xdotool("type --delay 60 12x34");
    pump(500ms);

    // The JSON holds the values as the panel's snapshot last gave them, not what is being typed:
    // "Annx" is sent along with "Ann".
    const std::string values = R"({"name":"Ann"})";
    auto ev = [&](const char* c, const char* e, const char* v, const std::string& j) {
        return PanelEvent{"__system__", "ask", c, e, v, j};
    };
    // After the echo the snapshot says "Annxy", so all the PIN's events carry that. The PIN itself
    // has no value in the snapshot and is absent.
    const std::string echoed = R"({"name":"Annxy"})";
    // The whole list is compared, so an extra, missing or reordered event fails. Typing 1, 2, x,
    // 3, 4 gives five changes, and the fourth digit adds one submit.
    EXPECT_EQ(events, (std::vector<PanelEvent>{ev("name", "change", "Annx", values), ev("name", "change", "Annxy", values),
                                               ev("code", "change", "1", echoed), ev("code", "change", "12", echoed),
                                               ev("code", "change", "12", echoed), ev("code", "change", "123", echoed),
                                               ev("code", "change", "1234", echoed),
                                               ev("code", "submit", "1234", echoed)}));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pinEntry)), "1234");
    EXPECT_EQ(video.keys(), 0) << "no key reached the full-screen window";
    EXPECT_TRUE(video.fullscreen()) << "the full-screen window stays full-screen";
    Shot over;
    // The point lies above the centred panel, where only the video should show.
    if (!near(over.at(640, 100), kFullscreenColour, 12)) over.save("typing-" + caseText());
    EXPECT_TRUE(near(over.at(640, 100), kFullscreenColour, 12)) << "nothing came above the full-screen window";
    EXPECT_FALSE(activeSeen_.count(xid(main))) << "the main window never becomes active";
    EXPECT_NE(activeWindow(), xid(main));

    // Controls keep their active look once the panel has lost the keyboard.
    gtk_widget_set_state_flags(window, GTK_STATE_FLAG_BACKDROP, FALSE);
    // The flag was set by hand, as GTK does for an inactive window. There is no pump in between,
    // so it has to be cleared during the call that set it.
    EXPECT_FALSE(gtk_widget_get_state_flags(window) & GTK_STATE_FLAG_BACKDROP);

    // The panel goes: the video has the keyboard again.
    panels.dismissSystemPanel("");
    EXPECT_TRUE(pumpUntil([&] { return inputFocus() == video.window(); })) << "focus back on the full-screen window";
    xdotool("type --delay 30 ab");
    // Two keys typed and two lines logged: the focus is not just reported as returned, the keys
    // arrive as well.
    EXPECT_TRUE(pumpUntil([&] { return video.keys() == 2; }));

    // Timer and toast windows never take the focus either.
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    timer.update({{"a", "Focus", 5}});
    toasts.show("hello", "log");
    pump(400ms);
    // Checked both ways, as the window manager's active window and as the server's input focus.
    EXPECT_EQ(activeWindow(), video.window());
    EXPECT_EQ(inputFocus(), video.window());
    EXPECT_FALSE(activeSeen_.count(xid(main)));
}

// A panel's open drop-down is one of our own windows: raising the overlays
// again leaves it above its panel.
TEST_P(OverlayOnX11, AnOpenDropDownStaysAboveItsPanelWhenTheStackingChanges) {
    PanelOverlayPanelController panels(services_);
    // Three options, so the menu that opens is a real window with rows.
    panels.update({PanelSnapshot::fromJson(*json::parse(R"({"id":"p","position":"center","controls":[
        {"id":"s","type":"select","value":"a","options":[{"value":"a","label":"Apple"},{"value":"b","label":"Banana"},
         {"value":"c","label":"Cherry"}]}]})"))},
                  "g");
    pump(400ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);
    GtkWidget* combo = findWidget(window, GTK_TYPE_COMBO_BOX);
    ASSERT_NE(combo, nullptr);
    clickOn(combo);
    auto topWindow = [] {
        XErrorTrap trap;
        Display* d = xdisplay();
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ::Window top = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
            // XQueryTree lists children from the bottom of the stack to the top, so counting down
            // finds the highest viewable one first. With three children it looks at 2, 1, 0 and
            // stops at the first hit; unmapped windows are passed over.
            for (unsigned i = count; i-- > 0 && !top;) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) top = children[i];
            }
            if (children) XFree(children);
        }
        return top;
    };
    ::Window panel = xid(window);
    ASSERT_TRUE(pumpUntil([&] {
        ::Window top = topWindow();
        // A successful lookup means the window belongs to this program's GDK, so another client's
        // window on top is not taken for the drop-down.
        return top != panel && gdk_x11_window_lookup_for_display(gdk_display_get_default(), top);
    })) << "the drop-down opened above the panel";
    // Remembered, since the same window, and not a newly opened menu, has to be on top again
    // later.
    const ::Window menu = topWindow();
    // Another client maps a window above all: the panel goes above it, the
    // drop-down above the panel.
    XSetWindowAttributes unmanaged{};
    // The window manager leaves it alone, so only the overlays' own raising can get above it. It
    // covers x 300 to 1000 and y 200 to 800, the middle of the screen where the panel is.
    unmanaged.override_redirect = True;
    unmanaged.background_pixel = 0x808080;
    ::Window cover = XCreateWindow(watch_, DefaultRootWindow(watch_), 300, 200, 700, 600, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &unmanaged);
    XMapRaised(watch_, cover);
    XFlush(watch_);
    EXPECT_TRUE(pumpUntil([&] { return topWindow() == menu; })) << "the drop-down on top again";
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // Taken once the menu is back on top, as a single picture of the order, so both positions
    // compared below belong to the same moment.
    XQueryTree(xdisplay(), DefaultRootWindow(xdisplay()), &root, &parent, &children, &count);
    std::vector<::Window> order(children, children + count);
    if (children) XFree(children);
    // A higher index means higher in the stack.
    auto at = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    EXPECT_GT(at(panel), at(cover)) << "the panel above the other client's window";
    XDestroyWindow(watch_, cover);
    XFlush(watch_);
    gtk_combo_box_popdown(GTK_COMBO_BOX(combo));
    pump(200ms);
    // With the menu closed and the foreign window gone, the panel is the topmost viewable window.
    EXPECT_EQ(topWindow(), panel);
}

// Dragged with the pointer, a slider settles on lower + k * step within its
// range, sends that number ("3.0") and shows it ("3").
TEST_P(OverlayOnX11, DraggedSlidersSettleOnTheirSteps) {
    std::vector<PanelEvent> events;
    PanelOverlayPanelController panels(services_);
    panels.setEventHandler([&](const std::string& g, const std::string& p, const std::string& c, const std::string& e,
                               const std::string& v, const std::string& j) { events.push_back({g, p, c, e, v, j}); });
    // The second and third ranges are not whole multiples of their steps, which is where a plain
    // clamp to the maximum would leave the slider off its steps.
    PanelSnapshot p = PanelSnapshot::fromJson(*json::parse(R"({"id":"s","position":"center","width":"large","controls":[
        {"id":"one","type":"range","label":"One","min":0,"max":10,"step":1,"value":0},
        {"id":"half","type":"range","label":"Half","min":0,"max":2.2,"step":0.5,"value":0},
        {"id":"five","type":"range","label":"Five","min":0,"max":12,"step":5,"value":0}]})"));
    panels.update({p}, "g");
    pump(500ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);

    // allowed lists the values as events carry them, top is the last one that fits the range, and
    // topShown is how the label writes it.
    struct Case {
        const char* id;
        double lower, upper, step;
        std::vector<std::string> allowed;
        std::string top, topShown;
    };
    // For "half", 4 * 0.5 = 2.0 still fits below 2.2 and 2.5 does not. For "five", 2 * 5 = 10 is
    // the last step below 12.
    const std::vector<Case> cases = {
        {"one", 0, 10, 1, {"0.0", "1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "7.0", "8.0", "9.0", "10.0"}, "10.0", "10"},
        {"half", 0, 2.2, 0.5, {"0.0", "0.5", "1.0", "1.5", "2.0"}, "2.0", "2"},
        {"five", 0, 12, 5, {"0.0", "5.0", "10.0"}, "10.0", "10"},
    };
    // Reads the label beside the slider by its style class: the first child of the slider's parent
    // is the row that holds it. The text stays empty if no label has the class.
    auto shownNumber = [](GtkWidget* scale) -> std::string {
        GtkWidget* root = gtk_widget_get_parent(scale);
        GList* rows = gtk_container_get_children(GTK_CONTAINER(root));
        GList* parts = gtk_container_get_children(GTK_CONTAINER(rows->data));
        std::string text;
        for (GList* c = parts; c; c = c->next) {
            if (gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(c->data)), "hushwall-slider-number")) {
                text = gtk_label_get_text(GTK_LABEL(c->data));
            }
        }
        g_list_free(parts);
        g_list_free(rows);
        return text;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        // The scales come in the order of the controls, so index i belongs to case i.
        GtkWidget* scale = findWidget(window, GTK_TYPE_SCALE, static_cast<int>(i));
        ASSERT_NE(scale, nullptr);
        // Where the pointer puts a value: the slider's centre runs along
        // the trough less the slider's own length.
        GdkRectangle trough;
        gtk_range_get_range_rect(GTK_RANGE(scale), &trough);
        int sliderStart = 0, sliderEnd = 0;
        gtk_range_get_slider_range(GTK_RANGE(scale), &sliderStart, &sliderEnd);
        const int slider = sliderEnd - sliderStart;
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(scale), &ox, &oy);
        GtkAllocation a;
        gtk_widget_get_allocation(scale, &a);
        // The scale draws in an ancestor's window, so its offset there is added to that window's
        // origin.
        ox += a.x;
        oy += a.y;
        const int y = oy + trough.y + trough.height / 2;
        // Turns a value into a screen x for the slider's centre. With a trough of 200, a slider of
        // 20 and a range of 0 to 10, the value 5 gives 10 + 0.5 * 180 = 100 from the trough's left
        // end. A value above the range lands beyond its end.
        auto xFor = [&](double v) {
            double share = (v - c.lower) / (c.upper - c.lower);
            return ox + trough.x + slider / 2 + static_cast<int>(std::lround(share * (trough.width - slider)));
        };
        // Keeps the values of this slider's events only, since all three report to the same list.
        auto sent = [&] {
            std::vector<std::string> out;
            for (const PanelEvent& e : events) {
                if (e[2] == c.id) out.push_back(e[4]);
            }
            return out;
        };
        // Across the whole range in quarter steps, and beyond its end.
        xdotool("mousemove " + std::to_string(xFor(c.lower)) + " " + std::to_string(y) + " mousedown 1");
        // For "half", v goes from 0 to 2.7 in steps of 0.125, while the pointer is held at 2.45 at
        // most, just past the end. The button stays down for the whole way.
        for (double v = c.lower; v <= c.upper + c.step; v += c.step / 4) {
            xdotool("mousemove " + std::to_string(xFor(std::min(v, c.upper + c.step / 2))) + " " + std::to_string(y));
            // Pumping between the moves lets GTK handle each of them while the drag goes on.
            pump(15ms);
        }
        xdotool("mouseup 1");
        pump(100ms);
        std::vector<std::string> values = sent();
        ASSERT_FALSE(values.empty());
        // Two rules for each value: it lies on a step, and it differs from the one before, so
        // moves within the same step send nothing.
        for (size_t k = 0; k < values.size(); ++k) {
            auto at = std::find(c.allowed.begin(), c.allowed.end(), values[k]);
            EXPECT_NE(at, c.allowed.end()) << values[k] << " is not on a step";
            if (k > 0) {
                EXPECT_NE(values[k], values[k - 1]) << "one event per change of the position";
            }
        }
        EXPECT_EQ(values.back(), c.top) << "the last step within the range";
        EXPECT_EQ(shownNumber(scale), c.topShown);
        // The way back down is tried on one slider only.
        if (std::string(c.id) != "one") continue;
        // Back to just past 3: it sends 3.0 and shows 3.
        events.clear();
        // Takes hold of the slider at its far right, where the first drag left it.
        xdotool("mousemove " + std::to_string(xFor(10)) + " " + std::to_string(y) + " mousedown 1");
        // Moves down from 10 in steps of 0.4 to just above 3. The last move goes to 3.2, whose
        // nearest step is 3.
        for (double v = 10; v >= 3.2; v -= 0.4) {
            xdotool("mousemove " + std::to_string(xFor(v)) + " " + std::to_string(y));
            pump(15ms);
        }
        xdotool("mousemove " + std::to_string(xFor(3.2)) + " " + std::to_string(y) + " mouseup 1");
        pump(100ms);
        values = sent();
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back(), "3.0");
        EXPECT_EQ(shownNumber(scale), "3");
    }
}

// A card is exactly as wide as its panel asks: a long label ellipsizes and a
// 12-box PIN scrolls inside it. Text fields, radio marks and text areas have
// their sizes. Without a compositor the window is cut to its cards, so
// nothing shows beside a narrower card.
TEST_P(OverlayOnX11, CardsKeepTheirWidthAndControlsTheirSizes) {
    plainWindow("Below", 0, 0, 1280, 1024, kBelowColour);
    PanelOverlayPanelController panels(services_);
    // 120 wide letters, far more than a card of 220 pixels can hold.
    const std::string longLabel(120, 'L');
    PanelSnapshot small = PanelSnapshot::fromJson(*json::parse(std::string(R"({"id":"small","position":"bottom-left",
        "width":"small","title":"A title long enough to wrap onto a few lines inside a small card",
        "controls":[{"id":"b","type":"button","label":")") + longLabel + R"("},
          {"id":"pin","type":"pin","label":"PIN","length":12,"masked":false},
          {"id":"area","type":"textarea","label":"Notes","rows":5},
          {"id":"name","type":"textInput","label":"Name"},
          {"id":"pick","type":"radio","label":"Pick","value":"a","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]}]})"));
    PanelSnapshot large = PanelSnapshot::fromJson(*json::parse(R"({"id":"large","position":"bottom-left","width":"large",
        "title":"Wide"})"));
    // Both cards share one slot and so one window, which takes the width of the wider one.
    panels.update({large, small}, "g");
    pump(500ms);
    OverlayWindow* panel = panels.slots().at("bottom-left").panel.get();
    Geometry g = settled(panel);
    EXPECT_EQ(g.width, 360) << "as wide as the widest card";
    EXPECT_EQ(g.x, 16);
    EXPECT_EQ(g.y + g.height, 1008);
    GtkWidget* window = gtkOverlayWidget(*panel);

    // The wide card has no controls, so the first button found is the one with the long label in
    // the small card.
    GtkWidget* button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    // The card box holds the button's list: walk up to the card.
    GtkWidget* card = button;
    // Found by its style class, so the test does not depend on how many boxes lie in between.
    while (card && !gtk_style_context_has_class(gtk_widget_get_style_context(card), "hushwall-card")) {
        card = gtk_widget_get_parent(card);
    }
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(gtk_widget_get_allocated_width(card), 220) << "a small card is 220 wide";
    // The small card leaves at most 220 - 24 = 196 for its content.
    EXPECT_LE(gtk_widget_get_allocated_width(button), 220 - 24);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
    EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label)))) << "the long label ellipsizes";
    GtkWidget* pinScroller = nullptr;
    // The loop ends when findWidget runs out of scrolled windows. The PIN's is told from the text
    // area's by the overlay widget inside it.
    for (int i = 0; GtkWidget* s = findWidget(window, GTK_TYPE_SCROLLED_WINDOW, i); ++i) {
        if (findWidget(s, GTK_TYPE_OVERLAY)) pinScroller = s;
    }
    ASSERT_NE(pinScroller, nullptr);
    EXPECT_LE(gtk_widget_get_allocated_width(pinScroller), 220 - 24);
    GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(pinScroller));
    // An adjustment whose upper bound exceeds its page has something to scroll; if they were
    // equal, all the boxes would already fit.
    EXPECT_GT(gtk_adjustment_get_upper(h), gtk_adjustment_get_page_size(h)) << "twelve boxes scroll inside the card";

    GtkWidget* area = findWidget(window, GTK_TYPE_TEXT_VIEW);
    ASSERT_NE(area, nullptr);
    GtkWidget* areaScroller = gtk_widget_get_parent(area);
    EXPECT_EQ(gtk_widget_get_allocated_height(areaScroller), 100) << "5 rows are 100 high";
    // Asks the style in effect for the widget's current state, in pixels. The call initialises the
    // GValue, so it has to be unset afterwards.
    auto fontSize = [](GtkWidget* w) {
        GValue value = G_VALUE_INIT;
        gtk_style_context_get_property(gtk_widget_get_style_context(w), "font-size", gtk_widget_get_state_flags(w),
                                       &value);
        double size = g_value_get_double(&value);
        g_value_unset(&value);
        return size;
    };
    GtkWidget* entry = findWidget(window, GTK_TYPE_ENTRY, 1);  // after the PIN's
    ASSERT_NE(entry, nullptr);
    EXPECT_DOUBLE_EQ(fontSize(entry), 13);
    EXPECT_DOUBLE_EQ(fontSize(area), 13);
    GtkWidget* mark = nullptr;
    // The radio marks are buttons too, and only the style class sets them apart from the ordinary
    // one.
    for (int i = 0; GtkWidget* b = findWidget(window, GTK_TYPE_BUTTON, i); ++i) {
        if (gtk_style_context_has_class(gtk_widget_get_style_context(b), "hushwall-radio-mark")) mark = b;
    }
    ASSERT_NE(mark, nullptr);
    EXPECT_DOUBLE_EQ(fontSize(gtk_bin_get_child(GTK_BIN(mark))), 14);

    // Beside the small card the window below shows, not the window.
    int sx = 0, sy = 0;
    // The small card lies below the wide one, so its place in the window has to be asked for and
    // not assumed.
    gtk_widget_translate_coordinates(card, window, 0, 0, &sx, &sy);
    // (Once the window manager has drawn it: a loaded one takes a while.)
    RGB beside{};
    const bool clear = pumpUntil([&] {
        Shot shot;
        // Inside the window's 360 but past the card's 220: x is 16 + 220 + 40 = 276, between the
        // card's edge at 236 and the window's at 376.
        beside = shot.at(g.x + 220 + 40, g.y + sy + 40);
        return near(beside, kBelowColour, 6);
    });
    Shot shot;
    shot.save("card-widths-" + caseText());
    EXPECT_TRUE(clear) << beside << ": nothing beside the narrower card";

    // Typing the PIN keeps the box being filled in view.
    // (on its first box: the entry's centre lies beyond the card's edge)
    GtkWidget* pin = findWidget(window, GTK_TYPE_ENTRY, 0);
    auto [pinX, pinY] = centreOf(pin);
    // Centre less half the width is the entry's left edge, and 16 pixels further in is the first
    // box.
    click(pinX - gtk_widget_get_allocated_width(pin) / 2 + 16, pinY);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(pin); }));
    xdotool("type --delay 20 123456789012");
    pump(300ms);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pin)), "123456789012");
    // A scroll position above 0 shows that the view followed the typing.
    EXPECT_GT(gtk_adjustment_get_value(h), 0) << "the PIN scrolled to its last boxes";
}

// Toasts added and expiring at different moments: after every change the
// stack sits in the bottom-right corner, within the screen.
TEST_P(OverlayDrawnOnX11, TheToastStackStaysInTheBottomRightCorner) {
    // The toasts' lifetime runs on this clock, which moves only with loop.advance, so a slow
    // machine cannot make one expire early.
    ManualClock clock{Instant{1'700'000'000}};
    ManualMainLoop loop{&clock};
    // A copy, so the replaced loop and clock apply to this test's controller while services_ stays
    // as it was.
    OverlayServices services = services_;
    services.mainLoop = &loop;
    services.clock = &clock;
    ToastOverlayPanelController toasts(services);
    int lastHeight = 0;
    // Waits until the stack has settled after a change, checks the corner and records the height
    // for the comparisons below. The ASSERT inside ends this lambda only.
    auto cornered = [&](const char* when) {
        SCOPED_TRACE(when);
        OverlayWindow* w = toasts.panel();
        ASSERT_NE(w, nullptr);
        // Fading cards leave after 0.4 s; the stack is placed again then.
        if (GetParam().compositor) pump(700ms);
        // Three things have to agree: the server shows the frame, the frame ends at 1264 and 1008,
        // and its height equals what the present toasts need. Without the last, a frame from
        // before the change would pass.
        bool placed = pumpUntil([&] {
            Geometry g = geometry(xid(w));
            Geometry f = cards(w);
            return g.x == f.x - margin_ && g.y == f.y - margin_ && g.width == f.width + 2 * margin_ &&
                   g.height == f.height + 2 * margin_ && f.x + f.width == 1264 && f.y + f.height == 1008 &&
                   static_cast<int>(w->fittingSize().height) == f.height;
        });
        // Read once more so that the checks below report the actual numbers if the wait ran out.
        Geometry g = geometry(xid(w));
        EXPECT_TRUE(placed) << g.x << "," << g.y << " " << g.width << "x" << g.height;
        EXPECT_EQ(g.x + g.width - margin_, 1264);
        EXPECT_EQ(g.y + g.height - margin_, 1008);
        EXPECT_EQ(g.width - 2 * margin_, 380);
        EXPECT_GE(g.y + margin_, 16) << "the cards within the screen";
        // Without the margin, so heights mean the same with and without a compositor.
        lastHeight = g.height - 2 * margin_;
    };
    toasts.show("one", "log");
    cornered("one toast");
    const int one = lastHeight;
    // Toasts last five seconds. The first starts at 0, the second at 1.5 and the third at 3.0, so
    // the advances below reach 5.0, 6.5 and 8.0, and each one expires exactly one toast.
    loop.advance(1.5);
    toasts.show("two: a longer message that wraps onto a second line and a third inside the fixed width card", "warn");
    cornered("two toasts");
    // The newer toast wraps onto more lines, but the check only needs two cards to be taller than
    // one.
    EXPECT_GT(lastHeight, one);
    loop.advance(1.5);
    toasts.show("three", "error");
    cornered("three toasts");
    const int three = lastHeight;
    loop.advance(2.0);  // the first expires
    cornered("the first expired");
    EXPECT_LT(lastHeight, three);
    loop.advance(1.5);  // the second expires
    cornered("one left after others expired");
    // What remains is the single-line "three", so the stack is back at the height of its first
    // toast.
    EXPECT_EQ(lastHeight, one);
    loop.advance(1.5);  // the last expires
    EXPECT_TRUE(pumpUntil([&] {
        XWindowAttributes a;
        XGetWindowAttributes(xdisplay(), xid(toasts.panel()), &a);
        return a.map_state == IsUnmapped;
    })) << "hidden once empty";
    toasts.show("again", "log");
    cornered("shown again");
    // Thirteen toasts in all, counting "again", at one moment of the manual clock. None can have
    // expired, so the eight that remain come from the limit alone.
    for (int i = 0; i < 12; ++i) toasts.show("toast " + std::to_string(i), i % 2 ? "warn" : "log");
    cornered("eight after evictions");
    EXPECT_EQ(toasts.model().toasts.get().size(), 8u);
}

// What the overlays look like, saved for a look: with a compositor rounded
// cards with shadows on a clear window; without one opaque square cards in
// a window cut to them (no navy beside or between cards).
TEST_P(OverlayDrawnOnX11, ScreenshotOfEveryOverlay) {
    // A light grey lets both kinds of difference show: the dark cards, and shadows that darken it
    // slightly.
    const RGB desk{200, 200, 200};
    plainWindow("Desk", 0, 0, 1280, 1024, desk);
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    // One timer below an hour and one above it, so the picture has both lengths of time text.
    timer.update({{"focus", "Focus", 299}, {"break", "Break", 3725}});
    toasts.show("Custom rule blocked an application.", "warn");
    toasts.show("Rule failed: a very long message that wraps onto more than one line so that the card grows "
                "downwards but never becomes wider than its fixed width.",
                "error");
    // One control of each type, a nested section and a type that is not known, so the picture also
    // shows what becomes of the last.
    PanelSnapshot p = PanelSnapshot::fromJson(*json::parse(R"({"id":"all","title":"Every control",
        "description":"One control of each kind.","position":"center","width":"large",
        "theme":{"background":"#1e293b","accent":"#22c55e"},
        "controls":[
          {"id":"t","type":"text","text":"A paragraph of text."},
          {"id":"b","type":"button","label":"Press","action":"go"},
          {"id":"cb","type":"checkbox","label":"Check","value":true},
          {"id":"tg","type":"toggle","label":"Switch","value":false},
          {"id":"ti","type":"textInput","label":"Text","placeholder":"type"},
          {"id":"ta","type":"textarea","label":"Area","rows":2,"value":"two\nlines"},
          {"id":"ni","type":"numberInput","label":"Number","value":42},
          {"id":"r","type":"range","label":"Range","min":0,"max":10,"value":3},
          {"id":"s","type":"select","label":"Select","value":"b","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]},
          {"id":"ra","type":"radio","label":"Radio","value":"x","options":[{"value":"x","label":"X"},{"value":"y","label":"Y"}]},
          {"id":"c","type":"color","label":"Colour","value":"#ff0000"},
          {"id":"tm","type":"timer","label":"Timer","format":"hh:mm:ss","timer":{"id":"x","groupId":"g","displayName":"Countdown","direction":"down","currentMs":3723000,"isPaused":false}},
          {"id":"sec","type":"section","text":"Section","controls":[{"id":"inner","type":"text","text":"Nested"}]},
          {"id":"d","type":"date","label":"Date"},
          {"id":"tt","type":"time","label":"Time"},
          {"id":"pin","type":"pin","label":"PIN","masked":false,"value":"12"},
          {"id":"u","type":"unknown","label":"Unknown kind"}]})"));
    // Shares the centre slot with the wide panel, so there is a narrower card in the same window
    // to look beside.
    PanelSnapshot narrow = PanelSnapshot::fromJson(*json::parse(R"({"id":"narrow","title":"Narrow","position":"center",
        "width":"small","theme":{"background":"#1e293b"}})"));
    panels.update({p, narrow}, "rule");
    pump(900ms);

    Geometry t = cards(timer.panel());
    Geometry s = cards(toasts.panel());
    Geometry c = cards(panels.slots().at("center").panel.get());
    settled(toasts.panel());
    settled(panels.slots().at("center").panel.get());
    EXPECT_EQ(t.x, 16);
    EXPECT_EQ(t.y, 16);
    EXPECT_EQ(s.width, 380);
    EXPECT_EQ(s.x + s.width, 1264);
    EXPECT_EQ(s.y + s.height, 1008);
    EXPECT_EQ(c.width, 360);
    EXPECT_NEAR(c.x + c.width / 2.0, 640, 1);
    EXPECT_NEAR(c.y + c.height / 2.0, 512, 1);
    // 1024 - 32 leaves 16 pixels above and below.
    EXPECT_LE(c.height, 1024 - 32) << "never taller than the screen";
    EXPECT_GT(c.height, 300);
    pump(300ms);

    Shot shot;
    ASSERT_TRUE(shot.ok());
    shot.save("overlays-" + caseText());
    // With a compositor the card over this desk is expected as (41, 48, 64), otherwise as its
    // plain (15, 23, 42).
    EXPECT_TRUE(near(shot.at(t.x + 5, t.y + 4), timerOver(desk, GetParam().compositor), 12)) << "timer card";
    // The first pixels of the card belong to the coloured bar, while x + 370 is past the text and
    // shows the card itself.
    EXPECT_TRUE(near(shot.at(s.x + 1, s.y + 10), {245, 158, 11}, 8)) << "warn accent bar";
    EXPECT_TRUE(near(shot.at(s.x + 370, s.y + 10), kWarnCard, 8)) << "warn card";
    // The error was shown last and lies at the bottom of the stack, so it is measured from the
    // lower edge.
    EXPECT_TRUE(near(shot.at(s.x + 370, s.y + s.height - 10), {127, 29, 29}, 8)) << "error card";
    EXPECT_TRUE(near(shot.at(c.x + c.width / 2, c.y + 6), kPanelCard, 10)) << "themed panel card";
    // The gap between the two toast cards and the side of the narrow card
    // show the desk.
    // (with a compositor, darkened by the upper card's shadow)
    const int gapTolerance = GetParam().compositor ? 60 : 4;
    bool gap = false;
    // The gap's height depends on how the text wraps, so a whole column is searched for one pixel
    // of the desk's colour.
    for (int y = s.y + 10; y < s.y + s.height - 10; ++y) gap = gap || near(shot.at(s.x + 200, y), desk, gapTolerance);
    EXPECT_TRUE(gap) << "the desk shows between the toast cards";
    // Twenty pixels above the window's lower edge lies the last card, the narrow one: it covers
    // the middle but not the window's left edge.
    const int belowLarge = c.y + c.height - 20;  // inside the narrow card's row
    EXPECT_TRUE(near(shot.at(c.x + 5, belowLarge), desk, 4)) << shot.at(c.x + 5, belowLarge) << " beside the narrow card";
    EXPECT_TRUE(near(shot.at(c.x + c.width / 2, belowLarge), kPanelCard, 10)) << "the narrow card";
    if (GetParam().compositor) {
        // The outermost pixel of a rounded corner belongs to the desk; with a square corner it
        // would have the card's colour.
        EXPECT_TRUE(near(shot.at(s.x + s.width - 1, s.y), desk, 20)) << shot.at(s.x + s.width - 1, s.y)
                                                                      << ": a rounded toast corner";
        EXPECT_TRUE(near(shot.at(c.x + 1, c.y + 1), desk, 30)) << shot.at(c.x + 1, c.y + 1) << ": a rounded panel corner";
        // Three pixels below the stack, inside the 28-pixel margin. The desk has to look darker
        // there than it is, by more than 8.
        RGB shadow = shot.at(s.x + 190, s.y + s.height + 3);
        EXPECT_LT(shadow.r, desk.r - 8) << shadow << ": the toast's shadow below it";
        RGB panelShadow = shot.at(c.x + c.width / 2 + 90, c.y + c.height + 6);
        EXPECT_LT(panelShadow.r, desk.r - 6) << panelShadow << ": the panel card's shadow";
        // The same idea for the timer, measured below its middle so that the rounded corners play
        // no part.
        RGB timerShadow = shot.at(t.x + t.width / 2, t.y + t.height + 5);
        EXPECT_LT(timerShadow.r, desk.r - 6) << timerShadow << ": the timer's shadow";
    } else {
        // The opposite of the branch above: the corner pixel has the card's colour, and the desk
        // starts directly below the card.
        EXPECT_TRUE(near(shot.at(s.x + s.width - 1, s.y), kWarnCard, 8)) << "a square toast corner";
        EXPECT_TRUE(near(shot.at(s.x + 190, s.y + s.height + 3), desk, 4)) << "no shadow without a compositor";
    }
}

// With a compositor a toast moves in from its bottom edge while fading in,
// and fades out when it goes, each over 0.4 s.
TEST_P(OverlayCompositedOnX11, ToastsSlideInAndFadeOut) {
    const RGB desk{200, 200, 200};
    plainWindow("Desk", 0, 0, 1280, 1024, desk);
    // The expiry runs on the manual clock and the fades are watched in real time, so the toast
    // cannot expire while its entrance is being sampled.
    ManualClock clock{Instant{1'700'000'000}};
    ManualMainLoop loop{&clock};
    OverlayServices services = services_;
    services.mainLoop = &loop;
    services.clock = &clock;
    ToastOverlayPanelController toasts(services);
    // Samples one pixel again and again for the given real time. Each pass pumps at least 10 ms,
    // so 900 ms gives no more than about 90 samples, well spread over a fade of 0.4 s.
    auto watchPixel = [&](int x, int y, std::chrono::milliseconds span) {
        std::vector<RGB> seen;
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            pump(10ms);
            seen.push_back(pixelNow(x, y));
        }
        return seen;
    };
    // True if some sample is near neither end colour. A window that appeared or vanished at once
    // would only give samples near one of the two.
    auto between = [&](const std::vector<RGB>& seen, RGB from, RGB to) {
        return std::any_of(seen.begin(), seen.end(), [&](RGB c) { return !near(c, from, 10) && !near(c, to, 10); });
    };
    toasts.show("Sliding in", "warn");
    // The frame is where the card ends up, so the pixel watched lies inside it once the slide is
    // over.
    Geometry s = cards(toasts.panel());
    std::vector<RGB> in = watchPixel(s.x + 300, s.y + 6, 900ms);
    ASSERT_FALSE(in.empty());
    EXPECT_TRUE(between(in, desk, kWarnCard)) << "part way in at some moment";
    EXPECT_TRUE(near(in.back(), kWarnCard, 8)) << in.back() << ": fully in after 0.4 s";
    // Lets the five-second life run out; from here on the fade goes by real time again.
    loop.advance(5.0);
    std::vector<RGB> out = watchPixel(s.x + 300, s.y + 6, 900ms);
    EXPECT_TRUE(between(out, kWarnCard, desk)) << "part way faded at some moment";
    EXPECT_TRUE(near(out.back(), desk, 8)) << out.back() << ": gone after 0.4 s";
    XWindowAttributes a;
    XGetWindowAttributes(xdisplay(), xid(toasts.panel()), &a);
    // A window that had only become transparent would show the same pixels, so the map state is
    // asked for as well.
    EXPECT_EQ(a.map_state, IsUnmapped) << "hidden once faded out";
}

// Panels come from user-written rules. Absurd ones fall back, are cut to
// what a card shows, and never give a window larger than the screen; the
// table runs several times over, as rules would send it every second.
TEST_P(OverlayOnX11, AbsurdPanelsNeverGiveAWindowLargerThanTheScreen) {
    std::string many = "[";
    // Three thousand toggles in one panel, far more than the height of the screen can hold.
    for (int i = 0; i < 3000; ++i) many += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","type":"toggle"})";
    many += "]";
    std::string options = "[";
    for (int i = 0; i < 5000; ++i) options += std::string(i ? "," : "") + R"({"value":"v)" + std::to_string(i) + R"(","label":"L"})";
    options += "]";
    std::string nested = R"({"id":"leaf","type":"text","text":"deep"})";
    // Wraps the text from the inside outwards, so "s119" is the outermost of 120 nested sections.
    for (int i = 0; i < 120; ++i) nested = R"({"id":"s)" + std::to_string(i) + R"(","type":"section","controls":[)" + nested + "]}";
    const std::string longText(200000, 'W');
    // Each text is valid JSON; only the values are out of range: widths, positions, counts, text
    // lengths, colours and numbers near the limit of a double.
    const std::vector<std::string> cases = {
        R"({"id":"w1","width":"1e308px","title":"huge width"})",
        R"({"id":"w2","width":"-5","position":"top-left"})",
        R"({"id":"w3","width":"nan","position":"TOP-LEFT"})",
        R"({"id":"many","controls":)" + many + "}",
        R"({"id":"opts","controls":[{"id":"s","type":"select","options":)" + options +
            R"(},{"id":"r","type":"radio","options":)" + options + "}]}",
        R"({"id":"deep","position":"center","controls":[)" + nested + "]}",
        R"({"id":"long","position":"top-right","title":")" + longText + R"(","description":")" + longText +
            R"(","controls":[{"id":"b","type":"button","label":")" + longText + R"("}]})",
        R"J({"id":"css","theme":{"background":"#0f172a; } window { background: red","accent":"url(x)","border":"#zzzzzz"},
            "controls":[{"id":"m","type":"Button","label":"<b>not markup</b>"},{"id":"q","type":"","text":"&amp;"}]})J",
        R"({"id":"num","position":"bottom-left","controls":[
            {"id":"r","type":"range","min":1e308,"max":-1e308,"step":1e-308,"value":"nan"},
            {"id":"r2","type":"range","min":-1e308,"max":1e308,"value":"inf"},
            {"id":"p","type":"pin","length":1000000000000000000,"value":")" + longText + R"("},
            {"id":"a","type":"textarea","rows":1000000000},{"id":"a2","type":"textarea","rows":-5},
            {"id":"n","type":"numberInput","value":1e308},
            {"id":"t","type":"timer","format":"hh:mm:ss","timer":{"id":"x","groupId":"g","displayName":"T","direction":"d","currentMs":1e300,"isPaused":false}}]})",
        R"({"id":"pos","position":")" + std::string(5000, '/') + R"("})",
    };
    PanelOverlayPanelController panels(services_);
    for (int round = 0; round < 3; ++round) {
        for (const std::string& text : cases) {
            auto parsed = json::parse(text);
            // The message is cut because some of these texts are hundreds of thousands of
            // characters long.
            ASSERT_TRUE(parsed) << text.substr(0, 80);
            PanelSnapshot p = PanelSnapshot::fromJson(*parsed);
            // An unchanged panel might be left as it is, which would make the later rounds test
            // nothing.
            p.title = p.title.value_or("") + std::to_string(round);  // a change every round
            panels.update({p}, "g");
            pump(60ms);
            for (const auto& [position, slot] : panels.slots()) {
                // The cases use different positions, and a slot used earlier may still exist with
                // its window hidden.
                if (!slot.panel->isVisible()) continue;
                Geometry g = settled(slot.panel.get());
                // No compositor runs in these cases, so the server's size is the cards' size: at
                // most 1248 by 992.
                EXPECT_LE(g.width, 1280 - 32) << p.id;
                EXPECT_LE(g.height, 1024 - 32) << p.id;
                EXPECT_GE(g.x, 0) << p.id;
                EXPECT_GE(g.y, 0) << p.id;
                EXPECT_LE(g.x + g.width, 1280) << p.id;
                EXPECT_LE(g.y + g.height, 1024) << p.id;
            }
        }
    }
    // Rules name their timers and toasts too.
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    for (int round = 0; round < 3; ++round) {
        // One endless name with an enormous time, and one negative time under a name that changes
        // every round.
        timer.update({{"t", longText, 1e300}, {"u", std::to_string(round), -1}});
        toasts.show(longText + std::to_string(round), longText);
        pump(60ms);
        for (OverlayWindow* w : {timer.panel(), toasts.panel()}) {
            Geometry g = settled(w);
            EXPECT_LE(g.width, 1280 - 32);
            EXPECT_LE(g.height, 1024 - 32);
            EXPECT_GE(g.x, 0);
            EXPECT_GE(g.y, 0);
        }
    }

    // Labels are plain text: markup shows as written.
    panels.update({PanelSnapshot::fromJson(*json::parse(cases[7]))}, "g");
    pump(100ms);
    // This panel names no position, and such a panel lands in the bottom-right slot.
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("bottom-right").panel);
    bool found = false;
    // Looks through all the labels, since the button's text is itself a label inside the button.
    // Had it been read as markup, the tags would be missing from the text.
    for (int i = 0; GtkWidget* label = findWidget(window, GTK_TYPE_LABEL, i); ++i) {
        if (std::string(gtk_label_get_text(GTK_LABEL(label))) == "<b>not markup</b>") found = true;
    }
    EXPECT_TRUE(found);
}

// The loop's handler may replace or drop the panels while one of their
// controls is still inside its signal handler.
TEST_P(OverlayOnX11, AHandlerThatReplacesItsOwnPanelLeavesNoDanglingControl) {
    PanelOverlayPanelController panels(services_);
    // Both panels use the same position and the same control id, so the second takes the first
    // one's place in the slot.
    auto buttonPanel = [](const char* id) {
        return PanelSnapshot::fromJson(*json::parse(std::string(R"({"id":")") + id +
                                                    R"(","position":"center","controls":[{"id":"go","type":"button","label":"Go"}]})"));
    };
    int clicks = 0;
    panels.setEventHandler([&](const std::string&, const std::string& panelID, const std::string&, const std::string&,
                               const std::string&, const std::string&) {
        ++clicks;
        // This runs inside the clicked signal of the button in the panel being replaced, so the
        // button has to outlive the handler.
        if (panelID == "first") panels.update({buttonPanel("second")}, "g");
        // The harsher variant: every window goes while its own button is still emitting the
        // signal.
        if (panelID == "second") panels.teardown();
    });
    panels.update({buttonPanel("first")}, "g");
    pump(200ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);
    GtkWidget* button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    // Emits the signal directly, so the handler above has run by the time this returns.
    gtk_button_clicked(GTK_BUTTON(button));
    pump(200ms);
    EXPECT_EQ(panels.slots().at("center").model->panels.get()[0].id, "second");
    // Looked up again, because the first button belonged to the replaced panel. The window is the
    // same one, as the slot stayed.
    button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    pump(200ms);
    EXPECT_TRUE(panels.slots().empty());
    // Once for each button: replacing or dropping the panel inside the handler did not send the
    // event again.
    EXPECT_EQ(clicks, 2);
}

}  // namespace
