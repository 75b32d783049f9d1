#pragma once
// A request that a block group be snoozed; collected in
// "snooze-requests.json" and approved in batches by SnoozeApprovalService.
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

struct SnoozeRequest {
    enum class TargetKind { application, category, webDomain, unknown };

    std::string id;
    std::optional<std::string> groupID;
    TargetKind targetKind = TargetKind::unknown;
    Instant requestedAt;

    SnoozeRequest() = default;
    SnoozeRequest(std::string id, std::optional<std::string> groupID, TargetKind targetKind, Instant requestedAt)
        : id(std::move(id)), groupID(std::move(groupID)), targetKind(targetKind), requestedAt(requestedAt) {}

    static std::string_view rawValue(TargetKind kind);
    static std::optional<TargetKind> targetKindFromRawValue(std::string_view text);

    // Keys "id", "groupID" (left out when absent), "targetKind",
    // "requestedAt" (ISO-8601 text, whole seconds). fromJson throws
    // json::DecodingError for a missing key or an unknown kind.
    json::Json toJson() const;
    static SnoozeRequest fromJson(const json::Json& value);

    friend bool operator==(const SnoozeRequest&, const SnoozeRequest&) = default;
};

}  // namespace hushwall
