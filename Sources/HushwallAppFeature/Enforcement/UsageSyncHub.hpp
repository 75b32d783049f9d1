#pragma once
// The part of the peer-link hub that usage accounting talks to; the real one
// is ConnectionHub, tests may put another behind it.
#include <memory>
#include <optional>
#include <string>

#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

namespace hushwall {

class UsageSyncHub {
public:
    virtual ~UsageSyncHub() = default;
    virtual std::optional<ConnectionHub::SharedUsage> sharedUsage(const std::string& groupName) = 0;
    virtual void applySync(const std::string& program, const std::string& groupName, const std::string& groupType,
                           const hub::Value& contribution, double ts) = 0;

    // Forwards to the given hub, which must outlive the result.
    static std::shared_ptr<UsageSyncHub> over(ConnectionHub& hub);
};

}  // namespace hushwall
