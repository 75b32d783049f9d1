/*
 * Pins down the stored JSON form of block groups, the raw texts of their enumerations, and the
 * platform capability flags. Most group tests start from one fully filled sample, encode it,
 * change a single part of the JSON and decode it again. From this come the keys that must be
 * present, the values that make decoding throw, and the variations that are tolerated. Equality is
 * tested separately because the round trip checks rely on it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "HushwallCore/BlockGroup.hpp"
#include "HushwallCore/PlatformCapabilities.hpp"

using namespace hushwall;
using json::Json;

namespace {

// Sets the three optional fields, frozenAt and the password hash and salt, so that an encoding
// holds the full set of keys. The empty fallback message and the second target's empty tags check
// that empty values survive a round trip too.
BlockGroup sampleGroup() {
    BlockGroup g;
    g.id = "G1";
    g.groupType = BlockGroupType::app;
    g.name = "Games";
    g.enabled = true;
    g.mode = BlockingMode::afterMinutes;
    g.allowedMinutes = 20;
    g.resetIntervalHours = 24;
    g.allowSnooze = true;
    g.snoozeMinutes = 5;
    g.snoozeActivationDelayMinutes = 1;
    g.snoozeCooldownMinutes = 10;
    g.snoozeConfirmations = 2;
    g.activeDays = {Weekday::monday, Weekday::friday};
    g.timeWindows = {TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 0))};
    g.freezeMode = FreezeMode::parental;
    g.strictFreezeHours = 12;
    g.frozenAt = Instant::fromSeconds(1700000000);
    g.parentalPasswordHash = "hash";
    g.parentalPasswordSalt = "salt";
    g.fallbackMessage = "";
    g.customRuleSource = "rule()";
    g.targets = {BlockTarget{"org.example.Game", BlockTarget::Kind::application, "Game", "org.example.Game",
                             {"mac", "application"}},
                 BlockTarget{"T2", BlockTarget::Kind::webDomain, "example.com", "example.com", {}}};
    g.unsupportedLegacyFeatures = {"note"};
    return g;
}

// Holds the 20 keys that decoding insists on. The three optional ones are left out and are tested
// in a loop of their own; a new mandatory field needs an entry here and changes the key counts
// below.
const char* const kRequiredGroupKeys[] = {
    "id",          "groupType",          "name",          "enabled",          "mode",
    "allowedMinutes", "resetIntervalHours", "allowSnooze", "snoozeMinutes", "snoozeActivationDelayMinutes",
    "snoozeCooldownMinutes", "snoozeConfirmations", "activeDays", "timeWindows", "freezeMode",
    "strictFreezeHours", "fallbackMessage", "customRuleSource", "targets", "unsupportedLegacyFeatures",
};

}  // namespace

TEST(BlockGroupJson, RoundTripInBothDateForms) {
    BlockGroup g = sampleGroup();
    for (InstantCoding coding : {InstantCoding::iso8601, InstantCoding::secondsSince2001}) {
        // Going through canonical text and a fresh parse, not just the Json value in memory, also
        // proves that the written numbers and texts read back equal.
        Json encoded = encode(g, coding);
        EXPECT_EQ(decodeBlockGroup(Json::parse(json::encodeCanonical(encoded)), coding), g);
    }
    Json iso = encode(g);
    EXPECT_EQ(iso["frozenAt"], "2023-11-14T22:13:20Z");
    // The numeric form counts from the start of 2001, which lies 978307200 seconds after the Unix
    // epoch, so 1700000000 becomes 721692800.
    EXPECT_EQ(encode(g, InstantCoding::secondsSince2001)["frozenAt"], 1700000000.0 - 978307200.0);
    EXPECT_EQ(iso["mode"], "after-minutes");
    EXPECT_EQ(iso["fallbackMessage"], "");  // empty texts are written
    EXPECT_EQ(iso["targets"][0]["kind"], "application");
    // 20 required keys plus the three optional ones that the sample fills in.
    EXPECT_EQ(iso.size(), 23u);

    g.frozenAt.reset();
    g.parentalPasswordHash.reset();
    g.parentalPasswordSalt.reset();
    // An unset optional is left out of the object, not written as null, so 23 keys shrink to 20.
    Json without = encode(g);
    EXPECT_EQ(without.size(), 20u);
    EXPECT_FALSE(without.contains("frozenAt"));
}

TEST(BlockGroupJson, EveryRequiredKeyIsRequired) {
    const Json valid = encode(sampleGroup());
    for (const char* key : kRequiredGroupKeys) {
        Json missing = valid;
        missing.erase(key);
        EXPECT_THROW(decodeBlockGroup(missing), json::DecodingError) << "missing " << key;
        // An explicit null counts as absent, so it must fail for a required key just as a missing
        // key does.
        Json null = valid;
        null[key] = nullptr;
        EXPECT_THROW(decodeBlockGroup(null), json::DecodingError) << "null " << key;
    }
    for (const char* key : {"frozenAt", "parentalPasswordHash", "parentalPasswordSalt"}) {
        Json missing = valid;
        missing.erase(key);
        EXPECT_NO_THROW(decodeBlockGroup(missing)) << key;
        Json null = valid;
        null[key] = nullptr;
        // For an optional key, null and absence must decode to the same group.
        BlockGroup g = decodeBlockGroup(null);
        EXPECT_EQ(g, decodeBlockGroup(missing)) << key;
    }
    // The loop above only compares two decodings with each other; these checks prove that the
    // field really ends up empty.
    Json nullFrozen = valid;
    nullFrozen["frozenAt"] = nullptr;
    EXPECT_FALSE(decodeBlockGroup(nullFrozen).frozenAt);
    Json noHash = valid;
    noHash.erase("parentalPasswordHash");
    EXPECT_FALSE(decodeBlockGroup(noHash).parentalPasswordHash);
}

TEST(BlockGroupJson, WrongValuesFailTheGroup) {
    const Json valid = encode(sampleGroup());
    struct Case {
        const char* name;
        // Edits a fresh copy of the valid JSON in place, so each case fails for its own change
        // alone.
        std::function<void(Json&)> change;
    };
    // Decoding is strict about type and spelling: raw texts are matched with their letter case, 1
    // is no flag, 15.5 is no minute count, and 1e19 exceeds the 64-bit maximum of about 9.22e18.
    // Dates use the default text form here, which is why a plain number is refused, as are
    // fractions and offsets.
    const Case cases[] = {
        {"case name for a differing raw text", [](Json& j) { j["mode"] = "afterMinutes"; }},
        {"group type in another letter case", [](Json& j) { j["groupType"] = "Site"; }},
        {"unknown freeze mode", [](Json& j) { j["freezeMode"] = "frozen"; }},
        {"minutes as text", [](Json& j) { j["allowedMinutes"] = "15"; }},
        {"minutes not whole", [](Json& j) { j["allowedMinutes"] = 15.5; }},
        {"minutes beyond 64 bits", [](Json& j) { j["snoozeMinutes"] = 1e19; }},
        {"flag as number", [](Json& j) { j["enabled"] = 1; }},
        {"set not an array", [](Json& j) { j["activeDays"] = "monday"; }},
        {"unknown weekday", [](Json& j) { j["activeDays"] = Json::array({"monday", "Tuesday"}); }},
        {"window without a minute", [](Json& j) { j["timeWindows"][0]["end"].erase("minute"); }},
        {"target without tags", [](Json& j) { j["targets"][1].erase("tags"); }},
        {"target kind in lower case", [](Json& j) { j["targets"][0]["kind"] = "urlpattern"; }},
        {"frozenAt not a date", [](Json& j) { j["frozenAt"] = "yesterday"; }},
        {"frozenAt as a number in a file", [](Json& j) { j["frozenAt"] = 5; }},
        {"frozenAt with a fraction of a second", [](Json& j) { j["frozenAt"] = "2023-11-14T22:13:20.5Z"; }},
        {"frozenAt with an offset", [](Json& j) { j["frozenAt"] = "2023-11-14T23:13:20+01:00"; }},
        {"legacy notes not texts", [](Json& j) { j["unsupportedLegacyFeatures"] = Json::array({1}); }},
        {"not an object", [](Json& j) { j = Json::array(); }},
    };
    for (const auto& c : cases) {
        Json j = valid;
        c.change(j);
        EXPECT_THROW(decodeBlockGroup(j), json::DecodingError) << c.name;
        // A list that holds the failing group fails as a whole.
        EXPECT_THROW(decodeBlockGroups(Json::array({valid, j})), json::DecodingError) << c.name;
    }
}

TEST(BlockGroupJson, LenientWhereTheFormAllows) {
    Json j = encode(sampleGroup());
    // A number written as a floating value is accepted as long as it is whole, so 15.0 gives 15
    // and 4e0 gives 4, whereas 15.5 is refused above.
    j["allowedMinutes"] = 15.0;
    j["resetIntervalHours"] = Json::parse("4e0");
    // Days and tags are sets: the repeated friday and the repeated mac collapse instead of
    // failing.
    j["activeDays"] = Json::array({"friday", "monday", "friday"});
    j["targets"][0]["tags"] = Json::array({"mac", "mac", "application"});
    // Unknown keys are skipped, so data with additional fields can still be read.
    j["somethingNew"] = {{"x", 1}};
    BlockGroup g = decodeBlockGroup(j);
    EXPECT_EQ(g.allowedMinutes, 15);
    EXPECT_EQ(g.resetIntervalHours, 4);
    EXPECT_EQ(g.activeDays, (std::set<Weekday>{Weekday::monday, Weekday::friday}));
    EXPECT_EQ(g.targets[0].tags.size(), 2u);
}

TEST(BlockGroupEquality, SetsIgnoreOrderListsDoNot) {
    BlockGroup a = sampleGroup();
    Json reordered = encode(a);
    reordered["activeDays"] = Json::array({"friday", "monday"});
    EXPECT_EQ(decodeBlockGroup(reordered), a);

    BlockGroup b = a;
    // Targets form a list, so the same two targets in another order make a different group.
    std::swap(b.targets[0], b.targets[1]);
    EXPECT_NE(a, b);

    BlockGroup c = a;
    c.frozenAt.reset();
    EXPECT_NE(a, c);

    // Texts compare as Unicode text: precomposed and decomposed é are equal.
    BlockGroup d = a;
    BlockGroup e = a;
    // The first name uses the single code point U+00E9, the second a plain e followed by the
    // combining accent U+0301. The bytes differ, so a bytewise comparison would call the groups
    // unequal; the same must hold for texts inside a tag set.
    d.name = "Caf\xC3\xA9";
    e.name = "Cafe\xCC\x81";
    EXPECT_EQ(d, e);
    d.targets[1].tags = {"caf\xC3\xA9"};
    e.targets[1].tags = {"cafe\xCC\x81"};
    EXPECT_EQ(d, e);
    // Canonical equivalence does not fold case, so changing only the capital C still makes the
    // groups differ.
    e.name = "cafe\xCC\x81";
    EXPECT_NE(d, e);
}

// The raw text is the stored form and can differ from the enumerator's name, as after-minutes
// does. Lookup is exact, so another letter case or a trailing space yields no value.
TEST(Enumerations, RawTexts) {
    EXPECT_EQ(rawValue(BlockingMode::afterMinutes), "after-minutes");
    EXPECT_EQ(fromRawValue<BlockingMode>("after-minutes"), BlockingMode::afterMinutes);
    EXPECT_FALSE(fromRawValue<BlockingMode>("afterMinutes"));
    EXPECT_EQ(fromRawValue<BlockTarget::Kind>("urlPattern"), BlockTarget::Kind::urlPattern);
    EXPECT_FALSE(fromRawValue<BlockTarget::Kind>("urlpattern"));
    EXPECT_FALSE(fromRawValue<BlockGroupType>("site "));
    EXPECT_EQ(fromRawValue<FreezeMode>("parental"), FreezeMode::parental);

    auto types = allCases<BlockGroupType>();
    ASSERT_EQ(types.size(), 12u);
    const char* expected[] = {"site",    "youtube", "tiktok", "facebook", "instagram", "twitch",
                              "reddit",  "discord", "twitter", "custom",  "app",       "category"};
    // Checks both directions as well as the order in which allCases lists the types; inserting or
    // moving a type means updating the table above.
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(rawValue(types[i]), expected[i]);
        EXPECT_EQ(fromRawValue<BlockGroupType>(expected[i]), types[i]);
    }

    EXPECT_FALSE(isTimed(BlockingMode::instant));
    EXPECT_TRUE(isTimed(BlockingMode::afterMinutes));
    EXPECT_TRUE(isTimed(BlockingMode::timer));
}

TEST(PlatformCapabilities, FixedValuesAndJson) {
    EXPECT_EQ(PlatformCapabilities::iOS, PlatformCapabilities::iPadOS);
    EXPECT_NE(PlatformCapabilities::iOS, PlatformCapabilities::macOS);
    EXPECT_FALSE(PlatformCapabilities::macOS.customShieldUI);
    EXPECT_TRUE(PlatformCapabilities::macOS.arbitraryAppUIManipulation);
    EXPECT_FALSE(PlatformCapabilities::iOS.floatingStatusWindow);

    Json j = encode(PlatformCapabilities::macOS);
    // The encoding has seven flags. Decoding ignores an eighth key but refuses a missing one.
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(decodePlatformCapabilities(j), PlatformCapabilities::macOS);
    Json extra = j;
    extra["eighth"] = true;
    EXPECT_EQ(decodePlatformCapabilities(extra), PlatformCapabilities::macOS);
    Json missing = j;
    missing.erase("arbitraryAppUIManipulation");
    EXPECT_THROW(decodePlatformCapabilities(missing), json::DecodingError);
    Json number = j;
    // A flag must be a JSON boolean; 0 is not taken as false.
    number["customShieldUI"] = 0;
    EXPECT_THROW(decodePlatformCapabilities(number), json::DecodingError);
}
