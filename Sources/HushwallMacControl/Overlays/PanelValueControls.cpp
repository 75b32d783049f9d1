#include "HushwallMacControl/Overlays/PanelValueControls.hpp"

#include <algorithm>
#include <cmath>

#include "HushwallCore/AnyCodableValue.hpp"
#include "HushwallMacControl/Overlays/PanelControlView.hpp"

namespace hushwall {

std::string PanelSliderControl::shownNumber() const { return formatNumberG(local_); }

double PanelSliderControl::limited(double v) const {
    if (std::isnan(v)) return v;
    return std::clamp(v, lower_, upper_);
}

std::string PanelSliderControl::eventText(const double& v) const { return shortestNumberText(v); }

int PanelSelectControl::chosenIndex(const std::vector<PanelControlOption>& options, const std::string& selection) {
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i].value == selection) return static_cast<int>(i);
    }
    return -1;
}

PanelColorControl::PanelColorControl(std::string controlID, const std::string& snapshotValue,
                                     PanelControlEventHandler onEvent)
    : controlID_(std::move(controlID)),
      snapshotValue_(snapshotValue),
      color_(Color::cssHex(snapshotValue).value_or(Color{})),
      onEvent_(std::move(onEvent)) {}

void PanelColorControl::userChanged(const Color& color) { changeLocal(color); }

bool PanelColorControl::push(const std::string& snapshotValue) {
    if (snapshotValue == snapshotValue_) return false;
    snapshotValue_ = snapshotValue;
    if (snapshotValue == color_.hexString()) return false;
    // A text that reads as the colour already shown changes nothing; the
    // flag is cleared at once either way.
    suppressEmit_ = true;
    changeLocal(Color::cssHex(snapshotValue).value_or(Color{}));
    return true;
}

void PanelColorControl::changeLocal(Color color) {
    color_ = color;
    if (suppressEmit_) {
        suppressEmit_ = false;
        return;
    }
    if (!onEvent_) return;
    PanelControlEventHandler handler = onEvent_;
    handler(controlID_, "change", color_.hexString(), "");
}

}  // namespace hushwall
