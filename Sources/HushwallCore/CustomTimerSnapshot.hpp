#pragma once
// A rule timer: a named reading in milliseconds reported by a rule, or shown
// by a panel's timer control.
#include <string>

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

    friend bool operator==(const CustomTimerSnapshot& a, const CustomTimerSnapshot& b);
};

}  // namespace hushwall
