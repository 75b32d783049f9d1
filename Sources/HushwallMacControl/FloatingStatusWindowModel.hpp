#pragma once
// The content of a floating status window: whether it shows, a title, a
// message and an optional countdown, derived from a decision's status. A
// snapshot: the countdown is measured once, when the model is made.
#include <optional>
#include <string>

#include "HushwallCore/PolicyDecision.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct FloatingStatusWindowModel {
    bool isVisible = false;
    std::string title;
    std::string message;
    // Seconds left of the countdown; absent when there is none.
    std::optional<double> remainingSeconds;

    FloatingStatusWindowModel(bool isVisible, std::string title, std::string message,
                              std::optional<double> remainingSeconds = std::nullopt);

    // No status: an invisible window titled "Tolvane Status" with no text.
    // A status: a visible window with its title and message, and the seconds
    // from `now` until its expiry (0 once past; absent without expiry).
    explicit FloatingStatusWindowModel(const std::optional<OverlayStatus>& status, Instant now = Instant::now());

    friend bool operator==(const FloatingStatusWindowModel& a, const FloatingStatusWindowModel& b);
};

// Keys "isVisible", "title", "message" (required) and "remainingSeconds"
// (left out when absent). Decoding throws json::DecodingError.
json::Json encode(const FloatingStatusWindowModel& model);
FloatingStatusWindowModel decodeFloatingStatusWindowModel(const json::Json& value);

}  // namespace hushwall
