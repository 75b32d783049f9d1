// The settings page in the real engine, driven through its DOM as a user
// drives it: snoozes, saves that write back only what changed, number
// fields, freeze guards, several windows over one document, and the asset
// scheme's headers as a fetch from the page sees them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HushwallCore/ChromeExtensionImport.hpp"
#include "HushwallCore/Schedule.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/PageTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using test::pumpFor;
using test::pumpUntilTrue;
using test::ScriptedDialogs;

// An inventory whose names are not all ASCII, so that bytes and characters differ.
const char* kInventory =
    R"([{"id":"org.example.Chess","name":"Chess","icon":""},{"id":"org.example.Cafe","name":"Caf\u00e9 \u2615","icon":""}])";

class PageTest : public ::testing::Test {
protected:
    struct Page {
        std::unique_ptr<TolvaneWebView> view;
        GtkWidget* window = nullptr;
    };

    void SetUp() override {
        if (!test::startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        base = tmp.path() / "shared";
        fs::create_directories(base);
        store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
    }

    void TearDown() override { closeAll(); }

    void closeAll() {
        for (Page& p : pages) {
            p.view.reset();
            if (p.window) gtk_widget_destroy(p.window);
        }
        pages.clear();
        pumpFor(50ms);
    }

    fs::path document() const { return base / "web-store.json"; }
    void writeDocument(const std::string& text) { std::ofstream(document(), std::ios::binary) << text; }
    Json storedDocument() const { return json::parse(slurp(document())).value_or(Json()); }

    TolvaneWebPanel panel(std::shared_ptr<TolvaneWebStore> s) {
        TolvaneWebPanel p;
        p.store = std::move(s);
        p.actions.onStorePersisted = [this] { ++persisted; };
        p.actions.onSnoozePress = [this](const std::string& g) { actions.push_back("snooze " + g); };
        p.providers.appInventoryJSON = [this] { return std::optional<std::string>(inventory); };
        p.providers.permissionStateJSON = [] { return std::optional<std::string>(R"({"appBlockingGranted":true})"); };
        return p;
    }

    // Opens the page in a new window (a main window of its own, with its own
    // store over the same directory) and waits until its script has run.
    size_t open() {
        TolvaneWebView::Options options;
        options.dialogs = dialogs;
        options.openExternal = [](const std::string&) {};
        auto own = pages.empty() ? store : std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
        Page p;
        p.view = std::make_unique<TolvaneWebView>(panel(own), GLibMainLoop::shared(), std::move(options));
        p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(p.window), 1180, 820);
        gtk_container_add(GTK_CONTAINER(p.window), p.view->widget());
        gtk_widget_show_all(p.window);
        pages.push_back(std::move(p));
        const size_t index = pages.size() - 1;
        EXPECT_TRUE(pumpUntilTrue([&] { return on(index, "document.readyState === 'complete' && !!window.__mgPageInfo") == Json(true); }))
            << "the page did not load";
        return index;
    }

    Json on(size_t i, const std::string& script) { return test::awaitInPage(pages.at(i).view->webView(), script); }
    Json page(const std::string& script) { return on(0, script); }
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = 15000ms, size_t i = 0) {
        return pumpUntilTrue([&] { return on(i, "!!(" + condition + ")") == Json(true); }, limit);
    }
    std::string text(const std::string& selector, size_t i = 0) {
        Json v = on(i, "(document.querySelector(" + Json(selector).dump() + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    // Types into a field of the editor (or the given selector) and tells the page.
    void setField(const std::string& name, const std::string& value, size_t i = 0) {
        type("#editor [name=\"" + name + "\"]", value, i);
    }
    void type(const std::string& selector, const std::string& value, size_t i = 0) {
        Json r = on(i, "(() => { const e = document.querySelector(" + Json(selector).dump() + "); if (!e) return false; e.value = " +
                           Json(value).dump() +
                           "; e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
        ASSERT_EQ(r, Json(true)) << selector;
    }
    void click(const std::string& selector, size_t i = 0) {
        ASSERT_EQ(on(i, test::clickScript(selector)),
                  Json(true))
            << selector;
    }
    // Answers the page's own dialog: fills its fields, then confirms.
    void answerDialog(const Json& fields = Json::object(), size_t i = 0) {
        ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')", 15000ms, i)) << "no dialog";
        for (const auto& [name, value] : fields.items()) type("#page-dialog [name=\"" + name + "\"]", value.get<std::string>(), i);
        click("#page-dialog [name=confirm]", i);
    }
    bool dialogOpen(size_t i = 0) { return on(i, "!!document.getElementById('page-dialog')") == Json(true); }
    std::vector<std::string> notices(const std::string& level, size_t i = 0) {
        Json v = on(i, "[...document.querySelectorAll('.notice." + level + " .notice-text')].map(e => e.textContent)");
        return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    // The visible page as a PNG in the artifacts directory; its path.
    fs::path screenshot(const std::string& name, size_t i = 0) {
        const test::PageSnapshot shot = test::snapshotOfPage(pages.at(i).view->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE);
        EXPECT_TRUE(shot.done);
        const fs::path out = test::artifactsDirectory() / name;
        if (shot.surface) {
            EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
            cairo_surface_destroy(shot.surface);
        }
        return out;
    }

    test::TempDir tmp;
    LogCapture log;
    std::string inventory = kInventory;
    fs::path base;
    std::shared_ptr<TolvaneWebStore> store;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::vector<Page> pages;
    int persisted = 0;
    std::vector<std::string> actions;
};

// The key paths at which two values differ ("" for the values themselves).
void differences(const Json& a, const Json& b, const std::string& path, std::vector<std::string>& out) {
    if (a.is_object() && b.is_object()) {
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key)) out.push_back(path + "/" + key);
            else differences(value, b.at(key), path + "/" + key, out);
        }
        for (const auto& [key, value] : b.items()) {
            if (!a.contains(key)) out.push_back(path + "/" + key);
        }
        return;
    }
    if (a.is_array() && b.is_array() && a.size() == b.size()) {
        for (size_t i = 0; i < a.size(); ++i) differences(a[i], b[i], path + "/" + std::to_string(i), out);
        return;
    }
    if (a != b) out.push_back(path);
}

std::vector<std::string> differences(const Json& a, const Json& b) {
    std::vector<std::string> out;
    differences(a, b, "", out);
    return out;
}

