/*
 * Lets code that needs shared usage work against the `UsageSyncHub` interface while a
 * `ConnectionHub` does the work; both calls are passed on unchanged.
 */
#include "HushwallAppFeature/Enforcement/UsageSyncHub.hpp"

namespace hushwall {

namespace {

class ConnectionHubUsage final : public UsageSyncHub {
public:
    explicit ConnectionHubUsage(ConnectionHub& hub) : hub_(hub) {}
    std::optional<ConnectionHub::SharedUsage> sharedUsage(const std::string& groupName) override {
        return hub_.sharedUsage(groupName);
    }
    void applySync(const std::string& program, const std::string& groupName, const std::string& groupType,
                   const hub::Value& contribution, double ts) override {
        hub_.applySync(program, groupName, groupType, contribution, ts);
    }

private:
    // Held by reference: the hub must outlive this adapter, whose shared pointer owns only the
    // adapter.
    ConnectionHub& hub_;
};

}  // namespace

std::shared_ptr<UsageSyncHub> UsageSyncHub::over(ConnectionHub& hub) {
    return std::make_shared<ConnectionHubUsage>(hub);
}

}  // namespace hushwall
