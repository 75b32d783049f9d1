#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <fstream>
#include <map>
#include <thread>

#include "HushwallCore/ChromeExtensionImport.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/OtherAccountChild.hpp"
#include "Support/ReadCalls.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using test::slurp;

namespace {

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class WebStoreTest : public ::testing::Test {
protected:
    WebStoreTest()
        : base(tmp.path() / "hushwallSuite"),
          files(std::make_shared<test::FailingFileOperations>("write")),
          clock(Instant::fromSeconds(1700000000)),
          store(std::make_shared<SharedAppGroupStore>(base, files), clock) {}

    fs::path doc() const { return base / "web-store.json"; }
    fs::path plan() const { return base / "enforcement-plan.json"; }
    std::string readFailed(const fs::path& p, const std::string& why) const {
        return "[SharedAppGroupStore] readData FAILED for " + p.string() + ": " + why;
    }

    test::TempDir tmp;
    fs::path base;
    std::shared_ptr<test::FailingFileOperations> files;
    ManualClock clock;
    TolvaneWebStore store;
};

}  // namespace

TEST_F(WebStoreTest, SeedWritesTheDefaultDocumentOnlyWhenThereIsNone) {
    const std::string path = doc().string();
    {
        LogCapture log;
        store.seedIfNeeded();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   readFailed(doc(), "No such file or directory"),
                                   "[TolvaneWebStore] seedIfNeeded: no file at " + path + " \u2014 writing default store",
                                   "[TolvaneWebStore] seedIfNeeded: \u2713 file written successfully",
                               }));
        EXPECT_EQ(slurp(doc()), R"({"blockedGroups":[]})");
        EXPECT_EQ(slurp(plan()), R"({"entries":[],"generatedAt":"2023-11-14T22:13:20Z"})");
    }
    // A document that is there, even one that is not JSON, stays as it is.
    put(doc(), "not json {");
    fs::remove(plan());
    {
        LogCapture log;
        store.seedIfNeeded();
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[TolvaneWebStore] seedIfNeeded: file already exists (" + path + ")"});
        EXPECT_EQ(slurp(doc()), "not json {");
        EXPECT_FALSE(fs::exists(plan()));
    }
}

TEST_F(WebStoreTest, SeedLeavesADocumentThatCannotBeRead) {
    const std::string settings = R"({"blockedGroups":[{"id":"mine"}]})";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"I/O error", [&] { put(doc(), settings), files->readError = EIO; },
         readFailed(doc(), "Input/output error")},
        {"permission refused", [&] { put(doc(), settings), files->readError = EACCES; },
         readFailed(doc(), "Permission denied")},
        {"directory at the path", [&] { fs::create_directories(doc()); }, readFailed(doc(), "not a regular file")},
        {"file where the directory should be", [&] { put(base, settings); },
         readFailed(doc(), "Not a directory")},
    };
    for (const auto& c : cases) {
        fs::remove_all(base);
        files->readError = 0;
        c.arrange();
        LogCapture log;
        store.seedIfNeeded();
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        files->readError = 0;
        if (fs::is_regular_file(doc())) {
            EXPECT_EQ(slurp(doc()), settings) << c.name;
        }
        if (fs::is_regular_file(base)) {
            EXPECT_EQ(slurp(base), settings) << c.name;
        }
        EXPECT_FALSE(fs::exists(plan())) << c.name;
    }
}

TEST_F(WebStoreTest, SeedReportsAWriteThatDidNotLand) {
    files->writeError = ENOSPC;
    LogCapture log;
    store.seedIfNeeded();
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "[SharedAppGroupStore] writeData FAILED for " + doc().string() +
                            ": write: No space left on device");
    EXPECT_EQ(lines.back(), "[TolvaneWebStore] seedIfNeeded: \u2717 file still missing after write!");
    EXPECT_FALSE(fs::exists(doc()));
}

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

