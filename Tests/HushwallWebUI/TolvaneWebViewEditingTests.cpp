// Groups edited in the real page as a user does: a timed group with an
// application and a schedule, frozen groups that refuse weakening edits,
// the parental password kept only as a salted hash, and a screenshot.
#include "TolvaneWebViewTesting.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using test::pumpFor;
using test::pumpUntilTrue;
using test::slurp;
using test::kThreeGroups;
using test::WebViewTest;

// Fills in the form, then follows the group through three readings: the saved JSON, the native
// import and the plan.
TEST_F(WebViewTest, PageAddsATimedGroupWithAnApplicationAndASchedule) {
    writeDocument(R"({"blockedGroups":[],"pageOnly":"kept"})");
    open();
    click("#add-group");
    setField("name", "Mornings");
    setField("mode", "after-minutes");
    setField("allowedMinutes", "25");
    // A new group begins with the whole week selected, so these two clicks take the weekend off
    // and Monday to Friday remain.
    click("#editor [name='day-saturday']");
    click("#editor [name='day-sunday']");
    // The row has to be added first: its two fields carry the row's index, 0 here, in their names.
    click("#editor [name='window-add']");
    setField("window-start-0", "08:30");
    setField("window-end-0", "12:00");
    // The application list reaches the page later than the form does, so a click without this wait
    // could find no entry to act on.
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"org.example.Editor\"]')"));
    // The inventory's names and icons: text as text, only image data as icons.
    EXPECT_EQ(page("document.querySelector('.app-choice[data-app-id=\"org.example.Mail\"] .app-name').textContent"), "Mail <b>&amp;</b>");
    // Had the name been parsed as HTML, the text read just above would have been "Mail &" without
    // the tags.
    EXPECT_EQ(page("document.querySelectorAll('.app-choice[data-app-id=\"org.example.Mail\"] img').length"), 0);
    click(".app-choice[data-app-id='org.example.Editor']");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));

    Json doc = storedDocument();
    EXPECT_EQ(doc["pageOnly"], "kept");
    ASSERT_EQ(doc["blockedGroups"].size(), 1u);
    Json g = doc["blockedGroups"][0];
    EXPECT_EQ(g["name"], "Mornings");
    EXPECT_EQ(g["mode"], "after-minutes");
    // The field was filled with text, but the document holds a number.
    EXPECT_EQ(g["allowedMinutes"], 25);
    EXPECT_EQ(g["activeDays"], Json::array({"monday", "tuesday", "wednesday", "thursday", "friday"}));
    EXPECT_EQ(g["timeWindowsText"], "08:30-12:00");
    EXPECT_EQ(g["apps"], Json::parse(R"([{"id":"org.example.Editor","name":"Text Editor"}])"));
    EXPECT_EQ(g["freezeMode"], "none");

    // The native side reads it as the page meant it.
    std::optional<ChromeExtensionImportResult> imported = store->importedGroups();
    // Stops the test here if the import failed or is empty, since groups[0] is read next.
    ASSERT_TRUE(imported && imported->groups.size() == 1);
    const BlockGroup& group = imported->groups[0];
    // The test sets no id, so the page made one, and the import has to carry the same.
    EXPECT_EQ(group.id, g["id"].get<std::string>());
    EXPECT_EQ(group.mode, BlockingMode::afterMinutes);
    EXPECT_EQ(group.allowedMinutes, 25);
    EXPECT_EQ(group.activeDays.size(), 5u);
    // "08:30-12:00" is one text in the document and becomes a start and an end with separate hours
    // and minutes in the import.
    ASSERT_EQ(group.timeWindows.size(), 1u);
    EXPECT_EQ(group.timeWindows[0].start.hour, 8);
    EXPECT_EQ(group.timeWindows[0].start.minute, 30);
    Json p = json::parse(slurp(plan())).value_or(Json());
    ASSERT_EQ(p["entries"].size(), 1u);
    EXPECT_EQ(p["entries"][0]["applicationTargetIDs"], Json::array({"org.example.Editor"}));
    EXPECT_EQ(p["entries"][0]["allowedMinutes"], 25);
    EXPECT_EQ(p["entries"][0]["weekdays"].size(), 5u);
}

