#pragma once
// The widgets of the value controls (a check box or switch, a text field or
// text area, a stepped slider, a drop-down, a colour well) over their value
// state: what the user does is sent at once, a value pushed by the rule is
// set without being sent back. Internal to the overlays.
#include <memory>

#include "HushwallMacControl/Overlays/GtkPanelControlView.hpp"

namespace hushwall::gtkoverlay {

std::unique_ptr<ControlView> makeToggleView(const PanelControlSpec& desc, PanelControlEventHandler emit);
std::unique_ptr<ControlView> makeTextFieldView(const PanelControlSpec& desc, PanelControlEventHandler emit);
std::unique_ptr<ControlView> makeSliderView(const PanelControlSpec& desc, PanelControlEventHandler emit);
std::unique_ptr<ControlView> makeSelectView(const PanelControlSpec& desc, PanelControlEventHandler emit);
std::unique_ptr<ControlView> makeColorWellView(const PanelControlSpec& desc, PanelControlEventHandler emit);

}  // namespace hushwall::gtkoverlay
