/*
 * Compares schedule requests and converts them to and from JSON, leaving weekdays and time windows
 * to their own coders; both directions must use the same keys for a request to survive the round
 * trip.
 */
#include "HushwallScreenTime/DeviceActivityScheduleRequest.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

bool operator==(const DeviceActivityScheduleRequest& a, const DeviceActivityScheduleRequest& b) {
    // Windows compare in list order, so the same windows reordered make unequal requests; an
    // absent threshold does not equal 0.
    return text::equal(a.groupID, b.groupID) && text::equal(a.name, b.name) && a.weekdays == b.weekdays &&
           a.windows == b.windows && a.thresholdMinutes == b.thresholdMinutes;
}

json::Json encode(const DeviceActivityScheduleRequest& request) {
    json::Json object = json::Json::object();
    object["groupID"] = request.groupID;
    object["name"] = request.name;
    object["weekdays"] = encode(request.weekdays);
    object["windows"] = encode(request.windows);
    // Tests presence, not value: a threshold of 0 is still written.
    if (request.thresholdMinutes) object["thresholdMinutes"] = *request.thresholdMinutes;
    return object;
}

DeviceActivityScheduleRequest decodeDeviceActivityScheduleRequest(const json::Json& value) {
    json::expectObject(value, "DeviceActivityScheduleRequest");
    DeviceActivityScheduleRequest request;
    request.groupID = json::requireString(value, "groupID");
    request.name = json::requireString(value, "name");
    request.weekdays = decodeWeekdays(json::require(value, "weekdays"));
    request.windows = decodeTimeWindows(json::require(value, "windows"));
    request.thresholdMinutes = json::optionalInt64(value, "thresholdMinutes");
    return request;
}

}  // namespace hushwall
