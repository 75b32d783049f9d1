#pragma once
// Fakes and helpers shared by the application's tests.
#include <string>

#include <nlohmann/json.hpp>

#include "HushwallAppFeature/App/LoginItemService.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

namespace hushwall::test {

// A login item in memory that counts the calls made to it.
class FakeLoginItem final : public LoginItemService {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    int registers = 0;
    int unregisters = 0;
    bool fail = false;

    LoginItemStatus status() const override { return current; }
    void registerItem() override {
        ++registers;
        if (fail) throw LoginItemError(LoginItemError::Kind::registerFailed, "disk on fire");
        current = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        ++unregisters;
        if (fail) throw LoginItemError(LoginItemError::Kind::unregisterFailed, "disk on fire");
        current = LoginItemStatus::notRegistered;
    }
};

// Links the application and chrome on one group: one active cluster.
inline void linkCluster(ConnectionHub& hub) {
    using nlohmann::json;
    auto announce = [&](const std::string& program, const std::string& id) {
        hub.announceFromBridge(
            json{{"program", program}, {"groups", json::array({{{"id", id}, {"name", "Focus"}, {"type", "site"}}})}}
                .dump());
    };
    announce("chrome", "c1");
    announce("macapp", "m1");
    hub.connectFromBridge(
        json{{"fromProgram", "macapp"}, {"toProgram", "chrome"}, {"groupName", "Focus"}, {"groupType", "site"}}.dump());
}

}  // namespace hushwall::test
