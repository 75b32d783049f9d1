// Rosters, clusters, the shared-state merge and the page services, driven
// through the hub's direct calls (no sockets).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using nlohmann::json;

// The fixture's hub is not started, so there is no server and the peers exist merely as program
// names in the calls. A call has taken effect when it returns, which is why the tests read
// clusters() straight after it.
class HubMergeTest : public ::testing::Test {
protected:
    HubMergeTest() : hub_(std::make_unique<ConnectionHub>(ConnectionHub::Configuration{8787, dir_.path(), std::nullopt})) {}

    // An announcement replaces the program's whole roster; a group left out of it counts as gone.
    void announce(const std::string& program, const json& groups) {
        hub_->announceFromBridge(json{{"program", program}, {"groups", groups}}.dump());
    }
    // The link is made when both programs have announced an unfrozen group of this name and type,
    // so announce() has to come first for both.
    void connect(const std::string& from, const std::string& to, const std::string& name = "Focus",
                 const std::string& type = "site") {
        hub_->connectFromBridge(json{{"fromProgram", from}, {"toProgram", to}, {"groupName", name}, {"groupType", type}}.dump());
    }
    // chrome and the application linked on "Focus"/"site".
    void linkChromeAndApp() {
        // Both rosters come before the link, and the ids "c1" and "m1" are recorded with the
        // members. A later roster must repeat them for the member to stay.
        announce("chrome", json::array({{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}}));
        announce("macapp", json::array({{{"id", "m1"}, {"name", "Focus"}, {"type", "site"}}}));
        connect("macapp", "chrome");
        ASSERT_EQ(clusters().size(), 1u);
    }
    void sync(const std::string& program, const std::string& fieldsJson) {
        // The fields are spliced in as text: "chrome" with {"ts":1} becomes
        // {"program":"chrome","groupName":"Focus","ts":1}. That lets a number such as 1e400 reach
        // the hub unchanged, where json::parse would throw on it here.
        std::string text = R"({"program":")" + program + R"(","groupName":"Focus")";
        // An empty object adds nothing, because a comma before the closing brace would make the
        // text invalid JSON.
        if (fieldsJson != "{}") text += "," + fieldsJson.substr(1, fieldsJson.size() - 2);
        text += "}";
        hub_->syncFromBridge(text);
    }
    json clusters() { return json::parse(hub_->clustersJSON()); }
    // What is stored once the saves made so far are written (stop() waits for them).
    std::optional<json> saved() {
        // The hub still takes direct calls after stop(), and stop() may be called again, so tests
        // can go on syncing and call saved() more than once.
        hub_->stop();
        auto bytes = UserDefaultsStore(dir_.path()).data(ConnectionHub::kClustersKey);
        if (!bytes) return std::nullopt;
        return json::parse(*bytes);
    }

    // The directory is declared before the hub because the constructor passes its path on; being
    // destroyed in reverse order, the hub can still write its last saves there.
    test::TempDir dir_;
    std::unique_ptr<ConnectionHub> hub_;
};

// ---- the merge ----

struct MergeCase {
    // Scalars are replaced as a whole by a contribution whose timestamp is not older. Priority
    // wins regardless and lifts the shared timestamp by one: 10 against a priority sync at 5 gives
    // 11. A following sync at 10 then loses, while one at 11 equals the stored value and wins.
    const char* name;
    // The order matters. Absolute usage of 5000 seeds the counter, 3000 is lower and ignored, a
    // delta of 1000 makes 6000, and from then on an absolute 9000 no longer counts. A newer reset
    // clears the counter and allows an absolute value again.
    std::vector<std::pair<std::string, std::string>> syncs;  // program, contribution fields
    // Null means that the cluster must show no "shared" at all, which is how a case states that
    // its syncs left nothing to show.
    const char* shared;                                       // expected fields of "shared", or null when absent
};

