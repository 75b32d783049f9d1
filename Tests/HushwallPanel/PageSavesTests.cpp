// Saves of the settings page over a main view's real loop: a save that waits
// on a dialog while the stored group changes, a run of saves while the loop
// charges a timed group, values the fields cannot take, and the snooze texts.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

double epochMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class PageSaves : public PageOnTheHub {
protected:
    void type(const std::string& selector, const std::string& value) {
        const PageJson r = page("(() => { const e = document.querySelector(" + PageJson(selector).dump() +
                                "); if (!e) return false; e.value = " + PageJson(value).dump() +
                                "; e.dispatchEvent(new Event('input', {bubbles: true})); "
                                "e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
        ASSERT_EQ(r, PageJson(true)) << selector;
    }
    void setField(const std::string& name, const std::string& value) { type("#editor [name=\"" + name + "\"]", value); }
    std::string text(const std::string& selector) {
        const PageJson v = page("(document.querySelector(" + PageJson(selector).dump() + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    std::vector<std::string> notices(const std::string& level) {
        const PageJson v = page("[...document.querySelectorAll('.notice." + level + " .notice-text')].map(e => e.textContent)");
        return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    std::string lastNotice(const std::string& level) {
        const auto all = notices(level);
        return all.empty() ? std::string() : all.back();
    }
    int persisted() { return page("window.__mgPageInfo.persisted").get<int>(); }

    // The document written and handed to the page, as another window's save
    // hands it.
    void storeUnderneath(const PageJson& doc) {
        writeDocument(doc);
        page("window.__mgApplyNativeStore(" + PageJson(doc.dump()).dump() + "); true");
    }

    // A parental password hash of "1234" in the page's own form.
    std::pair<std::string, std::string> parentalHash() {
        const PageJson v = awaitInPage(web, R"((async () => {
            const salt = new Uint8Array(16).fill(7);
            const key = await crypto.subtle.importKey('raw', new TextEncoder().encode('1234'), 'PBKDF2', false, ['deriveBits']);
            const bits = new Uint8Array(await crypto.subtle.deriveBits({name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 1000}, key, 256));
            const b64 = (a) => btoa(String.fromCharCode(...a));
            return ['pbkdf2-sha256$1000$' + b64(bits), b64(salt)];
        })())");
        return {v.at(0).get<std::string>(), v.at(1).get<std::string>()};
    }
};

}  // namespace

// The parent removes a site and is asked for the password; meanwhile the
// group changes underneath. The save writes the removal onto the group as
// stored then, and judges it against that group.
TEST_F(PageSaves, ASaveAcrossTheParentalDialogKeepsWhatChangedUnderneath) {
    writeDocument(PageJson::parse(R"({"blockedGroups": []})"));
    open();
    const auto [hash, salt] = parentalHash();
    const PageJson base = {{"id", "P"},
                           {"name", "Kids"},
                           {"mode", "after-minutes"},
                           {"allowedMinutes", 30},
                           {"sites", {"a.example", "b.example"}},
                           {"freezeMode", "parental"},
                           {"frozenAtMs", 1000},
                           {"parentalPasswordHash", hash},
                           {"parentalPasswordSalt", salt}};
    struct Case {
        const char* name;
        PageJson underneath;  // merged into the stored group while the dialog is open
        bool saved;
        PageJson expected;    // merged into the underneath group: what is stored at the end
    };
    const Case cases[] = {
        {"budget lowered", {{"allowedMinutes", 20}}, true, {{"sites", {"b.example"}}}},
        {"site added", {{"sites", {"a.example", "b.example", "c.example"}}}, true, {{"sites", {"b.example", "c.example"}}}},
        {"frozen strictly", {{"freezeMode", "strict"}, {"strictFreezeHours", 24}, {"frozenAtMs", epochMs()}}, false,
         PageJson::object()},
        {"unfrozen", {{"freezeMode", "none"}}, true, {{"sites", {"b.example"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeUnderneath({{"blockedGroups", {base}}});
        click(".group-item[data-key='P']");
        ASSERT_TRUE(pageUntil("document.querySelector('#editor [data-list=sites] .chip-remove')"));
        click("#editor [data-list='sites'] .chip-remove");
        const int before = persisted();
        // A refusal takes the place of the one before: the notices shown now are marked.
        page("document.querySelectorAll('.notice.error').forEach((n) => { n.dataset.seen = '1'; }); true");
        click("#save-group");
        ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=password]')"));

        PageJson changed = base;
        changed.merge_patch(c.underneath);
        storeUnderneath({{"blockedGroups", {changed}}});
        type("#page-dialog [name=password]", "1234");
        click("#page-dialog [name=confirm]");
        ASSERT_TRUE(pumpUntilTrue([&] { return persisted() > before || page("!!document.querySelector('.notice.error:not([data-seen])')") == PageJson(true); }, 20000ms));
        pumpFor(200ms);

        PageJson expected = changed;
        expected.merge_patch(c.expected);
        PageJson stored = storedGroup("P");
        EXPECT_EQ(persisted(), before + (c.saved ? 1 : 0));
        for (const auto& [key, value] : expected.items()) EXPECT_EQ(stored[key], value) << key;
        if (!c.saved) {
            EXPECT_NE(lastNotice("error").find("strictly frozen"), std::string::npos) << lastNotice("error");
        }
        EXPECT_FALSE(page("!!document.getElementById('page-dialog')").get<bool>());
    }
}

// While a timed group's application is in front the loop charges it once a
// tick; the page's saves in between carry the counters it last received.
TEST_F(PageSaves, ARunOfSavesWithATimedProgramInFrontLosesNoChargedTime) {
    writeDocument(PageJson::parse(R"({"blockedGroups": [
        {"id": "T", "name": "Timed", "mode": "timer", "allowedMinutes": 600, "resetIntervalHours": 24,
         "apps": [{"id": "org.example.Chess", "name": "Chess"}]}]})"));
    workspace->addApplication(4242, "org.example.Chess", true, "Chess");
    workspace->setFrontmostProcess(4242);
    open();
    auto charged = [&] {
        const PageJson doc = storedDocument();
        const PageJson* timers = doc.is_object() && doc.contains("usageTimersMs") ? &doc["usageTimersMs"] : nullptr;
        return timers && (*timers).contains("T") ? (*timers)["T"].get<double>() : 0.0;
    };
    ASSERT_TRUE(pumpUntilTrue([&] { return charged() >= 1000; }, 10000ms));
    // Counted from the moment a tick has charged.
    const double first = charged();
    ASSERT_TRUE(pumpUntilTrue([&] { return charged() > first; }, 5000ms));
    const double start = charged();
    const auto startedAt = PageClock::now();

    constexpr int kSaves = 21;
    for (int i = 0; i < kSaves; ++i) {
        const auto at = PageClock::now();
        click(".group-item[data-key='T']");
        setField("name", "Timed " + std::to_string(i));
        const int before = persisted();
        click("#save-group");
        ASSERT_TRUE(pumpUntilTrue([&] { return persisted() == before + 1; }));
        pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(800ms - (PageClock::now() - at)));
    }
    // Counted to the moment a tick has charged again, as from the start: a
    // late tick on a loaded machine then moves both ends alike.
    const double last = charged();
    ASSERT_TRUE(pumpUntilTrue([&] { return charged() > last; }, 5000ms));
    const double end = charged();
    const double elapsedMs = std::chrono::duration<double, std::milli>(PageClock::now() - startedAt).count();
    const double chargedMs = end - start;
    std::cout << "charged " << chargedMs / 1000 << " s of " << elapsedMs / 1000 << " s elapsed over " << kSaves
              << " saves" << std::endl;
    RecordProperty("chargedMs", std::to_string(chargedMs));
    RecordProperty("elapsedMs", std::to_string(elapsedMs));
    EXPECT_EQ(storedGroup("T")["name"], "Timed " + std::to_string(kSaves - 1));
    // Within one tick of the time that passed.
    EXPECT_GE(chargedMs, elapsedMs - 1200) << "charged " << chargedMs << " ms of " << elapsedMs << " ms";
    EXPECT_LE(chargedMs, elapsedMs + 1200) << "charged " << chargedMs << " ms of " << elapsedMs << " ms";
}

// A strict group whose budget and snooze length are 0 (stored values the
// fields would not take typed in): every stricter edit saves, a raise is
// refused, and only what the user types wrong blocks a save.
TEST_F(PageSaves, AZeroBudgetStrictGroupTakesANewSiteAndRefusesARaise) {
    writeDocument({{"blockedGroups",
                    {{{"id", "Z"},
                      {"name", "Zero"},
                      {"mode", "after-minutes"},
                      {"allowedMinutes", 0},
                      {"resetIntervalHours", 24},
                      {"allowSnooze", true},
                      {"snoozeMinutes", 0},
                      {"snoozeCooldownMinutes", -2},
                      {"sites", {"a.example"}},
                      {"freezeMode", "strict"},
                      {"strictFreezeHours", 24},
                      {"frozenAtMs", epochMs()}}}}});
    open();
    click(".group-item[data-key='Z']");
    for (const char* field : {"allowedMinutes", "snoozeMinutes", "snoozeCooldownMinutes"}) {
        EXPECT_EQ(text(std::string("#editor [data-error-for='") + field + "']"), "") << field;
    }

    // A new site is stricter: saved, the zeros kept as they are.
    type("#editor [name=site]", "b.example");
    click("#editor [name=site-add]");
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted() == 1; })) << text("#editor-errors");
    PageJson stored = storedGroup("Z");
    EXPECT_EQ(stored["sites"], PageJson::array({"a.example", "b.example"}));
    EXPECT_EQ(stored["allowedMinutes"], 0);
    EXPECT_EQ(stored["snoozeMinutes"], 0);
    EXPECT_EQ(stored["snoozeCooldownMinutes"], -2);

    struct Edit {
        const char* field;
        const char* value;
        const char* outcome;  // "saved", "refused" (by the freeze) or "wrong" (the field's error)
    };
    const Edit edits[] = {
        {"allowedMinutes", "1", "refused"},
        {"snoozeMinutes", "1", "refused"},
        {"allowedMinutes", "-1", "wrong"},
        {"allowedMinutes", "0", "saved"},  // the stored value typed again
        {"snoozeCooldownMinutes", "0", "saved"},  // below 0 counts as 0: no easier
        {"snoozeActivationDelayMinutes", "5", "saved"},
        {"snoozeConfirmations", "2", "saved"},
        {"resetIntervalHours", "48", "saved"},
        {"strictFreezeHours", "48", "saved"},
    };
    int saves = 1;
    for (const Edit& e : edits) {
        SCOPED_TRACE(std::string(e.field) + " = " + e.value);
        click(".group-item[data-key='Z']");
        const PageJson was = storedGroup("Z");
        // A refusal takes the place of the one before: the notices shown now are marked.
        page("document.querySelectorAll('.notice.error').forEach((n) => { n.dataset.seen = '1'; }); true");
        setField(e.field, e.value);
        click("#save-group");
        const std::string outcome = e.outcome;
        if (outcome == "saved") {
            ASSERT_TRUE(pumpUntilTrue([&] { return persisted() == saves + 1; })) << text("#editor-errors");
            ++saves;
            EXPECT_EQ(storedGroup("Z")[e.field], std::stoll(e.value));
        } else if (outcome == "refused") {
            ASSERT_TRUE(pageUntil("document.querySelector('.notice.error:not([data-seen])')"));
            EXPECT_NE(lastNotice("error").find("strictly frozen"), std::string::npos) << lastNotice("error");
        } else {
            pumpFor(300ms);
            EXPECT_NE(text(std::string("#editor [data-error-for='") + e.field + "']"), "");
            EXPECT_NE(text("#editor-errors").find("nothing was saved"), std::string::npos);
        }
        if (outcome != "saved") {
            EXPECT_EQ(persisted(), saves);
            EXPECT_EQ(storedGroup("Z"), was);
        }
    }
}

