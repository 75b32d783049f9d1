/*
 * Walks the groups and drops those that are inactive, snoozed or, unless custom, untouched by the
 * context. Each group left yields exactly one decision: a shield if its mode is untimed or its
 * budget is spent, otherwise a status with the minutes left. Timed groups also add a countdown
 * row.
 */
#include "HushwallCore/PolicyEvaluator.hpp"

#include <charconv>
#include <cmath>

namespace hushwall {

namespace {

// A whole double in plain decimal digits, independent of the locale.
std::string wholeNumberText(double value) {
    // Room for the largest double, which has 309 digits before the point, and a sign; precision 0
    // adds no fraction.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

}  // namespace

PolicyDecision PolicyEvaluator::shieldDecision(const BlockGroup& group, const std::set<std::string>& targetIDs) {
    std::string message = group.fallbackMessage.empty() ? group.name + " is blocked." : group.fallbackMessage;
    PolicyDecision d;
    d.action = PolicyAction::shield;
    d.groupID = group.id;
    d.targetIDs = targetIDs;
    d.reason = message;
    d.shieldMessage = message;
    d.overlayStatus = OverlayStatus{group.name, message, group.id, std::nullopt};
    return d;
}

std::set<std::string> PolicyEvaluator::matchingTargetIDs(const BlockGroup& group, const ActivityContext& context) {
    std::set<std::string> ids;
    for (const auto& t : group.targets) ids.insert(text::nfc(t.id));
    if (ids.empty()) return {};
    // The context's own target takes precedence: if the group has it, it is returned alone and the
    // active ids are not looked at. With group ids {a, b}, target c and active ids {b, d}, the
    // result is {b}. Ids come back in NFC form.
    if (context.target) {
        std::string contextID = text::nfc(context.target->id);
        if (ids.contains(contextID)) return {contextID};
    }
    std::set<std::string> result;
    for (const auto& active : context.activeTargetIDs) {
        std::string key = text::nfc(active);
        if (ids.contains(key)) result.insert(key);
    }
    return result;
}

EvaluationResult PolicyEvaluator::evaluate(const std::vector<BlockGroup>& groups, const UsageSnapshot& usage,
                                           const ActivityContext& context, const Calendar& calendar) const {
    EvaluationResult result;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        const BlockGroup& group = *it;
        if (!group.isActive(context.now, calendar)) continue;
        if (const SnoozeState* snooze = findByText(usage.snoozesByGroup, group.id)) {
            if (snooze->phase(context.now) == SnoozePhase::active) continue;
        }
        std::set<std::string> matching = matchingTargetIDs(group, context);
        // A custom group goes on without a match, so its decision may carry an empty targetIDs.
        if (matching.empty() && group.groupType != BlockGroupType::custom) continue;
        if (!isTimed(group.mode)) {
            result.decisions.push_back(shieldDecision(group, matching));
            continue;
        }
        // Saturates instead of overflowing for budgets beyond 64 bits of seconds.
        int64_t budget = json::saturatingMultiply(std::max<int64_t>(group.allowedMinutes, 0), 60);
        const double* usedEntry = findByText(usage.usageByGroupSeconds, group.id);
        double used = usedEntry ? *usedEntry : 0.0;
        double remaining = static_cast<double>(budget) - used;
        // The negated test also turns NaN into 0. A 30 minute budget is 1800 seconds: 1900 used
        // gives -100, stored as 0 and shielded below, while 1750 used leaves 50.
        if (!(remaining >= 0)) remaining = 0;
        // Added before the budget check, so a spent group still shows a row at 0.
        result.visibleTimerItems.emplace_back(group.id, group.name, remaining);
        if (!(remaining > 0)) {
            result.decisions.push_back(shieldDecision(group, matching));
            continue;
        }
        // Rounds up, so 50 seconds reads as 1 minute and 61 as 2; 0 cannot appear here because
        // remaining is above 0.
        std::string message = group.name + ": " + wholeNumberText(std::ceil(remaining / 60.0)) + " minutes remaining.";
        PolicyDecision d;
        d.action = PolicyAction::showStatus;
        d.groupID = group.id;
        d.targetIDs = std::move(matching);
        d.reason = message;
        d.overlayStatus = OverlayStatus{group.name, message, group.id, std::nullopt};
        result.decisions.push_back(std::move(d));
    }
    return result;
}

}  // namespace hushwall
