/*
 * Derives a panel card's width, colours and control values from its snapshot, and forwards control
 * events. The values path runs from collectValues through valuesJSON to the last argument emit
 * gives the handler. Nothing is kept between calls.
 */
#include "HushwallMacControl/Overlays/PanelCard.hpp"

#include <cmath>

#include "HushwallCore/AnyCodableValue.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

// Recursion writes into the same map, so ids are shared by all sections and do not nest.
void collect(const std::vector<PanelControlSnapshot>& controls, std::map<std::string, std::string>& out) {
    for (const PanelControlSnapshot& c : controls) {
        if (c.type == "section") {
            if (c.controls) collect(*c.controls, out);
            continue;
        }
        if (c.type == "button" || c.type == "text" || c.type == "timer") continue;
        if (!c.value) continue;
        out[c.id] = c.value->stringValue();
    }
}

// The member pointer selects which theme text to read, so one function serves all three colours.
Color themed(const std::optional<PanelTheme>& theme, std::optional<std::string> PanelTheme::*field, Color fallback) {
    if (!theme || !((*theme).*field)) return fallback;
    return Color::cssHex(*((*theme).*field)).value_or(fallback);
}

}  // namespace

// Any other text centers the cards, unlike overlayPlacement, which treats it as bottom-right.
PanelStackAlignment panelStackAlignment(const std::string& position) {
    if (position == "top-left" || position == "bottom-left") return PanelStackAlignment::leading;
    if (position == "top-right" || position == "bottom-right") return PanelStackAlignment::trailing;
    return PanelStackAlignment::center;
}

double PanelCard::panelWidth(const PanelSnapshot& snapshot) {
    if (snapshot.width) {
        std::string rest;
        const std::string& w = *snapshot.width;
        // One pass from left to right: "1px2px" becomes "12". Pieces joined by a removal are not
        // scanned again, so "ppxx" leaves "px".
        for (size_t i = 0; i < w.size();) {
            if (w.compare(i, 2, "px") == 0) {
                i += 2;
            } else {
                rest += w[i++];
            }
        }
        auto number = parseNumberText(rest);
        // Only not-a-number is settled here; other widths, valid numbers included, are left to
        // cardWidth().
        if (number && std::isnan(*number)) return kPanelMaximumWidth;
    }
    return snapshot.cardWidth();
}

PanelCardColors PanelCard::colors(const PanelSnapshot& snapshot) {
    // The border's default stands for the system gray (142, 142, 147).
    return PanelCardColors{
        themed(snapshot.theme, &PanelTheme::background, Color{0.059, 0.09, 0.165, 0.96}),
        themed(snapshot.theme, &PanelTheme::foreground, Color{0.973, 0.98, 0.988, 1}),
        themed(snapshot.theme, &PanelTheme::border, Color{142 / 255.0, 142 / 255.0, 147 / 255.0, 0.45}),
    };
}

std::map<std::string, std::string> PanelCard::collectValues(const PanelSnapshot& snapshot) {
    std::map<std::string, std::string> out;
    if (snapshot.controls) collect(*snapshot.controls, out);
    return out;
}

std::string PanelCard::valuesJSON(const std::map<std::string, std::string>& values) {
    try {
        // Made an object explicitly, so an empty map still encodes as an object.
        json::OrderedJson object = json::OrderedJson::object();
        for (const auto& [id, value] : values) object[id] = value;
        return json::encodeCompact(object);
    } catch (const std::exception&) {
        return "{}";
    }
}

void PanelCard::emit(const PanelEventHandler& handler, const PanelSnapshot& snapshot, const std::string& valuesJSON,
                     const std::string& controlID, const std::string& eventName, const std::string& value) {
    if (!handler) return;
    // The handler takes the values JSON last, while emit receives it third. All these arguments
    // are strings, so a swapped pair would still compile.
    handler(snapshot.groupId.value_or(""), snapshot.id, controlID, eventName, value, valuesJSON);
}

}  // namespace hushwall
