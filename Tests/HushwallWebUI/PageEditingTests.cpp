// The group editor in the real engine, driven through its DOM: saves that
// write back only what changed, lists the import cannot take, time windows
// and number fields read as the import reads them, the list and the editor
// over one model, several windows over one document, and the picker.
#include "SettingsPageTest.hpp"

#include "HushwallCore/ChromeExtensionImport.hpp"
#include "HushwallCore/Schedule.hpp"

namespace {

// The key paths at which two values differ ("" for the values themselves).
void differences(const Json& a, const Json& b, const std::string& path, std::vector<std::string>& out) {
    // Two objects are compared key by key. This pass reports a key missing from b at its own path,
    // without listing what lies below it, and descends into the keys both have. The paths have the
    // form of JSON pointers, and the save test uses its expected ones as such to look values up.
    if (a.is_object() && b.is_object()) {
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key)) out.push_back(path + "/" + key);
            else differences(value, b.at(key), path + "/" + key, out);
        }
        // The pass above visits only the keys of a, so a key that a save added would go unnoticed
        // without this one.
        for (const auto& [key, value] : b.items()) {
            if (!a.contains(key)) out.push_back(path + "/" + key);
        }
        return;
    }
    // Only arrays of equal length are matched index by index. Once an entry is added or removed
    // the positions no longer correspond, so the whole array falls through to the plain comparison
    // and gives one path: a third entry in the first group's apps yields /blockedGroups/0/apps and
    // nothing deeper.
    if (a.is_array() && b.is_array() && a.size() == b.size()) {
        for (size_t i = 0; i < a.size(); ++i) differences(a[i], b[i], path + "/" + std::to_string(i), out);
        return;
    }
    // Scalars, values of different types and arrays of different length end here. Numbers compare
    // by value, so 1 and 1.0 are equal, while 1 and true or false are not.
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
        // The id goes only where the import generated it. Once a save has stored an id for such a
        // group, the import of the saved text keeps it, and /2/id appears as a difference, which
        // the last case of the save test expects.
        if (result.generatedGroupIDs.contains(g.id)) e.erase("id");
        for (Json& target : e["targets"]) {
            // Targets of other kinds keep their ids, so a changed target of those kinds still
            // shows up in the comparison.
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

// Each case makes one edit in a freshly opened page and checks it twice: the stored JSON may
// differ from the input only at the listed paths, and the import of the stored text only in the
// listed fields. The first check catches a page that tidies up odd values or drops keys it does
// not know, the second an edit that means something else to the import.
TEST_F(PageTest, ASaveWritesBackOnlyWhatTheUserChanged) {
    struct Case {
        // Shown in the trace, but also compared below to pick out the case that adds an
        // application, so that text must change in all three places together.
        const char* name;
        // The row's data-key, which is not always the stored id: the second group with the id D is
        // "D (2)", and the group without an id, at index 2, is "unsaved-2".
        const char* row;                   // the group's row
        std::function<void()> edit;        // what the user does in the editor
        std::vector<bool> confirms;        // answers to the freeze's questions
        std::vector<std::string> changed;  // the key paths that change
        // May cover fewer paths than the list of changed ones. The id given to the group without
        // one is expected to appear, but its value is not fixed here, and the added application is
        // compared separately.
        Json values;                       // their new values, by path
        std::vector<std::string> importChanged;  // the imported group's fields that change
    };
    // The decoded form of the first group's timeWindowsText, with U+2028 as its three UTF-8 bytes.
    // It must stay equal to the text in the document above, since the expected value for the
    // removed line is cut from it.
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
             // The picker's choices can arrive after the editor is shown, so the entry has to
             // exist before it is clicked.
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
        // Windows of the previous case are closed and the counter is reset before the new document
        // is written and opened. Otherwise a case would start from the edits of the one before,
        // and waiting for exactly one save would not work.
        closeAll();
        persisted = 0;
        writeDocument(kOddDocument);
        open();
        click(".group-item[data-key='" + std::string(c.row) + "']");
        c.edit();
        // The answers are queued after the edit and before the save, so they serve the questions
        // that the save click raises. Only switching off the frozen group expects one.
        dialogs->confirms.assign(c.confirms.begin(), c.confirms.end());
        click("#save-group");
        ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; })) << page("document.getElementById('editor-errors').textContent");
        const std::string saved = slurp(document());
        // Text that does not parse becomes null, which the comparison reports as a single
        // difference at the root path.
        const Json output = json::parse(saved).value_or(Json());

        // Key by key, the saved document is the one read, but for the change.
        std::vector<std::string> changed = differences(input, output);
        std::vector<std::string> expected = c.changed;
        // The order of the paths depends on how the objects are walked, so both lists are sorted
        // and the cases may name their paths in any order.
        std::sort(changed.begin(), changed.end());
        std::sort(expected.begin(), expected.end());
        // The longer array counts as one changed path, which does not tell whether the old entries
        // survived. Comparing the full array does: the padded id, the blank name, the nested extra
        // key and the entry without an id must all still be there, in order.
        if (std::string(c.name) == "adding an application") {
            // Both entries as they were, every key of them kept, then the new one.
            Json apps = input["blockedGroups"][0]["apps"];
            apps.push_back({{"id", "org.example.Chess"}, {"name", "Chess"}});
            EXPECT_EQ(output["blockedGroups"][0]["apps"], apps);
        }
        EXPECT_EQ(changed, expected);
        for (const auto& [path, value] : c.values.items()) EXPECT_EQ(output[Json::json_pointer(path)], value) << path;
        // With two groups sharing the id D, a save that looked the group up by id could hit the
        // first one. The position has to decide.
        if (std::string(c.row) == "D (2)") EXPECT_EQ(output["blockedGroups"][0]["name"], "First D");

        // The import reads both alike, but for the changed field.
        std::vector<std::string> imported = differences(importedForComparison(kOddDocument), importedForComparison(saved));
        std::vector<std::string> importExpected = c.importChanged;
        if (std::string(c.name) == "adding an application") {
            // For the added application, paths at or below the targets are taken out and the
            // expected list is emptied. The size check covers them instead, with exactly one
            // target more than before, and a difference in another field still fails the
            // comparison.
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
    // The entry that is plain text still gets a chip, marked as unreadable, so the user sees both
    // stored entries in their stored order.
    EXPECT_EQ(page("[...document.querySelectorAll('#editor [data-list=apps] .chip-item')].map(c => c.classList.contains('unreadable'))"),
              Json::array({true, false}));
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"org.example.Chess\"]')"));
    click(".app-choice[data-app-id='org.example.Chess']");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json g = storedDocument()["blockedGroups"][0];
    // Changing the list moves the text "x" out of apps into a key of its own, so nothing is lost
    // and the import can read the rest. The Mail entry keeps its icon and is given no made-up
    // name.
    EXPECT_EQ(g["apps"], Json::parse(R"([{"id":"org.example.Mail","icon":"i"},{"id":"org.example.Chess","name":"Chess"}])"));
    EXPECT_EQ(g["unreadableApps"], Json::array({"x"}));
    std::optional<ChromeExtensionImportResult> imported = store->importedGroups();
    ASSERT_TRUE(imported && imported->groups.size() == 1);
    // Before the save the import skipped the entire list because of "x". Now it takes both Mail
    // and Chess.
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
    // LF, CRLF, CR, vertical tab, form feed, and in UTF-8 U+0085, U+2028 and U+2029. CRLF has to
    // count as one break.
    const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::string windowText;
    // The 19 lines are joined by 18 breaks taken in turn, so each of the eight kinds occurs at
    // least twice. There is none after the last line.
    for (size_t i = 0; i < lines.size(); ++i) windowText += lines[i] + (i + 1 < lines.size() ? breaks[i % breaks.size()] : "");
    writeDocument(Json({{"blockedGroups", {{{"id", "W"}, {"name", "Windows"}, {"timeWindowsText", windowText}}}}}).dump());
    open();
    click(".group-item[data-key='W']");

    // Row by row: a window where the import reads one, else the line as written, marked.
    Json rows = page(R"([...document.querySelectorAll('#editor .window-row')].map(r => r.classList.contains('unreadable')
        ? {raw: r.querySelector('.window-raw').textContent, marked: !!r.querySelector('.badge.warn'), removable: !!r.querySelector('button')}
        : {start: r.querySelector('[name^=window-start]').value, end: r.querySelector('[name^=window-end]').value}))");
    // Every line needs its row, even the one of three spaces, because the loop below pairs rows
    // and lines by index. A mismatch stops the test before it reads past the end.
    ASSERT_EQ(rows.size(), lines.size()) << rows;
    // Time fields hold their value as two-digit hours and minutes, so a line written 0900-1700
    // must appear as 09:00 and 17:00.
    auto hhmm = [](const TimeOfDay& t) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(t.hour), static_cast<int>(t.minute));
        return std::string(buf);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i) + ": " + lines[i]);
        // The import's own parser decides what each row has to be. The table states no verdicts,
        // so the page is held to the parser even if the parser's rules change.
        std::optional<TimeWindow> w = ScheduleParser::parseWindow(lines[i]);
        if (w) {
            EXPECT_EQ(rows[i], Json({{"start", hhmm(w->start)}, {"end", hhmm(w->end)}}));
        } else {
            // The refused line must come back exactly as written, surrounding spaces included, and
            // offer a button to remove it.
            EXPECT_EQ(rows[i], Json({{"raw", lines[i]}, {"marked", true}, {"removable", true}}));
        }
    }
    // Cut into lines as the import cuts them: the same windows, in order.
    std::vector<TimeWindow> perLine;
    for (const std::string& line : lines) {
        if (auto w = ScheduleParser::parseWindow(line)) perLine.push_back(*w);
    }
    EXPECT_EQ(ScheduleParser::parseWindows(windowText), perLine);
    // A fixed count keeps the comparisons above from passing emptily: if the parser refused
    // everything and the page agreed, they would all still hold. A change to the parser or to the
    // lines may need a new number here.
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
        // The lower limit depends on the field: 0 is accepted for allowedMinutes and the snooze
        // fields, but refused for resetIntervalHours and strictFreezeHours, which start at 1.
        bool accepted;
    };
    // The order matters. All cases run in one window, and a refused value stays in its field and
    // blocks the save, so the last case of each field must be an accepted one. If the cases for
    // strictFreezeHours stood first and ended with "0", the next field's accepted value could not
    // be saved.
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
        // The message and aria-invalid are read before the save click, so the field has to react
        // to the input itself and not only to the attempt to save.
        const std::string error = text("#editor [data-error-for='" + std::string(c.field) + "']");
        const Json invalid = page("document.querySelector('#editor [name=" + std::string(c.field) + "]').getAttribute('aria-invalid')");
        click("#save-group");
        // That nothing is saved can only be seen by giving a wrong save time to arrive. The
        // accepted cases additionally wait for their save below.
        pumpFor(300ms);
        if (c.accepted) {
            EXPECT_EQ(error, "");
            // The attribute has to be absent; a value of "false" would fail here.
            EXPECT_TRUE(invalid.is_null());
            // The counter is not reset between cases, so it is compared with the number of
            // accepted saves so far.
            ASSERT_TRUE(pumpUntilTrue([&] { return persisted == saves + 1; }));
            ++saves;
            // The comparison is with a number, so a value stored as the text "0" would fail.
            EXPECT_EQ(storedDocument()["blockedGroups"][0][c.field], std::stoll(c.value));
            // Selects the group again so that the next case finds its fields in the editor.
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
    // The count still holds the saves of the loop above, and the wait below is for exactly one.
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

// The switch in the list saves at once and by itself, while the editor's fields wait for their own
// save. The test checks that neither overwrites the other.
TEST_F(PageTest, TheListSwitchAndTheEditorShareOneModel) {
    writeDocument(R"({"blockedGroups":[{"id":"A","name":"Alpha","sites":["a.example"]},{"id":"B","name":"Beta"}]})");
    open();
    click(".group-item[data-key='A']");
    setField("name", "Alpha renamed");
    // Off in the list while the editor is open: the editor shows it off and
    // keeps the unsaved name; the save writes both.
    click(".group-item[data-key='A'] input[type=checkbox]");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    // The stored group had no enabled key, and one click on its switch gives false, so a group
    // without the key counts as switched on.
    EXPECT_EQ(storedDocument()["blockedGroups"][0]["enabled"], false);
    // The switch must store only its own change. Taking the unsaved name along would save an edit
    // the user has not confirmed.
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
    // The returned numbers tell the windows apart in the helpers below. The counter is shared, so
    // the second save is awaited as 2 although it is the first one made in window two.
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
    // The pushed document updates the list but must not replace what is being typed. The user gets
    // exactly one warning instead.
    EXPECT_EQ(on(two, "document.querySelector('#editor [name=name]').value"), "Existing, edited in two");
    std::vector<std::string> warned = notices("warn", two);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("changed in another window"), std::string::npos) << warned[0];

    click("#save-group", two);
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 2; }));
    Json groups = storedDocument()["blockedGroups"];
    // Window two loaded its document before the new group existed. Writing that old copy back
    // would drop "Added in one", so its edit has to go into the document that was pushed to it.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["name"], "Existing, edited in two");
    EXPECT_EQ(groups[1]["name"], "Added in one");
    // And back: window one shows window two's save, without a warning (no unsaved edits there).
    ASSERT_TRUE(pageUntil("document.querySelector(\".group-item[data-key='X'] .group-name\").textContent === 'Existing, edited in two'", 15000ms, one));
    EXPECT_TRUE(notices("warn", one).empty());
}

