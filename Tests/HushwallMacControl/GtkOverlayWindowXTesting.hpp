/*
 * Runs GoogleTest cases against GTK overlay windows and checks them by what an X server reports.
 * Each case names a window manager and says whether a compositor runs; SetUp starts the shared X
 * session the first time, switches it over afterwards, and waits until GDK agrees about
 * compositing. Test bodies build controllers from services_, let GTK work through pump or
 * pumpUntil, then compare frames, focus, stacking and pixels with the server. The same pumping
 * drains a second connection, watch_, into activeSeen_ and configured_, so those records grow
 * while a test pumps. A global environment deletes the session after the last suite.
 */
#pragma once
// The overlay windows on a real X server, for the GtkOverlayWindowX*Tests:
// one private Xvfb (1280x1024) per test program whose window manager
// (openbox, metacity, xfwm4) and picom compositor are swapped between
// cases, what the server says of windows (geometry, properties, stacking,
// focus), screenshots saved under the build tree, the pointer and keyboard
// through xdotool, and a focused full-screen client.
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

namespace hushwall::test {

using namespace std::chrono_literals;

// Pixels in root-window coordinates, with x and y at the top-left corner, so the right edge is x +
// width: 380 wide at 884 ends at 1264.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Channels are int rather than byte so that a failed read can carry -1000, which no real colour
// comes near.
struct RGB {
    int r = 0, g = 0, b = 0;
};

inline std::ostream& operator<<(std::ostream& os, const RGB& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// Each channel is compared by itself and the bound is included: with the default of 12, 250
// matches 238 but not 237. A colour may be off by the full tolerance in all three channels and
// still match.
inline bool near(RGB a, RGB b, int tolerance = 12) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

using PanelEvent = std::vector<std::string>;

// X errors of the test's own queries (a window that has just gone) are
// ignored.
struct XErrorTrap {
    // Tied to a scope, so push and pop stay paired on early returns too. The ignoring pop does not
    // wait for the server: errors that arrive later for requests made inside the scope are still
    // swallowed.
    XErrorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
    ~XErrorTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

// One test parameter. The name does double duty: SetUp looks it up as a program and hands it to
// the session, and caseName builds the test name from it.
struct WindowManagerCase {
    const char* windowManager;
    bool compositor;
};

// GoogleTest finds PrintTo by argument-dependent lookup when it prints the parameter; without it
// the struct would show as raw bytes.
inline void PrintTo(const WindowManagerCase& c, std::ostream* os) {
    *os << c.windowManager << (c.compositor ? " with picom" : "");
}

// GoogleTest wants test names of letters, digits and underscores that differ within a suite, so
// {"openbox", true} becomes openboxWithPicom and not the spaced text of PrintTo.
inline std::string caseName(const ::testing::TestParamInfo<WindowManagerCase>& info) {
    return std::string(info.param.windowManager) + (info.param.compositor ? "WithPicom" : "");
}

// Nearly white, at least 130 away from the card colours below in every channel, so a card cannot
// be mistaken for the window under it.
const RGB kBelowColour{250, 250, 250};
// The same colour as the "22aa44" that FullscreenClient passes to its fixture; the two have to
// change together.
const RGB kFullscreenColour{0x22, 0xaa, 0x44};
const RGB kTimerColour{15, 23, 42};

// The timer card is 86 % opaque: with a compositor the window below shows
// through it a little.
inline RGB timerOver(RGB below, bool composited) {
    if (!composited) return kTimerColour;
    // Over kBelowColour the red channel gives 15 * 0.86 + 250 * 0.14 = 47.9, rounded to 48; the
    // whole colour becomes (48, 55, 71).
    auto mix = [](int card, int under) { return static_cast<int>(std::lround(card * 0.86 + under * 0.14)); };
    return {mix(kTimerColour.r, below.r), mix(kTimerColour.g, below.g), mix(kTimerColour.b, below.b)};
}
const RGB kWarnCard{120, 53, 15};
const RGB kPanelCard{30, 41, 59};  // #1e293b

// A screenshot of the whole root window.
class Shot {
public:
    // The pixels are copied once, here, so a test that waits for a change has to build a new Shot
    // for each look. The size has to match the server's screen, as do the bounds in at().
    Shot() { pixbuf_ = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 1024); }
    ~Shot() {
        if (pixbuf_) g_object_unref(pixbuf_);
    }
    // The destructor drops the one reference held; a copied object would drop it a second time.
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    bool ok() const { return pixbuf_ != nullptr; }
    RGB at(int x, int y) const {
        // The marker colour is a thousand away from any real channel, so near() fails on it
        // instead of matching black by chance.
        if (!pixbuf_ || x < 0 || y < 0 || x >= 1280 || y >= 1024) return {-1000, -1000, -1000};
        // Rows lie rowstride bytes apart, which may be more than width times channels because of
        // padding, and a pixel may have three or four channels.
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                          x * gdk_pixbuf_get_n_channels(pixbuf_);
        return {p[0], p[1], p[2]};
    }
    // Saves below the current working directory, and a second save under the same name replaces
    // the first. The path is printed and returned even without an image, so ok() is the test for
    // having one.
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

// Fetches a single pixel, which is cheap enough to repeat many times while an animation runs.
inline RGB pixelNow(int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!p) return {-1000, -1000, -1000};
    const guchar* px = gdk_pixbuf_get_pixels(p);
    // Copied out before the unref, because px points into the pixbuf's own memory.
    RGB c{px[0], px[1], px[2]};
    g_object_unref(p);
    return c;
}

class OverlayOnX11 : public ::testing::TestWithParam<WindowManagerCase> {
public:
    // GTK stays on the first display for the life of the process: one
    // session serves every suite (the window manager is swapped between
    // cases) and goes when the program ends.
    static void endSession() {
        // Deleting null does nothing, so this also works when every case was skipped or when it is
        // called twice.
        delete session_;
        session_ = nullptr;
    }

protected:
    void SetUp() override {
        const WindowManagerCase& c = GetParam();
        // Tested before the session is touched: GTEST_SKIP returns from SetUp, so a case whose
        // programs are missing leaves the running session as it is.
        if (!test::XvfbSession::available(c.windowManager)) GTEST_SKIP() << "Xvfb or " << c.windowManager << " is missing";
        if (c.compositor && !test::XvfbSession::available("picom")) GTEST_SKIP() << "picom is missing";
        if (!session_) {
            test::XvfbSession::Options options;
            options.windowManagerName = c.windowManager;
            options.compositor = c.compositor;
            session_ = new test::XvfbSession(options);
            ASSERT_TRUE(session_->ok()) << session_->error();
            // Display and environment come before gtk_init_check, which opens the display; set
            // afterwards, the backend choice would have no effect on the connection already made.
            session_->exportDisplay();
            ::setenv("GDK_BACKEND", "x11", 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::setenv("GTK_THEME", "Adwaita", 1);
            ::unsetenv("AT_SPI_BUS_ADDRESS");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            // Called once per process, so the result is kept in a static for the cases that
            // follow.
            ready_ = gtk_init_check(nullptr, nullptr);
        } else {
            // From the second session-using case on, the server stays and the programs on it
            // change. The compositor flag is passed on when false as well, since the case before
            // may have wanted the opposite.
            ASSERT_TRUE(session_->useWindowManager(c.windowManager)) << session_->error();
            ASSERT_TRUE(session_->useCompositor(c.compositor)) << session_->error();
        }
        ASSERT_TRUE(session_->ok()) << session_->error();
        ASSERT_TRUE(ready_) << "gtk_init failed";
        // GDK learns of the compositor through its selection.
        auto end = std::chrono::steady_clock::now() + 10s;
        // GDK learns of the change by handling events, so this pumps instead of just sleeping. The
        // assertion after the loop tells success from a ten-second timeout.
        while (static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default())) != c.compositor &&
               std::chrono::steady_clock::now() < end) {
            // watch_ is still null at this point, so the drainWatch inside pump returns at once.
            pump(50ms);
        }
        ASSERT_EQ(static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default())), c.compositor);
        // The clear room for the shadows around composited cards.
        margin_ = c.compositor ? 28 : 0;
        services_ = gtkOverlayServices();
        // A connection of its own has its own event queue, so reading from it takes no events away
        // from GTK.
        watch_ = XOpenDisplay(nullptr);
        ASSERT_NE(watch_, nullptr);
        // On the root, PropertyChangeMask reports changes of _NET_ACTIVE_WINDOW, and
        // SubstructureNotifyMask reports moves, resizes and restacks of the root's children.
        XSelectInput(watch_, DefaultRootWindow(watch_), PropertyChangeMask | SubstructureNotifyMask);
        // The round trip makes sure the server has the event selection before the test body does
        // anything worth recording; False keeps events already queued.
        XSync(watch_, False);
    }

    // GoogleTest calls this after a skipped or failed SetUp too, hence the null check. The last
    // pump lets GTK finish with the destroyed windows before the next case.
    void TearDown() override {
        for (GtkWidget* w : windows_) gtk_widget_destroy(w);
        windows_.clear();
        if (watch_) XCloseDisplay(watch_);
        watch_ = nullptr;
        pump(50ms);
    }

    std::string caseText() const { return caseName({GetParam(), 0}); }

    // Runs GTK and reads what the watching connection saw.
    void pump(std::chrono::milliseconds span = 300ms) {
        // The body runs at least once. Each pass empties GTK's pending work without blocking, then
        // reads the watching connection, then sleeps briefly so that waiting does not spin.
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
        // The condition is tested after each pump and before the deadline, so it is tried at least
        // once and gets a last try after the limit has passed.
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
        if (!watch_) return;
        Atom active = XInternAtom(watch_, "_NET_ACTIVE_WINDOW", False);
        while (XPending(watch_)) {
            XEvent e;
            XNextEvent(watch_, &e);
            // PropertyNotify carries no value, so the property is read back on the same
            // connection. An empty property enters the set as 0.
            if (e.type == PropertyNotify && e.xproperty.atom == active) activeSeen_.insert(activeWindow(watch_));
            // Other clients' windows arrive here as well; tests pick out the overlays by window
            // id.
            if (e.type == ConfigureNotify) configured_.push_back(e.xconfigure.window);
        }
    }

    static Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
    // A widget has no GdkWindow before it is realized, so this is for windows that have been
    // shown.
    static ::Window xid(GtkWidget* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }
    static ::Window xid(OverlayWindow* window) { return xid(gtkOverlayWidget(*window)); }

    static Geometry geometry(::Window w) {
        XErrorTrap trap;
        Geometry g;
        ::Window root, child;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        int x = 0, y = 0;
        // XGetGeometry gives a position relative to the parent, which may be a window manager's
        // frame. The local x and y are therefore dropped and the origin is translated to the root
        // instead.
        XGetGeometry(xdisplay(), w, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(xdisplay(), w, root, 0, 0, &g.x, &g.y, &child);
        g.width = static_cast<int>(width);
        g.height = static_cast<int>(height);
        return g;
    }

    // The cards' rectangle of an overlay window: its frame, which the X
    // window grows by the shadow margin when composited.
    static Geometry cards(OverlayWindow* window) {
        OverlayRect f = window->frame();
        return Geometry{static_cast<int>(std::lround(f.x)), static_cast<int>(std::lround(f.y)),
                        static_cast<int>(std::lround(f.width)), static_cast<int>(std::lround(f.height))};
    }

    // The server's geometry once it shows the frame last asked for (a loaded
    // machine lags behind), or as it is after two seconds.
    Geometry settled(OverlayWindow* window) {
        // The frame is read anew on each pass, since pumping may change the layout. With a margin
        // of 28, a frame 380 wide at x 884 is expected as an X window 436 wide at x 856; the
        // result still includes the margin.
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

    // Xlib returns 32-bit items as an array of long, which is also what Atom is, so the cast holds
    // on 64-bit systems. A missing property gives an empty list.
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

    // AnyPropertyType accepts the plain and the UTF-8 string types alike. The length counts
    // four-byte units, so 256 means up to 1024 bytes.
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

    // Takes the display as a parameter so that drainWatch can ask over watch_ while the tests ask
    // over GDK's connection.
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

    static ::Window activeWindow(Display* d = xdisplay()) {
        auto list = windowList(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
        return list.empty() ? 0 : list[0];
    }

    // Where the server sends key presses. This can differ from activeWindow, which is what the
    // window manager announces: an unmanaged panel can hold the one without the other.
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
        // Climbs one parent at a time and gives 0 if the window vanishes on the way. Xlib
        // allocates the child list on each query, so it is freed though unused.
        while (true) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            if (parent == root || parent == 0) return w;
            w = parent;
        }
    }

    // Which top-level the server puts under the pointer at (x, y), input
    // shapes honoured.
    static ::Window windowAt(int x, int y) {
        XErrorTrap trap;
        Display* d = xdisplay();
        // Moves the real pointer and waits for the server, so the query below answers for the new
        // place. Over bare root the child is 0.
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
        ::Window root = 0, child = 0;
        int rx, ry, wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return child;
    }

    // Waits for the tool to end. A failed assertion returns from this helper only; the calling
    // test goes on with the failure recorded. The text passes through the shell, so special
    // characters would need quoting.
    static void xdotool(const std::string& arguments) {
        std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void click(int x, int y) { xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }

    // The centre of a widget in root coordinates.
    static std::pair<int, int> centreOf(GtkWidget* widget) {
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        // A widget without its own GdkWindow draws in an ancestor's, so its offset there has to be
        // added. With origin 400, offset 12 and width 100 the centre is at 462.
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

    // Depth first, a parent before its children, with root itself included and subtypes matching
    // too. Past the last match it returns null, which is what ends a loop that counts skip
    // upwards.
    static GtkWidget* findWidget(GtkWidget* root, GType type, int skip = 0) {
        std::vector<GtkWidget*> found;
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
            if (GTK_IS_CONTAINER(w)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
                g_list_free(children);
            }
        };
        walk(root);
        return static_cast<int>(found.size()) > skip ? found[static_cast<size_t>(skip)] : nullptr;
    }

    static PanelControlSnapshot control(const char* json) { return PanelControlSnapshot::fromJson(*json::parse(json)); }

    // A plain managed window of one colour, owned by the test.
    GtkWidget* plainWindow(const char* title, int x, int y, int width, int height, RGB colour) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w), title);
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        gtk_window_move(GTK_WINDOW(w), x, y);
        gtk_window_set_default_size(GTK_WINDOW(w), width, height);
        GtkCssProvider* css = gtk_css_provider_new();
        std::string text = "window { background-color: rgb(" + std::to_string(colour.r) + "," +
                           std::to_string(colour.g) + "," + std::to_string(colour.b) + "); }";
        gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_widget_show(w);
        windows_.push_back(w);
        // Returns to the caller once the server reports the window viewable, waiting at most three
        // seconds, so that its id and pixels can be used straight away.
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
            // The process id keeps test programs that run side by side apart, and the removal
            // keeps lines of an earlier client out of keys().
            keylog_ = std::filesystem::temp_directory_path() / ("fullscreen-keys-" + std::to_string(::getpid()));
            std::filesystem::remove(keylog_);
            std::vector<std::string> argv{FULLSCREEN_FIXTURE, "Full screen video", "22aa44", keylog_.string()};
            if (unmanaged) argv.push_back("--override-redirect");
            process_ = std::make_unique<test::SpawnedProcess>(argv);
        }
        ~FullscreenClient() {
            process_.reset();
            std::filesystem::remove(keylog_);
        }
        // True once the window manager shows it full-screen and focused.
        bool ready() {
            if (!process_) return false;
            return test_.pumpUntil(
                [&] {
                    if (!window_) window_ = find();
                    // A window manager leaves override-redirect windows alone, so neither the
                    // state atom nor the active window can be waited for; the full width is the
                    // sign instead.
                    if (unmanaged_) return window_ && geometry(window_).width == 1280;
                    return window_ && fullscreen() && activeWindow() == window_;
                },
                10s);
        }
        ::Window window() const { return window_; }
        bool fullscreen() const {
            auto state = atomList(window_, "_NET_WM_STATE");
            Geometry g = geometry(window_);
            return std::find(state.begin(), state.end(), "_NET_WM_STATE_FULLSCREEN") != state.end() && g.x == 0 &&
                   g.y == 0 && g.width == 1280 && g.height == 1024;
        }
        int keys() const {
            std::ifstream in(keylog_);
            int n = 0;
            for (std::string line; std::getline(in, line);) ++n;
            return n;
        }
        // Asks the window manager to focus and raise it again.
        void activate() {
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", window_);
            std::string command = std::string("wmctrl -i -a ") + id + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }

    private:
        ::Window find() const {
            std::vector<::Window> candidates = windowList(xdisplay(), DefaultRootWindow(xdisplay()), "_NET_CLIENT_LIST");
            // The client list names managed windows only. An unmanaged window is looked for among
            // the root's own children, which replace the list.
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
    int margin_ = 0;
    Display* watch_ = nullptr;
    // Collects every window seen as active since the last clear, so a brief activation counts even
    // if it is over by the time a test looks.
    std::set<::Window> activeSeen_;
    std::vector<::Window> configured_;
    std::vector<GtkWidget*> windows_;
    // Created on first use and deleted by endSession while the test program is still running, not
    // during static destruction.
    inline static test::XvfbSession* session_ = nullptr;
    inline static bool ready_ = false;
};

class SessionEnd final : public ::testing::Environment {
public:
    void TearDown() override { OverlayOnX11::endSession(); }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object. The const pointer has internal linkage, so each source that includes this registers
// its own; a second endSession finds null.
[[maybe_unused]] ::testing::Environment* const sessionEnd = ::testing::AddGlobalTestEnvironment(new SessionEnd);

// The cases that depend on how the windows are drawn run with a compositor
// too; the animations only with one. Each program instantiates the suites
// it has over these.
class OverlayDrawnOnX11 : public OverlayOnX11 {};
// Adds nothing but a name: GoogleTest ties parameters to the fixture class, so a separate class
// lets these tests run over a different list of cases.
class OverlayCompositedOnX11 : public OverlayOnX11 {};

inline const WindowManagerCase kWindowManagers[] = {{"openbox", false}, {"metacity", false}, {"xfwm4", false}};
inline const WindowManagerCase kWindowManagersAndCompositors[] = {
    {"openbox", false}, {"metacity", false}, {"xfwm4", false}, {"openbox", true}, {"metacity", true}};
inline const WindowManagerCase kCompositors[] = {{"openbox", true}, {"metacity", true}};

}  // namespace hushwall::test
