/*
 * Converts between seconds since the epoch and ISO 8601 text, with a count of days as the middle
 * step in both directions. Formatting splits the seconds into days and a remainder, then turns the
 * days into a date; parsing checks the fields, turns the date into days and adds the time of day.
 * The functions share no mutable state.
 */
#include "Platform/Foundation/Instant.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace hushwall {

Instant Instant::now() {
    using namespace std::chrono;
    auto t = system_clock::now().time_since_epoch();
    return Instant{duration_cast<duration<double>>(t).count()};
}

// Years are counted from March, so a leap day comes last and one formula covers the month lengths.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 is 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: year -1 falls in era -1
    // with yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Undoes daysFromCivil step by step. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, hence
// January 1, and the last line moves 1969 on to 1970.
void civilFromDays(long long z, long long& year, unsigned& month, unsigned& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = y + (month <= 2);
}

std::string formatIso8601(Instant instant) {
    static const double lowest = static_cast<double>(daysFromCivil(0, 1, 1)) * 86400.0;
    static const double highest = static_cast<double>(daysFromCivil(10000, 1, 1)) * 86400.0 - 1.0;
    double s = instant.secondsSince1970;
    if (std::isnan(s)) s = 0;
    s = std::floor(s);
    // Clamping comes before the cast, because converting a double outside the integer's range is
    // undefined.
    if (s < lowest) s = lowest;
    if (s > highest) s = highest;
    long long total = static_cast<long long>(s);
    // Rounds down for negative totals too: -1 gives day -1 and remainder 86399, which is
    // 1969-12-31T23:59:59Z.
    long long days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    long long rem = total - days * 86400;
    long long year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", year, month, day, rem / 3600,
                  (rem / 60) % 60, rem % 60);
    return buf;
}

namespace {
bool digits(std::string_view t, size_t pos, size_t n, int& out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
}
}  // namespace

std::optional<Instant> parseIso8601(std::string_view t) {
    int y, mo, d, h, mi, s;
    if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d) || t[10] != 'T' || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) ||
        t[16] != ':' || !digits(t, 17, 2, s)) {
        return std::nullopt;
    }
    // Second 60 is accepted and runs into the next minute through the sum below.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > monthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    size_t pos = 19;
    double fraction = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        double scale = 0.1;
        size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            fraction += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    long long offset = 0;
    if (pos < t.size() && t[pos] == 'Z') {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int oh, om;
        if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // Local time is ahead of UTC for "+", so the offset is subtracted below: 12:00+02:00
        // becomes 10:00Z.
        offset = (oh * 3600LL + om * 60LL) * (t[pos] == '+' ? 1 : -1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    double secs = static_cast<double>(days * 86400 + h * 3600LL + mi * 60LL + s - offset) + fraction;
    return Instant{secs};
}

std::optional<Instant> parseInternetDateTime(std::string_view t) {
    if (t.size() != 20 || t[19] != 'Z') return std::nullopt;
    return parseIso8601(t);
}

}  // namespace hushwall
