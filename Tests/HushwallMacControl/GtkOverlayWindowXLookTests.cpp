// What the overlay windows look like on a real X server, with and without a
// compositor (screenshots saved under the build tree), and the toasts'
// animations where a compositor runs.
#include "GtkOverlayWindowXTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;
using namespace std::chrono_literals;

namespace {

// Puts real overlay windows on an X server over a grey window, lets them draw, then compares
// screen pixels with expected colours. Pixel positions are worked out from the measured bounds of
// the cards, so they follow the layout. The first test covers all three controllers and splits its
// last checks on whether a compositor runs. The second needs a compositor and samples one pixel
// over time, with toast expiry driven by a manual clock while the animation runs in real time.
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayDrawnOnX11, ::testing::ValuesIn(kWindowManagersAndCompositors), caseName);
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayCompositedOnX11, ::testing::ValuesIn(kCompositors), caseName);

// What the overlays look like, saved for a look: with a compositor rounded
// cards with shadows on a clear window; without one opaque square cards in
// a window cut to them (no navy beside or between cards).
TEST_P(OverlayDrawnOnX11, ScreenshotOfEveryOverlay) {
    const RGB desk{200, 200, 200};
    // This covers the whole 1280x1024 screen, so a pixel that an overlay leaves clear reads as the
    // desk grey.
    plainWindow("Desk", 0, 0, 1280, 1024, desk);
    TimerOverlayPanelController timer(services_);
    ToastOverlayPanelController toasts(services_);
    PanelOverlayPanelController panels(services_);
    timer.update({{"focus", "Focus", 299}, {"break", "Break", 3725}});
    toasts.show("Custom rule blocked an application.", "warn");
    toasts.show("Rule failed: a very long message that wraps onto more than one line so that the card grows "
                "downwards but never becomes wider than its fixed width.",
                "error");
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
    // It shares the position "center" with the large panel, so both cards stack in one slot's
    // window. The window takes the wider card's width, which leaves bare space beside this one.
    PanelSnapshot narrow = PanelSnapshot::fromJson(*json::parse(R"({"id":"narrow","title":"Narrow","position":"center",
        "width":"small","theme":{"background":"#1e293b"}})"));
    panels.update({p, narrow}, "rule");
    // Longer than the 0.4 s toast animation, so cards are measured and sampled at rest.
    pump(900ms);

    Geometry t = cards(timer.panel());
    Geometry s = cards(toasts.panel());
    Geometry c = cards(panels.slots().at("center").panel.get());
    settled(toasts.panel());
    settled(panels.slots().at("center").panel.get());
    // Cards keep 16 pixels from the screen edges: the toasts' right edge is at 1280 - 16 = 1264
    // and their bottom at 1024 - 16 = 1008.
    EXPECT_EQ(t.x, 16);
    EXPECT_EQ(t.y, 16);
    EXPECT_EQ(s.width, 380);
    EXPECT_EQ(s.x + s.width, 1264);
    EXPECT_EQ(s.y + s.height, 1008);
    EXPECT_EQ(c.width, 360);
    // The tolerance of 1 allows for odd sizes, whose exact middle falls on half a pixel.
    EXPECT_NEAR(c.x + c.width / 2.0, 640, 1);
    EXPECT_NEAR(c.y + c.height / 2.0, 512, 1);
    EXPECT_LE(c.height, 1024 - 32) << "never taller than the screen";
    EXPECT_GT(c.height, 300);
    pump(300ms);

    // One shot serves all the checks below, so they describe the same moment.
    Shot shot;
    ASSERT_TRUE(shot.ok());
    shot.save("overlays-" + caseText());
    // Unlike the other cards' colours, the expected one here depends on the desk behind it and on
    // the compositor.
    EXPECT_TRUE(near(shot.at(t.x + 5, t.y + 4), timerOver(desk, GetParam().compositor), 12)) << "timer card";
    EXPECT_TRUE(near(shot.at(s.x + 1, s.y + 10), {245, 158, 11}, 8)) << "warn accent bar";
    // x + 370 is 10 pixels inside the right edge of the 380 wide card. The warn toast was shown
    // first and is on top, so the error card is sampled from the bottom of the stack.
    EXPECT_TRUE(near(shot.at(s.x + 370, s.y + 10), kWarnCard, 8)) << "warn card";
    EXPECT_TRUE(near(shot.at(s.x + 370, s.y + s.height - 10), {127, 29, 29}, 8)) << "error card";
    EXPECT_TRUE(near(shot.at(c.x + c.width / 2, c.y + 6), kPanelCard, 10)) << "themed panel card";
    // The gap between the two toast cards and the side of the narrow card
    // show the desk.
    // (with a compositor, darkened by the upper card's shadow)
    const int gapTolerance = GetParam().compositor ? 60 : 4;
    bool gap = false;
    // Wrapped text decides how tall the upper card is, so the gap has no fixed y. The loop scans
    // down one column and a single desk-coloured pixel is enough.
    for (int y = s.y + 10; y < s.y + s.height - 10; ++y) gap = gap || near(shot.at(s.x + 200, y), desk, gapTolerance);
    EXPECT_TRUE(gap) << "the desk shows between the toast cards";
    // The small card is 220 wide in a 360 wide window, so 140 pixels stay bare: x + 5 lies beside
    // the card and x + 180 on it.
    const int belowLarge = c.y + c.height - 20;  // inside the narrow card's row
    EXPECT_TRUE(near(shot.at(c.x + 5, belowLarge), desk, 4)) << shot.at(c.x + 5, belowLarge) << " beside the narrow card";
    EXPECT_TRUE(near(shot.at(c.x + c.width / 2, belowLarge), kPanelCard, 10)) << "the narrow card";
    if (GetParam().compositor) {
        EXPECT_TRUE(near(shot.at(s.x + s.width - 1, s.y), desk, 20)) << shot.at(s.x + s.width - 1, s.y)
                                                                      << ": a rounded toast corner";
        EXPECT_TRUE(near(shot.at(c.x + 1, c.y + 1), desk, 30)) << shot.at(c.x + 1, c.y + 1) << ": a rounded panel corner";
        RGB shadow = shot.at(s.x + 190, s.y + s.height + 3);
        EXPECT_LT(shadow.r, desk.r - 8) << shadow << ": the toast's shadow below it";
        // The narrow card is the bottom one and reaches 110 pixels either side of the centre, so
        // 90 to the right is still beneath it.
        RGB panelShadow = shot.at(c.x + c.width / 2 + 90, c.y + c.height + 6);
        EXPECT_LT(panelShadow.r, desk.r - 6) << panelShadow << ": the panel card's shadow";
        RGB timerShadow = shot.at(t.x + t.width / 2, t.y + t.height + 5);
        EXPECT_LT(timerShadow.r, desk.r - 6) << timerShadow << ": the timer's shadow";
    } else {
        EXPECT_TRUE(near(shot.at(s.x + s.width - 1, s.y), kWarnCard, 8)) << "a square toast corner";
        EXPECT_TRUE(near(shot.at(s.x + 190, s.y + s.height + 3), desk, 4)) << "no shadow without a compositor";
    }
}

