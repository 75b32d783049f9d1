/*
 * All three factory methods ignore their model and share one helper, which sets the fitting size,
 * records a raw pointer and hands ownership to the caller.
 */
#include "HushwallMacControl/Overlays/NullOverlayWindowFactory.hpp"

namespace hushwall {

namespace {

std::unique_ptr<OverlayWindow> make(NullOverlayWindowFactory& factory, NullOverlayWindow::Kind kind) {
    auto window = std::make_unique<NullOverlayWindow>(kind);
    // Copied once, so changing initialFitting later affects only windows made after that.
    window->fitting = factory.initialFitting;
    factory.windows.push_back(window.get());
    return window;
}

}  // namespace

std::unique_ptr<OverlayWindow> NullOverlayWindowFactory::makeTimerWindow(TimerOverlayModel&) {
    return make(*this, NullOverlayWindow::Kind::timer);
}

std::unique_ptr<OverlayWindow> NullOverlayWindowFactory::makeToastWindow(ToastOverlayModel&) {
    return make(*this, NullOverlayWindow::Kind::toast);
}

std::unique_ptr<OverlayWindow> NullOverlayWindowFactory::makePanelWindow(PanelOverlayModel&) {
    return make(*this, NullOverlayWindow::Kind::panel);
}

}  // namespace hushwall
