#pragma once
// Turns block groups into device-activity schedule requests.
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallScreenTime/DeviceActivityScheduleRequest.hpp"

namespace hushwall {

struct DeviceActivityRuleScheduler {
    DeviceActivityRuleScheduler() = delete;

    // One request per enabled group that is not "custom", in list order.
    // Timed groups carry their allowedMinutes unchanged as the threshold.
    static std::vector<DeviceActivityScheduleRequest> requests(const std::vector<BlockGroup>& groups);
};

}  // namespace hushwall