TEST_F(WebStoreTest, ConnectionServerFlag) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"globalSettings":{"connection":{"serverEnabled":true}}})", true},
        {R"({"globalSettings":{"connection":{"serverEnabled":1}}})", true},
        {R"({"globalSettings":{"connection":{"serverEnabled":1.0}}})", true},
        {R"({"globalSettings":{"connection":{"serverEnabled":false}}})", false},
        {R"({"globalSettings":{"connection":{"serverEnabled":"true"}}})", false},
        {R"({"globalSettings":{"connection":{"serverEnabled":2}}})", false},
        {R"({"globalSettings":{"connection":[true]}})", false},
        {R"({"globalSettings":true})", false},
        {R"([{"globalSettings":{"connection":{"serverEnabled":true}}}])", false},
        {"{", false},
    };
    for (const auto& [text, expected] : cases) {
        put(doc(), text);
        EXPECT_EQ(store.loadConnectionServerEnabled(), expected) << text;
    }
    fs::remove(doc());
    EXPECT_FALSE(store.loadConnectionServerEnabled());
}

TEST_F(WebStoreTest, SaveWritesTheWholeDocumentAndRebuildsThePlan) {
    store.shared().setTargets({BlockTarget{"extra.app", BlockTarget::Kind::application, "Extra", "extra.app", {}}},
                              "g1");
    Json page = Json::parse(R"({"usageTimersMs":{"g1":3},"blockedGroups":[
        {"id":"g1","name":"Work","mode":"timer","allowedMinutes":20,"apps":[{"id":"com.example.Game"}]},
        {"id":"g2","enabled":false}]})");
    store.save(page);
    EXPECT_EQ(slurp(doc()), json::encodeCanonical(page));
    auto saved = store.shared().loadEnforcementPlan();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->entries.size(), 1u);
    EXPECT_EQ(saved->entries[0].groupID, "g1");
    EXPECT_EQ(saved->entries[0].thresholdMinutes, 20);
    EXPECT_EQ(saved->entries[0].applicationTargetIDs, (std::set<std::string>{"com.example.Game", "extra.app"}));
    EXPECT_EQ(saved->generatedAt, clock.now());

    // Groups that do not import: the document is replaced, the plan kept,
    // and nothing is printed.
    const std::string planBefore = slurp(plan());
    clock.advance(60);
    {
        LogCapture log;
        store.save(Json::parse(R"({"blockedGroups":{"id":"g1"}})"));
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(slurp(doc()), R"({"blockedGroups":{"id":"g1"}})");
    EXPECT_EQ(slurp(plan()), planBefore);

    // The document cannot be written (a directory at its path): the plan is
    // still rebuilt from the bytes of the save.
    fs::remove(doc());
    fs::create_directories(doc() / "inner");
    {
        LogCapture log;
        store.save(Json::parse(R"({"blockedGroups":[{"id":"g3","name":"Three"}]})"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[SharedAppGroupStore] writeData FAILED for " +
                                                        doc().string() + ": rename: Is a directory"});
    }
    EXPECT_TRUE(fs::is_directory(doc() / "inner"));
    saved = store.shared().loadEnforcementPlan();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->entries.size(), 1u);
    EXPECT_EQ(saved->entries[0].groupID, "g3");
    EXPECT_EQ(saved->generatedAt, clock.now());
}

// A page's counters are those it last received; the loop may have charged
// more since. Per group: the stored counter wins only when it is larger and
// of the same reset instant.
TEST_F(WebStoreTest, SaveKeepsTheLargerCounterOfTheSamePeriod) {
    put(doc(), Json::parse(R"({"blockedGroups":[],"usageTimersMs":{
        "later":9000,"pageAhead":9000,"newPeriod":9000,"noPageTimer":9000,"noPageReset":9000,"caf\u00e9":9000},
        "usageResetAtMs":{"later":1000,"pageAhead":1000,"newPeriod":1000,"noPageTimer":1000,"caf\u00e9":1000}})").dump());
    struct Case {
        const char* id;
        Json pageTimer;  // null: the page has none
        Json pageReset;
        Json saved;      // null: none saved
    };
    const Case cases[] = {
        {"later", 5000, 1000, 9000},
        {"pageAhead", 12000, 1000, 12000},
        {"newPeriod", 3000, 2000, 3000},
        {"noPageTimer", nullptr, 1000, 9000},
        {"noPageReset", 4000, nullptr, 4000},
        {"pageOnly", 100, 5, 100},
        {"cafe\u0301", 10, 1000, 9000},  // the same text as the stored key: kept in the page's spelling
    };
    Json page = Json::parse(R"({"blockedGroups":[{"id":"g1","name":"Work"}],"own":{"x":[1,"two"]},
        "usageTimersMs":{"odd":"text"},"usageResetAtMs":{}})");
    for (const Case& c : cases) {
        if (!c.pageTimer.is_null()) page["usageTimersMs"][c.id] = c.pageTimer;
        if (!c.pageReset.is_null()) page["usageResetAtMs"][c.id] = c.pageReset;
    }
    store.save(page);
    const Json saved = Json::parse(slurp(doc()));
    for (const Case& c : cases) {
        EXPECT_EQ(saved["usageTimersMs"].value(c.id, Json()), c.saved) << c.id;
        EXPECT_EQ(saved["usageResetAtMs"].value(c.id, Json()), page["usageResetAtMs"].value(c.id, Json())) << c.id;
    }
    // Nothing else of the page's value changes; no stored key comes back.
    Json expected = page;
    for (const Case& c : cases) expected["usageTimersMs"][c.id] = c.saved;
    EXPECT_EQ(saved, expected);
    EXPECT_FALSE(saved["usageTimersMs"].contains("caf\u00e9"));

    // A page value that is a bare list is saved as it is.
    const Json list = Json::parse(R"([{"id":"later","name":"L"}])");
    store.save(list);
    EXPECT_EQ(slurp(doc()), json::encodeCanonical(list));
}

