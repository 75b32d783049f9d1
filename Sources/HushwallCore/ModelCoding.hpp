#pragma once
// Shared pieces of the model's JSON coding: raw texts of enumerations,
// the date form of instants, and sets and maps of text (NFC keys).
#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

// How a coder writes and reads instants.
enum class InstantCoding {
    // "YYYY-MM-DDTHH:MM:SSZ": our own files and the rule events. Reading
    // accepts exactly that form: a fraction of a second or an offset fails.
    iso8601,
    // A JSON number of seconds since 2001-01-01T00:00:00Z: the default date
    // form of a rule's reply.
    secondsSince2001,
};

// 2001-01-01T00:00:00Z in seconds since 1970.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

json::Json encodeInstant(Instant instant, InstantCoding coding);
// Throws json::DecodingError for a value of the wrong kind or unreadable text.
Instant decodeInstant(const json::Json& value, InstantCoding coding, std::string_view what);
std::optional<Instant> decodeOptionalInstant(const json::Json& object, std::string_view key, InstantCoding coding);

// The case whose raw text equals `text` (compared as Unicode text, case-sensitive,
// no trimming); absent otherwise. Defined for each model enumeration.
template <class E>
std::optional<E> fromRawValue(std::string_view text);

// All cases in declaration order. Defined for the enumerations that list them.
template <class E>
std::span<const E> allCases();

// Strict reading of an enumeration: a string that is one of the raw texts.
template <class E>
E decodeEnum(const json::Json& value, std::string_view what) {
    std::string text = json::asString(value, what);
    if (auto e = fromRawValue<E>(text)) return *e;
    throw json::DecodingError(std::string(what) + ": unknown value \"" + text + "\"");
}

template <class E>
E requireEnum(const json::Json& object, std::string_view key) {
    return decodeEnum<E>(json::require(object, key), key);
}

namespace detail {

// Looks a raw text up in a table of (case, raw text) pairs.
template <class E, size_t N>
std::optional<E> lookupRawValue(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    std::string normalized;
    if (!text::isAscii(text)) {
        normalized = text::nfc(text);
        text = normalized;
    }
    for (const auto& [value, raw] : table) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

template <class E, size_t N>
std::string_view rawValueIn(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, raw] : table) {
        if (v == value) return raw;
    }
    return {};
}

}  // namespace detail

// ---- sets and maps of text ----

// Set members and map keys are kept in NFC so that canonically equivalent
// texts meet.
bool textSetsEqual(const std::set<std::string>& a, const std::set<std::string>& b);
std::set<std::string> nfcSet(const std::set<std::string>& set);

json::Json encodeTextSet(const std::set<std::string>& set);
// A JSON array of strings; duplicates (also canonically equivalent ones) collapse.
std::set<std::string> decodeTextSet(const json::Json& value, std::string_view what);
std::set<std::string> requireTextSet(const json::Json& object, std::string_view key);

json::Json encodeTextList(const std::vector<std::string>& list);
std::vector<std::string> requireTextList(const json::Json& object, std::string_view key);

// A JSON object of strings.
json::Json encodeTextMap(const std::map<std::string, std::string>& map);
std::map<std::string, std::string> requireTextMap(const json::Json& object, std::string_view key);

// A JSON object of numbers.
json::Json encodeNumberMap(const std::map<std::string, double>& map);
std::map<std::string, double> requireNumberMap(const json::Json& object, std::string_view key);

// Looks a text key up in a map with NFC keys.
template <class T>
const T* findByText(const std::map<std::string, T>& map, std::string_view key) {
    auto it = text::isAscii(key) ? map.find(std::string(key)) : map.find(text::nfc(key));
    return it == map.end() ? nullptr : &it->second;
}

// Looks a text key up in a map whose keys are kept as they were written: the
// exact key first, else any key that is the same Unicode text.
template <class T>
const T* findByUnicodeText(const std::map<std::string, T>& map, std::string_view key) {
    if (auto it = map.find(std::string(key)); it != map.end()) return &it->second;
    for (const auto& [k, v] : map) {
        if (text::equal(k, key)) return &v;
    }
    return nullptr;
}

}  // namespace hushwall