// The grant of a snooze says when it starts and how long it lasts; the list
// shows the same start.
TEST_F(PageSaves, TheGrantOfADelayedSnoozeSaysWhenItStartsAndHowLongItLasts) {
    writeDocument(PageJson::parse(R"({"blockedGroups": [
        {"id": "D", "name": "Delayed", "allowSnooze": true, "snoozeMinutes": 30, "snoozeActivationDelayMinutes": 5,
         "sites": ["a.example"]},
        {"id": "N", "name": "Now", "allowSnooze": true, "snoozeMinutes": 30, "sites": ["b.example"]}]})"));
    open();
    struct Case {
        const char* id;
        std::string granted;  // the notice
        std::string listed;   // the list's phase, a pattern: a few seconds may pass until it is read
    };
    const Case cases[] = {
        {"D", "\u201cDelayed\u201d will be snoozed: the snooze starts in 5:00 and lasts 30:00.",
         "Blocking now \u00b7 Snooze starts in (5:00|4:[0-5][0-9])"},
        {"N", "\u201cNow\u201d is snoozed: 30:00 to go.", "Snoozed until \\w{3} \\d\\d:\\d\\d \u00b7 (30:00|29:[0-5][0-9]) left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        click(std::string(".group-item[data-key='") + c.id + "']");
        click("#editor [name=snooze]");
        ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')"));
        click("#page-dialog [name=confirm]");
        ASSERT_TRUE(pageUntil(std::string("document.querySelector(\"#group-list [data-state='") + c.id + "']\").textContent.includes('nooze')"));
        const std::string shown = lastNotice("ok");
        EXPECT_EQ(shown, c.granted);
        const std::string listed = text(std::string("#group-list [data-state='") + c.id + "']");
        EXPECT_TRUE(std::regex_match(listed, std::regex(c.listed))) << listed;
    }
}

