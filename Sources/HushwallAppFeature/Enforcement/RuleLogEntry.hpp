#pragma once
// One line of the rule log: what the loop, the rules and their intents
// reported, for the page.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Instant.hpp"

namespace hushwall {

struct RuleLogEntry {
    std::string id;  // a fresh random UUID per entry
    Instant timestamp;
    std::string level;    // "log", "error", or a rule's own level
    std::string group;    // the group's name, or "system"
    std::string message;

    // "[MacEnforcementBridge] [<group>] <level>: <message>"
    std::string printedLine() const;

    // The page's form: an array of {"timestamp","level","group","message"},
    // compact, in the given order, timestamps as YYYY-MM-DDTHH:MM:SSZ. None
    // when the entries cannot be encoded.
    static std::optional<std::string> encodeForPage(const std::vector<RuleLogEntry>& entries);
};

}  // namespace hushwall
