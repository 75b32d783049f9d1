// What each group in the settings page's list says it does now, against
// what the enforcement loop does at the same instant: the loop ticks once
// at the instant over the group's document (starting and ending budget
// periods as it does), its own rules judge the group (the schedule, the
// snoozes as the store reads them, the policy adapter's blocked
// applications, the evaluator's countdown), and the page, its clock set
// to that instant, is handed the document the loop left.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../HushwallAppFeature/BridgeHarness.hpp"
#include "HushwallCore/PolicyEvaluator.hpp"
#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Support/PageTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using json::Json;
using namespace std::chrono_literals;
using test::pumpFor;
using test::pumpUntilTrue;

namespace {

// A zone half an hour off whole hours from UTC and without summer time,
// for the page's engine and the loop alike.
constexpr const char* kZone = "Asia/Kolkata";

// Epoch ms of a local "YYYY-MM-DD HH:MM:SS" in the process's zone.
double localMs(const std::string& text) {
    std::tm tm{};
    tm.tm_isdst = -1;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6) {
        ADD_FAILURE() << "not a local time: " << text;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(std::mktime(&tm)) * 1000.0;
}

// Before anything of the page's engine starts: it takes its zone from the
// environment it is started in.
const bool kZoneSet = [] {
    setenv("TZ", kZone, 1);
    tzset();
    return true;
}();

// Runs before the page's scripts: the page's clock can be set to an instant,
// held there or running on from it.
const char* kClockScript = R"JS((function () {
  const Real = Date;
  let fixed = null;
  let offset = 0;
  class PageClock extends Real {
    constructor(...args) {
      if (args.length === 0) super(PageClock.now());
      else super(...args);
    }
    static now() { return fixed !== null ? fixed : Real.now() + offset; }
  }
  window.Date = PageClock;
  window.__setClock = (ms, running) => {
    fixed = running ? null : ms;
    offset = ms - Real.now();
    return true;
  };
})();)JS";

// What the loop does with a group at an instant, as the page says it too.
struct Verdict {
    std::string kind;
    Json at;       // when it next applies, is snoozed until, or gets its budget back (epoch ms)
    Json since;    // when its budget's period began
    Json minutes;  // budget left, whole minutes rounded up
};

// The loop's own judgement of group `id` at `now`, from the document its
// tick left.
Verdict loopVerdict(TolvaneWebStore& store, const std::string& id, Instant now, const Calendar& calendar) {
    const auto imported = store.importedGroups();
    EXPECT_TRUE(imported);
    if (!imported) return {};
    const std::vector<BlockGroup>& groups = imported.value().groups;
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const BlockGroup& g) { return g.id == id; });
    EXPECT_NE(it, groups.end());
    if (it == groups.end()) return {};
    const BlockGroup& g = *it;
    const TolvaneWebStore::UsageTimers timers = store.loadUsageTimers();
    UsageSnapshot usage;
    for (const auto& [key, ms] : timers.timersMs) usage.usageByGroupSeconds[key] = ms / 1000;
    usage.snoozesByGroup = store.loadSnoozes();

    if (!g.enabled) return {"off"};
    if (!g.isActive(now, calendar)) {
        // The first whole minute at which it is in force.
        const double minute = std::floor(now.secondsSince1970 / 60) * 60;
        for (int k = 1; k <= 8 * 1440; ++k) {
            const Instant at{minute + 60.0 * k};
            if (g.isActive(at, calendar)) return {"later", at.epochMilliseconds()};
        }
        return {"later"};
    }
    if (auto s = usage.snoozesByGroup.find(id); s != usage.snoozesByGroup.end() && s->second.phase(now) == SnoozePhase::active) {
        return {"snoozed", s->second.until->epochMilliseconds()};
    }
    const auto blocked = EndpointSecurityPolicyAdapter::blockedApplicationModes(groups, usage, now, calendar,
                                                                                 MacEnforcementMode::forceTerminate);
    std::set<std::string> apps;
    for (const auto& t : g.targets) {
        if (t.kind == BlockTarget::Kind::application) apps.insert(t.id);
    }
    const bool blocks = std::any_of(apps.begin(), apps.end(), [&](const std::string& a) { return blocked.count(a) > 0; });
    if (g.groupType == BlockGroupType::custom && g.targets.empty()) {
        EXPECT_FALSE(blocks);
        return {"custom"};
    }
    if (!isTimed(g.mode)) return {blocks ? "blocking" : g.targets.empty() ? "nothing" : "not blocking"};
    const auto anchor = timers.resetAtMs.find(id);
    EXPECT_NE(anchor, timers.resetAtMs.end()) << "the tick gives every timed group the start of its period";
    const Json since = anchor == timers.resetAtMs.end() ? Json() : Json(anchor->second);
    if (blocks) {
        return {"usedUp", g.resetIntervalHours > 0 && anchor != timers.resetAtMs.end()
                              ? Json(anchor->second + static_cast<double>(g.resetIntervalHours) * 3600000.0)
                              : Json(),
                since};
    }
    ActivityContext context;
    context.now = now;
    context.activeTargetIDs = apps;
    const EvaluationResult result = PolicyEvaluator().evaluate(groups, usage, context, calendar);
    for (const auto& row : result.visibleTimerItems) {
        if (row.groupID == id) return {"left", Json(), since, Json(std::ceil(row.remainingSeconds / 60))};
    }
    return {"left, without a countdown"};
}

