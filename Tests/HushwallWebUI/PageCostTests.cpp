// What the settings page does between a user's actions, in the real engine:
// a countdown second, a log line and a cluster change touch only what they
// change; a page that cannot be seen runs no timers and changes nothing, and
// draws what it missed once it shows again; cluster lists pushed faster
// than the page draws are replaced by the newest, and long lists are
// summarised.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Support/PageTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using json::Json;
using namespace std::chrono_literals;
using test::pumpFor;
using test::pumpUntilTrue;

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs before the page's scripts: every timer the page sets is counted
// while it is pending (animation frames are not timers), and every change
// to the document is recorded from the moment `window.__watch()` is called.
const char* kWatchScript = R"JS((function () {
  const pending = new Set();
  const setT = window.setTimeout, clearT = window.clearTimeout, setI = window.setInterval, clearI = window.clearInterval;
  window.setTimeout = function (fn, ms, ...rest) {
    const id = setT.call(window, (...a) => { pending.delete(id); if (typeof fn === 'function') fn(...a); }, ms, ...rest);
    pending.add(id);
    return id;
  };
  window.clearTimeout = function (id) { pending.delete(id); return clearT.call(window, id); };
  window.setInterval = function (...a) { const id = setI.apply(window, a); pending.add(id); return id; };
  window.clearInterval = function (id) { pending.delete(id); return clearI.call(window, id); };
  window.__pendingTimers = () => pending.size;
  let seen = [];
  const describe = (n) => n.nodeType === 3 ? '#text' : (n.nodeName.toLowerCase() + (n.id ? '#' + n.id : '') +
    (n.dataset && n.dataset.state ? '[state=' + n.dataset.state + ']' : '') +
    (n.dataset && n.dataset.cluster ? '[cluster=' + n.dataset.cluster + ']' : ''));
  const where = (n) => { const out = []; for (let e = n; e && e.nodeType !== 9 && out.length < 3; e = e.parentNode) out.push(describe(e)); return out.join('<'); };
  const observer = new MutationObserver((list) => {
    for (const m of list) {
      seen.push({ type: m.type, where: where(m.target), added: [...m.addedNodes].map((n) => n.textContent),
                  removed: m.removedNodes.length, attribute: m.attributeName });
    }
  });
  window.__watch = () => {
    seen = [];
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    return true;
  };
  window.__takeChanges = () => {
    const out = seen.concat([]);
    seen = [];
    return out;
  };
})();)JS";

class PageCost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::startPageDisplay()) GTEST_SKIP() << "no X display (Xvfb, openbox) or GTK could not start";
        base = tmp.path() / "shared";
        std::filesystem::create_directories(base);
        store = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
    }
    void TearDown() override {
        view.reset();
        if (cover) gtk_widget_destroy(cover);
        if (window) gtk_widget_destroy(window);
        pumpFor(50ms);
    }

    void writeDocument(const Json& doc) { std::ofstream(base / "web-store.json", std::ios::binary) << doc.dump(); }

    // A page whose rule log and cluster list come from `ruleLog` and
    // `clusters` at each refresh.
    void open() {
        TolvaneWebPanel panel;
        panel.store = store;
        panel.providers.permissionStateJSON = [] { return std::optional<std::string>(R"({"appBlockingGranted":true})"); };
        panel.providers.ruleLogJSON = [this]() -> std::optional<std::string> {
            if (ruleLog.empty()) return std::nullopt;
            return std::exchange(ruleLog, std::string());
        };
        panel.providers.clustersJSON = [this] { return std::optional<std::string>(clusters); };
        TolvaneWebView::Options options;
        options.openExternal = [](const std::string&) {};
        options.dialogs = std::make_shared<test::ScriptedDialogs>();
        view = std::make_unique<TolvaneWebView>(panel, GLibMainLoop::shared(), std::move(options));
        test::runAtEachLoad(view->webView(), kWatchScript);
        window = test::shownInWindow(view->widget());
        ASSERT_TRUE(pageUntil("document.readyState === 'complete' && !!window.__mgPageInfo && !!window.__watch"))
            << "the page did not load";
        // The refresh's first round has come.
        ASSERT_TRUE(pageUntil("state.permission !== null"));
        pumpFor(200ms);
    }

    Json page(const std::string& script) { return test::evaluateInPage(view->webView(), script); }
    bool pageUntil(const std::string& condition, std::chrono::milliseconds limit = 15000ms) {
        return pumpUntilTrue([&] { return page("!!(" + condition + ")") == Json(true); }, limit);
    }
    // The changes to the document recorded since the last call.
    Json changes() { return page("window.__takeChanges()"); }

    // A window over the whole screen, above the page's.
    void serverMap(bool mapped) {
        GdkWindow* w = gtk_widget_get_window(window);
        Display* display = GDK_WINDOW_XDISPLAY(w);
        if (mapped) {
            XMapWindow(display, GDK_WINDOW_XID(w));
        } else {
            XUnmapWindow(display, GDK_WINDOW_XID(w));
        }
        XFlush(display);
    }

    void coverPage() {
        cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GdkRectangle screen{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(gtk_widget_get_display(cover), 0), &screen);
        gtk_window_set_default_size(GTK_WINDOW(cover), screen.width + 40, screen.height + 40);
        gtk_window_move(GTK_WINDOW(cover), -20, -20);
        gtk_window_fullscreen(GTK_WINDOW(cover));
        gtk_widget_show_all(cover);
    }

    test::TempDir tmp;
    std::filesystem::path base;
    std::shared_ptr<TolvaneWebStore> store;
    std::unique_ptr<TolvaneWebView> view;
    GtkWidget* window = nullptr;
    GtkWidget* cover = nullptr;
    std::string ruleLog;
    std::string clusters = "[]";
};

