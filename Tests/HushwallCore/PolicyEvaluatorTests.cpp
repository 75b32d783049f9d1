/*
 * Checks how block groups, recorded usage and current activity turn into decisions and visible
 * timer rows. Small builders make the three inputs, and evaluate() hands them to a new
 * PolicyEvaluator with a fixed calendar and a fixed time, so results do not depend on the
 * machine's clock or zone. A group that is enabled, on schedule, touched and not snoozed yields a
 * shield or, while a timed group has time left, a status message. Timed groups also yield a timer
 * row. The last test calls the target matching directly, without the rest of the evaluation.
 */
#include <gtest/gtest.h>

#include <climits>

#include "HushwallCore/PolicyEvaluator.hpp"

using namespace hushwall;

namespace {

const FixedZoneCalendar kUtc;
// 2024-01-01 (a Monday) 12:00 UTC.
const Instant kNow = Instant::fromSeconds(static_cast<double>(daysFromCivil(2024, 1, 1)) * 86400 + 12 * 3600);

BlockTarget app(const std::string& id) { return BlockTarget{id, BlockTarget::Kind::application, id, id, {}}; }

// Builds a group that applies at kNow: it is enabled, active on every weekday and has no time
// windows. Tests then change one condition at a time. The default allowance of 15 minutes is the
// 900 seconds that the expected remainders start from.
BlockGroup makeGroup(const std::string& id, BlockingMode mode, std::vector<std::string> targetIDs,
                     int64_t allowedMinutes = 15) {
    BlockGroup g;
    g.id = id;
    g.groupType = BlockGroupType::app;
    g.name = "Group " + id;
    g.enabled = true;
    g.mode = mode;
    g.allowedMinutes = allowedMinutes;
    // The two iterators must belong to one container, so this relies on allCases handing out the
    // same one at both calls.
    g.activeDays = {allCases<Weekday>().begin(), allCases<Weekday>().end()};
    for (const auto& t : targetIDs) g.targets.push_back(app(t));
    return g;
}

ActivityContext context(std::set<std::string> active, std::optional<BlockTarget> target = std::nullopt) {
    ActivityContext c;
    c.now = kNow;
    c.target = std::move(target);
    c.activeTargetIDs = std::move(active);
    return c;
}

UsageSnapshot usage(std::map<std::string, double> used, std::map<std::string, SnoozeState> snoozes = {}) {
    UsageSnapshot u;
    u.usageByGroupSeconds = std::move(used);
    u.snoozesByGroup = std::move(snoozes);
    return u;
}

EvaluationResult evaluate(const std::vector<BlockGroup>& groups, const UsageSnapshot& u, const ActivityContext& c) {
    return PolicyEvaluator().evaluate(groups, u, c, kUtc);
}

}  // namespace

TEST(PolicyEvaluator, EmptyInputGivesNothing) {
    auto r = evaluate({}, usage({}), context({"x"}));
    EXPECT_TRUE(r.decisions.empty());
    EXPECT_TRUE(r.visibleTimerItems.empty());
}

TEST(PolicyEvaluator, GroupsAreVisitedLastToFirst) {
    auto r = evaluate({makeGroup("A", BlockingMode::instant, {"a"}), makeGroup("B", BlockingMode::instant, {"b"})},
                      usage({}), context({"a", "b"}));
    ASSERT_EQ(r.decisions.size(), 2u);
    // The input order is A, B, so B comes first in the output; rows and decisions both follow this
    // reversed order.
    EXPECT_EQ(r.decisions[0].groupID, "B");
    EXPECT_EQ(r.decisions[1].groupID, "A");
    EXPECT_EQ(r.decisions[0].action, PolicyAction::shield);

    // Both groups hold the same target, and each still gets its own row: a match in one group does
    // not use the target up for the other.
    auto timed = evaluate({makeGroup("A", BlockingMode::timer, {"a"}), makeGroup("B", BlockingMode::afterMinutes, {"a"})},
                          usage({}), context({"a"}));
    ASSERT_EQ(timed.visibleTimerItems.size(), 2u);
    EXPECT_EQ(timed.visibleTimerItems[0].groupID, "B");
    EXPECT_EQ(timed.visibleTimerItems[1].groupID, "A");
}

