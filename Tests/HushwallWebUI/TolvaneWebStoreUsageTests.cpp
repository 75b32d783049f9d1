// The usage counters and snoozes in the settings document: merged into it
// by the loop, read loosely, shown from a file read again only when it
// changed, and snoozes held to their group's length.
#include "TolvaneWebStoreTesting.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::put;
using test::WebStoreTest;

TEST_F(WebStoreTest, WriteUsageMergesAndKeepsEveryOtherKey) {
    put(doc(), R"({ "zeta": {"deep": [1, 2.5, "x"]},
                   "blockedGroups": [{"id": "g1", "name": "One"}, {"id": "g2"}],
                   "usageTimersMs": {"g1": 5, "g2": 7, "t": "text", "n": null, "b": true},
                   "parentalPasswordSalt": "s", "globalSettings": {"connection": {"serverEnabled": true}} })");
    store.writeUsage({{"g1", 60000}, {"g3", 1.5}}, {});
    EXPECT_EQ(slurp(doc()),
              R"({"blockedGroups":[{"id":"g1","name":"One"},{"id":"g2"}],)"
              R"("globalSettings":{"connection":{"serverEnabled":true}},"parentalPasswordSalt":"s",)"
              R"("usageTimersMs":{"b":1,"g1":60000,"g2":7,"g3":1.5},"zeta":{"deep":[1,2.5,"x"]}})");

    // A second merge reuses the encoded members of the first: still the
    // canonical text of the whole merged object.
    store.writeUsage({{"g2", 8}}, {{"g1", 1700000000000.5}});
    const std::string merged = slurp(doc());
    auto tree = json::parse(merged);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(merged, json::encodeCanonical(*tree));
    EXPECT_EQ((*tree)["usageTimersMs"], Json::parse(R"({"b":1,"g1":60000,"g2":8,"g3":1.5})"));
    EXPECT_EQ((*tree)["usageResetAtMs"], Json::parse(R"({"g1":1700000000000.5})"));
    EXPECT_EQ((*tree)["zeta"], Json::parse(R"({"deep":[1,2.5,"x"]})"));
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g2"), 8);

    // A non-object under the touched key is replaced; the other map stays.
    put(doc(), R"({"usageResetAtMs":[1],"usageTimersMs":{"g":1}})");
    store.writeUsage({}, {{"g", 1700000000000.0}});
    EXPECT_EQ(slurp(doc()), R"({"usageResetAtMs":{"g":1700000000000},"usageTimersMs":{"g":1}})");
    EXPECT_EQ(store.loadUsageTimers(),
              (TolvaneWebStore::UsageTimers{{{"g", 1}}, {{"g", 1700000000000.0}}}));
}

// The page's usage display reads the file again only when it changed, and
// sees every change: a replaced file of the same size, one rewritten in
// place, the store's own merge, a removed file.
TEST_F(WebStoreTest, TheUsageShownIsReadAgainOnlyWhenTheFileChanged) {
    put(doc(), R"({"usageTimersMs":{"g1":5},"usageResetAtMs":{"g1":100}})");
    EXPECT_EQ(store.loadUsageTimersToShow().timersMs, (std::map<std::string, double>{{"g1", 5}}));
    const int reads = files->reads;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(store.loadUsageTimersToShow().timersMs.at("g1"), 5);
    EXPECT_EQ(files->reads, reads);

    struct Change {
        const char* name;
        std::function<void()> make;
        double shown;
    };
    const std::vector<Change> changes = {
        {"replaced, same size",
         [&] {
             put(base / "other.json", R"({"usageTimersMs":{"g1":6},"usageResetAtMs":{"g1":100}})");
             fs::rename(base / "other.json", doc());
         },
         6},
        {"rewritten in place", [&] { put(doc(), R"({"usageTimersMs":{"g1":70},"usageResetAtMs":{"g1":100}})"); }, 70},
        {"merged by the store", [&] { store.writeUsage({{"g1", 90}}, {}); }, 90},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_EQ(store.loadUsageTimersToShow().timersMs.at("g1"), c.shown);
    }
    fs::remove(doc());
    EXPECT_TRUE(store.loadUsageTimersToShow().timersMs.empty());
}

