/*
 * Drives the real page from native code and records what comes back. SetUp puts a store over a
 * temporary directory; a test then writes its document and calls open(), which builds the view
 * from panel() and pumps the main loop until the page is ready. Messages from the page end in the
 * panel's callbacks, which append to the fixture's fields, while the providers supply the page's
 * state from constants or from fields a test may change. Since all of this runs on the main loop,
 * results have to be awaited by pumping, not read straight after a click.
 */
#pragma once
// The real web view and the real page under a private X display, for the
// TolvaneWebView*Tests: a window holding the view over a store in a
// temporary directory, the page's actions recorded, its providers fixed,
// and helpers that drive the page through its DOM.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"
#include "HushwallWebUI/WebAssetSchemeHandler.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/PageTesting.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

namespace fs = std::filesystem;
using json::Json;

// The three icons are image data, empty, and a script address, and the last name holds markup, so
// both the icon filter and text escaping have something to catch. The second literal needs the J
// delimiter because its text contains a parenthesis followed by a quote, which would end a plain
// raw string.
inline const char* kInventory =
    R"([{"id":"org.example.Editor","name":"Text Editor","icon":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},)"
    R"J({"id":"org.example.Chess","name":"Chess","icon":""},{"id":"org.example.Mail","name":"Mail <b>&amp;</b>","icon":"javascript:alert(1)"}])J";

class WebViewTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here with base and store unset. googletest still calls TearDown,
    // which then finds view and window null.
    void SetUp() override {
        if (!test::startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        base = tmp.path() / "shared";
        fs::create_directories(base);
        store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
    }

    // The view goes before the window that holds its widget, and the short pump lets work queued
    // by both run out. Clearing the pointers allows a test to call this itself between two pages.
    void TearDown() override {
        view.reset();
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        pumpFor(std::chrono::milliseconds(50));
    }

    fs::path document() const { return base / "web-store.json"; }
    fs::path plan() const { return base / "enforcement-plan.json"; }
    // Writes the file directly, not through the store, so tests call it before open().
    void writeDocument(const std::string& text) { std::ofstream(document(), std::ios::binary) << text; }
    // Text that does not parse gives a null Json.
    Json storedDocument() const { return json::parse(slurp(document())).value_or(Json()); }

    // The callbacks capture this, so the fixture has to outlive the view; it does, as it owns the
    // view and drops it in TearDown.
    TolvaneWebPanel panel() {
        TolvaneWebPanel p;
        p.store = store;
        p.actions.onStorePersisted = [this] { ++persisted; };
        p.actions.onRunCustomGroup = [this](const std::string& g, const std::string& src) { actions.push_back("run " + g + " " + src); };
        p.actions.onSnoozePress = [this](const std::string& g) { actions.push_back("snooze " + g); };
        p.actions.onConnectionServerStart = [this](int64_t port) { actions.push_back("start " + std::to_string(port)); };
        p.actions.onConnectionServerStop = [this] { actions.push_back("stop"); };
        p.actions.onGroupsAnnounce = [this](const std::string& j) { actions.push_back("announce " + j); };
        p.actions.onGroupConnect = [this](const std::string& j) { actions.push_back("connect " + j); };
        p.actions.onGroupDisconnect = [this](const std::string& j) { actions.push_back("disconnect " + j); };
        // The brackets make an empty id visible in the record, as "dismiss []".
        p.actions.onDismissSystemPanel = [this](const std::string& id) { actions.push_back("dismiss [" + id + "]"); };
        p.actions.onOpenPermissionSettings = [this] { actions.push_back("open settings"); };
        p.providers.appInventoryJSON = [] { return std::optional<std::string>(kInventory); };
        p.providers.ruleLogJSON = [this]() -> std::optional<std::string> {
            // Reading drains the log: the lines are handed out once and the next call gets an
            // empty string.
            std::string out = ruleLog;
            ruleLog.clear();
            return out;
        };
        p.providers.permissionStateJSON = [this] { return std::optional<std::string>(permissionState); };
        p.providers.connectionStatusJSON = [] {
            return std::optional<std::string>(
                R"({"running":true,"state":"running","address":"ws://127.0.0.1:8787","peers":[{"program":"chrome","connected":true}],"error":""})");
        };
        p.providers.clustersJSON = [] {
            return std::optional<std::string>(
                R"([{"id":"C1","groupName":"Social media","groupType":"reddit","allOnline":true,"members":[{"program":"chrome","groupName":"Social media","groupId":"x","online":true},{"program":"macapp","groupName":"Social media","groupId":"G-SOCIAL","online":true}]}])");
        };
        return p;
    }

    // Opens the page in a window and waits until its script has run.
    WebKitWebView* open(TolvaneWebView::Options options = {},
                        const std::string& loaded = "document.readyState === 'complete' && !!window.__mgPageInfo") {
        // Defaults fill only what the test left unset, so a test can bring its own dialogs.
        if (!options.dialogs) options.dialogs = dialogs;
        if (!options.openExternal) options.openExternal = [this](const std::string& uri) { external.push_back(uri); };
        view = std::make_unique<TolvaneWebView>(panel(), GLibMainLoop::shared(), std::move(options));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        gtk_widget_show_all(window);
        WebKitWebView* web = view->webView();
        // ASSERT macros need a function returning void, so a page that fails to load is recorded
        // and the test goes on.
        EXPECT_TRUE(pumpUntilTrue([&] {
            return test::evaluateInPage(web, "!!(" + loaded + ")") == Json(true);
        })) << "the page did not load";
        return web;
    }

    Json page(const std::string& script) { return test::evaluateInPage(view->webView(), script); }
    // The condition is forced to a boolean, so an element or a non-empty string counts as true.
    // The wait pumps the main loop and gives up at the limit.
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        return pumpUntilTrue([&] { return page("!!(" + condition + ")") == Json(true); }, limit);
    }
    // Sets a field of the group editor and tells the page.
    void setField(const std::string& name, const std::string& value) {
        // Setting a value from script fires no events, so input and change are sent by hand for
        // the page to notice. Dumping the value as JSON quotes it for the script.
        Json r = page("(() => { const e = document.querySelector('#editor [name=\"" + name + "\"]'); if (!e) return false; e.value = " +
                      Json(value).dump() +
                      "; e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
        // A failed ASSERT leaves only this helper; the test that called it carries on.
        ASSERT_EQ(r, Json(true)) << name;
    }
    void click(const std::string& selector) {
        ASSERT_EQ(page(test::clickScript(selector)),
                  Json(true))
            << selector;
    }

    std::string permissionState = R"({"appBlockingGranted":false})";
    // Members are destroyed in reverse order, so the directory outlives the store and the view
    // declared after it.
    test::TempDir tmp;
    LogCapture log;
    fs::path base;
    std::shared_ptr<TolvaneWebStore> store;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<TolvaneWebView> view;
    GtkWidget* window = nullptr;
    int persisted = 0;
    std::vector<std::string> actions;
    std::vector<std::string> external;
    std::string ruleLog;
};

// G-WORK has used 720000 ms, which is 12 of its 30 minutes, so 18 are left. Its frozenAtMs lies in
// the year 2100, so its 24 strict hours do not run out. The theme and pageOnly entries are there
// to show that a save keeps them.
inline const char* kThreeGroups = R"({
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

}  // namespace hushwall::test
