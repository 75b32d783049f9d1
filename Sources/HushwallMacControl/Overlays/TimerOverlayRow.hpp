#pragma once
// One countdown line of the timer overlay.
#include <string>

namespace hushwall {

struct TimerOverlayRow {
    std::string id;
    std::string name;
    double remainingSeconds = 0;

    TimerOverlayRow() = default;
    // A negative or not-a-number time is stored as 0.
    TimerOverlayRow(std::string id, std::string name, double remainingSeconds);

    // Rounded to whole seconds (halves away from zero): "m:ss" below an hour,
    // "h:mm:ss" from an hour on.
    std::string formattedRemaining() const;

    // The line as shown: name, ": ", the time.
    std::string displayText() const;

    friend bool operator==(const TimerOverlayRow&, const TimerOverlayRow&) = default;
};

}  // namespace hushwall
