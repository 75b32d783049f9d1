#pragma once
// The frontmost application as one tick of the loop sees it: its
// identifier (none for a browser, or when nothing is in front), the
// further identifiers the workspace gave it, and its name.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

class FrontmostApplication {
public:
    FrontmostApplication() = default;
    // The workspace's answer; a browser in front counts as no application.
    explicit FrontmostApplication(const std::optional<RunningApplication>& app);

    const std::optional<std::string>& identifier() const { return identifier_; }
    // The localized name (a browser's too); empty when there is none.
    const std::string& name() const { return name_; }

    // The target is the application `id`: its id is `id`, or, when `id` is
    // this application, one of this application's further identifiers.
    bool isTarget(const BlockTarget& target, const std::string& id) const;
    // `id`, or when it is this application one of its further identifiers,
    // is in the set.
    bool isIn(const std::set<std::string>& ids, const std::string& id) const;
    // The ids of the application targets, of every group, that are this
    // application.
    std::set<std::string> matchingTargetIDs(const std::vector<BlockGroup>& groups) const;

private:
    std::optional<std::string> identifier_;
    std::vector<std::string> alsoIdentifiers_;  // in NFC, no browser among them
    std::string name_;
};

}  // namespace hushwall