// The imported groups as JSON, without what the import makes up anew on
// every run (web-domain target ids; the ids of groups that had none).
Json importedForComparison(const std::string& bytes) {
    ChromeExtensionImportResult result = ChromeExtensionImporter::importGroups(bytes);
    Json out = Json::array();
    for (const BlockGroup& g : result.groups) {
        Json e = encode(g);
        if (result.generatedGroupIDs.contains(g.id)) e.erase("id");
        for (Json& target : e["targets"]) {
            if (target["kind"] == "webDomain") target.erase("id");
        }
        out.push_back(e);
    }
    return out;
}

// Every value in an odd but importable form, keys the page does not know at
// every level, window lines the import refuses, and two groups with one id.
const char* kOddDocument = R"({
  "blockedGroups": [
    {"id": "D", "name": "First D", "groupType": "app", "enabled": 1, "mode": "after-minutes", "allowedMinutes": 12.9,
     "resetIntervalHours": true, "allowSnooze": 0, "snoozeMinutes": 30.7, "snoozeConfirmations": false,
     "activeDays": ["Monday", "friday", 7, "wednesday"],
     "timeWindowsText": "9:00-17:00\r\n 0800 - 1000 \n\n22:00-06:00\u2028+900-1700",
     "apps": [{"id": " org.example.Mail ", "name": "  ", "icon": "data:image/png;base64,AAAA", "extra": {"nested": [1, {"x": null}]}},
              {"name": "entry without an id"}],
     "sites": ["  WWW.Example.COM/path ", 5, ""], "freezeMode": "frozen", "skipToNextOnBlock": 1,
     "fallbackUrl": "https://fallback.example", "urlPatterns": ["example.com/watch*"], "categories": ["social", "unknown"],
     "pageKey": {"deep": {"deeper": [true, 1.5e300]}}},
    {"id": "D", "name": "Second D", "mode": "timer", "allowedMinutes": 20, "timeWindowsText": "0900-1200",
     "sites": ["b.example"], "pageOnly": [{"k": 1}]},
    {"name": "No id", "groupType": "custom", "blockingRulesText": "(rules) => {}", "unknown": null}
  ],
  "groupSnoozes": {"D": {"untilMs": 1, "justification": "old", "extra": 1}},
  "unknownTop": {"a": [1, {"b": null}]},
  "globalSettings": {"connection": {"serverEnabled": 1}, "theme": "dark"}
})";

}  // namespace

TEST_F(PageTest, ASaveWritesBackOnlyWhatTheUserChanged) {
    struct Case {
        const char* name;
        const char* row;                   // the group's row
        std::function<void()> edit;        // what the user does in the editor
        std::vector<bool> confirms;        // answers to the freeze's questions
        std::vector<std::string> changed;  // the key paths that change
        Json values;                       // their new values, by path
        std::vector<std::string> importChanged;  // the imported group's fields that change
    };
    const std::string oddWindows = "9:00-17:00\r\n 0800 - 1000 \n\n22:00-06:00\xE2\x80\xA8+900-1700";
    const Case cases[] = {
        {"renaming the second of two groups with one id", "D (2)", [&] { setField("name", "Second D renamed"); }, {},
         {"/blockedGroups/1/name"}, {{"/blockedGroups/1/name", "Second D renamed"}}, {"/1/name"}},
        {"turning a frozen group off, confirmed", "D", [&] { click("#editor [name=enabled]"); }, {true},
         {"/blockedGroups/0/enabled"}, {{"/blockedGroups/0/enabled", false}}, {"/0/enabled"}},
        {"a smaller budget", "D", [&] { setField("allowedMinutes", "5"); }, {},
         {"/blockedGroups/0/allowedMinutes"}, {{"/blockedGroups/0/allowedMinutes", 5}}, {"/0/allowedMinutes"}},
        {"removing a window line the import refuses", "D", [&] { click("#editor [data-window='0'] button"); }, {},
         {"/blockedGroups/0/timeWindowsText"},
         {{"/blockedGroups/0/timeWindowsText", oddWindows.substr(std::string("9:00-17:00\r\n").size())}}, {}},
        {"moving one window's start earlier", "D", [&] { setField("window-start-1", "07:30"); }, {},
         {"/blockedGroups/0/timeWindowsText"},
         {{"/blockedGroups/0/timeWindowsText", "9:00-17:00\r\n07:30-10:00\n\n22:00-06:00\xE2\x80\xA8+900-1700"}},
         {"/0/timeWindows/0/start/hour", "/0/timeWindows/0/start/minute"}},
        {"adding an application", "D", [&] {
             ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"org.example.Chess\"]')"));
             click(".app-choice[data-app-id='org.example.Chess']");
         }, {},
         {"/blockedGroups/0/apps"}, {}, {"/0/targets"}},
        {"a rule for a group without an id", "unsaved-2", [&] { setField("blockingRulesText", "(rules) => { rules.x(); }"); }, {},
         {"/blockedGroups/2/blockingRulesText", "/blockedGroups/2/id"}, {{"/blockedGroups/2/blockingRulesText", "(rules) => { rules.x(); }"}},
         {"/2/customRuleSource", "/2/id"}},
    };
    const Json input = Json::parse(kOddDocument);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAll();
        persisted = 0;
        writeDocument(kOddDocument);
        open();
        click(".group-item[data-key='" + std::string(c.row) + "']");
        c.edit();
        dialogs->confirms.assign(c.confirms.begin(), c.confirms.end());
        click("#save-group");
        ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; })) << page("document.getElementById('editor-errors').textContent");
        const std::string saved = slurp(document());
        const Json output = json::parse(saved).value_or(Json());

        // Key by key, the saved document is the one read, but for the change.
        std::vector<std::string> changed = differences(input, output);
        std::vector<std::string> expected = c.changed;
        std::sort(changed.begin(), changed.end());
        std::sort(expected.begin(), expected.end());
        if (std::string(c.name) == "adding an application") {
            // Both entries as they were, every key of them kept, then the new one.
            Json apps = input["blockedGroups"][0]["apps"];
            apps.push_back({{"id", "org.example.Chess"}, {"name", "Chess"}});
            EXPECT_EQ(output["blockedGroups"][0]["apps"], apps);
        }
        EXPECT_EQ(changed, expected);
        for (const auto& [path, value] : c.values.items()) EXPECT_EQ(output[Json::json_pointer(path)], value) << path;
        if (std::string(c.row) == "D (2)") EXPECT_EQ(output["blockedGroups"][0]["name"], "First D");

        // The import reads both alike, but for the changed field.
        std::vector<std::string> imported = differences(importedForComparison(kOddDocument), importedForComparison(saved));
        std::vector<std::string> importExpected = c.importChanged;
        if (std::string(c.name) == "adding an application") {
            imported.erase(std::remove_if(imported.begin(), imported.end(), [](const std::string& p) { return p.starts_with("/0/targets"); }),
                           imported.end());
            EXPECT_EQ(importedForComparison(saved)[0]["targets"].size(), importedForComparison(kOddDocument)[0]["targets"].size() + 1);
            importExpected.clear();
        }
        EXPECT_EQ(imported, importExpected);
    }
}

