/*
 * Writes rule log entries as text, one form for the printed log and one as JSON for the page.
 */
#include "HushwallAppFeature/Enforcement/RuleLogEntry.hpp"

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

std::string RuleLogEntry::printedLine() const {
    return "[MacEnforcementBridge] [" + group + "] " + level + ": " + message;
}

std::optional<std::string> RuleLogEntry::encodeForPage(const std::vector<RuleLogEntry>& entries) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const RuleLogEntry& entry : entries) {
        // The entry's id is left out of the page's form. An empty list still gives an array, "[]".
        json::OrderedJson object = json::OrderedJson::object();
        object["timestamp"] = formatIso8601(entry.timestamp);
        object["level"] = entry.level;
        object["group"] = entry.group;
        object["message"] = entry.message;
        array.push_back(std::move(object));
    }
    return json::encodeCompactOrNone(array);
}

}  // namespace hushwall
