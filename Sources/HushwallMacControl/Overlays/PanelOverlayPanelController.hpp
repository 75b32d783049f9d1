#pragma once
// Interactive panels of the rules and of the application itself, one window
// per screen position. Rule groups replace their panels wholesale; the
// application's panels live in the group "__system__", which only
// showSystemPanel and dismissSystemPanel change.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/OverlayServices.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayModel.hpp"

namespace hushwall {

class PanelOverlayPanelController {
public:
    static constexpr const char* systemGroupID = "__system__";
    static constexpr double screenInset = kOverlayScreenInset;

    struct PositionSlot {
        std::unique_ptr<PanelOverlayModel> model;
        std::unique_ptr<OverlayWindow> panel;
        MainLoop::TimerId pendingRelayout = 0;
    };

    explicit PanelOverlayPanelController(OverlayServices services);
    ~PanelOverlayPanelController();
    PanelOverlayPanelController(const PanelOverlayPanelController&) = delete;
    PanelOverlayPanelController& operator=(const PanelOverlayPanelController&) = delete;

    // Installs the handler in every existing slot and in slots made later.
    void setEventHandler(PanelEventHandler handler);

    // One rule group's complete list; an empty list removes the group. An
    // equal list renders nothing. The group "__system__" is refused here: a
    // rule never makes application panels.
    void update(const std::vector<PanelSnapshot>& panels, const std::string& groupID);
    // Every rule group's list at once; groups not named are removed, the
    // application panels are kept, and a "__system__" entry is dropped.
    void replaceAll(const std::map<std::string, std::vector<PanelSnapshot>>& panelsByGroup);
    // Removes a rule group's panels ("__system__" is refused).
    void removePanels(const std::string& groupID);

    // Shows an application panel (filed under "__system__"), replacing the
    // one with the same id in place.
    void showSystemPanel(const PanelSnapshot& panel);
    // Removes the application panels with this id; the empty id removes all.
    void dismissSystemPanel(const std::string& id);

    // Drops every panel and window; the handler is kept.
    void teardown();

    const std::map<std::string, std::vector<PanelSnapshot>>& panelsByGroup() const { return panelsByGroup_; }
    const std::map<std::string, PositionSlot>& slots() const { return slots_; }
    const PanelEventHandler& eventHandler() const { return eventHandler_; }

private:
    // Stores a group's list (empty removes it); false when nothing changed.
    bool store(const std::string& groupID, std::vector<PanelSnapshot> panels);
    void render();
    PositionSlot& ensureSlot(const std::string& position);
    void resizeAndPosition(OverlayWindow& window, const std::string& position);
    void scheduleRelayout(const std::string& position);

    OverlayServices services_;
    std::map<std::string, PositionSlot> slots_;
    PanelEventHandler eventHandler_;
    std::map<std::string, std::vector<PanelSnapshot>> panelsByGroup_;
};

}  // namespace hushwall
