#pragma once
// A target the direct-control adapter may act on: the block target's id,
// the application it stands for, and what a shield does to it.
#include <string>

#include "HushwallMacControl/MacEnforcementMode.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct MacControlledTarget {
    std::string targetID;
    std::string bundleIdentifier;
    MacEnforcementMode enforcementMode = MacEnforcementMode::shieldOnly;

    friend bool operator==(const MacControlledTarget& a, const MacControlledTarget& b);
};

// Keys "targetID", "bundleIdentifier", "enforcementMode" (raw text), all
// required. Decoding throws json::DecodingError.
json::Json encode(const MacControlledTarget& target);
MacControlledTarget decodeMacControlledTarget(const json::Json& value);

}  // namespace hushwall