// Two groups, the second snoozed for half an hour.
Json snoozedDocument() {
    const int64_t now = nowMs();
    return Json::parse(R"({"blockedGroups": [
        {"id": "A", "name": "Games", "groupType": "app", "mode": "instant"},
        {"id": "S", "name": "News", "groupType": "site", "mode": "instant", "sites": ["news.example"]}],
      "groupSnoozes": {"S": {"untilMs": )" + std::to_string(now + 30 * 60000) +
                       R"(, "grantedAtMs": )" + std::to_string(now) + "}}}");
}

// Log lines with messages from `first` on.
std::string logLines(int first, int count) {
    Json lines = Json::array();
    for (int i = first; i < first + count; ++i) {
        lines.push_back({{"id", "l" + std::to_string(i)}, {"timestamp", "2026-12-16T15:04:05Z"}, {"level", "log"},
                         {"group", "Logger"}, {"message", "line " + std::to_string(i)}});
    }
    return lines.dump();
}

// A cluster of two browsers' group `name`, sharing `sites`.
Json cluster(const std::string& id, const std::string& name, int sites, double usageMs = 0) {
    Json list = Json::array();
    for (int i = 0; i < sites; ++i) list.push_back("site" + std::to_string(i) + ".example");
    return {{"id", id},
            {"groupName", name},
            {"groupType", "site"},
            {"allOnline", true},
            {"members", Json::array({{{"program", "chrome"}, {"groupId", "c"}, {"online", true}},
                                     {{"program", "firefox"}, {"groupId", "f"}, {"online", true}}})},
            {"shared", {{"ts", 1}, {"scalars", {{"mode", "instant"}}}, {"sites", list}, {"usageMs", usageMs}}}};
}

}  // namespace

// Each second of a countdown changes the data of one text node a line that
// shows it, and nothing else in the document.
TEST_F(PageCost, ACountdownSecondChangesOnlyTheTextOfItsLines) {
    struct Case {
        const char* name;
        const char* setup;  // run in the page before the watch starts
        size_t lines;       // text nodes that count down
    };
    const Case cases[] = {
        {"the group list", "true", 1},
        {"the list and the editor on the group", "document.querySelector(\".group-item[data-key='S']\").click(), true", 2},
    };
    writeDocument(snoozedDocument());
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page(c.setup);
        pumpFor(300ms);
        page("window.__watch()");
        const std::string before = page("document.querySelector(\"[data-state='S']\").textContent").get<std::string>();
        ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='S']\").textContent !== " + Json(before).dump(), 5000ms));
        // Two more seconds.
        pumpFor(2200ms);
        const Json seen = changes();
        ASSERT_FALSE(seen.empty());
        std::set<std::string> where;
        for (const Json& m : seen) {
            EXPECT_EQ(m["type"], "characterData") << m.dump();
            where.insert(m["where"].get<std::string>());
        }
        EXPECT_EQ(where.size(), c.lines) << seen.dump();
        EXPECT_TRUE(where.count("#text<span[state=S]<div")) << seen.dump();
    }
}

