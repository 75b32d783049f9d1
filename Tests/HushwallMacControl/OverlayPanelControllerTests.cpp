// The three overlay controllers without a display: what each model shows,
// when a window is made, placed, shown and hidden, and when nothing is
// redrawn.
#include <gtest/gtest.h>

#include <limits>

#include "HushwallMacControl/Overlays/NullOverlayWindowFactory.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"

using namespace hushwall;

namespace {

// With the 16-pixel inset on each side this leaves 1248 by 992 for an overlay, the limits that the
// size table below expects.
const OverlayRect kScreen{0, 0, 1280, 1024};

// Member order matters: loop keeps a pointer to clock, so clock has to be built first and
// destroyed last. Each test declares its rig before its controllers, so a controller can still
// cancel its timers in the loop while it is being destroyed.
struct Rig {
    ManualClock clock{Instant{1'700'000'000}};
    ManualMainLoop loop{&clock};
    std::shared_ptr<NullOverlayWindowFactory> factory = std::make_shared<NullOverlayWindowFactory>();
    std::shared_ptr<FixedOverlayScreen> screen = std::make_shared<FixedOverlayScreen>(kScreen);

    // The factory and screen are shared, so a test can change them after a controller was made.
    // The loop and clock are passed as raw pointers into this rig, which therefore has to stay
    // where it is and outlive the controllers.
    OverlayServices services() {
        OverlayServices s;
        s.windowFactory = factory;
        s.screen = screen;
        s.mainLoop = &loop;
        s.clock = &clock;
        return s;
    }
    // The cast is unchecked and holds because this rig's factory is a NullOverlayWindowFactory. It
    // gives tests access to fitting and frameChanges.
    NullOverlayWindow* window(OverlayWindow* w) { return static_cast<NullOverlayWindow*>(w); }
};

PanelSnapshot panel(std::string id, std::optional<std::string> position = std::nullopt,
                    std::optional<std::string> group = std::nullopt) {
    PanelSnapshot p;
    p.id = std::move(id);
    p.position = std::move(position);
    p.groupId = std::move(group);
    return p;
}

std::vector<std::string> ids(const std::vector<PanelSnapshot>& panels) {
    std::vector<std::string> out;
    for (const auto& p : panels) out.push_back(p.id);
    return out;
}

// ---- placement ----

TEST(OverlayPlacementTable, PositionsAreExactAndMirroredForTopLeftOrigin) {
    struct Case {
        std::string position;
        OverlayRect frame;
    };
    const OverlaySize size{100, 50};
    // A screen that does not start at zero shows that its origin is added. The right edge gives x
    // = 1280 + 1920 - 100 - 16 = 3084, the bottom gives y = 1080 - 50 - 16 = 1014, and the centre
    // gives x = 1280 + (1920 - 100) / 2 = 2190.
    const OverlayRect screen{1280, 0, 1920, 1080};  // a second monitor
    // Names have to match exactly. Another case, an underscore, an unknown word or an empty string
    // all fall back to the bottom-right corner.
    const Case cases[] = {
        {"top-left", {1296, 16, 100, 50}},
        {"top-right", {3084, 16, 100, 50}},
        {"bottom-left", {1296, 1014, 100, 50}},
        {"bottom-right", {3084, 1014, 100, 50}},
        {"center", {2190, 515, 100, 50}},
        {"Top-Left", {3084, 1014, 100, 50}},
        {"bottom_left", {3084, 1014, 100, 50}},
        {"middle", {3084, 1014, 100, 50}},
        {"", {3084, 1014, 100, 50}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placedOverlayFrame(overlayPlacement(c.position), screen, size), c.frame) << c.position;
    }
    // A zero size sits exactly at the inset corner.
    EXPECT_EQ(placedOverlayFrame(OverlayPlacement::topLeft, screen, {0, 0}), (OverlayRect{1296, 16, 0, 0}));
}

TEST(OverlayPlacementTable, SizesAreSaneAndNeverExceedTheScreen) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        OverlaySize fitting;
        OverlaySize limited;
    };
    // Negative and non-finite lengths become 0, so an infinite height collapses instead of being
    // cut to the screen. Width and height are treated separately: {-5, 20} keeps its height.
    const Case cases[] = {
        {{300, 200}, {300, 200}},   {{-5, 20}, {0, 20}},        {{nan, inf}, {0, 0}},
        {{5000, 90000}, {1248, 992}}, {{1248, 992}, {1248, 992}},
    };
    for (const Case& c : cases) EXPECT_EQ(limitedOverlaySize(c.fitting, kScreen), c.limited);
    // Without a screen only absurd sizes are cut.
    EXPECT_EQ(limitedOverlaySize({5000, 900}, std::nullopt), (OverlaySize{5000, 900}));
    EXPECT_LT(limitedOverlaySize({1e12, 1e12}, std::nullopt).width, 1e6);
}

TEST(OverlayAnimation, EaseInOutIsSymmetricAndSlowAtBothEnds) {
    // Input outside 0 to 1 is clamped and NaN counts as the start, so a late or broken progress
    // value cannot overshoot the animation.
    EXPECT_EQ(easeInOut(-1), 0);
    EXPECT_EQ(easeInOut(0), 0);
    EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-9);
    EXPECT_EQ(easeInOut(1), 1);
    EXPECT_EQ(easeInOut(7), 1);
    EXPECT_EQ(easeInOut(std::numeric_limits<double>::quiet_NaN()), 0);
    for (double t : {0.1, 0.25, 0.4}) EXPECT_NEAR(easeInOut(t) + easeInOut(1 - t), 1, 1e-9) << t;
    EXPECT_LT(easeInOut(0.1), 0.1) << "starts slowly";
    EXPECT_GT(easeInOut(0.9), 0.9) << "ends slowly";
    // Linear motion would give 0.25 here. By the symmetry checked above, the value at 0.75 is then
    // about 0.871.
    EXPECT_NEAR(easeInOut(0.25), 0.1291, 1e-3);  // the 0.42/0.58 curve
    // The curve may never step back, or an animation would visibly reverse; a hundred samples are
    // compared in turn.
    double previous = 0;
    for (int i = 1; i <= 100; ++i) {
        double v = easeInOut(i / 100.0);
        EXPECT_GE(v, previous);
        previous = v;
    }
}

