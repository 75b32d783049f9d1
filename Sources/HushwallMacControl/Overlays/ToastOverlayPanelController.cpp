/*
 * Keeps a list of toasts, one expiry timer per toast and a single window in step. show publishes
 * the longer list, places the window and starts the timer; the timer calls removeToast, which
 * publishes the shorter list and then moves or hides the window. The toast id ties a list entry to
 * its timer in dismissTimers_, so both have to change together. The window is made by the first
 * show and reused until teardown.
 */
#include "HushwallMacControl/Overlays/ToastOverlayPanelController.hpp"

#include <algorithm>

namespace hushwall {

ToastOverlayPanelController::ToastOverlayPanelController(OverlayServices services)
    : services_(std::move(services)), model_(std::make_unique<ToastOverlayModel>()) {}

ToastOverlayPanelController::~ToastOverlayPanelController() {
    // The timer callbacks hold a bare `this`, so none may stay scheduled past this point.
    for (const auto& [id, timer] : dismissTimers_) services_.mainLoop->cancel(timer);
    panel_.reset();
}

void ToastOverlayPanelController::show(const std::string& message, const std::string& level) {
    ++counter_;
    ToastEntry entry{"toast." + std::to_string(counter_), message, level,
                     services_.clock ? services_.clock->now() : Instant::now()};

    std::vector<ToastEntry> toasts = model_->toasts.get();
    // Room is made before the append: with eight toasts listed, the ninth first drops the oldest
    // together with its timer.
    while (toasts.size() >= maxVisible) {
        auto it = dismissTimers_.find(toasts.front().id);
        if (it != dismissTimers_.end()) {
            services_.mainLoop->cancel(it->second);
            dismissTimers_.erase(it);
        }
        toasts.erase(toasts.begin());
    }
    // Copied before the entry is moved from; the timer below still needs the id.
    const std::string id = entry.id;
    toasts.push_back(std::move(entry));
    model_->toasts.publish(std::move(toasts));

    OverlayWindow& window = ensurePanel();
    resizeAndPosition(window);
    if (!window.isVisible()) window.orderFrontRegardless();

    // The controller cancels its timers when it goes, so the task never
    // outlives it.
    dismissTimers_[id] = services_.mainLoop->addTimeout(fadeAfter, [this, id] { removeToast(id); });
}

void ToastOverlayPanelController::removeToast(const std::string& id) {
    auto it = dismissTimers_.find(id);
    if (it != dismissTimers_.end()) {
        services_.mainLoop->cancel(it->second);
        dismissTimers_.erase(it);
    }
    const auto& current = model_->toasts.get();
    if (std::any_of(current.begin(), current.end(), [&](const ToastEntry& e) { return e.id == id; })) {
        std::vector<ToastEntry> rest;
        for (const ToastEntry& e : current) {
            if (e.id != id) rest.push_back(e);
        }
        model_->toasts.publish(std::move(rest));
    }
    if (!panel_) return;
    if (!model_->toasts.get().empty()) {
        resizeAndPosition(*panel_);
    } else {
        panel_->orderOut();
    }
}

void ToastOverlayPanelController::teardown() {
    for (const auto& [id, timer] : dismissTimers_) services_.mainLoop->cancel(timer);
    dismissTimers_.clear();
    model_->toasts.publish({});
    if (panel_) {
        panel_->orderOut();
        panel_.reset();
    }
}

OverlayWindow& ToastOverlayPanelController::ensurePanel() {
    if (!panel_) {
        panel_ = services_.windowFactory->makeToastWindow(*model_);
        // A card that faded out leaves a smaller stack: back to the corner.
        // The window goes before the controller.
        panel_->onFittingSizeChanged = [this] {
            // A hidden window is left alone, since show places it again before ordering it front.
            if (panel_ && panel_->isVisible()) resizeAndPosition(*panel_);
        };
    }
    return *panel_;
}

void ToastOverlayPanelController::resizeAndPosition(OverlayWindow& window) {
    auto screen = services_.screen ? services_.screen->mainScreenFrame() : std::nullopt;
    OverlaySize size = limitedOverlaySize(window.fittingSize(), screen);
    // Without a known screen there is no corner to place against, so only the size is set.
    if (!screen) {
        window.setContentSize(size);
        return;
    }
    window.setFrame(placedOverlayFrame(OverlayPlacement::bottomRight, *screen, size));
}

}  // namespace hushwall
