#pragma once
// One toast of the toast overlay, and the colours of its card.
#include <string>

#include "HushwallMacControl/Overlays/Color.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Instant.hpp"

namespace hushwall {

struct ToastEntry {
    std::string id;       // "toast.N"
    std::string message;
    std::string level;    // "error" and "warn" have colours of their own; "log" hides itself
    Instant timestamp;

    // "HH:mm:ss" of the timestamp in the calendar's zone; unless the level is
    // exactly "log", followed by " · " and the level in upper case.
    std::string metaText(const Calendar& calendar = CurrentCalendar::shared()) const;

    friend bool operator==(const ToastEntry&, const ToastEntry&) = default;
};

// Card colours chosen by the level, compared exactly.
struct ToastPalette {
    Color bg;
    Color fg;
    Color border;
    Color meta;

    static ToastPalette forLevel(const std::string& level);
    friend bool operator==(const ToastPalette&, const ToastPalette&) = default;
};

}  // namespace hushwall
