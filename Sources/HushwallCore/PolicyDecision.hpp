#pragma once
// The vocabulary of enforcement: decisions, status texts, countdown rows,
// the result of an evaluation, and the interface of a platform adapter.
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallCore/ModelCoding.hpp"
#include "HushwallCore/PlatformCapabilities.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

enum class PolicyAction { allow, shield, unshield, showStatus, requestSnooze, log, quarantine };

std::string_view rawValue(PolicyAction action);
template <>
std::optional<PolicyAction> fromRawValue<PolicyAction>(std::string_view text);

struct OverlayStatus {
    std::string title;
    std::string message;
    std::optional<std::string> timerGroupID;
    std::optional<Instant> expiresAt;

    friend bool operator==(const OverlayStatus& a, const OverlayStatus& b);
};

struct PolicyDecision {
    PolicyAction action = PolicyAction::allow;
    std::optional<std::string> groupID;
    std::set<std::string> targetIDs;
    std::string reason;
    std::string shieldMessage;
    std::optional<OverlayStatus> overlayStatus;
    // Keys read by consumers: "macEnforcement" (shield), "level", "surface" (log).
    std::map<std::string, std::string> metadata;

    friend bool operator==(const PolicyDecision& a, const PolicyDecision& b);
};

// One countdown row.
struct TimerDisplayItem {
    std::string groupID;
    std::string name;
    double remainingSeconds = 0;

    TimerDisplayItem() = default;
    // Stores a negative or NaN remainingSeconds as 0.
    TimerDisplayItem(std::string groupID, std::string name, double remainingSeconds);
    // Keeps the number as given (used when reading JSON).
    static TimerDisplayItem unclamped(std::string groupID, std::string name, double remainingSeconds);

    friend bool operator==(const TimerDisplayItem& a, const TimerDisplayItem& b);
};

struct EvaluationResult {
    std::vector<PolicyDecision> decisions;
    std::vector<TimerDisplayItem> visibleTimerItems;

    friend bool operator==(const EvaluationResult& a, const EvaluationResult& b) = default;
};

struct PolicyApplicationLogEntry {
    Instant date;
    PolicyAction action = PolicyAction::allow;
    std::optional<std::string> groupID;
    std::string message;

    friend bool operator==(const PolicyApplicationLogEntry& a, const PolicyApplicationLogEntry& b);
};

class PolicyApplicationError : public std::exception {
public:
    enum class Kind { unauthorizedTarget, unsupportedAction, missingPermission };

    static PolicyApplicationError unauthorizedTarget(std::string targetID);
    static PolicyApplicationError unsupportedAction(PolicyAction action);
    static PolicyApplicationError missingPermission(std::string permission);

    Kind kind;
    // The target id (unauthorizedTarget) or the permission name (missingPermission).
    std::string text;
    // The action of unsupportedAction.
    PolicyAction action = PolicyAction::allow;

    const char* what() const noexcept override;
    friend bool operator==(const PolicyApplicationError& a, const PolicyApplicationError& b);

private:
    PolicyApplicationError(Kind kind, std::string text, PolicyAction action);
    std::string what_;
};

// A platform enforcement adapter.
class PolicyApplying {
public:
    // Called once with nullptr on success, or with the adapter's error.
    using Completion = std::function<void(std::exception_ptr)>;

    virtual ~PolicyApplying() = default;
    // Available without waiting.
    virtual const PlatformCapabilities& capabilities() const = 0;
    // Applies the decisions asynchronously.
    virtual void apply(std::vector<PolicyDecision> decisions, Completion completion) = 0;
};

// ---- JSON forms (decoding throws json::DecodingError) ----
json::Json encode(PolicyAction action);

json::Json encode(const OverlayStatus& status, InstantCoding coding = InstantCoding::iso8601);
OverlayStatus decodeOverlayStatus(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

json::Json encode(const PolicyDecision& decision, InstantCoding coding = InstantCoding::iso8601);
PolicyDecision decodePolicyDecision(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);
json::Json encode(const std::vector<PolicyDecision>& decisions, InstantCoding coding = InstantCoding::iso8601);
// One failing decision fails the whole list.
std::vector<PolicyDecision> decodePolicyDecisions(const json::Json& value,
                                                  InstantCoding coding = InstantCoding::iso8601);

json::Json encode(const TimerDisplayItem& item);
TimerDisplayItem decodeTimerDisplayItem(const json::Json& value);  // remainingSeconds kept as read

json::Json encode(const EvaluationResult& result, InstantCoding coding = InstantCoding::iso8601);
EvaluationResult decodeEvaluationResult(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

json::Json encode(const PolicyApplicationLogEntry& entry, InstantCoding coding = InstantCoding::iso8601);
PolicyApplicationLogEntry decodePolicyApplicationLogEntry(const json::Json& value,
                                                          InstantCoding coding = InstantCoding::iso8601);

}  // namespace hushwall
