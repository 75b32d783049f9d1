/*
 * Translates enforcement modes to and from their raw text and answers what each one means for a
 * launch and for a running application. Text conversion relies on position in one table, while the
 * meaning of a mode is spelled out in switches, so a new mode has to be added to both and to
 * allCases.
 */
#include "HushwallMacControl/MacEnforcementMode.hpp"

namespace hushwall {

namespace {
// The order must match the Value enum, which is used as the index: switchAway has the value 3 and
// its text is entry 3.
constexpr std::array<std::string_view, 7> kRaw = {
    "shieldOnly", "preventLaunch", "hideApplication", "switchAway", "terminateApplication", "forceTerminate", "suspend",
};
}

std::string_view MacEnforcementMode::rawValue() const { return kRaw[static_cast<size_t>(value_)]; }

std::optional<MacEnforcementMode> MacEnforcementMode::fromRawValue(std::string_view raw) {
    for (size_t i = 0; i < kRaw.size(); ++i) {
        // The reverse of rawValue: the position of the matching text is the enum value, so
        // "suspend" at index 6 becomes suspend.
        if (kRaw[i] == raw) return MacEnforcementMode(static_cast<Value>(i));
    }
    return std::nullopt;
}

bool MacEnforcementMode::preventsLaunch() const {
    switch (value_) {
        case shieldOnly:
        case hideApplication:
        case switchAway:
            return false;
        // Modes that end or suspend a running application forbid its launch too; hiding and
        // switching away do not.
        case preventLaunch:
        case terminateApplication:
        case forceTerminate:
        case suspend:
            return true;
    }
    return false;
}

MacEnforcementMode::RunningAction MacEnforcementMode::runningAction() const {
    switch (value_) {
        // These two differ only in preventsLaunch; neither touches an application that already
        // runs.
        case shieldOnly:
        case preventLaunch:
            return RunningAction::none;
        case hideApplication:
            return RunningAction::hide;
        case switchAway:
            return RunningAction::switchAway;
        case terminateApplication:
            return RunningAction::gracefulTerminate;
        case forceTerminate:
            return RunningAction::forceKill;
        case suspend:
            return RunningAction::suspend;
    }
    // Reached only for a value outside the enumerators, which is then treated as nothing to do.
    return RunningAction::none;
}

const std::array<MacEnforcementMode, 7>& MacEnforcementMode::allCases() {
    static const std::array<MacEnforcementMode, 7> all = {
        shieldOnly, preventLaunch, hideApplication, switchAway, terminateApplication, forceTerminate, suspend,
    };
    return all;
}

std::string_view toString(MacEnforcementMode::RunningAction action) {
    using A = MacEnforcementMode::RunningAction;
    switch (action) {
        case A::none: return "none";
        case A::hide: return "hide";
        case A::switchAway: return "switchAway";
        case A::gracefulTerminate: return "gracefulTerminate";
        case A::forceKill: return "forceKill";
        case A::suspend: return "suspend";
    }
    return "none";
}

}  // namespace hushwall
