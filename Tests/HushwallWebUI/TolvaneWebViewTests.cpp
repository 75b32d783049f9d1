// The real web view and the real page, under a private X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"
#include "HushwallWebUI/WebAssetSchemeHandler.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/PageTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened reads as an empty string, since the iterators meet the end at once.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::pumpFor;
using test::pumpUntilTrue;
using test::ScriptedDialogs;

// One entry has a PNG icon, one has none, and one has a script address as icon and markup in its
// name. The J delimiter of the second literal is needed because that address ends in a parenthesis
// and a quote.
const char* kInventory =
    R"([{"id":"org.example.Editor","name":"Text Editor","icon":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},)"
    R"J({"id":"org.example.Chess","name":"Chess","icon":""},{"id":"org.example.Mail","name":"Mail <b>&amp;</b>","icon":"javascript:alert(1)"}])J";

// Each test gets its own temporary directory, store and, after open(), page. Two directions are
// observed: what the page sends is recorded in persisted, actions and external by the callbacks
// from panel(), and what the native side pushes is read back from the DOM through page(). Nothing
// arrives without the main loop, so a test pumps until an expected effect shows, or for a fixed
// time when it expects none.
class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns at once, so base and store stay unset, but TearDown is still called and
        // has to cope with a null view and window.
        if (!test::startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        base = tmp.path() / "shared";
        fs::create_directories(base);
        // The store works in the same directory that document() and plan() point into, so tests
        // can compare its files byte by byte.
        store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
    }

    // The view is released while the window around its widget still exists, then the window is
    // destroyed and the loop pumped so that queued work finishes. A second call finds null
    // pointers and only pumps, which lets one test open several pages in turn.
    void TearDown() override {
        view.reset();
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        pumpFor(std::chrono::milliseconds(50));
    }

    fs::path document() const { return base / "web-store.json"; }
    fs::path plan() const { return base / "enforcement-plan.json"; }
    // This bypasses the store and tells the page nothing, so the document has to be written before
    // open().
    void writeDocument(const std::string& text) { std::ofstream(document(), std::ios::binary) << text; }
    // A document that does not parse comes back as a null Json, so the comparisons that follow
    // fail instead of reading old data.
    Json storedDocument() const { return json::parse(slurp(document())).value_or(Json()); }

    // Callbacks record each action as a verb followed by its arguments, in order of arrival. They
    // hold a pointer to the fixture, which is valid for as long as the view exists because
    // TearDown resets the view first.
    TolvaneWebPanel panel() {
        TolvaneWebPanel p;
        p.store = store;
        // Tests wait for this count before they read the files, so that they do not look at a
        // document that is still to be saved.
        p.actions.onStorePersisted = [this] { ++persisted; };
        p.actions.onRunCustomGroup = [this](const std::string& g, const std::string& src) { actions.push_back("run " + g + " " + src); };
        p.actions.onSnoozePress = [this](const std::string& g) { actions.push_back("snooze " + g); };
        p.actions.onConnectionServerStart = [this](int64_t port) { actions.push_back("start " + std::to_string(port)); };
        p.actions.onConnectionServerStop = [this] { actions.push_back("stop"); };
        p.actions.onGroupsAnnounce = [this](const std::string& j) { actions.push_back("announce " + j); };
        p.actions.onGroupConnect = [this](const std::string& j) { actions.push_back("connect " + j); };
        p.actions.onGroupDisconnect = [this](const std::string& j) { actions.push_back("disconnect " + j); };
        // An empty id would be invisible without the brackets.
        p.actions.onDismissSystemPanel = [this](const std::string& id) { actions.push_back("dismiss [" + id + "]"); };
        p.actions.onOpenPermissionSettings = [this] { actions.push_back("open settings"); };
        p.providers.appInventoryJSON = [] { return std::optional<std::string>(kInventory); };
        // Hands the log over once: the text is copied out and the field emptied, so later
        // refreshes get an empty string until a test fills it again.
        p.providers.ruleLogJSON = [this]() -> std::optional<std::string> {
            std::string out = ruleLog;
            ruleLog.clear();
            return out;
        };
        // The field is read at every call, so changing permissionState while the page is open
        // reaches it with a later refresh.
        p.providers.permissionStateJSON = [this] { return std::optional<std::string>(permissionState); };
        // The state never changes and names one connected program, chrome, which is what the
        // linking test connects to.
        p.providers.connectionStatusJSON = [] {
            return std::optional<std::string>(
                R"({"running":true,"state":"running","address":"ws://127.0.0.1:8787","peers":[{"program":"chrome","connected":true}],"error":""})");
        };
        // The cluster includes G-SOCIAL of kThreeGroups, so that group counts as linked already
        // and is left out of the choices for linking.
        p.providers.clustersJSON = [] {
            return std::optional<std::string>(
                R"([{"id":"C1","groupName":"Social media","groupType":"reddit","allOnline":true,"members":[{"program":"chrome","groupName":"Social media","groupId":"x","online":true},{"program":"macapp","groupName":"Social media","groupId":"G-SOCIAL","online":true}]}])");
        };
        return p;
    }

    // Opens the page in a window and waits until its script has run.
    WebKitWebView* open(TolvaneWebView::Options options = {},
                        const std::string& loaded = "document.readyState === 'complete' && !!window.__mgPageInfo") {
        // Only unset options are filled in. Dialogs are scripted by default, and addresses meant
        // for the browser are recorded instead of opened.
        if (!options.dialogs) options.dialogs = dialogs;
        if (!options.openExternal) options.openExternal = [this](const std::string& uri) { external.push_back(uri); };
        // Options are moved into the view here, so nothing below may read them.
        view = std::make_unique<TolvaneWebView>(panel(), GLibMainLoop::shared(), std::move(options));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        // The widget has to be inside a shown window before the page is awaited, since tests look
        // at focus and snapshots as a user would see them.
        gtk_widget_show_all(window);
        WebKitWebView* web = view->webView();
        // EXPECT is used because ASSERT cannot return from a function with a result. The double
        // negation turns whatever the condition yields, even an element, into a plain boolean.
        EXPECT_TRUE(pumpUntilTrue([&] {
            return test::evaluateInPage(web, "!!(" + loaded + ")") == Json(true);
        })) << "the page did not load";
        return web;
    }

    Json page(const std::string& script) { return test::evaluateInPage(view->webView(), script); }
    // Evaluates the condition again and again while pumping the loop, and returns false once the
    // limit has passed. Callers give a shorter limit where the delay itself is part of what they
    // check.
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        return pumpUntilTrue([&] { return page("!!(" + condition + ")") == Json(true); }, limit);
    }
    // Sets a field of the group editor and tells the page.
    void setField(const std::string& name, const std::string& value) {
        // The value is embedded as a JSON string, so quotes and line breaks cannot break the
        // script. Both events are dispatched because assigning a value from script raises none. A
        // missing field gives false, which fails the check below.
        Json r = page("(() => { const e = document.querySelector('#editor [name=\"" + name + "\"]'); if (!e) return false; e.value = " +
                      Json(value).dump() +
                      "; e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
        ASSERT_EQ(r, Json(true)) << name;
    }
    // The failure names the selector, but a failed ASSERT here ends only the helper and not the
    // calling test.
    void click(const std::string& selector) {
        ASSERT_EQ(page(test::clickScript(selector)),
                  Json(true))
            << selector;
    }

    std::string permissionState = R"({"appBlockingGranted":false})";
    // Declared ahead of the store and the view, so it is destroyed after them and their files do
    // not vanish beneath them.
    test::TempDir tmp;
    LogCapture log;
    fs::path base;
    std::shared_ptr<TolvaneWebStore> store;
    // Shared with the view, so a test can queue answers in confirms and read asked while the page
    // is running.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<TolvaneWebView> view;
    GtkWidget* window = nullptr;
    int persisted = 0;
    std::vector<std::string> actions;
    std::vector<std::string> external;
    std::string ruleLog;
};

