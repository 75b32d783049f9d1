// The settings document through the real page: shown as it is, saved whole
// with the latest usage, deep page data up to the limit, bad documents shown
// as far as they go and never saved over, stored texts shown as text.
#include <regex>

#include "TolvaneWebViewTesting.hpp"

using namespace hushwall;
using json::Json;
using test::pumpFor;
using test::pumpUntilTrue;
using test::slurp;
using test::kThreeGroups;
using test::WebViewTest;

// The file's text is read before open(), so a write during loading would show up in the comparison
// at the end just as much as one caused by the clicks.
TEST_F(WebViewTest, PageStartsWithTheDocumentAndItsTexts) {
    writeDocument(kThreeGroups);
    const std::string before = slurp(document());
    open();
    EXPECT_EQ(page("location.href"), "mgasset://app/popup.html");
    EXPECT_EQ(page("window.__mgPageInfo.documentAtStart"), true);
    EXPECT_EQ(page("window.__mgPageInfo.messagesAtStart"), true);
    EXPECT_EQ(page("window.__mgPageInfo.manualsAtStart"), true);
    EXPECT_EQ(page("document.title"), "Hushwall");
    EXPECT_EQ(page("[...document.querySelectorAll('.group-name')].map(e => e.textContent)"),
              Json::array({"Deep work", "Social media", "Evening games"}));
    // Its budget, or when its hours come next when they are not now.
    const std::string line = page("document.querySelector('.group-state').textContent").get<std::string>();
    // regex_match needs the whole text to fit. Both forms are allowed because the line depends on
    // the weekday and hour at which the test runs.
    EXPECT_TRUE(std::regex_match(line, std::regex("18 min left|Not now \u00b7 from \\w{3} \\d\\d:\\d\\d"))) << line;
    EXPECT_EQ(page("document.getElementById('server-enabled').checked"), true);
    // A secure context: WebCrypto is there.
    EXPECT_EQ(page("window.isSecureContext && typeof crypto.subtle.deriveBits === 'function'"), true);
    EXPECT_EQ(page("document.querySelectorAll('#manual-index button').length"), 4);
    // Opening every part of the page names no text the translations lack.
    for (const char* tab : {"activity", "connection", "manual", "groups"}) click(std::string(".tab[data-tab='") + tab + "']");
    // The tab loop ends on the groups tab, where these clicks act. One opens the editor on a
    // stored group, the other on a new one, so both have looked up their texts before missingTexts
    // is read.
    click(".group-item[data-key='G-WORK']");
    click("#add-group");
    EXPECT_EQ(page("window.__mgPageInfo.missingTexts"), Json::array());
    // Looking is not changing: nothing is saved.
    pumpFor(std::chrono::milliseconds(1500));
    // The wait is longer than the one-second refresh, so a save set off by a refresh would be
    // counted here too.
    EXPECT_EQ(persisted, 0);
    EXPECT_EQ(slurp(document()), before);
}

// Posts straight to the bridge's message handler instead of using the form, which checks the way
// from message to saved document to plan without the editor's help.
TEST_F(WebViewTest, PersistStoreFromThePageLandsInTheDocumentAndPlan) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    // The closing "true" makes the script end in a plain value for page() to return, whatever
    // postMessage itself gives back.
    page(R"(window.webkit.messageHandlers.mgBridge.postMessage({kind: 'persist-store', store: {
        blockedGroups: [{id: 'G1', name: 'Chat', apps: [{id: 'org.example.Chat', name: 'Chat'}], sites: ['chat.example']}],
        extra: {nested: true}}}); true)");
    // The message is handled while the main loop runs, so the files may be read once the counter
    // has moved, not right after the call.
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    EXPECT_EQ(doc["extra"], Json({{"nested", true}}));
    EXPECT_EQ(doc["blockedGroups"][0]["id"], "G1");
    // A plan that does not parse becomes a null value without entries, so the size check below
    // fails cleanly and no empty optional is read.
    Json p = json::parse(slurp(plan())).value_or(Json());
    ASSERT_EQ(p["entries"].size(), 1u);
    EXPECT_EQ(p["entries"][0]["applicationTargetIDs"], Json::array({"org.example.Chat"}));
    EXPECT_EQ(p["entries"][0]["webDomainTargetIDs"].size(), 1u);
}

