/*
 * Compares a login item's current status with the wanted state and makes at most one change, so a
 * repeated call with the same wish leaves the registration untouched.
 */
#include "HushwallAppFeature/App/LoginItemService.hpp"

namespace hushwall {

LoginItemError::LoginItemError(Kind kind_, std::string description_)
    : kind(kind_), description(std::move(description_)) {}

void bringLoginItemInLine(LoginItemService& item, bool enabled) {
    const bool registered = item.status() == LoginItemStatus::enabled;
    if (enabled && !registered) {
        item.registerItem();
    } else if (!enabled && registered) {
        item.unregisterItem();
    }
}

}  // namespace hushwall
