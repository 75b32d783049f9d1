/*
 * Checks how a snooze's three optional instants map to a phase, and how usage and activity values
 * travel to and from JSON. The decoders are strict: a missing required key, a wrong value type or
 * an unknown raw text throws DecodingError, and one bad nested entry fails the whole value.
 * Optional fields may be null. Encoding and then decoding must give back an equal value, which is
 * why most tests end in a round trip.
 */
#include <gtest/gtest.h>

#include "HushwallCore/UsageState.hpp"

using namespace hushwall;
using json::Json;

namespace {

// Seconds since 1970 of 2024-01-01 hh:mm:ss UTC.
Instant at(int h, int m, int s = 0) {
    return Instant::fromSeconds(static_cast<double>(daysFromCivil(2024, 1, 1)) * 86400 + h * 3600 + m * 60 + s);
}

}  // namespace

TEST(SnoozeState, PhaseAtAnInstant) {
    // The reference snooze runs from 10:00 to 10:30 and cools down until 11:00.
    const SnoozeState full{at(10, 0), at(10, 30), at(11, 0), ""};
    struct Case {
        const char* name;
        SnoozeState snooze;
        Instant when;
        SnoozePhase expected;
    };
    // The rows fix an order of checks. A start still ahead means pending, even if the end is
    // already past; then an end ahead means active; then a cooldown end ahead means cooldown;
    // otherwise none. Each instant belongs to the phase that follows it, so 10:30:00 is already
    // cooldown and 11:00:00 is none. A missing start counts as already started.
    const Case cases[] = {
        {"no instants", SnoozeState{}, at(10, 0), SnoozePhase::none},
        {"before start", full, at(9, 59, 59), SnoozePhase::pending},
        {"at start", full, at(10, 0), SnoozePhase::active},
        {"just before until", full, at(10, 29, 59), SnoozePhase::active},
        {"at until", full, at(10, 30), SnoozePhase::cooldown},
        {"at cooldown end", full, at(11, 0), SnoozePhase::none},
        {"only cooldown, before", SnoozeState{{}, {}, at(11, 0), ""}, at(10, 0), SnoozePhase::cooldown},
        {"only cooldown, after", SnoozeState{{}, {}, at(11, 0), ""}, at(11, 0), SnoozePhase::none},
        {"start ahead, until past", SnoozeState{at(12, 0), at(9, 0), {}, ""}, at(10, 0), SnoozePhase::pending},
        {"start reached, until past", SnoozeState{at(12, 0), at(9, 0), at(13, 0), ""}, at(12, 0), SnoozePhase::cooldown},
        {"no until, start past, cooldown ahead", SnoozeState{at(9, 0), {}, at(11, 0), ""}, at(10, 0),
         SnoozePhase::cooldown},
        {"no start", SnoozeState{{}, at(10, 30), {}, ""}, at(10, 0), SnoozePhase::active},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.snooze.phase(c.when), c.expected) << c.name;
    }
}

TEST(SnoozeState, JsonForm) {
    // The justification is the one key that must be present, though it may be empty. The three
    // instants can all be left out.
    SnoozeState s = decodeSnoozeState(Json::parse(R"({"justification":""})"));
    EXPECT_EQ(s.phase(at(0, 0)), SnoozePhase::none);
    EXPECT_THROW(decodeSnoozeState(Json::parse(R"({"until":"2024-01-01T10:00:00Z"})")), json::DecodingError);
    SnoozeState full{at(10, 0), at(10, 30), std::nullopt, "homework"};
    Json j = encode(full);
    // The unset cooldown is omitted from the output and not written as null.
    EXPECT_EQ(j, Json::parse(R"({"startsAt":"2024-01-01T10:00:00Z","until":"2024-01-01T10:30:00Z","justification":"homework"})"));
    EXPECT_EQ(decodeSnoozeState(j), full);
    // An explicit null must decode the same as an absent key.
    j["cooldownUntil"] = nullptr;
    EXPECT_EQ(decodeSnoozeState(j), full);
}