// Takes three groups with different freezes through the same kind of edit. persisted counts on
// from one to the next, so the expected numbers 1, 2 and 3 depend on this order.
TEST_F(WebViewTest, FrozenGroupsRefuseWeakeningEdits) {
    // NOW marks where the current time goes in. "S" is then inside its 24 hours, while "OLD",
    // frozen at 1000 ms for one hour, came free at 3601000 ms, long past.
    const std::string doc = R"({"blockedGroups":[
      {"id":"S","name":"Strict","mode":"after-minutes","allowedMinutes":20,"sites":["a.example"],"freezeMode":"strict","strictFreezeHours":24,"frozenAtMs":NOW},
      {"id":"N","name":"Normal","mode":"after-minutes","allowedMinutes":20,"freezeMode":"normal"},
      {"id":"OLD","name":"Old strict","mode":"after-minutes","allowedMinutes":20,"freezeMode":"strict","strictFreezeHours":1,"frozenAtMs":1000}]})";
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string text = doc;
    // Replaces the three letters of the marker with the milliseconds. It has to be done before the
    // document is written, as the bare word is not valid JSON.
    text.replace(text.find("NOW"), 3, std::to_string(now));
    writeDocument(text);
    open();

    // Strict, within its hours: raising the budget is refused, nothing saved.
    click(".group-item[data-key='S']");
    setField("allowedMinutes", "90");
    click("#save-group");
    // The refusal shows as a notice in the page, which can be waited for; the unmoved counter is
    // checked afterwards.
    ASSERT_TRUE(pageUntil("document.querySelector('.notice.error')"));
    EXPECT_EQ(persisted, 0);
    EXPECT_NE(page("document.querySelector('.notice.error .notice-text').textContent.indexOf('strictly frozen')"), -1);
    // Disabling it from the list is refused too.
    click(".group-item[data-key='S'] input[type=checkbox]");
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(persisted, 0);
    // The click has already flipped the box, so a refusal has to set it back, or the list would
    // disagree with the document.
    EXPECT_EQ(page("document.querySelector(\".group-item[data-key='S'] input\").checked"), true);
    // Making it stricter is allowed.
    click(".group-item[data-key='S']");
    // Strictness is measured against the stored budget of 20, not against the 90 tried before: 10
    // is less, so it may be saved.
    setField("allowedMinutes", "10");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["allowedMinutes"], 10);
    // A stricter edit leaves the start of the freeze alone, so the 24 hours neither begin anew nor
    // end early.
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["frozenAtMs"], now);

    // Normal: a weakening edit asks first; "Cancel" keeps it, "OK" saves.
    click(".group-item[data-key='N']");
    setField("allowedMinutes", "60");
    dialogs->confirms = {false};
    click("#save-group");
    pumpFor(std::chrono::milliseconds(300));
    // Still the one save from the strict group.
    EXPECT_EQ(persisted, 1);
    // This is the first question of the test, which also shows that the strict refusals above did
    // not go through a confirm dialog.
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "confirm: \u201cNormal\u201d is frozen. Really make these changes: raise the budget?");
    // The form still holds the 60 after "Cancel", so pressing save again with another answer is
    // enough.
    dialogs->confirms = {true};
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][1]["allowedMinutes"], 60);

    // Strict whose hours have passed: edits are free again.
    click(".group-item[data-key='OLD']");
    setField("allowedMinutes", "40");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 3; }));
    EXPECT_EQ(storedDocument()["blockedGroups"][2]["allowedMinutes"], 40);
}