// The groups cover three kinds of freeze (strict, normal, none) and three modes. G-WORK has 720000
// ms on its timer, 12 minutes of 30. Its frozenAtMs falls in the year 2100, so its 24 strict hours
// are not over while the tests run. The keys theme and pageOnly must survive every save.
const char* kThreeGroups = R"({
  "blockedGroups": [
    {"id": "G-WORK", "name": "Deep work", "groupType": "app", "mode": "after-minutes", "allowedMinutes": 30,
     "activeDays": ["monday","tuesday","wednesday","thursday","friday"], "timeWindowsText": "09:00-12:30\n13:30-17:00",
     "apps": [{"id": "org.example.Chess", "name": "Chess"}], "sites": ["news.example.com"], "freezeMode": "strict",
     "strictFreezeHours": 24, "frozenAtMs": 4102444800000},
    {"id": "G-SOCIAL", "name": "Social media", "groupType": "reddit", "mode": "instant", "sites": ["reddit.com", "example.social"],
     "freezeMode": "normal"},
    {"id": "G-EVENING", "name": "Evening games", "groupType": "custom", "mode": "timer", "allowedMinutes": 45,
     "enabled": false, "blockingRulesText": "(rules) => {}"}
  ],
  "usageTimersMs": {"G-WORK": 720000},
  "globalSettings": {"connection": {"serverEnabled": true}, "theme": "kept"},
  "pageOnly": {"keep": [1, 2, 3]}
})";

}  // namespace

TEST_F(WebViewTest, PageStartsWithTheDocumentAndItsTexts) {
    writeDocument(kThreeGroups);
    const std::string before = slurp(document());
    open();
    EXPECT_EQ(page("location.href"), "mgasset://app/popup.html");
    // The three flags say that the document, the texts and the manuals were there when the page's
    // script started, so they must be injected before it and not pushed later.
    EXPECT_EQ(page("window.__mgPageInfo.documentAtStart"), true);
    EXPECT_EQ(page("window.__mgPageInfo.messagesAtStart"), true);
    EXPECT_EQ(page("window.__mgPageInfo.manualsAtStart"), true);
    EXPECT_EQ(page("document.title"), "Hushwall");
    EXPECT_EQ(page("[...document.querySelectorAll('.group-name')].map(e => e.textContent)"),
              Json::array({"Deep work", "Social media", "Evening games"}));
    // Its budget, or when its hours come next when they are not now.
    const std::string line = page("document.querySelector('.group-state').textContent").get<std::string>();
    // 30 minutes less the 12 used leaves 18. The group runs only on weekdays from 09:00 to 12:30
    // and 13:30 to 17:00, so at other times the line names the next start instead, and the result
    // depends on when the test runs.
    EXPECT_TRUE(std::regex_match(line, std::regex("18 min left|Not now \u00b7 from \\w{3} \\d\\d:\\d\\d"))) << line;
    EXPECT_EQ(page("document.getElementById('server-enabled').checked"), true);
    // A secure context: WebCrypto is there.
    EXPECT_EQ(page("window.isSecureContext && typeof crypto.subtle.deriveBits === 'function'"), true);
    EXPECT_EQ(page("document.querySelectorAll('#manual-index button').length"), 4);
    // Opening every part of the page names no text the translations lack.
    for (const char* tab : {"activity", "connection", "manual", "groups"}) click(std::string(".tab[data-tab='") + tab + "']");
    // Selecting a group and adding one open the editor in both its forms, so their labels are
    // looked up too before the missing texts are read.
    click(".group-item[data-key='G-WORK']");
    click("#add-group");
    EXPECT_EQ(page("window.__mgPageInfo.missingTexts"), Json::array());
    // Looking is not changing: nothing is saved.
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(persisted, 0);
    // The raw bytes are compared, so even a save that only reformatted the document would show.
    EXPECT_EQ(slurp(document()), before);
}

TEST_F(WebViewTest, PersistStoreFromThePageLandsInTheDocumentAndPlan) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    page(R"(window.webkit.messageHandlers.mgBridge.postMessage({kind: 'persist-store', store: {
        blockedGroups: [{id: 'G1', name: 'Chat', apps: [{id: 'org.example.Chat', name: 'Chat'}], sites: ['chat.example']}],
        extra: {nested: true}}}); true)");
    // The message is handled on the main loop, so nothing may be read until the callback has
    // counted the save.
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    EXPECT_EQ(doc["extra"], Json({{"nested", true}}));
    EXPECT_EQ(doc["blockedGroups"][0]["id"], "G1");
    // The plan is read without a further wait, so it has to be written by the time
    // onStorePersisted runs.
    Json p = json::parse(slurp(plan())).value_or(Json());
    ASSERT_EQ(p["entries"].size(), 1u);
    EXPECT_EQ(p["entries"][0]["applicationTargetIDs"], Json::array({"org.example.Chat"}));
    // Only the number of web targets is checked: one site in the group gives one entry.
    EXPECT_EQ(p["entries"][0]["webDomainTargetIDs"].size(), 1u);
}

