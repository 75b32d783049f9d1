#include "HushwallCore/WindowIntent.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::equal(*a, *b);
}

}  // namespace

WindowIntent WindowIntent::fromJson(const json::Json& value) {
    json::expectObject(value, "intent");
    WindowIntent i;
    i.kind = json::requireString(value, "kind");
    i.action = json::requireString(value, "action");
    i.target = json::optionalString(value, "target");
    i.pattern = json::optionalString(value, "pattern");
    i.browserBundleID = json::optionalString(value, "browserBundleID");
    i.windowIndex = json::optionalInt64(value, "windowIndex");
    i.tabIndex = json::optionalInt64(value, "tabIndex");
    i.path = json::optionalString(value, "path");
    i.text = json::optionalString(value, "text");
    i.groupId = json::optionalString(value, "groupId");
    i.requestId = json::optionalString(value, "requestId");
    return i;
}

json::Json WindowIntent::toJson() const {
    json::Json j{{"kind", kind}, {"action", action}};
    auto put = [&](const char* key, const auto& field) {
        if (field) j[key] = *field;
    };
    put("target", target);
    put("pattern", pattern);
    put("browserBundleID", browserBundleID);
    put("windowIndex", windowIndex);
    put("tabIndex", tabIndex);
    put("path", path);
    put("text", text);
    put("groupId", groupId);
    put("requestId", requestId);
    return j;
}

bool operator==(const WindowIntent& a, const WindowIntent& b) {
    return text::equal(a.kind, b.kind) && text::equal(a.action, b.action) && sameText(a.target, b.target) &&
           sameText(a.pattern, b.pattern) && sameText(a.browserBundleID, b.browserBundleID) &&
           a.windowIndex == b.windowIndex && a.tabIndex == b.tabIndex && sameText(a.path, b.path) &&
           sameText(a.text, b.text) && sameText(a.groupId, b.groupId) && sameText(a.requestId, b.requestId);
}

}  // namespace hushwall
