#pragma once
// Decisions and error checks for tests of policy adapters.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <set>
#include <string>

#include "HushwallCore/PolicyDecision.hpp"

namespace hushwall::test {

// What a fake target provider answers with when told to fail.
struct ProviderFailure : std::exception {};

// A decision on the ids, with a status of that title (message "m") when given.
inline PolicyDecision decision(PolicyAction action, std::set<std::string> ids,
                               std::optional<std::string> statusTitle = {}) {
    PolicyDecision d;
    d.action = action;
    d.targetIDs = std::move(ids);
    if (statusTitle) d.overlayStatus = OverlayStatus{*statusTitle, "m", std::nullopt, std::nullopt};
    return d;
}

// The error is a PolicyApplicationError equal to expected.
inline void expectPolicyApplicationError(std::exception_ptr error, const PolicyApplicationError& expected) {
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const PolicyApplicationError& e) {
        EXPECT_EQ(e, expected);
    } catch (...) {
        ADD_FAILURE() << "not a PolicyApplicationError";
    }
}

}  // namespace hushwall::test