TEST_F(PageTest, AChangedApplicationListKeepsEntriesTheImportCannotTakeAside) {
    // One text among the entries makes the import skip them all.
    writeDocument(R"({"blockedGroups":[{"id":"A","name":"Apps","apps":["x",{"id":"org.example.Mail","icon":"i"}]}]})");
    open();
    click(".group-item[data-key='A']");
    EXPECT_EQ(page("[...document.querySelectorAll('#editor [data-list=apps] .chip-item')].map(c => c.classList.contains('unreadable'))"),
              Json::array({true, false}));
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"org.example.Chess\"]')"));
    click(".app-choice[data-app-id='org.example.Chess']");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json g = storedDocument()["blockedGroups"][0];
    EXPECT_EQ(g["apps"], Json::parse(R"([{"id":"org.example.Mail","icon":"i"},{"id":"org.example.Chess","name":"Chess"}])"));
    EXPECT_EQ(g["unreadableApps"], Json::array({"x"}));
    std::optional<ChromeExtensionImportResult> imported = store->importedGroups();
    ASSERT_TRUE(imported && imported->groups.size() == 1);
    EXPECT_EQ(imported->groups[0].targets.size(), 2u);
}

TEST_F(PageTest, TimeWindowsAreReadAsTheImportReadsThem) {
    const std::vector<std::string> lines = {
        "09:00-17:00",  "0900-1700",   "  09:00 - 17:00  ", "9:00-17:00",      "22:00-06:00",
        "09:00-09:00",  "0900-1700-1800", "0900--1700",     "24:00-23:59",     "+900-1700",
        "-000-0100",    "0900-17:0",   "   ",               "\xC2\xA0" "09:00-17:00\xE3\x80\x80",
        "\xEF\xBB\xBF" "09:00-17:00",  "\xD9\xA1\xD9\xA2:\xD9\xA0\xD9\xA0-1300", "0860-0900", "ab:cd-1200",
        "0-5-0900",
    };
    const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::string windowText;
    for (size_t i = 0; i < lines.size(); ++i) windowText += lines[i] + (i + 1 < lines.size() ? breaks[i % breaks.size()] : "");
    writeDocument(Json({{"blockedGroups", {{{"id", "W"}, {"name", "Windows"}, {"timeWindowsText", windowText}}}}}).dump());
    open();
    click(".group-item[data-key='W']");

    // Row by row: a window where the import reads one, else the line as written, marked.
    Json rows = page(R"([...document.querySelectorAll('#editor .window-row')].map(r => r.classList.contains('unreadable')
        ? {raw: r.querySelector('.window-raw').textContent, marked: !!r.querySelector('.badge.warn'), removable: !!r.querySelector('button')}
        : {start: r.querySelector('[name^=window-start]').value, end: r.querySelector('[name^=window-end]').value}))");
    ASSERT_EQ(rows.size(), lines.size()) << rows;
    auto hhmm = [](const TimeOfDay& t) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(t.hour), static_cast<int>(t.minute));
        return std::string(buf);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i) + ": " + lines[i]);
        std::optional<TimeWindow> w = ScheduleParser::parseWindow(lines[i]);
        if (w) {
            EXPECT_EQ(rows[i], Json({{"start", hhmm(w->start)}, {"end", hhmm(w->end)}}));
        } else {
            EXPECT_EQ(rows[i], Json({{"raw", lines[i]}, {"marked", true}, {"removable", true}}));
        }
    }
    // Cut into lines as the import cuts them: the same windows, in order.
    std::vector<TimeWindow> perLine;
    for (const std::string& line : lines) {
        if (auto w = ScheduleParser::parseWindow(line)) perLine.push_back(*w);
    }
    EXPECT_EQ(ScheduleParser::parseWindows(windowText), perLine);
    EXPECT_EQ(perLine.size(), 5u);

    // Only refused lines: the group applies all day, and the lines are shown.
    closeAll();
    writeDocument(R"({"blockedGroups":[{"id":"R","name":"Refused","timeWindowsText":"9:00-17:00"}]})");
    open();
    click(".group-item[data-key='R']");
    EXPECT_EQ(text("#editor .windows p"), "No time windows: the group applies all day.");
    EXPECT_EQ(text("#editor .window-raw"), "9:00-17:00");
}

TEST_F(PageTest, NumberFieldsTakeOnlyWhatTheyMeanAndBlockTheSave) {
    writeDocument(R"({"blockedGroups":[{"id":"N","name":"Numbers","mode":"after-minutes","allowedMinutes":30,
        "snoozeActivationDelayMinutes":3,"snoozeCooldownMinutes":4,"snoozeConfirmations":2,
        "freezeMode":"strict","strictFreezeHours":2,"frozenAtMs":1000}]})");
    open();
    click(".group-item[data-key='N']");
    struct Case {
        const char* field;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"allowedMinutes", "-5", false},       {"allowedMinutes", "0", true},
        {"allowedMinutes", "1.5", false},      {"allowedMinutes", "", false},
        {"allowedMinutes", "abc", false},      {"allowedMinutes", "1", true},
        {"resetIntervalHours", "0", false},    {"resetIntervalHours", "1", true},
        {"snoozeMinutes", "-3", false},        {"snoozeMinutes", "0", true},
        {"snoozeMinutes", "1", true},          {"snoozeActivationDelayMinutes", "-1", false},
        {"snoozeActivationDelayMinutes", "0", true}, {"snoozeCooldownMinutes", "-1", false},
        {"snoozeCooldownMinutes", "0", true},  {"snoozeConfirmations", "-1", false},
        {"snoozeConfirmations", "0", true},    {"strictFreezeHours", "0", false},
        {"strictFreezeHours", "3", true},
    };
    int saves = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = '" + c.value + "'");
        setField(c.field, c.value);
        const std::string error = text("#editor [data-error-for='" + std::string(c.field) + "']");
        const Json invalid = page("document.querySelector('#editor [name=" + std::string(c.field) + "]').getAttribute('aria-invalid')");
        click("#save-group");
        pumpFor(300ms);
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(invalid.is_null());
            ASSERT_TRUE(pumpUntilTrue([&] { return persisted == saves + 1; }));
            ++saves;
            EXPECT_EQ(storedDocument()["blockedGroups"][0][c.field], std::stoll(c.value));
            click(".group-item[data-key='N']");
        } else {
            EXPECT_NE(error.find("whole number"), std::string::npos) << error;
            EXPECT_EQ(invalid, "true");
            EXPECT_EQ(persisted, saves);
            EXPECT_NE(text("#editor-errors").find("nothing was saved"), std::string::npos);
            // What was typed stays in the field.
            EXPECT_EQ(page("document.querySelector('#editor [name=" + std::string(c.field) + "]').value"),
                      std::string(c.value) == "abc" ? "" : c.value);
        }
    }
    // A stored value the field cannot take is kept as it is: no error, and
    // the other edits save.
    closeAll();
    persisted = 0;
    writeDocument(R"({"blockedGroups":[{"id":"M","name":"Minus","snoozeMinutes":-5}]})");
    open();
    click(".group-item[data-key='M']");
    EXPECT_EQ(text("#editor [data-error-for='snoozeMinutes']"), "");
    setField("name", "Renamed");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["name"], "Renamed");
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["snoozeMinutes"], -5);
}

