/*
 * Checks how exported browser-extension groups are read from JSON text into block groups. The
 * importer gets whole documents, and the tests look at the groups, the warnings and the ids it had
 * to generate. Covered are the accepted outer shapes, the two kinds of error, the defaults for an
 * empty group and the clean-up of a site address.
 */
#include <gtest/gtest.h>

#include "HushwallCore/ChromeExtensionImport.hpp"

using namespace hushwall;

namespace {

// Wraps one group object in the array the importer expects. The size check does not stop the test,
// so at() is used: with no group it throws instead of reading past the end.
BlockGroup importOne(const std::string& groupObject) {
    auto result = ChromeExtensionImporter::importGroups("[" + groupObject + "]");
    EXPECT_EQ(result.groups.size(), 1u);
    return result.groups.at(0);
}

}  // namespace

TEST(ImportShape, ArrayAndBlockedGroupsObjectGiveTheSameGroups) {
    const std::string groups = R"([{"id":"a","name":"A","fallbackUrl":"x"},{"id":"b","groupType":"reddit"}])";
    auto fromArray = ChromeExtensionImporter::importGroups(groups);
    // Keys beside blockedGroups are ignored, and the order of groups and warnings is the same as
    // for a bare array.
    auto fromObject = ChromeExtensionImporter::importGroups(R"({"other":1,"blockedGroups":)" + groups + "}");
    ASSERT_EQ(fromArray.groups.size(), 2u);
    EXPECT_EQ(fromArray.warnings, fromObject.warnings);
    EXPECT_EQ(fromArray.groups[0], fromObject.groups[0]);
    // A warning starts with the group's name, or with its id when the input gave no name, as for
    // "b".
    EXPECT_EQ(fromArray.warnings, (std::vector<std::string>{
                                      "A: fallbackUrl is replaced by shield/status messaging.",
                                      "b: Platform DOM/feed controls are imported as target metadata only.",
                                  }));
    auto empty = ChromeExtensionImporter::importGroups(R"({"blockedGroups": []})");
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_TRUE(empty.warnings.empty());
}

TEST(ImportShape, UnsupportedShapesAndInvalidJson) {
    // Valid JSON of the wrong shape. One element that is not an object refuses the whole import,
    // even after a good group.
    for (const char* text : {"{}", R"({"blockedGroups": {}})", R"([{"id":"a"}, 5])", R"({"blockedGroups": [1]})"}) {
        EXPECT_THROW(ChromeExtensionImporter::importGroups(text), ImportError) << text;
    }
    // A bare string, number, null or boolean is valid JSON, yet gives the decoding error and not
    // the import error.
    for (const char* text : {"not json", "[", "\"text\"", "5", "null", "true", ""}) {
        EXPECT_THROW(ChromeExtensionImporter::importGroups(text), json::DecodingError) << text;
    }
}

TEST(ImportGroup, EmptyObjectTakesEveryDefault) {
    auto result = ChromeExtensionImporter::importGroups("[{}]");
    ASSERT_EQ(result.groups.size(), 1u);
    const BlockGroup& g = result.groups[0];
    EXPECT_EQ(g.id.size(), 36u);
    // With no id in the input one is made up, and it is reported here so that it can be told from
    // an imported id.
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