TEST_F(WebStoreTest, WriteUsageWritesNothingWithoutAnObjectDocument) {
    LogCapture log;
    store.writeUsage({}, {});  // does not even read
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(base));

    for (const char* text : {"[{\"id\":\"g\"}]", "{broken", "\"text\""}) {
        put(doc(), text);
        store.writeUsage({{"g", 1}}, {{"g", 2}});
        EXPECT_EQ(slurp(doc()), text);
    }
    put(doc(), "{\"a\":1}");
    store.writeUsage({{"g", std::numeric_limits<double>::infinity()}}, {});
    EXPECT_EQ(slurp(doc()), "{\"a\":1}");
}

TEST_F(WebStoreTest, UsageAndSnoozeReadersAreLoose) {
    put(doc(), R"({"usageTimersMs": {"a": 1.5, "b": false, "c": "3", "d": null, "e": [1], "f": {}},
                   "usageResetAtMs": 12,
                   "groupSnoozes": {
                     "full": {"startsAtMs": 1000, "untilMs": 2000.5, "cooldownUntilMs": true, "justification": "why"},
                     "bad": {"startsAtMs": 0, "untilMs": -5, "cooldownUntilMs": "3000", "justification": 7},
                     "empty": {},
                     "array": [1, 2]}})");
    auto usage = store.loadUsageTimers();
    EXPECT_EQ(usage.timersMs, (std::map<std::string, double>{{"a", 1.5}, {"b", 0}}));
    EXPECT_TRUE(usage.resetAtMs.empty());

    auto snoozes = store.loadSnoozes();
    ASSERT_EQ(snoozes.size(), 3u);
    EXPECT_EQ(snoozes.at("full"), (SnoozeState{Instant::fromSeconds(1), Instant::fromSeconds(2.0005),
                                               Instant::fromSeconds(0.001), "why"}));
    EXPECT_EQ(snoozes.at("bad"), (SnoozeState{std::nullopt, std::nullopt, std::nullopt, ""}));
    EXPECT_EQ(snoozes.at("empty"), (SnoozeState{std::nullopt, std::nullopt, std::nullopt, ""}));

    for (const char* text : {R"({"groupSnoozes":[]})", "[]", "{x"}) {
        put(doc(), text);
        EXPECT_TRUE(store.loadSnoozes().empty()) << text;
        EXPECT_EQ(store.loadUsageTimers(), TolvaneWebStore::UsageTimers{}) << text;
    }
}

