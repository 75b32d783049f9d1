// The overlay windows on a real X server: a private Xvfb (1280x1024) with
// openbox. Placement read back from the server, the window properties,
// click-through, typing into rule-panel fields, the active window left alone,
// and a screenshot of every kind of overlay saved under the build tree.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"
#include "Support/XvfbSession.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

using namespace hushwall;
using namespace std::chrono_literals;

namespace {

// Position in root window coordinates and size in pixels, as the X server reports them, to be held
// against what the overlay code asked for.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

using PanelEvent = std::vector<std::string>;

// Shares one X session and one GTK initialisation among all its tests, because GTK connects to its
// display once per process. Each test builds its own controllers from services_ and ends with
// them, so no overlay is carried into the next test.
class OverlayOnX11 : public ::testing::Test {
protected:
    // Returns quietly when something is missing. It only leaves session_ and ready_ as they are,
    // and SetUp turns them into a skip or a failure for each test.
    static void SetUpTestSuite() {
        if (!test::XvfbSession::available()) return;
        session_ = new test::XvfbSession();
        if (!session_->ok()) return;
        // The display and the variables must be in place before gtk_init_check, which picks the
        // backend and opens the display. The fixed theme keeps sizes and colours independent of
        // the user's settings, and removing the bus addresses keeps the tests away from the user's
        // session.
        session_->exportDisplay();
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_THEME", "Adwaita", 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Unlike gtk_init, this returns false when there is no display and does not end the
        // process, so the failure can be reported as a test result.
        ready_ = gtk_init_check(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        // The pointer is null when Xvfb was not available, and deleting null does nothing.
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        // Missing tools skip the test; tools that are there but do not start a session fail it on
        // the next line. A fatal failure in SetUp keeps the test body from running.
        if (!test::XvfbSession::available()) GTEST_SKIP() << "Xvfb or openbox is not installed";
        ASSERT_TRUE(session_ && session_->ok()) << (session_ ? session_->error() : "no session");
        ASSERT_TRUE(ready_) << "gtk_init failed";
        services_ = gtkOverlayServices();
    }

    // Runs the GTK main loop for the whole span. The inner loop handles what is pending without
    // blocking, and the short sleep leaves time for the X server and the window manager to answer.
    // Nothing drawn, mapped or typed takes effect in GTK until this runs.
    static void pump(std::chrono::milliseconds span = 300ms) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    static Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
    // The widget must be realized; before that it has no GdkWindow to ask for an id.
    static ::Window xid(GtkWidget* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }
    static ::Window xid(OverlayWindow* window) { return xid(gtkOverlayWidget(*window)); }

    static Geometry geometry(::Window w) {
        Geometry g;
        ::Window root, child;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        int x = 0, y = 0;
        // The x and y from this call are relative to the parent, which may be a frame of the
        // window manager. The position therefore comes from translating the window's own corner to
        // the root, and that needs the root id this call fills in.
        XGetGeometry(xdisplay(), w, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(xdisplay(), w, root, 0, 0, &g.x, &g.y, &child);
        g.width = static_cast<int>(width);
        g.height = static_cast<int>(height);
        return g;
    }

    // The server's geometry once it shows the frame last asked for (a loaded
    // machine lags behind), or as it is after two seconds.
    static Geometry settled(OverlayWindow* window) {
        // Reads at least once and then every 20 ms until the rounded frame matches. After the two
        // seconds the last reading is returned as it is, so a wrong placement fails in the
        // caller's checks and not here.
        Geometry g;
        auto end = std::chrono::steady_clock::now() + 2s;
        do {
            g = geometry(xid(window));
            OverlayRect f = window->frame();
            if (g.x == static_cast<int>(std::lround(f.x)) && g.y == static_cast<int>(std::lround(f.y)) &&
                g.width == static_cast<int>(std::lround(f.width)) && g.height == static_cast<int>(std::lround(f.height))) {
                break;
            }
            pump(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return g;
    }

    // Gives the names of the atoms in a property, or an empty list if the window has none. The
    // length 64 counts 32-bit units, hence at most 64 atoms. Xlib hands such items over as longs,
    // which is why the cast goes to Atom and not to a 32-bit type. The names and the data both
    // belong to Xlib and are released with XFree.
    static std::vector<std::string> atomList(::Window w, const char* property) {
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

    // Accepts any property type, since texts may be stored as STRING or UTF8_STRING. The data has
    // 8-bit items, so count is the length in bytes; the 256 units allow up to 1024 of them.
    static std::string textProperty(::Window w, const char* property) {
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

    // Gives 0 when the property is missing. A 32-bit item arrives in a long that may be
    // sign-extended on 64-bit systems, so the mask is needed for "all desktops" to compare equal
    // to FFFFFFFF.
    static unsigned long cardinal(::Window w, const char* property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long out = 0;
        if (XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), property, False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success && data) {
            if (count == 1) out = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
            XFree(data);
        }
        return out;
    }

    // The window manager keeps this property on the root window. The result is 0 when it is not
    // set, which matches no real window.
    static ::Window activeWindow() {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ::Window out = 0;
        if (XGetWindowProperty(xdisplay(), DefaultRootWindow(xdisplay()),
                               XInternAtom(xdisplay(), "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success && data) {
            if (count == 1) out = *reinterpret_cast<::Window*>(data);
            XFree(data);
        }
        return out;
    }

    // Runs through the shell and inherits the environment set up for the suite, so it reaches the
    // private display. The fatal assertion leaves only this helper; the calling test goes on after
    // a failure.
    static void xdotool(const std::string& arguments) {
        std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Clicks at the centre of a widget, in root coordinates.
    static void clickOn(GtkWidget* widget) {
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        // A widget without a window of its own is drawn in its parent's, so the origin is the
        // parent's corner and the allocation has to be added. For a widget with its own window the
        // origin is already its corner. With an origin of 500, x = 10 and a width of 100, the
        // click lands at 500 + 10 + 50 = 560.
        if (!gtk_widget_get_has_window(widget)) {
            ox += a.x;
            oy += a.y;
        }
        xdotool("mousemove " + std::to_string(ox + a.width / 2) + " " + std::to_string(oy + a.height / 2) +
                " click 1");
    }

    // Walks the tree depth first and returns the match after skip earlier ones, or null when there
    // are not that many. Callers rely on the null to end a loop over all widgets of a type. The
    // order follows the containers' child lists, so entry 0 is the first field of a panel.
    static GtkWidget* findWidget(GtkWidget* root, GType type, int skip = 0) {
        std::vector<GtkWidget*> found;
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
            if (GTK_IS_CONTAINER(w)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
                // The list is a copy made for the caller and is freed here; the widgets in it
                // still belong to their container.
                g_list_free(children);
            }
        };
        walk(root);
        return static_cast<int>(found.size()) > skip ? found[static_cast<size_t>(skip)] : nullptr;
    }

    static PanelControlSnapshot control(const char* json) {
        return PanelControlSnapshot::fromJson(*json::parse(json));
    }

    // Assigned anew for each test after GTK is ready, while the two static members last for the
    // whole suite.
    OverlayServices services_;
    static test::XvfbSession* session_;
    static bool ready_;
};

test::XvfbSession* OverlayOnX11::session_ = nullptr;
bool OverlayOnX11::ready_ = false;

TEST_F(OverlayOnX11, WindowsArePlacedOnTheScreenAndCarryTheOverlayRecipe) {
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"a", "Focus", 299}});
    toasts.show("Saved", "log");
    // Three positions in one update give three slots, each with a window of its own, looked up
    // below by position.
    std::vector<PanelSnapshot> list;
    for (const char* position : {"top-right", "bottom-left", "center"}) {
        PanelSnapshot p;
        p.id = position;
        p.title = position;
        p.position = position;
        list.push_back(p);
    }
    panels.update(list, "g");
    pump(600ms);

    // All overlays keep 16 pixels from the screen edges. On 1280x1024 a right edge is therefore at
    // 1264 and a bottom edge at 1008.
    Geometry t = geometry(xid(timer.panel()));
    EXPECT_EQ(t.x, 16);
    EXPECT_EQ(t.y, 16);
    EXPECT_GT(t.width, 40);
    Geometry s = geometry(xid(toasts.panel()));
    EXPECT_EQ(s.width, 380);
    EXPECT_EQ(s.x + s.width, 1280 - 16);
    EXPECT_EQ(s.y + s.height, 1024 - 16);
    Geometry tr = geometry(xid(panels.slots().at("top-right").panel.get()));
    EXPECT_EQ(tr.width, 300) << "a card without width is 300 wide";
    EXPECT_EQ(tr.x + tr.width, 1264);
    EXPECT_EQ(tr.y, 16);
    Geometry bl = geometry(xid(panels.slots().at("bottom-left").panel.get()));
    EXPECT_EQ(bl.x, 16);
    EXPECT_EQ(bl.y + bl.height, 1008);
    Geometry c = geometry(xid(panels.slots().at("center").panel.get()));
    // The tolerance of one pixel covers odd sizes, whose middle falls between two pixels.
    EXPECT_NEAR(c.x + c.width / 2.0, 640, 1);
    EXPECT_NEAR(c.y + c.height / 2.0, 512, 1);

    // Timer, toast and panel windows are built by different controllers but must share these
    // properties. They are read back from the server, so they show what the window manager
    // accepted.
    for (OverlayWindow* w : {timer.panel(), toasts.panel(), panels.slots().at("center").panel.get()}) {
        ::Window x = xid(w);
        EXPECT_EQ(textProperty(x, "WM_WINDOW_ROLE"), "hushwall-overlay");
        auto state = atomList(x, "_NET_WM_STATE");
        for (const char* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
            EXPECT_NE(std::find(state.begin(), state.end(), flag), state.end()) << flag;
        }
        // On every workspace: openbox says so with the desktop number "all".
        EXPECT_EQ(cardinal(x, "_NET_WM_DESKTOP"), 0xFFFFFFFFul);
    }

    // A hidden window is unmapped and comes back placed anew.
    timer.update({});
    pump(200ms);
    XWindowAttributes attributes;
    // Hiding only unmaps the window: its id remains valid and can still be asked for the map
    // state.
    XGetWindowAttributes(xdisplay(), xid(timer.panel()), &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    timer.update({{"a", "Focus", 299}, {"b", "Break", 4000}});
    pump(300ms);
    XGetWindowAttributes(xdisplay(), xid(timer.panel()), &attributes);
    EXPECT_EQ(attributes.map_state, IsViewable);
    // t was measured with one row before the window was hidden, so this also shows that the size
    // is worked out again when it comes back.
    EXPECT_GT(geometry(xid(timer.panel())).height, t.height) << "two rows are taller than one";
}

TEST_F(OverlayOnX11, TimerAndToastLetClicksThroughButPanelsTakeThem) {
    // A plain window over the whole screen, without decoration, lies under the overlays. Whatever
    // click an overlay lets through must land on it.
    GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(below), FALSE);
    gtk_window_move(GTK_WINDOW(below), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(below), 1280, 1024);
    // A top-level window is not sent button presses unless it asks for them.
    gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
    // Press times: a click reaches the window once however often GTK
    // dispatches it.
    std::set<guint32> pressTimes;
    g_signal_connect(below, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer times) -> gboolean {
                         // The type check leaves out the extra events GTK makes for double clicks.
                         // Returning FALSE lets the event go on to other handlers.
                         if (e->type == GDK_BUTTON_PRESS) static_cast<std::set<guint32>*>(times)->insert(e->button.time);
                         return FALSE;
                     }),
                     &pressTimes);
    auto presses = [&] { return static_cast<int>(pressTimes.size()); };
    gtk_widget_show(below);
    // The window below has to be mapped before the overlays appear, so that they are placed above
    // it.
    pump(400ms);

    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"a", "Focus", 299}});
    toasts.show("Through", "warn");
    PanelSnapshot p;
    p.id = "solid";
    p.title = "Solid";
    p.position = "top-right";
    panels.update({p}, "g");
    pump(500ms);

