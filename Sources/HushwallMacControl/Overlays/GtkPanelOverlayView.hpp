#pragma once
// The content of a rule-panel window: the cards of one position with their
// controls, updated in place by control id so that a focused field keeps its
// focus and caret when the panels are drawn again. Internal to the overlays.
#include <memory>

#include "HushwallMacControl/Overlays/GtkOverlayWindow.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayModel.hpp"

namespace hushwall::gtkoverlay {

std::unique_ptr<Content> makePanelOverlayContent(PanelOverlayModel& model, GtkWidget* window);

}  // namespace hushwall::gtkoverlay