TEST_F(PageTest, TheListSwitchAndTheEditorShareOneModel) {
    writeDocument(R"({"blockedGroups":[{"id":"A","name":"Alpha","sites":["a.example"]},{"id":"B","name":"Beta"}]})");
    open();
    click(".group-item[data-key='A']");
    setField("name", "Alpha renamed");
    // Off in the list while the editor is open: the editor shows it off and
    // keeps the unsaved name; the save writes both.
    click(".group-item[data-key='A'] input[type=checkbox]");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["enabled"], false);
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["name"], "Alpha");
    EXPECT_EQ(page("document.querySelector('#editor [name=enabled]').checked"), false);
    EXPECT_EQ(page("document.querySelector('#editor [name=name]').value"), "Alpha renamed");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
    Json g = storedDocument()["blockedGroups"][0];
    EXPECT_EQ(g["enabled"], false);
    EXPECT_EQ(g["name"], "Alpha renamed");
    EXPECT_EQ(page("document.querySelector(\".group-item[data-key='A'] input\").checked"), false);
}

TEST_F(PageTest, ASaveInOneWindowReachesTheOtherWindowsAtOnce) {
    writeDocument(R"({"blockedGroups":[{"id":"X","name":"Existing","allowedMinutes":10,"mode":"timer"}]})");
    const size_t one = open();
    const size_t two = open();
    // Window two has unsaved edits when window one saves a new group.
    click(".group-item[data-key='X']", two);
    setField("name", "Existing, edited in two", two);
    click("#add-group", one);
    setField("name", "Added in one", one);
    click("#save-group", one);
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    // The save itself pushes the stored document there (no refresh carries it).
    ASSERT_TRUE(pageUntil("[...document.querySelectorAll('.group-name')].some(e => e.textContent === 'Added in one')", 15000ms, two));
    EXPECT_EQ(on(two, "document.querySelector('#editor [name=name]').value"), "Existing, edited in two");
    std::vector<std::string> warned = notices("warn", two);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("changed in another window"), std::string::npos) << warned[0];

    click("#save-group", two);
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
    Json groups = storedDocument()["blockedGroups"];
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["name"], "Existing, edited in two");
    EXPECT_EQ(groups[1]["name"], "Added in one");
    // And back: window one shows window two's save, without a warning (no unsaved edits there).
    ASSERT_TRUE(pageUntil("document.querySelector(\".group-item[data-key='X'] .group-name\").textContent === 'Existing, edited in two'", 15000ms, one));
    EXPECT_TRUE(notices("warn", one).empty());
}

