#pragma once
// Where the direct-control adapter learns which targets it may act on.
#include <exception>
#include <functional>
#include <vector>

#include "HushwallMacControl/MacControlledTarget.hpp"

namespace hushwall {

class MacControlledTargetProviding {
public:
    // Called once: with the targets and nullptr, or with the error (the
    // targets are then ignored). Target ids are meant to be distinct.
    using Completion = std::function<void(std::vector<MacControlledTarget>, std::exception_ptr)>;

    virtual ~MacControlledTargetProviding() = default;
    virtual void controlledTargets(Completion completion) = 0;
};

}  // namespace hushwall
