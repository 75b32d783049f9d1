#pragma once
// Code-signing identity of code on disk. Linux executables and desktop
// applications carry no developer-team signature, so nothing is ever read:
// info() answers no identity and callers match by identifier and path only.
#include <optional>
#include <string>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct MacCodeSigningInfo {
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;

    // Each field absent or empty.
    bool isEmpty() const;
    json::Json toJson() const;
    static MacCodeSigningInfo fromJson(const json::Json& value);  // throws json::DecodingError
    friend bool operator==(const MacCodeSigningInfo&, const MacCodeSigningInfo&) = default;
};

struct MacCodeSigning {
    // Always absent on Linux (an empty path without touching the disk).
    static std::optional<MacCodeSigningInfo> info(const std::string& path);
};

}  // namespace hushwall
