#include "HushwallCore/CustomRuleEvent.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

std::map<std::string, std::string> nfcMap(const std::map<std::string, std::string>& map) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : map) out[text::nfc(k)] = text::nfc(v);
    return out;
}

}  // namespace

json::Json CustomRuleEvent::toJson(InstantCoding coding) const {
    json::Json j = json::Json::object();
    j["type"] = type;
    j["groupID"] = groupID;
    if (target) j["target"] = encode(*target);
    j["now"] = encodeInstant(now, coding);
    j["url"] = url;
    j["hostname"] = hostname;
    j["data"] = encodeTextMap(data);
    return j;
}

CustomRuleEvent CustomRuleEvent::fromJson(const json::Json& value, InstantCoding coding) {
    json::expectObject(value, "CustomRuleEvent");
    std::optional<BlockTarget> target;
    if (const json::Json* t = json::optionalMember(value, "target")) target = decodeBlockTarget(*t);
    return CustomRuleEvent(json::requireString(value, "type"), json::requireString(value, "groupID"),
                           std::move(target), decodeInstant(json::require(value, "now"), coding, "now"),
                           json::requireString(value, "url"), json::requireString(value, "hostname"),
                           requireTextMap(value, "data"));
}

bool operator==(const CustomRuleEvent& a, const CustomRuleEvent& b) {
    return text::equal(a.type, b.type) && text::equal(a.groupID, b.groupID) && a.target == b.target &&
           a.now == b.now && text::equal(a.url, b.url) && text::equal(a.hostname, b.hostname) &&
           (a.data == b.data || nfcMap(a.data) == nfcMap(b.data));
}

}  // namespace hushwall