    // The point (30, 24) lies 14 pixels right of and 8 below the timer card's corner at (16, 16).
    xdotool("mousemove 30 24 click 1");
    pump();
    EXPECT_EQ(presses(), 1) << "a click on the timer reaches the window below";
    Geometry s = geometry(xid(toasts.panel()));
    xdotool("mousemove " + std::to_string(s.x + 200) + " " + std::to_string(s.y + s.height / 2) + " click 1");
    pump();
    EXPECT_EQ(presses(), 2) << "a click on a toast reaches the window below";
    Geometry r = geometry(xid(panels.slots().at("top-right").panel.get()));
    xdotool("mousemove " + std::to_string(r.x + r.width / 2) + " " + std::to_string(r.y + r.height / 2) + " click 1");
    pump();
    // Still two: the count stays where the toast click left it, because the panel keeps the third
    // click.
    EXPECT_EQ(presses(), 2) << "a rule panel takes its clicks";
    gtk_widget_destroy(below);
}

TEST_F(OverlayOnX11, TypingIntoAFieldAndAPinSendsExactlyTheirEvents) {
    // Two ordinary windows stand in for the application's main window and another program. The
    // other one is made active, so that any focus an overlay took or passed to the main window
    // would show.
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main), "Hushwall");
    gtk_window_move(GTK_WINDOW(main), 100, 300);
    gtk_window_set_default_size(GTK_WINDOW(main), 300, 200);
    gtk_widget_show(main);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "Elsewhere");
    gtk_window_move(GTK_WINDOW(other), 500, 300);
    gtk_window_set_default_size(GTK_WINDOW(other), 300, 200);
    gtk_widget_show(other);
    pump(400ms);
    gtk_window_present(GTK_WINDOW(other));
    pump(400ms);
    // Fatal because the later focus checks mean nothing unless the other window is active now.
    ASSERT_EQ(activeWindow(), xid(other));

    std::vector<PanelEvent> events;
    PanelOverlayPanelController panels(services_);
    // The handler refers to events, which is declared before the controller and so outlives it.
    panels.setEventHandler([&](const std::string& g, const std::string& p, const std::string& c, const std::string& e,
                               const std::string& v, const std::string& j) { events.push_back({g, p, c, e, v, j}); });
    PanelSnapshot p;
    p.id = "ask";
    p.title = "Unlock";
    p.position = "center";
    p.controls = std::vector<PanelControlSnapshot>{
        control(R"({"id":"name","type":"textInput","label":"Name","value":"Ann"})"),
        control(R"({"id":"code","type":"pin","label":"PIN","length":4,"autoSubmit":true})"),
    };
    panels.showSystemPanel(p);
    pump(500ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);
    EXPECT_EQ(activeWindow(), xid(other)) << "showing a panel activates nothing";

    GtkWidget* entry = findWidget(window, GTK_TYPE_ENTRY, 0);
    GtkWidget* pinEntry = findWidget(window, GTK_TYPE_ENTRY, 1);
    ASSERT_TRUE(entry && pinEntry);
    clickOn(entry);
    pump();
    // The click may put the cursor anywhere in "Ann". Going to the end first makes the typed
    // letters follow it, giving "Annx" and then "Annxy".
    xdotool("key End");
    xdotool("type --delay 40 xy");
    pump(400ms);
    // The once-a-second drawing with the rule's unchanged panel keeps the
    // field, its focus and what the user typed.
    panels.showSystemPanel(p);
    pump(100ms);
    // The same pointer proves that the entry was kept and not rebuilt; a new one would have lost
    // the cursor and the focus.
    EXPECT_EQ(findWidget(window, GTK_TYPE_ENTRY, 0), entry);
    EXPECT_TRUE(gtk_widget_has_focus(entry));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Annxy");
    // An echo of the user's value from the rule sends nothing more.
    (*p.controls)[0].value = AnyCodableValue::string("Annxy");
    panels.showSystemPanel(p);
    pump(100ms);

    clickOn(pinEntry);
    pump();
    // The x is typed into a PIN field on purpose: it must vanish from the entry without disturbing
    // the digits around it.
    xdotool("type --delay 60 12x34");
    pump(500ms);

    // The values sent along come from the panel as the rule last gave it, not from what is in the
    // field. They therefore still say "Ann" while the user types, and "Annxy" only after the echo.
    // The PIN has no value in the panel and is absent from both.
    const std::string values = R"({"name":"Ann"})";
    auto ev = [&](const char* c, const char* e, const char* v, const std::string& j) {
        return PanelEvent{"__system__", "ask", c, e, v, j};
    };
    const std::string echoed = R"({"name":"Annxy"})";
    // Five keys give five changes. The second "12" comes from the rejected x, since the cleaned
    // text is reported again. The fourth digit fills the PIN and adds the one submit.
    EXPECT_EQ(events, (std::vector<PanelEvent>{ev("name", "change", "Annx", values), ev("name", "change", "Annxy", values),
                                               ev("code", "change", "1", echoed), ev("code", "change", "12", echoed),
                                               ev("code", "change", "12", echoed), ev("code", "change", "123", echoed),
                                               ev("code", "change", "1234", echoed),
                                               ev("code", "submit", "1234", echoed)}));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pinEntry)), "1234");
    EXPECT_NE(activeWindow(), xid(main)) << "the main window never becomes active";

    // Once the panel has lost the focus its controls keep their active look.
    gtk_window_present(GTK_WINDOW(other));
    pump(800ms);
    EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(window)));
    // GTK 3 sets the backdrop flag on windows that are not active, and themes draw those paler.
    // Here the window is inactive and must still be without the flag.
    EXPECT_FALSE(gtk_widget_get_state_flags(window) & GTK_STATE_FLAG_BACKDROP);

    // Timer and toast windows never take the focus either.
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    ::Window before = activeWindow();
    timer.update({{"a", "Focus", 5}});
    toasts.show("hello", "log");
    pump(400ms);
    // Compared with the window that was active just before, so the check does not depend on which
    // one that was.
    EXPECT_EQ(activeWindow(), before);
    EXPECT_NE(activeWindow(), xid(main));
    gtk_widget_destroy(main);
    gtk_widget_destroy(other);
}

