/*
 * Holds one countdown's name and remaining time and turns them into the text shown.
 */
#include "HushwallMacControl/Overlays/TimerOverlayRow.hpp"

#include <cmath>
#include <cstdio>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

// Not-a-number needs its own test, because comparing it with 0 is false.
TimerOverlayRow::TimerOverlayRow(std::string id, std::string name, double remainingSeconds)
    : id(std::move(id)),
      name(std::move(name)),
      remainingSeconds(std::isnan(remainingSeconds) || remainingSeconds < 0 ? 0 : remainingSeconds) {}

std::string TimerOverlayRow::formattedRemaining() const {
    // std::round rounds halves away from zero; huge values saturate.
    long long s = json::saturatingInt64(std::round(remainingSeconds));
    if (s < 0) s = 0;
    char buf[64];
    // The hour is tested after rounding: 3599.5 becomes 3600 and shows "1:00:00", not "60:00".
    // 3725 shows "1:02:05".
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    }
    return buf;
}

std::string TimerOverlayRow::displayText() const { return name + ": " + formattedRemaining(); }

}  // namespace hushwall