// The picker marks what is never blocked, with the reason, and a group of
// such applications only says it blocks nothing. A fresh inventory from the
// native side reaches the open picker, its search kept, and the list.
TEST_F(PageTest, ThePickerMarksWhatIsNeverBlockedAndFollowsAFreshInventory) {
    // Set before the page opens. The last entry carries a neverBlocked value the page has no text
    // for, and the picker is expected to show it without a mark.
    inventory = R"([{"id":"org.example.Chess","name":"Chess","icon":""},
        {"id":"org.hushwall.HushwallPanel","name":"Hushwall","icon":"","neverBlocked":"self"},
        {"id":"chromium","name":"Chromium","icon":"","neverBlocked":"browser"},
        {"id":"chrome-mail-Default","name":"Mail","icon":"","neverBlocked":"webApp"},
        {"id":"org.example.Odd","name":"Odd","icon":"","neverBlocked":"sometimes"}])";
    // N holds only applications that are never blocked. M adds a site to such an application and
    // therefore still blocks something, and T shows that a time budget does not hide the message.
    writeDocument(R"({"blockedGroups":[
        {"id":"N","name":"Browsers only","groupType":"app","apps":[{"id":"chromium","name":"Chromium"},{"id":"org.hushwall.HushwallPanel","name":"Hushwall"}]},
        {"id":"G","name":"Games","groupType":"app","apps":[{"id":"org.example.Chess","name":"Chess"}]},
        {"id":"M","name":"Mixed","groupType":"app","apps":[{"id":"chromium","name":"Chromium"}],"sites":["example.com"]},
        {"id":"T","name":"Timed web app","groupType":"app","mode":"after-minutes","allowedMinutes":20,"apps":[{"id":"chrome-mail-Default","name":"Mail"}]}]})");
    open();
    auto line = [&](const char* key) { return text(std::string("[data-state='") + key + "']"); };
    const std::string nothing = "Blocks nothing: its applications are never blocked";
    // The state depends on the inventory, which may arrive after the list is drawn, hence the
    // wait. Dumping the text as JSON makes it a quoted string that can stand in the script.
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='N']\").textContent === " + Json(nothing).dump()));
    EXPECT_EQ(line("T"), nothing);
    EXPECT_EQ(line("G"), "Blocking now");
    EXPECT_EQ(line("M"), "Blocking now");

    click(".group-item[data-key='G']");
    EXPECT_EQ(text("#editor-state"), "Blocking now");
    ASSERT_TRUE(pageUntil("document.querySelector('.app-choice[data-app-id=\"chromium\"]')"));
    // Maps each offered application to its reason, with an empty text where there is none. Chess
    // is missing from the expected map because the open group already contains it.
    const Json marks = page("Object.fromEntries([...document.querySelectorAll('.app-choice')].map((b) => "
                            "[b.dataset.appId, (b.querySelector('.app-never') || {}).textContent || '']))");
    EXPECT_EQ(marks, Json({{"org.hushwall.HushwallPanel", "Never blocked: this is Hushwall itself."},
                           {"chromium", "Never blocked: a web browser. Block its web domains instead."},
                           {"chrome-mail-Default", "Never blocked: a web app that runs in a browser. Block its web domain instead."},
                           {"org.example.Odd", ""}}));
    // Added all the same, its chip says so.
    click(".app-choice[data-app-id='chromium']");
    EXPECT_EQ(text("#editor [data-list='apps'] [data-app-id='chromium'] .never-badge"), "never blocked");
    // Only Chromium's chip carries the badge; the one for Chess, in the same list, must not.
    EXPECT_EQ(page("document.querySelectorAll('#editor [data-list=\"apps\"] .never-badge').length"), 1);
    // The comma expression makes the script yield true instead of the undefined that
    // scrollIntoView returns.
    page("(document.querySelector('#editor .app-picker').scrollIntoView({block: 'center'}), true)");
    EXPECT_GT(fs::file_size(screenshot("picker-never-blocked.png")), 10000u);

    // Go installed, Hushwall's entry and the web app removed, while the
    // picker is open with a search typed.
    type("#editor [name='app-search']", "go");
    EXPECT_EQ(text("#app-results"), "No matching applications.");
    // The new inventory replaces the old one and is not merged into it. The search "go" still
    // applies, ignoring case, so of the new entries only Go is offered.
    page("(window.__mgApplyInventory([{id: 'org.example.Chess', name: 'Chess', icon: ''}, "
         "{id: 'chromium', name: 'Chromium', icon: '', neverBlocked: 'browser'}, {id: 'org.example.Go', name: 'Go', icon: ''}]), true)");
    EXPECT_EQ(page("[...document.querySelectorAll('.app-choice')].map((b) => b.dataset.appId)"), Json::array({"org.example.Go"}));
    EXPECT_EQ(page("document.querySelector(\"#editor [name='app-search']\").value"), "go");
    // Hushwall's entry is gone and with it the mark, so N now contains an application that counts
    // as blockable, although Chromium is still marked. In the same way T gets its message back,
    // with the full budget of 20 minutes.
    EXPECT_EQ(line("N"), "Blocking now");
    EXPECT_EQ(line("T"), "20 min left");
    // Chromium was added to the open group but not saved. Its chip and badge must survive the
    // update.
    EXPECT_EQ(page("document.querySelectorAll('#editor [data-list=\"apps\"] .never-badge').length"), 1);
}