// Saves the same small document with ever deeper page data, on both sides of the depth limit, and
// measures the depth again in the file.
TEST_F(WebViewTest, DeepPageOnlyDataIsSavedUpToTheDocumentLimit) {
    // depth counts the containers inside pageOnly, with the leaf object as the first. At
    // kMaxDocumentDepth - 1 the enclosing document brings the total to exactly the limit, the
    // deepest that must still be saved.
    struct Row {
        int depth;
        bool saved;
    };
    // The document itself is one level; its "pageOnly" value adds `depth`.
    const Row rows[] = {{1000, true}, {static_cast<int>(json::kMaxDocumentDepth) - 1, true},
                        {static_cast<int>(json::kMaxDocumentDepth) + 50, false}};
    writeDocument(R"({"blockedGroups":[]})");
    open();
    int expectedPersists = 0;
    for (const auto& row : rows) {
        // For the refused row this is the document saved by the row before, which has to stay as
        // it is.
        const std::string before = slurp(document());
        // Starts with the leaf object and wraps it depth - 1 times, in an array for odd i and in
        // an object under "v" for even i. Depth 3 gives {v: [{leaf: 3}]}.
        page("(() => { let v = {leaf: " + std::to_string(row.depth) + "}; for (let i = 1; i < " +
             std::to_string(row.depth) +
             "; ++i) v = i % 2 ? [v] : {v}; window.webkit.messageHandlers.mgBridge.postMessage("
             "{kind: 'persist-store', store: {blockedGroups: [], pageOnly: v}}); return true; })()");
        if (row.saved) {
            // persisted keeps counting through the whole test, so the expected number grows with
            // the saved rows instead of starting again.
            ++expectedPersists;
            ASSERT_TRUE(pumpUntilTrue([&] { return persisted == expectedPersists; })) << row.depth;
            // The reader is given the full limit as well; with a lower one the row that lies
            // exactly on the limit could not be read back.
            std::optional<Json> doc = json::parse(slurp(document()), json::kMaxDocumentDepth);
            ASSERT_TRUE(doc.has_value()) << row.depth;
            const Json* v = &(*doc)["pageOnly"];
            int levels = 1;
            // Undoes the wrapping, stepping into element 0 of an array or "v" of an object until
            // the leaf is reached. With levels starting at 1, depth 1000 takes 999 steps and ends
            // at 1000.
            while (v->is_array() || !v->contains("leaf")) {
                v = v->is_array() ? &(*v)[0] : &(*v)["v"];
                ++levels;
            }
            EXPECT_EQ(levels, row.depth);
            // The leaf carries its row's depth, so a document left from an earlier row cannot pass
            // for this one.
            EXPECT_EQ((*v)["leaf"], row.depth);
        } else {
            // A refusal moves no counter that could be waited for, so the test gives a wrong save
            // time to happen and then looks.
            pumpFor(std::chrono::milliseconds(300));
            EXPECT_EQ(persisted, expectedPersists) << row.depth;
            EXPECT_EQ(slurp(document()), before) << row.depth;
        }
    }
}

TEST_F(WebViewTest, SavingMergesTheLatestUsage) {
    writeDocument(R"({"blockedGroups":[{"id":"G","name":"Games","mode":"timer","allowedMinutes":10}],"usageTimersMs":{"G":1000,"OTHER":5}})");
    open();
    // The loop counts on while the page is open; the page has the old copy.
    store->writeUsage({{"G", 300000}}, {{"G", 1700000000000}});
    // Its period, of 2023, has passed: the page shows the whole budget back.
    ASSERT_TRUE(pageUntil("document.querySelector('.group-state').textContent.startsWith('10 min left since')", std::chrono::milliseconds(4000)));
    // An ordinary edit makes the page save its whole store, which it loaded when G still stood at
    // 1000.
    click(".group-item[data-key='G']");
    setField("name", "Games and more");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    // G has the 300000 written behind the page's back, not the page's 1000. OTHER belongs to no
    // group in the document and was not part of writeUsage, yet it stays.
    EXPECT_EQ(doc["usageTimersMs"], Json({{"G", 300000}, {"OTHER", 5}}));
    // The document had no usageResetAtMs at first, so this value can have come from writeUsage
    // alone.
    EXPECT_EQ(doc["usageResetAtMs"], Json({{"G", 1700000000000}}));
    EXPECT_EQ(doc["blockedGroups"][0]["name"], "Games and more");
}

