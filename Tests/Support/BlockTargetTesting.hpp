#pragma once
// Block targets for tests.
#include <string>
#include <vector>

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

// An instant group of applications, on every day: targets with an id only.
inline BlockGroup instantAppGroup(const std::string& id, const std::vector<std::string>& targetIDs) {
    BlockGroup group;
    group.id = id;
    group.groupType = BlockGroupType::app;
    group.mode = BlockingMode::instant;
    group.activeDays = {allCases<Weekday>().begin(), allCases<Weekday>().end()};
    for (const auto& targetID : targetIDs) {
        BlockTarget target;
        target.id = targetID;
        target.kind = BlockTarget::Kind::application;
        group.targets.push_back(target);
    }
    return group;
}

}  // namespace hushwall::test
