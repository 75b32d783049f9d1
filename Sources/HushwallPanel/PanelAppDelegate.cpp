/*
 * Raises an open main window, if any, before the inherited launch step.
 */
#include "HushwallPanel/PanelAppDelegate.hpp"

namespace hushwall {

void PanelAppDelegate::applicationDidFinishLaunching() {
    application().activate();
    TolvaneAppDelegate::applicationDidFinishLaunching();
}

}  // namespace hushwall
