#pragma once
// Block targets for tests.
#include <string>

#include "HushwallCore/BlockGroup.hpp"

namespace hushwall::test {

// A target whose display name and normalized value are its id.
inline BlockTarget blockTarget(const std::string& id, BlockTarget::Kind kind = BlockTarget::Kind::application) {
    BlockTarget target;
    target.id = id;
    target.kind = kind;
    target.displayName = id;
    target.normalizedValue = id;
    return target;
}

}  // namespace hushwall::test
