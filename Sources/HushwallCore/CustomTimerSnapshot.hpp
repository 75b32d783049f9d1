#pragma once
// A rule timer: a named reading in milliseconds reported by a rule, or shown
// by a panel's timer control.
#include <optional>
#include <string>

#include "HushwallCore/PolicyDecision.hpp"

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct CustomTimerSnapshot {
    std::string id;
    std::string groupId;
    std::string displayName;
    std::string direction;  // carried, not interpreted
    double currentMs = 0;
    bool isPaused = false;

    // All six keys required; throws json::DecodingError.
    static CustomTimerSnapshot fromJson(const json::Json& value);
    json::Json toJson() const;

    // The timer overlay's row: none for a paused timer; id groupId + "." + id,
    // the display name, currentMs / 1000 seconds (0 when negative).
    std::optional<TimerDisplayItem> overlayRow() const;

    friend bool operator==(const CustomTimerSnapshot& a, const CustomTimerSnapshot& b);
};

}  // namespace hushwall
