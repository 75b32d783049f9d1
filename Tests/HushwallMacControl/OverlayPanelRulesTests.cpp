// The rules of panel cards and their controls without a display: widths,
// colours, the values map, event texts, control specs, the value protocol of
// the value controls and the PIN control.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HushwallCore/AnyCodableValue.hpp"
#include "HushwallMacControl/Overlays/PanelCard.hpp"
#include "HushwallMacControl/Overlays/PanelControlView.hpp"
#include "HushwallMacControl/Overlays/PanelPinControl.hpp"
#include "HushwallMacControl/Overlays/PanelValueControls.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

using namespace hushwall;

namespace {

// One reported event. The defaulted equality compares all four fields, so a single EXPECT_EQ on a
// vector checks the order, the number and the content of the events at once.
struct Event {
    std::string id, name, value, extra;
    friend bool operator==(const Event&, const Event&) = default;
};

// Lets gtest print readable events when a comparison fails. extra takes part in the equality but
// is not printed.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "(" << e.id << " " << e.name << " '" << e.value << "')";
}

// Collects what a control reports. The handler keeps a pointer to this object, so a Recorder must
// stay where it is and outlive the controls that hold its handler; the tests declare it before
// them for that reason.
struct Recorder {
    std::vector<Event> events;
    PanelControlEventHandler handler() {
        return [this](const std::string& id, const std::string& name, const std::string& value,
                      const std::string& extra) { events.push_back({id, name, value, extra}); };
    }
};

// Sets only the id and the type; the other fields keep their defaults. Tests that need a value
// JSON decoding would change, such as a whole real number, assign it afterwards.
PanelControlSnapshot control(std::string id, std::string type) {
    PanelControlSnapshot c;
    c.id = std::move(id);
    c.type = std::move(type);
    return c;
}

// Dereferences the parse result without a check, so the text has to be valid JSON.
PanelControlSnapshot decodeControl(const char* text) { return PanelControlSnapshot::fromJson(*json::parse(text)); }

// ---- card ----

TEST(PanelCard, Widths) {
    struct Case {
        std::optional<std::string> width;
        double points;
    };
    // The size names are matched with their case: "Small" falls back to 300. Numbers are limited
    // to 180 … 520, so "100" gives 180 and "9999" gives 520. "px250" shows that px may stand in
    // front as well, while the leading space in " 250" makes the text unusable. "nan" and the
    // overflowing "1e400" end at the upper limit, not at the fallback.
    const Case cases[] = {
        {std::nullopt, 300}, {"small", 220}, {"medium", 280}, {"large", 360}, {"250px", 250},
        {"px250", 250},      {"100", 180},   {"9999", 520},   {"wide", 300},  {"Small", 300},
        {"nan", 520},        {"-inf", 180},  {"inf", 520},    {" 250", 300},  {"1e400", 520},
    };
    for (const Case& c : cases) {
        PanelSnapshot p;
        p.width = c.width;
        EXPECT_EQ(PanelCard::panelWidth(p), c.points) << c.width.value_or("(absent)");
    }
}

TEST(PanelCard, ColoursParseSixHexDigitsOrFallBack) {
    struct Case {
        const char* text;
        std::optional<std::string> hex;
    };
    // Hash signs go wherever they stand ("##0f1#72a") and white space at the ends is ignored; six
    // characters must then remain, so "#fff" and "0f172a80" are refused. A sign counts as one of
    // the six: "+fffff" has the value fffff and is written back as "#0fffff", "-00000" is zero,
    // and "-0000a" is refused as negative. The three accented letters take six bytes in UTF-8 and
    // are still no colour.
    const Case cases[] = {
        {"#0f172a", "#0f172a"}, {" 0f172a\n", "#0f172a"}, {"#0F172A", "#0f172a"}, {"##0f1#72a", "#0f172a"},
        {"#fff", std::nullopt}, {"0f172a80", std::nullopt}, {"zz0000", std::nullopt}, {"", std::nullopt},
        {"+fffff", "#0fffff"},  {"-00000", "#000000"},     {"-0000a", std::nullopt}, {"0x1234", std::nullopt},
        {"\u00e9\u00e9\u00e9", std::nullopt},
    };
    for (const Case& c : cases) {
        auto color = Color::cssHex(c.text);
        // Fatal on purpose: past this line c.hex is known to be set whenever color is, which makes
        // the dereference below valid.
        ASSERT_EQ(color.has_value(), c.hex.has_value()) << c.text;
        if (color) {
            EXPECT_EQ(color->hexString(), *c.hex) << c.text;
        }
    }
    // Every component value survives the round trip.
    for (int v = 0; v < 256; ++v) {
        // Six digits and the terminating zero take seven bytes. Green runs against red and blue,
        // for example "01fe01" for v = 1, so a mix-up of green with a neighbour would show.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", v, 255 - v, v);
        EXPECT_EQ(Color::cssHex(hex)->hexString(), std::string("#") + hex);
    }
    // Components outside 0 … 1 are limited when written: 2 becomes ff and -1 becomes 00.
    // Not-a-number also becomes 00 and must not reach an integer conversion, which would be
    // undefined.
    EXPECT_EQ((Color{std::numeric_limits<double>::quiet_NaN(), 2, -1}).hexString(), "#00ff00");

    PanelSnapshot p;
    auto defaults = PanelCard::colors(p);
    // Each theme colour falls back on its own: the background parses and is used, while the
    // unusable foreground keeps the default. A themed colour is opaque (alpha 1), whereas the
    // default background has alpha 0.96.
    p.theme = PanelTheme{};
    p.theme->background = "#ff0000";
    p.theme->foreground = "nope";
    auto themed = PanelCard::colors(p);
    EXPECT_EQ(themed.background, (Color{1, 0, 0, 1}));
    EXPECT_EQ(themed.foreground, defaults.foreground);
    EXPECT_EQ(defaults.background, (Color{0.059, 0.09, 0.165, 0.96}));
}

