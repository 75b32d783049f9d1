/*
 * Gives block groups and their targets their stored names, equality and JSON form. One table per
 * enumeration serves both directions, rawValue for writing and fromRawValue for reading. Groups
 * are encoded and decoded field by field, with nested targets, weekdays and time windows handed to
 * their own coders. A field added to a record therefore has to be added to its equality, encoder
 * and decoder together.
 */
#include "HushwallCore/BlockGroup.hpp"

namespace hushwall {

namespace {

// These texts are the stored form. Changing one makes saved groups that use the old text fail to
// decode, and with them the whole list they are in.
constexpr std::array<std::pair<BlockGroupType, std::string_view>, 12> kGroupTypes{{
    {BlockGroupType::site, "site"},
    {BlockGroupType::youtube, "youtube"},
    {BlockGroupType::tiktok, "tiktok"},
    {BlockGroupType::facebook, "facebook"},
    {BlockGroupType::instagram, "instagram"},
    {BlockGroupType::twitch, "twitch"},
    {BlockGroupType::reddit, "reddit"},
    {BlockGroupType::discord, "discord"},
    {BlockGroupType::twitter, "twitter"},
    {BlockGroupType::custom, "custom"},
    {BlockGroupType::app, "app"},
    {BlockGroupType::category, "category"},
}};

// Kept in the order of the enumeration, which allCases promises. A new type needs an entry here
// and in kGroupTypes, with both sizes raised; if the size grows without an entry, the last slot is
// silently filled with `site`, the zero value.
constexpr std::array<BlockGroupType, 12> kAllGroupTypes{
    BlockGroupType::site,    BlockGroupType::youtube, BlockGroupType::tiktok,  BlockGroupType::facebook,
    BlockGroupType::instagram, BlockGroupType::twitch, BlockGroupType::reddit, BlockGroupType::discord,
    BlockGroupType::twitter, BlockGroupType::custom,  BlockGroupType::app,     BlockGroupType::category,
};

constexpr std::array<std::pair<BlockTarget::Kind, std::string_view>, 5> kTargetKinds{{
    {BlockTarget::Kind::application, "application"},
    {BlockTarget::Kind::category, "category"},
    {BlockTarget::Kind::webDomain, "webDomain"},
    {BlockTarget::Kind::urlPattern, "urlPattern"},
    {BlockTarget::Kind::legacyPlatform, "legacyPlatform"},
}};

// The stored text need not match the enumerator's name, as "after-minutes" shows, so it has to
// come from this table.
constexpr std::array<std::pair<BlockingMode, std::string_view>, 3> kModes{{
    {BlockingMode::instant, "instant"},
    {BlockingMode::afterMinutes, "after-minutes"},
    {BlockingMode::timer, "timer"},
}};

constexpr std::array<std::pair<FreezeMode, std::string_view>, 4> kFreezeModes{{
    {FreezeMode::none, "none"},
    {FreezeMode::normal, "normal"},
    {FreezeMode::strict, "strict"},
    {FreezeMode::parental, "parental"},
}};

// Absent and empty are different: no value against "" gives false, while two absent values are
// equal. The presence check comes first, so testing `a` alone is enough before both are
// dereferenced.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::equal(*a, *b);
}

// Compares position by position, so the same elements in another order are unequal. The size check
// first keeps b[i] within range.
template <class T, class Eq>
bool listsEqual(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!eq(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

// Defined by exclusion: a mode added later counts as timed unless it is excluded here too.
bool isTimed(BlockingMode mode) { return mode != BlockingMode::instant; }

std::string_view rawValue(BlockGroupType type) { return detail::rawValueIn(kGroupTypes, type); }
std::string_view rawValue(BlockTarget::Kind kind) { return detail::rawValueIn(kTargetKinds, kind); }
std::string_view rawValue(BlockingMode mode) { return detail::rawValueIn(kModes, mode); }
std::string_view rawValue(FreezeMode mode) { return detail::rawValueIn(kFreezeModes, mode); }

// The four lookups below use the same tables as rawValue, so a text that was written reads back as
// the same enumerator. An unknown text gives an empty optional, and the caller decides whether
// that is an error.
template <>
std::optional<BlockGroupType> fromRawValue<BlockGroupType>(std::string_view text) {
    return detail::lookupRawValue(kGroupTypes, text);
}
template <>
std::optional<BlockTarget::Kind> fromRawValue<BlockTarget::Kind>(std::string_view text) {
    return detail::lookupRawValue(kTargetKinds, text);
}
template <>
std::optional<BlockingMode> fromRawValue<BlockingMode>(std::string_view text) {
    return detail::lookupRawValue(kModes, text);
}
template <>
std::optional<FreezeMode> fromRawValue<FreezeMode>(std::string_view text) {
    return detail::lookupRawValue(kFreezeModes, text);
}
// The span points at a constant array with static storage, so callers may keep it for the life of
// the program.
template <>
std::span<const BlockGroupType> allCases<BlockGroupType>() {
    return kAllGroupTypes;
}

// Texts are compared with text::equal rather than byte by byte, and tags with textSetsEqual for
// the same reason.
bool operator==(const BlockTarget& a, const BlockTarget& b) {
    return text::equal(a.id, b.id) && a.kind == b.kind && text::equal(a.displayName, b.displayName) &&
           text::equal(a.normalizedValue, b.normalizedValue) && textSetsEqual(a.tags, b.tags);
}

// Covers each field of the record, so a field left out here would let two differing groups pass as
// equal. Order counts in the lists: targets [A, B] and [B, A] make unequal groups. The password
// hash and salt go through optionalTextEqual, because a missing one differs from an empty one.
bool operator==(const BlockGroup& a, const BlockGroup& b) {
    auto textEq = [](const std::string& x, const std::string& y) { return text::equal(x, y); };
    auto targetEq = [](const BlockTarget& x, const BlockTarget& y) { return x == y; };
    auto windowEq = [](const TimeWindow& x, const TimeWindow& y) { return x == y; };
    return text::equal(a.id, b.id) && a.groupType == b.groupType && text::equal(a.name, b.name) &&
           a.enabled == b.enabled && a.mode == b.mode && a.allowedMinutes == b.allowedMinutes &&
           a.resetIntervalHours == b.resetIntervalHours && a.allowSnooze == b.allowSnooze &&
           a.snoozeMinutes == b.snoozeMinutes && a.snoozeActivationDelayMinutes == b.snoozeActivationDelayMinutes &&
           a.snoozeCooldownMinutes == b.snoozeCooldownMinutes && a.snoozeConfirmations == b.snoozeConfirmations &&
           a.activeDays == b.activeDays && listsEqual(a.timeWindows, b.timeWindows, windowEq) &&
           a.freezeMode == b.freezeMode && a.strictFreezeHours == b.strictFreezeHours && a.frozenAt == b.frozenAt &&
           optionalTextEqual(a.parentalPasswordHash, b.parentalPasswordHash) &&
           optionalTextEqual(a.parentalPasswordSalt, b.parentalPasswordSalt) &&
           text::equal(a.fallbackMessage, b.fallbackMessage) && text::equal(a.customRuleSource, b.customRuleSource) &&
           listsEqual(a.targets, b.targets, targetEq) &&
           listsEqual(a.unsupportedLegacyFeatures, b.unsupportedLegacyFeatures, textEq);
}

// ---- JSON ----

json::Json encode(const BlockTarget& t) {
    // Each element is a pair that begins with a string, which makes the JSON library build an
    // object instead of an array.
    return json::Json{
        {"id", t.id},
        {"kind", std::string(rawValue(t.kind))},
        {"displayName", t.displayName},
        {"normalizedValue", t.normalizedValue},
        {"tags", encodeTextSet(t.tags)},
    };
}

// A failing field throws, and the partly filled target is discarded, so callers never see an
// incomplete one.
BlockTarget decodeBlockTarget(const json::Json& v) {
    json::expectObject(v, "BlockTarget");
    BlockTarget t;
    t.id = json::requireString(v, "id");
    t.kind = requireEnum<BlockTarget::Kind>(v, "kind");
    t.displayName = json::requireString(v, "displayName");
    t.normalizedValue = json::requireString(v, "normalizedValue");
    t.tags = requireTextSet(v, "tags");
    return t;
}

json::Json encode(const std::vector<BlockTarget>& targets) {
    // Starts as an explicit array so that an empty list is written as [] and not as null, which
    // the decoder's array check would have to deal with.
    json::Json out = json::Json::array();
    for (const auto& t : targets) out.push_back(encode(t));
    return out;
}

// Keeps the array's order, which equality of groups depends on. One bad target throws and fails
// the whole list, and so the group that holds it.
std::vector<BlockTarget> decodeBlockTargets(const json::Json& value) {
    std::vector<BlockTarget> out;
    for (const auto& e : json::asArray(value, "targets")) out.push_back(decodeBlockTarget(e));
    return out;
}

// `coding` affects only frozenAt, the one instant in a group; the time windows are encoded without
// it. The same coding has to be passed when decoding.
json::Json encode(const BlockGroup& g, InstantCoding coding) {
    json::Json o = json::Json::object();
    o["id"] = g.id;
    o["groupType"] = std::string(rawValue(g.groupType));
    o["name"] = g.name;
    o["enabled"] = g.enabled;
    o["mode"] = std::string(rawValue(g.mode));
    o["allowedMinutes"] = g.allowedMinutes;
    o["resetIntervalHours"] = g.resetIntervalHours;
    o["allowSnooze"] = g.allowSnooze;
    o["snoozeMinutes"] = g.snoozeMinutes;
    o["snoozeActivationDelayMinutes"] = g.snoozeActivationDelayMinutes;
    o["snoozeCooldownMinutes"] = g.snoozeCooldownMinutes;
    o["snoozeConfirmations"] = g.snoozeConfirmations;
    o["activeDays"] = encode(g.activeDays);
    o["timeWindows"] = encode(g.timeWindows);
    o["freezeMode"] = std::string(rawValue(g.freezeMode));
    o["strictFreezeHours"] = g.strictFreezeHours;
    // Absent optionals get no key at all, in place of a null. The decoder reads these three keys
    // through its optional readers, so the absence survives a round trip.
    if (g.frozenAt) o["frozenAt"] = encodeInstant(*g.frozenAt, coding);
    if (g.parentalPasswordHash) o["parentalPasswordHash"] = *g.parentalPasswordHash;
    if (g.parentalPasswordSalt) o["parentalPasswordSalt"] = *g.parentalPasswordSalt;
    o["fallbackMessage"] = g.fallbackMessage;
    o["customRuleSource"] = g.customRuleSource;
    o["targets"] = encode(g.targets);
    o["unsupportedLegacyFeatures"] = encodeTextList(g.unsupportedLegacyFeatures);
    return o;
}

// Checks presence and kind only, not sense: a number of minutes that is out of any useful range is
// taken as stored, and judging it is left to the code that uses the group.
BlockGroup decodeBlockGroup(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "BlockGroup");
    BlockGroup g;
    g.id = json::requireString(v, "id");
    g.groupType = requireEnum<BlockGroupType>(v, "groupType");
    g.name = json::requireString(v, "name");
    g.enabled = json::requireBool(v, "enabled");
    g.mode = requireEnum<BlockingMode>(v, "mode");
    g.allowedMinutes = json::requireInt64(v, "allowedMinutes");
    g.resetIntervalHours = json::requireInt64(v, "resetIntervalHours");
    g.allowSnooze = json::requireBool(v, "allowSnooze");
    g.snoozeMinutes = json::requireInt64(v, "snoozeMinutes");
    g.snoozeActivationDelayMinutes = json::requireInt64(v, "snoozeActivationDelayMinutes");
    g.snoozeCooldownMinutes = json::requireInt64(v, "snoozeCooldownMinutes");
    g.snoozeConfirmations = json::requireInt64(v, "snoozeConfirmations");
    // Nested values are fetched with json::require first, so a missing key is reported as such
    // before the nested decoder runs.
    g.activeDays = decodeWeekdays(json::require(v, "activeDays"));
    g.timeWindows = decodeTimeWindows(json::require(v, "timeWindows"));
    g.freezeMode = requireEnum<FreezeMode>(v, "freezeMode");
    g.strictFreezeHours = json::requireInt64(v, "strictFreezeHours");
    // Must be read with the coding used by encode, since the stored value carries no mark here of
    // which one was chosen.
    g.frozenAt = decodeOptionalInstant(v, "frozenAt", coding);
    g.parentalPasswordHash = json::optionalString(v, "parentalPasswordHash");
    g.parentalPasswordSalt = json::optionalString(v, "parentalPasswordSalt");
    g.fallbackMessage = json::requireString(v, "fallbackMessage");
    g.customRuleSource = json::requireString(v, "customRuleSource");
    g.targets = decodeBlockTargets(json::require(v, "targets"));
    g.unsupportedLegacyFeatures = requireTextList(v, "unsupportedLegacyFeatures");
    return g;
}

// Applies one coding to the whole list, so the list can be read back with a single matching
// argument.
json::Json encode(const std::vector<BlockGroup>& groups, InstantCoding coding) {
    json::Json out = json::Json::array();
    for (const auto& g : groups) out.push_back(encode(g, coding));
    return out;
}

// Groups are gathered in a local list that is returned only when each one decoded; an exception
// leaves the caller with no partial list.
std::vector<BlockGroup> decodeBlockGroups(const json::Json& value, InstantCoding coding) {
    std::vector<BlockGroup> out;
    for (const auto& e : json::asArray(value, "groups")) out.push_back(decodeBlockGroup(e, coding));
    return out;
}

}  // namespace hushwall
