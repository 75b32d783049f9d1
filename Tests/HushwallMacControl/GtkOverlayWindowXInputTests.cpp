// The pointer and the keyboard on the overlay windows, on a real X server:
// clicks on the timer and the toasts reach the window below, typing into a
// rule panel's fields over a full-screen window, sliders dragged onto their
// steps, and a handler that replaces the panel under its own control.
#include "GtkOverlayWindowXTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;
using namespace std::chrono_literals;

namespace {

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayOnX11, ::testing::ValuesIn(kWindowManagers), caseName);
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayDrawnOnX11, ::testing::ValuesIn(kWindowManagersAndCompositors), caseName);

// The window below is smaller than the screen, so the overlays lie visibly
// above it (first proved by the screenshot's pixels); a click there must
// reach it. Every round the window below is raised again, which restacks.
TEST_P(OverlayDrawnOnX11, ClicksOnTimerAndToastsReachTheVisibleWindowBelow) {
    GtkWidget* below = plainWindow("Below", 0, 0, 1270, 1010, kBelowColour);
    gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
    // Press times: a click reaches the window once however often GTK
    // dispatches it.
    std::set<guint32> pressTimes;
    g_signal_connect(below, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer times) -> gboolean {
                         if (e->type == GDK_BUTTON_PRESS) static_cast<std::set<guint32>*>(times)->insert(e->button.time);
                         return FALSE;
                     }),
                     &pressTimes);
    auto presses = [&] { return static_cast<int>(pressTimes.size()); };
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
    p.theme->background = "#1e293b";
    panels.update({p}, "g");
    pump(500ms);
    settled(toasts.panel());
    settled(panels.slots().at("top-right").panel.get());

    const ::Window belowTop = topLevelOf(xid(below));
    const int warmUp = 1, rounds = 5;
    int expected = 0;
    for (int round = 0; round < warmUp + rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            gtk_window_present(GTK_WINDOW(below));
            pump(250ms);
        }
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
        const Spot toastSpot{"toast", s.x + 300, s.y + 5, kWarnCard};
        const Spot panelSpot{"panel", r.x + r.width - 12, r.y + 6, kPanelCard};
        // The overlays lie above the window below, where the clicks go.
        bool visible = pumpUntil([&] {
            Shot shot;
            for (const Spot& spot : {timerSpot, toastSpot, panelSpot}) {
                if (!near(shot.at(spot.x, spot.y), spot.colour, 30)) return false;
            }
            return true;
        });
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
        for (const Spot& spot : {timerSpot, toastSpot}) {
            EXPECT_EQ(windowAt(spot.x, spot.y), belowTop) << spot.what << ": the pointer is on the window below";
            click(spot.x, spot.y);
            ++expected;
            pumpUntil([&] { return presses() == expected; }, 1s);
            EXPECT_EQ(presses(), expected) << "a click on the " << spot.what << " reaches the window below";
        }
        EXPECT_EQ(windowAt(panelSpot.x, panelSpot.y), xid(panels.slots().at("top-right").panel.get()));
        click(panelSpot.x, panelSpot.y);
        pump(150ms);
        EXPECT_EQ(presses(), expected) << "a rule panel takes its clicks";
    }
}