TEST(PanelCard, ValuesMapWalksSectionsAndSkipsStatelessKinds) {
    auto p = PanelSnapshot::fromJson(*json::parse(R"({"id":"p","controls":[
        {"id":"name","type":"textInput","value":"Ann"},
        {"id":"s","type":"section","value":"ignored","controls":[
            {"id":"on","type":"toggle","value":true},
            {"id":"deep","type":"section","controls":[{"id":"n","type":"range","value":5.0}]}]},
        {"id":"b","type":"button","value":"x"},
        {"id":"t","type":"timer","value":1},
        {"id":"para","type":"text","value":"x"},
        {"id":"novalue","type":"textInput"},
        {"id":"odd","type":"Button","controls":[{"id":"hidden","type":"textInput","value":"h"}],"value":2},
        {"id":"name","type":"select","value":"Bob"}]})"));
    auto values = PanelCard::collectValues(p);
    // "name" occurs twice and the later "Bob" replaces "Ann". The section's own value is left out
    // but its children are collected at any depth shown here, as "n" inside "deep". A text input
    // without a value adds no entry. "Button" with a capital is an unknown kind, not a button, so
    // its value 2 is kept; not being a section, it does not have its child "hidden" visited.
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"name", "Bob"}, {"on", "true"}, {"n", "5"}, {"odd", "2"}}));
    // A whole double is an integer after decoding; a real keeps its fraction.
    PanelSnapshot q;
    // The value is put in directly as a real, so this checks the text of a fraction apart from the
    // decoding.
    q.controls = std::vector<PanelControlSnapshot>{control("r", "range")};
    (*q.controls)[0].value = AnyCodableValue::real(2.5);
    EXPECT_EQ(PanelCard::collectValues(q).at("r"), "2.5");

    auto parsed = json::parse(PanelCard::valuesJSON(values));
    // Stops here if the text did not parse, because the next lines dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 4u);
    EXPECT_EQ((*parsed)["on"], "true");
    // A lone ff byte is not valid UTF-8. The check asks only that an object still comes out, not
    // how the byte is written in it.
    EXPECT_EQ(PanelCard::valuesJSON({{"bad", std::string("\xff")}}).front(), '{');
    EXPECT_EQ(PanelCard::valuesJSON({}), "{}");
}