TEST_F(WebStoreTest, SaveRefusesValuesThatAreNotDocuments) {
    put(doc(), "{\"keep\":true}");
    const Json refused[] = {
        Json("text"),
        Json(5),
        Json(nullptr),
        Json{{"n", std::numeric_limits<double>::quiet_NaN()}},
        Json::array({Json{{"x", std::numeric_limits<double>::infinity()}}}),
        Json{{"bytes", Json::binary({1, 2})}},
    };
    LogCapture log;
    for (const auto& value : refused) {
        store.save(value);
        EXPECT_EQ(slurp(doc()), "{\"keep\":true}");
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(plan()));
}

TEST_F(WebStoreTest, ImportedGroupsAndItsLinesNeverQuoteTheDocument) {
    {
        LogCapture log;
        EXPECT_FALSE(store.importedGroups().has_value());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{readFailed(doc(), "No such file or directory"),
                                                         "[TolvaneWebStore] No web store file found at: " +
                                                             doc().string()}));
    }
    const std::string secret = "pbkdf2$SECRETHASH";
    const std::pair<std::string, std::string> failures[] = {
        {R"({"blockedGroups":[{"parentalPasswordHash":")" + secret + R"(" oops}]})",
         "[TolvaneWebStore] importGroups failed: the document is not a JSON array or object"},
        {"\"" + secret + "\"", "[TolvaneWebStore] importGroups failed: the document is not a JSON array or object"},
        {R"({"parentalPasswordHash":")" + secret + R"("})", "[TolvaneWebStore] importGroups failed: unsupportedShape"},
        {R"([{"id":"a"}, 5])", "[TolvaneWebStore] importGroups failed: unsupportedShape"},
    };
    for (const auto& [text, line] : failures) {
        put(doc(), text);
        LogCapture log;
        EXPECT_FALSE(store.importedGroups().has_value()) << text;
        EXPECT_EQ(log.lines(), std::vector<std::string>{line}) << text;
    }

    put(doc(), R"([{"id":"a","name":"A"},{"id":"b","groupType":"reddit","name":"B"}])");
    LogCapture log;
    auto imported = store.importedGroups();
    ASSERT_TRUE(imported.has_value());
    ASSERT_EQ(imported->groups.size(), 2u);
    EXPECT_EQ(imported->groups[1].id, "b");
    EXPECT_EQ(imported->warnings.size(), 1u);
    EXPECT_TRUE(log.lines().empty());
    // The array document still has no keys for the key-based reads.
    EXPECT_EQ(store.loadUsageTimers(), TolvaneWebStore::UsageTimers{});
}

TEST_F(WebStoreTest, ImportOfTheParsedTreeMatchesTheImporter) {
    const std::string documents[] = {
        R"({"blockedGroups":[{"id":"a","mode":"after-minutes","allowedMinutes":12.9,"apps":[{"id":" x.app "}]},)"
        R"({"id":"b","groupType":"category","skipToNextOnBlock":1,"fallbackUrl":"u","activeDays":["monday"]}]})",
        R"([{"id":"c","timeWindowsText":"09:00-17:00\nbad","enabled":0,"freezeMode":"frozen","frozenAtMs":0}])",
        R"({"blockedGroups":[]})",
    };
    for (const auto& text : documents) {
        put(doc(), text);
        auto ours = store.importedGroups();
        auto theirs = ChromeExtensionImporter::importGroups(text);
        ASSERT_TRUE(ours.has_value()) << text;
        EXPECT_EQ(*ours, theirs) << text;
    }
}

