#pragma once
// The loop's side of the panel overlay. Events of application panels
// ("__system__") are queued for the page; those of rule panels go to their
// group's rule, clicks at once and other events at most one per control
// every kThrottleSeconds, the latest of the rest held for the next tick.
// Shows the rule panels of a tick and those a rule answers outside it
// (after the event when a control is emitting), and the application
// panels the page asks for.
//
// Main thread only. Deferred updates hold the panels weakly.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace hushwall {

class OverlayPanels {
public:
    static constexpr double kThrottleSeconds = 0.1;
    using EventData = std::map<std::string, std::string>;
    // Sends a panel event to the rule of the group.
    using FirePanelEvent = std::function<void(const std::string& groupID, const EventData& data)>;

    OverlayPanels(PanelOverlayPanelController& overlay, MainLoop& loop, const Clock& clock, FirePanelEvent fire);
    OverlayPanels(const OverlayPanels&) = delete;
    OverlayPanels& operator=(const OverlayPanels&) = delete;

    // The overlay's event handler.
    void handle(const std::string& groupID, const std::string& panelID, const std::string& controlID,
                const std::string& eventName, const std::string& value, const std::string& valuesJSON);
    // The tick's first step: the held events are sent, and every control
    // starts the new tick unthrottled.
    void sendHeldEvents();

    // The rule panels of a tick, by group ("" for those without one).
    void showTickPanels(std::vector<PanelSnapshot> panels);
    // A rule's panels answered outside the tick.
    void update(std::vector<PanelSnapshot> panels, const std::string& groupID);

    // Application panels.
    void showSystemPanel(const std::string& json);
    void dismissSystemPanel(const std::string& id);
    std::optional<std::string> drainSystemPanelEventsJSON();
    std::vector<EventData> takeSystemPanelEvents();
    const std::vector<EventData>& systemPanelEvents() const { return systemPanelEvents_; }

private:
    struct HeldEvent {
        std::string groupID;
        EventData data;
    };

    PanelOverlayPanelController& overlay_;
    MainLoop& loop_;
    const Clock& clock_;
    const FirePanelEvent fire_;
    std::map<std::string, Instant> lastFireAt_;
    std::map<std::string, HeldEvent> heldEvents_;
    std::vector<EventData> systemPanelEvents_;
    // Depth of panel events being handled: a control is emitting.
    int eventDepth_ = 0;
    // Held weakly by deferred updates.
    std::shared_ptr<OverlayPanels*> alive_;
};

}  // namespace hushwall