TEST_F(PageTest, SnoozesAreGrantedRefusedAndShownWithTheirPhase) {
    Json document = Json::parse(R"({"blockedGroups":[
        {"id":"S","name":"Twice confirmed","snoozeMinutes":10,"snoozeCooldownMinutes":5,"snoozeConfirmations":2},
        {"id":"P","name":"Delayed","snoozeMinutes":30,"snoozeActivationDelayMinutes":5,"snoozeConfirmations":-3},
        {"id":"C","name":"Custom","groupType":"custom","blockingRulesText":"(r) => {}"},
        {"id":"OFF","name":"No snoozing","allowSnooze":false},
        {"id":"COOL","name":"Cooling"}],
      "groupSnoozes":{"COOL":{"untilMs":1000,"justification":"earlier"}}})");
    // COOL's snooze is over; its cool-down ends two minutes from now.
    document["groupSnoozes"]["COOL"]["cooldownUntilMs"] = nowMs() + 120000;
    writeDocument(document.dump());
    open();
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-snooze='COOL']\").textContent.startsWith('Cool-down: 1:5')"));

    // Two confirmations, the second with a justification.
    click(".group-item[data-key='S']");
    const int64_t before = nowMs();
    click("#editor [name=snooze]");
    answerDialog();
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=justification]')"));
    EXPECT_NE(text("#page-dialog .modal-text").find("Confirmation 2 of 2"), std::string::npos);
    answerDialog({{"justification", "  Lunch break "}});
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    const int64_t after = nowMs();
    Json s = storedDocument()["groupSnoozes"]["S"];
    EXPECT_FALSE(s.contains("startsAtMs"));
    EXPECT_GE(s["untilMs"].get<int64_t>(), before + 600000);
    EXPECT_LE(s["untilMs"].get<int64_t>(), after + 600000);
    EXPECT_EQ(s["cooldownUntilMs"].get<int64_t>() - s["untilMs"].get<int64_t>(), 300000);
    EXPECT_EQ(s["justification"], "Lunch break");
    EXPECT_EQ(actions, std::vector<std::string>{"snooze S"});
    // The native side reads it as active, and the others as they were.
    std::map<std::string, SnoozeState> read = store->loadSnoozes();
    EXPECT_EQ(read.at("S").phase(Instant::fromEpochMilliseconds(static_cast<double>(nowMs()))), SnoozePhase::active);
    EXPECT_EQ(storedDocument()["groupSnoozes"]["COOL"], document["groupSnoozes"]["COOL"]);

    // The phase in the list and in the editor, counting down each second.
    // (Both read in one go: a second may pass between two reads.)
    auto listAndEditor = [&] {
        return page("[\"[data-snooze='S']\", '#editor-snooze'].map((s) => (document.querySelector(s) || {}).textContent || '')");
    };
    const Json shownFirst = listAndEditor();
    const std::string first = shownFirst[0].get<std::string>();
    EXPECT_TRUE(first.starts_with("Snoozed: 9:5") || first.starts_with("Snoozed: 10:00")) << first;
    EXPECT_EQ(shownFirst[1], first);
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-snooze='S']\").textContent !== " + Json(first).dump(), 2500ms));
    const Json shownNext = listAndEditor();
    EXPECT_EQ(shownNext[1], shownNext[0]);

    // A second press while it runs: refused, with the time left.
    click("#editor [name=snooze]");
    pumpFor(200ms);
    EXPECT_FALSE(dialogOpen());
    ASSERT_EQ(notices("error").size(), 1u);
    EXPECT_TRUE(notices("error")[0].starts_with("\u201cTwice confirmed\u201d is already snoozed for another 9:5")) << notices("error")[0];
    // It takes the place of the grant's notice, which would show a stale time.
    for (const std::string& ok : notices("ok")) EXPECT_EQ(ok.find("is snoozed:"), std::string::npos) << ok;

    // With a delay, one confirmation (a negative count asks for one), no
    // justification: pending first, "Approved from shield".
    click(".group-item[data-key='P']");
    const int64_t pBefore = nowMs();
    click("#editor [name=snooze]");
    answerDialog();
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
    Json p = storedDocument()["groupSnoozes"]["P"];
    EXPECT_GE(p["startsAtMs"].get<int64_t>(), pBefore + 300000);
    EXPECT_EQ(p["untilMs"].get<int64_t>() - p["startsAtMs"].get<int64_t>(), 1800000);
    EXPECT_FALSE(p.contains("cooldownUntilMs"));
    EXPECT_EQ(p["justification"], "Approved from shield");
    const std::string pending = text("[data-snooze='P']");
    EXPECT_TRUE(pending.starts_with("Snooze starts in 4:5") || pending == "Snooze starts in 5:00") << pending;

    // Refusals: cooling down, snoozing off; nothing written, nothing pressed.
    // A custom group's press goes to its rule, and no snooze is written.
    // A cancelled dialog writes nothing.
    struct Refusal {
        const char* row;
        const char* notice;
        const char* level;
        bool pressed;
    };
    const Refusal refusals[] = {
        {"COOL", "\u201cCooling\u201d is cooling down after its last snooze; it can be snoozed again in 1:", "error", false},
        {"OFF", "Snoozing is turned off for \u201cNo snoozing\u201d.", "error", false},
        {"C", "\u201cCustom\u201d is a custom group", "warn", true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.row);
        actions.clear();
        click(std::string(".group-item[data-key='") + r.row + "']");
        click("#editor [name=snooze]");
        pumpFor(300ms);
        EXPECT_FALSE(dialogOpen());
        std::vector<std::string> shown = notices(r.level);
        ASSERT_FALSE(shown.empty());
        EXPECT_TRUE(shown.back().starts_with(r.notice)) << shown.back();
        EXPECT_EQ(actions.size(), r.pressed ? 1u : 0u);
        EXPECT_EQ(persisted, 2);
    }
    EXPECT_FALSE(storedDocument()["groupSnoozes"].contains("C"));
    EXPECT_FALSE(storedDocument()["groupSnoozes"].contains("OFF"));

    click(".notice-close");
    EXPECT_EQ(text("[data-snooze='OFF']"), "");
    writeDocument(R"({"blockedGroups":[{"id":"Q","name":"Quiet"}]})");
    closeAll();
    persisted = 0;
    open();
    click(".group-item[data-key='Q']");
    click("#editor [name=snooze]");
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=cancel]')"));
    click("#page-dialog [name=cancel]");
    pumpFor(300ms);
    EXPECT_FALSE(dialogOpen());
    EXPECT_EQ(persisted, 0);
}

TEST_F(PageTest, ParentalModeNeedsAPasswordThePageCanCheckAndWaitsAfterWrongOnes) {
    writeDocument(R"({"blockedGroups":[
        {"id":"K","name":"Kids","sites":["games.example","more.example"]},
        {"id":"NOHASH","name":"No hash","freezeMode":"parental","sites":["a.example"]},
        {"id":"OTHER","name":"Other hash","freezeMode":"parental","parentalPasswordHash":"sha1$abcdef","parentalPasswordSalt":"c2FsdA==","sites":["a.example"]}]})");
    open();

    // Parental mode cannot be chosen without a password.
    click(".group-item[data-key='K']");
    setField("freezeMode", "parental");
    click("#save-group");
    pumpFor(300ms);
    EXPECT_EQ(persisted, 0);
    EXPECT_NE(text("#editor-errors").find("at least 4 characters"), std::string::npos);
    EXPECT_EQ(page("document.querySelector('#editor [name=password]').type"), "password");
    setField("password", "Secret 1234");
    setField("password2", "Secret 1234");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }, 30000ms));

    // A weakening edit asks in the page's dialog, in a masked field.
    click(".group-item[data-key='K']");
    click("#editor [data-list='sites'] .chip-remove");
    click("#save-group");
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=password]')"));
    EXPECT_EQ(page("document.querySelector('#page-dialog [name=password]').type"), "password");
    // Three wrong passwords; then the dialog waits, longer after each further one.
    auto wrong = [&] {
        answerDialog({{"password", "wrong"}});
        ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog .modal-error').textContent !== '' && "
                              "!document.querySelector('#page-dialog [name=confirm]').disabled || "
                              "document.querySelector('#page-dialog .modal-wait').textContent !== ''",
                              30000ms));
        pumpFor(100ms);
    };
    // The wait counts down from its length (a loaded machine may be a second on).
    auto waitsFrom = [&](int seconds) {
        const std::string wait = text("#page-dialog .modal-wait");
        auto says = [](int s) { return "Too many wrong tries. Try again in 0:" + std::string(s < 10 ? "0" : "") + std::to_string(s) + "."; };
        EXPECT_TRUE(wait == says(seconds) || wait == says(seconds - 1)) << wait;
    };
    for (int i = 0; i < 3; ++i) wrong();
    waitsFrom(5);
    EXPECT_EQ(page("document.querySelector('#page-dialog [name=password]').disabled"), true);
    EXPECT_EQ(page("document.querySelector('#page-dialog [name=confirm]').disabled"), true);
    ASSERT_TRUE(pageUntil("!document.querySelector('#page-dialog [name=confirm]').disabled", 8000ms));
    EXPECT_EQ(text("#page-dialog .modal-wait"), "");
    wrong();
    waitsFrom(10);
    EXPECT_EQ(persisted, 1);
    click("#page-dialog [name=cancel]");
    pumpFor(200ms);
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["sites"], Json::array({"games.example", "more.example"}));

    // Hashes the page cannot check: said in the editor, and a weakening edit
    // is refused without asking.
    struct Unchecked {
        const char* row;
        const char* says;
    };
    const Unchecked unchecked[] = {
        {"NOHASH", "\u201cNo hash\u201d has no parental password this page can check"},
        {"OTHER", "The parental password of \u201cOther hash\u201d is stored in a form this page cannot check"},
    };
    for (const Unchecked& u : unchecked) {
        SCOPED_TRACE(u.row);
        click(std::string(".group-item[data-key='") + u.row + "']");
        EXPECT_TRUE(text("#editor .freeze-warning").starts_with(u.says)) << text("#editor .freeze-warning");
        click("#editor [data-list='sites'] .chip-remove");
        click("#save-group");
        pumpFor(300ms);
        EXPECT_FALSE(dialogOpen());
        EXPECT_TRUE(notices("error").back().starts_with(u.says)) << notices("error").back();
        EXPECT_EQ(persisted, 1);
        // Making it stricter is still allowed.
        click(std::string(".group-item[data-key='") + u.row + "']");
        type("#editor [name=site]", "b.example");
        click("#editor [name=site-add]");
        click("#save-group");
        ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
        persisted = 1;
    }
}

