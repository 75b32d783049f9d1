#pragma once
// Enforcement modes: what a mode does to a running application and whether
// it forbids a launch.
#include <array>
#include <optional>
#include <string_view>

namespace hushwall {

class MacEnforcementMode {
public:
    enum Value {
        shieldOnly,
        preventLaunch,
        hideApplication,
        switchAway,
        terminateApplication,
        forceTerminate,
        suspend,
    };

    // What is done to a running application; never written to a file.
    enum class RunningAction { none, hide, switchAway, gracefulTerminate, forceKill, suspend };

    constexpr MacEnforcementMode(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    constexpr Value value() const { return value_; }

    // The raw text: "shieldOnly", "preventLaunch", ...
    std::string_view rawValue() const;
    // Exactly one of the seven raw texts (case-sensitive), else absent.
    static std::optional<MacEnforcementMode> fromRawValue(std::string_view raw);

    bool preventsLaunch() const;
    RunningAction runningAction() const;

    // The seven modes in declaration order.
    static const std::array<MacEnforcementMode, 7>& allCases();

private:
    Value value_;
};

std::string_view toString(MacEnforcementMode::RunningAction action);

}  // namespace hushwall