// The four freeze keys (freezeMode, freezeModeChoice, strictFreezeHours, frozenAtMs) are merged
// apart from the other scalars. They come together from the one contribution with the strictest
// mode, in the order strict, parental, frozen, anything else. With strict for 4 hours at ts 1 and
// parental at ts 2, the later "y" wins the scalars, but the mode and the hours stay those of
// strict, and the parental choice and instant are dropped.
TEST_F(HubMergeTest, ContributionsMergeIntoTheSharedState) {
    // A message can be ignored in part: an older reset is skipped while its delta still counts, so
    // 10 and 5 make 15. A snooze needs a strictly newer timestamp, unlike scalars. Lists belong to
    // the program that sent them: leaving "sites" out takes that program's sites away, but a mixed
    // "apps" list is refused and the earlier names stay. Two usages of 1.5e308 add up to 3e308,
    // past the largest double of about 1.8e308, so the sum is not stored.
    const std::vector<MergeCase> cases = {
        {"older scalars without priority are stored but do not win",
         {{"chrome", R"({"ts":10,"scalars":{"a":1}})"}, {"macapp", R"({"ts":5,"scalars":{"a":2},"sites":["x.com"]})"}},
         R"({"scalars":{"a":1},"ts":10,"sites":["x.com"]})"},
        {"priority wins over a newer timestamp and raises it",
         {{"chrome", R"({"ts":10,"scalars":{"a":1}})"}, {"macapp", R"({"ts":5,"priority":true,"scalars":{"a":2}})"}},
         R"({"scalars":{"a":2},"ts":11})"},
        {"after priority the same timestamp loses",
         {{"chrome", R"({"ts":10,"scalars":{"a":1}})"},
          {"macapp", R"({"ts":5,"priority":true,"scalars":{"a":2}})"},
          {"chrome", R"({"ts":10,"scalars":{"a":3}})"}},
         R"({"scalars":{"a":2},"ts":11})"},
        {"after priority a later timestamp wins",
         {{"chrome", R"({"ts":10,"scalars":{"a":1}})"},
          {"macapp", R"({"ts":5,"priority":true,"scalars":{"a":2}})"},
          {"chrome", R"({"ts":11,"scalars":{"a":4}})"}},
         R"({"scalars":{"a":4},"ts":11})"},
        {"older scalars still have their freeze keys weighed",
         {{"chrome", R"({"ts":10,"scalars":{"a":1}})"},
          {"macapp", R"({"ts":5,"scalars":{"freezeMode":"strict","strictFreezeHours":2}})"}},
         R"({"scalars":{"a":1,"freezeMode":"strict","strictFreezeHours":2},"ts":10})"},
        {"a timestamp that is not a number counts as 0",
         {{"chrome", R"({"ts":"9","scalars":{"a":1}})"}}, R"({"scalars":{"a":1},"ts":0})"},
        {"the strictest freeze keeps its keys whoever wrote the scalars",
         {{"chrome", R"({"ts":1,"scalars":{"freezeMode":"strict","strictFreezeHours":4,"x":1}})"},
          {"macapp", R"({"ts":2,"scalars":{"freezeMode":"parental","freezeModeChoice":"p","frozenAtMs":5,"y":2}})"}},
         R"({"scalars":{"y":2,"freezeMode":"strict","strictFreezeHours":4}})"},
        {"parental beats frozen",
         {{"chrome", R"({"ts":2,"scalars":{"freezeMode":"frozen","frozenAtMs":1}})"},
          {"macapp", R"({"ts":1,"scalars":{"freezeMode":"parental","freezeModeChoice":"pin"}})"}},
         R"({"scalars":{"freezeMode":"parental","freezeModeChoice":"pin"}})"},
        {"without any freeze mode the first entry's freeze keys are taken",
         {{"chrome", R"({"ts":1,"scalars":{"freezeModeChoice":"c"}})"},
          {"macapp", R"({"ts":2,"scalars":{"freezeModeChoice":"m","strictFreezeHours":3,"z":1}})"}},
         R"({"scalars":{"z":1,"freezeModeChoice":"c"}})"},
        {"a first entry without freeze keys removes all four",
         {{"chrome", R"({"ts":1,"scalars":{"a":1}})"},
          {"macapp", R"({"ts":2,"scalars":{"freezeMode":"none","freezeModeChoice":"m","strictFreezeHours":3,"frozenAtMs":4,"z":1}})"}},
         R"({"scalars":{"z":1}})"},
        {"an unknown freeze mode is weaker than frozen",
         {{"chrome", R"({"ts":2,"scalars":{"freezeMode":"soft","frozenAtMs":1}})"},
          {"macapp", R"({"ts":1,"scalars":{"freezeMode":"frozen","freezeModeChoice":"f"}})"}},
         R"({"scalars":{"freezeMode":"frozen","freezeModeChoice":"f"}})"},
        {"a freeze mode that is not a string is weaker than frozen",
         {{"chrome", R"({"ts":2,"scalars":{"freezeMode":3,"frozenAtMs":1}})"},
          {"macapp", R"({"ts":1,"scalars":{"freezeMode":"frozen","freezeModeChoice":"f"}})"}},
         R"({"scalars":{"freezeMode":"frozen","freezeModeChoice":"f"}})"},
        {"a newer reset and a delta in one message",
         {{"macapp", R"({"usageResetAtMs":1000,"usageDeltaMs":60000})"}},
         R"({"usageMs":60000,"usageResetAtMs":1000})"},
        {"absolute usage raises only until the first delta",
         {{"chrome", R"({"usageMs":5000})"},
          {"chrome", R"({"usageMs":3000})"},
          {"macapp", R"({"usageDeltaMs":1000})"},
          {"chrome", R"({"usageMs":9000})"}},
         R"({"usageMs":6000})"},
        {"a negative delta stops at zero",
         {{"macapp", R"({"usageDeltaMs":60000,"snoozeTotalMs":1})"}, {"macapp", R"({"usageDeltaMs":-90000})"}},
         R"({"usageMs":0})"},
        {"a newer reset returns usage to zero and unseeded",
         {{"macapp", R"({"usageDeltaMs":5000})"}, {"chrome", R"({"usageResetAtMs":2000,"usageMs":100})"}},
         R"({"usageMs":100,"usageResetAtMs":2000})"},
        {"an older reset is ignored",
         {{"chrome", R"({"usageResetAtMs":2000,"usageDeltaMs":10})"}, {"macapp", R"({"usageResetAtMs":1000,"usageDeltaMs":5})"}},
         R"({"usageMs":15,"usageResetAtMs":2000})"},
        {"a reset instant alone shows no shared object", {{"chrome", R"({"usageResetAtMs":2000})"}}, nullptr},
        {"a snooze with the same timestamp is ignored",
         {{"chrome", R"({"snoozeTs":5,"snooze":{"a":1}})"}, {"macapp", R"({"snoozeTs":5,"snooze":{"a":2}})"}},
         R"({"snooze":{"a":1},"snoozeTs":5})"},
        {"a newer snooze that is not an object becomes empty",
         {{"chrome", R"({"snoozeTs":5,"snooze":{"a":1}})"}, {"macapp", R"({"snoozeTs":6,"snooze":"x"})"}},
         R"({"snooze":{},"snoozeTs":6})"},
        {"a snooze without a newer timestamp is ignored",
         {{"chrome", R"({"snooze":{"a":1}})"}}, nullptr},
        {"the snooze total only rises",
         {{"chrome", R"({"snoozeTotalMs":500})"}, {"macapp", R"({"snoozeTotalMs":100})"}}, R"({"snoozeTotalMs":500})"},
        {"numbers beyond a double count as absent",
         {{"chrome", R"({"usageDeltaMs":1e400,"usageMs":1e400,"snoozeTs":1e400,"snoozeTotalMs":-1e400})"}}, nullptr},
        {"a usage sum beyond a double leaves usage unchanged",
         {{"chrome", R"({"usageMs":1.5e308})"}, {"macapp", R"({"usageDeltaMs":1.5e308})"}}, R"({"usageMs":1.5e308})"},
        {"numbers beyond a double inside scalars are dropped",
         {{"chrome", R"({"ts":1,"scalars":{"a":1e400,"b":[1e400,2]}})"}}, R"({"scalars":{"b":[null,2]}})"},
        {"applications given as objects keep the first icon that is not empty",
         {{"chrome", R"({"apps":[{"name":"Zed","icon":""},{"name":"Ann","icon":"a1"},{"name":"","icon":"x"},{"icon":"y"}]})"},
          {"macapp", R"({"apps":[{"name":"Zed","icon":"z2"},{"name":"Ann","icon":"a2"},{"name":"Bo"}]})"}},
         R"({"apps":[{"name":"Ann","icon":"a1"},{"name":"Bo","icon":""},{"name":"Zed","icon":"z2"}]})"},
        {"an icon past its bound is left out, the application kept",
         {{"chrome", std::string(R"({"apps":[{"name":"Big","icon":")") + std::string(16 * 1024 + 1, 'i') + R"("}]})"}},
         R"({"apps":[{"name":"Big","icon":""}]})"},
        {"application names as a sorted union, mixed lists not taken",
         {{"chrome", R"({"apps":["Zed","Beta",""]})"}, {"macapp", R"({"apps":["Alpha","Beta"]})"},
          {"macapp", R"({"apps":["Gamma",{"name":"Delta"}]})"}},
         R"({"apps":[{"name":"Alpha","icon":""},{"name":"Beta","icon":""},{"name":"Zed","icon":""}]})"},
        {"sites are a sorted union",
         {{"chrome", R"({"sites":["b.com","a.com"]})"}, {"macapp", R"({"sites":["a.com","c.com"]})"}},
         R"({"sites":["a.com","b.com","c.com"]})"},
        {"a contribution without sites removes that program's sites",
         {{"chrome", R"({"sites":["b.com"]})"}, {"macapp", R"({"sites":["a.com"]})"}, {"chrome", R"({"scalars":{}})"}},
         R"({"sites":["a.com"]})"},
        {"sites that are not all strings are not kept", {{"chrome", R"({"sites":["a.com",1]})"}}, nullptr},
        {"programs outside the cluster are ignored",
         {{"safari", R"({"ts":1,"scalars":{"a":1},"usageDeltaMs":5})"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hub without a directory for each case keeps the shared state of one case, and
        // anything saved, out of the next.
        hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{8787, std::nullopt, std::nullopt});
        linkChromeAndApp();
        // The syncs run in the order listed, and most of the expected results depend on it.
        for (const auto& [program, fields] : c.syncs) sync(program, fields);
        auto list = clusters();
        ASSERT_EQ(list.size(), 1u);
        if (c.shared == nullptr) {
            EXPECT_FALSE(list[0].contains("shared")) << list[0].dump();
            // There are no fields to compare in this case, and indexing below would add a "shared"
            // to the parsed copy.
            continue;
        }
        ASSERT_TRUE(list[0].contains("shared")) << list[0].dump();
        const json expected = json::parse(c.shared);
        // Just the listed fields are compared, so a case can leave out those it is not about. The
        // list is not const, so a missing key reads as null and fails the comparison.
        for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(list[0]["shared"][key], value) << key;
        }
    }
}

// The first sync names a group without a cluster, the second an empty group, and the third gives
// an empty program, which is not taken to mean the application. A delta of 5 would show up as
// "shared" if one of them got through.
TEST_F(HubMergeTest, SyncForAnotherGroupNameOrAnEmptyNameIsDropped) {
    linkChromeAndApp();
    hub_->syncFromBridge(R"({"groupName":"Other","usageDeltaMs":5})");
    hub_->syncFromBridge(R"({"groupName":"","usageDeltaMs":5})");
    hub_->syncFromBridge(R"({"program":"","groupName":"Focus","usageDeltaMs":5})");
    EXPECT_FALSE(clusters()[0].contains("shared"));
}

TEST_F(HubMergeTest, SharedUsageIsTheApplicationsClusterUsage) {
    EXPECT_FALSE(hub_->sharedUsage("Focus"));
    linkChromeAndApp();
    // The absolute 4000 counts here because no delta has come before it.
    hub_->applySync("macapp", "Focus", "site", hub::Value{{"usageResetAtMs", 0}, {"usageMs", 4000}}, 0);
    auto usage = hub_->sharedUsage("Focus");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->ms, 4000);
    // The reset at 7000 is newer than 0, so the 4000 are cleared before the delta is added: the
    // result is 1500, not 5500.
    hub_->applySync("chrome", "Focus", "site", hub::Value{{"usageResetAtMs", 7000}, {"usageDeltaMs", 1500}}, 0);
    usage = hub_->sharedUsage("Focus");
    EXPECT_EQ(usage->ms, 1500);
    EXPECT_EQ(usage->resetAtMs, 7000);
    EXPECT_FALSE(hub_->sharedUsage(""));
    // A cluster without the application does not count.
    announce("firefox", json::array({{{"name", "Work"}, {"type", "site"}}}));
    // The roster repeats "Focus" with its id, since leaving it out would take chrome out of the
    // first cluster and so dissolve it.
    announce("chrome", json::array({{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}, {{"name", "Work"}, {"type", "site"}}}));
    connect("chrome", "firefox", "Work");
    EXPECT_FALSE(hub_->sharedUsage("Work"));
    // The application leaving takes the usage with it; linking again starts anew.
    announce("macapp", json::array());
    // With the application gone chrome is alone, and a cluster of one is removed together with its
    // counters.
    EXPECT_FALSE(hub_->sharedUsage("Focus"));
    announce("macapp", json::array({{{"id", "m1"}, {"name", "Focus"}, {"type", "site"}}}));
    connect("macapp", "chrome");
    usage = hub_->sharedUsage("Focus");
    ASSERT_TRUE(usage);
    // The new link makes a new cluster, so the 1500 counted before do not come back.
    EXPECT_EQ(usage->ms, 0);
}

TEST_F(HubMergeTest, OnlyScalarsAndListsAreSaved) {
    linkChromeAndApp();
    // The save of the link has to be on disk before the key is removed; written later, it would
    // put the key back and the next check would fail.
    hub_->stop();  // the link's save is written
    ASSERT_TRUE(UserDefaultsStore(dir_.path()).removeObject(ConnectionHub::kClustersKey));
    sync("macapp", R"({"usageResetAtMs":0,"usageDeltaMs":1000,"snoozeTs":4,"snooze":{"a":1},"snoozeTotalMs":9})");
    // Usage and snooze changed in memory, but a sync with neither scalars nor lists writes
    // nothing, so the removed key stays absent.
    EXPECT_FALSE(saved());
    // A sync with scalars and lists saves the whole cluster, including the snooze from the sync
    // before it. That is why the snooze fields are expected below although this message has none.
    sync("chrome", R"({"ts":3,"scalars":{"k":"v"},"sites":["s.com"],"apps":["A"]})");
    auto list = saved();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const json& c = (*list)[0];
    EXPECT_EQ(c["members"], (json{"chrome", "macapp"}));
    EXPECT_EQ(c["memberGroupIds"], (json{{"chrome", "c1"}, {"macapp", "m1"}}));
    // Application names that came as plain strings are stored as plain strings, not as the name
    // and icon objects that clustersJSON() shows.
    EXPECT_EQ(c["contributions"]["chrome"], (json{{"scalars", {{"k", "v"}}}, {"sites", {"s.com"}}, {"apps", {"A"}}}));
    EXPECT_EQ(c["sharedScalars"], (json{{"k", "v"}}));
    EXPECT_EQ(c["sharedTs"], 3);
    EXPECT_EQ(c["sharedSnooze"], (json{{"a", 1}}));
    EXPECT_EQ(c["sharedSnoozeTs"], 4);
    EXPECT_EQ(c["sharedSnoozeTotalMs"], 9);
    // Usage stays out of the store, so a restart begins at zero.
    EXPECT_FALSE(c.contains("sharedUsageMs"));
}

TEST_F(HubMergeTest, TheLastOfManyQuickSavesIsTheOneStored) {
    linkChromeAndApp();
    // Syncs from the page and from a second thread, faster than the disk.
    std::thread other([this] {
        // This thread writes the sites of chrome and the loop below the scalars of macapp. Neither
        // touches the other's contribution, so the final state is the same however the two
        // interleave.
        for (int i = 1; i <= 150; ++i) {
            hub_->applySync("chrome", "Focus", "site", hub::Value{{"sites", {"c" + std::to_string(i) + ".com"}}}, 0);
        }
    });
    // The timestamp rises with n, so each of these syncs wins over the one before and the last
    // leaves n at 150.
    for (int i = 1; i <= 150; ++i) sync("macapp", R"({"ts":)" + std::to_string(i) + R"(,"scalars":{"n":)" + std::to_string(i) + "}}");
    // The thread must have finished before stop(), or a sync could still come after the saves that
    // stop() waits for.
    other.join();
    hub_->stop();
    auto list = saved();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["sharedScalars"], (json{{"n", 150}}));
    EXPECT_EQ((*list)[0]["sharedTs"], 150);
    EXPECT_EQ((*list)[0]["contributions"]["chrome"]["sites"], (json{"c150.com"}));

    // Destroying the hub saves too: a new hub finds the link.
    sync("macapp", R"({"ts":151,"scalars":{"n":151}})");
    // The sync above came after stop(), so nothing has waited for its save yet; destroying the hub
    // has to do that before the next one reads the directory.
    hub_.reset();
    ConnectionHub restored({0, dir_.path(), std::nullopt});
    restored.start();
    auto back = json::parse(restored.clustersJSON());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["shared"]["scalars"], (json{{"n", 151}}));
}