TEST_F(PageTest, AStrictGroupWithoutAFreezeInstantCountsAsFrozenNow) {
    writeDocument(R"({"blockedGroups":[
        {"id":"S","name":"Strict","mode":"after-minutes","allowedMinutes":10,"freezeMode":"strict","strictFreezeHours":24},
        {"id":"P","name":"Parental","freezeMode":"parental","frozenAtMs":"not a number"},
        {"id":"F","name":"Free"}]})");
    const int64_t before = nowMs();
    open();
    const int64_t after = nowMs();
    click(".group-item[data-key='S']");
    EXPECT_TRUE(text("#editor .freeze-status").starts_with("Strictly frozen until")) << text("#editor .freeze-status");
    setField("allowedMinutes", "600");
    click("#save-group");
    ASSERT_TRUE(pageUntil("document.querySelector('.notice.error')"));
    EXPECT_NE(notices("error")[0].find("strictly frozen"), std::string::npos);
    EXPECT_EQ(persisted, 0);

    // The next save gives both groups the instant they counted from.
    click(".group-item[data-key='F']");
    setField("name", "Free, renamed");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json groups = storedDocument()["blockedGroups"];
    for (int i : {0, 1}) {
        ASSERT_TRUE(groups[i]["frozenAtMs"].is_number()) << groups[i];
        EXPECT_GE(groups[i]["frozenAtMs"].get<int64_t>(), before);
        EXPECT_LE(groups[i]["frozenAtMs"].get<int64_t>(), after);
    }
    EXPECT_EQ(groups[0]["allowedMinutes"], 10);
    EXPECT_FALSE(groups[2].contains("frozenAtMs"));
}

TEST_F(PageTest, AssetResponsesCarryTheirLengthAsAFetchFromThePageSeesThem) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    const fs::path assets = fs::path(test::currentExecutable()).parent_path() / "hushwallSuite_HushwallWebUI.bundle" / "WebAssets";
    struct Case {
        const char* path;
        size_t length;
        const char* type;
    };
    const Case cases[] = {
        {"popup.css", fs::file_size(assets / "popup.css"), "text/css; charset=utf-8"},
        {"translation/en.json", fs::file_size(assets / "translation" / "en.json"), "application/json; charset=utf-8"},
        {"/app-inventory.json", std::string(kInventory).size(), "application/json; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Json seen = page("fetch(" + Json(c.path).dump() + ", {cache: 'no-store'}).then(async (r) => ({status: r.status, "
                         "length: r.headers.get('Content-Length'), type: r.headers.get('Content-Type'), "
                         "cache: r.headers.get('Cache-Control'), origin: r.headers.get('Access-Control-Allow-Origin'), "
                         "bytes: (await r.arrayBuffer()).byteLength}))");
        EXPECT_EQ(seen["status"], 200);
        EXPECT_EQ(seen["length"], std::to_string(c.length));
        EXPECT_EQ(seen["bytes"], c.length);
        EXPECT_EQ(seen["type"], c.type);
        EXPECT_EQ(seen["cache"], "no-cache");
        EXPECT_EQ(seen["origin"], "*");
    }
}

// The countdown runs while a snooze does, clears it when it ends and then
// stops: a page with no snooze to show runs no timer at all.
TEST_F(PageTest, SnoozeRoundsRunOnlyWhileASnoozeIsShown) {
    Json document = Json::parse(R"({"blockedGroups":[{"id":"S","name":"Short"},{"id":"N","name":"None"}]})");
    document["groupSnoozes"]["S"] = {{"untilMs", nowMs() + 8000}, {"justification", "x"}};
    writeDocument(document.dump());
    open();
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-snooze='S']\").textContent.startsWith('Snoozed: 0:0')"));
    EXPECT_TRUE(pageUntil("snoozeTimer !== 0", 100ms));
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-snooze='S']\").textContent === ''", 10000ms));
    EXPECT_TRUE(pageUntil("snoozeTimer === 0", 2500ms));
    pumpFor(1500ms);
    EXPECT_TRUE(pageUntil("snoozeTimer === 0", 100ms));
    // Drawing the list again (here a click on a group) starts one round,
    // which finds nothing and stops.
    click(".group-item[data-key='N']");
    EXPECT_TRUE(pageUntil("snoozeTimer === 0", 2500ms));
}