// Sets the password, then uses it to allow a weakening edit, searching the raw file for the plain
// text after each save.
TEST_F(WebViewTest, ParentalPasswordIsStoredOnlyAsASaltedHash) {
    writeDocument(R"({"blockedGroups":[{"id":"P","name":"Kids","mode":"instant","sites":["games.example"]}]})");
    open();
    const std::string password = "Correct horse 42";
    click(".group-item[data-key='P']");
    setField("freezeMode", "parental");
    setField("password", password);
    setField("password2", password);
    click("#save-group");
    // 600000 rounds of PBKDF2 can take seconds on a slow machine, hence the longer wait here and
    // after both answers below.
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }, std::chrono::milliseconds(30000)));
    const std::string stored = slurp(document());
    EXPECT_EQ(stored.find(password), std::string::npos);
    Json g = storedDocument()["blockedGroups"][0];
    EXPECT_EQ(g["freezeMode"], "parental");
    const std::string hash = g["parentalPasswordHash"].get<std::string>();
    const std::string salt = g["parentalPasswordSalt"].get<std::string>();
    // The stored text names the method and the number of rounds before the hash itself, so it
    // records how to compute it again.
    EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$600000$")) << hash;
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and 44
    // characters, 16 bytes make 6 groups and 24.
    EXPECT_EQ(hash.size(), std::string("pbkdf2-sha256$600000$").size() + 44u);  // 32 bytes, base64
    EXPECT_EQ(salt.size(), 24u);                                                // 16 bytes, base64
    EXPECT_EQ(page("document.querySelector('#editor [name=password]').value"), "");

    // Removing a site: the wrong password refuses, the right one allows.
    click(".group-item[data-key='P']");
    // This changes the form alone; the password is asked for when the shorter list is about to be
    // saved.
    click("#editor [data-list='sites'] .chip-remove");
    click("#save-group");
    // Asked for in a masked field of the page's own dialog.
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog input[type=password][name=password]')"));
    // Fills the field and presses the button in one script. Json(text).dump() turns the password
    // into a quoted and escaped JavaScript literal. A failed ASSERT in here leaves the lambda, not
    // the test.
    auto answer = [&](const std::string& text) {
        ASSERT_EQ(page("(() => { const i = document.querySelector('#page-dialog [name=password]'); i.value = " + Json(text).dump() +
                       "; document.querySelector('#page-dialog [name=confirm]').click(); return true; })()"),
                  Json(true));
    };
    answer("wrong");
    // The dialog stays open and shows its error after a wrong password, so the next answer goes
    // into the same dialog.
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog .modal-error').textContent !== ''", std::chrono::milliseconds(30000)));
    EXPECT_EQ(persisted, 1);
    answer(password);
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }, std::chrono::milliseconds(30000)));
    // The scripted dialogs were never called, so the password did not pass through window.prompt.
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["sites"], Json::array());
    // Giving the right password unlocks the edit without storing a new hash.
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["parentalPasswordHash"], hash);
    EXPECT_EQ(slurp(document()).find(password), std::string::npos);
}

// Writes two pictures to the artifacts directory and checks them by width and file size, not by
// comparing pixels.
TEST_F(WebViewTest, ScreenshotOfThePageWithThreeGroups) {
    writeDocument(kThreeGroups);
    open();
    click(".group-item[data-key='G-WORK']");
    // Waits for the application list, which arrives later than the editor, so that the pictures
    // include it.
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice')"));
    pumpFor(std::chrono::milliseconds(300));

    // The window as the user sees it, and the whole editor.
    const fs::path dir = test::artifactsDirectory();
    const std::pair<WebKitSnapshotRegion, const char*> shots[] = {
        {WEBKIT_SNAPSHOT_REGION_VISIBLE, "settings-page-three-groups.png"},
        {WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, "settings-page-three-groups-full.png"},
    };
    for (const auto& [region, name] : shots) {
        // The surface is the caller's to release, once the file has been written and the width
        // read.
        const test::PageSnapshot shot = test::snapshotOfPage(view->webView(), region);
        ASSERT_TRUE(shot.done);
        ASSERT_NE(shot.surface, nullptr);
        const fs::path out = dir / name;
        EXPECT_EQ(cairo_surface_write_to_png(shot.surface, out.c_str()), CAIRO_STATUS_SUCCESS);
        EXPECT_GT(cairo_image_surface_get_width(shot.surface), 1000);
        cairo_surface_destroy(shot.surface);
        // An evenly coloured picture compresses very well, so the least size is a rough sign that
        // something was drawn.
        EXPECT_GT(fs::file_size(out), 10000u);
    }
}