TEST(PanelCard, EventsCarryThePanelsOwnGroupIdAndValues) {
    // Each entry keeps the handler's argument order: group, panel, control, event, value, values
    // JSON. emit takes the JSON earlier, right after the panel, so the two orders must not be
    // confused.
    std::vector<std::vector<std::string>> seen;
    PanelEventHandler handler = [&](const std::string& g, const std::string& p, const std::string& c,
                                    const std::string& e, const std::string& v, const std::string& j) {
        seen.push_back({g, p, c, e, v, j});
    };
    // ruled never gets a group id and is reported with an empty one. app is copied from it before
    // its group is set, so both share the panel id "p1" and differ only in the group.
    PanelSnapshot ruled;
    ruled.id = "p1";
    PanelSnapshot app = ruled;
    app.groupId = "__system__";
    PanelCard::emit(handler, ruled, "{}", "go", "click", "act");
    PanelCard::emit(handler, app, R"({"a":"1"})", "go", "click", "");
    PanelCard::emit(PanelEventHandler{}, app, "{}", "go", "click", "");  // dropped
    // Two and not three: emit has to test the handler first, because calling an empty
    // std::function throws std::bad_function_call.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"", "p1", "go", "click", "act", "{}"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"__system__", "p1", "go", "click", "", R"({"a":"1"})"}));

    // The side in the position name decides the alignment, whatever the top or bottom part says.
    // An unknown name falls back to the centre and is no error.
    EXPECT_EQ(panelStackAlignment("top-right"), PanelStackAlignment::trailing);
    EXPECT_EQ(panelStackAlignment("bottom-left"), PanelStackAlignment::leading);
    EXPECT_EQ(panelStackAlignment("center"), PanelStackAlignment::center);
    EXPECT_EQ(panelStackAlignment("somewhere"), PanelStackAlignment::center);
}

// ---- control specs ----

TEST(PanelControlSpec, KindsCaptionsAndTexts) {
    // spacing is compared only in rows that expect a caption; in the others the 2 merely fills the
    // column.
    struct Case {
        const char* json;
        PanelControlKind kind;
        std::string text;
        std::optional<std::string> caption;
        double spacing;
    };
    // Kind names are case-sensitive, so "Button" is of the kind other. A text control shows text
    // before label, while an unknown kind prefers label and takes text when there is none. Input
    // kinds turn their label into a caption, but an empty label gives none. Section and range get
    // no caption from a label, and a section takes its heading from text alone.
    const Case cases[] = {
        {R"({"id":"a","type":"Button","label":"L"})", PanelControlKind::other, "L", std::nullopt, 2},
        {R"({"id":"a","type":"text","label":"L","text":"T"})", PanelControlKind::text, "T", std::nullopt, 2},
        {R"({"id":"a","type":"wat","label":"L","text":"T"})", PanelControlKind::other, "L", std::nullopt, 2},
        {R"({"id":"a","type":"wat","text":"T"})", PanelControlKind::other, "T", std::nullopt, 2},
        {R"({"id":"a","type":"button"})", PanelControlKind::button, "Button", std::nullopt, 2},
        {R"({"id":"a","type":"textInput","label":"Name"})", PanelControlKind::textInput, "", "Name", 2},
        {R"({"id":"a","type":"radio","label":"R"})", PanelControlKind::radio, "", "R", 4},
        {R"({"id":"a","type":"pin","label":""})", PanelControlKind::pin, "", std::nullopt, 4},
        {R"({"id":"a","type":"section","label":"L"})", PanelControlKind::section, "", std::nullopt, 2},
        {R"({"id":"a","type":"section","text":"Head"})", PanelControlKind::section, "Head", std::nullopt, 2},
        {R"({"id":"a","type":"range","label":"Vol"})", PanelControlKind::range, "", std::nullopt, 2},
    };
    for (const Case& c : cases) {
        auto desc = makePanelControlSpec(decodeControl(c.json), std::nullopt);
        EXPECT_EQ(desc.kind, c.kind) << c.json;
        EXPECT_EQ(desc.text, c.text) << c.json;
        EXPECT_EQ(desc.caption, c.caption) << c.json;
        if (c.caption) {
            EXPECT_EQ(desc.captionSpacing, c.spacing) << c.json;
        }
    }
    auto button = makePanelControlSpec(decodeControl(R"({"id":"b","type":"button"})"), std::nullopt);
    // A missing action reads as empty text. The accent stays unset without a theme, which differs
    // from having some default colour.
    EXPECT_EQ(button.action, "");
    EXPECT_FALSE(button.accent);
    PanelTheme theme;
    theme.accent = "#00ff00";
    EXPECT_EQ(makePanelControlSpec(decodeControl(R"({"id":"b","type":"button"})"), theme).accent,
              (Color{0, 1, 0, 1}));
}

