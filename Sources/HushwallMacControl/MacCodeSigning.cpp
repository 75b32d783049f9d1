#include "HushwallMacControl/MacCodeSigning.hpp"

namespace hushwall {

bool MacCodeSigningInfo::isEmpty() const {
    return (!teamIdentifier || teamIdentifier->empty()) && (!signingIdentifier || signingIdentifier->empty());
}

json::Json MacCodeSigningInfo::toJson() const {
    json::Json out = json::Json::object();
    if (teamIdentifier) out["teamIdentifier"] = *teamIdentifier;
    if (signingIdentifier) out["signingIdentifier"] = *signingIdentifier;
    return out;
}

MacCodeSigningInfo MacCodeSigningInfo::fromJson(const json::Json& value) {
    json::expectObject(value, "MacCodeSigningInfo");
    MacCodeSigningInfo info;
    info.teamIdentifier = json::optionalString(value, "teamIdentifier");
    info.signingIdentifier = json::optionalString(value, "signingIdentifier");
    return info;
}

std::optional<MacCodeSigningInfo> MacCodeSigning::info(const std::string& path) {
    // Linux code carries no developer-team signature to read: every path,
    // the empty one included, has no identity.
    (void)path;
    return std::nullopt;
}

}  // namespace hushwall