// Beside the snooze settings: snoozes read no freeze, and the editor says so
// for the freezes that otherwise need the lock time or the password.
TEST_F(PageSaves, TheEditorSaysSnoozesNeedNoPasswordUnderAStrictOrParentalFreeze) {
    writeDocument(PageJson::parse(R"({"blockedGroups": [
        {"id": "F", "name": "Free", "allowSnooze": true},
        {"id": "O", "name": "Normal", "allowSnooze": true, "freezeMode": "frozen", "frozenAtMs": 1000},
        {"id": "S", "name": "Strict", "allowSnooze": true, "freezeMode": "strict", "frozenAtMs": 1000},
        {"id": "P", "name": "Parental", "allowSnooze": true, "freezeMode": "parental", "frozenAtMs": 1000},
        {"id": "Q", "name": "Parental, no snoozes", "allowSnooze": false, "freezeMode": "parental", "frozenAtMs": 1000}]})"));
    open();
    const std::string note = "#editor .snooze-freeze-note";
    auto noteText = [&] { return text(note); };
    const std::pair<const char*, const char*> rows[] = {
        {"F", ""}, {"O", ""}, {"Q", ""},
        {"S", "Snoozes need no password and are not held back by the strict freeze"},
        {"P", "Snoozes need no password under the parental freeze"},
    };
    for (const auto& [id, starts] : rows) {
        SCOPED_TRACE(id);
        click(std::string(".group-item[data-key='") + id + "']");
        EXPECT_TRUE(noteText().starts_with(starts)) << noteText();
        if (std::string(starts).empty()) {
            EXPECT_FALSE(page("!!document.querySelector('" + note + "')").get<bool>());
        } else {
            // It sits in the snooze section.
            EXPECT_EQ(page("!!document.querySelector('#editor [name=allowSnooze]').closest('section').querySelector('.snooze-freeze-note')"),
                      PageJson(true));
        }
    }
    // It follows the editor's own choices at once.
    click(".group-item[data-key='P']");
    click("#editor [name=allowSnooze]");
    EXPECT_EQ(noteText(), "");
    click(".group-item[data-key='F']");
    setField("freezeMode", "parental");
    EXPECT_TRUE(noteText().starts_with("Snoozes need no password under the parental freeze")) << noteText();
    page("document.querySelector('" + note + "').scrollIntoView({block: 'center'}); true");
    pumpFor(300ms);
    EXPECT_GT(std::filesystem::file_size(screenshot("editor-snooze-note-parental.png")), 10000u);
}

