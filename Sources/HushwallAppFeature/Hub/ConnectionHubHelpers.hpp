#pragma once
// Small helpers the files of ConnectionHub share: the close code for a peer
// that breaks the rules, a string member with a fallback, a message of one
// kind, and the length test for roster texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Hub/HubClusterState.hpp"

namespace hushwall::hub {

inline constexpr uint16_t kClosePolicyViolation = 1008;

inline std::string stringOr(const Value& object, std::string_view key, std::string fallback) {
    return stringMember(object, key).value_or(std::move(fallback));
}

inline Value kindMessage(const char* kind) {
    Value message = Value::object();
    message["kind"] = kind;
    return message;
}

inline bool shortText(const std::string& text) { return text.size() <= ConnectionHub::kMaxRosterTextBytes; }

}  // namespace hushwall::hub
