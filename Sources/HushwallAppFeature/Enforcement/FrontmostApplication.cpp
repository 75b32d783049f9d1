/*
 * Decides which block targets the application in front stands for, working from one workspace
 * answer that the constructor filters. A browser keeps only its name, so with no identifier
 * matchingTargetIDs() returns an empty set.
 */
#include "HushwallAppFeature/Enforcement/FrontmostApplication.hpp"

#include <algorithm>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

FrontmostApplication::FrontmostApplication(const std::optional<RunningApplication>& app) {
    if (!app) return;
    if (app->localizedName) name_ = *app->localizedName;
    if (!app->bundleIdentifier || MacProcessTerminator::isBrowserBundleIdentifier(app->bundleIdentifier)) return;
    identifier_ = app->bundleIdentifier;
    for (const std::string& also : app->alsoIdentifiers) {
        // Stored in NFC because isTarget() normalizes the target's id before comparing, so
        // composed and decomposed spellings match.
        if (!MacProcessTerminator::isBrowserBundleIdentifier(also)) alsoIdentifiers_.push_back(text::nfc(also));
    }
}

bool FrontmostApplication::isTarget(const BlockTarget& target, const std::string& id) const {
    if (target.kind != BlockTarget::Kind::application) return false;
    if (target.id == id) return true;
    // The further identifiers belong to this application only. An empty identifier_ never equals
    // `id`, so the search is skipped then too.
    if (identifier_ != id) return false;
    return std::find(alsoIdentifiers_.begin(), alsoIdentifiers_.end(), text::nfc(target.id)) != alsoIdentifiers_.end();
}

bool FrontmostApplication::isIn(const std::set<std::string>& ids, const std::string& id) const {
    if (ids.count(id)) return true;
    if (identifier_ != id) return false;
    return std::any_of(alsoIdentifiers_.begin(), alsoIdentifiers_.end(),
                       [&](const std::string& also) { return ids.count(also) > 0; });
}

std::set<std::string> FrontmostApplication::matchingTargetIDs(const std::vector<BlockGroup>& groups) const {
    std::set<std::string> ids;
    if (!identifier_) return ids;
    for (const BlockGroup& group : groups) {
        for (const BlockTarget& target : group.targets) {
            // Collects the target's own id, which may be a further identifier rather than
            // *identifier_. Targets repeated across groups collapse in the set.
            if (isTarget(target, *identifier_)) ids.insert(target.id);
        }
    }
    return ids;
}

}  // namespace hushwall
