#pragma once
// The ports behind the overlay controllers: a window that shows one model,
// the factory that makes windows, and the screen they are placed on. The GTK
// forms live in GtkOverlayWindowFactory; NullOverlayWindowFactory runs
// without a display.
#include <functional>
#include <memory>
#include <optional>

#include "HushwallMacControl/Overlays/OverlayGeometry.hpp"

namespace hushwall {

class TimerOverlayModel;
class ToastOverlayModel;
class PanelOverlayModel;

// One borderless overlay window. Main thread only.
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;

    // The size the content wants, laid out for the model as it is now.
    virtual OverlaySize fittingSize() = 0;
    virtual OverlayRect frame() const = 0;
    // Moves and resizes at once.
    virtual void setFrame(const OverlayRect& frame) = 0;
    // Resizes, keeping the origin.
    virtual void setContentSize(OverlaySize size) = 0;
    virtual bool isVisible() const = 0;
    // Shows the window above others without activating the application.
    virtual void orderFrontRegardless() = 0;
    // Hides the window; it keeps its frame.
    virtual void orderOut() = 0;

    // Set by the controller: the window's fitting size changed by itself
    // (an animation ended), so the window wants placing again.
    std::function<void()> onFittingSizeChanged;
};

// Makes the windows of the three controllers. Each window observes the model
// it is given; the model outlives the window.
class OverlayWindowFactory {
public:
    virtual ~OverlayWindowFactory() = default;
    // Click-through, never focused, with a window shadow; 120 wide.
    virtual std::unique_ptr<OverlayWindow> makeTimerWindow(TimerOverlayModel& model) = 0;
    // Click-through, never focused, no shadow; 380 wide.
    virtual std::unique_ptr<OverlayWindow> makeToastWindow(ToastOverlayModel& model) = 0;
    // Takes clicks and keyboard focus, no shadow; 300 wide; one per position.
    virtual std::unique_ptr<OverlayWindow> makePanelWindow(PanelOverlayModel& model) = 0;
};

// The screen overlays are placed on.
class OverlayScreen {
public:
    virtual ~OverlayScreen() = default;
    // Full frame of the main screen (the monitor holding the active window,
    // else the primary one, else the first); none without a monitor.
    virtual std::optional<OverlayRect> mainScreenFrame() = 0;
};

}  // namespace hushwall