// Sends nested values of a chosen depth and checks both sides of the limit. With one level for the
// document itself, a pageOnly value of kMaxDocumentDepth - 1 reaches the limit exactly and is
// still saved.
TEST_F(WebViewTest, DeepPageOnlyDataIsSavedUpToTheDocumentLimit) {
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
        const std::string before = slurp(document());
        // The leaf object is level one, and each turn of the loop wraps it once more, in an array
        // for odd i and in an object for even i. A depth of 3 gives {v: [{leaf: 3}]}.
        page("(() => { let v = {leaf: " + std::to_string(row.depth) + "}; for (let i = 1; i < " +
             std::to_string(row.depth) +
             "; ++i) v = i % 2 ? [v] : {v}; window.webkit.messageHandlers.mgBridge.postMessage("
             "{kind: 'persist-store', store: {blockedGroups: [], pageOnly: v}}); return true; })()");
        // A saved row is awaited through the counter. A refused one raises no signal, so the test
        // can only pump for a while and see that nothing moved.
        if (row.saved) {
            ++expectedPersists;
            ASSERT_TRUE(pumpUntilTrue([&] { return persisted == expectedPersists; })) << row.depth;
            // The limit is passed explicitly so that the deepest accepted document can be read
            // back.
            std::optional<Json> doc = json::parse(slurp(document()), json::kMaxDocumentDepth);
            ASSERT_TRUE(doc.has_value()) << row.depth;
            const Json* v = &(*doc)["pageOnly"];
            // Counting starts at one for the leaf's own object, to match the way the script counts
            // depth.
            int levels = 1;
            // Walks down through arrays and v objects until it meets the object with the leaf. A
            // loop is used, so the walk needs no stack at thousands of levels.
            while (v->is_array() || !v->contains("leaf")) {
                v = v->is_array() ? &(*v)[0] : &(*v)["v"];
                ++levels;
            }
            EXPECT_EQ(levels, row.depth);
            EXPECT_EQ((*v)["leaf"], row.depth);
        } else {
            pumpFor(std::chrono::milliseconds(300));
            EXPECT_EQ(persisted, expectedPersists) << row.depth;
            // A refused save must leave the file of the previous row untouched, not cut short or
            // emptied.
            EXPECT_EQ(slurp(document()), before) << row.depth;
        }
    }
}

TEST_F(WebViewTest, RefreshDeliversUsageAndRuleLogEverySecond) {
    writeDocument(R"({"blockedGroups":[{"id":"G","name":"Games","mode":"timer","allowedMinutes":10}],"usageTimersMs":{"G":60000}})");
    open();
    // The log is filled only after the page is open, so it has to arrive by a refresh and not with
    // the start.
    ruleLog = R"([{"id":"1","timestamp":"2026-12-16T10:00:00Z","level":"log","group":"Games","message":"first <b>line</b>"},)"
              R"({"id":"2","timestamp":"2026-12-16T10:00:01Z","level":"error","group":"system","message":"second"}])";
    store->writeUsage({{"G", 240000}}, {});
    // 240000 ms are 4 of the 10 minutes, so 6 are left; the page started with 1 minute used. Four
    // seconds leave room for several refreshes at one a second.
    ASSERT_TRUE(pageUntil("document.querySelector('.group-state').textContent === '6 min left'", std::chrono::milliseconds(4000)));
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#rule-log li').length === 2", std::chrono::milliseconds(4000)));
    // The first item of the list is the later line, so the newest entry stands on top.
    EXPECT_EQ(page("document.querySelector('#rule-log li .log-message').textContent"), "second");
    // The first message contains a b tag. If it were inserted as markup, this would find an
    // element.
    EXPECT_EQ(page("document.querySelectorAll('#rule-log b').length"), 0);
    // Drained: the next refreshes add nothing.
    pumpFor(std::chrono::milliseconds(2200));
    // The pump covers at least two refreshes. A provider that kept its text, or a page that added
    // the same lines again, would raise the count above 2.
    EXPECT_EQ(page("document.querySelectorAll('#rule-log li').length"), 2);
    EXPECT_EQ(page("document.getElementById('chip-permission').textContent"), "Permission needed");
    EXPECT_EQ(page("document.getElementById('hub-address').textContent"), "ws://127.0.0.1:8787");
}

TEST_F(WebViewTest, WhatKeepsWindowControlFromWorkingIsShownUntilItIsGone) {
    const std::string problem = "The desktop's compositor (sway) has gone, so no program is seen in front. "
                                "Log out and in again.";
    // The problem is part of the state before open(), so the page meets it with its first
    // permission push. Dumping a Json takes care of the quoting.
    permissionState = Json({{"appBlockingGranted", false}, {"windowProblem", problem}}).dump();
    open();
    // An expression, not a result: it is evaluated anew at each check below.
    const std::string notices =
        "[...document.querySelectorAll('#notices .notice-text')].map((n) => n.textContent)";
    ASSERT_TRUE(pageUntil("document.getElementById('chip-permission').textContent === 'No window control'"));
    // The same words must appear in two places, the permission text and one notice.
    EXPECT_EQ(page("document.getElementById('permission-text').textContent"), Json(problem));
    EXPECT_EQ(page(notices), Json::array({problem}));
    // Gives the page time to paint before the picture is taken.
    pumpFor(std::chrono::milliseconds(300));
    const test::PageSnapshot shot = test::snapshotOfPage(view->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE);
    ASSERT_TRUE(shot.done);
    ASSERT_NE(shot.surface, nullptr);
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (test::artifactsDirectory() / "page-window-problem.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    // The snapshot's surface belongs to the test once it is returned, so it is released after
    // writing.
    cairo_surface_destroy(shot.surface);
    // Pushed again: still one notice. Another problem replaces it.
    permissionState = Json({{"appBlockingGranted", false}, {"windowProblem", "Enable the extension."}}).dump();
    // Waiting for the new text first makes sure the push has been handled; only then does a list
    // of exactly one notice prove that the old one was replaced and not joined.
    ASSERT_TRUE(pageUntil("document.getElementById('permission-text').textContent === 'Enable the extension.'"));
    EXPECT_EQ(page(notices), Json::array({"Enable the extension."}));
    // Gone: the notice goes and the chip says blocking is ready.
    permissionState = R"({"appBlockingGranted":true})";
    ASSERT_TRUE(pageUntil("document.getElementById('chip-permission').textContent === 'Blocking ready'"));
    EXPECT_EQ(page(notices), Json::array());
}

TEST_F(WebViewTest, SavingMergesTheLatestUsage) {
    writeDocument(R"({"blockedGroups":[{"id":"G","name":"Games","mode":"timer","allowedMinutes":10}],"usageTimersMs":{"G":1000,"OTHER":5}})");
    open();
    // The loop counts on while the page is open; the page has the old copy.
    store->writeUsage({{"G", 300000}}, {{"G", 1700000000000}});
    // Its period, of 2023, has passed: the page shows the whole budget back.
    ASSERT_TRUE(pageUntil("document.querySelector('.group-state').textContent.startsWith('10 min left since')", std::chrono::milliseconds(4000)));
    // The edit touches only the name, so whatever the saved document says about usage comes from
    // the merge and not from the user.
    click(".group-item[data-key='G']");
    setField("name", "Games and more");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    // G carries the store's 300000 and not the 1000 the page was opened with, while OTHER, which
    // the usage write did not mention, keeps its 5.
    EXPECT_EQ(doc["usageTimersMs"], Json({{"G", 300000}, {"OTHER", 5}}));
    // The page was not given this key in its document, so it is present only because the save
    // takes the reset times from the store as well.
    EXPECT_EQ(doc["usageResetAtMs"], Json({{"G", 1700000000000}}));
    EXPECT_EQ(doc["blockedGroups"][0]["name"], "Games and more");
}

// Builds a group through the form alone, then checks it at three stations: the saved document, the
// native import of it, and the enforcement plan.
TEST_F(WebViewTest, PageAddsATimedGroupWithAnApplicationAndASchedule) {
    writeDocument(R"({"blockedGroups":[],"pageOnly":"kept"})");
    open();
    click("#add-group");
    setField("name", "Mornings");
    setField("mode", "after-minutes");
    setField("allowedMinutes", "25");
    // A new group has every day switched on, so these two clicks switch the weekend off and leave
    // five days.
    click("#editor [name='day-saturday']");
    click("#editor [name='day-sunday']");
    // Adds a row for a time window. Rows are numbered from 0, hence the field names below.
    click("#editor [name='window-add']");
    setField("window-start-0", "08:30");
    setField("window-end-0", "12:00");
    // The application list comes from a provider and not with the document, so it has to be
    // awaited before a choice can be clicked.
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"org.example.Editor\"]')"));
    // The inventory's names and icons: text as text, only image data as icons.
    EXPECT_EQ(page("document.querySelector('.app-choice[data-app-id=\"org.example.Mail\"] .app-name').textContent"), "Mail <b>&amp;</b>");
    // The icon of this entry is a script address, so no image may be made for it.
    EXPECT_EQ(page("document.querySelectorAll('.app-choice[data-app-id=\"org.example.Mail\"] img').length"), 0);
    click(".app-choice[data-app-id='org.example.Editor']");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));

    Json doc = storedDocument();
    // The form knows nothing of this key; a save must carry it along.
    EXPECT_EQ(doc["pageOnly"], "kept");
    ASSERT_EQ(doc["blockedGroups"].size(), 1u);
    Json g = doc["blockedGroups"][0];
    EXPECT_EQ(g["name"], "Mornings");
    EXPECT_EQ(g["mode"], "after-minutes");
    EXPECT_EQ(g["allowedMinutes"], 25);
    EXPECT_EQ(g["activeDays"], Json::array({"monday", "tuesday", "wednesday", "thursday", "friday"}));
    EXPECT_EQ(g["timeWindowsText"], "08:30-12:00");
    // Only the id and the name are stored. The icon stays in the inventory.
    EXPECT_EQ(g["apps"], Json::parse(R"([{"id":"org.example.Editor","name":"Text Editor"}])"));
    EXPECT_EQ(g["freezeMode"], "none");

    // The native side reads it as the page meant it.
    std::optional<ChromeExtensionImportResult> imported = store->importedGroups();
    // Both conditions stand in one ASSERT, so the reference below is not taken from an empty
    // result.
    ASSERT_TRUE(imported && imported->groups.size() == 1);
    const BlockGroup& group = imported->groups[0];
    EXPECT_EQ(group.id, g["id"].get<std::string>());
    EXPECT_EQ(group.mode, BlockingMode::afterMinutes);
    EXPECT_EQ(group.allowedMinutes, 25);
    EXPECT_EQ(group.activeDays.size(), 5u);
    ASSERT_EQ(group.timeWindows.size(), 1u);
    // The text 08:30-12:00 is parsed into hours and minutes here, which shows that the page writes
    // windows in the form the import reads.
    EXPECT_EQ(group.timeWindows[0].start.hour, 8);
    EXPECT_EQ(group.timeWindows[0].start.minute, 30);
    Json p = json::parse(slurp(plan())).value_or(Json());
    ASSERT_EQ(p["entries"].size(), 1u);
    EXPECT_EQ(p["entries"][0]["applicationTargetIDs"], Json::array({"org.example.Editor"}));
    EXPECT_EQ(p["entries"][0]["allowedMinutes"], 25);
    // The five active days reach the plan too, so the schedule is not lost between import and
    // enforcement.
    EXPECT_EQ(p["entries"][0]["weekdays"].size(), 5u);
}

