/*
 * Turns block groups into schedule requests, keeping their order. Disabled and custom groups yield
 * none, so the result can be shorter than the input or empty.
 */
#include "HushwallScreenTime/DeviceActivityRuleScheduler.hpp"

namespace hushwall {

std::vector<DeviceActivityScheduleRequest> DeviceActivityRuleScheduler::requests(const std::vector<BlockGroup>& groups) {
    std::vector<DeviceActivityScheduleRequest> result;
    for (const BlockGroup& group : groups) {
        if (!group.enabled || group.groupType == BlockGroupType::custom) continue;
        DeviceActivityScheduleRequest request;
        request.groupID = group.id;
        request.name = group.name;
        request.weekdays = group.activeDays;
        request.windows = group.timeWindows;
        // For untimed modes allowedMinutes is ignored and the threshold keeps its default.
        if (isTimed(group.mode)) request.thresholdMinutes = group.allowedMinutes;
        result.push_back(std::move(request));
    }
    return result;
}

}  // namespace hushwall
