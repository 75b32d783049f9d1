/*
 * Reads weekdays and time windows from settings text and JSON, and decides whether a `BlockGroup`
 * is active at an instant. Text goes from `parseWindows` through `parseWindow` and `parseTime` to
 * `parseHalf`, and whatever breaks a rule on the way is dropped. JSON decoding is looser and keeps
 * out-of-range times and reversed windows as they are. Times are ordered by
 * `minutesSinceMidnight`, which therefore has to cope with any stored number.
 */
#include "HushwallCore/Schedule.hpp"

#include <algorithm>

#include "HushwallCore/BlockGroup.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

// Used in both directions: `encode` writes these texts and `fromRawValue` looks them up, so
// altering one changes the JSON form.
constexpr std::array<std::pair<Weekday, std::string_view>, 7> kWeekdays{{
    {Weekday::monday, "monday"},
    {Weekday::tuesday, "tuesday"},
    {Weekday::wednesday, "wednesday"},
    {Weekday::thursday, "thursday"},
    {Weekday::friday, "friday"},
    {Weekday::saturday, "saturday"},
    {Weekday::sunday, "sunday"},
}};

// Has static storage, so the span returned by `allCases` stays valid.
constexpr std::array<Weekday, 7> kAllWeekdays{Weekday::monday,   Weekday::tuesday,  Weekday::wednesday,
                                              Weekday::thursday, Weekday::friday,   Weekday::saturday,
                                              Weekday::sunday};

// Independent of the locale, and fine with negative `char` values, for which `std::isdigit` is
// undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Two ASCII digits, or a sign and one ASCII digit.
std::optional<int64_t> parseHalf(char a, char b) {
    // "09" gives 9, "+7" gives 7 and "-5" gives -5. Results run from -9 to 99, so the caller has
    // to check the range.
    if (!isDigit(b)) return std::nullopt;
    int64_t low = b - '0';
    if (isDigit(a)) return (a - '0') * 10 + low;
    if (a == '+') return low;
    if (a == '-') return -low;
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(Weekday day) { return detail::rawValueIn(kWeekdays, day); }

template <>
std::optional<Weekday> fromRawValue<Weekday>(std::string_view text) {
    return detail::lookupRawValue(kWeekdays, text);
}

template <>
std::span<const Weekday> allCases<Weekday>() {
    return kAllWeekdays;
}

Weekday weekdayOf(Instant date, const Calendar& calendar) {
    switch (calendar.weekday(date)) {
        case 1: return Weekday::sunday;
        case 2: return Weekday::monday;
        case 3: return Weekday::tuesday;
        case 4: return Weekday::wednesday;
        case 5: return Weekday::thursday;
        case 6: return Weekday::friday;
        default: return Weekday::saturday;
    }
}

TimeOfDay::TimeOfDay(int64_t h, int64_t m) : hour(std::clamp<int64_t>(h, 0, 23)), minute(std::clamp<int64_t>(m, 0, 59)) {}

TimeOfDay TimeOfDay::unclamped(int64_t h, int64_t m) {
    // Starts from the default constructor because the one with two arguments would clamp; 25:90
    // stays 25:90 and is encoded that way again.
    TimeOfDay t;
    t.hour = h;
    t.minute = m;
    return t;
}

TimeOfDay TimeOfDay::of(Instant instant, const Calendar& calendar) {
    DateComponents c = calendar.components(instant);
    return TimeOfDay(c.hour, c.minute);
}

int64_t TimeOfDay::minutesSinceMidnight() const {
    // 09:30 gives 9 * 60 + 30 = 570. Unclamped values can be huge, and plain arithmetic could
    // overflow.
    return json::saturatingAdd(json::saturatingMultiply(hour, 60), minute);
}

// For 09:00 to 17:00 the test is 540 <= m < 1020, so 16:59:59 (m = 1019) is inside and 17:00:00 is
// not. A decoded window from 22:00 to 06:00 contains nothing, as no m is both at least 1320 and
// below 360. A decoded end of 24:00 gives 1440 and takes in the day's last minute.
bool TimeWindow::contains(Instant instant, const Calendar& calendar) const {
    int64_t m = TimeOfDay::of(instant, calendar).minutesSinceMidnight();
    return start.minutesSinceMidnight() <= m && m < end.minutesSinceMidnight();
}

namespace ScheduleParser {

std::optional<TimeOfDay> parseTime(std::string_view input) {
    std::string t = text::trimWhitespaceAndNewlines(input);
    // Four user-perceived characters that are not all ASCII always leave a
    // half that is neither two digits nor a sign and a digit.
    if (t.size() != 4 || !text::isAscii(t)) return std::nullopt;
    auto hour = parseHalf(t[0], t[1]);
    auto minute = parseHalf(t[2], t[3]);
    if (!hour || !minute) return std::nullopt;
    // Must come before the constructor, which would clamp "2575" to 23:59 instead of refusing it.
    if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
    return TimeOfDay(*hour, *minute);
}

std::optional<TimeWindow> parseWindow(std::string_view input) {
    std::string t = text::trimWhitespaceAndNewlines(input);
    // "09:00-17:30" becomes "0900-1730": the dash is at 4, and 540 < 1050 holds. Spaces around the
    // dash are accepted because `parseTime` trims each side.
    t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
    auto dash = t.find('-');
    // Exactly one dash is allowed, so a half with a minus sign cannot occur within a window.
    if (dash == std::string::npos || t.find('-', dash + 1) != std::string::npos) return std::nullopt;
    auto start = parseTime(std::string_view(t).substr(0, dash));
    auto end = parseTime(std::string_view(t).substr(dash + 1));
    if (!start || !end) return std::nullopt;
    // Equal times are refused, and so are windows that would run past midnight.
    if (!(start->minutesSinceMidnight() < end->minutesSinceMidnight())) return std::nullopt;
    return TimeWindow(*start, *end);
}

// Windows keep the order of the text; duplicates and overlaps are not merged.
std::vector<TimeWindow> parseWindows(std::string_view text) {
    std::vector<TimeWindow> out;
    size_t lineStart = 0;
    auto finishLine = [&](size_t lineEnd) {
        if (lineEnd > lineStart) {
            if (auto w = parseWindow(text.substr(lineStart, lineEnd - lineStart))) out.push_back(*w);
        }
    };
    size_t i = 0;
    while (i < text.size()) {
        // Compared as unsigned, since a signed `char` would never equal 0xC2 or 0xE2.
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f') {
            breakLength = 1;
        } else if (c == '\r') {
            breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;  // U+0085
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;  // U+2028, U+2029
        }
        if (breakLength > 0) {
            finishLine(i);
            // Skips the whole break. In "0900-1200\r\n1300-1700" it is found at 9 with length 2,
            // so the next line starts at 11.
            i += breakLength;
            lineStart = i;
        } else {
            ++i;
        }
    }
    // The last line need not end with a break.
    finishLine(text.size());
    return out;
}

}  // namespace ScheduleParser