TEST_F(WebStoreTest, ReadsFollowEveryChangeOfTheFile) {
    put(doc(), R"({"usageTimersMs":{"g":1}})");
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
    const auto modified = fs::last_write_time(doc());
    const auto size = fs::file_size(doc());
    // Same size, same modification time, same inode: only the bytes differ.
    {
        std::fstream f(doc(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::string(R"({"usageTimersMs":{"g":)").size());
        f << '9';
    }
    fs::last_write_time(doc(), modified);
    ASSERT_EQ(fs::file_size(doc()), size);
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 9);

    store.writeUsage({{"h", 2}}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 9}, {"h", 2}}));
    // A second store over the same directory writes; this one sees it.
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    other.writeUsage({{"g", 3}}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 3}, {"h", 2}}));
}

// With the system's files the document is read again only when it may
// have changed: ticks over an unchanged document read nothing, and every
// change is seen by the next read, whoever made it.
TEST_F(WebStoreTest, AnUnchangedDocumentIsNotReadAgainAndEveryChangeIsSeen) {
    put(doc(), R"({"usageTimersMs":{"g":1},"blockedGroups":[]})");
    TolvaneWebStore watched(std::make_shared<SharedAppGroupStore>(base), clock);
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    // Each reader on its own sees each change.
    const std::vector<std::pair<const char*, std::function<double()>>> readers = {
        {"usage", [&] { return watched.loadUsageTimers().timersMs.at("g"); }},
        {"usage to show", [&] { return watched.loadUsageTimersToShow().timersMs.at("g"); }},
    };
    auto shown = [&] { return readers[0].second(); };
    auto quiet = [&] {
        const uint64_t floor = test::threadReadCallsFloor();
        for (int i = 0; i < 3; ++i) {
            const uint64_t before = test::threadReadCalls();
            watched.loadUsageTimers();
            watched.loadUsageTimersToShow();
            watched.importedGroups();
            watched.loadSnoozes();
            watched.loadConnectionServerEnabled();
            // One look at the watch per reader, no file.
            EXPECT_LE(test::threadReadCalls() - before, floor + 5) << "read again though unchanged";
        }
    };
    EXPECT_EQ(shown(), 1);
    quiet();
    struct Change {
        const char* name;
        std::function<void()> make;
        double seen;
    };
    const std::vector<Change> changes = {
        {"replaced, same size",
         [&] {
             put(base / "next.json", R"({"usageTimersMs":{"g":2},"blockedGroups":[]})");
             fs::rename(base / "next.json", doc());
         },
         2},
        {"rewritten in place, same size and time",
         [&] {
             const auto modified = fs::last_write_time(doc());
             std::fstream f(doc(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(std::string(R"({"usageTimersMs":{"g":)").size());
             f << '7';
             f.close();
             fs::last_write_time(doc(), modified);
         },
         7},
        {"merged by the store itself", [&] { watched.writeUsage({{"g", 8}}, {}); }, 8},
        {"merged by another store", [&] { other.writeUsage({{"g", 3}}, {}); }, 3},
        {"the directory made again",
         [&] {
             fs::remove_all(base);
             put(doc(), R"({"usageTimersMs":{"g":4},"blockedGroups":[]})");
         },
         4},
    };
    for (const auto& [reader, read] : readers) {
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(reader) + ": " + c.name);
            c.make();
            EXPECT_EQ(read(), c.seen);
            quiet();
        }
    }
    fs::remove(doc());
    EXPECT_TRUE(watched.loadUsageTimers().timersMs.empty());
}

TEST_F(WebStoreTest, AReadScopeReadsTheDocumentOnceAndSeesItsOwnWrites) {
    put(doc(), R"({"usageTimersMs":{"g":1}})");
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    {
        TolvaneWebStore::ReadScope once(store);
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        // Another writer in between: the scope keeps what it read.
        other.writeUsage({{"g", 5}}, {});
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        EXPECT_EQ(store.loadRawJSON(), R"({"usageTimersMs":{"g":1}})");
        {
            TolvaneWebStore::ReadScope nested(store);
            EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        }
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1) << "the outer scope still holds";
        // Its own merge starts from the file as it is (nothing of the other
        // writer's is lost), and is what the rest of the scope reads.
        store.writeUsage({{"h", 2}}, {});
        EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 5}, {"h", 2}}));
    }
    // Past the scope every read goes to the file again.
    other.writeUsage({{"g", 7}}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 7}, {"h", 2}}));
}