TEST_F(OverlayOnX11, ScreenshotOfEveryOverlay) {
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"focus", "Focus", 299}, {"break", "Break", 3725}});
    // The first toast is drawn above the second. The pixel checks below rely on this: they look
    // for the warning colours at the top of the window and the error colour at its bottom.
    toasts.show("Custom rule blocked an application.", "warn");
    toasts.show("Rule failed: a very long message that wraps onto more than one line so that the card grows "
                "downwards but never becomes wider than its fixed width.",
                "error");
    // Holds one control of each kind, and an unknown one, so that a kind that cannot be built or
    // that spoils the layout shows up here.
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
    panels.update({p}, "rule");
    pump(800ms);

    // Measured right before the picture is taken, because the pixel checks take their coordinates
    // from these values.
    Geometry t = geometry(xid(timer.panel()));
    Geometry s = geometry(xid(toasts.panel()));
    Geometry c = geometry(xid(panels.slots().at("center").panel.get()));
    EXPECT_EQ(t.x, 16);
    EXPECT_EQ(t.y, 16);
    EXPECT_EQ(s.width, 380);
    EXPECT_EQ(s.x + s.width, 1264);
    EXPECT_EQ(s.y + s.height, 1008);
    EXPECT_EQ(c.width, 360);
    EXPECT_NEAR(c.x + c.width / 2.0, 640, 1);
    EXPECT_NEAR(c.y + c.height / 2.0, 512, 1);
    EXPECT_LE(c.height, 1024 - 32) << "never taller than the screen";
    EXPECT_GT(c.height, 300);

    GdkWindow* root = gdk_get_default_root_window();
    // Captures the root window from its corner, so that pixel positions equal the root coordinates
    // in the geometries.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 1024);
    ASSERT_NE(shot, nullptr);
    // Goes into the current directory under a fixed name, so each run replaces the picture of the
    // one before.
    std::filesystem::path file = std::filesystem::current_path() / "overlay-screenshot.png";
    ASSERT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
    std::cout << "screenshot: " << file << "\n";
    auto pixel = [&](int x, int y) {
        // Rows may be padded, so the row start is y times the rowstride and not y times the width.
        // Only red, green and blue are returned; an alpha channel would merely change the step
        // between pixels.
        const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                           x * gdk_pixbuf_get_n_channels(shot);
        return std::vector<int>{px[0], px[1], px[2]};
    };
    // Allows a difference of 6 in each channel, which leaves room for cards that are slightly
    // transparent and blend with what lies behind them.
    auto near = [](std::vector<int> a, std::vector<int> b) {
        for (int i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > 6) return false;
        }
        return true;
    };
    EXPECT_TRUE(near(pixel(t.x + 3, t.y + 3), {15, 23, 42})) << "timer card";
    // One pixel inside the left edge is the accent bar, while 370 of the 380 pixels across is
    // plain card, away from the text.
    EXPECT_TRUE(near(pixel(s.x + 1, s.y + 1), {245, 158, 11})) << "warn accent bar";
    EXPECT_TRUE(near(pixel(s.x + 370, s.y + 3), {120, 53, 15})) << "warn card";
    EXPECT_TRUE(near(pixel(s.x + 370, s.y + s.height - 3), {127, 29, 29})) << "error card";
    // Four pixels below the top edge is above the title. The expected colour is the theme's
    // #1e293b, that is 30, 41, 59.
    EXPECT_TRUE(near(pixel(c.x + c.width / 2, c.y + 4), {30, 41, 59})) << "themed panel card";
    EXPECT_EQ(gdk_pixbuf_get_width(shot), 1280);
    g_object_unref(shot);
}

