/*
 * Feeds settings documents of a browser extension to the importer and checks the groups, warnings
 * and generated ids that come back. Import is far more forgiving than decoding stored groups: a
 * bad value inside a group usually falls back to a default or is dropped, while a wrong document
 * shape throws ImportError and unreadable JSON throws DecodingError. Single-group cases go through
 * one helper that wraps an object in an array. Tables cover value reading, group types, warnings
 * and site hosts, and a final test damages a valid document at random to show which errors can
 * come out.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>

#include "HushwallCore/ChromeExtensionImport.hpp"

using namespace hushwall;

namespace {

// The size check is not fatal, so at(0) is what stops an empty result: it throws instead of
// reading past the end.
BlockGroup importOne(const std::string& groupObject) {
    auto result = ChromeExtensionImporter::importGroups("[" + groupObject + "]");
    EXPECT_EQ(result.groups.size(), 1u);
    return result.groups.at(0);
}

}  // namespace

TEST(ImportShape, ArrayAndBlockedGroupsObjectGiveTheSameGroups) {
    // The second group has no name, so its warning is labelled with its id, b, while the first
    // uses its name.
    const std::string groups = R"([{"id":"a","name":"A","fallbackUrl":"x"},{"id":"b","groupType":"reddit"}])";
    auto fromArray = ChromeExtensionImporter::importGroups(groups);
    auto fromObject = ChromeExtensionImporter::importGroups(R"({"other":1,"blockedGroups":)" + groups + "}");
    ASSERT_EQ(fromArray.groups.size(), 2u);
    EXPECT_EQ(fromArray.warnings, fromObject.warnings);
    EXPECT_EQ(fromArray.groups[0], fromObject.groups[0]);
    EXPECT_EQ(fromArray.warnings, (std::vector<std::string>{
                                      "A: fallbackUrl is replaced by shield/status messaging.",
                                      "b: Platform DOM/feed controls are imported as target metadata only.",
                                  }));
    // An empty list is a valid document with nothing in it, unlike an object that lacks the list.
    auto empty = ChromeExtensionImporter::importGroups(R"({"blockedGroups": []})");
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_TRUE(empty.warnings.empty());
}

TEST(ImportShape, UnsupportedShapesAndInvalidJson) {
    // These parse as JSON but do not hold a list of objects. One entry that is not an object
    // rejects the whole document, even beside a good group.
    for (const char* text : {"{}", R"({"blockedGroups": {}})", R"([{"id":"a"}, 5])", R"({"blockedGroups": [1]})"}) {
        EXPECT_THROW(ChromeExtensionImporter::importGroups(text), ImportError) << text;
    }
    // A bare text, number, null or boolean is valid JSON, yet it is reported as a decoding error
    // just like broken syntax, not as an unsupported shape.
    for (const char* text : {"not json", "[", "\"text\"", "5", "null", "true", ""}) {
        EXPECT_THROW(ChromeExtensionImporter::importGroups(text), json::DecodingError) << text;
    }
}

TEST(ImportShape, PageDataNestedPastTheLimitFailsSayingSo) {
    // The outer object is level one, so depth - 1 bracket pairs reach the requested depth: for 5,
    // four nested arrays inside the object. The nesting sits in a key unrelated to groups, which
    // shows that the limit covers the whole document.
    auto nested = [](size_t depth) {  // the document itself is the first level
        return R"({"blockedGroups":[{"id":"a"}],"page":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_EQ(ChromeExtensionImporter::importGroups(nested(json::kMaxDocumentDepth)).groups.size(), 1u);
    try {
        // One level past the limit must fail with the specific message, so a caller can tell this
        // from ordinary syntax errors.
        ChromeExtensionImporter::importGroups(nested(json::kMaxDocumentDepth + 1));
        ADD_FAILURE() << "imported";
    } catch (const json::DecodingError& e) {
        EXPECT_STREQ(e.what(), "settings document: nested too deeply");
    }
}

TEST(ImportGroup, EmptyObjectTakesEveryDefault) {
    auto result = ChromeExtensionImporter::importGroups("[{}]");
    ASSERT_EQ(result.groups.size(), 1u);
    const BlockGroup& g = result.groups[0];
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(g.id.size(), 36u);
    EXPECT_EQ(result.generatedGroupIDs, std::set<std::string>{g.id});
    EXPECT_EQ(g.groupType, BlockGroupType::site);
    EXPECT_EQ(g.name, "Block Group");
    EXPECT_TRUE(g.enabled);
    EXPECT_EQ(g.mode, BlockingMode::instant);
    EXPECT_EQ(g.allowedMinutes, 15);
    EXPECT_EQ(g.resetIntervalHours, 24);
    EXPECT_TRUE(g.allowSnooze);
    EXPECT_EQ(g.snoozeMinutes, 30);
    EXPECT_EQ(g.snoozeActivationDelayMinutes, 0);
    EXPECT_EQ(g.snoozeCooldownMinutes, 0);
    EXPECT_EQ(g.snoozeConfirmations, 0);
    // With no days given, the group is active on all seven, not on none.
    EXPECT_EQ(g.activeDays.size(), 7u);
    EXPECT_TRUE(g.timeWindows.empty());
    EXPECT_EQ(g.freezeMode, FreezeMode::none);
    EXPECT_EQ(g.strictFreezeHours, 24);
    EXPECT_FALSE(g.frozenAt);
    EXPECT_FALSE(g.parentalPasswordHash);
    EXPECT_FALSE(g.parentalPasswordSalt);
    EXPECT_EQ(g.fallbackMessage, "");
    EXPECT_EQ(g.customRuleSource, "");
    EXPECT_TRUE(g.targets.empty());
    EXPECT_TRUE(g.unsupportedLegacyFeatures.empty());
    EXPECT_TRUE(result.warnings.empty());
}

TEST(ImportTargets, SiteHostIsNormalised) {
    BlockGroup g = importOne(R"({"groupType":"reddit","sites":["  HTTPS://WWW.Reddit.com/r/x?y=1  "]})");
    EXPECT_EQ(g.groupType, BlockGroupType::app);
    ASSERT_EQ(g.targets.size(), 1u);
    EXPECT_EQ(g.targets[0].kind, BlockTarget::Kind::webDomain);
    EXPECT_EQ(g.targets[0].normalizedValue, "reddit.com");
    EXPECT_EQ(g.targets[0].displayName, "reddit.com");
    EXPECT_EQ(g.targets[0].tags, (std::set<std::string>{"social", "reddit"}));
}

TEST(ImportGroup, ValueReadersTable) {
    struct Case {
        // Holds one group object as JSON; keys it leaves out take their defaults, so a check can
        // look at a single field.
        const char* object;
        std::function<bool(const BlockGroup&)> check;
    };
    // Numbers are cut toward zero, so -12.9 gives -12, and clamped to the 64-bit range, so 1e300
    // gives INT64_MAX. Booleans count as 1 or 0, while texts and null leave the default. Negative
    // minutes are kept as they are. Unknown weekdays are dropped, and if none remains all seven
    // apply. The freeze mode frozen is read as normal; other unknown spellings give none.
    const Case cases[] = {
        {R"({"allowedMinutes":12.9})", [](const BlockGroup& g) { return g.allowedMinutes == 12; }},
        {R"({"allowedMinutes":-12.9})", [](const BlockGroup& g) { return g.allowedMinutes == -12; }},
        {R"({"allowedMinutes":"20"})", [](const BlockGroup& g) { return g.allowedMinutes == 15; }},
        {R"({"allowedMinutes":true})", [](const BlockGroup& g) { return g.allowedMinutes == 1; }},
        {R"({"allowedMinutes":null})", [](const BlockGroup& g) { return g.allowedMinutes == 15; }},
        {R"({"allowedMinutes":1e300})", [](const BlockGroup& g) { return g.allowedMinutes == INT64_MAX; }},
        {R"({"allowedMinutes":-1e300})", [](const BlockGroup& g) { return g.allowedMinutes == INT64_MIN; }},
        {R"({"allowedMinutes":18446744073709551615})", [](const BlockGroup& g) { return g.allowedMinutes == INT64_MAX; }},
        {R"({"snoozeMinutes":-5})", [](const BlockGroup& g) { return g.snoozeMinutes == -5; }},
        {R"({"resetIntervalHours":false})", [](const BlockGroup& g) { return g.resetIntervalHours == 0; }},
        {R"({"snoozeActivationDelayMinutes":3,"snoozeCooldownMinutes":4,"snoozeConfirmations":5,"strictFreezeHours":6})",
         [](const BlockGroup& g) {
             // The four values differ from one another, so a reader that mixes up two keys is
             // caught.
             return g.snoozeActivationDelayMinutes == 3 && g.snoozeCooldownMinutes == 4 && g.snoozeConfirmations == 5 &&
                    g.strictFreezeHours == 6;
         }},
        {R"({"enabled":0})", [](const BlockGroup& g) { return !g.enabled; }},
        {R"({"enabled":"false"})", [](const BlockGroup& g) { return g.enabled; }},
        {R"({"enabled":2})", [](const BlockGroup& g) { return g.enabled; }},
        {R"({"allowSnooze":false})", [](const BlockGroup& g) { return !g.allowSnooze; }},
        {R"({"allowSnooze":1.0})", [](const BlockGroup& g) { return g.allowSnooze; }},
        {R"({"mode":"after-minutes"})", [](const BlockGroup& g) { return g.mode == BlockingMode::afterMinutes; }},
        {R"({"mode":"timer"})", [](const BlockGroup& g) { return g.mode == BlockingMode::timer; }},
        {R"({"mode":"Timer"})", [](const BlockGroup& g) { return g.mode == BlockingMode::instant; }},
        {R"({"mode":"afterMinutes"})", [](const BlockGroup& g) { return g.mode == BlockingMode::instant; }},
        {R"({"activeDays":["Monday"]})", [](const BlockGroup& g) { return g.activeDays.size() == 7; }},
        {R"({"activeDays":["monday","someday",3]})",
         [](const BlockGroup& g) { return g.activeDays == std::set<Weekday>{Weekday::monday}; }},
        {R"({"activeDays":[]})", [](const BlockGroup& g) { return g.activeDays.size() == 7; }},
        {R"({"activeDays":"monday"})", [](const BlockGroup& g) { return g.activeDays.size() == 7; }},
        {R"({"freezeMode":"frozen"})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::normal; }},
        {R"({"freezeMode":"normal"})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::normal; }},
        {R"({"freezeMode":"Strict"})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::none; }},
        {R"({"freezeMode":"strict"})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::strict; }},
        {R"({"freezeMode":"none"})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::none; }},
        {R"({"freezeMode":1})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::none; }},
        {R"({"freezeMode":"parental"})", [](const BlockGroup& g) { return g.freezeMode == FreezeMode::parental; }},
        {R"({"frozenAtMs":0})", [](const BlockGroup& g) { return g.frozenAt == Instant::fromSeconds(0); }},
        {R"({"frozenAtMs":1500})", [](const BlockGroup& g) { return g.frozenAt == Instant::fromSeconds(1.5); }},
        {R"({"frozenAtMs":"0"})", [](const BlockGroup& g) { return !g.frozenAt; }},
        {R"({"parentalPasswordHash":"h","parentalPasswordSalt":""})",
         [](const BlockGroup& g) { return g.parentalPasswordHash == "h" && g.parentalPasswordSalt == ""; }},
        {R"({"blockingRulesText":"rule();","fallbackMessage":"ignored"})",
         [](const BlockGroup& g) { return g.customRuleSource == "rule();" && g.fallbackMessage.empty(); }},
        {R"({"timeWindowsText":"0900-1200\nnonsense\r\n1300-1700"})",
         [](const BlockGroup& g) {
             // The unreadable middle line is skipped without losing its neighbours, and both line
             // endings, with and without a carriage return, separate windows.
             return g.timeWindows == std::vector<TimeWindow>{TimeWindow(TimeOfDay(9, 0), TimeOfDay(12, 0)),
                                                             TimeWindow(TimeOfDay(13, 0), TimeOfDay(17, 0))};
         }},
        {R"({"timeWindowsText":5})", [](const BlockGroup& g) { return g.timeWindows.empty(); }},
        {R"({"name":"  Spaced  "})", [](const BlockGroup& g) { return g.name == "  Spaced  "; }},
        {R"({"groupType":"custom"})",
         [](const BlockGroup& g) { return g.name == "Custom Block" && g.groupType == BlockGroupType::custom; }},
        {R"({"groupType":"Custom"})",
         [](const BlockGroup& g) { return g.name == "Block Group" && g.groupType == BlockGroupType::site; }},
        {R"({"groupType":"twitch"})", [](const BlockGroup& g) { return g.groupType == BlockGroupType::app; }},
        {R"({"groupType":"category"})", [](const BlockGroup& g) { return g.groupType == BlockGroupType::category; }},
        {R"({"id":"keep-me"})", [](const BlockGroup& g) { return g.id == "keep-me"; }},
        {R"({"id":""})", [](const BlockGroup& g) { return g.id.empty(); }},  // an empty text is present
        {R"({"sites":"a.com","apps":{"id":"a"}})", [](const BlockGroup& g) { return g.targets.empty(); }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.check(importOne(c.object))) << c.object;
    }
}

TEST(ImportGroup, TypeTable) {
    struct Case {
        // Texts in the table keep their JSON quotes, so that the row with 5 can supply a real
        // number.
        const char* groupType;  // JSON value of "groupType", or nullptr for none
        BlockGroupType stored;
        std::set<std::string> siteTags;
        bool platformNote;
        const char* defaultName;
    };
    // Service types such as youtube are stored as app and survive only as tags on the site
    // targets. The platform note appears for these and also for app and category, but not for
    // site, custom or unrecognised types, which become site.
    const Case cases[] = {
        {nullptr, BlockGroupType::site, {}, false, "Block Group"},
        {"5", BlockGroupType::site, {}, false, "Block Group"},
        {R"("Site")", BlockGroupType::site, {}, false, "Block Group"},
        {R"("site")", BlockGroupType::site, {}, false, "Block Group"},
        {R"("youtube")", BlockGroupType::app, {"social", "shortVideo", "youtube"}, true, "Block Group"},
        {R"("tiktok")", BlockGroupType::app, {"social", "shortVideo", "tiktok"}, true, "Block Group"},
        {R"("facebook")", BlockGroupType::app, {"social", "shortVideo", "facebook"}, true, "Block Group"},
        {R"("instagram")", BlockGroupType::app, {"social", "shortVideo", "instagram"}, true, "Block Group"},
        {R"("twitch")", BlockGroupType::app, {"video", "streaming", "twitch"}, true, "Block Group"},
        {R"("reddit")", BlockGroupType::app, {"social", "reddit"}, true, "Block Group"},
        {R"("discord")", BlockGroupType::app, {"social", "discord"}, true, "Block Group"},
        {R"("twitter")", BlockGroupType::app, {"social", "twitter"}, true, "Block Group"},
        {R"("custom")", BlockGroupType::custom, {}, false, "Custom Block"},
        {R"("app")", BlockGroupType::app, {}, true, "Block Group"},
        {R"("category")", BlockGroupType::category, {}, true, "Block Group"},
    };
    for (const auto& c : cases) {
        // One site and one app per group show that the type's tags go to the site target alone;
        // the app target has the same two tags whatever the type.
        std::string object = R"({"sites":["s.com"],"apps":[{"id":"org.x"}])";
        // A null entry leaves the key out altogether, which tests absence separately from a wrong
        // value.
        if (c.groupType) object += std::string(R"(,"groupType":)") + c.groupType;
        object += "}";
        BlockGroup g = importOne(object);
        EXPECT_EQ(g.groupType, c.stored) << object;
        EXPECT_EQ(g.name, c.defaultName) << object;
        ASSERT_EQ(g.targets.size(), 2u) << object;
        EXPECT_EQ(g.targets[0].tags, c.siteTags) << object;
        EXPECT_EQ(g.targets[1].tags, (std::set<std::string>{"mac", "application"})) << object;
        EXPECT_EQ(g.unsupportedLegacyFeatures.size(), c.platformNote ? 1u : 0u) << object;
    }
}

TEST(ImportGroup, LegacyNotesAndWarningLabels) {
    struct Case {
        const char* object;
        std::vector<std::string> notes;
        std::vector<std::string> warnings;  // "<id>" stands for the generated id
    };
    const std::string platform = "Platform DOM/feed controls are imported as target metadata only.";
    const std::string skip = "skipToNextOnBlock is not available on iOS.";
    const std::string fallback = "fallbackUrl is replaced by shield/status messaging.";
    // Notes keep a fixed order: platform, skip, fallback. The warning label is the name if it is a
    // text, even an empty one, and otherwise the id. A fallbackUrl counts once it is a text that
    // is not empty, so a single space triggers the note but an empty text or 7 does not. The skip
    // flag accepts true and 1, but not the text true.
    const Case cases[] = {
        {R"({"groupType":"custom","skipToNextOnBlock":false,"fallbackUrl":""})", {}, {}},
        {R"({"groupType":"category"})", {platform}, {"<id>: " + platform}},
        {R"({"groupType":"youtube","name":"YT","skipToNextOnBlock":1,"fallbackUrl":" "})",
         {platform, skip, fallback},
         {"YT: " + platform, "YT: " + skip, "YT: " + fallback}},
        {R"({"name":"","fallbackUrl":"https://example.com"})", {fallback}, {": " + fallback}},
        {R"({"id":"I","name":5,"skipToNextOnBlock":true})", {skip}, {"I: " + skip}},
        {R"({"skipToNextOnBlock":"true","fallbackUrl":7})", {}, {}},
    };
    for (const auto& c : cases) {
        auto result = ChromeExtensionImporter::importGroups(std::string("[") + c.object + "]");
        const BlockGroup& g = result.groups.at(0);
        EXPECT_EQ(g.unsupportedLegacyFeatures, c.notes) << c.object;
        std::vector<std::string> expected;
        // Each warning is copied so that the placeholder can be replaced by the id, which is
        // random and known only after the import.
        for (auto w : c.warnings) {
            if (w.starts_with("<id>")) w.replace(0, 4, g.id);
            expected.push_back(w);
        }
        EXPECT_EQ(result.warnings, expected) << c.object;
    }
}

TEST(ImportGroup, GeneratedIdsAreReported) {
    // One usable id, one of the wrong type and one absent: the last two get generated ids, and
    // only those are reported.
    const std::string doc = R"([{"id":"fixed"},{"id":42},{}])";
    auto first = ChromeExtensionImporter::importGroups(doc);
    auto second = ChromeExtensionImporter::importGroups(doc);
    ASSERT_EQ(first.groups.size(), 3u);
    EXPECT_EQ(first.groups[0].id, "fixed");
    EXPECT_EQ(first.generatedGroupIDs, (std::set<std::string>{first.groups[1].id, first.groups[2].id}));
    // A number is not a text: a fresh id on every import.
    EXPECT_NE(first.groups[1].id, second.groups[1].id);
    EXPECT_EQ(first.groups[1].id.size(), 36u);
    // Only lower-case hex letters are searched for, so digits and hyphens do not matter here.
    EXPECT_EQ(first.groups[1].id.find_first_of("abcdef"), std::string::npos);  // canonical upper case
    // Two groups with the same id stay two groups.
    auto duplicate = ChromeExtensionImporter::importGroups(R"([{"id":"x"},{"id":"x"}])");
    EXPECT_EQ(duplicate.groups.size(), 2u);
    EXPECT_TRUE(duplicate.generatedGroupIDs.empty());
}

TEST(ImportTargets, Sites) {
    struct Case {
        const char* site;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {R"("example.com")", "example.com"},
        {R"("  HTTPS://WWW.Example.COM/path?q=1  ")", "example.com"},
        {R"("www.www.example.com")", "www.example.com"},
        {R"("ftp://files.example.org/pub/x")", "files.example.org"},
        {R"("example.com:8080/x")", "example.com"},
        {R"("https://user@host.example:99")", "host.example"},
        {R"("www.")", ""},  // the emptiness test comes before the prefix is removed
        {R"("B\u00dcCHER.de")", "xn--bcher-kva.de"},
        {R"("ex%41mple.com")", "example.com"},  // the parsed host is lower-cased again
        {R"("a.com%20b")", std::nullopt},        // a decoded space is no host character
        {R"("https://")", std::nullopt},
        {R"("https:///path")", std::nullopt},
        {R"("mailto:someone")", std::nullopt},  // "https://mailto:someone": the port is not a number
        {R"("exa mple.com")", std::nullopt},
        {R"("a<b>.com")", std::nullopt},
        {R"("host.com:abc")", std::nullopt},
        {R"("a.com\u0000.evil.com")", std::nullopt},
        {"5", std::nullopt},
        {R"("")", std::nullopt},
        {R"("   ")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        BlockGroup g = importOne(std::string(R"({"sites":[)") + c.site + "]}");
        // A bad site is dropped quietly: the group itself is still imported, just without that
        // target.
        if (!c.host) {
            EXPECT_TRUE(g.targets.empty()) << c.site;
            continue;
        }
        ASSERT_EQ(g.targets.size(), 1u) << c.site;
        EXPECT_EQ(g.targets[0].normalizedValue, *c.host) << c.site;
        EXPECT_EQ(g.targets[0].displayName, *c.host) << c.site;
        EXPECT_TRUE(g.targets[0].tags.empty()) << c.site;
    }
    // Equal sites give two targets with fresh ids each.
    BlockGroup twice = importOne(R"({"sites":["a.com","a.com"]})");
    ASSERT_EQ(twice.targets.size(), 2u);
    // Site targets get a random id, so neither equal sites in one group nor repeated imports can
    // be matched by id.
    EXPECT_NE(twice.targets[0].id, twice.targets[1].id);
    EXPECT_NE(importOne(R"({"sites":["a.com"]})").targets[0].id, importOne(R"({"sites":["a.com"]})").targets[0].id);
    // The group type decides the tags; a type with a capital letter is a plain site group.
    EXPECT_EQ(importOne(R"({"groupType":"youtube","sites":["y.com"]})").targets[0].tags,
              (std::set<std::string>{"social", "shortVideo", "youtube"}));
    EXPECT_EQ(importOne(R"({"groupType":"twitch","sites":["t.tv"]})").targets[0].tags,
              (std::set<std::string>{"video", "streaming", "twitch"}));
    EXPECT_TRUE(importOne(R"({"groupType":"Reddit","sites":["r.com"]})").targets[0].tags.empty());
    EXPECT_TRUE(importOne(R"({"groupType":"app","sites":["r.com"]})").targets[0].tags.empty());
}

TEST(ImportTargets, AppsAllOrNothingAndOrder) {
    // Four targets remain: the site first, then three apps in their original order. Objects with a
    // missing, blank or numeric id are skipped one by one. Ids and names are trimmed, and a blank
    // name falls back to the id.
    BlockGroup g = importOne(R"({"groupType":"custom","sites":["s.com"],"apps":[
        {"id":"  org.example.Editor \n","name":"   "},
        {"name":"no id"},
        {"id":"   "},
        {"id":7},
        {"id":"org.example.Game","name":" Game "},
        {"id":"org.example.Game"}]})");
    ASSERT_EQ(g.targets.size(), 4u);
    EXPECT_EQ(g.targets[0].kind, BlockTarget::Kind::webDomain);
    EXPECT_EQ(g.targets[1], (BlockTarget{"org.example.Editor", BlockTarget::Kind::application, "org.example.Editor",
                                         "org.example.Editor", {"mac", "application"}}));
    EXPECT_EQ(g.targets[2].displayName, "Game");
    // Unlike sites, an app target takes its id from the app's own id, so listing an app twice
    // gives two targets with equal ids.
    EXPECT_EQ(g.targets[2].id, g.targets[3].id);
    EXPECT_EQ(g.targets[3].displayName, "org.example.Game");

    // An entry that is not an object discards the whole apps list, including the good entry before
    // it, whereas an object without a usable id costs only itself.
    EXPECT_TRUE(importOne(R"({"apps":[{"id":"a"},"b"]})").targets.empty());
    EXPECT_TRUE(importOne(R"({"apps":{"id":"a"}})").targets.empty());
    // Sites survive a bad "apps" list.
    EXPECT_EQ(importOne(R"({"sites":["x.com", 3],"apps":[{"id":"a"},null]})").targets.size(), 1u);
}

// Mutated documents either import or fail with one of the two documented
// errors; nothing else escapes and nothing crashes.
TEST(ImportRobustness, MutatedDocumentsFailOnlyWithDocumentedErrors) {
    // The starting document is valid and rich in special cases: mixed letter case, a port, a blank
    // name, a day of the wrong type and numbers near the limits of a double. Small edits therefore
    // reach many of the readers.
    const std::string seed = R"({"blockedGroups":[{"id":"a","groupType":"reddit","name":"R","sites":["www.Reddit.com/r",)"
                             R"("x.com:80"],"apps":[{"id":" org.x ","name":""}],"timeWindowsText":"09:00-17:00\n2200-2300",)"
                             R"("activeDays":["monday",1],"allowedMinutes":1e300,"frozenAtMs":-1e308,"enabled":1,)"
                             R"("skipToNextOnBlock":true,"fallbackUrl":"u"}]})";
    // Mostly JSON punctuation and letters from its keywords, plus bytes above 0x7F that on their
    // own make invalid UTF-8.
    const char alphabet[] = "{}[]\",:0123456789.-+eE tfnul\\/wx\xC3\xA9\x80";
    // The seed is fixed, and the standard defines this generator's output, so a failing round
    // comes back on the next run.
    std::mt19937 random(12345);
    int imported = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string doc = seed;
        int edits = 1 + static_cast<int>(random() % 4);
        // Earlier edits may shorten the text, and the emptiness test keeps the modulo below from
        // dividing by zero.
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            size_t at = random() % doc.size();
            // Subtracting one leaves out the terminating null of the array.
            char c = alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 3) {
                case 0: doc[at] = c; break;
                case 1: doc.insert(doc.begin() + static_cast<long>(at), c); break;
                // Removes one to eight bytes; near the end of the text, erase stops at the last
                // byte.
                default: doc.erase(at, 1 + random() % 8); break;
            }
        }
        // Only the two expected error types are caught, so an exception of another type leaves the
        // test body and fails the test.
        try {
            auto result = ChromeExtensionImporter::importGroups(doc);
            ++imported;
            for (const auto& g : result.groups) {
                // Whatever damage a document has taken, a target that is imported must still have
                // an id.
                for (const auto& t : g.targets) EXPECT_FALSE(t.id.empty());
            }
        } catch (const ImportError&) {
        } catch (const json::DecodingError&) {
        }
    }
    // Guards against a test that passes without meaning: if all the documents were refused, the
    // checks on imported groups would never have run.
    EXPECT_GT(imported, 0);
}
