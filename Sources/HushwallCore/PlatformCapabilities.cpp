/*
 * Converts the capability flags to a JSON object and back under the same key names, so a flag
 * renamed or added in one function must be changed in the other as well.
 */
#include "HushwallCore/PlatformCapabilities.hpp"

namespace hushwall {

json::Json encode(const PlatformCapabilities& c) {
    return json::Json{
        {"screenTimeShielding", c.screenTimeShielding},
        {"deviceActivityMonitoring", c.deviceActivityMonitoring},
        {"customShieldUI", c.customShieldUI},
        {"floatingStatusWindow", c.floatingStatusWindow},
        {"accessibilityControl", c.accessibilityControl},
        {"screenCaptureAssist", c.screenCaptureAssist},
        {"arbitraryAppUIManipulation", c.arbitraryAppUIManipulation},
    };
}

PlatformCapabilities decodePlatformCapabilities(const json::Json& v) {
    json::expectObject(v, "PlatformCapabilities");
    // The false defaults of c do not stand in for absent keys, since each read below demands its
    // key. They would show only for a struct field that has no line here, which would then read
    // back as false whatever was encoded.
    PlatformCapabilities c;
    c.screenTimeShielding = json::requireBool(v, "screenTimeShielding");
    c.deviceActivityMonitoring = json::requireBool(v, "deviceActivityMonitoring");
    c.customShieldUI = json::requireBool(v, "customShieldUI");
    c.floatingStatusWindow = json::requireBool(v, "floatingStatusWindow");
    c.accessibilityControl = json::requireBool(v, "accessibilityControl");
    c.screenCaptureAssist = json::requireBool(v, "screenCaptureAssist");
    c.arbitraryAppUIManipulation = json::requireBool(v, "arbitraryAppUIManipulation");
    return c;
}

}  // namespace hushwall
