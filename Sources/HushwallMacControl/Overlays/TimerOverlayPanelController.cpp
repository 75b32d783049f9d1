/*
 * Shows countdown rows in a single window, made on the first non-empty update. Each such update
 * passes changed rows to the model, then sizes, places and shows the window. Hiding keeps the
 * window for the next update; teardown destroys it but keeps the model, so a later update makes a
 * new window on the same rows.
 */
#include "HushwallMacControl/Overlays/TimerOverlayPanelController.hpp"

namespace hushwall {

TimerOverlayPanelController::TimerOverlayPanelController(OverlayServices services)
    : services_(std::move(services)), model_(std::make_unique<TimerOverlayModel>()) {}

TimerOverlayPanelController::~TimerOverlayPanelController() {
    // The window observes the model: drop it first.
    panel_.reset();
}

void TimerOverlayPanelController::update(const std::vector<TimerOverlayRow>& rows) {
    if (rows.empty()) {
        if (panel_) panel_->orderOut();
        return;
    }
    // Published before the fitting size is read, so that the window is measured after the model
    // has the new rows.
    if (rows != model_->rows.get()) model_->rows.publish(rows);
    OverlayWindow& window = ensurePanel();
    resizeAndPosition(window);
    if (!window.isVisible()) window.orderFrontRegardless();
}

void TimerOverlayPanelController::hide() {
    if (panel_) panel_->orderOut();
}

void TimerOverlayPanelController::teardown() {
    if (!panel_) return;
    panel_->orderOut();
    panel_.reset();
}

OverlayWindow& TimerOverlayPanelController::ensurePanel() {
    if (!panel_) panel_ = services_.windowFactory->makeTimerWindow(*model_);
    return *panel_;
}

void TimerOverlayPanelController::resizeAndPosition(OverlayWindow& window) {
    auto screen = services_.screen ? services_.screen->mainScreenFrame() : std::nullopt;
    OverlaySize size = limitedOverlaySize(window.fittingSize(), screen);
    if (!screen) {
        window.setContentSize(size);
        return;
    }
    window.setFrame(placedOverlayFrame(OverlayPlacement::topLeft, *screen, size));
}

}  // namespace hushwall