// ---- rosters and clusters ----

TEST_F(HubMergeTest, NewRosterDecidesMembership) {
    struct Case {
        const char* name;
        json groups;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"same group announced frozen", json::array({{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}, {"frozen", true}}}), true},
        {"same group among others", json::array({{{"name", "X"}}, {{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}}), true},
        {"renamed", json::array({{{"id", "c1"}, {"name", "Work"}, {"type", "site"}}}), false},
        {"another id", json::array({{{"id", "c9"}, {"name", "Focus"}, {"type", "site"}}}), false},
        {"another type", json::array({{{"id", "c1"}, {"name", "Focus"}, {"type", "app"}}}), false},
        {"no groups", json::array(), false},
        {"not all objects", json::array({{{"id", "c1"}, {"name", "Focus"}, {"type", "site"}}, 5}), false},
        {"not an array", json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{8787, dir_.path(), std::nullopt});
        // Firefox is the third member, so that the cluster survives with two when chrome drops out
        // and can still be examined.
        announce("firefox", json::array({{{"name", "Focus"}, {"type", "site"}}}));
        linkChromeAndApp();
        connect("firefox", "chrome");
        ASSERT_EQ(clusters()[0]["members"].size(), 3u);
        sync("chrome", R"({"sites":["c.com"]})");
        announce("chrome", c.groups);
        auto members = clusters()[0]["members"];
        ASSERT_EQ(members.size(), c.stays ? 3u : 2u);
        // Members are listed by name, so chrome is first while it belongs to the cluster and
        // firefox takes its place afterwards.
        EXPECT_EQ(members[0]["program"] == "chrome", c.stays);
        EXPECT_EQ(clusters()[0].contains("shared"), c.stays);  // its contribution leaves with it
        // The saved form must follow the roster too, or a restart would bring the dropped member
        // back.
        EXPECT_EQ((*saved())[0]["members"].size(), c.stays ? 3u : 2u);
    }
}

