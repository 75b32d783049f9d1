/*
 * Drives the settings page through scripts and checks it from two sides: what the DOM shows and
 * what ends up in the JSON file of a temporary directory. A test writes that file, opens a page,
 * clicks or types, and then pumps the main loop until a condition holds, since the page answers
 * while the loop runs. Callbacks handed to each view count the saves and record the snooze presses
 * in the fixture, so a test can also tell that nothing happened.
 */
#pragma once
// The settings page in the real engine for the Page*Tests programs of this
// folder: pages in windows of their own over one shared directory, driven
// through their DOM, their dialogs answered from a script. Each program
// includes it once.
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

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wall clock rather than steady clock, because the document's snooze times are milliseconds since
// the epoch. Tests read it before and after a press to bound the time that was stored.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using test::pumpFor;
using test::pumpUntilTrue;
using test::ScriptedDialogs;

// An inventory whose names are not all ASCII, so that bytes and characters differ.
const char* kInventory =
    R"([{"id":"org.example.Chess","name":"Chess","icon":""},{"id":"org.example.Cafe","name":"Caf\u00e9 \u2615","icon":""}])";

// GoogleTest builds a new fixture for each test, so the directory, the counters and the pages
// start afresh.
class PageTest : public ::testing::Test {
protected:
    struct Page {
        std::unique_ptr<TolvaneWebView> view;
        GtkWidget* window = nullptr;
    };

    void SetUp() override {
        // The skip returns from here with no store made. TearDown still runs, which is fine as
        // closeAll accepts an empty page list.
        if (!test::startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        base = tmp.path() / "shared";
        fs::create_directories(base);
        store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
    }

    void TearDown() override { closeAll(); }

    // Leaves the file, the store and the counters alone, so a test can reopen over the same data
    // but has to reset persisted itself.
    void closeAll() {
        for (Page& p : pages) {
            // The view goes before the window that holds its widget; the window is a raw pointer
            // and has to be destroyed by hand.
            p.view.reset();
            if (p.window) gtk_widget_destroy(p.window);
        }
        pages.clear();
        pumpFor(50ms);
    }

    fs::path document() const { return base / "web-store.json"; }
    void writeDocument(const std::string& text) { std::ofstream(document(), std::ios::binary) << text; }
    // Reads the file anew on each call; missing or unparsable text gives a null Json.
    Json storedDocument() const { return json::parse(slurp(document())).value_or(Json()); }

    // The callbacks keep a pointer to the fixture, so views must be gone before its members are;
    // TearDown sees to that.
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
        // The first page shares the fixture's store, which lets a test compare store with what
        // that page saved. After closeAll the next page counts as the first again.
        auto own = pages.empty() ? store : std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
        Page p;
        p.view = std::make_unique<TolvaneWebView>(panel(own), GLibMainLoop::shared(), std::move(options));
        p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(p.window), 1180, 820);
        gtk_container_add(GTK_CONTAINER(p.window), p.view->widget());
        gtk_widget_show_all(p.window);
        // Must come before the wait below, because on() finds the page by its index in pages.
        pages.push_back(std::move(p));
        const size_t index = pages.size() - 1;
        EXPECT_TRUE(pumpUntilTrue([&] { return on(index, "document.readyState === 'complete' && !!window.__mgPageInfo") == Json(true); }))
            << "the page did not load";
        return index;
    }

    Json on(size_t i, const std::string& script) { return test::awaitInPage(pages.at(i).view->webView(), script); }
    Json page(const std::string& script) { return on(0, script); }
    // The double negation turns a found element into true and null into false, so a bare
    // querySelector works as a condition.
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = 15000ms, size_t i = 0) {
        return pumpUntilTrue([&] { return on(i, "!!(" + condition + ")") == Json(true); }, limit);
    }
    std::string text(const std::string& selector, size_t i = 0) {
        // dump() quotes the selector as a script string, so quotes inside it survive. A missing
        // element reads as empty text, the same as an empty one.
        Json v = on(i, "(document.querySelector(" + Json(selector).dump() + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    // Types into a field of the editor (or the given selector) and tells the page.
    void setField(const std::string& name, const std::string& value, size_t i = 0) {
        type("#editor [name=\"" + name + "\"]", value, i);
    }
    void type(const std::string& selector, const std::string& value, size_t i = 0) {
        // Setting value from a script fires no events, so input and change are sent by hand,
        // bubbling to reach listeners on parent elements.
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
        // Any open dialog satisfies this wait. Between two confirmations, first wait for something
        // found just in the second, such as its justification field.
        ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')", 15000ms, i)) << "no dialog";
        for (const auto& [name, value] : fields.items()) type("#page-dialog [name=\"" + name + "\"]", value.get<std::string>(), i);
        click("#page-dialog [name=confirm]", i);
    }
    // Looks once without waiting; to show that no dialog comes, pump for a while first.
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
        // Without a surface no file is written, yet the path is still returned.
        if (shot.surface) {
            EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
            cairo_surface_destroy(shot.surface);
        }
        return out;
    }

    // Declared first and so destroyed last, after the stores and pages that use the directory.
    test::TempDir tmp;
    LogCapture log;
    std::string inventory = kInventory;
    fs::path base;
    std::shared_ptr<TolvaneWebStore> store;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::vector<Page> pages;
    // Adds up the saves of all pages in the test, not of one.
    int persisted = 0;
    std::vector<std::string> actions;
};

}  // namespace
