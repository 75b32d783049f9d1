/*
 * Pins down how schedule text becomes time windows, how windows and block groups are tested
 * against an instant, and which JSON forms decode. Instants are built in UTC by one helper and
 * turned into hours, minutes and weekdays by a calendar that the test passes in, so results depend
 * on neither the machine's clock nor its zone. Refused text is an ordinary outcome here and gives
 * an empty optional, while malformed JSON must throw.
 */
#include <gtest/gtest.h>

#include <climits>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/Schedule.hpp"
#include "Platform/Foundation/Calendar.hpp"

using namespace hushwall;
using json::Json;

namespace {

// 2024-01-01 (a Monday) at hh:mm:ss UTC.
Instant mondayAt(int h, int m, int s = 0) {
    // The day count becomes a double before the multiplication, and whole seconds of this size are
    // exact in a double. mondayAt(8, 59, 59) adds 28800 + 3540 + 59 = 32399 seconds to midnight.
    return Instant::fromSeconds(static_cast<double>(daysFromCivil(2024, 1, 1)) * 86400 + h * 3600 + m * 60 + s);
}

// A calendar whose weekday number is whatever the test says.
class WeekdayCalendar final : public Calendar {
public:
    explicit WeekdayCalendar(int weekday) : weekday_(weekday) {}
    DateComponents components(Instant) const override {
        DateComponents c;
        // The instant is ignored and the other components keep their defaults, so this calendar
        // suits code that reads nothing but the weekday.
        c.weekday = weekday_;
        return c;
    }
    long long utcOffsetSeconds(Instant) const override { return 0; }

private:
    int weekday_;
};

// Numbers are not padded, so 09:05 shows as 9:5. A refused line becomes a string too, which lets
// one expected column cover both outcomes.
std::string show(const std::optional<TimeWindow>& w) {
    if (!w) return "absent";
    auto t = [](const TimeOfDay& x) { return std::to_string(x.hour) + ":" + std::to_string(x.minute); };
    return t(w->start) + "-" + t(w->end);
}

BlockGroup group(BlockGroupType type, bool enabled, std::set<Weekday> days, std::vector<TimeWindow> windows) {
    BlockGroup g;
    g.id = "g";
    g.groupType = type;
    g.enabled = enabled;
    g.activeDays = std::move(days);
    g.timeWindows = std::move(windows);
    return g;
}

// Begin and end come from two separate calls, so allCases must hand out the same underlying
// storage each time.
std::set<Weekday> allDays() { return {allCases<Weekday>().begin(), allCases<Weekday>().end()}; }

}  // namespace

// Outer whitespace is trimmed and colons are removed, after which each half must have exactly four
// characters. "9:00" shrinks to "900" and is refused, while "+900" has four and reads as hour +9,
// minute 0.
TEST(ScheduleParser, WindowAcceptAndRefuse) {
    struct Case {
        const char* line;
        const char* expected;
    };
    // The start must lie strictly before the end, so a window can neither cross midnight
    // (22:00-06:00) nor be empty (09:00-09:00).
    const Case cases[] = {
        {"09:00-17:00", "9:0-17:0"},
        {"0900-1700", "9:0-17:0"},
        {"  09:00 - 17:00  ", "9:0-17:0"},
        {"\t09:00-17:00\n", "9:0-17:0"},
        {"0:9:0:0-1:7:00", "9:0-17:0"},  // colons are deleted wherever they stand
        {"+900-1700", "9:0-17:0"},
        {"0000-2359", "0:0-23:59"},
        {"9:00-17:00", "absent"},  // three characters once the colon is gone
        {"22:00-06:00", "absent"},
        {"09:00-09:00", "absent"},
        {"0900-1700-1800", "absent"},
        {"0900--1700", "absent"},
        {"0900", "absent"},
        {"-0900", "absent"},
        {"0900-2400", "absent"},
        {"0900-1760", "absent"},
        {"09 0-1700", "absent"},
        {"0a00-1700", "absent"},
        {"0900-17０0", "absent"},  // a non-ASCII digit
        {"", "absent"},
        {"   ", "absent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(ScheduleParser::parseWindow(c.line)), c.expected) << c.line;
    }
}

// The four characters left after trimming are read as two signed two-character numbers, and the
// range check comes after that. "+9+5" gives 9 and 5, and "-000" gives hour -0, which is 0 and
// passes, but "-100" gives hour -1 and fails.
TEST(ScheduleParser, TimeHalves) {
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {"0930", std::pair{9, 30}},
        {" 0930 ", std::pair{9, 30}},
        {"-000", std::pair{0, 0}},
        {"+9+5", std::pair{9, 5}},
        {"09-5", std::nullopt},  // a negative minute
        {"-100", std::nullopt},  // a negative hour
        {"2400", std::nullopt},
        {"0060", std::nullopt},
        {"093", std::nullopt},
        {"09300", std::nullopt},
        {"09:3", std::nullopt},
        {"é930", std::nullopt},
        {"++00", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = ScheduleParser::parseTime(c.text);
        if (!c.expected) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        // This has to be an ASSERT because the next lines dereference t. A failure ends the test
        // and skips the remaining rows.
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->hour, c.expected->first) << c.text;
        EXPECT_EQ(t->minute, c.expected->second) << c.text;
    }
}

