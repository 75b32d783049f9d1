/*
 * Turns instants, text sets, lists and maps into JSON and reads them back. The encoders build a
 * fresh array or object, so empty input gives an empty container and not null. The readers check
 * each element's kind as they go, and set members and map keys are folded to NFC on the way in,
 * while list entries and map values stay as written.
 */
#include "HushwallCore/ModelCoding.hpp"

#include <cmath>

namespace hushwall {

json::Json encodeInstant(Instant instant, InstantCoding coding) {
    switch (coding) {
        case InstantCoding::iso8601:
            return formatIso8601(instant);
        case InstantCoding::secondsSince2001:
            // Shifts the epoch: 978307260 is written as 60, and an instant before 2001 comes out
            // negative.
            return instant.secondsSince1970 - kSecondsFrom1970To2001;
    }
    // Reached only when the coding holds a value outside the enumeration.
    return nullptr;
}

Instant decodeInstant(const json::Json& value, InstantCoding coding, std::string_view what) {
    switch (coding) {
        case InstantCoding::iso8601: {
            // Our own files: whole seconds in UTC, nothing else.
            std::string textValue = json::asString(value, what);
            if (auto instant = parseInternetDateTime(textValue)) return *instant;
            throw json::DecodingError(std::string(what) + ": expected an ISO-8601 date");
        }
        case InstantCoding::secondsSince2001:
            return Instant::fromSeconds(json::asDouble(value, what) + kSecondsFrom1970To2001);
    }
    throw json::DecodingError(std::string(what) + ": unknown date form");
}

// Absence gives no instant, but a member that is present and malformed throws from decodeInstant
// instead of reading as absent.
std::optional<Instant> decodeOptionalInstant(const json::Json& object, std::string_view key, InstantCoding coding) {
    if (const json::Json* v = json::optionalMember(object, key)) return decodeInstant(*v, coding, key);
    return std::nullopt;
}

bool textSetsEqual(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.size() != b.size()) return false;
    auto ascii = [](const std::set<std::string>& s) {
        for (const auto& e : s) {
            if (!text::isAscii(e)) return false;
        }
        return true;
    };
    // ASCII text is already in NFC, so the stored bytes decide and the two normalized copies are
    // built only when needed.
    if (ascii(a) && ascii(b)) return a == b;
    return nfcSet(a) == nfcSet(b);
}

// Members that normalize to the same text merge, so the result can be smaller than the input.
std::set<std::string> nfcSet(const std::set<std::string>& set) {
    std::set<std::string> out;
    for (const auto& e : set) out.insert(text::nfc(e));
    return out;
}

json::Json encodeTextSet(const std::set<std::string>& set) {
    json::Json out = json::Json::array();
    // A std::set iterates in sorted order, so equal sets give the same array.
    for (const auto& e : set) out.push_back(e);
    return out;
}

std::set<std::string> decodeTextSet(const json::Json& value, std::string_view what) {
    std::set<std::string> out;
    for (const auto& e : json::asArray(value, what)) out.insert(text::nfc(json::asString(e, what)));
    return out;
}

std::set<std::string> requireTextSet(const json::Json& object, std::string_view key) {
    return decodeTextSet(json::require(object, key), key);
}

json::Json encodeTextList(const std::vector<std::string>& list) {
    json::Json out = json::Json::array();
    for (const auto& e : list) out.push_back(e);
    return out;
}

// Order and duplicates are kept, unlike in the set reader.
std::vector<std::string> requireTextList(const json::Json& object, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : json::requireArray(object, key)) out.push_back(json::asString(e, key));
    return out;
}

json::Json encodeTextMap(const std::map<std::string, std::string>& map) {
    json::Json out = json::Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

std::map<std::string, std::string> requireTextMap(const json::Json& object, std::string_view key) {
    std::map<std::string, std::string> out;
    const json::Json& o = json::requireObject(object, key);
    // When two keys normalize to the same text, the one iterated later overwrites the earlier.
    for (auto it = o.begin(); it != o.end(); ++it) out[text::nfc(it.key())] = json::asString(it.value(), key);
    return out;
}

json::Json encodeNumberMap(const std::map<std::string, double>& map) {
    json::Json out = json::Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

std::map<std::string, double> requireNumberMap(const json::Json& object, std::string_view key) {
    std::map<std::string, double> out;
    const json::Json& o = json::requireObject(object, key);
    // Keys merge as in requireTextMap; one value that is not a number fails the whole map.
    for (auto it = o.begin(); it != o.end(); ++it) out[text::nfc(it.key())] = json::asDouble(it.value(), key);
    return out;
}

}  // namespace hushwall
