// The Activity tab of the settings page over a main view's real loop: a rule
// that fails on every tick, and the times of its lines.
#include <regex>

#include "HushwallMacControl/Overlays/ToastEntry.hpp"
#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;

namespace {

class PageActivity : public PageOnTheHub {
protected:
    // The rule log lines the page shows, newest first: time, group,
    // message, count badge and its title.
    Json lines() {
        return page(R"([...document.querySelectorAll('#rule-log li')].map(li => {
            const count = li.querySelector('.log-count');
            return [li.querySelector('time').textContent, li.querySelector('.log-group').textContent,
                    li.querySelector('.log-message').textContent, count ? count.textContent : '', count ? count.title : ''];
        }))");
    }
    // The count of the newest line reaches at least n.
    bool topCountReaches(int n, std::chrono::milliseconds limit) {
        return pageUntil("Number((document.querySelector('#rule-log li:first-child .log-count') || {textContent: 'x0'}).textContent.slice(1)) >= " +
                             std::to_string(n),
                         limit);
    }
};

}  // namespace

TEST_F(PageActivity, ARuleThatFailsEveryTickShowsAsOneLineWithACount) {
    writeDocument(Json::parse(R"({"blockedGroups": [
        {"id": "G-BROKEN", "name": "Broken rule", "groupType": "custom", "mode": "instant",
         "blockingRulesText": "(rules) => { rules.register("}]})"));
    open();
    click(".tab[data-tab='activity']");
    // One failed build a tick; the page shows them as one line.
    ASSERT_TRUE(topCountReaches(4, std::chrono::milliseconds(20000))) << lines().dump();
    Json shown = lines();
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    const std::string count = shown[0][3].get<std::string>().substr(2);  // after the multiplication sign
    EXPECT_EQ(shown[0][4], "The same line " + count + " times in a row");
    EXPECT_EQ(shown[0][1], "Broken rule");
    EXPECT_EQ(shown[0][2].get<std::string>().rfind("Rule build failed: ", 0), 0u) << shown[0][2];
    // The run's first and last time.
    EXPECT_TRUE(std::regex_match(shown[0][0].get<std::string>(),
                                 std::regex("\\d\\d:\\d\\d:\\d\\d\u2013\\d\\d:\\d\\d:\\d\\d")))
        << shown[0][0];

    // Another line between two failures ends the run; the next failure
    // starts a new one.
    page(R"(window.__mgApplyNativeRuleLog([{id: 'x', timestamp: new Date().toISOString(), level: 'log',
        group: 'system', message: 'App blocked: org.example.Chess'}]); true)");
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#rule-log li').length === 3")) << lines().dump();
    ASSERT_TRUE(topCountReaches(2, std::chrono::milliseconds(8000))) << lines().dump();
    shown = lines();
    ASSERT_EQ(shown.size(), 3u) << shown.dump();
    EXPECT_EQ(shown[1][2], "App blocked: org.example.Chess");
    EXPECT_EQ(shown[1][3], "");
    EXPECT_EQ(shown[0][2], shown[2][2]);
    pumpFor(std::chrono::milliseconds(300));
    const auto shot = screenshot("activity-tab-collapsed-run.png");
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);

    // Clearing the tab forgets the runs.
    EXPECT_EQ(page("(() => { document.getElementById('clear-log').click(); return document.querySelectorAll('#rule-log li').length; })()"),
              0);
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#rule-log li').length === 1", std::chrono::milliseconds(5000)));
}

TEST_F(PageActivity, LinesShowTheirTimeAsTheToastsDo) {
    writeDocument(Json::parse(R"({"blockedGroups": []})"));
    open();
    click(".tab[data-tab='activity']");
    // Afternoon and morning instants, read in the same zone by both.
    for (const char* stamp : {"2026-12-16T15:04:05Z", "2026-12-16T03:00:09.250Z"}) {
        page(std::string("window.__mgApplyNativeRuleLog([{id: 't', timestamp: '") + stamp +
             "', level: 'warn', group: 'Games', message: '" + stamp + "'}]); true");
        ToastEntry toast{"toast.1", "", "log", *parseIso8601(stamp)};
        EXPECT_EQ(lines()[0][0], toast.metaText()) << stamp;
        EXPECT_TRUE(std::regex_match(toast.metaText(), std::regex("\\d\\d:\\d\\d:\\d\\d"))) << toast.metaText();
    }
    // The panel events card uses the same form.
    page("window.__mgSystemPanelEvent([{panelId: 'p', controlId: 'ok', eventName: 'click', value: '1'}]); true");
    EXPECT_TRUE(std::regex_match(page("document.querySelector('#panel-events time').textContent").get<std::string>(),
                                 std::regex("\\d\\d:\\d\\d:\\d\\d")));
}