// Panels come from user-written rules. Absurd ones fall back, are cut to
// what a card shows, and never give a window larger than the screen; the
// table runs several times over, as rules would send it every second.
TEST_F(OverlayOnX11, AbsurdPanelsNeverGiveAWindowLargerThanTheScreen) {
    std::string many = "[";
    // The comma goes before every element except the first, since JSON allows none at the end.
    for (int i = 0; i < 3000; ++i) many += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","type":"toggle"})";
    many += "]";
    std::string options = "[";
    for (int i = 0; i < 5000; ++i) options += std::string(i ? "," : "") + R"({"value":"v)" + std::to_string(i) + R"(","label":"L"})";
    options += "]";
    std::string nested = R"({"id":"leaf","type":"text","text":"deep"})";
    // Starts with the leaf and wraps it in a section 120 times, so the string grows outwards.
    for (int i = 0; i < 120; ++i) nested = R"({"id":"s)" + std::to_string(i) + R"(","type":"section","controls":[)" + nested + "]}";
    const std::string longText(200000, 'W');
    // The order matters: the markup check at the end picks its panel by the index 7. That row uses
    // the delimiter J because its text contains a closing bracket followed by a quote, which would
    // end a plain raw string.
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
            // Only the first 80 characters are printed, as some of these texts are hundreds of
            // thousands long.
            ASSERT_TRUE(parsed) << text.substr(0, 80);
            PanelSnapshot p = PanelSnapshot::fromJson(*parsed);
            p.title = p.title.value_or("") + std::to_string(round);  // a change every round
            panels.update({p}, "g");
            pump(60ms);
            for (const auto& [position, slot] : panels.slots()) {
                // Slots of earlier cases may still be listed without showing anything; only a
                // visible window has a placement worth checking.
                if (!slot.panel->isVisible()) continue;
                Geometry g = settled(slot.panel.get());
                // The margin of 16 on both sides leaves at most 1248 by 992 pixels. The position
                // is checked as well, since a window of allowed size could still hang over an
                // edge.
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
        // One time is far too large and one is negative, and the second name changes each round so
        // that every update brings something new. The toast gets the long text as its level too,
        // which is none of the known ones.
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
    // This panel names no position, and its slot is found at the bottom right.
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("bottom-right").panel);
    bool found = false;
    // Ends when findWidget returns null after the last label. Had the text been read as markup,
    // gtk_label_get_text would give "not markup" without the tags, and nothing would match.
    for (int i = 0; GtkWidget* label = findWidget(window, GTK_TYPE_LABEL, i); ++i) {
        if (std::string(gtk_label_get_text(GTK_LABEL(label))) == "<b>not markup</b>") found = true;
    }
    EXPECT_TRUE(found);
}