// An id that was unknown at the time of linking is filled in from a later roster and from then on
// binds the member to that one group.
TEST_F(HubMergeTest, MemberWithoutAGroupIdGetsTheFirstAnnouncedOne) {
    announce("chrome", json::array({{{"name", "Focus"}, {"type", "site"}}}));
    announce("macapp", json::array({{{"name", "Focus"}, {"type", "site"}}}));
    connect("macapp", "chrome");
    EXPECT_EQ(clusters()[0]["members"][0]["groupId"], "");
    announce("chrome", json::array({{{"id", "c5"}, {"name", "Focus"}, {"type", "site"}, {"frozen", true}},
                                    {{"id", "c6"}, {"name", "Focus"}, {"type", "site"}}}));
    // The first matching group in the roster gives its id, even though it is frozen and the second
    // is not.
    EXPECT_EQ(clusters()[0]["members"][0]["groupId"], "c5");
    EXPECT_EQ((*saved())[0]["memberGroupIds"]["chrome"], "c5");
    // From now on the recorded id must be announced.
    announce("chrome", json::array({{{"id", "c6"}, {"name", "Focus"}, {"type", "site"}}}));
    // "c6" has the right name and type but not the recorded "c5", so chrome leaves, and the
    // cluster falls to one member and is removed.
    EXPECT_EQ(clusters().size(), 0u);
}