TEST(PanelControlSpec, StartingValues) {
    struct Case {
        const char* json;
        std::string text;
    };
    // Numbers are parsed and written anew with up to six significant digits: 1234567 becomes
    // "1.23457e+06" and "2.50" becomes "2.5", while text that is no number becomes "0". Text kinds
    // take values of other types as their text, as with true. A date is not checked, so "soon" is
    // kept.
    const Case cases[] = {
        {R"({"id":"a","type":"numberInput"})", "0"},
        {R"({"id":"a","type":"numberInput","value":1234567})", "1.23457e+06"},
        {R"({"id":"a","type":"numberInput","value":"2.50"})", "2.5"},
        {R"({"id":"a","type":"numberInput","value":"abc"})", "0"},
        {R"({"id":"a","type":"numberInput","value":2.5})", "2.5"},
        {R"({"id":"a","type":"textInput","value":true})", "true"},
        {R"({"id":"a","type":"textInput","value":2.5})", "2.5"},
        {R"({"id":"a","type":"color"})", "#000000"},
        {R"({"id":"a","type":"date","value":"soon"})", "soon"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makePanelControlSpec(decodeControl(c.json), std::nullopt).snapshotText, c.text) << c.json;
    }
    // The {} passed for the theme from here on means no theme, like std::nullopt above.
    auto textarea = makePanelControlSpec(decodeControl(R"({"id":"a","type":"textarea","placeholder":"p"})"), {});
    EXPECT_TRUE(textarea.multiline);
    EXPECT_EQ(textarea.rows, 3);
    EXPECT_EQ(textarea.placeholder, "") << "a text editor shows no placeholder";
    // The date field shows its expected format even though the panel asked for the placeholder
    // "p".
    EXPECT_EQ(makePanelControlSpec(decodeControl(R"({"id":"a","type":"date","placeholder":"p"})"), {}).placeholder,
              "YYYY-MM-DD");
    EXPECT_EQ(makePanelControlSpec(decodeControl(R"({"id":"a","type":"time"})"), {}).placeholder, "HH:MM");
    // A checkbox and a toggle both carry snapshotFlag; isSwitch is false for the checkbox. For
    // texts only "true" counts, while for numbers -1 already counts as true.
    auto checkbox = makePanelControlSpec(decodeControl(R"({"id":"a","type":"checkbox","value":"yes"})"), {});
    EXPECT_FALSE(checkbox.snapshotFlag) << "only the text true is a true string";
    EXPECT_FALSE(checkbox.isSwitch);
    EXPECT_TRUE(makePanelControlSpec(decodeControl(R"({"id":"a","type":"toggle","value":-1})"), {}).snapshotFlag);

    struct PinCase {
        const char* json;
        int length;
        bool masked;
        bool autoSubmit;
    };
    // The length is limited to 3 … 12 and is 6 when absent: 2 becomes 3 and 20 becomes 12. The
    // last length does not fit into 32 bits and must still end at the lower limit. Digits are
    // masked and not submitted by themselves unless the panel says otherwise.
    const PinCase pins[] = {
        {R"({"id":"p","type":"pin"})", 6, true, false},
        {R"({"id":"p","type":"pin","length":2,"masked":false})", 3, false, false},
        {R"({"id":"p","type":"pin","length":20,"autoSubmit":true})", 12, true, true},
        {R"({"id":"p","type":"pin","length":-9000000000})", 3, true, false},
    };
    for (const PinCase& c : pins) {
        auto desc = makePanelControlSpec(decodeControl(c.json), {});
        EXPECT_EQ(desc.pinLength, c.length) << c.json;
        EXPECT_EQ(desc.masked, c.masked) << c.json;
        EXPECT_EQ(desc.autoSubmit, c.autoSubmit) << c.json;
    }
}

