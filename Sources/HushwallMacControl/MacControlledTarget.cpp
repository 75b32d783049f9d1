/*
 * Compares controlled targets and converts them to and from JSON, storing the mode as its raw text
 * so that the file format does not depend on enum numbers.
 */
#include "HushwallMacControl/MacControlledTarget.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

bool operator==(const MacControlledTarget& a, const MacControlledTarget& b) {
    return text::equal(a.targetID, b.targetID) && text::equal(a.bundleIdentifier, b.bundleIdentifier) &&
           a.enforcementMode == b.enforcementMode;
}

json::Json encode(const MacControlledTarget& target) {
    json::Json object = json::Json::object();
    object["targetID"] = target.targetID;
    object["bundleIdentifier"] = target.bundleIdentifier;
    object["enforcementMode"] = std::string(target.enforcementMode.rawValue());
    return object;
}

MacControlledTarget decodeMacControlledTarget(const json::Json& value) {
    json::expectObject(value, "MacControlledTarget");
    MacControlledTarget target;
    target.targetID = json::requireString(value, "targetID");
    target.bundleIdentifier = json::requireString(value, "bundleIdentifier");
    std::string mode = json::requireString(value, "enforcementMode");
    auto parsed = MacEnforcementMode::fromRawValue(mode);
    // Text that is not one of the seven modes, such as "Suspend" with a capital, is rejected here
    // instead of leaving the target at its default of shieldOnly.
    if (!parsed) throw json::DecodingError("enforcementMode: unknown value \"" + mode + "\"");
    target.enforcementMode = *parsed;
    return target;
}

}  // namespace hushwall