// Losing the second to last member removes the cluster itself, and the change reaches the store.
TEST_F(HubMergeTest, ClusterFallingUnderTwoMembersIsRemovedAndNoLongerSaved) {
    linkChromeAndApp();
    EXPECT_EQ(hub_->activeClusterCount(), 1);
    announce("chrome", json::array());
    EXPECT_EQ(hub_->clustersJSON(), "[]");
    // The store holds an empty list afterwards, so the next start finds no cluster to restore.
    EXPECT_EQ(*saved(), json::array());
    EXPECT_EQ(hub_->activeClusterCount(), 0);
}

// Name and type together identify a cluster, so "Focus" exists once as "site" and once as "app".
TEST_F(HubMergeTest, OneClusterPerGroupNameAndType) {
    announce("chrome", json::array({{{"name", "Focus"}, {"type", "site"}}, {{"name", "Focus"}, {"type", "app"}}}));
    announce("firefox", json::array({{{"name", "Focus"}, {"type", "site"}}, {{"name", "Focus"}, {"type", "app"}}}));
    announce("macapp", json::array({{{"name", "Focus"}, {"type", "site"}}}));
    connect("chrome", "firefox");
    // A cluster for this name and type exists already, so the application is added to it as the
    // third member.
    connect("macapp", "firefox");  // joins the same cluster
    connect("chrome", "firefox", "Focus", "app");
    auto list = clusters();
    ASSERT_EQ(list.size(), 2u);
    // The clusters come in the order in which they were made, which the indexes used below rely
    // on.
    EXPECT_EQ(list[0]["groupType"], "site");
    EXPECT_EQ(list[0]["members"].size(), 3u);
    EXPECT_EQ(list[1]["groupType"], "app");
    EXPECT_EQ(list[1]["members"].size(), 2u);
    EXPECT_EQ(hub_->activeClusterCount(), 2);

    // Disconnect with an unknown id falls back to the first cluster of that name.
    hub_->disconnectFromBridge(R"({"clusterId":"NOPE","groupName":"Focus","program":"firefox"})");
    list = clusters();
    EXPECT_EQ(list[0]["members"].size(), 2u);
    EXPECT_EQ(list[1]["members"].size(), 2u);
    // By id, the application by default.
    hub_->disconnectFromBridge(json{{"clusterId", list[0]["id"]}}.dump());
    list = clusters();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["groupType"], "app");
}

