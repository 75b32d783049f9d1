#pragma once
// The rules of one panel card that are not drawing: its width and colours,
// the values map of its controls, and how a control's event becomes a panel
// event.
#include <map>
#include <string>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/Color.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayModel.hpp"

namespace hushwall {

// Horizontal alignment of the cards of one position window.
enum class PanelStackAlignment { leading, trailing, center };
PanelStackAlignment panelStackAlignment(const std::string& position);

struct PanelCardColors {
    Color background;
    Color foreground;
    Color border;
};

struct PanelCard {
    // Width in points: "small" 220, "medium" 280, "large" 360, none 300; a
    // number (every "px" removed) limited to 180...520 (not-a-number 520);
    // other text 300.
    static double panelWidth(const PanelSnapshot& snapshot);

    // Theme colours, each falling back to its default when absent or not a
    // six-digit hex colour.
    static PanelCardColors colors(const PanelSnapshot& snapshot);

    // Control id to value text, from the snapshot as the rule sent it:
    // sections are walked depth first (not recorded themselves); buttons,
    // texts and timers are skipped; controls without a value too; a later
    // id overwrites an earlier one.
    static std::map<std::string, std::string> collectValues(const PanelSnapshot& snapshot);

    // The values map as a compact JSON object of strings; "{}" when it
    // cannot be written.
    static std::string valuesJSON(const std::map<std::string, std::string>& values);

    // Passes one control event on as a panel event: the panel's own groupId
    // (empty without one), its id, the control's texts and the values JSON.
    // Dropped without a handler.
    static void emit(const PanelEventHandler& handler, const PanelSnapshot& snapshot, const std::string& valuesJSON,
                     const std::string& controlID, const std::string& eventName, const std::string& value);
};

}  // namespace hushwall