TEST(PanelControlSpec, RangeBoundsAndRadioMarks) {
    struct Case {
        const char* json;
        double lower, upper, step, start, snapshot;
    };
    // A step that is not positive becomes 1. An upper bound that is not above the lower one
    // becomes lower + step: 10 + 1 = 11, or 10 + 0.5 = 10.5. start is the value limited to the
    // bounds, whereas snapshot keeps it as sent (start 10, snapshot 50), so that later pushes are
    // compared with what the rule really said.
    const Case cases[] = {
        {R"({"id":"r","type":"range"})", 0, 100, 1, 0, 0},
        {R"({"id":"r","type":"range","min":0,"max":10,"step":-2,"value":50})", 0, 10, 1, 10, 50},
        {R"({"id":"r","type":"range","min":10,"max":5})", 10, 11, 1, 10, 0},
        {R"({"id":"r","type":"range","min":10,"max":10,"step":0.5,"value":3})", 10, 10.5, 0.5, 10, 3},
        {R"({"id":"r","type":"range","value":"inf"})", 0, 100, 1, 100, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        auto s = makePanelControlSpec(decodeControl(c.json), {});
        EXPECT_EQ(s.lower, c.lower) << c.json;
        EXPECT_EQ(s.upper, c.upper) << c.json;
        EXPECT_EQ(s.step, c.step) << c.json;
        EXPECT_EQ(s.startNumber, c.start) << c.json;
        EXPECT_EQ(s.snapshotNumber, c.snapshot) << c.json;
    }
    // Kept out of the table because not-a-number never equals itself, so its snapshot could not be
    // compared with EXPECT_EQ.
    auto s = makePanelControlSpec(decodeControl(R"({"id":"r","type":"range","value":"nan"})"), {});
    EXPECT_EQ(s.startNumber, 0) << "not-a-number starts at the lower bound";

    auto marks = [](const char* json) {
        std::vector<bool> out;
        for (const auto& row : makePanelControlSpec(decodeControl(json), {}).radioRows) out.push_back(row.marked);
        return out;
    };
    // Options are matched by text, not by number. Without a value the option with the empty value
    // is marked; the integer 2 has the text "2" and marks the second row.
    const char* options = R"("options":[{"value":"","label":"none"},{"value":"2","label":"two"},{"value":"2.0","label":"two point oh"}])";
    EXPECT_EQ(marks((std::string(R"({"id":"r","type":"radio",)") + options + "}").c_str()),
              (std::vector<bool>{true, false, false}));
    EXPECT_EQ(marks((std::string(R"({"id":"r","type":"radio","value":2,)") + options + "}").c_str()),
              (std::vector<bool>{false, true, false}));
    PanelControlSnapshot real = decodeControl((std::string(R"({"id":"r","type":"radio",)") + options + "}").c_str());
    // Assigned directly because a decoded whole number becomes an integer. A real 2 has the text
    // "2.0", so the third row is marked and not the second.
    real.value = AnyCodableValue::real(2);
    std::vector<bool> realMarks;
    for (const auto& row : makePanelControlSpec(real, {}).radioRows) realMarks.push_back(row.marked);
    EXPECT_EQ(realMarks, (std::vector<bool>{false, false, true}));
}

TEST(PanelControlSpec, TimersAndSections) {
    struct Case {
        const char* json;
        std::string name, text;
        bool expired;
    };
    // Without timer data the name is the label, or else the id, and the control counts as expired.
    // 3723000 ms are 3723 s, that is 1:02:03 or 62:03. The format is case-sensitive: "HH:MM:SS"
    // falls back to minutes and seconds. 500 ms already show as "0:00" but are not expired, since
    // expiry looks at the milliseconds and not at the shown text.
    const Case cases[] = {
        {R"({"id":"t","type":"timer","label":"Break"})", "Break", "0:00", true},
        {R"({"id":"t","type":"timer"})", "t", "0:00", true},
        {R"({"id":"t","type":"timer","timer":{"id":"x","groupId":"g","displayName":"Run","direction":"down","currentMs":-5000,"isPaused":false}})",
         "Run", "0:00", true},
        {R"({"id":"t","type":"timer","format":"hh:mm:ss","timer":{"id":"x","groupId":"g","displayName":"Run","direction":"down","currentMs":3723000,"isPaused":false}})",
         "Run", "1:02:03", false},
        {R"({"id":"t","type":"timer","format":"HH:MM:SS","timer":{"id":"x","groupId":"g","displayName":"Run","direction":"down","currentMs":3723000,"isPaused":false}})",
         "Run", "62:03", false},
        {R"({"id":"t","type":"timer","timer":{"id":"x","groupId":"g","displayName":"Run","direction":"down","currentMs":500,"isPaused":false}})",
         "Run", "0:00", false},
    };
    for (const Case& c : cases) {
        auto s = makePanelControlSpec(decodeControl(c.json), {});
        EXPECT_EQ(s.timerName, c.name) << c.json;
        EXPECT_EQ(s.timerText, c.text) << c.json;
        EXPECT_EQ(s.timerExpired, c.expired) << c.json;
    }
    struct Format {
        double ms;
        const char* format;
        const char* text;
    };
    // Fractions are cut, not rounded: 59999 ms are 59 full seconds. Negative times and
    // not-a-number show as zero. 1e300 is limited to the largest 64-bit integer,
    // 9223372036854775807 ms, which leaves 9223372036854775 whole seconds.
    const Format formats[] = {
        {3723000, "ms", "3723000"}, {3723000, "ss", "3723"},     {3723000, "mm:ss", "62:03"},
        {59999, "mm:ss", "0:59"},   {59999.9, "ms", "59999"},   {-1, "ss", "0"},
        {std::numeric_limits<double>::quiet_NaN(), "ms", "0"},  {1e300, "ss", "9223372036854775"},
    };
    for (const Format& f : formats) EXPECT_EQ(formatTimerMs(f.ms, f.format), f.text) << f.ms << " " << f.format;

    auto section = makePanelControlSpec(
        decodeControl(R"({"id":"s","type":"section","controls":[{"id":"a","type":"text","text":"x"},
            {"id":"s2","type":"section","text":"Inner","controls":[{"id":"b","type":"toggle"}]}]})"),
        {});
    // The sizes are asserted before any child is indexed. A section without text has an empty
    // heading, and children keep their order and nesting.
    ASSERT_EQ(section.children.size(), 2u);
    EXPECT_EQ(section.text, "");
    EXPECT_EQ(section.children[1].text, "Inner");
    ASSERT_EQ(section.children[1].children.size(), 1u);
    EXPECT_EQ(section.children[1].children[0].kind, PanelControlKind::toggle);
}

