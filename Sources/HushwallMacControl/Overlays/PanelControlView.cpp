/*
 * Turns control snapshots into specs that say what to show, with defaults filled in and limits
 * applied. Both entry points make a Builder, which walks the controls depth first, sets the common
 * fields and caption, then fills in what the kind needs. One count of controls runs through all
 * nesting levels, so the limit covers the whole tree. Labels and other display texts from the
 * snapshot are cut to a byte limit, while ids and values stay whole.
 */
#include "HushwallMacControl/Overlays/PanelControlView.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

namespace {

// Searched by panelControlKind. `other` has no row because it is the result when nothing matches,
// so a new kind needs a row here as well as a case in Builder::one.
const std::pair<const char*, PanelControlKind> kKinds[] = {
    {"text", PanelControlKind::text},         {"button", PanelControlKind::button},
    {"checkbox", PanelControlKind::checkbox}, {"toggle", PanelControlKind::toggle},
    {"textInput", PanelControlKind::textInput}, {"textarea", PanelControlKind::textarea},
    {"numberInput", PanelControlKind::numberInput}, {"range", PanelControlKind::range},
    {"select", PanelControlKind::select},     {"radio", PanelControlKind::radio},
    {"color", PanelControlKind::color},       {"timer", PanelControlKind::timer},
    {"section", PanelControlKind::section},   {"date", PanelControlKind::date},
    {"time", PanelControlKind::time},         {"pin", PanelControlKind::pin},
};

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// An absent value reads as empty text here, and as false and 0 in the two readers below.
std::string valueText(const PanelControlSnapshot& c) { return c.value ? c.value->stringValue() : std::string(); }
bool valueFlag(const PanelControlSnapshot& c) { return c.value && c.value->boolValue(); }
double valueNumber(const PanelControlSnapshot& c) { return c.value ? c.value->doubleValue() : 0; }

// No theme, no accent and an accent that cssHex rejects all give none, which the spec defines as
// the system accent.
std::optional<Color> accentOf(const std::optional<PanelTheme>& theme) {
    if (!theme || !theme->accent) return std::nullopt;
    return Color::cssHex(*theme->accent);
}

// Holds references to the theme and limits, so both must outlive it. The count in `drawn` is never
// reset, so each card needs a new Builder.
struct Builder {
    const std::optional<PanelTheme>& theme;
    const PanelControlLimits& limits;
    std::size_t drawn = 0;

    std::string shown(const std::string& s) const { return shownText(s, limits.maxTextBytes); }

    std::vector<PanelControlSpec> build(const std::vector<PanelControlSnapshot>& controls, std::size_t depth) {
        std::vector<PanelControlSpec> out;
        for (const PanelControlSnapshot& c : controls) {
            // Tested at every level, and a section is counted before its children. With
            // maxControls 3, a section holding four texts shows two of them, and no control after
            // the section is built.
            if (drawn >= limits.maxControls) break;
            ++drawn;
            out.push_back(one(c, depth));
        }
        return out;
    }

    std::vector<PanelControlOption> options(const PanelControlSnapshot& c) const {
        std::vector<PanelControlOption> out;
        if (!c.options) return out;
        for (const PanelControlOption& o : *c.options) {
            if (out.size() >= limits.maxOptions) break;
            // Only the label is cut. The value must stay whole because radio() compares it with
            // the snapshot's value.
            out.push_back(PanelControlOption{o.value, shown(o.label)});
        }
        return out;
    }

