#pragma once
// The rows the timer overlay window shows.
#include <vector>

#include "HushwallMacControl/Overlays/OverlayPublished.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayRow.hpp"

namespace hushwall {

class TimerOverlayModel {
public:
    OverlayPublished<std::vector<TimerOverlayRow>> rows;
};

}  // namespace hushwall
