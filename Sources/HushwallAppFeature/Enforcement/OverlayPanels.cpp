/*
 * Routes control events from the overlay either into a queue for the page or to a group's rule,
 * and passes panels the other way, to the overlay. Throttling state lives in two maps under the
 * same key, the time of the last send and the latest held event, and sendHeldEvents() empties
 * both. A depth counter raised while a rule handles an event makes update() go through the main
 * loop instead of touching the overlay at once.
 */
#include "HushwallAppFeature/Enforcement/OverlayPanels.hpp"

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

OverlayPanels::OverlayPanels(PanelOverlayPanelController& overlay, MainLoop& loop, const Clock& clock,
                             FirePanelEvent fire)
    : overlay_(overlay),
      loop_(loop),
      clock_(clock),
      fire_(std::move(fire)),
      alive_(std::make_shared<OverlayPanels*>(this)) {}

// ---- events ----

void OverlayPanels::handle(const std::string& groupID, const std::string& panelID, const std::string& controlID,
                           const std::string& eventName, const std::string& value, const std::string& valuesJSON) {
    EventData data{{"panelId", panelID}, {"controlId", controlID}, {"eventName", eventName}, {"value", value}};
    if (!valuesJSON.empty()) data["valuesJSON"] = valuesJSON;
    if (groupID == PanelOverlayPanelController::systemGroupID) {
        systemPanelEvents_.push_back(std::move(data));
        return;
    }
    // A control is emitting: panel changes its answer asks for wait for idle.
    ++eventDepth_;
    // The destructor lowers the depth on every return below and also if fire_ throws; a depth left
    // above zero would defer all later updates.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{eventDepth_};
    if (eventName == "click") {
        fire_(groupID, data);
        return;
    }
    const std::string key = groupID + "|" + panelID + "|" + controlID;
    const Instant now = clock_.now();
    auto last = lastFireAt_.find(key);
    // With sends at least 0.1 s apart, an event sent at 10.00 makes those at 10.05 and 10.08 wait,
    // the second replacing the first; one at 10.12 goes out directly.
    if (last != lastFireAt_.end() && now - last->second < kThrottleSeconds) {
        heldEvents_[key] = HeldEvent{groupID, std::move(data)};
        return;
    }
    lastFireAt_[key] = now;
    // What is still held is older than the event about to go out, so sending it later would bring
    // back a stale value.
    heldEvents_.erase(key);
    fire_(groupID, data);
}

void OverlayPanels::sendHeldEvents() {
    // Both maps are emptied before the first send, so an event raised by a rule's answer lands in
    // fresh maps and not in the one being iterated.
    auto held = std::move(heldEvents_);
    heldEvents_.clear();
    lastFireAt_.clear();
    for (const auto& [key, event] : held) fire_(event.groupID, event.data);
}

// ---- rule panels ----

void OverlayPanels::showTickPanels(std::vector<PanelSnapshot> panels) {
    std::map<std::string, std::vector<PanelSnapshot>> byGroup;
    for (PanelSnapshot& panel : panels) {
        const std::string key = panel.groupId.value_or("");
        byGroup[key].push_back(std::move(panel));
    }
    overlay_.replaceAll(byGroup);
}

void OverlayPanels::update(std::vector<PanelSnapshot> panels, const std::string& groupID) {
    if (eventDepth_ == 0) {
        overlay_.update(panels, groupID);
        return;
    }
    // Rebuilding now could destroy the control whose signal is running.
    std::weak_ptr<OverlayPanels*> weak = alive_;
    // The lambda owns its panels and group, as the caller's are gone when it runs. If this object
    // was destroyed meanwhile, lock() yields null and the update is dropped.
    loop_.post([weak, panels = std::move(panels), groupID] {
        if (auto self = weak.lock()) (*self)->overlay_.update(panels, groupID);
    });
}

// ---- application panels ----

void OverlayPanels::showSystemPanel(const std::string& json) {
    auto parsed = json::parse(json);
    if (!parsed) return;
    try {
        overlay_.showSystemPanel(PanelSnapshot::fromJson(*parsed));
    } catch (const std::exception&) {
    }
}

void OverlayPanels::dismissSystemPanel(const std::string& id) { overlay_.dismissSystemPanel(id); }

std::vector<OverlayPanels::EventData> OverlayPanels::takeSystemPanelEvents() {
    auto taken = std::move(systemPanelEvents_);
    systemPanelEvents_.clear();
    return taken;
}

std::optional<std::string> OverlayPanels::drainSystemPanelEventsJSON() {
    if (systemPanelEvents_.empty()) return std::nullopt;
    json::OrderedJson array = json::OrderedJson::array();
    for (const auto& event : takeSystemPanelEvents()) {
        json::OrderedJson object = json::OrderedJson::object();
        for (const auto& [key, value] : event) object[key] = value;
        array.push_back(std::move(object));
    }
    return json::encodeCompactOrNone(array);
}

}  // namespace hushwall