// Typing into a rule panel over a full-screen window: the panel takes the
// keyboard from the video and gives it back when it goes; the video stays
// full-screen and our main window is never activated.
TEST_P(OverlayOnX11, TypingIntoAFieldAndAPinOverAFullScreenWindow) {
    if (!test::XvfbSession::available("wmctrl")) GTEST_SKIP() << "wmctrl is missing";
    GtkWidget* main = plainWindow("Hushwall", 100, 300, 300, 200, kBelowColour);
    FullscreenClient video(*this);
    ASSERT_TRUE(video.ready());
    activeSeen_.clear();

    std::vector<PanelEvent> events;
    PanelOverlayPanelController panels(services_);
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
    EXPECT_EQ(activeWindow(), video.window()) << "showing a panel activates nothing";

    GtkWidget* entry = findWidget(window, GTK_TYPE_ENTRY, 0);
    GtkWidget* pinEntry = findWidget(window, GTK_TYPE_ENTRY, 1);
    ASSERT_TRUE(entry && pinEntry);
    clickOn(entry);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(entry) && inputFocus() == xid(window); }))
        << "a click gives the panel the keyboard";
    xdotool("key End");
    xdotool("type --delay 40 xy");
    pump(400ms);
    // The once-a-second drawing with the rule's unchanged panel keeps the
    // field, its focus and what the user typed.
    panels.showSystemPanel(p);
    pump(100ms);
    EXPECT_EQ(findWidget(window, GTK_TYPE_ENTRY, 0), entry);
    EXPECT_TRUE(gtk_widget_has_focus(entry));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Annxy");
    // An echo of the user's value from the rule sends nothing more.
    (*p.controls)[0].value = AnyCodableValue::string("Annxy");
    panels.showSystemPanel(p);
    pump(100ms);

    clickOn(pinEntry);
    pump();
    xdotool("type --delay 60 12x34");
    pump(500ms);

    const std::string values = R"({"name":"Ann"})";
    auto ev = [&](const char* c, const char* e, const char* v, const std::string& j) {
        return PanelEvent{"__system__", "ask", c, e, v, j};
    };
    const std::string echoed = R"({"name":"Annxy"})";
    EXPECT_EQ(events, (std::vector<PanelEvent>{ev("name", "change", "Annx", values), ev("name", "change", "Annxy", values),
                                               ev("code", "change", "1", echoed), ev("code", "change", "12", echoed),
                                               ev("code", "change", "12", echoed), ev("code", "change", "123", echoed),
                                               ev("code", "change", "1234", echoed),
                                               ev("code", "submit", "1234", echoed)}));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pinEntry)), "1234");
    EXPECT_EQ(video.keys(), 0) << "no key reached the full-screen window";
    EXPECT_TRUE(video.fullscreen()) << "the full-screen window stays full-screen";
    Shot over;
    if (!near(over.at(640, 100), kFullscreenColour, 12)) over.save("typing-" + caseText());
    EXPECT_TRUE(near(over.at(640, 100), kFullscreenColour, 12)) << "nothing came above the full-screen window";
    EXPECT_FALSE(activeSeen_.count(xid(main))) << "the main window never becomes active";
    EXPECT_NE(activeWindow(), xid(main));

    // Controls keep their active look once the panel has lost the keyboard.
    gtk_widget_set_state_flags(window, GTK_STATE_FLAG_BACKDROP, FALSE);
    EXPECT_FALSE(gtk_widget_get_state_flags(window) & GTK_STATE_FLAG_BACKDROP);

    // The panel goes: the video has the keyboard again.
    panels.dismissSystemPanel("");
    EXPECT_TRUE(pumpUntil([&] { return inputFocus() == video.window(); })) << "focus back on the full-screen window";
    xdotool("type --delay 30 ab");
    EXPECT_TRUE(pumpUntil([&] { return video.keys() == 2; }));

    // Timer and toast windows never take the focus either.
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    timer.update({{"a", "Focus", 5}});
    toasts.show("hello", "log");
    pump(400ms);
    EXPECT_EQ(activeWindow(), video.window());
    EXPECT_EQ(inputFocus(), video.window());
    EXPECT_FALSE(activeSeen_.count(xid(main)));
}

// The number a slider shows beside its label.
std::string shownNumber(GtkWidget* scale) {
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
}

// Where the pointer puts a value on a slider, on the screen: the slider's
// centre runs along the trough less the slider's own length.
class SliderTrack {
public:
    SliderTrack(GtkWidget* scale, double lower, double upper) : lower_(lower), upper_(upper) {
        gtk_range_get_range_rect(GTK_RANGE(scale), &trough_);
        int sliderStart = 0, sliderEnd = 0;
        gtk_range_get_slider_range(GTK_RANGE(scale), &sliderStart, &sliderEnd);
        slider_ = sliderEnd - sliderStart;
        gdk_window_get_origin(gtk_widget_get_window(scale), &ox_, &oy_);
        GtkAllocation a;
        gtk_widget_get_allocation(scale, &a);
        ox_ += a.x;
        oy_ += a.y;
        y = oy_ + trough_.y + trough_.height / 2;
    }
    int xFor(double v) const {
        double share = (v - lower_) / (upper_ - lower_);
        return ox_ + trough_.x + slider_ / 2 + static_cast<int>(std::lround(share * (trough_.width - slider_)));
    }
    int y = 0;

private:
    double lower_, upper_;
    GdkRectangle trough_{};
    int slider_ = 0;
    int ox_ = 0, oy_ = 0;
};