// A cluster holds so many programs and no more, so that its saved form
// stays within what a restart reads.
TEST_F(HubMergeTest, AClusterTakesSoManyProgramsAndNoMore) {
    const json focus = json::array({{{"name", "Focus"}, {"type", "site"}}});
    announce("macapp", focus);
    // The limit counts the application as well. It and p1 to p(n-1) fill the cluster, so the
    // loop's last two programs, p(n) and p(n+1), are the ones refused.
    const int n = static_cast<int>(ConnectionHub::kMaxMembersPerCluster);
    for (int i = 1; i < n + 2; ++i) {
        SCOPED_TRACE(i);
        announce("p" + std::to_string(i), focus);
        connect("macapp", "p" + std::to_string(i));
        // Taking the rejection in each step also clears it, so it belongs to the link just tried.
        const auto rejection = hub_->takeLocalRejectionJSON();
        if (i < n) {
            EXPECT_EQ(rejection, std::nullopt);
        } else {
            EXPECT_EQ(rejection, R"({"reason":"too many programs in the linked \"Focus\" group"})");
        }
    }
    ASSERT_EQ(clusters().size(), 1u);
    EXPECT_EQ(clusters()[0]["members"].size(), ConnectionHub::kMaxMembersPerCluster);
    // All of it comes back after a restart.
    hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir_.path(), std::nullopt});
    hub_->start();
    EXPECT_EQ(clusters()[0]["members"].size(), ConnectionHub::kMaxMembersPerCluster);
}