// ---- timer overlay ----

TEST(TimerOverlayRow, FormattingRoundsHalvesAwayAndSplitsHours) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Rounding to whole seconds comes before the split, so 59.5 becomes 60 and reads 1:00 and not
    // 0:60. Hours appear only once there are any: 3599.4 rounds to 3599 and reads 59:59, while
    // 3599.5 reads 1:00:00. 100000 seconds are 27 hours, 46 minutes and 40 seconds.
    const Case cases[] = {
        {-3, "0:00"},          {0, "0:00"},       {5, "0:05"},     {59.5, "1:00"},
        {3599.4, "59:59"},     {3599.5, "1:00:00"}, {3600, "1:00:00"}, {100000, "27:46:40"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimerOverlayRow("t", "Focus", c.seconds).formattedRemaining(), c.text) << c.seconds;
    }
    // The constructor itself clamps a negative time, so the stored value is already 0 before any
    // formatting.
    EXPECT_EQ(TimerOverlayRow("t", "Focus", -3).remainingSeconds, 0);
    EXPECT_EQ(TimerOverlayRow("t", "Focus", 299).displayText(), "Focus: 4:59");
    // Infinite times stay printable.
    EXPECT_FALSE(TimerOverlayRow("t", "x", std::numeric_limits<double>::infinity()).formattedRemaining().empty());
}