// Covers three freezes in one page: strict within its hours, normal, and strict with its hours
// over. The saves accumulate, so persisted rises from 0 to 3 and each step counts from the one
// before.
TEST_F(WebViewTest, FrozenGroupsRefuseWeakeningEdits) {
    const std::string doc = R"({"blockedGroups":[
      {"id":"S","name":"Strict","mode":"after-minutes","allowedMinutes":20,"sites":["a.example"],"freezeMode":"strict","strictFreezeHours":24,"frozenAtMs":NOW},
      {"id":"N","name":"Normal","mode":"after-minutes","allowedMinutes":20,"freezeMode":"normal"},
      {"id":"OLD","name":"Old strict","mode":"after-minutes","allowedMinutes":20,"freezeMode":"strict","strictFreezeHours":1,"frozenAtMs":1000}]})";
    // Milliseconds since the epoch, the unit of frozenAtMs. Freezing at this moment keeps the 24
    // hours running throughout the test.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string text = doc;
    text.replace(text.find("NOW"), 3, std::to_string(now));
    writeDocument(text);
    open();

    // Strict, within its hours: raising the budget is refused, nothing saved.
    click(".group-item[data-key='S']");
    // From 20 to 90 minutes gives the user more time, which counts as weakening.
    setField("allowedMinutes", "90");
    click("#save-group");
    // The notice is awaited before the counter is read, so the refusal has really happened by
    // then.
    ASSERT_TRUE(pageUntil("document.querySelector('.notice.error')"));
    EXPECT_EQ(persisted, 0);
    EXPECT_NE(page("document.querySelector('.notice.error .notice-text').textContent.indexOf('strictly frozen')"), -1);
    // Disabling it from the list is refused too.
    click(".group-item[data-key='S'] input[type=checkbox]");
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(persisted, 0);
    // The click has already flipped the box in the browser, so the page has to set it back after
    // refusing.
    EXPECT_EQ(page("document.querySelector(\".group-item[data-key='S'] input\").checked"), true);
    // Making it stricter is allowed.
    click(".group-item[data-key='S']");
    setField("allowedMinutes", "10");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["allowedMinutes"], 10);
    // Tightening the budget does not restart the freeze: the time written at the start is still
    // there.
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["frozenAtMs"], now);

    // Normal: a weakening edit asks first; "Cancel" keeps it, "OK" saves.
    click(".group-item[data-key='N']");
    setField("allowedMinutes", "60");
    // Answers are queued before the click because the page asks while it handles it.
    dialogs->confirms = {false};
    click("#save-group");
    pumpFor(std::chrono::milliseconds(300));
    // Still the one save of the strict group; the cancelled edit wrote nothing.
    EXPECT_EQ(persisted, 1);
    ASSERT_EQ(dialogs->asked.size(), 1u);
    // The question names the group and the kind of change, so the exact text also checks that a
    // higher budget was recognised as the weakening.
    EXPECT_EQ(dialogs->asked[0], "confirm: \u201cNormal\u201d is frozen. Really make these changes: raise the budget?");
    dialogs->confirms = {true};
    click("#save-group");
    // The form kept the 60 after the refusal, so a second click on the same button is enough.
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][1]["allowedMinutes"], 60);

    // Strict whose hours have passed: edits are free again.
    click(".group-item[data-key='OLD']");
    // Frozen at 1000 ms after the epoch for one hour, so the freeze ended at 3601000, long before
    // now.
    setField("allowedMinutes", "40");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 3; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][2]["allowedMinutes"], 40);
}