// The loop's handler may replace or drop the panels while one of their
// controls is still inside its signal handler.
TEST_F(OverlayOnX11, AHandlerThatReplacesItsOwnPanelLeavesNoDanglingControl) {
    PanelOverlayPanelController panels(services_);
    auto buttonPanel = [](const char* id) {
        return PanelSnapshot::fromJson(*json::parse(std::string(R"({"id":")") + id +
                                                    R"(","position":"center","controls":[{"id":"go","type":"button","label":"Go"}]})"));
    };
    int clicks = 0;
    // Runs while the clicked button is still emitting its signal. The first click replaces the
    // panel that holds the button, and the second removes everything. The control must therefore
    // not touch its own state after the handler returns unless something keeps that state alive.
    panels.setEventHandler([&](const std::string&, const std::string& panelID, const std::string&, const std::string&,
                               const std::string&, const std::string&) {
        ++clicks;
        if (panelID == "first") panels.update({buttonPanel("second")}, "g");
        if (panelID == "second") panels.teardown();
    });
    panels.update({buttonPanel("first")}, "g");
    pump(200ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);
    GtkWidget* button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    // Emits the signal directly and at once, without the mouse, so the handler has already run
    // when this returns.
    gtk_button_clicked(GTK_BUTTON(button));
    pump(200ms);
    EXPECT_EQ(panels.slots().at("center").model->panels.get()[0].id, "second");
    // The button has to be looked up again, because the old pointer belonged to the replaced
    // panel. The window is the same one: the new panel took over the slot at the centre.
    button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    pump(200ms);
    // After the teardown the slots are gone, so neither window nor button may be used from here
    // on.
    EXPECT_TRUE(panels.slots().empty());
    // Each click was reported exactly once; replacing the panel in between neither lost nor
    // repeated one.
    EXPECT_EQ(clicks, 2);
}

}  // namespace
