#pragma once
// Batch approval of snooze requests against the current groups and usage.
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/SnoozeRequest.hpp"
#include "HushwallCore/UsageState.hpp"
#include "Platform/Foundation/Instant.hpp"

namespace hushwall {

struct SnoozeApprovalResult {
    std::vector<std::string> approvedGroupIDs;     // code-point order
    std::vector<std::string> rejectedGroupIDs;     // code-point order
    std::vector<std::string> unmatchedRequestIDs;  // request order, repeats kept

    friend bool operator==(const SnoozeApprovalResult&, const SnoozeApprovalResult&) = default;
};

class SnoozeApprovalService {
public:
    SnoozeApprovalService() = delete;

    static constexpr const char* approvedJustification = "Approved from shield";

    struct Outcome {
        UsageSnapshot usage;
        SnoozeApprovalResult result;
    };

    // A group is snoozed once it has as many requests as its confirmations
    // ask (at least one), when snoozing is allowed, it is not custom and no
    // snooze of it is pending, active or cooling down. Pure.
    static Outcome process(const std::vector<SnoozeRequest>& requests, const std::vector<BlockGroup>& groups,
                           const UsageSnapshot& usage, Instant now);

    // The snooze granted to a group at `now` (negative minutes count as 0).
    static SnoozeState makeSnooze(const BlockGroup& group, Instant now);
};

}  // namespace hushwall
