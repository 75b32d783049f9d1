/*
 * Writes a rule event as JSON, reads it back and compares two events. There are two writers:
 * toJson builds a document, while toJsonText appends the same object straight to a string and goes
 * back to toJson when the result is not valid UTF-8. fromJson takes the same keys and lets target
 * alone be absent. A change to the fields has to reach both writers, the reader and the comparison
 * together.
 */
#include "HushwallCore/CustomRuleEvent.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {

// Keys that differ in bytes but share an NFC form fall together, and the later one in byte order
// wins: "e" plus U+0301 sorts before U+00E9, so the value under U+00E9 stays.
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

std::string CustomRuleEvent::toJsonText(InstantCoding coding) const {
    // The keys in the document's own (sorted) order.
    std::string out;
    // An estimate, so that the string seldom has to grow. The 6 for a data entry is four quotes, a
    // colon and a comma; the extra eighth leaves room for escapes.
    size_t size = 96 + type.size() + groupID.size() + url.size() + hostname.size();
    for (const auto& [k, v] : data) size += k.size() + v.size() + 6;
    out.reserve(size + size / 8);
    // A new key must go in at its sorted place here, or this text and the encoded document differ.
    out += "{\"data\":{";
    bool first = true;
    for (const auto& [k, v] : data) {
        if (!first) out += ',';
        first = false;
        json::appendStringLiteral(out, k);
        out += ':';
        json::appendStringLiteral(out, v);
    }
    out += "},\"groupID\":";
    json::appendStringLiteral(out, groupID);
    out += ",\"hostname\":";
    json::appendStringLiteral(out, hostname);
    out += ",\"now\":";
    out += json::encodeCompact(encodeInstant(now, coding));
    if (target) {
        out += ",\"target\":";
        out += json::encodeCompact(encode(*target));
    }
    out += ",\"type\":";
    json::appendStringLiteral(out, type);
    out += ",\"url\":";
    json::appendStringLiteral(out, url);
    out += '}';
    // Text that is not UTF-8 is written with U+FFFD, as the document writes it.
    if (!text::isValidUtf8(out)) return json::encodeCompact(toJson(coding));
    return out;
}

CustomRuleEvent CustomRuleEvent::fromJson(const json::Json& value, InstantCoding coding) {
    json::expectObject(value, "CustomRuleEvent");
    std::optional<BlockTarget> target;
    if (const json::Json* t = json::optionalMember(value, "target")) target = decodeBlockTarget(*t);
    // C++ does not fix the order in which these arguments are evaluated, so with several bad keys
    // the one reported may vary.
    return CustomRuleEvent(json::requireString(value, "type"), json::requireString(value, "groupID"),
                           std::move(target), decodeInstant(json::require(value, "now"), coding, "now"),
                           json::requireString(value, "url"), json::requireString(value, "hostname"),
                           requireTextMap(value, "data"));
}

// The maps are compared as they are first; the normalized copies are built just when that fails.
bool operator==(const CustomRuleEvent& a, const CustomRuleEvent& b) {
    return text::equal(a.type, b.type) && text::equal(a.groupID, b.groupID) && a.target == b.target &&
           a.now == b.now && text::equal(a.url, b.url) && text::equal(a.hostname, b.hostname) &&
           (a.data == b.data || nfcMap(a.data) == nfcMap(b.data));
}

}  // namespace hushwall
