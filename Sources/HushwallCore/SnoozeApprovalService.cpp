#include "HushwallCore/SnoozeApprovalService.hpp"

#include <algorithm>
#include <map>

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {
namespace {

int64_t secondsOfMinutes(int64_t minutes) { return json::saturatingMultiply(std::max<int64_t>(minutes, 0), 60); }

}  // namespace

SnoozeState SnoozeApprovalService::makeSnooze(const BlockGroup& group, Instant now) {
    const int64_t delay = secondsOfMinutes(group.snoozeActivationDelayMinutes);
    const int64_t length = secondsOfMinutes(group.snoozeMinutes);
    const int64_t cooldown = secondsOfMinutes(group.snoozeCooldownMinutes);
    const Instant start = now + static_cast<double>(delay);
    const Instant end = start + static_cast<double>(length);
    SnoozeState s;
    if (delay != 0) s.startsAt = start;
    s.until = end;
    if (cooldown != 0) s.cooldownUntil = end + static_cast<double>(cooldown);
    s.justification = approvedJustification;
    return s;
}

SnoozeApprovalService::Outcome SnoozeApprovalService::process(const std::vector<SnoozeRequest>& requests,
                                                              const std::vector<BlockGroup>& groups,
                                                              const UsageSnapshot& usage, Instant now) {
    std::map<std::string, const BlockGroup*> byID;
    for (const auto& g : groups) byID.emplace(text::nfc(g.id), &g);  // the first of equal ids wins

    Outcome out{usage, {}};
    std::map<std::string, int64_t> counts;
    for (const auto& r : requests) {
        if (r.groupID) {
            ++counts[text::nfc(*r.groupID)];
        } else {
            out.result.unmatchedRequestIDs.push_back(r.id);
        }
    }

    for (const auto& [groupID, count] : counts) {
        auto it = byID.find(groupID);
        const BlockGroup* g = it == byID.end() ? nullptr : it->second;
        bool approve = g != nullptr && g->allowSnooze && g->groupType != BlockGroupType::custom &&
                       count >= std::max<int64_t>(g->snoozeConfirmations, 1);
        if (approve) {
            if (auto s = out.usage.snoozesByGroup.find(groupID); s != out.usage.snoozesByGroup.end()) {
                approve = s->second.phase(now) == SnoozePhase::none;
            }
        }
        if (!approve) {
            out.result.rejectedGroupIDs.push_back(groupID);
            continue;
        }
        out.usage.snoozesByGroup[groupID] = makeSnooze(*g, now);
        out.usage.totalSnoozedSecondsByGroup[groupID] += static_cast<double>(secondsOfMinutes(g->snoozeMinutes));
        out.result.approvedGroupIDs.push_back(groupID);
    }
    // std::map already walks UTF-8 byte order, which is code-point order.
    return out;
}

}  // namespace hushwall