// ---- value controls ----

TEST(PanelValueControls, TextFieldReportsEditsAndTakesPushesOnlyWithoutFocus) {
    Recorder r;
    PanelTextFieldControl field("name", "", r.handler());
    field.userChanged("a");
    field.userChanged("ab");
    field.userChanged("abc");
    EXPECT_EQ(r.events, (std::vector<Event>{{"name", "change", "a", ""}, {"name", "change", "ab", ""},
                                            {"name", "change", "abc", ""}}));
    r.events.clear();

    // push returns whether the local value changed. It also remembers the pushed snapshot, which
    // the next lines depend on.
    EXPECT_FALSE(field.push("abc")) << "an echo of the user's value changes nothing";
    field.focused = true;
    EXPECT_FALSE(field.push("rule"));
    EXPECT_EQ(field.local(), "abc");
    field.focused = false;
    // The push under focus was remembered as the last snapshot though it was not applied. The same
    // text is therefore no news now, and only a different one, "next", gets through.
    EXPECT_FALSE(field.push("rule")) << "a value dropped under focus is not applied later";
    EXPECT_TRUE(field.push("next"));
    EXPECT_EQ(field.local(), "next");
    // The suppression flag must be down again after a push, or the user's next edit would go
    // unreported.
    EXPECT_FALSE(field.suppressEmit());
    EXPECT_FALSE(field.push("next"));
    EXPECT_TRUE(r.events.empty()) << "pushes never report";
    field.userChanged("nextx");
    EXPECT_EQ(r.events, (std::vector<Event>{{"name", "change", "nextx", ""}})) << "and never swallow the next edit";
}

TEST(PanelValueControls, SliderToggleSelectAndColour) {
    Recorder r;
    // The two numbers after the id are the starting position and the rule's snapshot; the bounds
    // follow.
    PanelSliderControl slider("vol", 100, 100, 0, 100, r.handler());
    slider.userChanged(3);
    slider.userChanged(2.5);
    EXPECT_EQ(slider.shownNumber(), "2.5");
    slider.editing = true;
    EXPECT_FALSE(slider.push(40));
    slider.editing = false;
    EXPECT_FALSE(slider.push(40)) << "same snapshot as the dropped one";
    // 150 differs from the last snapshot, 40, and is limited to 100. That differs from the
    // position 2.5, so the slider moves.
    EXPECT_TRUE(slider.push(150));
    EXPECT_EQ(slider.local(), 100);
    PanelSliderControl atTop("top", 100, 100, 0, 100, r.handler());
    EXPECT_FALSE(atTop.push(150)) << "150 limited to 100 equals the position";

    PanelToggleControl box("on", false, r.handler());
    box.userChanged(true);
    box.userChanged(false);
    EXPECT_FALSE(box.push(false));
    EXPECT_TRUE(box.push(true));
    EXPECT_TRUE(box.local());

    PanelSelectControl menu("m", "a", r.handler());
    menu.userChanged("b");
    // A value that no option has is still taken over; chosenIndex then gives -1, meaning nothing
    // is chosen.
    EXPECT_TRUE(menu.push("zzz"));
    std::vector<PanelControlOption> options{{"a", "A"}, {"b", "B"}};
    EXPECT_EQ(PanelSelectControl::chosenIndex(options, menu.local()), -1);
    EXPECT_EQ(PanelSelectControl::chosenIndex(options, "b"), 1);

    PanelColorControl color("c", "nonsense", r.handler());
    EXPECT_EQ(color.local(), Color{});
    // The reported text carries no alpha. The echo "#ff0000" must still count as unchanged,
    // although the user's colour was half transparent.
    color.userChanged(Color{1, 0, 0, 0.5});
    EXPECT_FALSE(color.push("#ff0000")) << "the echo of the user's colour";
    EXPECT_TRUE(color.push("#00FF00"));
    EXPECT_EQ(color.local(), (Color{0, 1, 0, 1}));
    EXPECT_TRUE(color.push("#00ff0g"));
    EXPECT_EQ(color.local(), Color{}) << "a text that does not parse is black";
    color.userChanged(Color{0, 0, 1, 1});

    // All the controls above share one recorder, so this list also proves that none of their
    // pushes was reported. Whole slider numbers are sent with a fraction, "3.0".
    EXPECT_EQ(r.events, (std::vector<Event>{{"vol", "change", "3.0", ""},
                                            {"vol", "change", "2.5", ""},
                                            {"on", "change", "true", ""},
                                            {"on", "change", "false", ""},
                                            {"m", "change", "b", ""},
                                            {"c", "change", "#ff0000", ""},
                                            {"c", "change", "#0000ff", ""}}));
}