TEST(UsageSnapshot, AllFourMapsRequired) {
    const Json empty = Json::parse(
        R"({"usageByGroupSeconds":{},"resetAtByGroup":{},"snoozesByGroup":{},"totalSnoozedSecondsByGroup":{}})");
    EXPECT_EQ(decodeUsageSnapshot(empty), UsageSnapshot{});
    // Each pass starts from a full copy and removes one key, so a failure can only come from that
    // key.
    for (const char* key : {"usageByGroupSeconds", "resetAtByGroup", "snoozesByGroup", "totalSnoozedSecondsByGroup"}) {
        Json missing = empty;
        missing.erase(key);
        EXPECT_THROW(decodeUsageSnapshot(missing), json::DecodingError) << key;
    }
    UsageSnapshot u;
    u.usageByGroupSeconds = {{"g", 12.5}};
    u.resetAtByGroup = {{"g", at(0, 0)}};
    u.snoozesByGroup = {{"g", SnoozeState{{}, at(1, 0), {}, "x"}}};
    u.totalSnoozedSecondsByGroup = {{"g", 600}};
    // Going through text, and not just the Json value, also covers the canonical writer and the
    // parser.
    EXPECT_EQ(decodeUsageSnapshot(Json::parse(json::encodeCanonical(encode(u)))), u);

    // Removing a key two levels down shows that a broken snooze is not skipped but fails the
    // snapshot.
    Json badSnooze = encode(u);
    badSnooze["snoozesByGroup"]["g"].erase("justification");
    EXPECT_THROW(decodeUsageSnapshot(badSnooze), json::DecodingError);
    Json badSeconds = encode(u);
    // A number given as a string is refused, not converted.
    badSeconds["usageByGroupSeconds"]["g"] = "12";
    EXPECT_THROW(decodeUsageSnapshot(badSeconds), json::DecodingError);
}

TEST(ActivityContext, JsonForm) {
    // The shared fields have no braces, so each case can append its own ending. The repeated "a"
    // collapses to one because active targets are held as a set.
    const std::string base = R"("now":"2024-01-01T10:00:00Z","activeTargetIDs":["a","a"],"usageByTargetSeconds":{})";
    ActivityContext c = decodeActivityContext(Json::parse("{" + base + R"(,"platform":"macOS","target":null})"));
    EXPECT_FALSE(c.target);
    EXPECT_EQ(c.activeTargetIDs, std::set<std::string>{"a"});
    EXPECT_EQ(c.platform, RuntimePlatform::macOS);
    EXPECT_EQ(c.now, at(10, 0));
    // Platform texts are matched with exact case, and the next line shows that the key itself is
    // required.
    EXPECT_THROW(decodeActivityContext(Json::parse("{" + base + R"(,"platform":"macos"})")), json::DecodingError);
    EXPECT_THROW(decodeActivityContext(Json::parse("{" + base + "}")), json::DecodingError);

    c.target = BlockTarget{"t", BlockTarget::Kind::application, "T", "t", {}};
    c.platform = RuntimePlatform::iPadOS;
    Json j = encode(c);
    EXPECT_EQ(j["platform"], "iPadOS");
    EXPECT_EQ(decodeActivityContext(j), c);
}

// Raw texts must match exactly, case included; an unknown text gives an empty result here, where
// the JSON decoders throw.
TEST(RuntimePlatformAndPhase, RawTexts) {
    EXPECT_EQ(fromRawValue<RuntimePlatform>("iOS"), RuntimePlatform::iOS);
    EXPECT_FALSE(fromRawValue<RuntimePlatform>("ios"));
    EXPECT_EQ(rawValue(RuntimePlatform::iPadOS), "iPadOS");
    EXPECT_EQ(fromRawValue<SnoozePhase>("cooldown"), SnoozePhase::cooldown);
    EXPECT_EQ(rawValue(SnoozePhase::none), "none");
    EXPECT_FALSE(fromRawValue<SnoozePhase>("Active"));
}