// Whatever end the document gives a snooze of a group, it lasts at most the
// group's snooze length: from its start, or from its grant when it starts
// at once (the grant the page recorded, or this store's first read of it
// when that is earlier). Snoozes of ids no group has are read as written.
TEST_F(WebStoreTest, ASnoozeNeverLastsLongerThanItsGroupsSnoozeLength) {
    const double now = 1700000000.0 * 1000;
    const double minute = 60000;
    const double year2286 = 1e13;
    struct Case {
        const char* what;
        int snoozeMinutes;
        Json entry;
        double until;  // as read
    };
    const Case cases[] = {
        {"as the page grants it", 5, {{"untilMs", now + 5 * minute}, {"grantedAtMs", now}}, now + 5 * minute},
        {"delayed, as granted", 5, {{"startsAtMs", now + 2 * minute}, {"untilMs", now + 7 * minute}, {"grantedAtMs", now}},
         now + 7 * minute},
        {"shorter than the length", 5, {{"untilMs", now + minute}}, now + minute},
        {"far end, granted now", 5, {{"untilMs", year2286}, {"grantedAtMs", now}}, now + 5 * minute},
        {"far end, granted an hour ago", 5, {{"untilMs", year2286}, {"grantedAtMs", now - 60 * minute}}, now - 55 * minute},
        {"far end, a grant still to come", 5, {{"untilMs", year2286}, {"grantedAtMs", year2286}}, now + 5 * minute},
        {"far end, no grant", 5, {{"untilMs", year2286}, {"grantedAtMs", "soon"}}, now + 5 * minute},
        {"a late start, a long snooze", 5, {{"startsAtMs", now + 55 * minute}, {"untilMs", now + 120 * minute}},
         now + 60 * minute},
        {"started an hour ago", 5, {{"startsAtMs", now - 60 * minute}, {"untilMs", now + 60 * minute}}, now - 55 * minute},
        {"no snoozes of any length", 0, {{"untilMs", now + minute}, {"grantedAtMs", now}}, now},
        {"a length below 0", -3, {{"untilMs", now + minute}, {"grantedAtMs", now}}, now},
    };
    Json groups = Json::array();
    Json snoozes = Json::object();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "g" + std::to_string(i);
        groups.push_back({{"id", id}, {"name", id}, {"allowSnooze", true}, {"snoozeMinutes", cases[i].snoozeMinutes}});
        Json entry = cases[i].entry;
        entry["justification"] = cases[i].what;
        snoozes[id] = entry;
    }
    snoozes["nobody"] = {{"untilMs", year2286}, {"justification", ""}};
    Json document = {{"blockedGroups", groups}, {"groupSnoozes", snoozes}};
    put(doc(), document.dump());

    // Read again and again, later: the first read stays the grant.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto read = store.loadSnoozes();
        ASSERT_EQ(read.size(), std::size(cases) + 1);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].what);
            const SnoozeState& s = read.at("g" + std::to_string(i));
            ASSERT_TRUE(s.until);
            EXPECT_DOUBLE_EQ(s.until->epochMilliseconds(), cases[i].until);
            EXPECT_EQ(s.justification, cases[i].what);
        }
        EXPECT_EQ(read.at("nobody").until, Instant::fromEpochMilliseconds(year2286));
        clock.advance(10 * 60);
    }

    // Ten minutes on (and more), the same far snooze is over; one written
    // anew is a new grant, bounded from now.
    const double later = now + 30 * minute;
    EXPECT_EQ(store.loadSnoozes().at("g6").phase(Instant::fromEpochMilliseconds(later)), SnoozePhase::none);
    document["groupSnoozes"]["g6"] = {{"untilMs", year2286 + 1}, {"justification", ""}};
    put(doc(), document.dump());
    const SnoozeState anew = store.loadSnoozes().at("g6");
    EXPECT_DOUBLE_EQ(anew.until->epochMilliseconds(), later + 5 * minute);
    EXPECT_EQ(anew.phase(Instant::fromEpochMilliseconds(later)), SnoozePhase::active);
}

TEST_F(WebStoreTest, UsageKeysKeepThePagesSpelling) {
    const std::string decomposed = "cafe\xCC\x81";  // "café" as e + combining acute
    const std::string composed = "caf\xC3\xA9";     // "café" as one character
    const std::string kelvin = "\xE2\x84\xAA";      // KELVIN SIGN, the same text as "K"
    put(doc(), R"({"usageTimersMs":{")" + decomposed + R"(":5,")" + kelvin + R"(":1,"plain":2}})");

    auto timers = store.loadUsageTimers().timersMs;
    EXPECT_EQ(timers, (std::map<std::string, double>{{decomposed, 5}, {kelvin, 1}, {"plain", 2}}));
    ASSERT_NE(findByUnicodeText(timers, composed), nullptr);
    EXPECT_EQ(*findByUnicodeText(timers, composed), 5);
    ASSERT_NE(findByUnicodeText(timers, "K"), nullptr);
    EXPECT_EQ(*findByUnicodeText(timers, "K"), 1);
    EXPECT_EQ(findByUnicodeText(timers, "cafe"), nullptr);

    // Given ids that are the same text replace the page's entries under the
    // page's keys; a new id is added exactly as given.
    const std::string fresh = "ne\xCC\x81";  // decomposed, not normalised on the way
    store.writeUsage({{composed, 7}, {"K", 3}, {fresh, 4}}, {{composed, 1700000000000.0}});
    EXPECT_EQ(slurp(doc()), R"({"usageResetAtMs":{")" + composed + R"(":1700000000000},"usageTimersMs":{")" + decomposed +
                                R"(":7,")" + fresh + R"(":4,"plain":2,")" + kelvin + R"(":3}})");
    EXPECT_EQ(store.loadUsageTimers().timersMs,
              (std::map<std::string, double>{{decomposed, 7}, {kelvin, 3}, {fresh, 4}, {"plain", 2}}));
}
