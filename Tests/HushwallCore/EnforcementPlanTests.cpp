/*
 * Checks how block groups become an enforcement plan and how that plan survives being stored. The
 * builder tests feed groups, with or without extra targets, to the plan builder and inspect the
 * entries that come out. The last test saves a built plan through the store, examines the raw file
 * text, then damages that text in one place at a time and expects loading to give nothing. Groups
 * come from one helper and share a fixed time, so the expected values can be written out
 * literally.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "HushwallCore/EnforcementPlan.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/BlockTargetTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using Kind = BlockTarget::Kind;
using test::blockTarget;

namespace {

// Every group starts enabled, in instant mode and with 15 allowed minutes; tests change only what
// they are about. The name is derived from the id, so "a" becomes "Group a".
BlockGroup group(std::string id, std::vector<BlockTarget> targets = {}) {
    BlockGroup g;
    g.id = id;
    g.name = "Group " + id;
    g.enabled = true;
    g.mode = BlockingMode::instant;
    g.allowedMinutes = 15;
    g.activeDays = {Weekday::monday, Weekday::friday};
    g.timeWindows = {TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 30))};
    g.targets = std::move(targets);
    return g;
}

// This is 2023-11-14T22:13:20Z, the text the file test looks for.
const Instant kT = Instant::fromSeconds(1700000000);

}  // namespace

TEST(EnforcementPlanBuilder, EntryFieldsPerGroup) {
    struct Case {
        const char* name;
        BlockGroup group;
        std::optional<int64_t> threshold;
        std::string shieldMessage;
        bool host;
    };
    // Takes the group by value, changes the copy and returns it, so a variation can be written
    // inside the table.
    auto with = [](BlockGroup g, auto change) {
        change(g);
        return g;
    };
    const Case cases[] = {
        {"instant has no threshold", group("a"), std::nullopt, "Group a is blocked.", false},
        {"after-minutes with 0", with(group("b"), [](BlockGroup& g) {
             // A budget of 0 still gives a threshold of 0, which is not the same as having none.
             g.mode = BlockingMode::afterMinutes;
             g.allowedMinutes = 0;
         }),
         0, "Group b is blocked.", false},
        {"timer keeps a negative budget", with(group("c"), [](BlockGroup& g) {
             // The builder does not clamp: -4 comes out as -4.
             g.mode = BlockingMode::timer;
             g.allowedMinutes = -4;
         }),
         -4, "Group c is blocked.", false},
        {"a blank fallback message is kept", with(group("d"), [](BlockGroup& g) { g.fallbackMessage = " "; }),
         std::nullopt, " ", false},
        {"custom needs the host", with(group("e"), [](BlockGroup& g) { g.groupType = BlockGroupType::custom; }),
         std::nullopt, "Group e is blocked.", true},
        {"app type does not", with(group("f"), [](BlockGroup& g) { g.groupType = BlockGroupType::app; }),
         std::nullopt, "Group f is blocked.", false},
    };
    for (const auto& c : cases) {
        // One group per plan, so the single entry must belong to this case.
        auto plan = EnforcementPlanBuilder::build({c.group}, kT);
        ASSERT_EQ(plan.entries.size(), 1u) << c.name;
        const auto& e = plan.entries[0];
        EXPECT_EQ(e.groupID, c.group.id) << c.name;
        EXPECT_EQ(e.name, c.group.name) << c.name;
        EXPECT_EQ(e.shieldTitle, c.group.name) << c.name;
        EXPECT_EQ(e.mode, c.group.mode) << c.name;
        // The minutes are copied in every mode. An instant group keeps its 15 here although its
        // threshold is absent.
        EXPECT_EQ(e.allowedMinutes, c.group.allowedMinutes) << c.name;
        EXPECT_EQ(e.thresholdMinutes, c.threshold) << c.name;
        EXPECT_EQ(e.shieldMessage, c.shieldMessage) << c.name;
        EXPECT_EQ(e.requiresHostEvaluation, c.host) << c.name;
        EXPECT_EQ(e.weekdays, c.group.activeDays) << c.name;
        EXPECT_EQ(e.windows, c.group.timeWindows) << c.name;
    }
}

TEST(EnforcementPlanBuilder, TargetIdsBySortOfTarget) {
    // All five kinds fall into three sets: legacy platforms join the applications and URL patterns
    // join the web domains. The repeated app.one collapses into one id.
    auto g = group("g", {blockTarget("app.one", Kind::application), blockTarget("legacy", Kind::legacyPlatform),
                         blockTarget("cat", Kind::category), blockTarget("example.com", Kind::webDomain),
                         blockTarget("pattern", Kind::urlPattern), blockTarget("app.one", Kind::application)});
    auto plan = EnforcementPlanBuilder::build({g}, kT);
    ASSERT_EQ(plan.entries.size(), 1u);
    const auto& e = plan.entries[0];
    EXPECT_EQ(e.applicationTargetIDs, (std::set<std::string>{"app.one", "legacy"}));
    EXPECT_EQ(e.categoryTargetIDs, (std::set<std::string>{"cat"}));
    EXPECT_EQ(e.webDomainTargetIDs, (std::set<std::string>{"example.com", "pattern"}));
    // The union of the three sets above.
    EXPECT_EQ(e.allTargetIDs(), (std::set<std::string>{"app.one", "cat", "example.com", "legacy", "pattern"}));
}

TEST(EnforcementPlanBuilder, DisabledGroupsAndExtraTargets) {
    auto own = group("own", {blockTarget("app.one", Kind::application)});
    auto off = group("off");
    off.enabled = false;
    // Extras are keyed by group id. The second new.site differs only in kind, and as both kinds
    // belong to the web domains, one id remains. The key "nobody" matches no group and must not
    // create an entry.
    std::map<std::string, std::vector<BlockTarget>> extras = {
        // Same id as an own application target: dropped although its kind differs.
        {"own",
         {blockTarget("app.one", Kind::webDomain), blockTarget("new.site", Kind::webDomain),
          blockTarget("cat", Kind::category), blockTarget("new.site", Kind::urlPattern)}},
        {"off", {blockTarget("x", Kind::application)}},
        {"nobody", {blockTarget("y", Kind::application)}},
    };
    // The disabled group comes first, so finding "own" in the first entry shows that "off" was
    // skipped and not just sorted behind it. Its extra target does not bring it back.
    auto plan = EnforcementPlanBuilder::build({off, own}, extras, kT);
    EXPECT_EQ(plan.generatedAt, kT);
    ASSERT_EQ(plan.entries.size(), 1u);
    const auto& e = plan.entries[0];
    EXPECT_EQ(e.groupID, "own");
    EXPECT_EQ(e.applicationTargetIDs, (std::set<std::string>{"app.one"}));
    EXPECT_EQ(e.webDomainTargetIDs, (std::set<std::string>{"new.site"}));
    EXPECT_EQ(e.categoryTargetIDs, (std::set<std::string>{"cat"}));

    EXPECT_TRUE(EnforcementPlanBuilder::build({off}, extras, kT).entries.empty());
    EXPECT_TRUE(EnforcementPlanBuilder::build({}, kT).entries.empty());
}

// Two groups with one id are allowed in a plan. Lookup returns the earlier one, and a null pointer
// when no id matches, so callers must check before using the result.
TEST(EnforcementPlan, EntryLookupTakesTheFirstMatch) {
    auto a = group("same");
    auto b = group("same");
    b.name = "second";
    auto plan = EnforcementPlanBuilder::build({a, b}, kT);
    ASSERT_NE(plan.entry("same"), nullptr);
    EXPECT_EQ(plan.entry("same")->name, "Group same");
    EXPECT_EQ(plan.entry("other"), nullptr);
}

// Uses one instant and one timed group, so the file holds an entry without a threshold and one
// with it.
TEST(EnforcementPlan, FileFormRoundTripsAndRefusesBadFiles) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    // The ids are given in reverse order, z before a; the file must list them sorted.
    auto timed = group("b", {blockTarget("z.app", Kind::application), blockTarget("a.app", Kind::application)});
    timed.mode = BlockingMode::afterMinutes;
    auto plan = EnforcementPlanBuilder::build({group("a"), timed}, kT);
    store.saveEnforcementPlan(plan);

    std::ifstream in(tmp.path() / "enforcement-plan.json");
    // Stream buffer iterators keep whitespace, so the check for line breaks sees the file as it
    // is.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // rfind with position 0 matches only at the very start. The expected text also pins the
    // alphabetical order of the keys.
    EXPECT_EQ(text.rfind(R"({"entries":[{"allowedMinutes":15,"applicationTargetIDs":[],"categoryTargetIDs":[],"groupID":"a",)", 0), 0u);
    EXPECT_NE(text.find(R"("generatedAt":"2023-11-14T22:13:20Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("applicationTargetIDs":["a.app","z.app"])"), std::string::npos);
    EXPECT_NE(text.find(R"("mode":"after-minutes")"), std::string::npos);
    EXPECT_NE(text.find(R"("thresholdMinutes":15)"), std::string::npos);
    EXPECT_EQ(text.find("thresholdMinutes"), text.rfind("thresholdMinutes"));  // only the timed entry
    EXPECT_EQ(store.loadEnforcementPlan(), plan);

    struct Case {
        const char* name;
        std::string from, to;
    };
    // Each row swaps one piece of the good text for a slightly wrong one. Weekday and mode names
    // are case-sensitive, and a time with a fraction is refused.
    const Case bad[] = {
        {"fractional seconds", "22:13:20Z", "22:13:20.5Z"},
        {"unknown mode", "after-minutes", "After-minutes"},
        {"unknown weekday", "\"monday\"", "\"Monday\""},
        {"missing key", "\"shieldTitle\"", "\"shieldTitle_\""},
    };
    for (const auto& c : bad) {
        // Starts from the good text each time, so damage does not add up. Only the first
        // occurrence is replaced: one bad entry is enough to lose the whole plan. If the text to
        // replace were not there, replace would throw.
        std::string changed = text;
        changed.replace(changed.find(c.from), c.from.size(), c.to);
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the load.
        std::ofstream(tmp.path() / "enforcement-plan.json") << changed;
        // Must exist before the load to catch what it logs. A bad file gives an empty result
        // without a log line.
        LogCapture log;
        EXPECT_FALSE(store.loadEnforcementPlan().has_value()) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}