TEST_F(PageTest, ScreenshotOfASnoozedGroupAndAFieldError) {
    Json document = Json::parse(R"({"blockedGroups":[
        {"id":"W","name":"Deep work","groupType":"app","mode":"after-minutes","allowedMinutes":30,"apps":[{"id":"org.example.Chess","name":"Chess"}],
         "timeWindowsText":"09:00-12:30\n9:00-17:00","snoozeMinutes":15,"snoozeCooldownMinutes":30},
        {"id":"S","name":"Social media","groupType":"reddit","sites":["reddit.com"],"freezeMode":"normal"}],
      "groupSnoozes":{}})");
    document["groupSnoozes"]["W"] = {{"untilMs", nowMs() + 12 * 60000 + 30000}, {"cooldownUntilMs", nowMs() + 42 * 60000}, {"justification", "Lunch"}};
    document["groupSnoozes"]["S"] = {{"startsAtMs", nowMs() + 4 * 60000}, {"untilMs", nowMs() + 34 * 60000}, {"justification", "Later"}};
    writeDocument(document.dump());
    open();
    click(".group-item[data-key='W']");
    setField("allowedMinutes", "-5");
    ASSERT_TRUE(pageUntil("document.querySelector('#editor-snooze').textContent.startsWith('Snoozed: 12:')"));
    pumpFor(300ms);

    // The window as the user sees it, and the whole page (with the window
    // line the import refuses, marked).
    const fs::path dir = test::artifactsDirectory();
    const std::pair<WebKitSnapshotRegion, const char*> shots[] = {
        {WEBKIT_SNAPSHOT_REGION_VISIBLE, "settings-page-snooze-and-field-error.png"},
        {WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, "settings-page-snooze-and-field-error-full.png"},
    };
    for (const auto& [region, name] : shots) {
        const test::PageSnapshot shot = test::snapshotOfPage(pages[0].view->webView(), region);
        ASSERT_TRUE(shot.done);
        ASSERT_NE(shot.surface, nullptr);
        const fs::path out = dir / name;
        EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(shot.surface);
        EXPECT_GT(fs::file_size(out), 10000u);
    }
}

// Notices float over the page: the list and "Add group" stay where they
// are, and a click aimed at a group's switch reaches it. A notice takes the
// place of the one of its kind; one that tells of a state (a snooze
// running, unsaved edits) goes when that state ends; the others go by
// themselves.
TEST_F(PageTest, NoticesFloatReplaceTheirKindAndGoWhenTheirStateEnds) {
    writeDocument(R"({"blockedGroups":[
        {"id":"W","name":"Work hours","snoozeMinutes":1},
        {"id":"B","name":"Breaks"},
        {"id":"C","name":"Chat"}]})");
    open();
    // A snooze granted in another window, running for half a minute yet.
    const Json untilMs = page(
        "(() => { const doc = JSON.parse(JSON.stringify(state.doc)); "
        "doc.groupSnoozes = {W: {untilMs: Date.now() + 30000, justification: 'x'}}; "
        "window.__mgApplyNativeStore(JSON.stringify(doc)); return doc.groupSnoozes.W.untilMs; })()");
    ASSERT_TRUE(untilMs.is_number());
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-snooze='W']\").textContent.startsWith('Snoozed: 0:')"));
    // Where the pointer would go, before any notice.
    const std::string places =
        "['#add-group', ...['W', 'B', 'C'].map((k) => `.group-item[data-key='${k}'] .switch-row`)].map((s) => {"
        " const r = document.querySelector(s).getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })";
    const Json before = page(places);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_TRUE(page("document.querySelectorAll('.notice').length === 0").get<bool>());

    // A refused snooze, its time counting down. Kept here from going by
    // itself, so that only the snooze's end can take it away.
    click(".group-item[data-key='W']");
    click("#editor [name=snooze]");
    ASSERT_TRUE(pageUntil("document.querySelector('.notice.error')"));
    const std::string refused = notices("error").at(0);
    EXPECT_TRUE(refused.starts_with("\u201cWork hours\u201d is already snoozed for another 0:")) << refused;
    page("(shownNotices.find((r) => r.kind === 'snooze').expiresAt = Infinity, true)");
    EXPECT_TRUE(pageUntil("document.querySelector('.notice.error .notice-text').textContent !== " + Json(refused).dump(), 5000ms));

    // Two saves: one notice, the newest.
    for (const char* name : {"Breaks, renamed", "Breaks, again"}) {
        click(".group-item[data-key='B']");
        setField("name", name);
        click("#save-group");
        ASSERT_TRUE(pageUntil("[...document.querySelectorAll('.notice.ok .notice-text')].some((n) => n.textContent.includes(" +
                              Json(name).dump() + "))"));
    }
    EXPECT_EQ(notices("ok"), std::vector<std::string>{"Saved \u201cBreaks, again\u201d."});
    // Another window saves twice over unsaved edits: one notice.
    click(".group-item[data-key='C']");
    setField("name", "Chat, unsaved");
    for (int i = 0; i < 2; ++i) page("(window.__mgApplyNativeStore(JSON.stringify(state.doc)), true)");
    ASSERT_EQ(notices("warn").size(), 1u);
    EXPECT_EQ(notices("error").size(), 1u);

    // Nothing moved, and a click at each switch's middle reaches it.
    EXPECT_EQ(page("getComputedStyle(document.getElementById('notices')).position"), "fixed");
    EXPECT_EQ(page(places), before);
    for (const char* key : {"W", "B", "C"}) {
        const Json hit = page(std::string("(() => { const r = document.querySelector(\".group-item[data-key='") + key +
                              "'] .switch-row\").getBoundingClientRect(); const e = document.elementFromPoint(r.x + r.width / 2, "
                              "r.y + r.height / 2); return e && e.closest('.switch-row') ? e.closest('.group-item').dataset.key : null; })()");
        EXPECT_EQ(hit, key);
    }
    EXPECT_GT(fs::file_size(screenshot("notices-over-the-page.png")), 10000u);

    // The unsaved edits are dropped: their notice goes at once.
    click("#editor [name=cancel]");
    EXPECT_TRUE(notices("warn").empty());
    // The save's notice goes by itself; the refusal stays until the snooze ends.
    EXPECT_TRUE(pageUntil("!document.querySelector('.notice.ok')", 30000ms));
    ASSERT_TRUE(pageUntil("!document.querySelector('.notice.error')", 60000ms));
    EXPECT_GE(page("Date.now()").get<double>(), untilMs.get<double>());
    EXPECT_TRUE(pageUntil("noticeTimer === 0", 2500ms));
}

