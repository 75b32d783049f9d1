// The page's saves and imports: the whole document written and the plan
// rebuilt, the larger counter kept, what is no document refused, imported
// groups that never quote the document, and data nested too deeply.
#include "TolvaneWebStoreTesting.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::put;
using test::WebStoreTest;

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
