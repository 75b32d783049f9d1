/*
 * Keeps the newest rule log lines in memory, prints each as it comes, and calls the handler after
 * every change.
 */
#include "HushwallAppFeature/Enforcement/RuleLog.hpp"

#include <algorithm>

#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace hushwall {

void RuleLog::append(const std::string& level, const std::string& group, const std::string& message) {
    RuleLogEntry entry{makeUuidString(), clock_.now(), level, group, message};
    Log::line(entry.printedLine());
    entries_.push_back(std::move(entry));
    // With a limit of 200, the 201st line pushes out the single oldest one.
    if (entries_.size() > kLimit) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kLimit));
    }
    notify();
}

void RuleLog::removeIf(const std::function<bool(const RuleLogEntry&)>& pick) {
    if (std::erase_if(entries_, pick) != 0) notify();
}

std::optional<std::string> RuleLog::drainJSON() {
    if (entries_.empty()) return std::nullopt;
    // The lines are taken out before the handler runs, so it finds an empty log and anything it
    // appends waits for the next drain.
    std::vector<RuleLogEntry> taken = std::move(entries_);
    entries_.clear();
    notify();
    return RuleLogEntry::encodeForPage(taken);
}

void RuleLog::notify() const {
    if (changed_) changed_();
}

}  // namespace hushwall
