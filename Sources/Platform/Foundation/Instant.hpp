#pragma once
// Instants as seconds since 1970-01-01T00:00:00Z (a double, like the
// settings document's epoch milliseconds divided by 1000).
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace hushwall {

struct Instant {
    double secondsSince1970 = 0;

    static Instant fromSeconds(double s) { return Instant{s}; }
    static Instant fromEpochMilliseconds(double ms) { return Instant{ms / 1000.0}; }
    static Instant now();

    double epochMilliseconds() const { return secondsSince1970 * 1000.0; }

    Instant operator+(double seconds) const { return Instant{secondsSince1970 + seconds}; }
    Instant operator-(double seconds) const { return Instant{secondsSince1970 - seconds}; }
    double operator-(Instant other) const { return secondsSince1970 - other.secondsSince1970; }
    Instant& operator+=(double seconds) {
        secondsSince1970 += seconds;
        return *this;
    }

    friend bool operator==(Instant a, Instant b) { return a.secondsSince1970 == b.secondsSince1970; }
    friend std::partial_ordering operator<=>(Instant a, Instant b) {
        return a.secondsSince1970 <=> b.secondsSince1970;
    }
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, seconds rounded down. Instants beyond the
// years 0000-9999 are clamped into that range; NaN reads as the epoch.
std::string formatIso8601(Instant instant);

// Accepts "YYYY-MM-DDTHH:MM:SSZ", optionally with a fraction of a second and
// with "+HH:MM"/"-HH:MM" in place of "Z". Anything else is absent.
std::optional<Instant> parseIso8601(std::string_view text);

// The strict reader of our own files: exactly "YYYY-MM-DDTHH:MM:SSZ", whole
// seconds in UTC; a fraction of a second or an offset is absent.
std::optional<Instant> parseInternetDateTime(std::string_view text);

// Civil date helpers (proleptic Gregorian calendar).
long long daysFromCivil(long long year, unsigned month, unsigned day);
void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day);

}  // namespace hushwall