// The settings cannot be saved (here the document leads through a link to
// another user's file, which is refused; a full disk is the same to the
// page): the page says so in one notice while it lasts, the loop keeps
// charging the timed program in front, and once saving works again the
// notice goes and the file has the time charged meanwhile.
TEST_F(PageSaves, ThePageSaysWhileSavingFailsAndTheTimeChargedMeanwhileIsSaved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the document to another user";
    const std::filesystem::path elsewhere = tmp.path() / "synced" / "web-store.json";
    std::filesystem::create_directories(elsewhere.parent_path());
    const PageJson doc = PageJson::parse(R"({"blockedGroups": [
        {"id": "T", "name": "Timed", "mode": "timer", "allowedMinutes": 600, "resetIntervalHours": 24,
         "apps": [{"id": "org.example.Chess", "name": "Chess"}]}]})");
    std::ofstream(elsewhere) << doc.dump();
    ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
    std::filesystem::create_symlink(elsewhere, document());
    workspace->addApplication(4242, "org.example.Chess", true, "Chess");
    workspace->setFrontmostProcess(4242);
    open();
    const auto failingFrom = PageClock::now();
    auto savingNotices = [&] {
        int n = 0;
        for (const std::string& text : notices("error")) n += text.find("Settings cannot be saved") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(pumpUntilTrue([&] { return savingNotices() == 1; }, 10000ms));
    EXPECT_NE(lastNotice("error").find("which belongs to another user"), std::string::npos) << lastNotice("error");
    screenshot("saving-fails.png");
    pumpFor(3000ms);
    EXPECT_EQ(savingNotices(), 1);

    // Saving works again: the document is a file of this user's.
    std::filesystem::remove(document());
    writeDocument(doc);
    const double failedMs = std::chrono::duration<double, std::milli>(PageClock::now() - failingFrom).count();
    auto charged = [&] {
        const PageJson stored = storedDocument();
        return stored.is_object() && stored.contains("usageTimersMs") && stored["usageTimersMs"].contains("T")
                   ? stored["usageTimersMs"]["T"].get<double>()
                   : 0.0;
    };
    ASSERT_TRUE(pumpUntilTrue([&] { return charged() > 0; }, 5000ms));
    // All the time in front while saving failed, within a tick.
    EXPECT_GE(charged(), failedMs - 1200);
    EXPECT_TRUE(pumpUntilTrue([&] { return savingNotices() == 0; }, 5000ms));
    std::ifstream target(elsewhere);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(target)), {}), doc.dump()) << "the refused file was written";
}
