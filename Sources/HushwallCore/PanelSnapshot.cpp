/*
 * Reads panels, their themes and their controls from JSON, writes them back and compares them.
 * Reading starts at the panel and descends through the list and record helpers, with controls
 * recursing into controls; a failure at any level leaves through the outermost call. Optional
 * fields stay absent when missing and are then left out on writing. A field therefore has to
 * appear in the reader, the writer and the equality operator of its type, or it is lost or its
 * changes go unnoticed.
 */
#include "HushwallCore/PanelSnapshot.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

using json::Json;

// Compares as Unicode text, so two byte spellings of the same text count as equal, which
// std::string's own == would deny.
bool same(const std::string& a, const std::string& b) { return text::equal(a, b); }
bool same(bool a, bool b) { return a == b; }
bool same(int64_t a, int64_t b) { return a == b; }
// Plain floating-point equality: NaN differs even from itself, so a record holding one is unequal
// to its own copy.
bool same(double a, double b) { return a == b; }
// Fallback to the type's own ==. Records come through here, and their operators lead back to these
// overloads field by field.
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    // Also keeps the index below within b.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}
// Has to stay below the vector overload: the unqualified call inside sees only the overloads
// declared before it, so an optional list would otherwise be compared by the generic one.
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    // Absent and present-but-empty are different: a missing title does not equal a title of "".
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
}

// A missing member gives no list, while an empty array gives a present, empty one, and the
// difference survives writing. A single entry that read rejects fails the whole list.
template <class T, class Read>
std::optional<std::vector<T>> optionalList(const Json& object, std::string_view key, Read read) {
    const Json* v = json::optionalMember(object, key);
    if (!v) return std::nullopt;
    std::vector<T> out;
    for (const Json& e : json::asArray(*v, key)) out.push_back(read(e));
    return out;
}

template <class T>
std::optional<T> optionalRecord(const Json& object, std::string_view key) {
    const Json* v = json::optionalMember(object, key);
    if (!v) return std::nullopt;
    return T::fromJson(*v);
}

// An absent field writes no key at all, not a null.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& field) {
    if (!field) return;
    // Decided at compile time, because texts, numbers and booleans have no toJson and the first
    // branch would not compile for them.
    if constexpr (requires(const T& t) { t.toJson(); }) {
        j[key] = field->toJson();
    } else {
        j[key] = *field;
    }
}

// More specialized than the overload above, so optional lists land here; the elements must have a
// toJson.
template <class T>
void put(Json& j, const char* key, const std::optional<std::vector<T>>& field) {
    if (!field) return;
    Json a = Json::array();
    for (const T& e : *field) a.push_back(e.toJson());
    j[key] = std::move(a);
}

}  // namespace

// ---- PanelTheme ----

PanelTheme PanelTheme::fromJson(const Json& value) {
    json::expectObject(value, "theme");
    PanelTheme t;
    t.background = json::optionalString(value, "background");
    t.foreground = json::optionalString(value, "foreground");
    t.accent = json::optionalString(value, "accent");
    t.border = json::optionalString(value, "border");
    t.muted = json::optionalString(value, "muted");
    t.fontSize = json::optionalString(value, "fontSize");
    t.titleSize = json::optionalString(value, "titleSize");
    return t;
}

Json PanelTheme::toJson() const {
    Json j = Json::object();
    put(j, "background", background);
    put(j, "foreground", foreground);
    put(j, "accent", accent);
    put(j, "border", border);
    put(j, "muted", muted);
    put(j, "fontSize", fontSize);
    put(j, "titleSize", titleSize);
    return j;
}

// Sizes and colours are compared as texts, not by meaning: a fontSize of "12" differs from "12.0".
bool operator==(const PanelTheme& a, const PanelTheme& b) {
    return same(a.background, b.background) && same(a.foreground, b.foreground) && same(a.accent, b.accent) &&
           same(a.border, b.border) && same(a.muted, b.muted) && same(a.fontSize, b.fontSize) &&
           same(a.titleSize, b.titleSize);
}

// ---- PanelControlOption ----

PanelControlOption PanelControlOption::fromJson(const Json& value) {
    json::expectObject(value, "option");
    PanelControlOption o;
    // Both texts are required, so one option without a label fails the control that holds it.
    o.value = json::requireString(value, "value");
    o.label = json::requireString(value, "label");
    return o;
}

Json PanelControlOption::toJson() const { return Json{{"value", value}, {"label", label}}; }