TEST_F(WebViewTest, ParentalPasswordIsStoredOnlyAsASaltedHash) {
    writeDocument(R"({"blockedGroups":[{"id":"P","name":"Kids","mode":"instant","sites":["games.example"]}]})");
    open();
    const std::string password = "Correct horse 42";
    click(".group-item[data-key='P']");
    setField("freezeMode", "parental");
    setField("password", password);
    setField("password2", password);
    click("#save-group");
    // Deriving the hash takes 600000 rounds in the page, so the limit is twice the usual one.
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }, std::chrono::milliseconds(30000)));
    const std::string stored = slurp(document());
    // Searches the whole file, so the password may not appear under any key.
    EXPECT_EQ(stored.find(password), std::string::npos);
    Json g = storedDocument()["blockedGroups"][0];
    EXPECT_EQ(g["freezeMode"], "parental");
    const std::string hash = g["parentalPasswordHash"].get<std::string>();
    const std::string salt = g["parentalPasswordSalt"].get<std::string>();
    EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$600000$")) << hash;
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and so
    // 44 characters.
    EXPECT_EQ(hash.size(), std::string("pbkdf2-sha256$600000$").size() + 44u);  // 32 bytes, base64
    // By the same rule 16 bytes make 6 groups, or 24 characters.
    EXPECT_EQ(salt.size(), 24u);                                                // 16 bytes, base64
    // The typed password must not stay in the editor after the save.
    EXPECT_EQ(page("document.querySelector('#editor [name=password]').value"), "");

    // Removing a site: the wrong password refuses, the right one allows.
    click(".group-item[data-key='P']");
    // Taking a site off the list weakens the group, so this save needs the password.
    click("#editor [data-list='sites'] .chip-remove");
    click("#save-group");
    // Asked for in a masked field of the page's own dialog.
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog input[type=password][name=password]')"));
    // Fills in the page's own dialog and confirms it. The ASSERT inside returns from the lambda
    // only, so later checks still run if it fails.
    auto answer = [&](const std::string& text) {
        ASSERT_EQ(page("(() => { const i = document.querySelector('#page-dialog [name=password]'); i.value = " + Json(text).dump() +
                       "; document.querySelector('#page-dialog [name=confirm]').click(); return true; })()"),
                  Json(true));
    };
    answer("wrong");
    // The wrong password is hashed just as slowly as the right one, so the refusal needs the long
    // limit as well. The dialog stays open, and the second answer goes into the same field.
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog .modal-error').textContent !== ''", std::chrono::milliseconds(30000)));
    EXPECT_EQ(persisted, 1);
    answer(password);
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }, std::chrono::milliseconds(30000)));
    // No native dialog was used, since a prompt there would have shown the password as it was
    // typed.
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["sites"], Json::array());
    // Saving the change keeps the old hash and does not derive a new one.
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["parentalPasswordHash"], hash);
    EXPECT_EQ(slurp(document()).find(password), std::string::npos);
}

TEST_F(WebViewTest, BadDocumentsShowWhatTheyCanAndAreNotSavedOver) {
    // The blob alone is 10 MiB, so the document is larger than that in all. It is valid and must
    // load without a reported problem.
    std::string huge = R"({"blockedGroups":[{"id":"H","name":"Huge"}],"blob":")" + std::string(10 * 1024 * 1024, 'x') + "\"}";
    struct Case {
        std::string name;
        std::string document;
        Json groupNames;
        std::vector<std::string> problems;  // fragments, in order
    };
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
        // The cases share one fixture, so the previous page and window are taken down by hand. On
        // the first pass there is nothing to release. The directory and the store stay the same,
        // and only the document is replaced.
        TearDown();
        writeDocument(c.document);
        open();
        EXPECT_EQ(page("[...document.querySelectorAll('.group-name')].map(e => e.textContent)"), c.groupNames);
        // All problems are joined into one text so that their order can be checked as well.
        Json problems = page("window.__mgPageInfo.loadProblems.join('\\n')");
        size_t at = 0;
        for (const std::string& fragment : c.problems) {
            // Each search starts where the last fragment was found, so the fragments have to
            // appear in the order listed. After a miss the position stays, and the remaining
            // fragments are still looked for.
            size_t found = problems.get<std::string>().find(fragment, at);
            EXPECT_NE(found, std::string::npos) << fragment << " in " << problems;
            at = found == std::string::npos ? at : found;
        }
        // A case without fragments demands that nothing is reported; the loop above would accept
        // anything.
        if (c.problems.empty()) {
            EXPECT_EQ(problems, "");
        }
        pumpFor(std::chrono::milliseconds(1200));
        // Loading must not rewrite the file, however little of it could be read, since a save at
        // this point would destroy the user's data.
        EXPECT_EQ(persisted, 0);
        EXPECT_EQ(slurp(document()).size(), c.document.size());
    }
    // After the user's first change to an unreadable document, and only
    // with the user's consent, it is replaced.
    TearDown();
    writeDocument("{\"blockedGroups\": [");
    open();
    // The answers are taken in order: the first save is declined and the second accepted.
    dialogs->confirms = {false, true};
    click("#add-group");
    click("#save-group");
    // A declined save gives no signal, so a short pump stands in for one.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(persisted, 0);
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    // The broken text is gone and the new document holds just the group that was added.
    EXPECT_EQ(storedDocument()["blockedGroups"].size(), 1u);
}

TEST_F(WebViewTest, UnreadableGroupsAreKeptAsideWhenTheRestIsSaved) {
    writeDocument(R"({"blockedGroups":[7,{"id":"A","name":"Fine"}]})");
    open();
    click(".group-item[data-key='A']");
    setField("name", "Finer");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    // The 7 is no group, but it is not dropped: it moves to a key of its own, and the list is left
    // with the one group that could be read.
    EXPECT_EQ(doc["unreadableGroups"], Json::array({7}));
    ASSERT_EQ(doc["blockedGroups"].size(), 1u);
    EXPECT_EQ(doc["blockedGroups"][0]["name"], "Finer");
    // The native import reads the saved document again.
    ASSERT_TRUE(store->importedGroups().has_value());
}

