#include "HushwallCore/UsageState.hpp"

namespace hushwall {

namespace {

constexpr std::array<std::pair<SnoozePhase, std::string_view>, 4> kPhases{{
    {SnoozePhase::none, "none"},
    {SnoozePhase::pending, "pending"},
    {SnoozePhase::active, "active"},
    {SnoozePhase::cooldown, "cooldown"},
}};

constexpr std::array<std::pair<RuntimePlatform, std::string_view>, 3> kPlatforms{{
    {RuntimePlatform::iOS, "iOS"},
    {RuntimePlatform::iPadOS, "iPadOS"},
    {RuntimePlatform::macOS, "macOS"},
}};

}  // namespace

std::string_view rawValue(SnoozePhase phase) { return detail::rawValueIn(kPhases, phase); }
std::string_view rawValue(RuntimePlatform platform) { return detail::rawValueIn(kPlatforms, platform); }

template <>
std::optional<SnoozePhase> fromRawValue<SnoozePhase>(std::string_view text) {
    return detail::lookupRawValue(kPhases, text);
}
template <>
std::optional<RuntimePlatform> fromRawValue<RuntimePlatform>(std::string_view text) {
    return detail::lookupRawValue(kPlatforms, text);
}

SnoozePhase SnoozeState::phase(Instant at) const {
    if (startsAt && at < *startsAt) return SnoozePhase::pending;
    if (until && at < *until) return SnoozePhase::active;
    if (cooldownUntil && at < *cooldownUntil) return SnoozePhase::cooldown;
    return SnoozePhase::none;
}

bool operator==(const SnoozeState& a, const SnoozeState& b) {
    return a.startsAt == b.startsAt && a.until == b.until && a.cooldownUntil == b.cooldownUntil &&
           text::equal(a.justification, b.justification);
}

bool operator==(const ActivityContext& a, const ActivityContext& b) {
    return a.now == b.now && a.target == b.target && textSetsEqual(a.activeTargetIDs, b.activeTargetIDs) &&
           a.usageByTargetSeconds == b.usageByTargetSeconds && a.platform == b.platform;
}

// ---- JSON ----

json::Json encode(SnoozePhase phase) { return std::string(rawValue(phase)); }
json::Json encode(RuntimePlatform platform) { return std::string(rawValue(platform)); }

json::Json encode(const SnoozeState& s, InstantCoding coding) {
    json::Json o = json::Json::object();
    if (s.startsAt) o["startsAt"] = encodeInstant(*s.startsAt, coding);
    if (s.until) o["until"] = encodeInstant(*s.until, coding);
    if (s.cooldownUntil) o["cooldownUntil"] = encodeInstant(*s.cooldownUntil, coding);
    o["justification"] = s.justification;
    return o;
}

SnoozeState decodeSnoozeState(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "SnoozeState");
    SnoozeState s;
    s.startsAt = decodeOptionalInstant(v, "startsAt", coding);
    s.until = decodeOptionalInstant(v, "until", coding);
    s.cooldownUntil = decodeOptionalInstant(v, "cooldownUntil", coding);
    s.justification = json::requireString(v, "justification");
    return s;
}

json::Json encode(const UsageSnapshot& u, InstantCoding coding) {
    json::Json resets = json::Json::object();
    for (const auto& [k, instant] : u.resetAtByGroup) resets[k] = encodeInstant(instant, coding);
    json::Json snoozes = json::Json::object();
    for (const auto& [k, s] : u.snoozesByGroup) snoozes[k] = encode(s, coding);
    return json::Json{
        {"usageByGroupSeconds", encodeNumberMap(u.usageByGroupSeconds)},
        {"resetAtByGroup", resets},
        {"snoozesByGroup", snoozes},
        {"totalSnoozedSecondsByGroup", encodeNumberMap(u.totalSnoozedSecondsByGroup)},
    };
}

UsageSnapshot decodeUsageSnapshot(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "UsageSnapshot");
    UsageSnapshot u;
    u.usageByGroupSeconds = requireNumberMap(v, "usageByGroupSeconds");
    const json::Json& resets = json::requireObject(v, "resetAtByGroup");
    for (auto it = resets.begin(); it != resets.end(); ++it) {
        u.resetAtByGroup[text::nfc(it.key())] = decodeInstant(it.value(), coding, "resetAtByGroup");
    }
    const json::Json& snoozes = json::requireObject(v, "snoozesByGroup");
    for (auto it = snoozes.begin(); it != snoozes.end(); ++it) {
        u.snoozesByGroup[text::nfc(it.key())] = decodeSnoozeState(it.value(), coding);
    }
    u.totalSnoozedSecondsByGroup = requireNumberMap(v, "totalSnoozedSecondsByGroup");
    return u;
}

json::Json encode(const ActivityContext& c, InstantCoding coding) {
    json::Json o = json::Json::object();
    o["now"] = encodeInstant(c.now, coding);
    if (c.target) o["target"] = encode(*c.target);
    o["activeTargetIDs"] = encodeTextSet(c.activeTargetIDs);
    o["usageByTargetSeconds"] = encodeNumberMap(c.usageByTargetSeconds);
    o["platform"] = encode(c.platform);
    return o;
}

ActivityContext decodeActivityContext(const json::Json& v, InstantCoding coding) {
    json::expectObject(v, "ActivityContext");
    ActivityContext c;
    c.now = decodeInstant(json::require(v, "now"), coding, "now");
    if (const json::Json* t = json::optionalMember(v, "target")) c.target = decodeBlockTarget(*t);
    c.activeTargetIDs = requireTextSet(v, "activeTargetIDs");
    c.usageByTargetSeconds = requireNumberMap(v, "usageByTargetSeconds");
    c.platform = requireEnum<RuntimePlatform>(v, "platform");
    return c;
}

}  // namespace hushwall