TEST(TimerOverlayPanelController, PublishesOnlyChangesButPlacesEveryTick) {
    Rig rig;
    rig.factory->initialFitting = {140, 40};
    TimerOverlayPanelController timer(rig.services());
    EXPECT_EQ(timer.panel(), nullptr);

    timer.update({});
    EXPECT_EQ(timer.panel(), nullptr) << "no window before the first row";

    // Two rows share the id "a" on purpose, to show that the list is passed on as given and not
    // keyed by id.
    std::vector<TimerOverlayRow> rows{{"a", "Focus", 299}, {"a", "Focus", 10}};
    timer.update(rows);
    auto* window = rig.window(timer.panel());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->frame(), (OverlayRect{16, 16, 140, 40}));
    EXPECT_EQ(timer.model().rows.get().size(), 2u) << "rows with equal ids are not merged";
    EXPECT_EQ(timer.model().rows.publishCount(), 1u);

    // Only the window's fitting size changes while the rows stay equal. The frame has to follow
    // although nothing is published, so placement cannot depend on the model having changed.
    window->fitting = {150, 40};
    timer.update(rows);
    EXPECT_EQ(timer.model().rows.publishCount(), 1u) << "an equal list is not published again";
    EXPECT_EQ(window->frame(), (OverlayRect{16, 16, 150, 40})) << "placed anew on every update";

    timer.update({});
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(timer.model().rows.get(), rows) << "hiding keeps the rows";
    // Since hiding kept the rows, the same list is still equal to the model's: the window comes
    // back without a publish, and the count stays at 1.
    timer.update(rows);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(timer.model().rows.publishCount(), 1u);
    EXPECT_EQ(rig.factory->windows.size(), 1u);

    // One second less in one row is enough to make the lists differ, so a running countdown
    // publishes on each changed second.
    rows[1].remainingSeconds = 9;
    timer.update(rows);
    EXPECT_EQ(timer.model().rows.publishCount(), 2u);

    timer.hide();
    EXPECT_FALSE(window->isVisible());
    // hide keeps the window for reuse, teardown gives it up. The factory's list counts windows
    // made, so the update after teardown raises it to 2.
    timer.teardown();
    EXPECT_EQ(timer.panel(), nullptr);
    timer.update(rows);
    EXPECT_EQ(rig.factory->windows.size(), 2u) << "a torn-down controller makes a new window";
}

TEST(TimerOverlayPanelController, WithoutAScreenOnlyResizes) {
    Rig rig;
    // With no screen there is nothing to place against: the window takes its fitting size, keeps
    // its origin at 0,0 without the inset, and is shown all the same.
    rig.screen->frame.reset();
    rig.factory->initialFitting = {90, 30};
    TimerOverlayPanelController timer(rig.services());
    timer.update({{"a", "A", 1}});
    EXPECT_EQ(timer.panel()->frame(), (OverlayRect{0, 0, 90, 30}));
    EXPECT_TRUE(timer.panel()->isVisible());
}

// ---- toast overlay ----

TEST(ToastOverlayPanelController, NineToastsKeepTheNewestEightAndCancelTheFirstTimer) {
    Rig rig;
    ToastOverlayPanelController toasts(rig.services());
    // Ids are numbered from toast.1 in the order shown, and the list holds at most eight. The
    // ninth toast therefore pushes out toast.1, whose dismiss timer has to go with it, or the loop
    // would still count nine.
    for (int i = 1; i <= 9; ++i) toasts.show("message " + std::to_string(i), "log");
    const auto& list = toasts.model().toasts.get();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front().id, "toast.2");
    EXPECT_EQ(list.back().id, "toast.9");
    EXPECT_EQ(toasts.dismissTimers().count("toast.1"), 0u);
    EXPECT_EQ(toasts.dismissTimers().size(), 8u);
    EXPECT_EQ(rig.loop.activeTimers(), 8u) << "the evicted toast's timer is gone from the loop";
    EXPECT_EQ(list.back().timestamp, rig.clock.now());
}