TEST_F(WebStoreTest, RawTextAndPlanRebuild) {
    LogCapture log;
    store.rebuildEnforcementPlan();  // no document: an empty plan
    EXPECT_EQ(slurp(plan()), R"({"entries":[],"generatedAt":"2023-11-14T22:13:20Z"})");
    EXPECT_FALSE(store.loadRawJSON().has_value());

    put(doc(), "{\"a\":\"\xff\"}");
    EXPECT_FALSE(store.loadRawJSON().has_value());
    put(doc(), R"({"blockedGroups":[{"id":"g","name":"N"}]})");
    EXPECT_EQ(store.loadRawJSON(), R"({"blockedGroups":[{"id":"g","name":"N"}]})");
    EXPECT_EQ(store.fileURL(), doc());
    store.rebuildEnforcementPlan();
    auto saved = store.shared().loadEnforcementPlan();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->entries.size(), 1u);
    EXPECT_EQ(saved->entries[0].shieldMessage, "N is blocked.");

    // A document whose groups do not import leaves the previous plan, silently.
    const std::string planBefore = slurp(plan());
    clock.advance(60);
    for (const char* text : {R"({"blockedGroups":5})", "{broken"}) {
        put(doc(), text);
        LogCapture quiet;
        store.rebuildEnforcementPlan();
        EXPECT_TRUE(quiet.lines().empty()) << text;
        EXPECT_EQ(slurp(plan()), planBefore) << text;
    }
}

TEST_F(WebStoreTest, ImportIsKeptWhileTheGroupsAreUnchanged) {
    // A group without an id and a site: the import makes up ids for both.
    const std::string groups = R"([{"name":"Nameless","sites":["news.example"]},{"id":"g","name":"Work"}])";
    put(doc(), R"({"blockedGroups":)" + groups + R"(,"usageTimersMs":{"g":1}})");
    auto first = store.importedGroups();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->generatedGroupIDs.size(), 1u);
    ASSERT_EQ(first->groups[0].targets.size(), 1u);
    // A fresh import makes other ids: the fixture shows the point.
    EXPECT_NE(ChromeExtensionImporter::importGroups(slurp(doc())), *first);

    EXPECT_EQ(store.importedGroups(), first) << "unchanged bytes";
    store.writeUsage({{"g", 5}}, {{"g", 1700000000000.0}});
    EXPECT_EQ(store.importedGroups(), first) << "after our own usage merge";
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    other.writeUsage({{"g", 9}}, {});
    EXPECT_EQ(store.importedGroups(), first) << "after another store's usage merge";
    store.save(Json::parse(R"({"blockedGroups":)" + groups + R"(,"theme":"dark"})"));
    EXPECT_EQ(store.importedGroups(), first) << "after a page save with the same groups";

    // A change of the groups is seen at once, even one of the same size and
    // modification time.
    const auto modified = fs::last_write_time(doc());
    std::string text = slurp(doc());
    text.replace(text.find("Work"), 4, "Play");
    {
        std::fstream f(doc(), std::ios::in | std::ios::out | std::ios::binary);
        f << text;
    }
    fs::last_write_time(doc(), modified);
    auto changed = store.importedGroups();
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->groups[1].name, "Play");
    EXPECT_NE(changed->groups[0].id, first->groups[0].id) << "a new import";
    EXPECT_EQ(store.importedGroups(), changed);

    // A failed import is kept too, and still reported on every call.
    put(doc(), R"({"blockedGroups":7})");
    for (int i = 0; i < 2; ++i) {
        LogCapture log;
        EXPECT_FALSE(store.importedGroups().has_value());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[TolvaneWebStore] importGroups failed: unsupportedShape"});
    }
    put(doc(), groups);
    auto bare = store.importedGroups();
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->groups.size(), 2u);
}

