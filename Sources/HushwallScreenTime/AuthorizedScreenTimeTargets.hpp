#pragma once
// The target ids the user has authorized for Screen Time shielding.
#include <set>
#include <string>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct AuthorizedScreenTimeTargets {
    std::set<std::string> applicationTargetIDs;
    std::set<std::string> categoryTargetIDs;
    std::set<std::string> webDomainTargetIDs;

    // The union of the three sets (NFC).
    std::set<std::string> allTargetIDs() const;

    friend bool operator==(const AuthorizedScreenTimeTargets& a, const AuthorizedScreenTimeTargets& b);
};

// Three arrays of strings, all required. Decoding throws json::DecodingError.
json::Json encode(const AuthorizedScreenTimeTargets& targets);
AuthorizedScreenTimeTargets decodeAuthorizedScreenTimeTargets(const json::Json& value);

}  // namespace hushwall