bool operator==(const PanelControlOption& a, const PanelControlOption& b) {
    return same(a.value, b.value) && same(a.label, b.label);
}

// ---- PanelControlSnapshot ----

PanelControlSnapshot PanelControlSnapshot::fromJson(const Json& value) {
    json::expectObject(value, "control");
    PanelControlSnapshot c;
    c.id = json::requireString(value, "id");
    // Stored as given: nothing here checks that the type is a known one or that the other fields
    // suit it.
    c.type = json::requireString(value, "type");
    c.label = json::optionalString(value, "label");
    c.text = json::optionalString(value, "text");
    if (const Json* v = json::optionalMember(value, "value")) c.value = AnyCodableValue::fromJson(*v);
    c.disabled = json::optionalBool(value, "disabled");
    c.placeholder = json::optionalString(value, "placeholder");
    c.options = optionalList<PanelControlOption>(value, "options", PanelControlOption::fromJson);
    // The three numbers are read independently; no order between min and max is enforced at this
    // point.
    c.min = json::optionalDouble(value, "min");
    c.max = json::optionalDouble(value, "max");
    c.step = json::optionalDouble(value, "step");
    c.action = json::optionalString(value, "action");
    c.timerId = json::optionalString(value, "timerId");
    c.timer = optionalRecord<CustomTimerSnapshot>(value, "timer");
    c.format = json::optionalString(value, "format");
    c.showExpired = json::optionalBool(value, "showExpired");
    // Reads nested controls with this same function, so the depth of the result follows that of
    // the JSON.
    c.controls = optionalList<PanelControlSnapshot>(value, "controls", PanelControlSnapshot::fromJson);
    c.layout = json::optionalString(value, "layout");
    c.align = json::optionalString(value, "align");
    c.priority = json::optionalInt64(value, "priority");
    c.role = json::optionalString(value, "role");
    c.autoFocus = json::optionalBool(value, "autoFocus");
    c.rows = json::optionalInt64(value, "rows");
    c.width = json::optionalString(value, "width");
    c.height = json::optionalString(value, "height");
    c.length = json::optionalInt64(value, "length");
    c.masked = json::optionalBool(value, "masked");
    c.autoSubmit = json::optionalBool(value, "autoSubmit");
    return c;
}

Json PanelControlSnapshot::toJson() const {
    // The two required texts are written unconditionally; the rest depend on being set.
    Json j{{"id", id}, {"type", type}};
    put(j, "label", label);
    put(j, "text", text);
    put(j, "value", value);
    put(j, "disabled", disabled);
    put(j, "placeholder", placeholder);
    put(j, "options", options);
    put(j, "min", min);
    put(j, "max", max);
    put(j, "step", step);
    put(j, "action", action);
    put(j, "timerId", timerId);
    put(j, "timer", timer);
    put(j, "format", format);
    put(j, "showExpired", showExpired);
    put(j, "controls", controls);
    put(j, "layout", layout);
    put(j, "align", align);
    put(j, "priority", priority);
    put(j, "role", role);
    put(j, "autoFocus", autoFocus);
    put(j, "rows", rows);
    put(j, "width", width);
    put(j, "height", height);
    put(j, "length", length);
    put(j, "masked", masked);
    put(j, "autoSubmit", autoSubmit);
    return j;
}

// Nested controls are compared recursively and by position, so the same controls in another order
// make the snapshots unequal.
bool operator==(const PanelControlSnapshot& a, const PanelControlSnapshot& b) {
    return same(a.id, b.id) && same(a.type, b.type) && same(a.label, b.label) && same(a.text, b.text) &&
           same(a.value, b.value) && same(a.disabled, b.disabled) && same(a.placeholder, b.placeholder) &&
           same(a.options, b.options) && same(a.min, b.min) && same(a.max, b.max) && same(a.step, b.step) &&
           same(a.action, b.action) && same(a.timerId, b.timerId) && same(a.timer, b.timer) &&
           same(a.format, b.format) && same(a.showExpired, b.showExpired) && same(a.controls, b.controls) &&
           same(a.layout, b.layout) && same(a.align, b.align) && same(a.priority, b.priority) &&
           same(a.role, b.role) && same(a.autoFocus, b.autoFocus) && same(a.rows, b.rows) &&
           same(a.width, b.width) && same(a.height, b.height) && same(a.length, b.length) &&
           same(a.masked, b.masked) && same(a.autoSubmit, b.autoSubmit);
}

