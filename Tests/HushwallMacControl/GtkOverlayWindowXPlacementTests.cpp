// Where the overlay windows go and how large they are, on a real X server:
// placed from the server's view, on every workspace, never managed; cards
// exactly as wide as their panels ask; the toast stack in its corner
// whatever comes and goes; absurd panels never larger than the screen.
#include "GtkOverlayWindowXTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;
using namespace std::chrono_literals;

namespace {

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayOnX11, ::testing::ValuesIn(kWindowManagers), caseName);
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayDrawnOnX11, ::testing::ValuesIn(kWindowManagersAndCompositors), caseName);

TEST_P(OverlayOnX11, WindowsArePlacedOnTheScreenAndCarryTheOverlayRecipe) {
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"a", "Focus", 299}});
    toasts.show("Saved", "log");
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

    Geometry t = settled(timer.panel());
    EXPECT_EQ(t.x, 16);
    EXPECT_EQ(t.y, 16);
    EXPECT_GT(t.width, 40);
    Geometry s = settled(toasts.panel());
    EXPECT_EQ(s.width, 380);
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
    EXPECT_NEAR(c.x + c.width / 2.0, 640, 1);
    EXPECT_NEAR(c.y + c.height / 2.0, 512, 1);

    for (OverlayWindow* w : {timer.panel(), toasts.panel(), panels.slots().at("center").panel.get()}) {
        ::Window x = xid(w);
        EXPECT_EQ(textProperty(x, "WM_WINDOW_ROLE"), "hushwall-overlay");
        XWindowAttributes attributes;
        XGetWindowAttributes(xdisplay(), x, &attributes);
        EXPECT_TRUE(attributes.override_redirect) << "never framed, placed or focused by the window manager";
        EXPECT_EQ(topLevelOf(x), x) << "not reparented into a frame";
    }

    // On every workspace.
    xdotool("set_desktop 1");
    pump(300ms);
    Shot elsewhere;
    EXPECT_TRUE(near(elsewhere.at(t.x + 5, t.y + 4), kTimerColour, 24)) << elsewhere.at(t.x + 5, t.y + 4);
    xdotool("set_desktop 0");

    // A hidden window is unmapped and comes back placed anew.
    timer.update({});
    pump(200ms);
    XWindowAttributes attributes;
    XGetWindowAttributes(xdisplay(), xid(timer.panel()), &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    timer.update({{"a", "Focus", 299}, {"b", "Break", 4000}});
    pump(300ms);
    XGetWindowAttributes(xdisplay(), xid(timer.panel()), &attributes);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_GT(settled(timer.panel()).height, t.height) << "two rows are taller than one";
}

// The font size the style gives a widget.
double fontSize(GtkWidget* w) {
    GValue value = G_VALUE_INIT;
    gtk_style_context_get_property(gtk_widget_get_style_context(w), "font-size", gtk_widget_get_state_flags(w), &value);
    double size = g_value_get_double(&value);
    g_value_unset(&value);
    return size;
}

// The card a widget lies in, if any.
GtkWidget* cardOf(GtkWidget* widget) {
    GtkWidget* card = widget;
    while (card && !gtk_style_context_has_class(gtk_widget_get_style_context(card), "hushwall-card")) {
        card = gtk_widget_get_parent(card);
    }
    return card;
}

// A card is exactly as wide as its panel asks: a long label ellipsizes and a
// 12-box PIN scrolls inside it. Text fields, radio marks and text areas have
// their sizes. Without a compositor the window is cut to its cards, so
// nothing shows beside a narrower card.
TEST_P(OverlayOnX11, CardsKeepTheirWidthAndControlsTheirSizes) {
    plainWindow("Below", 0, 0, 1280, 1024, kBelowColour);
    PanelOverlayPanelController panels(services_);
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
    panels.update({large, small}, "g");
    pump(500ms);
    OverlayWindow* panel = panels.slots().at("bottom-left").panel.get();
    Geometry g = settled(panel);
    EXPECT_EQ(g.width, 360) << "as wide as the widest card";
    EXPECT_EQ(g.x, 16);
    EXPECT_EQ(g.y + g.height, 1008);
    GtkWidget* window = gtkOverlayWidget(*panel);

    GtkWidget* button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    // The card box holds the button's list: walk up to the card.
    GtkWidget* card = cardOf(button);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(gtk_widget_get_allocated_width(card), 220) << "a small card is 220 wide";
    EXPECT_LE(gtk_widget_get_allocated_width(button), 220 - 24);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
    EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label)))) << "the long label ellipsizes";
    GtkWidget* pinScroller = nullptr;
    for (int i = 0; GtkWidget* s = findWidget(window, GTK_TYPE_SCROLLED_WINDOW, i); ++i) {
        if (findWidget(s, GTK_TYPE_OVERLAY)) pinScroller = s;
    }
    ASSERT_NE(pinScroller, nullptr);
    EXPECT_LE(gtk_widget_get_allocated_width(pinScroller), 220 - 24);
    GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(pinScroller));
    EXPECT_GT(gtk_adjustment_get_upper(h), gtk_adjustment_get_page_size(h)) << "twelve boxes scroll inside the card";

    GtkWidget* area = findWidget(window, GTK_TYPE_TEXT_VIEW);
    ASSERT_NE(area, nullptr);
    GtkWidget* areaScroller = gtk_widget_get_parent(area);
    EXPECT_EQ(gtk_widget_get_allocated_height(areaScroller), 100) << "5 rows are 100 high";
    GtkWidget* entry = findWidget(window, GTK_TYPE_ENTRY, 1);  // after the PIN's
    ASSERT_NE(entry, nullptr);
    EXPECT_DOUBLE_EQ(fontSize(entry), 13);
    EXPECT_DOUBLE_EQ(fontSize(area), 13);
    GtkWidget* mark = nullptr;
    for (int i = 0; GtkWidget* b = findWidget(window, GTK_TYPE_BUTTON, i); ++i) {
        if (gtk_style_context_has_class(gtk_widget_get_style_context(b), "hushwall-radio-mark")) mark = b;
    }
    ASSERT_NE(mark, nullptr);
    EXPECT_DOUBLE_EQ(fontSize(gtk_bin_get_child(GTK_BIN(mark))), 14);

    // Beside the small card the window below shows, not the window.
    int sx = 0, sy = 0;
    gtk_widget_translate_coordinates(card, window, 0, 0, &sx, &sy);
    // (Once the window manager has drawn it: a loaded one takes a while.)
    RGB beside{};
    const bool clear = pumpUntil([&] {
        Shot shot;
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
    click(pinX - gtk_widget_get_allocated_width(pin) / 2 + 16, pinY);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(pin); }));
    xdotool("type --delay 20 123456789012");
    pump(300ms);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pin)), "123456789012");
    EXPECT_GT(gtk_adjustment_get_value(h), 0) << "the PIN scrolled to its last boxes";
}

