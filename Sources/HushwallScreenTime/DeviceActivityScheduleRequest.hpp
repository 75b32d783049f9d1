#pragma once
// One device-activity schedule request: a group's weekdays, time windows and,
// for timed groups, its budget in minutes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/Schedule.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct DeviceActivityScheduleRequest {
    std::string groupID;
    std::string name;
    std::set<Weekday> weekdays;
    std::vector<TimeWindow> windows;
    std::optional<int64_t> thresholdMinutes;

    friend bool operator==(const DeviceActivityScheduleRequest& a, const DeviceActivityScheduleRequest& b);
};

// Keys "groupID", "name", "weekdays", "windows" (required) and
// "thresholdMinutes" (left out when absent). Decoding throws
// json::DecodingError.
json::Json encode(const DeviceActivityScheduleRequest& request);
DeviceActivityScheduleRequest decodeDeviceActivityScheduleRequest(const json::Json& value);

}  // namespace hushwall