TEST_F(WebViewTest, StoredTextsShowAsText) {
    // The samples are markup with a handler, both kinds of quotes, the line separator U+2028, and
    // right-to-left text behind a direction mark. Each must come out exactly as it went in.
    const std::string names[] = {
        "<img src=x onerror=window.__owned=1>",
        "\"quoted\" & 'single'",
        "line\xE2\x80\xA8separator",
        "\xE2\x80\x8F\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D rtl",
    };
    Json groups = Json::array();
    // The ids run from T0 to T3 and contain nothing special, so they can be used in selectors.
    for (size_t i = 0; i < std::size(names); ++i) groups.push_back({{"id", "T" + std::to_string(i)}, {"name", names[i]}});
    writeDocument(Json{{"blockedGroups", groups}}.dump());
    open();
    Json shown = page("[...document.querySelectorAll('.group-name')].map(e => e.textContent)");
    EXPECT_EQ(shown, Json(std::vector<std::string>(std::begin(names), std::end(names))));
    EXPECT_EQ(page("document.querySelectorAll('#group-list img').length"), 0);
    // If the first name had become an image, its failing load would have run the handler and set
    // this variable.
    EXPECT_EQ(page("window.__owned === undefined"), true);
    click(".group-item[data-key='T0']");
    // The editor puts the name into a field, where quotes or brackets could break out of an
    // attribute, so it is checked apart from the list.
    EXPECT_EQ(page("document.querySelector('#editor [name=name]').value"), names[0]);
}

TEST_F(WebViewTest, NavigationStaysWithinTheAssetScheme) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    // A link elsewhere opens in the default browser; the page stays.
    page("(() => { const a = document.createElement('a'); a.href = 'https://example.com/help'; document.body.append(a); a.click(); })()");
    // Nothing is to change in the page, so there is no condition to wait for and the pump just
    // gives the click time to be handled.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(page("location.href"), "mgasset://app/popup.html");
    // The whole list is compared, so the address must be passed on exactly once.
    EXPECT_EQ(external, std::vector<std::string>{"https://example.com/help"});
    // A script cannot take the view elsewhere, or open windows.
    page("location.href = 'https://example.com/'");
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(page("location.href"), "mgasset://app/popup.html");
    EXPECT_EQ(page("window.open('mgasset://app/popup.html') === null"), true);
    // The scheme refuses paths outside its directory.
    page("fetch('/..%2F..%2Fetc%2Fpasswd').then(() => { window.__fetch = 'served'; }, () => { window.__fetch = 'refused'; })");
    // The fetch settles later and leaves its outcome in a global. Either outcome is a non-empty
    // string and ends the wait.
    ASSERT_TRUE(pageUntil("window.__fetch"));
    EXPECT_EQ(page("window.__fetch"), "refused");

    // A document from elsewhere in the view cannot reach the bridge.
    webkit_web_view_load_html(view->webView(),
                              "<script>window.webkit.messageHandlers.mgBridge.postMessage({kind:'persist-store',"
                              "store:{blockedGroups:[{name:'evil'}]}});</script>",
                              "https://evil.example/");
    // Long enough for the foreign document to load and run its script. The absence of a save
    // proves something only if the message had time to arrive.
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(persisted, 0);
    EXPECT_EQ(slurp(document()), R"({"blockedGroups":[]})");
}

TEST_F(WebViewTest, MissingAssetsShowTheErrorPage) {
    TolvaneWebView::Options options;
    // A path that is set but empty tells the view that there is no directory, which differs from
    // leaving the option unset.
    options.assetsDirectory = fs::path();
    // The error page does not run the page's script, so the usual condition on __mgPageInfo would
    // not be met; its heading is awaited instead.
    open(options, "document.querySelector('h2')");
    EXPECT_EQ(view->schemeHandler(), nullptr);
    EXPECT_EQ(page("document.querySelector('h2').textContent"), "Web assets missing");
    EXPECT_EQ(page("document.querySelector('p').textContent"), "Could not locate WebAssets/popup.html in the bundle.");
}

// Runs prompt, confirm and alert through the real GTK dialogs. Each call blocks the page's script
// until the dialog closes, so the answer has to be scheduled before the script is evaluated.
TEST_F(WebViewTest, DialogsAnswerAsThePageExpects) {
    writeDocument(R"({"blockedGroups":[]})");
    TolvaneWebView::Options options;
    options.dialogs = std::make_shared<GtkPageDialogs>();
    open(options);

    // Answers the next dialog from inside its modal loop.
    struct Answer {
        Answer(int r, std::optional<std::string> t) : response(r), text(std::move(t)) {}
        int response;
        std::optional<std::string> text;
        std::vector<std::string> buttons;
        std::string fieldText, title;
        int fieldWidth = 0, fieldHeight = 0;
        bool seen = false;
    };
    // The timer fires inside the dialog's own loop, while page() is still waiting. It keeps a bare
    // pointer to the Answer, so that object must live until the timer has fired. The inner lambda
    // captures nothing, as it has to convert to a C callback, and gets the Answer through data.
    auto answerNext = [](Answer* a) {
        g_timeout_add(100, [](gpointer data) -> gboolean {
            auto* a = static_cast<Answer*>(data);
            GList* tops = gtk_window_list_toplevels();
            GtkDialog* dialog = nullptr;
            for (GList* l = tops; l; l = l->next) {
                if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_DIALOG(l->data);
            }
            g_list_free(tops);
            // No dialog is up yet, so the timer keeps running and looks again 100 ms later.
            if (!dialog) return G_SOURCE_CONTINUE;
            a->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
            // The way to the button row leads through the OK button's parent, as OK is present in
            // every kind of dialog. The labels are then read in the order of the children.
            GtkWidget* box = gtk_widget_get_parent(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK));
            GList* buttons = gtk_container_get_children(GTK_CONTAINER(box));
            for (GList* b = buttons; b; b = b->next) a->buttons.push_back(gtk_button_get_label(GTK_BUTTON(b->data)));
            g_list_free(buttons);
            GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
            GList* parts = gtk_container_get_children(GTK_CONTAINER(area));
            for (GList* p = parts; p; p = p->next) {
                // Only prompts have an entry. For confirm and alert the loop finds none, and the
                // field values keep their defaults.
                if (!GTK_IS_ENTRY(p->data)) continue;
                a->fieldText = gtk_entry_get_text(GTK_ENTRY(p->data));
                // This is the size the dialog asked for, not the size the theme gave it, so it can
                // be compared exactly.
                gtk_widget_get_size_request(GTK_WIDGET(p->data), &a->fieldWidth, &a->fieldHeight);
                if (a->text) gtk_entry_set_text(GTK_ENTRY(p->data), a->text->c_str());
            }
            g_list_free(parts);
            a->seen = true;
            // Everything is read before this call, because the response ends the dialog and its
            // widgets may be gone afterwards.
            gtk_dialog_response(dialog, a->response);
            return G_SOURCE_REMOVE;
        }, a);
    };
    using Buttons = std::vector<std::string>;

    Answer typed{GTK_RESPONSE_OK, std::string("typed")};
    answerNext(&typed);
    EXPECT_EQ(page("window.prompt('Your name?', 'default')"), "typed");
    // Shows that the answer came through the dialog and that the timer was not left waiting.
    EXPECT_TRUE(typed.seen);
    EXPECT_EQ(typed.buttons, (Buttons{"OK", "Cancel"}));
    EXPECT_EQ(typed.fieldText, "default");
    EXPECT_EQ(typed.fieldWidth, 260);
    EXPECT_EQ(typed.fieldHeight, 24);

    // An emptied field confirmed with OK gives an empty string, which the page must be able to
    // tell from the null of a cancelled prompt.
    Answer emptied{GTK_RESPONSE_OK, std::string("")};
    answerNext(&emptied);
    EXPECT_EQ(page("window.prompt('Your name?')"), "");
    EXPECT_EQ(emptied.fieldText, "");

    // Text is typed before cancelling and must not be returned.
    Answer cancelled{GTK_RESPONSE_CANCEL, std::string("ignored")};
    answerNext(&cancelled);
    EXPECT_EQ(page("window.prompt('Your name?', 'x') === null"), true);

    Answer yes{GTK_RESPONSE_OK, std::nullopt};
    answerNext(&yes);
    EXPECT_EQ(page("window.confirm('Sure?')"), true);
    EXPECT_EQ(yes.buttons, (Buttons{"OK", "Cancel"}));
    // Each kind has a title in its frame.
    for (const Answer* a : {&typed, &yes}) EXPECT_EQ(a->title, "Hushwall");
    Answer no{GTK_RESPONSE_CANCEL, std::nullopt};
    answerNext(&no);
    EXPECT_EQ(page("window.confirm('Sure?')"), false);
    // Closing the dialog by its frame sends this response and counts as Cancel.
    Answer closed{GTK_RESPONSE_DELETE_EVENT, std::nullopt};
    answerNext(&closed);
    EXPECT_EQ(page("window.confirm('Sure?')"), false);

    Answer ok{GTK_RESPONSE_OK, std::nullopt};
    answerNext(&ok);
    // The value after the alert shows that the script went on once the dialog was closed.
    EXPECT_EQ(page("window.alert('Done'); 'after'"), "after");
    EXPECT_EQ(ok.buttons, (Buttons{"OK"}));
    EXPECT_EQ(ok.title, "Hushwall");
}