// With a compositor a toast moves in from its bottom edge while fading in,
// and fades out when it goes, each over 0.4 s.
TEST_P(OverlayCompositedOnX11, ToastsSlideInAndFadeOut) {
    const RGB desk{200, 200, 200};
    plainWindow("Desk", 0, 0, 1280, 1024, desk);
    ManualClock clock{Instant{1'700'000'000}};
    ManualMainLoop loop{&clock};
    // A copy, so the fixture's own services keep their loop and clock. The manual pair is declared
    // before the controller and therefore outlives it.
    OverlayServices services = services_;
    services.mainLoop = &loop;
    services.clock = &clock;
    ToastOverlayPanelController toasts(services);
    // Pumps between samples because the animation only advances while events are handled. Real
    // time is used here, as the manual clock stands still.
    auto watchPixel = [&](int x, int y, std::chrono::milliseconds span) {
        std::vector<RGB> seen;
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            pump(10ms);
            seen.push_back(pixelNow(x, y));
        }
        return seen;
    };
    // A jump straight from one colour to the other gives no sample outside both tolerances, so
    // this is true only if an intermediate colour was seen.
    auto between = [&](const std::vector<RGB>& seen, RGB from, RGB to) {
        return std::any_of(seen.begin(), seen.end(), [&](RGB c) { return !near(c, from, 10) && !near(c, to, 10); });
    };
    toasts.show("Sliding in", "warn");
    Geometry s = cards(toasts.panel());
    std::vector<RGB> in = watchPixel(s.x + 300, s.y + 6, 900ms);
    ASSERT_FALSE(in.empty());
    EXPECT_TRUE(between(in, desk, kWarnCard)) << "part way in at some moment";
    EXPECT_TRUE(near(in.back(), kWarnCard, 8)) << in.back() << ": fully in after 0.4 s";
    // Moves the manual time past the toast's lifetime. Sampling starts right afterwards to catch
    // the beginning of the fade.
    loop.advance(5.0);
    std::vector<RGB> out = watchPixel(s.x + 300, s.y + 6, 900ms);
    EXPECT_TRUE(between(out, kWarnCard, desk)) << "part way faded at some moment";
    EXPECT_TRUE(near(out.back(), desk, 8)) << out.back() << ": gone after 0.4 s";
    // The pixel alone can't tell a fully transparent window from an unmapped one, so the server is
    // asked for the map state.
    XWindowAttributes a;
    XGetWindowAttributes(xdisplay(), xid(toasts.panel()), &a);
    EXPECT_EQ(a.map_state, IsUnmapped) << "hidden once faded out";
}

}  // namespace