TEST(PolicyEvaluator, RemainingTimeOfTimedGroups) {
    struct Case {
        int64_t allowedMinutes;
        std::optional<double> used;
        double remaining;
        std::optional<int> minutesInText;  // absent: a shield
    };
    // The remainder is the allowance in seconds minus the usage, never below zero, and the text
    // rounds minutes up. With 15 minutes and 841 seconds used, 900 - 841 leaves 59, shown as 1
    // minute; with 839 used, 61 are left, shown as 2. Negative usage adds time: 900 + 60 gives
    // 960, or 16 minutes. Half a second left still shows 1 minute and does not shield yet.
    const Case cases[] = {
        {15, std::nullopt, 900, 15}, {15, 841, 59, 1},          {15, 839, 61, 2},
        {15, 900, 0, std::nullopt},  {15, 1000, 0, std::nullopt}, {0, std::nullopt, 0, std::nullopt},
        {-5, 0, 0, std::nullopt},    {-5, 10, 0, std::nullopt},  {15, -60, 960, 16},
        {15, 899.5, 0.5, 1},
    };
    for (const auto& c : cases) {
        BlockGroup g = makeGroup("G", BlockingMode::afterMinutes, {"a"}, c.allowedMinutes);
        std::map<std::string, double> used;
        // Without an entry in the map the group counts as unused, which is not the same input as a
        // stored zero but leads to the full allowance as well.
        if (c.used) used["G"] = *c.used;
        auto r = evaluate({g}, usage(used), context({"a"}));
        std::string label = std::to_string(c.allowedMinutes) + " min, used " + (c.used ? std::to_string(*c.used) : "none");
        // The row is there even when nothing remains and the decision has become a shield.
        ASSERT_EQ(r.visibleTimerItems.size(), 1u) << label;
        EXPECT_EQ(r.visibleTimerItems[0].remainingSeconds, c.remaining) << label;
        EXPECT_EQ(r.visibleTimerItems[0].name, "Group G");
        ASSERT_EQ(r.decisions.size(), 1u) << label;
        const PolicyDecision& d = r.decisions[0];
        if (!c.minutesInText) {
            EXPECT_EQ(d.action, PolicyAction::shield) << label;
            EXPECT_EQ(d.reason, "Group G is blocked.") << label;
            continue;
        }
        std::string text = "Group G: " + std::to_string(*c.minutesInText) + " minutes remaining.";
        EXPECT_EQ(d.action, PolicyAction::showStatus) << label;
        EXPECT_EQ(d.reason, text) << label;
        EXPECT_EQ(d.shieldMessage, "") << label;
        EXPECT_EQ(d.groupID, "G");
        EXPECT_EQ(d.targetIDs, std::set<std::string>{"a"});
        EXPECT_TRUE(d.metadata.empty());
        ASSERT_TRUE(d.overlayStatus);
        // The same text serves as reason and overlay message. The last field, the expiry, stays
        // empty: the status names the group but sets no end time.
        EXPECT_EQ(*d.overlayStatus, (OverlayStatus{"Group G", text, "G", std::nullopt})) << label;
    }
}

TEST(PolicyEvaluator, HugeBudgetsSaturate) {
    // INT64_MAX minutes times 60 does not fit in 64 bits, so the seconds must stop at INT64_MAX
    // instead of wrapping to a negative number, which would shield at once.
    BlockGroup g = makeGroup("G", BlockingMode::timer, {"a"}, INT64_MAX);
    auto r = evaluate({g}, usage({}), context({"a"}));
    ASSERT_EQ(r.visibleTimerItems.size(), 1u);
    EXPECT_EQ(r.visibleTimerItems[0].remainingSeconds, static_cast<double>(INT64_MAX));
    // As a double the remainder is 2 to the 63rd, and a sixtieth of it is about
    // 153722867280912930. Doubles of that size lie 32 apart, so the nearest one, ending in 928, is
    // what the text shows.
    EXPECT_EQ(r.decisions[0].reason, "Group G: 153722867280912928 minutes remaining.");
}

TEST(PolicyEvaluator, ShieldTexts) {
    BlockGroup g = makeGroup("G", BlockingMode::instant, {"a"});
    PolicyDecision plain = evaluate({g}, usage({}), context({"a"})).decisions.at(0);
    EXPECT_EQ(plain.reason, "Group G is blocked.");
    EXPECT_EQ(plain.shieldMessage, "Group G is blocked.");
    EXPECT_EQ(*plain.overlayStatus, (OverlayStatus{"Group G", "Group G is blocked.", "G", std::nullopt}));

    // A single space is used as it stands, so a fallback message is not trimmed before it is
    // chosen. It replaces the default text in three places, while the title keeps the group's
    // name.
    for (const char* fallback : {"Go outside.", " "}) {
        g.fallbackMessage = fallback;
        PolicyDecision d = evaluate({g}, usage({}), context({"a"})).decisions.at(0);
        EXPECT_EQ(d.reason, fallback);
        EXPECT_EQ(d.shieldMessage, fallback);
        EXPECT_EQ(d.overlayStatus->message, fallback);
        EXPECT_EQ(d.overlayStatus->title, "Group G");
    }
}