// Where a dragged slider settles, and the text it then sends.
TEST(PanelValueControls, SlidersSettleOnTheStepsWithinTheirRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value, lower, upper, step;
        std::string sent;
    };
    // Steps are counted from the lower bound, not from zero: 0.71 is 6.6 steps of 0.1 above 0.05,
    // so it settles on the seventh, 0.75. Likewise 7.4 is 3.2 steps of 2 above 1 and gives 7. For
    // 1.3 with step 0.5 the count 2.6 rounds to 3, which is 1.5. Values outside the range are
    // limited first, so infinity ends at 10.
    const Case cases[] = {
        {0.36585365853658536, 0, 10, 1, "0.0"},
        {0.7723577235772359, 0, 10, 1, "1.0"},
        {3.2, 0, 10, 1, "3.0"},
        {4.06504, 0, 10, 1, "4.0"},
        {10, 0, 10, 1, "10.0"},
        {1.3, 0, 2.2, 0.5, "1.5"},
        {2.2, 0, 2.2, 0.5, "2.0"},  // the bound is not a step: the last step below it
        {11.9, 0, 12, 5, "10.0"},
        {-4, 0, 12, 5, "0.0"},
        {0.31, 0, 1, 0.1, "0.3"},  // not 0.30000000000000004
        {0.71, 0.05, 1, 0.1, "0.75"},
        {7.4, 1, 9, 2, "7.0"},
        {50, 0, 100, 0, "50.0"},  // no usable step: only limited
        {nan, 0, 10, 1, "nan"},
        {inf, 0, 10, 1, "10.0"},
    };
    for (const Case& c : cases) {
        double v = snappedSliderValue(c.value, c.lower, c.upper, c.step);
        // Not-a-number passes through unchanged and is given a fixed text here, so the table can
        // compare it like the others.
        std::string text = std::isnan(v) ? "nan" : shortestNumberText(v);
        EXPECT_EQ(text, c.sent) << c.value << " in " << c.lower << " … " << c.upper << " step " << c.step;
    }
}

// ---- PIN ----

TEST(PanelPinControl, TypingSixDigitsReportsEachAndSubmitsOnce) {
    for (bool autoSubmit : {true, false}) {
        Recorder r;
        PanelPinControl pin("code", "", 6, true, autoSubmit, r.handler());
        std::string typed;
        // textChanged takes the whole content of the entry, not the single key. An empty result
        // means the entry already shows the right text and need not be rewritten.
        for (char d : std::string("123456")) {
            typed += d;
            EXPECT_FALSE(pin.textChanged(typed));
        }
        std::vector<Event> expected;
        // Expects "1", "12" and so on up to "123456", one change for each digit, and a single
        // submit after the last one if the control submits by itself.
        for (size_t n = 1; n <= 6; ++n) expected.push_back({"code", "change", std::string("123456").substr(0, n), ""});
        if (autoSubmit) expected.push_back({"code", "submit", "123456", ""});
        EXPECT_EQ(r.events, expected) << autoSubmit;

        r.events.clear();
        // The returned text is what the entry should show instead. The PIN itself stays the same,
        // yet the change is reported again, and so is the submit.
        EXPECT_EQ(pin.textChanged("1234567"), std::optional<std::string>("123456")) << "a seventh digit is dropped";
        std::vector<Event> again{{"code", "change", "123456", ""}};
        if (autoSubmit) again.push_back({"code", "submit", "123456", ""});
        EXPECT_EQ(r.events, again);
    }
}