TEST(ToastOverlayPanelController, ToastsExpireAfterFiveSecondsAndTheWindowIsReused) {
    Rig rig;
    rig.factory->initialFitting = {380, 60};
    ToastOverlayPanelController toasts(rig.services());
    toasts.show("first", "warn");
    auto* window = rig.window(toasts.panel());
    EXPECT_EQ(window->frame(), (OverlayRect{1280 - 380 - 16, 1024 - 60 - 16, 380, 60}));
    // Each toast has its own five seconds. The first is shown at 0 and the second at 2, so the
    // advance to 5 removes only the first, and the advance to 7 removes the second and hides the
    // window.
    rig.loop.advance(2);
    toasts.show("second", "error");
    rig.loop.advance(3);
    ASSERT_EQ(toasts.model().toasts.get().size(), 1u);
    EXPECT_EQ(toasts.model().toasts.get()[0].message, "second");
    EXPECT_TRUE(window->isVisible());
    rig.loop.advance(2);
    EXPECT_TRUE(toasts.model().toasts.get().empty());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(toasts.dismissTimers().empty());

    // The toast window hangs from the bottom edge, so a taller fitting size needs a new position
    // as well as a new height: y moves from 1024 - 60 - 16 = 948 to 928.
    window->fitting = {380, 80};
    toasts.show("third", "log");
    EXPECT_EQ(toasts.panel(), window) << "the window is reused";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->frame().height, 80) << "and placed anew";
}

TEST(ToastOverlayPanelController, TeardownCancelsTimersAndKeepsCounting) {
    Rig rig;
    ToastOverlayPanelController toasts(rig.services());
    for (int i = 0; i < 9; ++i) toasts.show("m", "log");
    toasts.teardown();
    EXPECT_EQ(rig.loop.activeTimers(), 0u);
    EXPECT_TRUE(toasts.model().toasts.get().empty());
    EXPECT_EQ(toasts.panel(), nullptr);
    toasts.show("again", "log");
    // Nine toasts came before the teardown and the count goes on at 10, so an id is not given out
    // twice by the same controller.
    EXPECT_EQ(toasts.model().toasts.get()[0].id, "toast.10");
    EXPECT_EQ(rig.factory->windows.size(), 2u);
}

TEST(ToastOverlayPanelController, DestroyingTheControllerRemovesItsTimeouts) {
    Rig rig;
    {
        ToastOverlayPanelController toasts(rig.services());
        toasts.show("m", "log");
        toasts.show("n", "log");
    }
    // The timers live in the loop and not in the controller, so its destructor has to cancel them;
    // the advance below goes past the five seconds at which they would have fired.
    EXPECT_EQ(rig.loop.activeTimers(), 0u);
    rig.loop.advance(10);  // nothing left to run against a dead controller
}