// ---- PanelSnapshot ----

double PanelSnapshot::cardWidth() const {
    if (!width) return kPanelDefaultWidth;
    // The names match exactly; another spelling such as "Small" goes on to the number parse.
    if (*width == "small") return 220;
    if (*width == "medium") return 280;
    if (*width == "large") return 360;
    std::string digits;
    // Drops every "px" wherever it stands, in a single pass: "320px" leaves "320" and "3px20"
    // leaves "320" too, but "ppxx" leaves "px", as the joined remainder is not scanned again. At
    // the last character compare looks at just the one that is left, so it stays within the text.
    for (size_t i = 0; i < width->size();) {
        if (width->compare(i, 2, "px") == 0) {
            i += 2;
        } else {
            digits += (*width)[i++];
        }
    }
    auto number = parseNumberText(digits);
    // NaN has to be caught before the clamp, which would hand it back unchanged because its
    // comparisons with both limits are false.
    if (!number || std::isnan(*number)) return kPanelDefaultWidth;
    // For example "90px" becomes 180, "400" stays 400 and "900" becomes 520.
    return std::clamp(*number, kPanelMinimumWidth, kPanelMaximumWidth);
}

PanelSnapshot PanelSnapshot::fromJson(const Json& value) {
    json::expectObject(value, "panel");
    PanelSnapshot p;
    p.id = json::requireString(value, "id");
    p.groupId = json::optionalString(value, "groupId");
    p.title = json::optionalString(value, "title");
    p.description = json::optionalString(value, "description");
    p.position = json::optionalString(value, "position");
    p.align = json::optionalString(value, "align");
    p.layout = json::optionalString(value, "layout");
    p.priority = json::optionalInt64(value, "priority");
    p.width = json::optionalString(value, "width");
    p.textSize = json::optionalString(value, "textSize");
    p.role = json::optionalString(value, "role");
    p.autoFocus = json::optionalBool(value, "autoFocus");
    p.theme = optionalRecord<PanelTheme>(value, "theme");
    p.controls = optionalList<PanelControlSnapshot>(value, "controls", PanelControlSnapshot::fromJson);
    p.visible = json::optionalBool(value, "visible");
    if (const Json* v = json::optionalMember(value, "values")) {
        std::map<std::string, AnyCodableValue> values;
        // The start comes from the checked object and the end from *v, which works only because
        // asObject returns a reference to the same object and not a copy.
        for (auto it = json::asObject(*v, "values").begin(); it != v->end(); ++it) {
            // Keys that normalize to the same text share one entry, and the value iterated last
            // replaces the earlier one.
            values.insert_or_assign(text::nfc(it.key()), AnyCodableValue::fromJson(it.value()));
        }
        // Set even when the object was empty, so toJson writes an empty object back.
        p.values = std::move(values);
    }
    return p;
}

Json PanelSnapshot::toJson() const {
    Json j{{"id", id}};
    put(j, "groupId", groupId);
    put(j, "title", title);
    put(j, "description", description);
    put(j, "position", position);
    put(j, "align", align);
    put(j, "layout", layout);
    put(j, "priority", priority);
    put(j, "width", width);
    put(j, "textSize", textSize);
    put(j, "role", role);
    put(j, "autoFocus", autoFocus);
    put(j, "theme", theme);
    put(j, "controls", controls);
    put(j, "visible", visible);
    // Written by hand because put would assign the map as it stands, while each value has to go
    // through its own toJson.
    if (values) {
        Json m = Json::object();
        for (const auto& [k, v] : *values) m[k] = v.toJson();
        j["values"] = std::move(m);
    }
    return j;
}

// The values maps are compared with the map's own ==, which matches keys byte by byte. That fits
// keys in NFC, as fromJson stores them; a map filled elsewhere needs its keys in NFC as well.
bool operator==(const PanelSnapshot& a, const PanelSnapshot& b) {
    return same(a.id, b.id) && same(a.groupId, b.groupId) && same(a.title, b.title) &&
           same(a.description, b.description) && same(a.position, b.position) && same(a.align, b.align) &&
           same(a.layout, b.layout) && same(a.priority, b.priority) && same(a.width, b.width) &&
           same(a.textSize, b.textSize) && same(a.role, b.role) && same(a.autoFocus, b.autoFocus) &&
           same(a.theme, b.theme) && same(a.controls, b.controls) && same(a.visible, b.visible) &&
           same(a.values, b.values);
}

}  // namespace hushwall
