#pragma once
// One event sent to a group's rule: a named type, a small context and a map
// of text values.
#include <map>
#include <optional>
#include <string>

#include "HushwallCore/BlockGroup.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct CustomRuleEvent {
    std::string type;
    std::string groupID;
    std::optional<BlockTarget> target;
    Instant now;
    std::string url;
    std::string hostname;
    std::map<std::string, std::string> data;

    CustomRuleEvent(std::string type, std::string groupID, std::optional<BlockTarget> target, Instant now,
                    std::string url, std::string hostname, std::map<std::string, std::string> data)
        : type(std::move(type)),
          groupID(std::move(groupID)),
          target(std::move(target)),
          now(now),
          url(std::move(url)),
          hostname(std::move(hostname)),
          data(std::move(data)) {}

    // Keys are the field names; "target" is left out when absent; `now`
    // takes the given date form (rule hosts use ISO-8601 text).
    json::Json toJson(InstantCoding coding = InstantCoding::iso8601) const;
    // json::encodeCompact(toJson(coding)), written without the document:
    // always UTF-8, texts that are not with U+FFFD in their place.
    std::string toJsonText(InstantCoding coding = InstantCoding::iso8601) const;
    // Every key but "target" required; throws json::DecodingError.
    static CustomRuleEvent fromJson(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

    friend bool operator==(const CustomRuleEvent& a, const CustomRuleEvent& b);
};

}  // namespace hushwall