TEST(ScheduleParser, WindowsOneALineInTextOrder) {
    // A line that does not parse is skipped without spoiling its neighbours, so free text may
    // stand between windows.
    auto windows = ScheduleParser::parseWindows("0900-1200\nsome other words\r\n1300-1700");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0], TimeWindow(TimeOfDay(9, 0), TimeOfDay(12, 0)));
    EXPECT_EQ(windows[1], TimeWindow(TimeOfDay(13, 0), TimeOfDay(17, 0)));
    EXPECT_TRUE(ScheduleParser::parseWindows("").empty());

    // Every line-break character separates lines; empty lines are dropped,
    // repeated windows stay.
    auto many = ScheduleParser::parseWindows(
        "0100-0200\v0200-0300\f0300-0400\r0400-0500\xC2\x85" "0500-0600\xE2\x80\xA8" "0600-0700\xE2\x80\xA9"
        "0100-0200\n\n\r\n  \n");
    ASSERT_EQ(many.size(), 7u);
    EXPECT_EQ(many[5].start, TimeOfDay(6, 0));
    EXPECT_EQ(many[6], many[0]);
}

// In minutes since midnight this window runs from 540 up to, but not including, 1020. 16:59:59
// still falls in minute 1019 and is inside, while 08:59:59 falls in minute 539 and is outside.
TEST(TimeWindow, HalfOpenWithinOneDay) {
    FixedZoneCalendar utc;
    TimeWindow w = *ScheduleParser::parseWindow("09:00-17:00");
    EXPECT_TRUE(w.contains(mondayAt(9, 0), utc));
    EXPECT_TRUE(w.contains(mondayAt(16, 59, 59), utc));
    EXPECT_FALSE(w.contains(mondayAt(17, 0), utc));
    EXPECT_FALSE(w.contains(mondayAt(8, 59, 59), utc));
    // The latest end is 23:59, which itself lies outside.
    TimeWindow late = *ScheduleParser::parseWindow("2300-2359");
    EXPECT_FALSE(late.contains(mondayAt(23, 59, 30), utc));
    // The calendar's zone decides: 08:30 UTC is 09:30 at UTC+1.
    EXPECT_TRUE(w.contains(mondayAt(8, 30), FixedZoneCalendar(3600)));
    // A window read from JSON with an end hour of 30 ends after every minute of the day.
    EXPECT_TRUE(TimeWindow(TimeOfDay(0, 0), TimeOfDay::unclamped(30, 0)).contains(mondayAt(23, 59), utc));
}

// The constructor clamps each field on its own and carries nothing over: minute 75 becomes 59 and
// adds no hour. unclamped keeps the fields as given.
TEST(TimeOfDay, ClampingOrderingAndSaturation) {
    EXPECT_EQ(TimeOfDay(-3, 75), TimeOfDay::unclamped(0, 59));
    EXPECT_EQ(TimeOfDay(30, 5), TimeOfDay::unclamped(23, 5));
    EXPECT_EQ(TimeOfDay(9, 30).minutesSinceMidnight(), 570);
    EXPECT_LT(TimeOfDay(9, 30), TimeOfDay(9, 31));
    EXPECT_LE(TimeOfDay::unclamped(0, 60), TimeOfDay(1, 0));
    // Equality can't be replaced by comparing minutesSinceMidnight, which is 60 for both.
    EXPECT_NE(TimeOfDay::unclamped(0, 60), TimeOfDay(1, 0));  // same minute, different fields
    // The hour times 60 does not fit in 64 bits, so the result stops at the limit instead of
    // overflowing.
    EXPECT_EQ(TimeOfDay::unclamped(INT64_MAX, 59).minutesSinceMidnight(), INT64_MAX);
    EXPECT_EQ(TimeOfDay::unclamped(INT64_MIN, -1).minutesSinceMidnight(), INT64_MIN);
}

// Calendar numbers run from 1 for Sunday to 7 for Saturday. The neighbours 0 and 8 give Saturday
// rather than an error.
TEST(Weekday, FromCalendarNumber) {
    const std::pair<int, Weekday> cases[] = {
        {1, Weekday::sunday},   {2, Weekday::monday}, {3, Weekday::tuesday},  {4, Weekday::wednesday},
        {5, Weekday::thursday}, {6, Weekday::friday}, {7, Weekday::saturday}, {0, Weekday::saturday},
        {8, Weekday::saturday},
    };
    for (auto [number, expected] : cases) {
        EXPECT_EQ(weekdayOf(Instant{}, WeekdayCalendar(number)), expected) << number;
    }
    EXPECT_EQ(weekdayOf(mondayAt(12, 0), FixedZoneCalendar()), Weekday::monday);
    // 00:30 on Monday in UTC is 23:30 on Sunday one hour further west, so the weekday must be
    // taken in the calendar's zone.
    EXPECT_EQ(weekdayOf(mondayAt(0, 30), FixedZoneCalendar(-3600)), Weekday::sunday);
}

