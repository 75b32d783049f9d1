#pragma once
// GTK 3 forms of the overlay windows: override-redirect windows (never
// framed, placed, stacked or focused by the window manager, so on every
// workspace and out of taskbars and pagers), raised again above every other
// window (full-screen ones included) whenever the stacking changes, shown
// without activating the application, with the X11 role "hushwall-overlay".
// Timer and toast windows never take focus and let every click through;
// rule-panel windows take clicks on their cards and, on a click, the
// keyboard, which goes back to its previous holder when they are hidden.
// With a compositor the cards are rounded and cast their shadows on a clear
// window; without one the window is cut to its square cards. Main thread
// only, after gtk_init.
#include <memory>

#include "HushwallMacControl/Overlays/OverlayServices.hpp"
#include "HushwallMacControl/Overlays/OverlayWindow.hpp"
#include "Platform/Desktop/WindowSource.hpp"  // kOverlayWindowRole

typedef struct _GtkWidget GtkWidget;

namespace hushwall {

class GtkOverlayWindowFactory final : public OverlayWindowFactory {
public:
    std::unique_ptr<OverlayWindow> makeTimerWindow(TimerOverlayModel& model) override;
    std::unique_ptr<OverlayWindow> makeToastWindow(ToastOverlayModel& model) override;
    std::unique_ptr<OverlayWindow> makePanelWindow(PanelOverlayModel& model) override;
};

// The main screen of the default display: the monitor holding the active
// window, else the primary monitor, else the first; its full geometry. The
// answer is kept until the monitors or the active window change.
class GdkOverlayScreen final : public OverlayScreen {
public:
    GdkOverlayScreen();
    ~GdkOverlayScreen() override;
    GdkOverlayScreen(const GdkOverlayScreen&) = delete;
    GdkOverlayScreen& operator=(const GdkOverlayScreen&) = delete;

    std::optional<OverlayRect> mainScreenFrame() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// GTK windows on the default display, the shared GLib main loop and the
// system clock.
OverlayServices gtkOverlayServices();

// The GTK top-level of an overlay window made by GtkOverlayWindowFactory
// (nullptr for any other window).
GtkWidget* gtkOverlayWidget(OverlayWindow& window);

}  // namespace hushwall
