#pragma once
// Weekdays, times of day, half-open time windows within one day, and the
// parser of the settings document's window text.
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "HushwallCore/ModelCoding.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

enum class Weekday { monday, tuesday, wednesday, thursday, friday, saturday, sunday };

std::string_view rawValue(Weekday day);
template <>
std::optional<Weekday> fromRawValue<Weekday>(std::string_view text);
// Monday to Sunday.
template <>
std::span<const Weekday> allCases<Weekday>();
// The weekday of an instant in a calendar (calendar weekday 1 is Sunday;
// any number other than 1...6 gives Saturday).
Weekday weekdayOf(Instant date, const Calendar& calendar);

struct TimeOfDay {
    int64_t hour = 0;
    int64_t minute = 0;

    TimeOfDay() = default;
    // Clamps hour into 0...23 and minute into 0...59.
    TimeOfDay(int64_t hour, int64_t minute);
    // Holds exactly the given numbers (used when reading JSON).
    static TimeOfDay unclamped(int64_t hour, int64_t minute);
    // The time of day of an instant in a calendar; seconds are ignored.
    static TimeOfDay of(Instant instant, const Calendar& calendar);

    // hour * 60 + minute, saturating instead of overflowing.
    int64_t minutesSinceMidnight() const;

    friend bool operator==(const TimeOfDay& a, const TimeOfDay& b) {
        return a.hour == b.hour && a.minute == b.minute;
    }
    friend bool operator<(const TimeOfDay& a, const TimeOfDay& b) {
        return a.minutesSinceMidnight() < b.minutesSinceMidnight();
    }
    friend bool operator>(const TimeOfDay& a, const TimeOfDay& b) { return b < a; }
    friend bool operator<=(const TimeOfDay& a, const TimeOfDay& b) { return !(b < a); }
    friend bool operator>=(const TimeOfDay& a, const TimeOfDay& b) { return !(a < b); }
};

// [start, end) within one day; nothing wraps past midnight.
struct TimeWindow {
    TimeOfDay start;
    TimeOfDay end;

    TimeWindow() = default;
    TimeWindow(TimeOfDay start, TimeOfDay end) : start(start), end(end) {}

    bool contains(Instant instant, const Calendar& calendar) const;

    friend bool operator==(const TimeWindow& a, const TimeWindow& b) = default;
};

namespace ScheduleParser {

// Exactly four characters after trimming: "HHMM", each half two ASCII digits
// or a sign and one digit; hour 0...23, minute 0...59.
std::optional<TimeOfDay> parseTime(std::string_view text);
// "HH:MM-HH:MM" or "HHMM-HHMM" (colons anywhere are deleted); start < end.
std::optional<TimeWindow> parseWindow(std::string_view text);
// One window a line; lines that do not parse are skipped.
std::vector<TimeWindow> parseWindows(std::string_view text);

}  // namespace ScheduleParser

// ---- JSON forms ----
json::Json encode(Weekday day);
Weekday decodeWeekday(const json::Json& value);
json::Json encode(const std::set<Weekday>& days);
std::set<Weekday> decodeWeekdays(const json::Json& value);  // array; duplicates collapse

json::Json encode(const TimeOfDay& time);
TimeOfDay decodeTimeOfDay(const json::Json& value);  // not clamped
json::Json encode(const TimeWindow& window);
TimeWindow decodeTimeWindow(const json::Json& value);  // start < end not required
json::Json encode(const std::vector<TimeWindow>& windows);
std::vector<TimeWindow> decodeTimeWindows(const json::Json& value);

}  // namespace hushwall
