/*
 * Decides whether an origin is admitted by splitting it into scheme and id, checking both, and
 * comparing them with the entries of an allowed list. The public checks all end in entryIn(), so
 * they share one set of matching rules. The list is loaded from and saved to the user defaults as
 * JSON, apart from the matching, and a policy object works on the copy it was built with.
 */
#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"

#include <array>

#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UserDefaultsStore.hpp"

namespace hushwall {

namespace {

constexpr std::array<std::string_view, 3> kExtensionSchemes = {"chrome-extension", "moz-extension",
                                                              "safari-web-extension"};
constexpr size_t kMaxIdLength = 128;

bool isIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Splits an extension origin into scheme and id; false for anything else.
bool splitExtensionOrigin(std::string_view origin, std::string_view& scheme, std::string_view& id) {
    // Splits at the first separator. A second one would end up in the id, where ':' and '/' are
    // not allowed.
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    scheme = origin.substr(0, sep);
    id = origin.substr(sep + 3);
    bool known = false;
    for (auto s : kExtensionSchemes) known = known || s == scheme;
    return known;
}

// '*' is not an id character, so an origin cannot pass itself off as a wildcard entry.
bool isValidId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    for (char c : id) {
        if (!isIdChar(c)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> HubOriginPolicy::allowedOriginsFrom(const UserDefaultsStore& store) {
    auto bytes = store.data(kDefaultsKey);
    if (!bytes) return {};
    auto parsed = json::parse(*bytes, 4);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> list;
    for (const auto& entry : *parsed) {
        if (entry.is_string()) list.push_back(entry.get<std::string>());
    }
    return list;
}

void HubOriginPolicy::saveAllowedOrigins(UserDefaultsStore& store, const std::vector<std::string>& origins) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& origin : origins) list.push_back(origin);
    // If encoding fails, the stored list stays as it was.
    if (auto text = json::encodeCompactOrNone(list)) store.setData(kDefaultsKey, *text);
}

bool HubOriginPolicy::isExtensionOrigin(std::string_view origin) {
    std::string_view scheme, id;
    return splitExtensionOrigin(origin, scheme, id) && isValidId(id);
}

HubOriginPolicy::HubOriginPolicy(std::vector<std::string> allowedOrigins) : allowed_(std::move(allowedOrigins)) {}

bool HubOriginPolicy::allows(std::string_view origin) const { return entryFor(origin) != nullptr; }

const std::string* HubOriginPolicy::entryFor(std::string_view origin) const { return entryIn(allowed_, origin); }

// The result points into `allowed` and is valid only while that vector is unchanged.
const std::string* HubOriginPolicy::entryIn(const std::vector<std::string>& allowed, std::string_view origin) {
    std::string_view scheme, id;
    if (!splitExtensionOrigin(origin, scheme, id) || !isValidId(id)) return nullptr;
    const std::string* wildcard = nullptr;
    for (const auto& entry : allowed) {
        std::string_view entryScheme, entryId;
        if (!splitExtensionOrigin(entry, entryScheme, entryId)) continue;
        if (entryScheme != scheme) continue;
        if (entryId == id) return &entry;
        if (entryId == "*" && wildcard == nullptr) wildcard = &entry;
    }
    return wildcard;
}

bool HubOriginPolicy::allowsHeaders(const std::vector<std::string>& values) const {
    return values.size() == 1 && allows(values.front());
}

}  // namespace hushwall