TEST_F(WebStoreTest, OneStoreServesSeveralThreads) {
    put(doc(), R"({"blockedGroups":[{"name":"Nameless","sites":["a.example","b.example"]}],"usageTimersMs":{}})");
    const auto first = store.importedGroups();
    ASSERT_TRUE(first.has_value());
    constexpr int kThreads = 4, kRounds = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                store.writeUsage({{"t" + std::to_string(t) + "-" + std::to_string(i), double(i)}}, {});
                if (store.importedGroups() != first) ++mismatches;
                if (store.loadUsageTimers().timersMs.empty()) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // No merge of this store was lost to another.
    EXPECT_EQ(store.loadUsageTimers().timersMs.size(), size_t(kThreads * kRounds));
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

namespace {

// Runs fn on a thread with a stack of `bytes` (a crash there means the depth
// limit is deeper than such a stack can take). AddressSanitizer's redzones
// make every frame several times larger: there the stack is eight times as
// large, still the default.
void onSmallStack(size_t bytes, const std::function<void()>& fn) {
#ifdef __SANITIZE_ADDRESS__
    bytes *= 8;
#endif
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto* task = new std::function<void()>(fn);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                      (*f)();
                      return nullptr;
                  },
                  task),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// {"blockedGroups":[{"id":"g","name":"G"}],"pageOnly":[[...]]} whose deepest
// array is `depth` levels down, counting the document itself.
std::string nestedDocument(size_t depth) {
    const size_t arrays = depth - 1;
    return R"({"blockedGroups":[{"id":"g","name":"G"}],"pageOnly":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
}

}  // namespace

TEST_F(WebStoreTest, PageDataNestedTooDeeplyFailsTheImportSayingSo) {
    put(doc(), nestedDocument(json::kMaxDocumentDepth + 1));
    {
        LogCapture log;
        EXPECT_FALSE(store.importedGroups().has_value());
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[TolvaneWebStore] importGroups failed: the document is nested too deeply"});
    }
    EXPECT_EQ(store.loadUsageTimers(), TolvaneWebStore::UsageTimers{});
    const std::string tooDeep = slurp(doc());
    store.writeUsage({{"g", 1}}, {});
    EXPECT_EQ(slurp(doc()), tooDeep);

    // At the limit every step works, on a stack far smaller than a thread's
    // default (8 MiB): the limit is within what the stack can take.
    put(doc(), nestedDocument(json::kMaxDocumentDepth));
    onSmallStack(json::kStackBytesForMaxDocumentDepth, [&] {
        auto imported = store.importedGroups();
        ASSERT_TRUE(imported.has_value());
        EXPECT_EQ(imported->groups.size(), 1u);
        store.writeUsage({{"g", 1}}, {});
        auto tree = json::parse(slurp(doc()), json::kMaxDocumentDepth);
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        store.save(*tree);
        Json copy = *tree;
        EXPECT_EQ(copy, *tree);
    });
    auto saved = json::parse(slurp(doc()), json::kMaxDocumentDepth);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["usageTimersMs"], Json::parse(R"({"g":1})"));
    EXPECT_TRUE(saved->contains("pageOnly"));
}

namespace {

// Temporary files of the atomic writer in a folder.
std::vector<std::string> temporaryFilesIn(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (fileio::isTemporaryName(e.path().filename().string())) found.push_back(e.path().string());
    }
    return found;
}

int linesWith(const LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

}  // namespace

