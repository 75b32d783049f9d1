// Snoozes in the settings page, in the real engine: granted after their
// confirmations, refused with the reason, shown with their phase counting
// down, and the rounds that count them down.
#include "SettingsPageTest.hpp"

#include <regex>

TEST_F(PageTest, SnoozesAreGrantedRefusedAndShownWithTheirPhase) {
    Json document = Json::parse(R"({"blockedGroups":[
        {"id":"S","name":"Twice confirmed","sites":["example.com"],"snoozeMinutes":10,"snoozeCooldownMinutes":5,"snoozeConfirmations":2},
        {"id":"P","name":"Delayed","sites":["example.com"],"snoozeMinutes":30,"snoozeActivationDelayMinutes":5,"snoozeConfirmations":-3},
        {"id":"C","name":"Custom","groupType":"custom","blockingRulesText":"(r) => {}"},
        {"id":"OFF","name":"No snoozing","sites":["example.com"],"allowSnooze":false},
        {"id":"COOL","name":"Cooling","sites":["example.com"]}],
      "groupSnoozes":{"COOL":{"untilMs":1000,"justification":"earlier"}}})");
    // COOL's snooze is over; its cool-down ends two minutes from now.
    document["groupSnoozes"]["COOL"]["cooldownUntilMs"] = nowMs() + 120000;
    writeDocument(document.dump());
    open();
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='COOL']\").textContent.startsWith('Blocking now \u00b7 Cool-down: 1:5')"));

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
        return page("[\"[data-state='S']\", '#editor-state'].map((s) => (document.querySelector(s) || {}).textContent || '')");
    };
    const Json shownFirst = listAndEditor();
    const std::string first = shownFirst[0].get<std::string>();
    EXPECT_TRUE(std::regex_match(first, std::regex("Snoozed until \\w{3} \\d\\d:\\d\\d \u00b7 (9:5\\d|10:00) left"))) << first;
    EXPECT_EQ(shownFirst[1], first);
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='S']\").textContent !== " + Json(first).dump(), 2500ms));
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
    const std::string pending = text("[data-state='P']");
    EXPECT_TRUE(pending.starts_with("Blocking now \u00b7 Snooze starts in 4:5") ||
                pending == "Blocking now \u00b7 Snooze starts in 5:00")
        << pending;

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
    EXPECT_EQ(text("[data-state='OFF']"), "Blocking now");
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

// The countdown runs while a snooze does, clears it when it ends and then
// stops: a page with no snooze to show runs no timer at all.
TEST_F(PageTest, SnoozeRoundsRunOnlyWhileASnoozeIsShown) {
    Json document = Json::parse(R"({"blockedGroups":[{"id":"S","name":"Short","sites":["example.com"]},{"id":"N","name":"None"}]})");
    document["groupSnoozes"]["S"] = {{"untilMs", nowMs() + 8000}, {"justification", "x"}};
    writeDocument(document.dump());
    open();
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='S']\").textContent.startsWith('Snoozed until')"));
    EXPECT_TRUE(pageUntil("snoozeTimer !== 0", 100ms));
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='S']\").textContent === 'Blocking now'", 10000ms));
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
    ASSERT_TRUE(pageUntil("/ 12:\\d\\d left$/.test(document.querySelector('#editor-state').textContent)"));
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
