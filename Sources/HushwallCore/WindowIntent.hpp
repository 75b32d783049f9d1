#pragma once
// A rule's request to act on an application, a window or a local file.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct WindowIntent {
    std::string kind;
    std::string action;
    std::optional<std::string> target;
    std::optional<std::string> pattern;
    std::optional<std::string> browserBundleID;
    std::optional<int64_t> windowIndex;
    std::optional<int64_t> tabIndex;
    std::optional<std::string> path;
    std::optional<std::string> text;
    std::optional<std::string> groupId;
    std::optional<std::string> requestId;

    // "kind" and "action" required; throws json::DecodingError.
    static WindowIntent fromJson(const json::Json& value);
    // Absent fields are left out.
    json::Json toJson() const;

    friend bool operator==(const WindowIntent& a, const WindowIntent& b);
};

}  // namespace hushwall
