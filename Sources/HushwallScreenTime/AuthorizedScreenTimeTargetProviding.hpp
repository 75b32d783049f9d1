#pragma once
// Where the Screen Time adapter learns the authorized targets.
#include <exception>
#include <functional>

#include "HushwallScreenTime/AuthorizedScreenTimeTargets.hpp"

namespace hushwall {

class AuthorizedScreenTimeTargetProviding {
public:
    // Called once: with the targets and nullptr, or with the error (the
    // targets are then ignored).
    using Completion = std::function<void(AuthorizedScreenTimeTargets, std::exception_ptr)>;

    virtual ~AuthorizedScreenTimeTargetProviding() = default;
    virtual void authorizedTargets(Completion completion) = 0;
};

}  // namespace hushwall
