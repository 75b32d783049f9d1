/*
 * Turns an instant into local date and time by adding a UTC offset and splitting the sum into days
 * and seconds of the day. Both calendars end in componentsAtOffset; they differ in where the
 * offset comes from, a stored number or the system's time zone at that instant.
 */
#include "Platform/Foundation/Calendar.hpp"

#include <cmath>
#include <ctime>

namespace hushwall {

namespace {
constexpr double kLimit = 1e14;  // about three million years either side

double clampSeconds(double s) {
    // A NaN becomes 1970 and huge values are cut off, since casting either to an integer is
    // undefined.
    if (std::isnan(s)) return 0;
    if (s > kLimit) return kLimit;
    if (s < -kLimit) return -kLimit;
    return s;
}
}  // namespace

DateComponents componentsAtOffset(Instant instant, long long offset) {
    long long total = static_cast<long long>(std::floor(clampSeconds(instant.secondsSince1970))) + offset;
    // Rounds down before 1970 too, so rem stays in 0...86399: total -1 gives day -1 and rem 86399,
    // which is 23:59:59 on 1969-12-31.
    long long days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    long long rem = total - days * 86400;
    DateComponents c;
    unsigned month, day;
    civilFromDays(days, c.year, month, day);
    c.month = static_cast<int>(month);
    c.day = static_cast<int>(day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem / 60) % 60);
    c.second = static_cast<int>(rem % 60);
    // 1970-01-01 was a Thursday (weekday 5).
    long long w = (days % 7 + 7 + 4) % 7;  // 0 is Sunday
    c.weekday = static_cast<int>(w) + 1;
    return c;
}

Instant Calendar::startOfDay(Instant instant) const {
    DateComponents c = components(instant);
    double local = static_cast<double>(daysFromCivil(c.year, static_cast<unsigned>(c.month),
                                                     static_cast<unsigned>(c.day))) * 86400.0;
    return Instant{local - static_cast<double>(utcOffsetSeconds(instant))};
}

DateComponents FixedZoneCalendar::components(Instant instant) const { return componentsAtOffset(instant, offset_); }

long long CurrentCalendar::utcOffsetSeconds(Instant instant) const {
    double s = clampSeconds(instant.secondsSince1970);
    time_t t = static_cast<time_t>(std::floor(s));
    struct tm local {};
    // An instant the system cannot convert is shown in UTC.
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

DateComponents CurrentCalendar::components(Instant instant) const {
    return componentsAtOffset(instant, utcOffsetSeconds(instant));
}

const CurrentCalendar& CurrentCalendar::shared() {
    static const CurrentCalendar calendar;
    return calendar;
}

}  // namespace hushwall
