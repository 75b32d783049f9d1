/*
 * Holds the number, option and colour work behind the value controls. The slider's overrides are
 * called from the push and change path of the base template. PanelColorControl has a similar path
 * of its own, because it receives texts but keeps a Color. snappedSliderValue stands apart and
 * changes no control.
 */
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

namespace {

// Decimals of a number's shortest text ("0.25" has 2); none for exponent
// forms.
int decimalsOf(double v) {
    std::string text = shortestNumberText(v);
    if (text.find_first_of("eE") != std::string::npos) return -1;
    size_t dot = text.find('.');
    if (dot == std::string::npos) return 0;
    // Trailing zeros do not count: "3.0" gives 0 and "2.50" gives 1.
    size_t end = text.size();
    while (end > dot + 1 && text[end - 1] == '0') --end;
    return static_cast<int>(end - dot - 1);
}

}  // namespace

double snappedSliderValue(double value, double lower, double upper, double step) {
    if (std::isnan(value)) return value;
    // Without a finite, ordered range there is nothing to limit to, so the value comes back
    // unchanged.
    if (!std::isfinite(lower) || !std::isfinite(upper) || !(upper >= lower)) return value;
    double limitedValue = std::clamp(value, lower, upper);
    if (!std::isfinite(step) || !(step > 0)) return limitedValue;
    // Index of the last step inside the range. The small addition makes up for division error: 0.3
    // / 0.1 comes out just below 3 and would be floored to 2.
    const double last = std::floor((upper - lower) / step + 1e-9);
    double k = std::round((limitedValue - lower) / step);
    if (!std::isfinite(k) || !std::isfinite(last)) return limitedValue;
    // From 0 to 10 in steps of 4, the value 10 rounds to step 3, which is 12; the limit of 2 gives
    // 8.
    k = std::clamp(k, 0.0, last);
    double snapped = lower + k * step;
    int decimals = std::max(decimalsOf(lower), decimalsOf(step));
    if (decimals >= 0 && decimals <= 15) {
        double scale = std::pow(10.0, decimals);
        double scaled = snapped * scale;
        // 0.1 * 3 is slightly above 0.3; scaled by 10, rounded to 3 and divided again it is 0.3.
        // Beyond about 9e15 doubles no longer hold every whole number, so larger values are left
        // alone.
        if (std::fabs(scaled) < 9e15) snapped = std::round(scaled) / scale;
    }
    return std::clamp(snapped, lower, upper);
}

int PanelSelectControl::chosenIndex(const std::vector<PanelControlOption>& options, const std::string& selection) {
    for (size_t i = 0; i < options.size(); ++i) {
        // The first match wins when options share a value.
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
    // Set before the handler runs, so local() already gives the new colour during the call.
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
