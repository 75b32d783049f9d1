#pragma once
// The rule panels of one screen position, and the callback through which
// their control events leave the overlay.
#include <functional>
#include <string>
#include <vector>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/OverlayPublished.hpp"

namespace hushwall {

// Group id (the panel's own groupId, or empty), panel id, control id, event
// name ("click", "change", "submit"), value, values JSON of the panel.
using PanelEventHandler =
    std::function<void(const std::string& groupID, const std::string& panelID, const std::string& controlID,
                       const std::string& eventName, const std::string& value, const std::string& valuesJSON)>;

class PanelOverlayModel {
public:
    explicit PanelOverlayModel(std::string position, PanelEventHandler onEvent = {})
        : position(std::move(position)), onEvent(std::move(onEvent)) {}

    // Cards of this position, in display order.
    OverlayPublished<std::vector<PanelSnapshot>> panels;
    const std::string position;
    // Read when an event happens; empty drops events.
    PanelEventHandler onEvent;
};

}  // namespace hushwall
