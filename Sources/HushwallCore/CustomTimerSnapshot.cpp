/*
 * Reads and writes a timer reading as a JSON object of six keys, and turns a running timer into a
 * display row.
 */
#include "HushwallCore/CustomTimerSnapshot.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

CustomTimerSnapshot CustomTimerSnapshot::fromJson(const json::Json& value) {
    json::expectObject(value, "timer");
    CustomTimerSnapshot t;
    t.id = json::requireString(value, "id");
    t.groupId = json::requireString(value, "groupId");
    t.displayName = json::requireString(value, "displayName");
    t.direction = json::requireString(value, "direction");
    t.currentMs = json::requireDouble(value, "currentMs");
    t.isPaused = json::requireBool(value, "isPaused");
    return t;
}

json::Json CustomTimerSnapshot::toJson() const {
    return json::Json{{"id", id},           {"groupId", groupId},     {"displayName", displayName},
                      {"direction", direction}, {"currentMs", currentMs}, {"isPaused", isPaused}};
}

std::optional<TimerDisplayItem> CustomTimerSnapshot::overlayRow() const {
    if (isPaused) return std::nullopt;
    // Joining the ids keeps equal timer ids of different groups apart: group "g1" and id "t" give
    // "g1.t". Dividing by 1000.0 keeps the fraction, so 90500 ms becomes 90.5 seconds.
    return TimerDisplayItem(groupId + "." + id, displayName, currentMs / 1000.0);
}

// currentMs is compared exactly, without a tolerance, so a NaN reading makes a snapshot unequal
// even to itself.
bool operator==(const CustomTimerSnapshot& a, const CustomTimerSnapshot& b) {
    return text::equal(a.id, b.id) && text::equal(a.groupId, b.groupId) &&
           text::equal(a.displayName, b.displayName) && text::equal(a.direction, b.direction) &&
           a.currentMs == b.currentMs && a.isPaused == b.isPaused;
}

}  // namespace hushwall