// A log line that arrives adds one line at the top; with the log full, the
// oldest one leaves at the bottom. Nothing else changes.
TEST_F(PageCost, ALogLineAddsOneLineAndAFullLogDropsItsOldest) {
    writeDocument(Json::parse(R"({"blockedGroups": []})"));
    open();
    page("document.querySelector(\".tab[data-tab='activity']\").click(), true");
    // Filled in pushes of a few hundred, past the thousand lines it keeps.
    for (int first = 0; first < 1500; first += 300) {
        ruleLog = logLines(first, 300);
        ASSERT_TRUE(pumpUntilTrue([&] { return ruleLog.empty(); }));
    }
    ASSERT_TRUE(pageUntil("document.querySelector('#rule-log li .log-message').textContent === 'line 1499'"));
    EXPECT_EQ(page("[document.querySelectorAll('#rule-log li').length, state.ruleLog.length]"), Json::parse("[1000, 1000]"));
    EXPECT_EQ(page("document.querySelector('#rule-log li:last-child .log-message').textContent"), "line 500");

    page("window.__watch()");
    ruleLog = logLines(1500, 1);
    ASSERT_TRUE(pageUntil("document.querySelector('#rule-log li .log-message').textContent === 'line 1500'"));
    pumpFor(200ms);
    const Json seen = changes();
    ASSERT_EQ(seen.size(), 2u) << seen.dump();
    EXPECT_EQ(seen[0]["where"], "ol#rule-log<section<div");
    EXPECT_EQ(seen[0]["added"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen[1]["removed"], 1) << seen.dump();
    EXPECT_EQ(page("[document.querySelectorAll('#rule-log li').length, "
                   "document.querySelector('#rule-log li:last-child .log-message').textContent]"),
              Json::parse(R"([1000, "line 501"])"));
}

// Hidden by the application, minimized, covered by another window or taken
// off the screen by the window manager (another workspace), the page counts
// as hidden: no timer is pending and nothing in it changes while
// a snooze counts down; shown again, the countdown is drawn at once and
// goes on.
TEST_F(PageCost, APageThatCannotBeSeenRunsNoTimersAndCatchesUpWhenShown) {
    struct Case {
        const char* name;
        std::function<void()> hide, show;
    };
    const Case cases[] = {
        {"unmapped", [this] { gtk_widget_hide(window); }, [this] { gtk_widget_show(window); }},
        {"minimized", [this] { gtk_window_iconify(GTK_WINDOW(window)); },
         [this] { gtk_window_deiconify(GTK_WINDOW(window)); gtk_window_present(GTK_WINDOW(window)); }},
        {"covered", [this] { coverPage(); }, [this] { gtk_widget_destroy(cover); cover = nullptr; }},
        // What a window manager does to a window on another workspace.
        {"on another workspace", [this] { serverMap(false); }, [this] { serverMap(true); }},
    };
    writeDocument(snoozedDocument());
    open();
    // A notice that counts down too, and the refresh's pushes.
    page("snoozeNotice('error', 'wait', { text: () => 'wait ' + Date.now(), holds: () => true }), true");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pageUntil("document.visibilityState === 'visible' && __pendingTimers() > 0"));
        c.hide();
        ASSERT_TRUE(pageUntil("document.visibilityState === 'hidden'")) << "the page was not hidden";
        pumpFor(300ms);
        page("window.__watch()");
        clusters = Json::array({cluster("c1", "News", 3)}).dump();
        ruleLog = logLines(0, 2);
        pumpFor(2500ms);
        EXPECT_EQ(page("__pendingTimers()"), 0);
        EXPECT_EQ(changes(), Json::array());

        const std::string hidden = page("document.querySelector(\"[data-state='S']\").textContent").get<std::string>();
        c.show();
        ASSERT_TRUE(pageUntil("document.visibilityState === 'visible'")) << "the page did not show again";
        EXPECT_TRUE(pageUntil("document.querySelector(\"[data-state='S']\").textContent !== " + Json(hidden).dump() +
                              " && document.querySelectorAll('#clusters .cluster').length === 1 && "
                              "document.querySelectorAll('#rule-log li').length > 0"));
        EXPECT_TRUE(pageUntil("__pendingTimers() > 0"));
        clusters = "[]";
        page("clear(document.getElementById('rule-log')), state.ruleLog = [], true");
    }
}

// Cluster lists that come faster than the page draws: only the newest is
// drawn. A change redraws only the card it changes, and a long list of
// sites shows its first few and counts the rest.
TEST_F(PageCost, ClusterListsAreDrawnNewestOnlyCardByCardAndSummarised) {
    writeDocument(Json::parse(R"({"blockedGroups": []})"));
    open();
    page("document.querySelector(\".tab[data-tab='connection']\").click(), window.__watch()");
    const Json first = Json::array({cluster("c1", "Older", 2)});
    const Json newest = Json::array({cluster("c1", "Newest", 5000), cluster("c2", "Second", 2), cluster("c3", "Third", 2)});
    page("window.__mgClustersState(" + first.dump() + "); window.__mgClustersState(" + newest.dump() + "); true");
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#clusters .cluster').length === 3"));
    const Json seen = changes();
    EXPECT_EQ(seen.dump().find("Older"), std::string::npos) << "a list replaced before it was drawn was drawn";
    const Json card = page(R"((() => { const c = document.querySelector("[data-cluster='c1']");
        return [c.querySelector('.cluster-name').textContent, c.querySelectorAll('.chip-item').length,
                c.querySelector('.cluster-more').textContent]; })())");
    EXPECT_EQ(card, Json::parse(R"(["Newest", 12, "and 4988 more"])"));

    // The usage of the second and third grows: their cards alone are made
    // again, in their places.
    Json next = newest;
    next[1]["shared"]["usageMs"] = 5 * 60000;
    next[2]["shared"]["usageMs"] = 7 * 60000;
    page("window.__watch(), window.__mgClustersState(" + next.dump() + "), true");
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-cluster='c3']\").textContent.includes(t('cluster.used', { minutes: 7 }))"));
    pumpFor(100ms);
    const Json redrawn = changes();
    ASSERT_EQ(redrawn.size(), 2u) << redrawn.dump();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(redrawn[i]["where"], "ul#clusters<section<div");
        EXPECT_EQ(redrawn[i]["removed"], 1);
        ASSERT_EQ(redrawn[i]["added"].size(), 1u);
        EXPECT_NE(redrawn[i]["added"][0].get<std::string>().find(i == 0 ? "Second" : "Third"), std::string::npos)
            << redrawn.dump();
    }
    EXPECT_EQ(page("[...document.querySelectorAll('#clusters .cluster-name')].map(n => n.textContent)"),
              Json::parse(R"(["Newest", "Second", "Third"])"));
}