// A group of the page's document that blocks one application.
Json gameGroup(Json extra = Json::object()) {
    Json g = {{"name", "Games"}, {"groupType", "app"}, {"mode", "instant"},
              {"apps", Json::array({{{"id", "org.example.Game"}, {"name", "Game"}}})}};
    for (const auto& [key, value] : extra.items()) g[key] = value;
    return g;
}

// The group with this id (and name).
Json withId(Json g, const std::string& id) {
    g["id"] = id;
    return g;
}
Json named(Json g, const std::string& name) {
    g["name"] = name;
    return g;
}

const Json kWeekdays = Json::array({"monday", "tuesday", "wednesday", "thursday", "friday"});

class PageGroupState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kZoneSet);
        if (!test::startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        std::filesystem::create_directories(tmp.path() / "shared");
        TolvaneWebPanel panel;
        panel.store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(tmp.path() / "shared"));
        panel.providers.permissionStateJSON = [] { return std::optional<std::string>(R"({"appBlockingGranted":true})"); };
        TolvaneWebView::Options options;
        options.openExternal = [](const std::string&) {};
        options.dialogs = std::make_shared<test::ScriptedDialogs>();
        view = std::make_unique<TolvaneWebView>(panel, GLibMainLoop::shared(), std::move(options));
        test::runAtEachLoad(view->webView(), kClockScript);
        window = test::shownInWindow(view->widget());
        ASSERT_TRUE(pageUntil("document.readyState === 'complete' && !!window.__mgPageInfo && !!window.__setClock"))
            << "the page did not load";
    }
    void TearDown() override {
        view.reset();
        if (window) gtk_widget_destroy(window);
        pumpFor(50ms);
    }

    Json page(const std::string& script) { return test::evaluateInPage(view->webView(), script); }
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = 15000ms) {
        return pumpUntilTrue([&] { return page("!!(" + condition + ")") == Json(true); }, limit);
    }

    // The loop's tick at `now` over the document; the document it leaves.
    static Json afterOneTick(Json document, double nowMs, Verdict* verdict, const std::string& id) {
        test::BridgeHarness h;
        h.clock.set(Instant::fromEpochMilliseconds(nowMs));
        h.writeDocument(document);
        MacEnforcementBridge::Environment env = h.environment();
        env.calendar = std::shared_ptr<const Calendar>(&CurrentCalendar::shared(), [](const Calendar*) {});
        auto bridge = std::make_unique<MacEnforcementBridge>(h.store, 1.0, std::move(env));
        bridge->start();
        bridge->stop();
        bridge.reset();
        *verdict = loopVerdict(*h.store, id, Instant::fromEpochMilliseconds(nowMs), CurrentCalendar::shared());
        return h.document();
    }

    // The page's reading of group `id` at `nowMs`, with its line in the list.
    Json pageReading(const Json& document, double nowMs, const std::string& id) {
        const std::string set = "__setClock(" + Json(nowMs).dump() + ", false), window.__mgApplyNativeStore(" +
                                Json(document.dump()).dump() + "), true";
        EXPECT_EQ(page(set), Json(true));
        return page("(() => { const g = state.groups.find((x) => x.model.id === " + Json(id).dump() +
                    "); const s = groupNow(g.model, Date.now());"
                    " const line = document.querySelector(`#group-list [data-state=\"${CSS.escape(g.key)}\"]`);"
                    " return {kind: s.kind, at: s.at, since: s.since, minutes: s.minutes, text: s.text,"
                    " line: line ? line.textContent : null}; })()");
    }

    test::TempDir tmp;
    std::unique_ptr<TolvaneWebView> view;
    GtkWidget* window = nullptr;
};

}  // namespace