// A disk that stays full: every charged counter is still read back as
// charged, the failure is logged once, a page save meanwhile keeps the
// charged counters, and once a write works again the file has them all
// and the log says so once.
TEST_F(WebStoreTest, CountersThatCannotBeWrittenAreKeptAndWrittenOnceSavingWorks) {
    const std::string original =
        R"({"blockedGroups":[{"id":"g1"}],"usageResetAtMs":{"g1":100},"usageTimersMs":{"g1":5}})";
    put(doc(), original);
    files->writeError = ENOSPC;
    LogCapture log;
    store.writeUsage({{"g1", 60000}}, {});
    store.writeUsage({{"g1", 61000}, {"g2", 1000}}, {{"g2", 200}});
    // The page, a moment behind, saves its older counter and a new group.
    store.save(Json::parse(
        R"({"blockedGroups":[{"id":"g1"},{"id":"g3"}],"usageResetAtMs":{"g1":100},"usageTimersMs":{"g1":5}})"));
    store.writeUsage({}, {});

    EXPECT_EQ(slurp(doc()), original);
    const TolvaneWebStore::UsageTimers charged{{{"g1", 61000}, {"g2", 1000}}, {{"g1", 100}, {"g2", 200}}};
    EXPECT_EQ(store.loadUsageTimers(), charged);
    EXPECT_EQ(store.loadUsageTimersToShow(), charged);
    EXPECT_EQ(store.savingProblem(), std::optional<std::string>("write: No space left on device"));
    // Said once for each file, the plan that the page's save rebuilt too.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[SharedAppGroupStore] writeData FAILED for " + doc().string() +
                                   ": write: No space left on device",
                               "[SharedAppGroupStore] writeData FAILED for " + plan().string() +
                                   ": write: No space left on device",
                           }));

    files->writeError = 0;
    store.writeUsage({}, {});  // the next tick, nothing new charged
    auto tree = json::parse(slurp(doc()));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ((*tree)["usageTimersMs"], Json::parse(R"({"g1":61000,"g2":1000})"));
    EXPECT_EQ((*tree)["usageResetAtMs"], Json::parse(R"({"g1":100,"g2":200})"));
    EXPECT_EQ(store.savingProblem(), std::nullopt);
    EXPECT_EQ(linesWith(log, "writeData works again for " + doc().string()), 1);

    // A page save that lands carries what was pending: nothing is written
    // again over it afterwards.
    files->writeError = ENOSPC;
    store.writeUsage({{"g1", 62000}}, {});
    files->writeError = 0;
    store.save(Json::parse(R"({"blockedGroups":[],"usageResetAtMs":{"g1":100},"usageTimersMs":{"g1":5}})"));
    EXPECT_EQ(json::parse(slurp(doc())).value()["usageTimersMs"], Json::parse(R"({"g1":62000})"));
    put(doc(), R"({"blockedGroups":[],"usageResetAtMs":{"g1":900},"usageTimersMs":{"g1":0}})");
    store.writeUsage({}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g1"), 0);

    // Counters of a document that is gone are dropped with it.
    files->writeError = ENOSPC;
    store.writeUsage({{"g1", 63000}}, {});
    fs::remove(doc());
    store.writeUsage({}, {});
    files->writeError = 0;
    put(doc(), R"({"blockedGroups":[]})");
    store.writeUsage({}, {});
    EXPECT_EQ(slurp(doc()), R"({"blockedGroups":[]})");
    EXPECT_TRUE(store.loadUsageTimers().timersMs.empty());
}

// A document that is a symbolic link, however it is spelled, stays one:
// the page's saves and the loop's counters go to the file it leads to, and
// a change made to that file is seen.
TEST_F(WebStoreTest, ALinkedDocumentStaysALinkAndItsTargetGetsTheWrites) {
    struct Layout {
        const char* name;
        std::function<fs::path(const fs::path& elsewhere)> link;  // makes the link, returns the target
        bool targetExists;
    };
    const std::vector<Layout> layouts = {
        {"absolute",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "settings.json", doc());
             return elsewhere / "settings.json";
         },
         true},
        {"relative",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(fs::relative(elsewhere, base) / "settings.json", doc());
             return elsewhere / "settings.json";
         },
         true},
        {"a chain of two",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "settings.json", elsewhere / "step.json");
             fs::create_symlink(elsewhere / "step.json", doc());
             return elsewhere / "settings.json";
         },
         true},
        {"to a file not there yet",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "new.json", doc());
             return elsewhere / "new.json";
         },
         false},
    };
    int round = 0;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        fs::remove_all(base);
        fs::create_directories(base);
        const fs::path elsewhere = tmp.path() / ("synced" + std::to_string(++round));
        fs::create_directories(elsewhere);
        const fs::path target = l.link(elsewhere);
        if (l.targetExists) put(target, R"({"blockedGroups":[],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":1}})");
        TolvaneWebStore linked(std::make_shared<SharedAppGroupStore>(base), clock);
        LogCapture log;

        linked.save(Json::parse(R"({"blockedGroups":[{"id":"new"}],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":1}})"));
        linked.writeUsage({{"g", 2000}}, {});
        EXPECT_TRUE(fs::is_symlink(doc()));
        EXPECT_EQ(slurp(target),
                  R"({"blockedGroups":[{"id":"new"}],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":2000}})");
        EXPECT_EQ(linked.loadUsageTimersToShow().timersMs.at("g"), 2000);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        EXPECT_TRUE(temporaryFilesIn(base).empty());
        EXPECT_TRUE(temporaryFilesIn(elsewhere).empty());

        // Another program rewrites the target in place.
        put(target, R"({"blockedGroups":[],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":3000}})");
        EXPECT_EQ(linked.loadUsageTimersToShow().timersMs.at("g"), 3000);
        EXPECT_EQ(linked.loadUsageTimers().timersMs.at("g"), 3000);
    }
}