// The picker marks what is never blocked, with the reason, and a group of
// such applications only says it blocks nothing. A fresh inventory from the
// native side reaches the open picker, its search kept, and the list.
TEST_F(PageTest, ThePickerMarksWhatIsNeverBlockedAndFollowsAFreshInventory) {
    inventory = R"([{"id":"org.example.Chess","name":"Chess","icon":""},
        {"id":"org.hushwall.HushwallPanel","name":"Hushwall","icon":"","neverBlocked":"self"},
        {"id":"chromium","name":"Chromium","icon":"","neverBlocked":"browser"},
        {"id":"chrome-mail-Default","name":"Mail","icon":"","neverBlocked":"webApp"},
        {"id":"org.example.Odd","name":"Odd","icon":"","neverBlocked":"sometimes"}])";
    writeDocument(R"({"blockedGroups":[
        {"id":"N","name":"Browsers only","groupType":"app","apps":[{"id":"chromium","name":"Chromium"},{"id":"org.hushwall.HushwallPanel","name":"Hushwall"}]},
        {"id":"G","name":"Games","groupType":"app","apps":[{"id":"org.example.Chess","name":"Chess"}]},
        {"id":"M","name":"Mixed","groupType":"app","apps":[{"id":"chromium","name":"Chromium"}],"sites":["example.com"]},
        {"id":"T","name":"Timed web app","groupType":"app","mode":"after-minutes","allowedMinutes":20,"apps":[{"id":"chrome-mail-Default","name":"Mail"}]}]})");
    open();
    auto line = [&](const char* key) { return text(std::string("[data-remaining='") + key + "']"); };
    const std::string nothing = "Blocks nothing: its applications are never blocked";
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-remaining='N']\").textContent === " + Json(nothing).dump()));
    EXPECT_EQ(line("T"), nothing);
    EXPECT_EQ(line("G"), "Blocked at once");
    EXPECT_EQ(line("M"), "Blocked at once");

    click(".group-item[data-key='G']");
    EXPECT_EQ(text("#editor-remaining"), "Blocked at once");
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"chromium\"]')"));
    const Json marks = page("Object.fromEntries([...document.querySelectorAll('.app-choice')].map((b) => "
                            "[b.dataset.appId, (b.querySelector('.app-never') || {}).textContent || '']))");
    EXPECT_EQ(marks, Json({{"org.hushwall.HushwallPanel", "Never blocked: this is Hushwall itself."},
                           {"chromium", "Never blocked: a web browser. Block its web domains instead."},
                           {"chrome-mail-Default", "Never blocked: a web app that runs in a browser. Block its web domain instead."},
                           {"org.example.Odd", ""}}));
    // Added all the same, its chip says so.
    click(".app-choice[data-app-id='chromium']");
    EXPECT_EQ(text("#editor [data-list='apps'] [data-app-id='chromium'] .never-badge"), "never blocked");
    EXPECT_EQ(page("document.querySelectorAll('#editor [data-list=\"apps\"] .never-badge').length"), 1);
    page("(document.querySelector('#editor .app-picker').scrollIntoView({block: 'center'}), true)");
    EXPECT_GT(fs::file_size(screenshot("picker-never-blocked.png")), 10000u);

    // Go installed, Hushwall's entry and the web app removed, while the
    // picker is open with a search typed.
    type("#editor [name='app-search']", "go");
    EXPECT_EQ(text("#app-results"), "No matching applications.");
    page("(window.__mgApplyInventory([{id: 'org.example.Chess', name: 'Chess', icon: ''}, "
         "{id: 'chromium', name: 'Chromium', icon: '', neverBlocked: 'browser'}, {id: 'org.example.Go', name: 'Go', icon: ''}]), true)");
    EXPECT_EQ(page("[...document.querySelectorAll('.app-choice')].map((b) => b.dataset.appId)"), Json::array({"org.example.Go"}));
    EXPECT_EQ(page("document.querySelector(\"#editor [name='app-search']\").value"), "go");
    EXPECT_EQ(line("N"), "Blocked at once");
    EXPECT_EQ(line("T"), "20 min left");
    EXPECT_EQ(page("document.querySelectorAll('#editor [data-list=\"apps\"] .never-badge').length"), 1);
}

// The Groups tab says in one line that blocking runs while this window is
// open, and so do the freeze settings under every mode; the strict and
// parental help say what closing the window and quitting do.
TEST_F(PageTest, TheFirstScreenAndTheFreezeSettingsSayBlockingRunsWhileTheWindowIsOpen) {
    writeDocument(R"({"blockedGroups":[{"id":"P","name":"Homework","groupType":"app","apps":[{"id":"org.example.Chess","name":"Chess"}]}]})");
    open();
    const std::string whileOpen = "Blocking runs while this window is open: closing it or quitting Hushwall stops it.";
    EXPECT_EQ(text("#blocking-status"), whileOpen);
    EXPECT_EQ(page("(() => { const e = document.getElementById('blocking-status'); const r = e.getBoundingClientRect(); "
                   "return r.height > 0 && r.height < 2 * parseFloat(getComputedStyle(e).fontSize) && "
                   "r.bottom <= document.getElementById('group-list').getBoundingClientRect().top; })()"),
              Json(true));

    click(".group-item[data-key='P']");
    struct Mode {
        const char* mode;
        const char* help;  // how the mode's help starts, and what it says of closing
        const char* closing;
    };
    const Mode modes[] = {
        {"none", "You can change the group freely.", nullptr},
        {"normal", "Changes that weaken the group ask for a confirmation first.", nullptr},
        {"strict", "Changes that weaken the group are refused until the lock time has passed.",
         "Closing this window or quitting Hushwall stops all blocking, lock or not, until a window is open again"},
        {"parental", "Changes that weaken the group need the parental password.",
         "Closing this window or quitting Hushwall needs no password and stops all blocking until a window is open again"},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mode);
        type("#editor [name=freezeMode]", m.mode);
        const std::string help = text("#editor .freeze > p.field-help");
        EXPECT_TRUE(help.starts_with(m.help)) << help;
        EXPECT_EQ(help.find("Closing this window") != std::string::npos, m.closing != nullptr) << help;
        if (m.closing) {
            EXPECT_NE(help.find(m.closing), std::string::npos) << help;
        }
        EXPECT_EQ(text("#editor .freeze .freeze-while-open"), whileOpen);
    }
    page("(document.querySelector('#editor .freeze').scrollIntoView({block: 'center'}), true)");
    EXPECT_GT(fs::file_size(screenshot("freeze-settings-while-open.png")), 10000u);
    click("#editor [name=cancel]");
    page("(window.scrollTo(0, 0), true)");
    EXPECT_GT(fs::file_size(screenshot("groups-tab-blocking-status.png")), 10000u);
}