// A change to one cluster reaches the page as that cluster alone: its card
// alone is made again, and clusters gone, new or moved leave the other cards
// as they were, in the list's order.
TEST_F(PageCost, AClusterChangeRedrawsOnlyItsCardAndKeepsTheListsOrder) {
    writeDocument(Json::parse(R"({"blockedGroups": []})"));
    Json list = Json::array({cluster("c1", "First", 2), cluster("c2", "Second", 2), cluster("c3", "Third", 2),
                             cluster("c4", "Fourth", 2)});
    clusters = list.dump();
    open();
    page("document.querySelector(\".tab[data-tab='connection']\").click(), true");
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#clusters .cluster').length === 4"));
    // Every later push counted by kind; the cards as they are now.
    page(R"((() => {
        window.__pushes = { whole: 0, changed: 0 };
        for (const [name, kind] of [['__mgClustersState', 'whole'], ['__mgClustersChanged', 'changed']]) {
            const own = window[name];
            window[name] = function (value) { window.__pushes[kind] += 1; return own(value); };
        }
        window.__cards = {};
        for (const c of document.querySelectorAll('#clusters .cluster')) window.__cards[c.dataset.cluster] = c;
        return true;
    })())");
    const std::string names = "[...document.querySelectorAll('#clusters .cluster-name')].map(n => n.textContent)";
    const std::string kept = "Object.keys(__cards).filter(id => document.querySelector(`[data-cluster='${id}']`) === __cards[id])";

    list[1]["shared"]["usageMs"] = 7 * 60000;
    page("window.__watch(), true");
    clusters = list.dump();
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-cluster='c2']\").textContent.includes(t('cluster.used', { minutes: 7 }))"));
    pumpFor(100ms);
    const Json redrawn = changes();
    ASSERT_EQ(redrawn.size(), 1u) << redrawn.dump();
    EXPECT_EQ(redrawn[0]["removed"], 1);
    ASSERT_EQ(redrawn[0]["added"].size(), 1u);
    EXPECT_NE(redrawn[0]["added"][0].get<std::string>().find("Second"), std::string::npos) << redrawn.dump();
    EXPECT_EQ(page(names), Json::parse(R"(["First", "Second", "Third", "Fourth"])"));
    EXPECT_EQ(page(kept), Json::parse(R"(["c1", "c3", "c4"])"));
    EXPECT_EQ(page("window.__pushes"), Json::parse(R"({"whole": 0, "changed": 1})"));

    // The third gone, a fifth new, the fourth moved first.
    clusters = Json::array({list[3], cluster("c5", "Fifth", 2), list[0], list[1]}).dump();
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#clusters .cluster').length === 4 && "
                          "!!document.querySelector(\"[data-cluster='c5']\")"));
    EXPECT_EQ(page(names), Json::parse(R"(["Fourth", "Fifth", "First", "Second"])"));
    EXPECT_EQ(page(kept), Json::parse(R"(["c1", "c4"])"));
    EXPECT_EQ(page("window.__pushes"), Json::parse(R"({"whole": 0, "changed": 2})"));
    EXPECT_EQ(page("state.clusters.map(c => c.id)"), Json::parse(R"(["c4", "c5", "c1", "c2"])"));

    // Reloaded, the page gets the whole list again.
    page("window.__before = true");
    webkit_web_view_reload(view->webView());
    ASSERT_TRUE(pageUntil("!window.__before && document.readyState === 'complete' && !!window.__mgPageInfo && "
                          "state.clusters.length === 4"));
    EXPECT_EQ(page("state.clusters.map(c => c.id)"), Json::parse(R"(["c4", "c5", "c1", "c2"])"));
}