// An ordinary user's document linked where this program must not write:
// nothing is written there, the log says why in one line, the link stays,
// and the counters charged meanwhile are still counted.
TEST_F(WebStoreTest, ALinkLeadingOutOfTheUsersReachIsRefusedSayingWhy) {
    if (!test::OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run as another account";
    const uid_t user = test::OtherAccountChild::kUid;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home / "data");
    ::chown(tmp.path().c_str(), 0, 0);
    ::chmod(tmp.path().c_str(), 0755);
    ::chown(home.c_str(), user, user);
    ::chown((home / "data").c_str(), user, user);
    // What links may lead to.
    const fs::path rootsFile = tmp.path() / "roots.json";
    put(rootsFile, "{}");
    const fs::path rootsFolder = tmp.path() / "rootsfolder";
    put(rootsFolder / "mine.json", "{}");
    ::chown((rootsFolder / "mine.json").c_str(), user, user);
    const fs::path othersFolder = tmp.path() / "othersfolder";
    put(othersFolder / "mine.json", "{}");
    ::chown(othersFolder.c_str(), user + 1, user + 1);
    ::chmod(othersFolder.c_str(), 0777);
    ::chown((othersFolder / "mine.json").c_str(), user, user);
    const fs::path fifo = home / "pipe";
    ::mkfifo(fifo.c_str(), 0600);
    ::chown(fifo.c_str(), user, user);
    fs::create_directories(home / "folder");
    ::chown((home / "folder").c_str(), user, user);

    struct Case {
        fs::path target;
        std::string why;
    };
    const std::vector<Case> cases = {
        {fifo, ", which is not a regular file"},
        {home / "folder", ", which is not a regular file"},
        {rootsFile, ", which belongs to another user"},
        {rootsFolder / "mine.json", ", in a folder this user may not write to"},
        {othersFolder / "mine.json", ", in a folder of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        const fs::path dir = home / "data" / "hushwallSuite";
        fs::remove_all(dir);
        const std::string before = fs::is_regular_file(c.target) ? slurp(c.target) : "";
        const std::string failed = test::OtherAccountChild::report([&]() -> std::string {
            std::string wrong;
            fs::create_directories(dir);
            fs::create_symlink(c.target, dir / "web-store.json");
            TolvaneWebStore linked(std::make_shared<SharedAppGroupStore>(dir), clock);
            LogCapture log;
            linked.save(Json::parse(R"({"blockedGroups":[],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":1}})"));
            linked.writeUsage({{"g", 5000}}, {{"g", 1}});
            const std::string line = "[SharedAppGroupStore] writeData FAILED for " + (dir / "web-store.json").string() +
                                     ": link: refused, it leads to " + c.target.string() + c.why;
            std::vector<std::string> writes;
            for (const auto& l : log.lines()) {
                if (l.find("writeData") != std::string::npos) writes.push_back(l);
            }
            if (writes != std::vector<std::string>{line}) {
                wrong += "log:";
                for (const auto& l : writes) wrong += "\n  " + l;
                wrong += "\nnot\n  " + line + "\n";
            }
            if (!fs::is_symlink(dir / "web-store.json")) wrong += "the link was replaced\n";
            if (!linked.savingProblem()) wrong += "no saving problem told\n";
            // A document that can be read keeps counting what was charged.
            if (fs::is_regular_file(c.target) && linked.loadUsageTimers().timersMs["g"] != 5000) {
                wrong += "the charged counter is lost\n";
            }
            if (!temporaryFilesIn(dir).empty() || !temporaryFilesIn(c.target.parent_path()).empty()) {
                wrong += "a temporary file was left\n";
            }
            return wrong;
        });
        EXPECT_EQ(failed, "");
        EXPECT_EQ(fs::is_regular_file(c.target) ? slurp(c.target) : "", before);
    }
}