TEST(PolicyEvaluator, OnlyActiveSnoozesSuppress) {
    BlockGroup g = makeGroup("G", BlockingMode::afterMinutes, {"a"});
    struct Case {
        const char* name;
        SnoozeState snooze;
        bool suppressed;
    };
    // The three times are the start, the end and the end of the cooldown, and an empty start
    // counts as already begun. The "over" case ends exactly at kNow, which shows that the end
    // instant itself no longer belongs to the snooze.
    const Case cases[] = {
        {"active", SnoozeState{{}, kNow + 60, {}, ""}, true},
        {"pending", SnoozeState{kNow + 60, kNow + 120, {}, ""}, false},
        {"cooldown", SnoozeState{{}, kNow - 60, kNow + 60, ""}, false},
        {"over", SnoozeState{{}, kNow, {}, ""}, false},
    };
    for (const auto& c : cases) {
        auto r = evaluate({g}, usage({}, {{"G", c.snooze}}), context({"a"}));
        EXPECT_EQ(r.decisions.empty(), c.suppressed) << c.name;
        // An active snooze hides the timer row too, not only the decision.
        EXPECT_EQ(r.visibleTimerItems.empty(), c.suppressed) << c.name;
    }
}

TEST(PolicyEvaluator, GroupsThatDoNotApplyYieldNothing) {
    // Each group here fails for a reason of its own: this one is timed but its target "a" is not
    // active, and not even a timer row may appear for it.
    BlockGroup untouched = makeGroup("U", BlockingMode::afterMinutes, {"a"});
    BlockGroup disabled = makeGroup("D", BlockingMode::instant, {"b"});
    disabled.enabled = false;
    BlockGroup offSchedule = makeGroup("S", BlockingMode::instant, {"b"});
    // The window opens at 13:00 and kNow is 12:00, so the group is off schedule although its
    // target is active.
    offSchedule.timeWindows = {TimeWindow(TimeOfDay(13, 0), TimeOfDay(14, 0))};
    // An empty target list means no match for a site group; only the group type separates this
    // case from the custom groups tested next.
    BlockGroup site = makeGroup("W", BlockingMode::instant, {});
    site.groupType = BlockGroupType::site;
    auto r = evaluate({untouched, disabled, offSchedule, site}, usage({}), context({"b"}));
    EXPECT_TRUE(r.decisions.empty());
    EXPECT_TRUE(r.visibleTimerItems.empty());
}

TEST(PolicyEvaluator, CustomGroupsWithoutTargets) {
    // Nothing is active and the group has no targets, yet it must apply. Its decision then carries
    // an empty target set, so code that uses decisions cannot take an empty set to mean that
    // nothing is blocked.
    BlockGroup instant = makeGroup("C", BlockingMode::instant, {});
    instant.groupType = BlockGroupType::custom;
    instant.activeDays.clear();  // custom groups follow only `enabled`
    auto r = evaluate({instant}, usage({}), context({}));
    ASSERT_EQ(r.decisions.size(), 1u);
    EXPECT_EQ(r.decisions[0].action, PolicyAction::shield);
    EXPECT_TRUE(r.decisions[0].targetIDs.empty());

    BlockGroup timed = instant;
    timed.mode = BlockingMode::timer;
    auto t = evaluate({timed}, usage({{"C", 60}}), context({}));
    ASSERT_EQ(t.visibleTimerItems.size(), 1u);
    // 15 minutes are 900 seconds, and 60 of them are used.
    EXPECT_EQ(t.visibleTimerItems[0].remainingSeconds, 840);
    EXPECT_EQ(t.decisions.at(0).action, PolicyAction::showStatus);
}

TEST(PolicyEvaluator, MatchingTargetIDs) {
    BlockGroup g = makeGroup("G", BlockingMode::instant, {"a", "b", "c"});
    struct Case {
        const char* name;
        ActivityContext context;
        std::set<std::string> expected;
    };
    // A context target that belongs to the group is the whole answer, even when other targets of
    // the group are active: with b and c active and a as the context target, the result is just a.
    // If the target is outside the group it is ignored, and the active ids that the group holds
    // are returned.
    const Case cases[] = {
        {"context target wins over active ids", context({"b", "c"}, app("a")), {"a"}},
        {"context target outside the group", context({"b", "z"}, app("z")), {"b"}},
        {"intersection", context({"a", "c", "z"}), {"a", "c"}},
        {"none touched", context({"z"}), {}},
        {"context target without active ids", context({}, app("a")), {"a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyEvaluator::matchingTargetIDs(g, c.context), c.expected) << c.name;
    }
    // The group's id ends in a composed letter, the active id in a plain e plus a combining
    // accent. The bytes differ, but the ids must match as text.
    BlockGroup accented = makeGroup("G", BlockingMode::instant, {"caf\xC3\xA9"});
    EXPECT_EQ(PolicyEvaluator::matchingTargetIDs(accented, context({"cafe\xCC\x81"})).size(), 1u);
    // No targets give an empty set, so a custom group without targets has to be let through by the
    // evaluation itself and not by this match.
    EXPECT_TRUE(PolicyEvaluator::matchingTargetIDs(makeGroup("E", BlockingMode::instant, {}), context({"a"})).empty());
}