TEST_F(WebViewTest, BadDocumentsShowWhatTheyCanAndAreNotSavedOver) {
    // Well-formed JSON with a 10 MiB text in it: size by itself must not count as a problem.
    std::string huge = R"({"blockedGroups":[{"id":"H","name":"Huge"}],"blob":")" + std::string(10 * 1024 * 1024, 'x') + "\"}";
    // Pairs a raw file with the group names the page should still list and the report it should
    // give. An empty problems list means that the report must be empty.
    struct Case {
        std::string name;
        std::string document;
        Json groupNames;
        std::vector<std::string> problems;  // fragments, in order
    };
    // The report counts groups from 1. In the case of wrong types, entry 0 is the number 7 and
    // becomes "Group 1", entry 2 is a string and becomes "Group 3", and the object between them is
    // still listed by its name.
    const Case cases[] = {
        {"not JSON", "{\"blockedGroups\": [", Json::array(), {"not valid JSON"}},
        {"not an object", "42", Json::array(), {"does not hold settings"}},
        {"groups not a list", R"({"blockedGroups":"many"})", Json::array(), {"list of groups could not be read"}},
        {"wrong types everywhere",
         R"({"blockedGroups":[7,{"id":"W","name":"Typed","enabled":"yes","mode":3,"allowedMinutes":"20","activeDays":"monday","sites":{},"apps":["x"],"timeWindowsText":5,"freezeMode":[],"strictFreezeHours":null},"text"],"usageTimersMs":"none"})",
         Json::array({"Typed"}),
         {"Group 1 could not be read", "Typed", "enabled", "allowedMinutes", "Group 3 could not be read"}},
        {"huge", huge, Json::array({"Huge"}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test and so one SetUp, hence the call by hand between them. It also
        // runs before the first open() and again when the test ends, so TearDown must bear being
        // repeated.
        TearDown();
        writeDocument(c.document);
        open();
        EXPECT_EQ(page("[...document.querySelectorAll('.group-name')].map(e => e.textContent)"), c.groupNames);
        Json problems = page("window.__mgPageInfo.loadProblems.join('\\n')");
        // The search for a fragment starts where the previous one was found, which checks their
        // order. A missing fragment leaves the position alone, so the later ones are still looked
        // for.
        size_t at = 0;
        for (const std::string& fragment : c.problems) {
            size_t found = problems.get<std::string>().find(fragment, at);
            EXPECT_NE(found, std::string::npos) << fragment << " in " << problems;
            at = found == std::string::npos ? at : found;
        }
        // With no fragments the loop above checks nothing, so the empty report needs a check of
        // its own.
        if (c.problems.empty()) {
            EXPECT_EQ(problems, "");
        }
        pumpFor(std::chrono::milliseconds(1200));
        EXPECT_EQ(persisted, 0);
        EXPECT_EQ(slurp(document()).size(), c.document.size());
    }
    // After the user's first change to an unreadable document, and only
    // with the user's consent, it is replaced.
    TearDown();
    writeDocument("{\"blockedGroups\": [");
    open();
    // The answers are used in turn: the first press of save is refused, the second is agreed to.
    // The editor stays open in between, so the new group need not be entered again.
    dialogs->confirms = {false, true};
    click("#add-group");
    click("#save-group");
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(persisted, 0);
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    EXPECT_EQ(storedDocument()["blockedGroups"].size(), 1u);
}

// One entry cannot be a group and one can; saving the good one must not lose the other.
TEST_F(WebViewTest, UnreadableGroupsAreKeptAsideWhenTheRestIsSaved) {
    writeDocument(R"({"blockedGroups":[7,{"id":"A","name":"Fine"}]})");
    open();
    click(".group-item[data-key='A']");
    setField("name", "Finer");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    // The raw value 7 moves to a list of its own. That leaves "A" at index 0 of blockedGroups,
    // where it was at index 1 before.
    EXPECT_EQ(doc["unreadableGroups"], Json::array({7}));
    ASSERT_EQ(doc["blockedGroups"].size(), 1u);
    EXPECT_EQ(doc["blockedGroups"][0]["name"], "Finer");
    // The native import reads the saved document again.
    ASSERT_TRUE(store->importedGroups().has_value());
}

// The names hold markup, quotes and an ampersand, a line separator that JavaScript before ES2019
// did not allow inside a string literal, and right-to-left text.
TEST_F(WebViewTest, StoredTextsShowAsText) {
    const std::string names[] = {
        "<img src=x onerror=window.__owned=1>",
        "\"quoted\" & 'single'",
        "line\xE2\x80\xA8separator",
        "\xE2\x80\x8F\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D rtl",
    };
    Json groups = Json::array();
    for (size_t i = 0; i < std::size(names); ++i) groups.push_back({{"id", "T" + std::to_string(i)}, {"name", names[i]}});
    writeDocument(Json{{"blockedGroups", groups}}.dump());
    open();
    Json shown = page("[...document.querySelectorAll('.group-name')].map(e => e.textContent)");
    EXPECT_EQ(shown, Json(std::vector<std::string>(std::begin(names), std::end(names))));
    // No element came of the markup, and the next check shows that its onerror script did not run
    // either.
    EXPECT_EQ(page("document.querySelectorAll('#group-list img').length"), 0);
    EXPECT_EQ(page("window.__owned === undefined"), true);
    click(".group-item[data-key='T0']");
    // The editor puts the name into an input's value, another place where quotes or markup could
    // be mangled.
    EXPECT_EQ(page("document.querySelector('#editor [name=name]').value"), names[0]);
}
