#pragma once
// The widgets of a PIN control: a row of boxes over an almost invisible
// entry that takes the keystrokes, scrolling sideways when the boxes are
// wider than the card. Internal to the overlays.
#include <memory>

#include "HushwallMacControl/Overlays/GtkPanelControlView.hpp"

namespace hushwall::gtkoverlay {

std::unique_ptr<ControlView> makePinView(const PanelControlSpec& desc, PanelControlEventHandler emit);

}  // namespace hushwall::gtkoverlay
