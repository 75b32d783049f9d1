// The loop's panels: panel events to the rules and the page, the
// application panels.
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

// Seconds that must pass after a sent event before the same control's next non-click event is sent
// directly; a gap of exactly this length passes.
constexpr double kPanelThrottleSeconds = 0.1;

}  // namespace

// ---- panels ----

void MacEnforcementBridge::handlePanelEvent(const std::string& groupID, const std::string& panelID,
                                            const std::string& controlID, const std::string& eventName,
                                            const std::string& value, const std::string& valuesJSON) {
    std::map<std::string, std::string> data{
        {"panelId", panelID}, {"controlId", controlID}, {"eventName", eventName}, {"value", value}};
    if (!valuesJSON.empty()) data["valuesJSON"] = valuesJSON;
    // System panel events leave here, before the depth and the throttle, so each one is queued,
    // even rapid repeats from one control.
    if (groupID == PanelOverlayPanelController::systemGroupID) {
        systemPanelEvents_.push_back(std::move(data));
        return;
    }
    // A control is emitting: panel changes its answer asks for wait for idle.
    ++panelEventDepth_;
    // Lowers the depth on every way out, exceptions included. Being a counter and not a flag, it
    // stays above zero until the outermost of nested events has finished.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{panelEventDepth_};
    if (eventName == "click") {
        firePanelEvent(groupID, data);
        return;
    }
    // Throttling is per control: moving one slider does not delay another in the same panel.
    const std::string key = groupID + "|" + panelID + "|" + controlID;
    const Instant now = env_.clock->now();
    auto last = lastPanelFireAt_.find(key);
    if (last != lastPanelFireAt_.end() && now - last->second < kPanelThrottleSeconds) {
        // Assignment overwrites an earlier pending event of this control, so only its newest value
        // is kept. The last fire time stays unchanged, so a steady stream still gets through once
        // the interval has passed.
        pendingPanelEvents_[key] = PendingPanelEvent{groupID, std::move(data)};
        return;
    }
    lastPanelFireAt_[key] = now;
    // Drops the pending event this newer one supersedes, so the rule does not get an old value
    // after a new one.
    pendingPanelEvents_.erase(key);
    firePanelEvent(groupID, data);
}

void MacEnforcementBridge::updatePanels(std::vector<PanelSnapshot> panels, const std::string& groupID) {
    if (panelEventDepth_ == 0) {
        panelOverlay_->update(panels, groupID);
        return;
    }
    // Rebuilding now could destroy the control whose signal is running.
    std::weak_ptr<MacEnforcementBridge*> weak = alive_;
    // Runs from the main loop after the current handler has returned. The weak pointer keeps the
    // posted call from reaching a bridge that no longer exists.
    env_.mainLoop->post([weak, panels = std::move(panels), groupID] {
        if (auto self = weak.lock()) (*self)->panelOverlay_->update(panels, groupID);
    });
}

void MacEnforcementBridge::showSystemPanel(const std::string& json) {
    auto parsed = json::parse(json);
    // Text that does not parse, or that PanelSnapshot rejects with a standard exception, shows
    // nothing and reports nothing to the caller.
    if (!parsed) return;
    try {
        panelOverlay_->showSystemPanel(PanelSnapshot::fromJson(*parsed));
    } catch (const std::exception&) {
    }
}

void MacEnforcementBridge::dismissSystemPanel(const std::string& id) { panelOverlay_->dismissSystemPanel(id); }

std::vector<std::map<std::string, std::string>> MacEnforcementBridge::takeSystemPanelEvents() {
    auto taken = std::move(systemPanelEvents_);
    // A moved-from vector has an unspecified content, so clearing it guarantees an empty queue for
    // the next event.
    systemPanelEvents_.clear();
    return taken;
}

std::optional<std::string> MacEnforcementBridge::drainSystemPanelEventsJSON() {
    // No events gives nullopt and not an empty array. Otherwise the queue is emptied before
    // encoding, so each event is handed out once, in order of arrival.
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