// A request that is well formed but cannot be met leaves a reason for the page. One that is
// unreadable, lacks a target or a group name, or links a program with itself is dropped without a
// reason.
TEST_F(HubMergeTest, ConnectRequestsAreCheckedAndRejectedForTheApplication) {
    struct Case {
        const char* name;
        std::string request;
        // Without a value the request is expected to be dropped silently.
        std::optional<std::string> rejection;
    };
    // Chrome has "Focus" open and "Frozen" frozen, while the application has "Frozen" and "Mine"
    // open and lacks "Focus". The application's own side is checked first, so a request for
    // "Focus" gets the reason about its own group and not one about chrome.
    announce("chrome", json::array({{{"name", "Focus"}, {"type", "site"}},
                                    {{"name", "Frozen"}, {"type", "site"}, {"frozen", true}}}));
    announce("macapp", json::array({{{"name", "Frozen"}, {"type", "site"}}, {{"name", "Mine"}, {"type", "site"}}}));
    const std::vector<Case> cases = {
        {"application lacks the group", R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})",
         R"({"reason":"this group must be unfrozen to connect"})"},
        {"other side has it frozen", R"({"toProgram":"chrome","groupName":"Frozen","groupType":"site"})",
         R"({"reason":"no matching unfrozen \"Frozen\" group on chrome"})"},
        {"other side never announced", R"({"toProgram":"edge","groupName":"Mine","groupType":"site"})",
         R"({"reason":"no matching unfrozen \"Mine\" group on edge"})"},
        {"type must match", R"({"toProgram":"chrome","groupName":"Mine","groupType":"app"})",
         R"({"reason":"this group must be unfrozen to connect"})"},
        {"empty target", R"({"groupName":"Focus","groupType":"site"})", std::nullopt},
        {"empty group name", R"({"toProgram":"chrome"})", std::nullopt},
        {"same program", R"({"toProgram":"macapp","groupName":"Mine","groupType":"site"})", std::nullopt},
        {"not an object", R"(["toProgram"])", std::nullopt},
        {"not JSON", R"({"toProgram":)", std::nullopt},
        {"nested too deep", R"({"toProgram":"chrome","groupName":"Focus","x":)" + std::string(70, '[') +
                                std::string(70, ']') + "}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_->connectFromBridge(c.request);
        EXPECT_EQ(hub_->takeLocalRejectionJSON(), c.rejection);
        // Taking the rejection empties it, so the page sees it once.
        EXPECT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt);
        EXPECT_EQ(hub_->clustersJSON(), "[]");
    }
    // Two rejections before the page looks: the later one.
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    // There is room for one rejection, and this one replaces the one for "Focus".
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Frozen","groupType":"site"})");
    EXPECT_EQ(hub_->takeLocalRejectionJSON(), R"({"reason":"no matching unfrozen \"Frozen\" group on chrome"})");

    // Only "toProgram" and "groupName": the application's group of type "".
    announce("chrome", json::array({{{"name", "Plain"}}}));
    announce("macapp", json::array({{{"id", "m7"}, {"name", "Plain"}}}));
    // A missing type is read as the empty string on both sides: in the request and in the groups
    // announced above without one, so they match.
    hub_->connectFromBridge(R"({"toProgram":"chrome","groupName":"Plain"})");
    EXPECT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt);
    auto list = clusters();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["groupType"], "");
    EXPECT_EQ(list[0]["members"][0]["program"], "chrome");
    EXPECT_EQ(list[0]["members"][1]["program"], "macapp");
    // The id from the roster is recorded at the moment of linking.
    EXPECT_EQ(list[0]["members"][1]["groupId"], "m7");
}

TEST_F(HubMergeTest, PageTextThatIsNotAnObjectChangesNothing) {
    linkChromeAndApp();
    // The cluster is there so that damage would show: text wrongly read as an empty roster, for
    // instance, would dissolve it.
    const std::string before = hub_->clustersJSON();
    using EntryPoint = void (ConnectionHub::*)(std::string_view);
    // Four entry points with six texts make 24 calls. A call must neither throw, nor change the
    // clusters, nor leave a rejection.
    for (EntryPoint call : {&ConnectionHub::announceFromBridge, &ConnectionHub::connectFromBridge,
                            &ConnectionHub::disconnectFromBridge, &ConnectionHub::syncFromBridge}) {
        // The last text is a complete object but holds the byte 0xFF, which cannot occur in UTF-8;
        // the one before it lacks its closing brace.
        for (const char* text : {"[]", "null", "\"macapp\"", "", "{\"groupName\":\"Focus\"", "{\"groupName\":\"\xFF\"}"}) {
            SCOPED_TRACE(text);
            (hub_.get()->*call)(text);
            EXPECT_EQ(hub_->clustersJSON(), before);
            EXPECT_EQ(hub_->takeLocalRejectionJSON(), std::nullopt);
        }
    }
}

TEST_F(HubMergeTest, StatusDocumentOfAHubThatNeverStarted) {
    // The whole text is compared, so the order of the keys is fixed as well. The address shows the
    // configured port although nothing listens on it.
    EXPECT_EQ(hub_->currentStatusJSON(),
              R"({"running":false,"state":"off","address":"ws://127.0.0.1:8787","peers":[],"error":"",)"
              R"("allowedOrigins":[],"originRequests":[],"refusedOrigins":[]})");
    EXPECT_EQ(hub_->clustersJSON(), "[]");
    EXPECT_EQ(hub_->activeClusterCount(), 0);
}

TEST_F(HubMergeTest, ClusterObjectShape) {
    linkChromeAndApp();
    // The keys are sent as "b" before "a" on purpose, to show below that the hub keeps the
    // sender's order.
    sync("chrome", R"({"ts":2,"scalars":{"b":1,"a":2}})");
    // The raw text is kept next to the parsed copy, because nlohmann's json sorts object keys and
    // would hide their order.
    auto text = hub_->clustersJSON();
    auto list = clusters();
    const std::string id = list[0]["id"];
    EXPECT_EQ(id.size(), 36u);
    // One sync with scalars is enough for "shared" to carry its full set of fields, with zeros and
    // empty lists for those not sent. The application counts as online without a connection, while
    // chrome has none and so makes "allOnline" false.
    EXPECT_EQ(text, R"([{"id":")" + id +
                        R"(","groupName":"Focus","groupType":"site","allOnline":false,"members":[)"
                        R"({"program":"chrome","groupName":"Focus","groupId":"c1","online":false},)"
                        R"({"program":"macapp","groupName":"Focus","groupId":"m1","online":true}],)"
                        R"("shared":{"scalars":{"b":1,"a":2},"ts":2,"sites":[],"apps":[],"usageMs":0,)"
                        R"("usageResetAtMs":0,"snooze":{},"snoozeTs":0,"snoozeTotalMs":0}}])");
}