    // Does not count the control it builds; build() does that before calling. When
    // makePanelControlSpec calls it directly, only nested controls use up the limit.
    PanelControlSpec one(const PanelControlSnapshot& c, std::size_t depth) {
        PanelControlSpec s;
        // Set before the rest because caption(), textField() and the switch all read it.
        s.kind = panelControlKind(c.type);
        s.id = c.id;
        s.disabled = c.disabled.value_or(false);
        caption(s, c);
        switch (s.kind) {
            case PanelControlKind::text:
                // The fallback applies only when text is absent; a present but empty text is kept
                // and hides the label.
                s.text = shown(c.text.value_or(c.label.value_or("")));
                break;
            case PanelControlKind::other:
                // Prefers the label over the text, the reverse of a text control.
                s.text = shown(c.label.value_or(c.text.value_or("")));
                break;
            case PanelControlKind::button:
                s.text = shown(c.label.value_or("Button"));
                s.action = c.action.value_or("");
                s.accent = accentOf(theme);
                break;
            case PanelControlKind::checkbox:
            case PanelControlKind::toggle:
                s.text = shown(c.label.value_or(""));
                s.snapshotFlag = valueFlag(c);
                s.isSwitch = s.kind == PanelControlKind::toggle;
                break;
            case PanelControlKind::textInput:
            case PanelControlKind::textarea:
            case PanelControlKind::numberInput:
            case PanelControlKind::date:
            case PanelControlKind::time:
                textField(s, c);
                break;
            case PanelControlKind::select:
                s.snapshotText = valueText(c);
                s.options = options(c);
                break;
            case PanelControlKind::radio:
                radio(s, c);
                break;
            case PanelControlKind::color:
                // Does not use valueText, which would turn an absent value into empty text instead
                // of black.
                s.snapshotText = c.value ? c.value->stringValue() : "#000000";
                break;
            case PanelControlKind::range:
                range(s, c);
                break;
            case PanelControlKind::timer:
                timer(s, c);
                break;
            case PanelControlKind::section:
                if (nonEmpty(c.text)) s.text = shown(*c.text);
                // Top-level controls have depth 0, so with maxDepth 16 a section at depth 15 still
                // gets its children, and one at depth 16 keeps at most its header.
                if (c.controls && depth < limits.maxDepth) s.children = build(*c.controls, depth + 1);
                break;
            case PanelControlKind::pin:
                s.snapshotText = valueText(c);
                // Limited to 3 to 12, so 2 becomes 3 and 20 becomes 12. The clamp runs in 64 bits
                // before the cast, so a huge length cannot wrap when narrowed to int.
                s.pinLength = static_cast<int>(std::clamp<std::int64_t>(c.length.value_or(6), 3, 12));
                s.masked = c.masked.value_or(true);
                s.autoSubmit = c.autoSubmit.value_or(false);
                break;
        }
        return s;
    }

    // The caption above the kinds that have one, from a non-empty label.
    void caption(PanelControlSpec& s, const PanelControlSnapshot& c) const {
        switch (s.kind) {
            case PanelControlKind::textInput:
            case PanelControlKind::textarea:
            case PanelControlKind::numberInput:
            case PanelControlKind::select:
            case PanelControlKind::color:
            case PanelControlKind::date:
            case PanelControlKind::time:
                if (nonEmpty(c.label)) s.caption = shown(*c.label);
                s.captionSpacing = 2;
                break;
            case PanelControlKind::radio:
            case PanelControlKind::pin:
                if (nonEmpty(c.label)) s.caption = shown(*c.label);
                s.captionSpacing = 4;
                break;
            default:
                break;
        }
    }

    void textField(PanelControlSpec& s, const PanelControlSnapshot& c) const {
        switch (s.kind) {
            case PanelControlKind::textInput:
                s.snapshotText = valueText(c);
                s.placeholder = shown(c.placeholder.value_or(""));
                break;
            case PanelControlKind::textarea:
                s.snapshotText = valueText(c);
                s.multiline = true;
                s.rows = c.rows.value_or(3);
                break;
            case PanelControlKind::numberInput:
                // An absent value counts as 0, so the field then starts with "0" and not empty.
                s.snapshotText = formatNumberG(valueNumber(c));
                break;
            case PanelControlKind::date:
                s.snapshotText = valueText(c);
                s.placeholder = "YYYY-MM-DD";
                break;
            case PanelControlKind::time:
                s.snapshotText = valueText(c);
                s.placeholder = "HH:MM";
                break;
            default:
                break;
        }
    }

    void radio(PanelControlSpec& s, const PanelControlSnapshot& c) const {
        std::string current = valueText(c);
        // options() has already dropped entries beyond maxOptions, so no row is marked if the
        // current value was among them. Rows that repeat the current value are all marked.
        for (const PanelControlOption& o : options(c)) {
            s.radioRows.push_back(PanelRadioRow{o.value, o.label, o.value == current});
        }
        s.snapshotText = current;
        s.accent = accentOf(theme);
    }

