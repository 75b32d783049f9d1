// What the editor's list, form and cards show, computed from model values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "HushwallAppFeature/Editor/EditorTexts.hpp"
#include "HushwallAppFeature/Editor/TolvaneAppState.hpp"

using namespace hushwall;

namespace {

// Test ids differ from the display names, so an expected text that holds names shows that the id
// was not used.
BlockTarget named(std::string id, std::string displayName) {
    return BlockTarget{std::move(id), BlockTarget::Kind::application, std::move(displayName), "", {}};
}

// The set itself sorts by bytes and drops duplicates: {"b", "a"} is already walked as a, b before
// decisionTargets sees it.
PolicyDecision decision(std::string reason, std::string shield, std::set<std::string> targets) {
    PolicyDecision d;
    d.action = PolicyAction::shield;
    d.reason = std::move(reason);
    d.shieldMessage = std::move(shield);
    d.targetIDs = std::move(targets);
    return d;
}

}  // namespace

TEST(EditorTexts, SummaryNamesTypeModeAndTargetsInOrder) {
    // The sample is just a base. Each case overwrites type, mode and targets, so nothing carries
    // over from the case before.
    BlockGroup g = TolvaneAppState::sampleGroups()[0];
    struct Case {
        BlockGroupType type;
        BlockingMode mode;
        std::vector<BlockTarget> targets;
        const char* want;
    };
    // Video before Chat shows that list order is kept, not sorted. Two empty names join to ", ",
    // which is not empty, so "no targets" does not appear.
    const Case cases[] = {
        {BlockGroupType::app, BlockingMode::afterMinutes, {named("v", "Video"), named("c", "Chat")},
         "app \u00B7 after-minutes \u00B7 Video, Chat"},
        {BlockGroupType::app, BlockingMode::afterMinutes, {}, "app \u00B7 after-minutes \u00B7 no targets"},
        {BlockGroupType::custom, BlockingMode::timer, {named("b", "Same"), named("a", "Same")},
         "custom \u00B7 timer \u00B7 Same, Same"},
        // Names that join to nothing count as no targets; one empty name among others stays.
        {BlockGroupType::site, BlockingMode::instant, {named("e", "")}, "site \u00B7 instant \u00B7 no targets"},
        {BlockGroupType::site, BlockingMode::instant, {named("e", ""), named("f", "")},
         "site \u00B7 instant \u00B7 , "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        g.groupType = c.type;
        g.mode = c.mode;
        g.targets = c.targets;
        EXPECT_EQ(EditorTexts::summary(g), c.want);
    }
}

TEST(EditorTexts, DetailTitleIsTheGroupNameEvenWhenEmpty) {
    BlockGroup g = TolvaneAppState::sampleGroups()[0];
    EXPECT_EQ(EditorTexts::detailTitle(g), "Short Video Budget");
    // An empty name is still a selected group; the fallback title belongs to nullopt alone.
    g.name = "";
    EXPECT_EQ(EditorTexts::detailTitle(g), "");
    EXPECT_EQ(EditorTexts::detailTitle(std::nullopt), "Mac Orbel");
}

TEST(EditorTexts, DecisionRowsShowReasonElseShieldAndSortedTargets) {
    struct Case {
        PolicyDecision d;
        const char* text;
        const char* targets;
    };
    // Names compare character by character, not as numbers: "a10" comes before "a9" because '1' is
    // less than '9'. With reason and shield both empty the text stays empty, yet the targets still
    // show.
    const Case cases[] = {
        {decision("Reason", "Shield", {"b", "a"}), "Reason", "a, b"},
        {decision("", "Shield", {}), "Shield", ""},
        {decision("", "", {"z"}), "", "z"},
        // Plain byte order: upper case before lower case.
        {decision("r", "", {"b", "B", "a10", "a9"}), "r", "B, a10, a9, b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EditorTexts::decisionText(c.d), c.text);
        EXPECT_EQ(EditorTexts::decisionTargets(c.d), c.targets);
    }
}

TEST(EditorTexts, LogShowsActionAndMessageForAtMostThirtyRows) {
    PolicyApplicationLogEntry e{Instant::fromSeconds(0), PolicyAction::requestSnooze, std::nullopt, "later"};
    EXPECT_EQ(EditorTexts::logLine(e), "requestSnooze: later");
    // The colon and the space after it stay when there is no message.
    e.message = "";
    EXPECT_EQ(EditorTexts::logLine(e), "requestSnooze: ");
    // The pairs 30 and 31 sit on both sides of the cap: the first count passes unchanged, the
    // second is cut to 30.
    for (auto [entries, rows] : {std::pair<size_t, size_t>{0, 0}, {1, 1}, {30, 30}, {31, 30}, {200, 30}}) {
        EXPECT_EQ(EditorTexts::logRowCount(entries), rows) << entries;
    }
}

TEST(EditorTexts, LogDateIsTheLocalesShortNumericDateAndTime) {
    const Instant when = Instant::fromSeconds(1797417000);  // 2026-12-16T10:30:00Z
    EXPECT_EQ(EditorTexts::logDate(when, "en_GB", "UTC"), "16/12/2026, 10:30");
    // Berlin is one hour ahead of UTC in December, so 10:30 becomes 11:30.
    EXPECT_EQ(EditorTexts::logDate(when, "de_DE", "Europe/Berlin"), "16.12.26, 11:30");
    const std::string us = EditorTexts::logDate(when, "en_US", "UTC");
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves open how the day period after the minutes is written.
    EXPECT_EQ(us.rfind("12/16/26, 10:30", 0), 0u) << us;
    // The C library's locale plays no part.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(EditorTexts::logDate(when, "en_GB", "UTC"), "16/12/2026, 10:30");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

TEST(EditorTexts, UsageMinutesTruncateAndSurviveOddValues) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> seconds;
        int64_t minutes;
    };
    // Truncation goes toward zero: -90 s is -1.5 minutes and gives -1, where rounding down would
    // give -2. Converting NaN or an infinity straight to an integer is undefined in C++, so these
    // need fixed results.
    const Case cases[] = {
        {std::nullopt, 0}, {0, 0}, {59.9, 0}, {90, 1}, {120, 2}, {28800, 480}, {-90, -1},
        {std::nan(""), 0}, {inf, std::numeric_limits<int64_t>::max()}, {-inf, std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        UsageSnapshot usage;
        // With nullopt the group has no entry at all, which must read as 0 minutes.
        if (c.seconds) usage.usageByGroupSeconds["g"] = *c.seconds;
        // A second group's 100 minutes would show up in the result if the lookup ignored the id.
        usage.usageByGroupSeconds["other"] = 6000;
        EXPECT_EQ(EditorTexts::usageMinutes(usage, "g"), c.minutes) << (c.seconds ? *c.seconds : -1.0);
    }
}

TEST(EditorTexts, SteppersStayWithinTheirRange) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t value, delta, low, high;
        std::optional<int64_t> next;
    };
    // The step is taken first, then clamped: 600 - 1 = 599 becomes 480, and -7 + 1 = -6 becomes 1.
    // A step that leads further out, or off the end of the range, gives nullopt.
    const Case cases[] = {
        {15, +1, 1, 480, 16},  {15, -1, 1, 480, 14},    {1, -1, 1, 480, std::nullopt}, {480, +1, 1, 480, std::nullopt},
        {0, -1, 0, 480, std::nullopt}, {0, +1, 0, 480, 1}, {479, +1, 0, 480, 480},
        // Values from a hand-edited file come back into range on the next step.
        {600, -1, 0, 480, 480}, {600, +1, 0, 480, std::nullopt}, {-7, +1, 1, 480, 1}, {-7, -1, 1, 480, std::nullopt},
        {big, -1, 0, 480, 480},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EditorTexts::stepped(c.value, c.delta, c.low, c.high), c.next)
            << c.value << (c.delta > 0 ? " up" : " down");
    }
}

TEST(EditorTexts, StepperLabelsUsePlainDigitsWhateverTheLocale) {
    // German formatting groups thousands with a dot, so a label that followed the locale could
    // read 1.234.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(EditorTexts::allowedMinutesLabel(1234), "Allowed minutes: 1234");
    EXPECT_EQ(EditorTexts::usageMinutesLabel(-1), "Current usage minutes: -1");
    std::setlocale(LC_ALL, "C");
}
