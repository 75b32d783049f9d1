// Freezes in the settings page, in the real engine: the parental password
// and its waits, a strict group without a freeze instant, and what the page
// says of blocking while the window is open.
#include "SettingsPageTest.hpp"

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
