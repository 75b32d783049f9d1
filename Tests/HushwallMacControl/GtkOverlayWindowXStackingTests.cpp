// The overlay windows stay above a focused full-screen window and above
// windows that other clients map or raise over them, on a real X server;
// a panel's open drop-down stays above its panel.
#include "GtkOverlayWindowXTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;
using namespace std::chrono_literals;

namespace {

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayOnX11, ::testing::ValuesIn(kWindowManagers), caseName);

// A focused full-screen window (a video) lies above everything the window
// manager stacks; the overlays stay above it. A window that another client
// maps or raises above them (an unmanaged full-screen game) is followed: the
// overlays are raised again each time the stacking changes, and left alone
// while it does not.
TEST_P(OverlayOnX11, OverlaysStayAboveAFocusedFullScreenWindow) {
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

    if (!test::XvfbSession::available("wmctrl")) GTEST_SKIP() << "wmctrl is missing";
    FullscreenClient video(*this);
    ASSERT_TRUE(video.ready()) << "the window manager shows the fixture full-screen and focused";
    // Mapping the test's own windows activated them; from here on nothing
    // may activate the main window.
    activeSeen_.clear();
    const int warmUp = 1, rounds = 5;
    for (int round = 0; round < warmUp + rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            // Another window takes the focus, then the video takes it back
            // and is raised above all again.
            gtk_window_present(GTK_WINDOW(other));
            pumpUntil([&] { return activeWindow() == xid(other); });
            video.activate();
            ASSERT_TRUE(video.ready());
        }
        Geometry t = cards(timer.panel());
        Geometry s = cards(toasts.panel());
        Geometry r = cards(panels.slots().at("top-right").panel.get());
        bool shown = pumpUntil([&] {
            Shot shot;
            return near(shot.at(t.x + 5, t.y + 4), kTimerColour, 30) &&
                   near(shot.at(s.x + 300, s.y + 5), kWarnCard, 30) &&
                   near(shot.at(r.x + r.width - 12, r.y + 6), kPanelCard, 30) &&
                   near(shot.at(640, 600), kFullscreenColour, 12);
        });
        if (round == warmUp || !shown) Shot().save("fullscreen-" + caseText() + "-round" + std::to_string(round));
        EXPECT_TRUE(shown) << "timer, toast and panel over the full-screen window";
        EXPECT_TRUE(video.fullscreen());
    }
    // A client that covers the screen with an unmanaged window maps it above
    // everything and raises it again at will; the overlays follow it up.
    FullscreenClient game(*this, true);
    ASSERT_TRUE(game.ready());
    for (int round = 0; round < warmUp + rounds; ++round) {
        SCOPED_TRACE("unmanaged round " + std::to_string(round));
        if (round > 0) {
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
    configured_.clear();
    pump(1200ms);
    std::set<::Window> overlays{xid(timer.panel()), xid(toasts.panel()), xid(panels.slots().at("top-right").panel.get())};
    for (::Window w : configured_) EXPECT_FALSE(overlays.count(w)) << "an overlay was restacked while nothing changed";
    EXPECT_FALSE(activeSeen_.count(xid(main))) << "the main window never becomes active";
}

// A panel's open drop-down is one of our own windows: raising the overlays
// again leaves it above its panel.
TEST_P(OverlayOnX11, AnOpenDropDownStaysAboveItsPanelWhenTheStackingChanges) {
    PanelOverlayPanelController panels(services_);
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
        return top != panel && gdk_x11_window_lookup_for_display(gdk_display_get_default(), top);
    })) << "the drop-down opened above the panel";
    const ::Window menu = topWindow();
    // Another client maps a window above all: the panel goes above it, the
    // drop-down above the panel.
    XSetWindowAttributes unmanaged{};
    unmanaged.override_redirect = True;
    unmanaged.background_pixel = 0x808080;
    ::Window cover = XCreateWindow(watch_, DefaultRootWindow(watch_), 300, 200, 700, 600, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &unmanaged);
    XMapRaised(watch_, cover);
    XFlush(watch_);
    EXPECT_TRUE(pumpUntil([&] { return topWindow() == menu; })) << "the drop-down on top again";
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(xdisplay(), DefaultRootWindow(xdisplay()), &root, &parent, &children, &count);
    std::vector<::Window> order(children, children + count);
    if (children) XFree(children);
    auto at = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    EXPECT_GT(at(panel), at(cover)) << "the panel above the other client's window";
    XDestroyWindow(watch_, cover);
    XFlush(watch_);
    gtk_combo_box_popdown(GTK_COMBO_BOX(combo));
    pump(200ms);
    EXPECT_EQ(topWindow(), panel);
}

}  // namespace
