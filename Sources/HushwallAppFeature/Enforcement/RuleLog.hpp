#pragma once
// The rule log: the lines in which the loop, the rules and their intents
// report what happened. Each line is printed as it is added; the newest
// kLimit are kept until the page drains them. A handler hears of every
// change.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HushwallAppFeature/Enforcement/RuleLogEntry.hpp"
#include "Platform/Foundation/Clock.hpp"

namespace hushwall {

class RuleLog {
public:
    static constexpr std::size_t kLimit = 200;
    // The log group of lines about the application as a whole.
    static constexpr const char* kSystemGroup = "system";

    explicit RuleLog(const Clock& clock) : clock_(clock) {}

    void append(const std::string& level, const std::string& group, const std::string& message);
    // Removes the lines `pick` chooses; the others keep their order.
    void removeIf(const std::function<bool(const RuleLogEntry&)>& pick);
    // The log as the page's JSON, emptying it; none when it is empty.
    std::optional<std::string> drainJSON();

    const std::vector<RuleLogEntry>& entries() const { return entries_; }
    void setChangedHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
    void notify() const;

    const Clock& clock_;
    std::vector<RuleLogEntry> entries_;
    std::function<void()> changed_;
};

}  // namespace hushwall