// Dragged with the pointer, a slider settles on lower + k * step within its
// range, sends that number ("3.0") and shows it ("3").
TEST_P(OverlayOnX11, DraggedSlidersSettleOnTheirSteps) {
    std::vector<PanelEvent> events;
    PanelOverlayPanelController panels(services_);
    panels.setEventHandler([&](const std::string& g, const std::string& p, const std::string& c, const std::string& e,
                               const std::string& v, const std::string& j) { events.push_back({g, p, c, e, v, j}); });
    PanelSnapshot p = PanelSnapshot::fromJson(*json::parse(R"({"id":"s","position":"center","width":"large","controls":[
        {"id":"one","type":"range","label":"One","min":0,"max":10,"step":1,"value":0},
        {"id":"half","type":"range","label":"Half","min":0,"max":2.2,"step":0.5,"value":0},
        {"id":"five","type":"range","label":"Five","min":0,"max":12,"step":5,"value":0}]})"));
    panels.update({p}, "g");
    pump(500ms);
    GtkWidget* window = gtkOverlayWidget(*panels.slots().at("center").panel);

    struct Case {
        const char* id;
        double lower, upper, step;
        std::vector<std::string> allowed;
        std::string top, topShown;
    };
    const std::vector<Case> cases = {
        {"one", 0, 10, 1, {"0.0", "1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "7.0", "8.0", "9.0", "10.0"}, "10.0", "10"},
        {"half", 0, 2.2, 0.5, {"0.0", "0.5", "1.0", "1.5", "2.0"}, "2.0", "2"},
        {"five", 0, 12, 5, {"0.0", "5.0", "10.0"}, "10.0", "10"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        GtkWidget* scale = findWidget(window, GTK_TYPE_SCALE, static_cast<int>(i));
        ASSERT_NE(scale, nullptr);
        const SliderTrack track(scale, c.lower, c.upper);
        const int y = track.y;
        auto xFor = [&](double v) { return track.xFor(v); };
        auto sent = [&] {
            std::vector<std::string> out;
            for (const PanelEvent& e : events) {
                if (e[2] == c.id) out.push_back(e[4]);
            }
            return out;
        };
        // Across the whole range in quarter steps, and beyond its end.
        xdotool("mousemove " + std::to_string(xFor(c.lower)) + " " + std::to_string(y) + " mousedown 1");
        for (double v = c.lower; v <= c.upper + c.step; v += c.step / 4) {
            xdotool("mousemove " + std::to_string(xFor(std::min(v, c.upper + c.step / 2))) + " " + std::to_string(y));
            pump(15ms);
        }
        xdotool("mouseup 1");
        pump(100ms);
        std::vector<std::string> values = sent();
        ASSERT_FALSE(values.empty());
        for (size_t k = 0; k < values.size(); ++k) {
            auto at = std::find(c.allowed.begin(), c.allowed.end(), values[k]);
            EXPECT_NE(at, c.allowed.end()) << values[k] << " is not on a step";
            if (k > 0) {
                EXPECT_NE(values[k], values[k - 1]) << "one event per change of the position";
            }
        }
        EXPECT_EQ(values.back(), c.top) << "the last step within the range";
        EXPECT_EQ(shownNumber(scale), c.topShown);
        if (std::string(c.id) != "one") continue;
        // Back to just past 3: it sends 3.0 and shows 3.
        events.clear();
        xdotool("mousemove " + std::to_string(xFor(10)) + " " + std::to_string(y) + " mousedown 1");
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

// The loop's handler may replace or drop the panels while one of their
// controls is still inside its signal handler.
TEST_P(OverlayOnX11, AHandlerThatReplacesItsOwnPanelLeavesNoDanglingControl) {
    PanelOverlayPanelController panels(services_);
    auto buttonPanel = [](const char* id) {
        return PanelSnapshot::fromJson(*json::parse(std::string(R"({"id":")") + id +
                                                    R"(","position":"center","controls":[{"id":"go","type":"button","label":"Go"}]})"));
    };
    int clicks = 0;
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
    gtk_button_clicked(GTK_BUTTON(button));
    pump(200ms);
    EXPECT_EQ(panels.slots().at("center").model->panels.get()[0].id, "second");
    button = findWidget(window, GTK_TYPE_BUTTON, 0);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    pump(200ms);
    EXPECT_TRUE(panels.slots().empty());
    EXPECT_EQ(clicks, 2);
}

}  // namespace