TEST_F(WebViewTest, ScreenshotOfThePageWithThreeGroups) {
    writeDocument(kThreeGroups);
    open();
    click(".group-item[data-key='G-WORK']");
    // The application choices arrive after the editor opens, and the picture should include them.
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice')"));
    pumpFor(std::chrono::milliseconds(300));

    // The window as the user sees it, and the whole editor.
    const fs::path dir = test::artifactsDirectory();
    const std::pair<WebKitSnapshotRegion, const char*> shots[] = {
        {WEBKIT_SNAPSHOT_REGION_VISIBLE, "settings-page-three-groups.png"},
        {WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, "settings-page-three-groups-full.png"},
    };
    for (const auto& [region, name] : shots) {
        const test::PageSnapshot shot = test::snapshotOfPage(view->webView(), region);
        // Both checks come before any use of the surface, which may be null if the snapshot
        // failed.
        ASSERT_TRUE(shot.done);
        ASSERT_NE(shot.surface, nullptr);
        const fs::path out = dir / name;
        EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
        // The window is 1180 wide, so a much narrower picture would mean that the layout was not
        // ready.
        EXPECT_GT(cairo_image_surface_get_width(shot.surface), 1000);
        cairo_surface_destroy(shot.surface);
        EXPECT_GT(fs::file_size(out), 10000u);
    }
}

TEST_F(WebViewTest, PageActionsReachTheNativeSide) {
    writeDocument(kThreeGroups);
    open();
    // Finds the first recorded action with this prefix, or end() if there is none yet. It searches
    // anew each time because callbacks may add to the vector and so invalidate earlier iterators.
    auto seen = [&](const std::string& prefix) {
        return std::find_if(actions.begin(), actions.end(), [&](const std::string& a) { return a.starts_with(prefix); });
    };
    // The page announces its groups when it has read them.
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("announce ") != actions.end(); }));
    // (WebKit does not keep a message's key order; the texts arrive sorted.)
    EXPECT_EQ(*seen("announce "),
              R"(announce {"groups":[{"frozen":true,"id":"G-WORK","name":"Deep work","type":"app"},)"
              R"({"frozen":true,"id":"G-SOCIAL","name":"Social media","type":"reddit"},)"
              R"({"frozen":false,"id":"G-EVENING","name":"Evening games","type":"custom"}]})");

    // The connection server switch: saved in the document, and the hub told.
    click(".tab[data-tab='connection']");
    // The document starts with the server enabled, so one click turns it off.
    click("#server-enabled");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    // Only the switch has changed; theme next to it came from the document and is kept.
    EXPECT_EQ(doc["globalSettings"], Json::parse(R"({"connection":{"serverEnabled":false},"theme":"kept"})"));
    EXPECT_EQ(doc["pageOnly"], Json::parse(R"({"keep":[1,2,3]})"));
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("stop") != actions.end(); }));

    // Linking a group with a connected browser (the linked one is not
    // offered), unlinking a cluster once the user confirms.
    ASSERT_TRUE(pageUntil("!document.getElementById('link-button').disabled"));
    // G-SOCIAL is missing because it is a member of the cluster the provider reports.
    EXPECT_EQ(page("[...document.querySelectorAll('#link-group option')].map(o => o.value)"),
              Json::array({"G-WORK", "G-EVENING"}));
    page("document.getElementById('link-group').value = 'G-EVENING'");
    click("#link-button");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("connect ") != actions.end(); }));
    EXPECT_EQ(*seen("connect "), R"(connect {"groupName":"Evening games","groupType":"custom","toProgram":"chrome"})");
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters .button')"));
    click("#clusters .button");
    pumpFor(std::chrono::milliseconds(200));
    // No answer was queued for the question, and without a yes nothing is sent. The second click
    // below has one.
    EXPECT_EQ(seen("disconnect "), actions.end());
    dialogs->confirms.push_back(true);
    click("#clusters .button");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("disconnect ") != actions.end(); }));
    EXPECT_EQ(*seen("disconnect "), R"(disconnect {"clusterId":"C1","groupName":"Social media"})");

    // A custom rule: saved first, then run; a snooze press.
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='G-EVENING']");
    setField("blockingRulesText", "(rules, helpers) => { helpers.log('hi'); }");
    click("#editor [name='run']");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("run ") != actions.end(); }));
    EXPECT_EQ(*seen("run "), "run G-EVENING (rules, helpers) => { helpers.log('hi'); }");
    // The run message is already here, and the document holds the same text, so the rule was saved
    // before it was sent to run.
    EXPECT_EQ(storedDocument()["blockedGroups"][2]["blockingRulesText"], "(rules, helpers) => { helpers.log('hi'); }");
    click("#editor [name='snooze']");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("snooze ") != actions.end(); }));
    EXPECT_EQ(*seen("snooze "), "snooze G-EVENING");

    click(".tab[data-tab='activity']");
    click("#dismiss-panels");
    click("#open-permission");
    // The click on this button came last, so once it has arrived the dismissal sent before it can
    // be checked without another wait.
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("open settings") != actions.end(); }));
    EXPECT_NE(seen("dismiss []"), actions.end());
    // Read at the end, after the tabs and actions above have looked up their texts.
    EXPECT_EQ(page("window.__mgPageInfo.missingTexts"), Json::array());
}