    void range(PanelControlSpec& s, const PanelControlSnapshot& c) const {
        if (nonEmpty(c.label)) s.sliderLabel = shown(*c.label);
        double v = valueNumber(c);
        s.lower = c.min.value_or(0);
        // A zero, negative or not-a-number step becomes 1. This must be settled before the upper
        // bound, which may be built from it.
        s.step = c.step && *c.step > 0 ? *c.step : 1;
        s.upper = c.max.value_or(100);
        // Covers reversed, equal and not-a-number maximums: min 50, max 10 and step 5 give 50 to
        // 55. std::clamp below requires a lower bound that is not above the upper one.
        if (!(s.upper > s.lower)) s.upper = s.lower + s.step;
        s.snapshotNumber = v;
        // std::clamp would return not-a-number unchanged, so that case starts at the lower bound.
        // A value of 150 on 0 to 100 starts at 100, while snapshotNumber keeps 150.
        s.startNumber = std::isnan(v) ? s.lower : std::clamp(v, s.lower, s.upper);
    }

    void timer(PanelControlSpec& s, const PanelControlSnapshot& c) const {
        double ms = 0;
        if (c.timer) {
            s.timerName = shown(c.timer->displayName);
            ms = c.timer->currentMs;
        } else {
            // Without timer data ms stays 0, so the control shows zero time and counts as expired.
            s.timerName = shown(c.label.value_or(c.id));
        }
        s.timerText = formatTimerMs(ms, c.format.value_or("mm:ss"));
        // Compares the uncut milliseconds: with 900 ms left, "mm:ss" already reads 0:00 but the
        // timer is not expired.
        s.timerExpired = ms <= 0;
    }
};

}  // namespace

PanelControlKind panelControlKind(const std::string& type) {
    for (const auto& [text, kind] : kKinds) {
        if (type == text) return kind;
    }
    return PanelControlKind::other;
}

std::string formatTimerMs(double milliseconds, const std::string& format) {
    // Not-a-number is replaced before the conversion, since it has no integer value.
    long long t = std::isnan(milliseconds) ? 0 : json::saturatingInt64(std::trunc(milliseconds));
    if (t < 0) t = 0;
    char buf[64];
    if (format == "ms") {
        std::snprintf(buf, sizeof buf, "%lld", t);
    } else if (format == "ss") {
        std::snprintf(buf, sizeof buf, "%lld", t / 1000);
    } else if (format == "hh:mm:ss") {
        // 3725000 ms gives 3725 seconds: 1 hour, 125 / 60 = 2 minutes and 5 seconds, shown as
        // 1:02:05.
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600000, (t / 1000) % 3600 / 60, (t / 1000) % 60);
    } else {
        // Minutes do not roll over into hours, so 3725000 ms reads 62:05. The default "mm:ss"
        // lands here too.
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60000, (t / 1000) % 60);
    }
    return buf;
}

std::string formatNumberG(double value) {
    // to_chars in general form with precision 6 is printf's "%g" in the C locale.
    char buf[64];
    // Six significant digits turn 1234567 into 1.23457e+06, which fits the buffer easily. to_chars
    // writes no terminator, so r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

std::string shownText(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Steps back while the byte at the cut continues a UTF-8 character. With maxBytes 4, "abcé"
    // has 5 bytes and byte 4 is the second half of é, so the cut moves to 3 and leaves "abc".
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The ellipsis comes on top of maxBytes.
    return text.substr(0, cut) + "\u2026";
}

std::vector<PanelControlSpec> makePanelControlSpecs(const std::vector<PanelControlSnapshot>& controls,
                                                    const std::optional<PanelTheme>& theme,
                                                    const PanelControlLimits& limits) {
    Builder b{theme, limits};
    return b.build(controls, 0);
}

PanelControlSpec makePanelControlSpec(const PanelControlSnapshot& control, const std::optional<PanelTheme>& theme) {
    // A named local because Builder keeps only a reference, which must stay valid until one()
    // returns.
    PanelControlLimits limits;
    Builder b{theme, limits};
    return b.one(control, 0);
}

}  // namespace hushwall