TEST(PanelPinControl, CleaningPushesAndBoxes) {
    Recorder r;
    PanelPinControl pin("p", "", 6, true, false, r.handler());
    EXPECT_EQ(pin.textChanged("12a"), std::optional<std::string>("12"));
    EXPECT_EQ(pin.pin(), "12");
    EXPECT_EQ(pin.textChanged("x9y8z7"), std::optional<std::string>("987"));
    // Arabic-Indic digits, a vulgar fraction and a roman numeral are numeric.
    EXPECT_EQ(pin.textChanged("\u0661\u00bd\u2163a"), std::optional<std::string>("\u0661\u00bd\u2163"));
    // The last text takes seven bytes in UTF-8 but is kept whole with a length of six, so the
    // limit counts characters and not bytes.
    EXPECT_EQ(r.events, (std::vector<Event>{{"p", "change", "12", ""},
                                            {"p", "change", "987", ""},
                                            {"p", "change", "\u0661\u00bd\u2163", ""}}));
    r.events.clear();

    EXPECT_TRUE(pin.push("4321"));
    EXPECT_EQ(pin.pin(), "4321");
    EXPECT_EQ(pin.glyphs(), (std::vector<std::string>{"\u2022", "\u2022", "\u2022", "\u2022", "", ""}));
    // The cursor stands in the first empty box. Once all six are filled it stays in the last one,
    // index 5, and does not leave the row.
    EXPECT_EQ(pin.cursorIndex(), 4);
    EXPECT_TRUE(pin.push("12345678"));
    EXPECT_EQ(pin.pin(), "123456") << "cut to the length";
    EXPECT_EQ(pin.cursorIndex(), 5);
    EXPECT_TRUE(pin.push("ab"));
    EXPECT_EQ(pin.pin(), "") << "a pushed value is cleaned too";
    pin.focused = true;
    EXPECT_FALSE(pin.push("999"));
    pin.focused = false;
    // Works as in the text field: the push under focus was remembered without being applied, so
    // repeating it brings nothing new.
    EXPECT_FALSE(pin.push("999")) << "not applied when the focus leaves";
    EXPECT_TRUE(r.events.empty()) << "values from the rule never report";
    pin.textChanged("5");
    EXPECT_EQ(r.events, (std::vector<Event>{{"p", "change", "5", ""}}));

    PanelPinControl open("q", "12", 3, false, false, r.handler());
    EXPECT_EQ(open.glyphs(), (std::vector<std::string>{"1", "2", ""}));
}

// ---- bad input ----

TEST(PanelControlSpec, AbsurdPanelsAreCutToWhatACardShows) {
    std::vector<PanelControlSnapshot> many;
    for (int i = 0; i < 5000; ++i) many.push_back(control("c" + std::to_string(i), "toggle"));
    auto specs = makePanelControlSpecs(many, std::nullopt);
    EXPECT_EQ(specs.size(), PanelControlLimits{}.maxControls);

    // Built from the inside out: each round wraps the control so far in a new section, which gives
    // 100 levels around the leaf.
    PanelControlSnapshot nested = control("leaf", "toggle");
    for (int i = 0; i < 100; ++i) {
        PanelControlSnapshot s = control("s" + std::to_string(i), "section");
        s.controls = std::vector<PanelControlSnapshot>{nested};
        nested = s;
    }
    auto deep = makePanelControlSpecs({nested}, std::nullopt);
    size_t depth = 0;
    // Follows the first child down and counts the levels until a section has no children left,
    // which is where the limit cut the tree.
    for (const PanelControlSpec* s = &deep[0]; !s->children.empty(); s = &s->children[0]) ++depth;
    EXPECT_EQ(depth, PanelControlLimits{}.maxDepth);

    PanelControlSnapshot radio = control("r", "radio");
    // Both the number of options and the length of each text are far over their limits, since one
    // limit does not cover the other.
    radio.options = std::vector<PanelControlOption>(10000, PanelControlOption{"v", std::string(100000, 'x')});
    radio.label = std::string(1 << 20, 'y');
    auto r = makePanelControlSpec(radio, std::nullopt);
    EXPECT_EQ(r.radioRows.size(), PanelControlLimits{}.maxOptions);
    // The 3 is the room for the ellipsis, three bytes in UTF-8, which is added after the cut. The
    // last check shows the cut moving back to a whole character: a limit of 3 bytes leaves one
    // two-byte letter, not one and a half.
    EXPECT_LE(r.caption->size(), PanelControlLimits{}.maxTextBytes + 3);
    EXPECT_LE(r.radioRows[0].label.size(), PanelControlLimits{}.maxTextBytes + 3);
    // Cutting never splits a character.
    EXPECT_EQ(shownText("\u00e9\u00e9\u00e9", 3), "\u00e9\u2026");
}

}  // namespace