TEST_F(WebViewTest, ActivatingTheWindowAsksThePageToPromptAgain) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    auto& coordinator = view->coordinator();
    // The flag is set when the page opens and cleared when a refresh has delivered it, so the test
    // starts from a settled state.
    ASSERT_TRUE(pumpUntilTrue([&] { return !coordinator.promptPermissionOnOpenPending(); }));
    // The permission notice the page showed for the missing permission.
    EXPECT_TRUE(pageUntil("document.querySelector('.notice.warn .notice-text')"));

    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    // The second window takes the focus, because activation can only be seen as a change from
    // inactive to active.
    ASSERT_TRUE(pumpUntilTrue([&] { return !gtk_window_is_active(GTK_WINDOW(window)); }));
    // Losing the focus must not ask for a prompt; only gaining it does.
    EXPECT_FALSE(coordinator.promptPermissionOnOpenPending());
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(pumpUntilTrue([&] { return coordinator.promptPermissionOnOpenPending(); }, std::chrono::milliseconds(5000)));
    // The next refresh asks the page, which runs its prompt again.
    EXPECT_TRUE(pumpUntilTrue([&] { return !coordinator.promptPermissionOnOpenPending(); }));
    // TearDown knows only the fixture's window, so this one is destroyed here.
    gtk_widget_destroy(other);
}

TEST_F(WebViewTest, AnIdlePageIsLeftAloneAndAChangeTouchesOnlyItsText) {
    // Fifty groups, every other one timed with some time used.
    Json groups = Json::array();
    Json usage = Json::object();
    for (int i = 0; i < 50; ++i) {
        const std::string id = "G" + std::to_string(i);
        groups.push_back({{"id", id}, {"name", "Group " + std::to_string(i)}, {"groupType", i % 2 ? "site" : "app"},
                          {"mode", i % 2 ? "instant" : "timer"}, {"allowedMinutes", 60}, {"sites", {"s.example"}}});
        // Even groups have used as many minutes as their number, of 60: G2 has 58 left and G4 has
        // 56. Odd ones are instant and have no timer.
        if (i % 2 == 0) usage[id] = i * 60000;
    }
    writeDocument(Json({{"blockedGroups", groups}, {"usageTimersMs", usage}}).dump());
    open();
    // Warm-up: the first refreshes have brought every state.
    ASSERT_TRUE(pageUntil("document.getElementById('chip-permission').textContent === 'Permission needed' && "
                          "document.getElementById('hub-address').textContent !== '' && "
                          "document.querySelector('#clusters li')"));
    // Lets late effects of the first refreshes pass before the observer starts, or they would be
    // counted as changes.
    pumpFor(std::chrono::milliseconds(1500));

    // Every change to the document from now on, and every push the native
    // side makes; the page's own functions kept for the test's pushes.
    ASSERT_EQ(page(R"((() => {
        window.__seen = { mutations: [], calls: 0 };
        new MutationObserver((records) => { for (const r of records) window.__seen.mutations.push(r); })
            .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        window.__own = {};
        for (const name of ['__mgApplyNativeUsage', '__mgApplyNativeRuleLog', '__mgSystemPanelEvent', '__mgPermissionState',
                            '__mgConnectionState', '__mgClustersState', '__mgGroupRejected']) {
            const own = window[name];
            window.__own[name] = own;
            window[name] = function () { window.__seen.calls += 1; return own.apply(this, arguments); };
        }
        return true;
    })())"),
              Json(true));

    // Seconds of refreshes, and the same states pushed again and again: no
    // push reaches the page and nothing in it changes.
    const std::string usageText = Json({{"usageTimersMs", usage}, {"usageResetAtMs", Json::object()}}).dump();
    // Repeats the states the providers give, through the original functions kept in __own. These
    // calls bypass the counting wrappers, so the counter shows only pushes from the native side,
    // while the observer still sees whatever they change in the document.
    const std::string same =
        "(() => { const o = window.__own;"
        " o.__mgApplyNativeUsage(" + usageText + ");"
        " o.__mgPermissionState({appBlockingGranted: false});"
        " o.__mgConnectionState({running: true, state: 'running', address: 'ws://127.0.0.1:8787',"
        " peers: [{program: 'chrome', connected: true}], error: ''});"
        " o.__mgClustersState([{id: 'C1', groupName: 'Social media', groupType: 'reddit', allOnline: true, members: ["
        "{program: 'chrome', groupName: 'Social media', groupId: 'x', online: true},"
        "{program: 'macapp', groupName: 'Social media', groupId: 'G-SOCIAL', online: true}]}]);"
        " o.__mgApplyNativeRuleLog([]); o.__mgSystemPanelEvent([]);"
        " return true; })()";
    // Spans at least three refreshes at one a second.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(3500);
    int rounds = 0;
    while (SteadyClock::now() < until) {
        ASSERT_EQ(page(same), Json(true));
        pumpFor(std::chrono::milliseconds(50));
        ++rounds;
    }
    // Makes sure that the loop did push many times, as the two zeros below would also hold if it
    // had hardly run.
    EXPECT_GT(rounds, 10);
    // The native side compares before it pushes, so unchanged states cause no call at all.
    EXPECT_EQ(page("window.__seen.calls"), 0);
    EXPECT_EQ(page("window.__seen.mutations.length"), 0);

    // A group's usage changes: one push, and only that group's text changes.
    store->writeUsage({{"G4", 45 * 60000}}, {});
    // 60 minutes less 45 leaves 15. The write names G4 alone.
    ASSERT_TRUE(pageUntil("document.querySelector('[data-state=\"G4\"]').textContent === '15 min left'",
                          std::chrono::milliseconds(4000)));
    // Waits past another refresh, to catch a second push of the same usage.
    pumpFor(std::chrono::milliseconds(1200));
    EXPECT_EQ(page("window.__seen.calls"), 1);
    // A change of text is reported on the text node, which has no matches(), so its parent is
    // tested instead. The length check keeps every() from passing on an empty list.
    EXPECT_EQ(page(R"((() => {
        const m = window.__seen.mutations;
        const inside = (r) => { const n = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
                                return n && n.matches('[data-state="G4"]'); };
        return m.length > 0 && m.every(inside);
    })())"),
              true);
    // G2 was not part of the write and still shows 60 less its 2 minutes.
    EXPECT_EQ(page("document.querySelector('[data-state=\"G2\"]').textContent"), "58 min left");

    // The page loaded anew gets every state again.
    webkit_web_view_reload(view->webView());
    // Globals vanish with the old page, so a missing __seen proves that this is the new one. The
    // native side must forget what it has already sent, or the unchanged states would not be
    // pushed again.
    ASSERT_TRUE(pageUntil("!window.__seen && window.__mgPageInfo && "
                          "document.getElementById('chip-permission').textContent === 'Permission needed' && "
                          "document.querySelector('[data-state=\"G4\"]').textContent === '15 min left' && "
                          "document.querySelector('#clusters li')",
                          std::chrono::milliseconds(6000)));
}
