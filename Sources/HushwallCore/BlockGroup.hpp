#pragma once
// The block group: what is blocked, how, when, and how it may be snoozed or
// frozen. Plain values; nothing is validated here.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallCore/ModelCoding.hpp"
#include "HushwallCore/Schedule.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace hushwall {

enum class BlockGroupType { site, youtube, tiktok, facebook, instagram, twitch, reddit, discord, twitter, custom, app, category };

// `afterMinutes` is stored as "after-minutes".
enum class BlockingMode { instant, afterMinutes, timer };

enum class FreezeMode { none, normal, strict, parental };

// The timed modes (afterMinutes, timer) block once the budget is used up.
bool isTimed(BlockingMode mode);

struct BlockTarget {
    enum class Kind { application, category, webDomain, urlPattern, legacyPlatform };

    std::string id;
    Kind kind = Kind::application;
    std::string displayName;
    std::string normalizedValue;
    std::set<std::string> tags;

    friend bool operator==(const BlockTarget& a, const BlockTarget& b);
};

struct BlockGroup {
    std::string id;
    BlockGroupType groupType = BlockGroupType::site;
    std::string name;
    bool enabled = true;
    BlockingMode mode = BlockingMode::instant;
    int64_t allowedMinutes = 0;
    int64_t resetIntervalHours = 0;
    bool allowSnooze = false;
    int64_t snoozeMinutes = 0;
    int64_t snoozeActivationDelayMinutes = 0;
    int64_t snoozeCooldownMinutes = 0;
    int64_t snoozeConfirmations = 0;
    std::set<Weekday> activeDays;
    std::vector<TimeWindow> timeWindows;
    FreezeMode freezeMode = FreezeMode::none;
    int64_t strictFreezeHours = 0;
    std::optional<Instant> frozenAt;
    std::optional<std::string> parentalPasswordHash;
    std::optional<std::string> parentalPasswordSalt;
    std::string fallbackMessage;
    std::string customRuleSource;
    std::vector<BlockTarget> targets;
    std::vector<std::string> unsupportedLegacyFeatures;

    // Whether the group is in force at an instant: a custom group follows only
    // `enabled`; others need the weekday and, when there are windows, one window.
    bool isActive(Instant at, const Calendar& calendar) const;

    friend bool operator==(const BlockGroup& a, const BlockGroup& b);
};

std::string_view rawValue(BlockGroupType type);
std::string_view rawValue(BlockTarget::Kind kind);
std::string_view rawValue(BlockingMode mode);
std::string_view rawValue(FreezeMode mode);
template <>
std::optional<BlockGroupType> fromRawValue<BlockGroupType>(std::string_view text);
template <>
std::optional<BlockTarget::Kind> fromRawValue<BlockTarget::Kind>(std::string_view text);
template <>
std::optional<BlockingMode> fromRawValue<BlockingMode>(std::string_view text);
template <>
std::optional<FreezeMode> fromRawValue<FreezeMode>(std::string_view text);
// The twelve group types in declaration order.
template <>
std::span<const BlockGroupType> allCases<BlockGroupType>();

// ---- JSON forms ----
// Keys are the field names; optional fields are left out when absent.
// Decoding throws json::DecodingError for a missing or null required key, a
// wrong kind, an unknown raw text or a failing nested record.
json::Json encode(const BlockTarget& target);
BlockTarget decodeBlockTarget(const json::Json& value);
json::Json encode(const std::vector<BlockTarget>& targets);
std::vector<BlockTarget> decodeBlockTargets(const json::Json& value);

json::Json encode(const BlockGroup& group, InstantCoding coding = InstantCoding::iso8601);
BlockGroup decodeBlockGroup(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);
json::Json encode(const std::vector<BlockGroup>& groups, InstantCoding coding = InstantCoding::iso8601);
// One failing group fails the whole list.
std::vector<BlockGroup> decodeBlockGroups(const json::Json& value, InstantCoding coding = InstantCoding::iso8601);

}  // namespace hushwall