// ---- saved clusters ----

TEST_F(HubMergeTest, RestoreKeepsValidClustersWithTwoMembers) {
    // "B" has one member and the third entry an id that is not a string, so both are left out. "C"
    // stays although its group id and timestamp have the wrong type; those values are ignored. The
    // second "A" replaces the first, and its 1e400 does not make the list unreadable.
    const std::string savedText = R"([
        {"id":"A","groupName":"Focus","groupType":"site","members":["chrome","macapp"],
         "memberGroupIds":{"chrome":"c1"},"contributions":{"chrome":{"scalars":{"x":1},"sites":["s.com"]}},
         "sharedScalars":{"x":1},"sharedTs":4,"sharedSnooze":{"u":1},"sharedSnoozeTs":2,"sharedSnoozeTotalMs":3},
        {"id":"B","groupName":"Lonely","groupType":"site","members":["chrome"]},
        {"id":5,"groupName":"Bad","groupType":"site","members":["a","b"]},
        {"id":"C","groupName":"Work","groupType":"","members":["a","b"],"memberGroupIds":{"a":1},"sharedTs":"x"},
        {"id":"A","groupName":"Focus2","groupType":"site","members":["chrome","macapp"],"sharedTs":1e400}
    ])";
    UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, savedText);
    ConnectionHub hub({0, dir_.path(), std::nullopt});
    hub.start();
    auto list = json::parse(hub.clustersJSON());
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["id"], "A");
    EXPECT_EQ(list[0]["groupName"], "Focus2");  // the later object with that id
    // The later "A" replaces the earlier one completely, so the scalars, sites and snooze of the
    // first are not carried over.
    EXPECT_FALSE(list[0].contains("shared"));
    EXPECT_EQ(list[1]["id"], "C");
    EXPECT_EQ(list[1]["members"][0]["groupId"], "");
    ASSERT_TRUE(hub.sharedUsage("Focus2"));  // the application is a member again
    EXPECT_EQ(hub.sharedUsage("Focus2")->ms, 0);
    // The members of "Work" are "a" and "b", so the application has no usage there.
    EXPECT_FALSE(hub.sharedUsage("Work"));
    // Stopping waits for outstanding saves, so none of them can overwrite the texts written next.
    hub.stop();

    // Text that is not JSON, an object in place of the list, and a list with an element that is
    // not an object must each start the hub with no clusters.
    for (const char* unreadable : {"not json", "{}", R"([1,{"id":"A"}])"}) {
        UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, unreadable);
        ConnectionHub other({0, dir_.path(), std::nullopt});
        other.start();
        EXPECT_EQ(other.clustersJSON(), "[]") << unreadable;
    }

    // The good text is read again after the unreadable ones, so a failed start leaves nothing
    // behind that spoils a later one.
    UserDefaultsStore(dir_.path()).setData(ConnectionHub::kClustersKey, savedText);
    ConnectionHub restored({0, dir_.path(), std::nullopt});
    restored.start();
    auto first = json::parse(restored.clustersJSON());
    ASSERT_EQ(first.size(), 2u);
}

TEST_F(HubMergeTest, RestoredClusterCarriesSharedStateButNoUsage) {
    linkChromeAndApp();
    // The usage of 500 is sent along to show that it is lost in the restart while the snooze next
    // to it survives.
    sync("chrome", R"({"ts":4,"scalars":{"x":1},"sites":["s.com"],"snoozeTs":2,"snooze":{"u":1},"snoozeTotalMs":3,"usageMs":500})");
    sync("chrome", R"({"ts":4,"scalars":{"x":1},"sites":["s.com"]})");  // saves the snooze too
    // Replacing the hub finishes the old one's saves first; start() then reads them from the same
    // directory.
    hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir_.path(), std::nullopt});
    hub_->start();
    auto list = clusters();
    ASSERT_EQ(list.size(), 1u);
    // The usage is back at 0, not 500, and the application list that was never sent appears as an
    // empty one.
    EXPECT_EQ(list[0]["shared"], (json{{"scalars", {{"x", 1}}}, {"ts", 4}, {"sites", {"s.com"}}, {"apps", json::array()},
                                       {"usageMs", 0}, {"usageResetAtMs", 0}, {"snooze", {{"u", 1}}}, {"snoozeTs", 2},
                                       {"snoozeTotalMs", 3}}));
    // Rosters were not saved: linking anew needs a new announcement.
    connect("macapp", "chrome", "Focus", "site");
    // The restored cluster still has both members, but a new link is checked against the rosters,
    // and the application's is empty until it announces again.
    EXPECT_EQ(hub_->takeLocalRejectionJSON(), R"({"reason":"this group must be unfrozen to connect"})");
}

}  // namespace
}  // namespace hushwall