TEST(ToastEntry, MetaTextAndPalette) {
    FixedZoneCalendar utc(0);
    // Two hours ahead of UTC the same instant falls after midnight, so 22:13:20 turns into
    // 00:13:20: the text uses the calendar's zone and carries no date.
    FixedZoneCalendar plusTwo(7200);
    // 2023-11-14T22:13:20Z
    ToastEntry e{"toast.1", "m", "warn", Instant{1'700'000'000}};
    EXPECT_EQ(e.metaText(utc), "22:13:20 \u00b7 WARN");
    EXPECT_EQ(e.metaText(plusTwo), "00:13:20 \u00b7 WARN");
    // "log" is the one level shown here that is left out together with its separator. An empty
    // level keeps the separator with nothing after it.
    e.level = "log";
    EXPECT_EQ(e.metaText(utc), "22:13:20");
    e.level = "";
    EXPECT_EQ(e.metaText(utc), "22:13:20 \u00b7 ");
    // Upper-casing follows Unicode and may lengthen the text: the sharp s becomes SS, which a
    // byte-wise conversion would not give.
    e.level = "stra\u00dfe";
    EXPECT_EQ(e.metaText(utc), "22:13:20 \u00b7 STRASSE");

    // "info" has no colours of its own and stands for the fallback. Levels are compared exactly,
    // so "warning" and "Error" get the fallback too and not the colours of "warn" and "error".
    auto fallback = ToastPalette::forLevel("info");
    EXPECT_EQ(ToastPalette::forLevel("warning"), fallback);
    EXPECT_EQ(ToastPalette::forLevel("Error"), fallback);
    EXPECT_EQ(fallback.border, (Color{0.22, 0.741, 0.973, 1}));
    EXPECT_EQ(fallback.meta.opacity, 0.5);
    EXPECT_EQ(ToastPalette::forLevel("error").bg, (Color{0.498, 0.114, 0.114, 1}));
    EXPECT_EQ(ToastPalette::forLevel("warn").meta, (Color{1.0, 0.984, 0.918, 0.6}));
}

// ---- panel overlay ----

TEST(PanelOverlayPanelController, GroupsShareAPositionInIdOrder) {
    Rig rig;
    PanelOverlayPanelController panels(rig.services());
    // The groups arrive as b, a, Zed but are shown by group id, compared by character code, so the
    // capital Z comes first. Within a group the given order stays: a1 before a2.
    panels.update({panel("b1", "top-left")}, "b");
    panels.update({panel("a1", "top-left"), panel("a2", "top-left")}, "a");
    panels.update({panel("S", "top-left")}, "Zed");
    ASSERT_EQ(panels.slots().size(), 1u);
    EXPECT_EQ(ids(panels.slots().at("top-left").model->panels.get()),
              (std::vector<std::string>{"S", "a1", "a2", "b1"}));
}

TEST(PanelOverlayPanelController, PositionsMakeOneWindowEachAndUnknownOnesGoBottomRight) {
    Rig rig;
    rig.factory->initialFitting = {300, 100};
    PanelOverlayPanelController panels(rig.services());
    // Slots are keyed by the position string as given. A missing position is filed under
    // "bottom-right", while the unknown "bottom_right" gets a slot and window of its own that land
    // on the same corner, at 964,908.
    panels.update({panel("none"), panel("odd", "bottom_right"), panel("c", "center")}, "g");
    ASSERT_EQ(panels.slots().size(), 3u);
    EXPECT_EQ(ids(panels.slots().at("bottom-right").model->panels.get()), (std::vector<std::string>{"none"}));
    const OverlayRect corner{1280 - 300 - 16, 1024 - 100 - 16, 300, 100};
    EXPECT_EQ(panels.slots().at("bottom-right").panel->frame(), corner);
    EXPECT_EQ(panels.slots().at("bottom_right").panel->frame(), corner);
    EXPECT_EQ(panels.slots().at("center").panel->frame(), (OverlayRect{490, 462, 300, 100}));
}

TEST(PanelOverlayPanelController, EqualInputRendersNothing) {
    Rig rig;
    PanelOverlayPanelController panels(rig.services());
    panels.update({}, "g");
    EXPECT_TRUE(panels.slots().empty()) << "an empty list for an unknown group renders nothing";

    std::map<std::string, std::vector<PanelSnapshot>> tick{{"g", {panel("p", "top-right")}}, {"h", {}}};
    panels.replaceAll(tick);
    const auto& slot = panels.slots().at("top-right");
    auto* window = rig.window(slot.panel.get());
    // The frame changes of the first render are the baseline. Unlike the timer overlay, this
    // controller does not place its window again for equal input, so the number has to stand still
    // through both repeats.
    int frames = window->frameChanges;
    panels.replaceAll(tick);
    panels.update({panel("p", "top-right")}, "g");
    EXPECT_EQ(slot.model->panels.publishCount(), 1u);
    EXPECT_EQ(window->frameChanges, frames);
    EXPECT_EQ(panels.panelsByGroup().count("h"), 0u) << "no group holds an empty list";

    // The id stays the same and only the title differs, which shows that whole snapshots are
    // compared and not just their ids.
    tick["g"][0].title = "changed";
    panels.replaceAll(tick);
    EXPECT_EQ(slot.model->panels.publishCount(), 2u);
}

TEST(PanelOverlayPanelController, ChangedListsAreLaidOutAgainOnceTheLoopRuns) {
    Rig rig;
    rig.factory->initialFitting = {300, 100};
    PanelOverlayPanelController panels(rig.services());
    panels.update({panel("p", "top-left")}, "g");
    auto* window = rig.window(panels.slots().at("top-left").panel.get());
    window->fitting = {300, 180};  // the content settles later
    // The update above placed the window by its old fitting size. The re-layout it scheduled runs
    // here, without the clock moving on, and picks up the height of 180.
    rig.loop.runPending();
    rig.loop.advance(0);
    EXPECT_EQ(window->frame(), (OverlayRect{16, 16, 300, 180}));

    // A changed list schedules another re-layout, and teardown comes before the loop can run it.
    // Left behind, it would run against a slot that no longer exists.
    panels.update({panel("q", "top-left")}, "g");
    panels.teardown();
    EXPECT_EQ(rig.loop.activeTimers(), 0u) << "teardown removes the pending re-layout";
}

TEST(PanelOverlayPanelController, EmptyPositionsHideButKeepTheirWindow) {
    Rig rig;
    PanelOverlayPanelController panels(rig.services());
    panels.update({panel("p", "top-left")}, "g");
    // The raw pointer is kept to compare identities later: the slot outlives its last panel, so a
    // different group using the same position gets this very window back.
    OverlayWindow* window = panels.slots().at("top-left").panel.get();
    panels.removePanels("g");
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(panels.slots().at("top-left").model->panels.get().empty());
    panels.removePanels("g");  // nothing left: no render
    panels.update({panel("r", "top-left")}, "h");
    EXPECT_EQ(panels.slots().at("top-left").panel.get(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(rig.factory->windows.size(), 1u);
}

TEST(PanelOverlayPanelController, SystemPanelsAreReplacedInPlaceAndDismissed) {
    Rig rig;
    PanelOverlayPanelController panels(rig.services());
    PanelSnapshot a = panel("a", "center", "someone");
    panels.showSystemPanel(a);
    panels.showSystemPanel(panel("b", "center"));
    a.title = "second";
    // A panel with a known id takes the place of the old one, so "a" stays ahead of "b" instead of
    // moving to the end. Its own group "someone" is overwritten with "__system__" when it is
    // filed.
    panels.showSystemPanel(a);
    const auto& list = panels.panelsByGroup().at("__system__");
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list[0].title, std::optional<std::string>("second"));
    EXPECT_EQ(list[0].groupId, std::optional<std::string>("__system__"));

    // The count is taken first because dismissing an unknown id has to leave the model alone,
    // without even publishing an equal list.
    auto before = panels.slots().at("center").model->panels.publishCount();
    panels.dismissSystemPanel("unknown");
    EXPECT_EQ(panels.slots().at("center").model->panels.publishCount(), before);
    panels.dismissSystemPanel("a");
    EXPECT_EQ(ids(panels.panelsByGroup().at("__system__")), (std::vector<std::string>{"b"}));
    panels.showSystemPanel(panel("c", "center"));
    // An empty id dismisses all application panels, here "b" and "c". The group's entry goes too,
    // since no group may hold an empty list, and the window is hidden.
    panels.dismissSystemPanel("");
    EXPECT_EQ(panels.panelsByGroup().count("__system__"), 0u);
    EXPECT_FALSE(panels.slots().at("center").panel->isVisible());
}

// Only showSystemPanel files application panels: a rule can neither replace
// them nor make its own panels pass for them.
TEST(PanelOverlayPanelController, RulesNeverReachTheApplicationGroup) {
    Rig rig;
    PanelOverlayPanelController panels(rig.services());
    std::vector<std::tuple<std::string, std::string>> events;
    panels.setEventHandler([&](const std::string& group, const std::string& panelID, const std::string&,
                               const std::string&, const std::string&, const std::string&) {
        events.emplace_back(group, panelID);
    });

    // No application panels yet: a rule's "__system__" entry is still dropped.
    panels.replaceAll({{"__system__", {panel("fake", "center")}}, {"g", {panel("mine", "center", "__system__")}}});
    EXPECT_EQ(panels.panelsByGroup().count("__system__"), 0u);
    ASSERT_EQ(panels.panelsByGroup().at("g").size(), 1u);
    EXPECT_EQ(panels.panelsByGroup().at("g")[0].groupId, std::optional<std::string>("g"))
        << "a rule panel claiming the application group reports its rule's group";

    // update refuses the reserved group just as replaceAll did above, so neither call can create
    // it.
    panels.update({panel("fake2")}, "__system__");
    EXPECT_EQ(panels.panelsByGroup().count("__system__"), 0u);

    // Now that a real application panel exists, the three calls that follow try to replace, remove
    // and empty its group, and none of them may touch it.
    panels.showSystemPanel(panel("app", "center"));
    panels.replaceAll({{"__system__", {panel("fake", "center")}}});
    panels.removePanels("__system__");
    panels.update({}, "__system__");
    EXPECT_EQ(ids(panels.panelsByGroup().at("__system__")), (std::vector<std::string>{"app"}));
    EXPECT_EQ(panels.panelsByGroup().count("g"), 0u) << "replaceAll removes rule groups it does not name";

    // The events of the surviving panels carry the groups they were filed under.
    const auto& model = *panels.slots().at("center").model;
    // The model's callback is called directly, the way a click in the window would arrive. The
    // panel "mine" was removed with its group, so a single event is left.
    for (const auto& p : model.panels.get()) model.onEvent(p.groupId.value_or(""), p.id, "c", "click", "", "{}");
    EXPECT_EQ(events, (std::vector<std::tuple<std::string, std::string>>{{"__system__", "app"}}));
}

TEST(PanelOverlayPanelController, HandlerReachesEarlierAndLaterSlots) {
    Rig rig;
    PanelOverlayPanelController panels(rig.services());
    panels.update({panel("p", "top-left")}, "g");
    EXPECT_FALSE(panels.slots().at("top-left").model->onEvent) << "no handler: events are dropped";
    int calls = 0;
    // The handler is set between two slots: it has to be handed to the model that already exists
    // and remembered for the one made by the next update.
    panels.setEventHandler([&](auto&&...) { ++calls; });
    panels.update({panel("q", "top-right")}, "h");
    panels.slots().at("top-left").model->onEvent("g", "p", "c", "click", "", "{}");
    panels.slots().at("top-right").model->onEvent("h", "q", "c", "click", "", "{}");
    EXPECT_EQ(calls, 2);
    panels.teardown();
    EXPECT_TRUE(panels.slots().empty());
    EXPECT_TRUE(panels.panelsByGroup().empty());
    EXPECT_TRUE(panels.eventHandler()) << "teardown keeps the handler";
}

TEST(PanelOverlayPanelController, HeadlessServicesRunTheWholeCycle) {
    ManualClock clock;
    ManualMainLoop loop(&clock);
    auto services = OverlayServices::headless(loop, clock, kScreen);
    TimerOverlayPanelController timer(services);
    ToastOverlayPanelController toasts(services);
    PanelOverlayPanelController panels(services);
    timer.update({{"a", "A", 3}});
    toasts.show("hello", "log");
    panels.showSystemPanel(panel("p"));
    // Six seconds go past a toast's five, so only the toast window hides. The timer row had 3
    // seconds left but stays, because the overlay does not count down by itself and changes only
    // through update.
    loop.advance(6);
    EXPECT_TRUE(timer.panel()->isVisible());
    EXPECT_FALSE(toasts.panel()->isVisible());
    EXPECT_TRUE(panels.slots().at("bottom-right").panel->isVisible());
}

}  // namespace
