/*
 * Reads panel records from JSON, writes them back, compares them and works out their card width,
 * checking each result. The literals go through panel(), which parses the text and then decodes
 * it, so a decoding failure reaches the test as an exception. One large literal feeds both the
 * field-by-field reading test and the equality test, so an edit to it can upset the expectations
 * of both. Defaults, nulls, refused records and widths use small literals or tables of their own.
 * No test changes shared state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "HushwallCore/PanelSnapshot.hpp"

namespace hushwall {
namespace {

using json::Json;

PanelSnapshot panel(const char* text) { return PanelSnapshot::fromJson(Json::parse(text)); }

// Tests reach the controls by position: 0 is name, 1 level, 2 pick, 3 t, 4 s and 5 code. Inserting
// or moving one means updating those indexes. Some values are odd on purpose of coverage: level
// has a min above its max and the theme holds texts that are no colours, yet the record must still
// decode.
const char* kFullPanel = R"({
  "id": "p1", "groupId": "g", "title": "Focus", "description": "Stay on task", "position": "top-left",
  "align": "start", "layout": "column", "priority": 2.0, "width": "large", "textSize": "sm", "role": "dialog",
  "autoFocus": true, "visible": false, "values": {"a": 1, "b": null, "c": [1]},
  "theme": {"background": "#101010", "foreground": "fff", "accent": " #00ff00 ", "border": "x", "muted": "m",
            "fontSize": "12", "titleSize": "14"},
  "controls": [
    {"id": "name", "type": "textInput", "label": "Name", "placeholder": "you", "value": "Ann", "disabled": false},
    {"id": "level", "type": "range", "min": 10, "max": 5, "step": 0.5, "value": 3.5},
    {"id": "pick", "type": "select", "options": [{"value": "a", "label": "A"}, {"value": "b", "label": "B"}]},
    {"id": "t", "type": "timer", "format": "hh:mm:ss", "timerId": "x", "showExpired": true,
     "timer": {"id": "x", "groupId": "g", "displayName": "Left", "direction": "down", "currentMs": 9000, "isPaused": true}},
    {"id": "s", "type": "section", "text": "More", "controls": [
      {"id": "inner", "type": "section", "controls": [{"id": "deep", "type": "checkbox", "value": true}]}]},
    {"id": "code", "type": "pin", "length": 4, "masked": false, "autoSubmit": true, "rows": 3,
     "layout": "l", "align": "a", "priority": 1, "role": "r", "autoFocus": false, "width": "w", "height": "h",
     "action": "go", "label": "PIN", "text": "t"}
  ]
})";

TEST(PanelSnapshot, ReadsEveryField) {
    PanelSnapshot p = panel(kFullPanel);
    EXPECT_EQ(p.id, "p1");
    EXPECT_EQ(p.groupId, "g");
    EXPECT_EQ(p.priority, 2);
    // An empty optional is not equal to false, so this also tells a false that was read from a key
    // that was missed.
    EXPECT_EQ(p.visible, false);
    ASSERT_TRUE(p.theme);
    // The surrounding spaces survive: decoding neither trims nor checks theme texts.
    EXPECT_EQ(p.theme->accent, " #00ff00 ");
    EXPECT_EQ(p.theme->titleSize, "14");
    ASSERT_TRUE(p.values);
    EXPECT_EQ(p.values->at("a"), AnyCodableValue::integer(1));
    EXPECT_EQ(p.values->at("b"), AnyCodableValue::null());  // null inside the map is the null case
    // An array has no case of its own here; inside the map it turns into the null case instead of
    // failing the panel.
    EXPECT_EQ(p.values->at("c"), AnyCodableValue::null());
    ASSERT_TRUE(p.controls);
    ASSERT_EQ(p.controls->size(), 6u);
    const auto& c = *p.controls;
    EXPECT_EQ(c[0].value, AnyCodableValue::string("Ann"));
    EXPECT_EQ(c[0].placeholder, "you");
    EXPECT_EQ(c[1].min, 10);
    EXPECT_EQ(c[1].step, 0.5);
    EXPECT_EQ(c[1].value, AnyCodableValue::real(3.5));
    ASSERT_TRUE(c[2].options);
    EXPECT_EQ((*c[2].options)[1].label, "B");
    ASSERT_TRUE(c[3].timer);
    EXPECT_EQ(c[3].timer->displayName, "Left");
    EXPECT_TRUE(c[3].timer->isPaused);
    // Goes down two sections, from s to inner to the checkbox deep, so nested controls must be
    // decoded with their values too.
    EXPECT_EQ((*(*c[4].controls)[0].controls)[0].value, AnyCodableValue::boolean(true));
    EXPECT_EQ(c[5].length, 4);
    EXPECT_EQ(c[5].masked, false);
    EXPECT_EQ(c[5].height, "h");
    // Written and read again, nothing changes.
    EXPECT_EQ(PanelSnapshot::fromJson(p.toJson()), p);
}

TEST(PanelSnapshot, APanelWithOnlyAnIdHasDefaults) {
    PanelSnapshot p = panel(R"({"id":"only"})");
    EXPECT_FALSE(p.title);
    EXPECT_FALSE(p.description);
    EXPECT_FALSE(p.controls);
    EXPECT_FALSE(p.position);
    EXPECT_EQ(p.cardWidth(), 300);
    // Absent fields are left out when writing, not written as null, so the output equals the
    // one-key input.
    EXPECT_EQ(p.toJson(), Json::parse(R"({"id":"only"})"));
}

TEST(PanelSnapshot, NullOptionalKeysAreAbsentAndANullValueIsNoValue) {
    PanelSnapshot p = panel(R"({"id":"p","title":null,"controls":[
        {"id":"c","type":"checkbox","value":null},{"id":"d","type":"textInput","value":[1,2]}]})");
    EXPECT_FALSE(p.title);
    // For a control's own value, JSON null means there is no value at all, unlike null inside the
    // values map.
    EXPECT_FALSE((*p.controls)[0].value);
    // The array is present but cannot be held, so it reads as the null case, which is different
    // from an absent value.
    EXPECT_EQ((*p.controls)[1].value, AnyCodableValue::null());
}

TEST(PanelSnapshot, AnyBadNestedRecordFailsThePanel) {
    // Each text is well-formed JSON with one structural fault, so the refusal comes from decoding
    // and not from parsing. The faults sit at several depths, such as a numeric label inside a
    // nested section or a timer that lacks isPaused, and none may be dropped quietly.
    const char* bad[] = {
        R"({"title":"no id"})",
        R"({"id":null})",
        R"({"id":5})",
        R"({"id":"p","controls":[{"id":"c"}]})",
        R"({"id":"p","controls":[{"id":"s","type":"section","controls":[{"id":"x","type":"text","label":3}]}]})",
        R"({"id":"p","controls":[{"id":"c","type":"select","options":[{"value":"a"}]}]})",
        R"({"id":"p","controls":[{"id":"c","type":"timer","timer":{"id":"x","groupId":"g","displayName":"d","direction":"up","currentMs":1}}]})",
        R"({"id":"p","theme":{"accent":7}})",
        R"({"id":"p","theme":"dark"})",
        R"({"id":"p","priority":2.5})",
        R"({"id":"p","visible":"true"})",
        R"({"id":"p","visible":1})",
        R"({"id":"p","controls":{}})",
        R"({"id":"p","values":[]})",
        R"({"id":"p","controls":[{"id":"c","type":"range","min":"1"}]})",
        R"({"id":"p","controls":[{"id":"c","type":"pin","length":4.5}]})",
        R"({"id":"p","controls":[{"id":"c","type":"pin","masked":"yes"}]})",
        R"([])",
    };
    for (const char* text : bad) EXPECT_THROW(panel(text), json::DecodingError) << text;
    // A whole number written with a fraction part still counts as an integer: 2.0 and 4.0 pass,
    // while 2.5 and 4.5 above are refused.
    EXPECT_EQ(panel(R"({"id":"p","priority":2.0,"controls":[{"id":"c","type":"pin","rows":4.0}]})").priority, 2);
}

TEST(PanelSnapshot, CardWidth) {
    struct Case {
        std::optional<std::string> width;
        double points;
    };
    // Named sizes match by exact case, so "Small" gets the default of 300. Otherwise "px" is
    // removed wherever it stands and the rest must be a number in full: "2pxpx50" becomes "250",
    // but "2p5x0px" becomes "2p5x0" and falls back to 300. Numbers are held between 180 and 520,
    // so "90" gives 180 and "inf" gives 520, while "nan" gives the default.
    const Case cases[] = {
        {std::nullopt, 300}, {"small", 220}, {"medium", 280}, {"large", 360}, {"Small", 300},
        {"250px", 250},      {"250", 250},   {"90", 180},     {"900", 520},   {"huge", 300},
        {"2p5x0px", 300},    {"p250pxx", 300}, {"2pxpx50", 250}, {"", 300},   {" 250", 300},
        {"nan", 300},        {"inf", 520},   {"0x100", 256},  {"333.5", 333.5},
    };
    for (const auto& c : cases) {
        PanelSnapshot p;
        p.id = "p";
        p.width = c.width;
        EXPECT_EQ(p.cardWidth(), c.points) << c.width.value_or("(absent)");
    }
}

TEST(PanelSnapshot, EqualityCountsFieldsThatAreOnlyCarried) {
    const PanelSnapshot base = panel(kFullPanel);
    EXPECT_EQ(base, panel(kFullPanel));
    // Edits a fresh copy of base, so no case sees the change made by another.
    auto changed = [&](auto edit) {
        PanelSnapshot p = base;
        edit(p);
        return p;
    };
    // Integer 1 and real 1.0 are different cases of the value type, so they differ here although
    // the numbers match.
    EXPECT_NE(base, changed([](PanelSnapshot& p) { (*p.values)["a"] = AnyCodableValue::real(1.0); }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { p.values.reset(); }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { p.visible = true; }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { p.theme->muted.reset(); }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { (*p.controls)[5].height = "H"; }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { (*(*(*p.controls)[4].controls)[0].controls)[0].disabled = true; }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { (*p.controls)[3].timer->direction = "up"; }));
    EXPECT_NE(base, changed([](PanelSnapshot& p) { p.controls->pop_back(); }));
    // Both controls are still present, so only their order can make the panels differ.
    EXPECT_NE(base, changed([](PanelSnapshot& p) { std::swap((*p.controls)[0], (*p.controls)[1]); }));
    // Canonically equivalent texts and numerically equal numbers are equal.
    EXPECT_EQ(base, changed([](PanelSnapshot& p) { (*p.controls)[1].min = 10.0; }));
    // The raw strings leave the escapes to the JSON parser. The first id ends in one composed
    // letter, the second in a plain e followed by a combining accent. The range's min also differs
    // only in the sign of zero.
    PanelSnapshot a = panel(R"({"id":"caf\u00e9","controls":[{"id":"c","type":"range","min":-0.0}]})");
    PanelSnapshot b = panel(R"({"id":"cafe\u0301","controls":[{"id":"c","type":"range","min":0}]})");
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace hushwall
