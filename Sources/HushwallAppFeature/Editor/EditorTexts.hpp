#pragma once
// The texts and numbers the editor's views show, computed from the model's
// values. Numbers are written in plain ASCII digits whatever the locale.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/PolicyDecision.hpp"
#include "HushwallCore/UsageState.hpp"
#include "Platform/Foundation/Instant.hpp"

namespace hushwall {

struct EditorTexts {
    static constexpr const char* emptyDetailTitle = "Mac Orbel";
    static constexpr size_t logRowLimit = 30;
    static constexpr int64_t allowedMinutesMin = 1;
    static constexpr int64_t allowedMinutesMax = 480;
    static constexpr int64_t usageMinutesMin = 0;
    static constexpr int64_t usageMinutesMax = 480;

    // "<groupType> · <mode> · <target names joined by ", ">" ("no targets"
    // when the names join to nothing).
    static std::string summary(const BlockGroup& group);
    // The selected group's name, or "Mac Orbel".
    static std::string detailTitle(const std::optional<BlockGroup>& group);

    // The reason, or the shield message when the reason is empty.
    static std::string decisionText(const PolicyDecision& decision);
    // The target ids sorted ascending, joined by ", ".
    static std::string decisionTargets(const PolicyDecision& decision);

    // "<action>: <message>".
    static std::string logLine(const PolicyApplicationLogEntry& entry);
    // How many log rows are shown.
    static size_t logRowCount(size_t entries);
    // Numeric date with hours and minutes in a locale's short form ("" for
    // the user's locale) and a time zone ("" for the user's zone).
    static std::string logDate(Instant date, const std::string& locale = "", const std::string& timeZone = "");

    // Whole minutes used by a group (seconds / 60 truncated toward zero;
    // no entry is 0; out-of-range values saturate, NaN is 0).
    static int64_t usageMinutes(const UsageSnapshot& usage, const std::string& groupID);
    // What a stepper writes when stepped by delta (+1 or -1), kept within
    // [low, high]; none when the step is not possible (the button is off).
    static std::optional<int64_t> stepped(int64_t value, int64_t delta, int64_t low, int64_t high);
    // "Allowed minutes: 15"
    static std::string allowedMinutesLabel(int64_t minutes);
    // "Current usage minutes: 0"
    static std::string usageMinutesLabel(int64_t minutes);
};

}  // namespace hushwall