// Toasts added and expiring at different moments: after every change the
// stack sits in the bottom-right corner, within the screen.
TEST_P(OverlayDrawnOnX11, TheToastStackStaysInTheBottomRightCorner) {
    ManualClock clock{Instant{1'700'000'000}};
    ManualMainLoop loop{&clock};
    OverlayServices services = services_;
    services.mainLoop = &loop;
    services.clock = &clock;
    ToastOverlayPanelController toasts(services);
    int lastHeight = 0;
    auto cornered = [&](const char* when) {
        SCOPED_TRACE(when);
        OverlayWindow* w = toasts.panel();
        ASSERT_NE(w, nullptr);
        // Fading cards leave after 0.4 s; the stack is placed again then.
        if (GetParam().compositor) pump(700ms);
        bool placed = pumpUntil([&] {
            Geometry g = geometry(xid(w));
            Geometry f = cards(w);
            return g.x == f.x - margin_ && g.y == f.y - margin_ && g.width == f.width + 2 * margin_ &&
                   g.height == f.height + 2 * margin_ && f.x + f.width == 1264 && f.y + f.height == 1008 &&
                   static_cast<int>(w->fittingSize().height) == f.height;
        });
        Geometry g = geometry(xid(w));
        EXPECT_TRUE(placed) << g.x << "," << g.y << " " << g.width << "x" << g.height;
        EXPECT_EQ(g.x + g.width - margin_, 1264);
        EXPECT_EQ(g.y + g.height - margin_, 1008);
        EXPECT_EQ(g.width - 2 * margin_, 380);
        EXPECT_GE(g.y + margin_, 16) << "the cards within the screen";
        lastHeight = g.height - 2 * margin_;
    };
    toasts.show("one", "log");
    cornered("one toast");
    const int one = lastHeight;
    loop.advance(1.5);
    toasts.show("two: a longer message that wraps onto a second line and a third inside the fixed width card", "warn");
    cornered("two toasts");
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
    EXPECT_EQ(lastHeight, one);
    loop.advance(1.5);  // the last expires
    EXPECT_TRUE(pumpUntil([&] {
        XWindowAttributes a;
        XGetWindowAttributes(xdisplay(), xid(toasts.panel()), &a);
        return a.map_state == IsUnmapped;
    })) << "hidden once empty";
    toasts.show("again", "log");
    cornered("shown again");
    for (int i = 0; i < 12; ++i) toasts.show("toast " + std::to_string(i), i % 2 ? "warn" : "log");
    cornered("eight after evictions");
    EXPECT_EQ(toasts.model().toasts.get().size(), 8u);
}

// Panels come from user-written rules. Absurd ones fall back, are cut to
// what a card shows, and never give a window larger than the screen; the
// table runs several times over, as rules would send it every second.
TEST_P(OverlayOnX11, AbsurdPanelsNeverGiveAWindowLargerThanTheScreen) {
    std::string many = "[";
    for (int i = 0; i < 3000; ++i) many += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","type":"toggle"})";
    many += "]";
    std::string options = "[";
    for (int i = 0; i < 5000; ++i) options += std::string(i ? "," : "") + R"({"value":"v)" + std::to_string(i) + R"(","label":"L"})";
    options += "]";
    std::string nested = R"({"id":"leaf","type":"text","text":"deep"})";
    for (int i = 0; i < 120; ++i) nested = R"({"id":"s)" + std::to_string(i) + R"(","type":"section","controls":[)" + nested + "]}";
    const std::string longText(200000, 'W');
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
            ASSERT_TRUE(parsed) << text.substr(0, 80);
            PanelSnapshot p = PanelSnapshot::fromJson(*parsed);
            p.title = p.title.value_or("") + std::to_string(round);  // a change every round
            panels.update({p}, "g");
            pump(60ms);
            for (const auto& [position, slot] : panels.slots()) {
                if (!slot.panel->isVisible()) continue;
                Geometry g = settled(slot.panel.get());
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
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("bottom-right").panel);
    bool found = false;
    for (int i = 0; GtkWidget* label = findWidget(window, GTK_TYPE_LABEL, i); ++i) {
        if (std::string(gtk_label_get_text(GTK_LABEL(label))) == "<b>not markup</b>") found = true;
    }
    EXPECT_TRUE(found);
}

}  // namespace
