/*
 * Records which owner may charge each document, with one mutex guarding the map in all three
 * methods.
 */
#include "HushwallAppFeature/Enforcement/UsageAccountant.hpp"

namespace hushwall {

std::shared_ptr<UsageAccountant> UsageAccountant::shared() {
    static const std::shared_ptr<UsageAccountant> accountant = std::make_shared<UsageAccountant>();
    return accountant;
}

bool UsageAccountant::mayCharge(const std::string& document, const void* owner) {
    std::lock_guard lock(mutex_);
    // A single lookup both claims a free document and finds the present owner: the first caller
    // inserts itself, and a second one gets false until the first releases.
    auto [it, inserted] = owners_.try_emplace(document, owner);
    return inserted || it->second == owner;
}

bool UsageAccountant::ownedByAnother(const std::string& document, const void* owner) {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(document);
    return it != owners_.end() && it->second != owner;
}

void UsageAccountant::release(const void* owner) {
    std::lock_guard lock(mutex_);
    for (auto it = owners_.begin(); it != owners_.end();) {
        it = it->second == owner ? owners_.erase(it) : std::next(it);
    }
}

}  // namespace hushwall