// A custom group follows its enabled flag alone, whatever its days and windows. For the others the
// day and the time come from the same instant, so just after midnight the new weekday counts. No
// active days means never active, whereas no windows means the whole day.
bool BlockGroup::isActive(Instant at, const Calendar& calendar) const {
    if (groupType == BlockGroupType::custom) return enabled;
    if (!enabled) return false;
    if (!activeDays.contains(weekdayOf(at, calendar))) return false;
    if (timeWindows.empty()) return true;
    for (const auto& window : timeWindows) {
        if (window.contains(at, calendar)) return true;
    }
    return false;
}

// ---- JSON ----

json::Json encode(Weekday day) { return std::string(rawValue(day)); }

Weekday decodeWeekday(const json::Json& value) { return decodeEnum<Weekday>(value, "weekday"); }

json::Json encode(const std::set<Weekday>& days) {
    json::Json out = json::Json::array();
    // The set iterates in enum order, so the array runs from Monday to Sunday however the days
    // were inserted.
    for (Weekday d : days) out.push_back(encode(d));
    return out;
}

std::set<Weekday> decodeWeekdays(const json::Json& value) {
    std::set<Weekday> out;
    for (const auto& e : json::asArray(value, "weekdays")) out.insert(decodeWeekday(e));
    return out;
}

json::Json encode(const TimeOfDay& time) { return json::Json{{"hour", time.hour}, {"minute", time.minute}}; }

TimeOfDay decodeTimeOfDay(const json::Json& value) {
    json::expectObject(value, "TimeOfDay");
    return TimeOfDay::unclamped(json::requireInt64(value, "hour"), json::requireInt64(value, "minute"));
}

json::Json encode(const TimeWindow& window) {
    return json::Json{{"start", encode(window.start)}, {"end", encode(window.end)}};
}

TimeWindow decodeTimeWindow(const json::Json& value) {
    json::expectObject(value, "TimeWindow");
    return TimeWindow(decodeTimeOfDay(json::require(value, "start")), decodeTimeOfDay(json::require(value, "end")));
}

json::Json encode(const std::vector<TimeWindow>& windows) {
    json::Json out = json::Json::array();
    for (const auto& w : windows) out.push_back(encode(w));
    return out;
}

// Unlike the weekday set, the list keeps order and duplicates.
std::vector<TimeWindow> decodeTimeWindows(const json::Json& value) {
    std::vector<TimeWindow> out;
    for (const auto& e : json::asArray(value, "timeWindows")) out.push_back(decodeTimeWindow(e));
    return out;
}

}  // namespace hushwall