// A table of groups and instants, each judged by the loop and read by the
// page: both say the same, and the page says it in the line shown.
TEST_F(PageGroupState, EachLineSaysWhatTheLoopDoesWithTheGroupAtThatInstant) {
    using Setup = std::function<void(Json& document, const std::string& id, double now)>;
    const Setup none = [](Json&, const std::string&, double) {};
    auto usage = [](double usedMin, const char* since) -> Setup {
        return [=](Json& d, const std::string& id, double) {
            d["usageTimersMs"][id] = usedMin * 60000;
            if (since) d["usageResetAtMs"][id] = localMs(since);
        };
    };
    auto snooze = [](double startsIn, double untilIn, double cooldownIn, double grantedIn) -> Setup {
        return [=](Json& d, const std::string& id, double now) {
            Json s = {{"untilMs", now + untilIn * 60000}, {"grantedAtMs", now + grantedIn * 60000}, {"justification", "x"}};
            if (startsIn != 0) s["startsAtMs"] = now + startsIn * 60000;
            if (cooldownIn != 0) s["cooldownUntilMs"] = now + cooldownIn * 60000;
            d["groupSnoozes"][id] = s;
        };
    };
    const Json workHours = {{"activeDays", kWeekdays}, {"timeWindowsText", "09:00-17:00"}};
    const Json acrossMidnight = {{"timeWindowsText", "22:00-23:59\n00:00-06:00"}};
    const Json budget = {{"mode", "timer"}, {"allowedMinutes", 30}, {"resetIntervalHours", 24}};
    auto with = [](Json a, const Json& b) {
        for (const auto& [key, value] : b.items()) a[key] = value;
        return a;
    };
    struct Case {
        const char* name;
        Json group;
        Setup setup;
        const char* at;  // local time (2030-03-04 is a Monday)
        const char* kind;
        std::string line;
    };
    const Case cases[] = {
        // Days and windows.
        {"work hours, a Monday evening", gameGroup(workHours), none, "2030-03-04 21:45:10", "later",
         "Not now \u00b7 from Tue 09:00"},
        {"work hours, a Friday evening: after the weekend", gameGroup(workHours), none, "2030-03-08 18:00:00", "later",
         "Not now \u00b7 from Mon 09:00"},
        {"work hours, a Wednesday morning", gameGroup(workHours), none, "2030-03-06 10:30:00", "blocking", "Blocking now"},
        {"work hours, 17:00 itself lies outside", gameGroup(workHours), none, "2030-03-06 17:00:00", "later",
         "Not now \u00b7 from Thu 09:00"},
        {"a night across midnight, before it", gameGroup(acrossMidnight), none, "2030-03-05 23:30:00", "blocking",
         "Blocking now"},
        {"a night across midnight, its minute 23:59 lies outside", gameGroup(acrossMidnight), none, "2030-03-05 23:59:30",
         "later", "Not now \u00b7 from Wed 00:00"},
        {"a night across midnight, the morning after", gameGroup(acrossMidnight), none, "2030-03-06 07:00:00", "later",
         "Not now \u00b7 from Wed 22:00"},
        {"the weekend only, on a Monday", gameGroup({{"activeDays", {"saturday", "sunday"}}}), none,
         "2030-03-04 12:00:00", "later", "Not now \u00b7 from Sat 00:00"},
        // Budgets.
        {"a budget with time left", gameGroup(budget), usage(12, "2030-03-04 08:12:00"), "2030-03-04 10:00:00", "left",
         "18 min left since Mon 08:12"},
        {"a budget used up comes back a period after its start", gameGroup(budget), usage(30, "2030-03-04 08:12:00"),
         "2030-03-04 10:00:00", "usedUp", "Budget used up until Tue 08:12"},
        {"a budget whose period has passed starts the next on its grid", gameGroup(budget),
         usage(30, "2030-03-03 04:00:00"), "2030-03-04 10:00:00", "left", "30 min left since Mon 04:00"},
        {"a budget that never restarts", gameGroup(with(budget, {{"resetIntervalHours", 0}})),
         usage(31, "2030-03-01 09:00:00"), "2030-03-04 10:00:00", "usedUp", "Budget used up; it does not restart by itself"},
        {"a budget of nothing, its period starting at the first tick", gameGroup(with(budget, {{"allowedMinutes", 0}})),
         none, "2030-03-04 10:00:00", "usedUp", "Budget used up until Tue 10:00"},
        {"a budget used up outside its hours", gameGroup(with(budget, workHours)), usage(30, "2030-03-04 08:12:00"),
         "2030-03-04 21:45:00", "later", "Not now \u00b7 from Tue 09:00"},
        // Snoozes.
        {"a snooze running", gameGroup(), snooze(0, 20, 0, -10), "2030-03-04 10:00:00", "snoozed",
         "Snoozed until Mon 10:20 \u00b7 20:00 left"},
        {"a snooze longer than the group's is held to its length", gameGroup(), snooze(0, 300, 0, -10),
         "2030-03-04 10:00:00", "snoozed", "Snoozed until Mon 10:20 \u00b7 20:00 left"},
        {"a snooze waiting to start", gameGroup(), snooze(5, 35, 0, 0), "2030-03-04 10:00:00", "blocking",
         "Blocking now \u00b7 Snooze starts in 5:00"},
        {"a snooze cooling down", gameGroup(), snooze(0, -1, 10, -31), "2030-03-04 10:00:00", "blocking",
         "Blocking now \u00b7 Cool-down: 10:00 left"},
        // A group that names nothing yet, and one that is off.
        {"an application group that names nothing yet", {{"name", "New"}, {"groupType", "app"}}, none,
         "2030-03-04 10:00:00", "nothing", "Blocks nothing yet: choose what to block"},
        {"off", gameGroup({{"enabled", false}}), none, "2030-03-04 10:00:00", "off", "Off"},
        // Custom rules.
        {"a custom group without targets", {{"name", "Rule"}, {"groupType", "custom"}, {"blockingRulesText", "() => {}"}},
         none, "2030-03-04 10:00:00", "custom", "Its rule decides what it blocks"},
        {"a custom group that names an application", gameGroup({{"groupType", "custom"}, {"blockingRulesText", "() => {}"}}),
         none, "2030-03-04 10:00:00", "blocking", "Blocking now \u00b7 its rule decides the rest"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "G" + std::to_string(index++);
        const double now = localMs(c.at);
        Json group = c.group;
        group["id"] = id;
        Json document = {{"blockedGroups", Json::array({group})}};
        c.setup(document, id, now);
        Verdict loop;
        const Json left = afterOneTick(document, now, &loop, id);
        Json read = pageReading(left, now, id);  // not const: a reading that failed lacks its keys
        EXPECT_EQ(loop.kind, c.kind);
        EXPECT_EQ(read["kind"], loop.kind);
        EXPECT_EQ(read["at"], loop.at);
        if (loop.kind == "left" || loop.kind == "usedUp") {
            EXPECT_EQ(read["since"], loop.since);
        }
        EXPECT_EQ(read["minutes"], loop.minutes);
        EXPECT_EQ(read["text"], c.line);
        EXPECT_EQ(read["line"], c.line);
    }
}

// The lines change by themselves when a group's state does: a window
// starting, a budget coming back, a snooze ending.
TEST_F(PageGroupState, ALineChangesByItselfWhenItsGroupsStateDoes) {
    const double start = localMs("2030-03-04 09:00:00");
    Json doc = {{"blockedGroups",
                 Json::array({withId(gameGroup({{"activeDays", kWeekdays}, {"timeWindowsText", "09:00-17:00"}}), "W"),
                              withId(gameGroup({{"mode", "timer"}, {"allowedMinutes", 10}, {"resetIntervalHours", 24}}),
                                     "B")})},
                {"usageTimersMs", {{"B", 600000}}},
                {"usageResetAtMs", {{"B", start - 24 * 3600000.0}}}};
    // Six seconds before 09:00, the clock running. No snooze runs: the
    // round of the snoozes that follows a drawing ends, and none draws the
    // lines after it.
    ASSERT_EQ(page("__setClock(" + Json(start - 6000).dump() + ", true), window.__mgApplyNativeStore(" +
                   Json(doc.dump()).dump() + "), true"),
              Json(true));
    const std::string lines =
        "['W', 'B'].map((k) => document.querySelector(`#group-list [data-state=\"${k}\"]`).textContent)";
    EXPECT_EQ(page(lines), Json::array({"Not now \u00b7 from Mon 09:00", "Budget used up until Mon 09:00"}));
    ASSERT_TRUE(pageUntil("snoozeTimer === 0", 5000ms));
    EXPECT_TRUE(pageUntil(lines + ".join('|') === 'Blocking now|10 min left since Mon 09:00'", 10000ms)) << page(lines);
    EXPECT_GE(page("Date.now()").get<double>(), start);
}

// The list as a user sees it on a Monday evening.
TEST_F(PageGroupState, ScreenshotOfTheListOnAMondayEvening) {
    const double now = localMs("2030-03-04 21:45:10");
    Json doc = {{"blockedGroups",
                 Json::array({
                     withId(named(gameGroup({{"activeDays", kWeekdays}, {"timeWindowsText", "09:00-17:00"}}), "Work hours"), "W"),
                     withId(named(gameGroup({{"mode", "timer"}, {"allowedMinutes", 60}}), "Evening games"), "E"),
                     withId(named(gameGroup({{"mode", "timer"}, {"allowedMinutes", 30}}), "Videos"), "V"),
                     withId(named(gameGroup(), "Chat"), "C"),
                     withId(named(gameGroup({{"enabled", false}}), "Holidays"), "H"),
                     withId({{"name", "Late nights"}, {"groupType", "custom"}, {"blockingRulesText", "() => {}"}}, "R"),
                 })},
                {"usageTimersMs", {{"E", 25 * 60000}, {"V", 30 * 60000}}},
                {"usageResetAtMs", {{"E", localMs("2030-03-04 18:30:00")}, {"V", localMs("2030-03-04 08:12:00")}}},
                {"groupSnoozes", {{"C", {{"untilMs", now + 12 * 60000}, {"grantedAtMs", now - 60000}, {"justification", "x"}}}}}};
    ASSERT_EQ(page("__setClock(" + Json(now).dump() + ", false), window.__mgApplyNativeStore(" + Json(doc.dump()).dump() +
                   "), true"),
              Json(true));
    EXPECT_EQ(page("[...document.querySelectorAll('#group-list [data-state]')].map((n) => n.textContent)"),
              Json::array({"Not now \u00b7 from Tue 09:00", "35 min left since Mon 18:30", "Budget used up until Tue 08:12",
                           "Snoozed until Mon 21:57 \u00b7 12:00 left", "Off", "Its rule decides what it blocks"}));
    pumpFor(300ms);
    const test::PageSnapshot shot = test::snapshotOfPage(view->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE);
    ASSERT_TRUE(shot.done);
    ASSERT_NE(shot.surface, nullptr);
    const auto out = test::artifactsDirectory() / "group-list-states.png";
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot.surface);
}