// Cases start with Monday but calendar numbers start with Sunday, so neither can index the other
// directly. Raw texts must match exactly, including case and spaces.
TEST(Weekday, RawTextsAndOrder) {
    auto all = allCases<Weekday>();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all.front(), Weekday::monday);
    EXPECT_EQ(all.back(), Weekday::sunday);
    EXPECT_EQ(rawValue(Weekday::wednesday), "wednesday");
    EXPECT_EQ(fromRawValue<Weekday>("friday"), Weekday::friday);
    EXPECT_FALSE(fromRawValue<Weekday>("Friday"));
    EXPECT_FALSE(fromRawValue<Weekday>(" friday"));
}

// An enabled custom group is active even at 03:00 with no days and a nine-to-five window. A site
// group also needs the weekday in its set, and then either no windows at all or one that contains
// the instant.
TEST(BlockGroupSchedule, IsActive) {
    FixedZoneCalendar utc;
    const std::vector<TimeWindow> nineToFive{*ScheduleParser::parseWindow("0900-1700")};
    struct Case {
        const char* name;
        BlockGroup group;
        Instant at;
        bool expected;
    };
    const Case cases[] = {
        {"enabled custom, no days", group(BlockGroupType::custom, true, {}, nineToFive), mondayAt(3, 0), true},
        {"disabled custom", group(BlockGroupType::custom, false, allDays(), {}), mondayAt(10, 0), false},
        {"all days, no windows", group(BlockGroupType::site, true, allDays(), {}), mondayAt(0, 0), true},
        {"no days", group(BlockGroupType::site, true, {}, {}), mondayAt(10, 0), false},
        {"disabled", group(BlockGroupType::app, false, allDays(), {}), mondayAt(10, 0), false},
        {"other weekday", group(BlockGroupType::site, true, {Weekday::tuesday}, {}), mondayAt(10, 0), false},
        {"inside window", group(BlockGroupType::site, true, {Weekday::monday}, nineToFive), mondayAt(10, 0), true},
        {"outside window", group(BlockGroupType::site, true, {Weekday::monday}, nineToFive), mondayAt(17, 0), false},
        {"second window",
         group(BlockGroupType::site, true, allDays(), {nineToFive[0], *ScheduleParser::parseWindow("1800-1900")}),
         mondayAt(18, 30), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.group.isActive(c.at, utc), c.expected) << c.name;
    }
}

TEST(ScheduleJson, FormsAndFailures) {
    EXPECT_EQ(encode(TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 30))),
              Json::parse(R"({"start":{"hour":9,"minute":0},"end":{"hour":17,"minute":30}})"));
    // Reading neither clamps nor requires start before end.
    TimeWindow w = decodeTimeWindow(Json::parse(R"({"start":{"hour":30,"minute":0},"end":{"hour":1,"minute":0},"x":1})"));
    // Hour 30 stays 30 where the constructor would give 23, and the unknown key "x" is ignored.
    EXPECT_EQ(w.start.hour, 30);
    EXPECT_EQ(w.end.hour, 1);
    // Numbers written as 9.0 or 5e0 count as integers because their value is whole; 9.5 is refused
    // below.
    EXPECT_EQ(decodeTimeOfDay(Json::parse(R"({"hour":9.0,"minute":5e0})")), TimeOfDay(9, 5));

    // No field falls back to a default: a missing, null, fractional or wrongly typed member fails
    // the whole window.
    for (const char* bad : {R"({"start":{"hour":9,"minute":0}})", R"({"start":{"hour":9},"end":{"hour":1,"minute":0}})",
                            R"({"start":{"hour":"9","minute":0},"end":{"hour":1,"minute":0}})",
                            R"({"start":{"hour":9.5,"minute":0},"end":{"hour":1,"minute":0}})",
                            R"({"start":null,"end":{"hour":1,"minute":0}})", R"([])"}) {
        EXPECT_THROW(decodeTimeWindow(Json::parse(bad)), json::DecodingError) << bad;
    }
    // The result is a set, so the repeated "sunday" collapses into one.
    EXPECT_EQ(decodeWeekdays(Json::parse(R"(["sunday","monday","sunday"])")),
              (std::set<Weekday>{Weekday::monday, Weekday::sunday}));
    // One unknown name fails the whole list, whereas parseWindows just skips a line it can't read.
    EXPECT_THROW(decodeWeekdays(Json::parse(R"(["monday","Tuesday"])")), json::DecodingError);
    EXPECT_THROW(decodeWeekdays(Json::parse(R"("monday")")), json::DecodingError);
}
