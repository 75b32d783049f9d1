#pragma once
// What one panel control draws, decided from its snapshot without drawing:
// the kind, the caption, the starting values of the value controls, the
// range of a slider, the marks of a radio group, the text of a timer, and
// the nested controls of a section. Long texts, long lists and deep nesting
// are cut to what a card can show.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/Color.hpp"

namespace hushwall {

enum class PanelControlKind {
    text, button, checkbox, toggle, textInput, textarea, numberInput, range, select,
    radio, color, timer, section, date, time, pin, other
};

// The type text compared exactly; anything else is `other`.
PanelControlKind panelControlKind(const std::string& type);

// Display text of a timer: "ms", "ss", "hh:mm:ss", anything else "m:ss".
// Milliseconds are cut toward zero; negative and not-a-number give 0.
std::string formatTimerMs(double milliseconds, const std::string& format);

// "%g" of a number, whatever the locale.
std::string formatNumberG(double value);

struct PanelRadioRow {
    std::string value;
    std::string label;
    bool marked = false;
};

struct PanelControlSpec {
    PanelControlKind kind = PanelControlKind::other;
    std::string id;
    bool disabled = false;

    // Caption above the control (captioned kinds, non-empty label only).
    std::optional<std::string> caption;
    double captionSpacing = 2;

    // text / other: the line; button: its label; section: its header.
    std::string text;
    // button: the event value.
    std::string action;
    // button and radio marks: the theme's accent; none: the system accent.
    std::optional<Color> accent;

    // Text fields (textInput, textarea, numberInput, date, time), select,
    // color, pin: the snapshot value as text.
    std::string snapshotText;
    std::string placeholder;
    bool multiline = false;
    std::int64_t rows = 0;

    // checkbox, toggle
    bool snapshotFlag = false;
    bool isSwitch = false;

    // range
    std::optional<std::string> sliderLabel;
    double lower = 0;
    double upper = 100;
    double step = 1;
    double snapshotNumber = 0;
    double startNumber = 0;

    // select (entries) and radio (rows)
    std::vector<PanelControlOption> options;
    std::vector<PanelRadioRow> radioRows;

    // timer
    std::string timerName;
    std::string timerText;
    bool timerExpired = false;

    // section
    std::vector<PanelControlSpec> children;

    // pin
    int pinLength = 6;
    bool masked = true;
    bool autoSubmit = false;
};

struct PanelControlLimits {
    std::size_t maxControls = 400;     // per card, nested ones included
    std::size_t maxOptions = 200;      // per select or radio
    std::size_t maxDepth = 16;         // nesting of sections
    std::size_t maxTextBytes = 1000;   // any shown text
};

// The specs of a card's controls; controls beyond the limits are not drawn.
std::vector<PanelControlSpec> makePanelControlSpecs(const std::vector<PanelControlSnapshot>& controls,
                                                    const std::optional<PanelTheme>& theme,
                                                    const PanelControlLimits& limits = {});

// One control's desc (no limits on nested controls beyond the defaults).
PanelControlSpec makePanelControlSpec(const PanelControlSnapshot& control, const std::optional<PanelTheme>& theme);

// A text cut to at most maxBytes at a character boundary, with "…" when cut.
std::string shownText(const std::string& text, std::size_t maxBytes);

}  // namespace hushwall
