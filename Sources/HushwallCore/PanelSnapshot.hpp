#pragma once
// The panels a rule puts on screen: cards with a title, a description and a
// column of (nestable) controls, plus the card's colours.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HushwallCore/AnyCodableValue.hpp"
#include "HushwallCore/CustomTimerSnapshot.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct PanelTheme {
    std::optional<std::string> background;
    std::optional<std::string> foreground;
    std::optional<std::string> accent;
    std::optional<std::string> border;
    std::optional<std::string> muted;      // carried
    std::optional<std::string> fontSize;   // carried
    std::optional<std::string> titleSize;  // carried

    static PanelTheme fromJson(const json::Json& value);
    json::Json toJson() const;
    friend bool operator==(const PanelTheme& a, const PanelTheme& b);
};

struct PanelControlOption {
    std::string value;
    std::string label;

    static PanelControlOption fromJson(const json::Json& value);
    json::Json toJson() const;
    friend bool operator==(const PanelControlOption& a, const PanelControlOption& b);
};

struct PanelControlSnapshot {
    std::string id;
    std::string type;
    std::optional<std::string> label;
    std::optional<std::string> text;
    std::optional<AnyCodableValue> value;  // a JSON null reads as absent
    std::optional<bool> disabled;
    std::optional<std::string> placeholder;
    std::optional<std::vector<PanelControlOption>> options;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    std::optional<std::string> action;
    std::optional<std::string> timerId;  // carried
    std::optional<CustomTimerSnapshot> timer;
    std::optional<std::string> format;
    std::optional<bool> showExpired;  // carried
    std::optional<std::vector<PanelControlSnapshot>> controls;
    std::optional<std::string> layout;    // carried
    std::optional<std::string> align;     // carried
    std::optional<int64_t> priority;      // carried
    std::optional<std::string> role;      // carried
    std::optional<bool> autoFocus;        // carried
    std::optional<int64_t> rows;
    std::optional<std::string> width;   // carried
    std::optional<std::string> height;  // carried
    std::optional<int64_t> length;
    std::optional<bool> masked;
    std::optional<bool> autoSubmit;

    // Throws json::DecodingError; a failing nested record fails this one.
    static PanelControlSnapshot fromJson(const json::Json& value);
    json::Json toJson() const;
    friend bool operator==(const PanelControlSnapshot& a, const PanelControlSnapshot& b);
};

struct PanelSnapshot {
    std::string id;
    std::optional<std::string> groupId;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> position;
    std::optional<std::string> align;     // carried
    std::optional<std::string> layout;    // carried
    std::optional<int64_t> priority;      // carried
    std::optional<std::string> width;
    std::optional<std::string> textSize;  // carried
    std::optional<std::string> role;      // carried
    std::optional<bool> autoFocus;        // carried
    std::optional<PanelTheme> theme;
    std::optional<std::vector<PanelControlSnapshot>> controls;
    std::optional<bool> visible;  // carried: a panel is shown whatever it says
    std::optional<std::map<std::string, AnyCodableValue>> values;  // NFC keys; carried

    // Width of the card in points: "small" 220, "medium" 280, "large" 360;
    // any other text without its "px" read as a number kept within 180..520;
    // 300 when absent or unreadable.
    double cardWidth() const;

    // Throws json::DecodingError.
    static PanelSnapshot fromJson(const json::Json& value);
    json::Json toJson() const;
    friend bool operator==(const PanelSnapshot& a, const PanelSnapshot& b);
};

inline constexpr double kPanelDefaultWidth = 300;
inline constexpr double kPanelMinimumWidth = 180;
inline constexpr double kPanelMaximumWidth = 520;

}  // namespace hushwall
