#pragma once
// Calendar questions about an instant. Callers pass the calendar in: the
// application uses the user's current one, tests a fixed zone.
#include <memory>

#include "Platform/Foundation/Instant.hpp"

namespace hushwall {

struct DateComponents {
    long long year = 1970;
    int month = 1;    // 1...12
    int day = 1;      // 1...31
    int hour = 0;     // 0...23
    int minute = 0;   // 0...59
    int second = 0;   // 0...59
    int weekday = 5;  // 1 is Sunday ... 7 is Saturday
};

class Calendar {
public:
    virtual ~Calendar() = default;
    // The local date and time of an instant in this calendar's zone.
    virtual DateComponents components(Instant instant) const = 0;
    // Offset of local time from UTC at that instant, in seconds.
    virtual long long utcOffsetSeconds(Instant instant) const = 0;

    int weekday(Instant instant) const { return components(instant).weekday; }
    int hour(Instant instant) const { return components(instant).hour; }
    int minute(Instant instant) const { return components(instant).minute; }
    // The instant at which the local day of `instant` begins.
    Instant startOfDay(Instant instant) const;
};

// A Gregorian calendar at a fixed offset from UTC (0 by default).
class FixedZoneCalendar final : public Calendar {
public:
    explicit FixedZoneCalendar(long long utcOffsetSeconds = 0) : offset_(utcOffsetSeconds) {}
    DateComponents components(Instant instant) const override;
    long long utcOffsetSeconds(Instant) const override { return offset_; }

private:
    long long offset_;
};

// The user's calendar: the process's time zone (TZ, /etc/localtime).
class CurrentCalendar final : public Calendar {
public:
    DateComponents components(Instant instant) const override;
    long long utcOffsetSeconds(Instant instant) const override;
    static const CurrentCalendar& shared();
};

// Components of an instant shifted by a UTC offset.
DateComponents componentsAtOffset(Instant instant, long long utcOffsetSeconds);

}  // namespace hushwall
