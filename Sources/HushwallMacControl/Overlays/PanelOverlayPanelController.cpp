/*
 * Keeps the panel lists by group and shows them in one window per screen position. Calls that
 * change panels edit panelsByGroup_ first, and render() follows only when the map really changed.
 * It sorts the panels into positions, publishes each list to that position's model, and places,
 * shows or hides the window. A slot is made on first use and stays, hidden, once its position is
 * empty, until teardown. After a change the window is laid out at once and again from a zero-delay
 * timer, which is cancelled before its slot goes away.
 */
#include "HushwallMacControl/Overlays/PanelOverlayPanelController.hpp"

#include <set>

namespace hushwall {

namespace {

const std::string kSystem = PanelOverlayPanelController::systemGroupID;

// A rule's panel that claims the application's group reports its rule's
// group instead, so that its events never pass for the application's.
std::vector<PanelSnapshot> refiled(std::vector<PanelSnapshot> panels, const std::string& groupID) {
    for (PanelSnapshot& p : panels) {
        if (p.groupId && *p.groupId == kSystem) p.groupId = groupID;
    }
    return panels;
}

}  // namespace

PanelOverlayPanelController::PanelOverlayPanelController(OverlayServices services) : services_(std::move(services)) {}

PanelOverlayPanelController::~PanelOverlayPanelController() {
    for (auto& [position, slot] : slots_) {
        // The timer's callback captures the controller, so it must not outlive it.
        services_.mainLoop->cancel(slot.pendingRelayout);
        slot.panel.reset();
    }
}

void PanelOverlayPanelController::setEventHandler(PanelEventHandler handler) {
    eventHandler_ = std::move(handler);
    // Each model holds its own copy of the handler, so changing the member alone would leave
    // existing slots calling the old one.
    for (auto& [position, slot] : slots_) slot.model->onEvent = eventHandler_;
}

// Keeps the map free of empty lists: an empty list is stored as a missing group. The result tells
// the caller whether a render is needed.
bool PanelOverlayPanelController::store(const std::string& groupID, std::vector<PanelSnapshot> panels) {
    auto it = panelsByGroup_.find(groupID);
    if (panels.empty()) {
        if (it == panelsByGroup_.end()) return false;
        panelsByGroup_.erase(it);
        return true;
    }
    if (it != panelsByGroup_.end() && it->second == panels) return false;
    panelsByGroup_[groupID] = std::move(panels);
    return true;
}

void PanelOverlayPanelController::update(const std::vector<PanelSnapshot>& panels, const std::string& groupID) {
    if (groupID == kSystem) return;
    // Stored lists are refiled, so the new one must be refiled before it is compared; otherwise a
    // panel claiming "__system__" would look changed on each update.
    if (store(groupID, refiled(panels, groupID))) render();
}

void PanelOverlayPanelController::replaceAll(const std::map<std::string, std::vector<PanelSnapshot>>& panelsByGroup) {
    std::map<std::string, std::vector<PanelSnapshot>> next;
    for (const auto& [group, panels] : panelsByGroup) {
        // The new map follows the same rules as the stored one, without empty lists, so that the
        // comparison below is a fair one.
        if (panels.empty() || group == kSystem) continue;
        next.emplace(group, refiled(panels, group));
    }
    // The new map replaces the old one whole, so the application's panels have to be carried over.
    // The loop skipped that group, so this emplace meets no existing entry.
    auto system = panelsByGroup_.find(kSystem);
    if (system != panelsByGroup_.end()) next.emplace(kSystem, system->second);
    if (next == panelsByGroup_) return;
    panelsByGroup_ = std::move(next);
    render();
}

void PanelOverlayPanelController::removePanels(const std::string& groupID) {
    if (groupID == kSystem) return;
    if (panelsByGroup_.erase(groupID) > 0) render();
}

void PanelOverlayPanelController::showSystemPanel(const PanelSnapshot& panel) {
    PanelSnapshot copy = panel;
    copy.groupId = kSystem;
    std::vector<PanelSnapshot> list;
    // Edits a copy, because store() compares it with the stored list; a change made in place would
    // find both equal and skip the render.
    if (auto it = panelsByGroup_.find(kSystem); it != panelsByGroup_.end()) list = it->second;
    bool replaced = false;
    for (PanelSnapshot& p : list) {
        if (p.id == copy.id) {
            p = copy;
            replaced = true;
            break;
        }
    }
    // A new id goes to the end of the list, while a known id has kept its place above.
    if (!replaced) list.push_back(std::move(copy));
    if (store(kSystem, std::move(list))) render();
}

void PanelOverlayPanelController::dismissSystemPanel(const std::string& id) {
    if (id.empty()) {
        if (panelsByGroup_.erase(kSystem) > 0) render();
        return;
    }
    auto it = panelsByGroup_.find(kSystem);
    if (it == panelsByGroup_.end()) return;
    std::vector<PanelSnapshot> rest;
    for (const PanelSnapshot& p : it->second) {
        if (p.id != id) rest.push_back(p);
    }
    // When no panel had the id, the list is equal and nothing is rendered; when the last one went,
    // the empty list removes the group.
    if (store(kSystem, std::move(rest))) render();
}

void PanelOverlayPanelController::render() {
    // std::map orders the group ids by bytes, which is Unicode scalar order
    // for UTF-8.
    std::map<std::string, std::vector<PanelSnapshot>> byPosition;
    // Within a position the cards run by group id, then in the order of the group's list.
    // "__system__" sorts after "Zed" and before "alpha", because '_' lies between the upper and
    // lower case letters.
    for (const auto& [group, panels] : panelsByGroup_) {
        for (const PanelSnapshot& p : panels) byPosition[p.position.value_or("bottom-right")].push_back(p);
    }
    std::set<std::string> positions;
    for (const auto& [position, list] : byPosition) positions.insert(position);
    // Positions that only have a slot are visited too; otherwise a window whose last panel went
    // away would stay on screen.
    for (const auto& [position, slot] : slots_) positions.insert(position);

    for (const std::string& position : positions) {
        auto found = byPosition.find(position);
        if (found == byPosition.end()) {
            // The position has no panels, so it came from slots_ and at() finds it.
            PositionSlot& slot = slots_.at(position);
            services_.mainLoop->cancel(slot.pendingRelayout);
            slot.pendingRelayout = 0;
            // Hidden before the model is emptied, so that a size change reported meanwhile is
            // ignored by the isVisible() test in the callback.
            slot.panel->orderOut();
            if (!slot.model->panels.get().empty()) slot.model->panels.publish({});
            continue;
        }
        PositionSlot& slot = ensureSlot(position);
        // Must be worked out before the publish, which moves the list away.
        bool changed = slot.model->panels.get() != found->second;
        if (changed) slot.model->panels.publish(std::move(found->second));
        if (!changed && slot.panel->isVisible()) continue;
        // Placed before it is shown, so that it does not appear at an old frame.
        resizeAndPosition(*slot.panel, position);
        if (!slot.panel->isVisible()) slot.panel->orderFrontRegardless();
        if (changed) scheduleRelayout(position);
    }
}

void PanelOverlayPanelController::scheduleRelayout(const std::string& position) {
    PositionSlot& slot = slots_.at(position);
    // Leaves at most one relayout pending per position.
    services_.mainLoop->cancel(slot.pendingRelayout);
    // Cancelled by teardown and by the destructor, so `this` is alive when
    // it runs.
    slot.pendingRelayout = services_.mainLoop->addTimeout(0, [this, position] {
        // Looks the slot up by position instead of holding a reference to it.
        auto it = slots_.find(position);
        if (it == slots_.end()) return;
        it->second.pendingRelayout = 0;
        resizeAndPosition(*it->second.panel, position);
    });
}

PanelOverlayPanelController::PositionSlot& PanelOverlayPanelController::ensureSlot(const std::string& position) {
    auto it = slots_.find(position);
    if (it != slots_.end()) return it->second;
    PositionSlot slot;
    // The model comes first because the window is made with a reference to it. Moving the slot
    // into the map moves only the pointers, so that reference and the raw window pointer below
    // stay valid.
    slot.model = std::make_unique<PanelOverlayModel>(position, eventHandler_);
    slot.panel = services_.windowFactory->makePanelWindow(*slot.model);
    OverlayWindow* window = slot.panel.get();
    // The window goes before the controller.
    window->onFittingSizeChanged = [this, window, position] {
        if (window->isVisible()) resizeAndPosition(*window, position);
    };
    return slots_.emplace(position, std::move(slot)).first->second;
}

void PanelOverlayPanelController::resizeAndPosition(OverlayWindow& window, const std::string& position) {
    auto screen = services_.screen ? services_.screen->mainScreenFrame() : std::nullopt;
    OverlaySize size = limitedOverlaySize(window.fittingSize(), screen);
    // Without a screen there is nothing to place against, so only the size is set.
    if (!screen) {
        window.setContentSize(size);
        return;
    }
    window.setFrame(placedOverlayFrame(overlayPlacement(position), *screen, size));
}

void PanelOverlayPanelController::teardown() {
    panelsByGroup_.clear();
    for (auto& [position, slot] : slots_) {
        services_.mainLoop->cancel(slot.pendingRelayout);
        slot.panel->orderOut();
        slot.model->panels.publish({});
    }
    // All windows are gone before clear() destroys the first model.
    for (auto& [position, slot] : slots_) slot.panel.reset();
    slots_.clear();
}

}  // namespace hushwall
