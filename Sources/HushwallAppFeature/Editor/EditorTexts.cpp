/*
 * Joins, formats and clamps model values for display, keeping nothing between calls. The form uses
 * stepped both to enable a stepper button and to compute the value it writes, so the range rules
 * stay in one place.
 */
#include "HushwallAppFeature/Editor/EditorTexts.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

std::string EditorTexts::summary(const BlockGroup& group) {
    // Separators go in by index, so "no targets" appears for an empty list or a single unnamed
    // target, while two unnamed targets still give ", ".
    std::string names;
    for (size_t i = 0; i < group.targets.size(); ++i) {
        if (i > 0) names += ", ";
        names += group.targets[i].displayName;
    }
    std::string out(rawValue(group.groupType));
    out += " \u00B7 ";
    out += rawValue(group.mode);
    out += " \u00B7 ";
    out += names.empty() ? "no targets" : names;
    return out;
}

std::string EditorTexts::detailTitle(const std::optional<BlockGroup>& group) {
    return group ? group->name : std::string(emptyDetailTitle);
}

std::string EditorTexts::decisionText(const PolicyDecision& decision) {
    return decision.reason.empty() ? decision.shieldMessage : decision.reason;
}

std::string EditorTexts::decisionTargets(const PolicyDecision& decision) {
    // Sorting a copy leaves the decision untouched and makes the text independent of the
    // container's own order.
    std::vector<std::string> ids(decision.targetIDs.begin(), decision.targetIDs.end());
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += ids[i];
    }
    return out;
}

std::string EditorTexts::logLine(const PolicyApplicationLogEntry& entry) {
    return std::string(rawValue(entry.action)) + ": " + entry.message;
}

size_t EditorTexts::logRowCount(size_t entries) { return std::min(entries, logRowLimit); }

std::string EditorTexts::logDate(Instant date, const std::string& locale, const std::string& timeZone) {
    const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale::createFromName(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort, where));
    if (!format) return formatIso8601(date);
    if (!timeZone.empty()) {
        // The format takes ownership of the new zone, so it is not freed here.
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    }
    icu::UnicodeString text;
    // ICU dates are milliseconds since 1970; an infinite or NaN date is shown as the epoch.
    const double ms = std::isfinite(date.secondsSince1970) ? date.secondsSince1970 * 1000.0 : 0.0;
    format->format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

int64_t EditorTexts::usageMinutes(const UsageSnapshot& usage, const std::string& groupID) {
    const double* seconds = findByText(usage.usageByGroupSeconds, groupID);
    if (!seconds) return 0;
    // Truncated, not rounded: 119 seconds are 1.98 minutes and give 1.
    return json::saturatingInt64(std::trunc(*seconds / 60.0));
}

std::optional<int64_t> EditorTexts::stepped(int64_t value, int64_t delta, int64_t low, int64_t high) {
    // A value outside the range can still step back in: with 600 and a high of 480, +1 gives none,
    // while -1 gives 599, clamped to 480.
    if (delta > 0 && value >= high) return std::nullopt;
    if (delta < 0 && value <= low) return std::nullopt;
    // Saturating: a hand-edited value may sit at the edge of the range.
    const int64_t next = json::saturatingAdd(value, delta);
    return std::clamp(next, low, high);
}

std::string EditorTexts::allowedMinutesLabel(int64_t minutes) {
    return "Allowed minutes: " + std::to_string(minutes);
}

std::string EditorTexts::usageMinutesLabel(int64_t minutes) {
    return "Current usage minutes: " + std::to_string(minutes);
}

}  // namespace hushwall
