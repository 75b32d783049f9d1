#include "HushwallCore/SnoozeRequest.hpp"

#include "HushwallCore/SharedAppGroupStore.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

std::string_view SnoozeRequest::rawValue(TargetKind kind) {
    switch (kind) {
        case TargetKind::application: return "application";
        case TargetKind::category: return "category";
        case TargetKind::webDomain: return "webDomain";
        case TargetKind::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<SnoozeRequest::TargetKind> SnoozeRequest::targetKindFromRawValue(std::string_view text) {
    for (auto kind : {TargetKind::application, TargetKind::category, TargetKind::webDomain, TargetKind::unknown}) {
        if (text::equal(text, rawValue(kind))) return kind;
    }
    return std::nullopt;
}

json::Json SnoozeRequest::toJson() const {
    json::Json out = json::Json::object();
    out["id"] = id;
    if (groupID) out["groupID"] = *groupID;
    out["targetKind"] = std::string(rawValue(targetKind));
    out["requestedAt"] = SharedAppGroupStore::encodeDate(requestedAt);
    return out;
}

SnoozeRequest SnoozeRequest::fromJson(const json::Json& value) {
    json::expectObject(value, "SnoozeRequest");
    SnoozeRequest r;
    r.id = json::requireString(value, "id");
    r.groupID = json::optionalString(value, "groupID");
    auto kindText = json::requireString(value, "targetKind");
    auto kind = targetKindFromRawValue(kindText);
    if (!kind) throw json::DecodingError("targetKind: unknown value");
    r.targetKind = *kind;
    r.requestedAt = SharedAppGroupStore::decodeDate(json::require(value, "requestedAt"), "requestedAt");
    return r;
}

}  // namespace hushwall
