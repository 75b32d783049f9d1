#pragma once
// What an enforcement adapter's platform can do: seven descriptive flags.
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct PlatformCapabilities {
    bool screenTimeShielding = false;
    bool deviceActivityMonitoring = false;
    bool customShieldUI = false;
    bool floatingStatusWindow = false;
    bool accessibilityControl = false;
    bool screenCaptureAssist = false;
    bool arbitraryAppUIManipulation = false;

    // The fixed value of each platform.
    static const PlatformCapabilities iOS;
    static const PlatformCapabilities iPadOS;
    static const PlatformCapabilities macOS;

    friend bool operator==(const PlatformCapabilities&, const PlatformCapabilities&) = default;
};

inline constexpr PlatformCapabilities PlatformCapabilities::iOS{true, true, true, false, false, false, false};
inline constexpr PlatformCapabilities PlatformCapabilities::iPadOS{true, true, true, false, false, false, false};
inline constexpr PlatformCapabilities PlatformCapabilities::macOS{true, true, false, true, true, true, true};

// All seven keys are written and required on reading (booleans only).
json::Json encode(const PlatformCapabilities& capabilities);
PlatformCapabilities decodePlatformCapabilities(const json::Json& value);

}  // namespace hushwall
