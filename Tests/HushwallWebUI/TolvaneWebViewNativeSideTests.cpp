// The real page and the native side: the refresh every second, the window
// control problem shown while it lasts, the page's actions and dialogs, the
// window's activation, and an idle page left alone.
#include "TolvaneWebViewTesting.hpp"

using namespace hushwall;
using json::Json;
using SteadyClock = std::chrono::steady_clock;
using test::pumpFor;
using test::pumpUntilTrue;
using test::kThreeGroups;
using test::WebViewTest;

// Everything here changes after the page is open, so what it shows must have come with a refresh
// and not with the document it loaded.
TEST_F(WebViewTest, RefreshDeliversUsageAndRuleLogEverySecond) {
    writeDocument(R"({"blockedGroups":[{"id":"G","name":"Games","mode":"timer","allowedMinutes":10}],"usageTimersMs":{"G":60000}})");
    open();
    // The second entry is the newer one, which matters for the order checked below.
    ruleLog = R"([{"id":"1","timestamp":"2026-12-16T10:00:00Z","level":"log","group":"Games","message":"first <b>line</b>"},)"
              R"({"id":"2","timestamp":"2026-12-16T10:00:01Z","level":"error","group":"system","message":"second"}])";
    store->writeUsage({{"G", 240000}}, {});
    ASSERT_TRUE(pageUntil("document.querySelector('.group-state').textContent === '6 min left'", std::chrono::milliseconds(4000)));
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#rule-log li').length === 2", std::chrono::milliseconds(4000)));
    // The first item of the list is the later entry: the log is shown newest first.
    EXPECT_EQ(page("document.querySelector('#rule-log li .log-message').textContent"), "second");
    // The tags in the first message must stay letters; a real b element would mean that it was
    // parsed as HTML.
    EXPECT_EQ(page("document.querySelectorAll('#rule-log b').length"), 0);
    // Drained: the next refreshes add nothing.
    pumpFor(std::chrono::milliseconds(2200));
    // The wait covers at least two refreshes, so entries delivered again would have made the list
    // longer than two.
    EXPECT_EQ(page("document.querySelectorAll('#rule-log li').length"), 2);
    EXPECT_EQ(page("document.getElementById('chip-permission').textContent"), "Permission needed");
    EXPECT_EQ(page("document.getElementById('hub-address').textContent"), "ws://127.0.0.1:8787");
}

// Leads the state through one problem, another problem and none, waiting after each change until a
// refresh has brought it to the page.
TEST_F(WebViewTest, WhatKeepsWindowControlFromWorkingIsShownUntilItIsGone) {
    const std::string problem = "The desktop's compositor (sway) has gone, so no program is seen in front. "
                                "Log out and in again.";
    // Set before open(), so the very first state the page receives already names the problem.
    permissionState = Json({{"appBlockingGranted", false}, {"windowProblem", problem}}).dump();
    open();
    // Returns the texts of the notices as an array, so one comparison checks both how many there
    // are and what they say.
    const std::string notices =
        "[...document.querySelectorAll('#notices .notice-text')].map((n) => n.textContent)";
    // With a windowProblem given, the chip reads differently from the "Permission needed" it shows
    // when blocking is merely not granted.
    ASSERT_TRUE(pageUntil("document.getElementById('chip-permission').textContent === 'No window control'"));
    EXPECT_EQ(page("document.getElementById('permission-text').textContent"), Json(problem));
    EXPECT_EQ(page(notices), Json::array({problem}));
    // Leaves the page a moment to paint before its picture is taken.
    pumpFor(std::chrono::milliseconds(300));
    const test::PageSnapshot shot = test::snapshotOfPage(view->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE);
    ASSERT_TRUE(shot.done);
    ASSERT_NE(shot.surface, nullptr);
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (test::artifactsDirectory() / "page-window-problem.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot.surface);
    // Pushed again: still one notice. Another problem replaces it.
    permissionState = Json({{"appBlockingGranted", false}, {"windowProblem", "Enable the extension."}}).dump();
    ASSERT_TRUE(pageUntil("document.getElementById('permission-text').textContent === 'Enable the extension.'"));
    // One element: the new text has taken the place of the old notice instead of joining it.
    EXPECT_EQ(page(notices), Json::array({"Enable the extension."}));
    // Gone: the notice goes and the chip says blocking is ready.
    permissionState = R"({"appBlockingGranted":true})";
    ASSERT_TRUE(pageUntil("document.getElementById('chip-permission').textContent === 'Blocking ready'"));
    EXPECT_EQ(page(notices), Json::array());
}

// Opens real GTK dialogs from page script, answers them from a timer, and checks both what the
// dialog looked like and what the script got back.
TEST_F(WebViewTest, DialogsAnswerAsThePageExpects) {
    writeDocument(R"({"blockedGroups":[]})");
    TolvaneWebView::Options options;
    // Takes the place of the scripted dialogs that the other tests queue answers in, so that
    // windows really open.
    options.dialogs = std::make_shared<GtkPageDialogs>();
    open(options);

    // Answers the next dialog from inside its modal loop.
    struct Answer {
        // response and text say how to answer; the members after them are filled in from the
        // dialog found. Without a text the field is left as it was. The object must outlive the
        // page() call, as the timer holds a plain pointer to it.
        Answer(int r, std::optional<std::string> t) : response(r), text(std::move(t)) {}
        int response;
        std::optional<std::string> text;
        std::vector<std::string> buttons;
        std::string fieldText, title;
        int fieldWidth = 0, fieldHeight = 0;
        bool seen = false;
    };
    // Has to be called before the script that opens the dialog, because page() does not return
    // until it is closed. The timer then fires inside the dialog's own loop. The inner lambda
    // captures nothing, as a C callback must, and gets the Answer as its data.
    auto answerNext = [](Answer* a) {
        g_timeout_add(100, [](gpointer data) -> gboolean {
            auto* a = static_cast<Answer*>(data);
            // GTK hands over the list but not the windows in it, so g_list_free is enough.
            GList* tops = gtk_window_list_toplevels();
            GtkDialog* dialog = nullptr;
            for (GList* l = tops; l; l = l->next) {
                if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_DIALOG(l->data);
            }
            g_list_free(tops);
            // No dialog is up yet: the timer stays and looks again 100 ms later.
            if (!dialog) return G_SOURCE_CONTINUE;
            // A window without a title gives null, which must not be assigned to a std::string.
            a->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
            // Finds the row of buttons as the parent of the OK button, which means that a dialog
            // answered here must have a button for that response.
            GtkWidget* box = gtk_widget_get_parent(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK));
            GList* buttons = gtk_container_get_children(GTK_CONTAINER(box));
            for (GList* b = buttons; b; b = b->next) a->buttons.push_back(gtk_button_get_label(GTK_BUTTON(b->data)));
            g_list_free(buttons);
            GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
            GList* parts = gtk_container_get_children(GTK_CONTAINER(area));
            for (GList* p = parts; p; p = p->next) {
                // The area also holds the labels of the message. Dialogs without a field pass
                // through the loop and leave fieldText empty and the sizes 0.
                if (!GTK_IS_ENTRY(p->data)) continue;
                a->fieldText = gtk_entry_get_text(GTK_ENTRY(p->data));
                // Reads the size that was asked for, not the one the layout gave, so the numbers
                // do not depend on theme or font.
                gtk_widget_get_size_request(GTK_WIDGET(p->data), &a->fieldWidth, &a->fieldHeight);
                if (a->text) gtk_entry_set_text(GTK_ENTRY(p->data), a->text->c_str());
            }
            g_list_free(parts);
            a->seen = true;
            // Ends the dialog's loop and lets the page's script go on. Removing the timer keeps it
            // from answering a later dialog with an old Answer.
            gtk_dialog_response(dialog, a->response);
            return G_SOURCE_REMOVE;
        }, a);
    };
    using Buttons = std::vector<std::string>;

    Answer typed{GTK_RESPONSE_OK, std::string("typed")};
    answerNext(&typed);
    EXPECT_EQ(page("window.prompt('Your name?', 'default')"), "typed");
    EXPECT_TRUE(typed.seen);
    EXPECT_EQ(typed.buttons, (Buttons{"OK", "Cancel"}));
    EXPECT_EQ(typed.fieldText, "default");
    EXPECT_EQ(typed.fieldWidth, 260);
    EXPECT_EQ(typed.fieldHeight, 24);

    // An empty text confirmed with OK must come back as "", which a script can tell from the null
    // of a cancelled prompt.
    Answer emptied{GTK_RESPONSE_OK, std::string("")};
    answerNext(&emptied);
    EXPECT_EQ(page("window.prompt('Your name?')"), "");
    EXPECT_EQ(emptied.fieldText, "");

    // The text is typed into the field all the same, but Cancel discards it. The comparison with
    // null is made in the page, so the result comes back as a plain boolean.
    Answer cancelled{GTK_RESPONSE_CANCEL, std::string("ignored")};
    answerNext(&cancelled);
    EXPECT_EQ(page("window.prompt('Your name?', 'x') === null"), true);

    Answer yes{GTK_RESPONSE_OK, std::nullopt};
    answerNext(&yes);
    EXPECT_EQ(page("window.confirm('Sure?')"), true);
    EXPECT_EQ(yes.buttons, (Buttons{"OK", "Cancel"}));
    // Each kind has a title in its frame.
    for (const Answer* a : {&typed, &yes}) EXPECT_EQ(a->title, "Hushwall");
    Answer no{GTK_RESPONSE_CANCEL, std::nullopt};
    answerNext(&no);
    EXPECT_EQ(page("window.confirm('Sure?')"), false);
    // GTK gives this response when the window is closed by its frame, and it counts as "Cancel".
    Answer closed{GTK_RESPONSE_DELETE_EVENT, std::nullopt};
    answerNext(&closed);
    EXPECT_EQ(page("window.confirm('Sure?')"), false);

    Answer ok{GTK_RESPONSE_OK, std::nullopt};
    answerNext(&ok);
    // alert returns nothing, so the script ends with a value of its own, which also shows that it
    // goes on after the dialog closes.
    EXPECT_EQ(page("window.alert('Done'); 'after'"), "after");
    EXPECT_EQ(ok.buttons, (Buttons{"OK"}));
    EXPECT_EQ(ok.title, "Hushwall");
}

// Presses the page's controls one after another and compares the action texts that the native side
// recorded.
TEST_F(WebViewTest, PageActionsReachTheNativeSide) {
    writeDocument(kThreeGroups);
    open();
    // Finds the first action with the given beginning, or end() if there is none. It searches anew
    // at every use because the iterator would not survive actions growing.
    auto seen = [&](const std::string& prefix) {
        return std::find_if(actions.begin(), actions.end(), [&](const std::string& a) { return a.starts_with(prefix); });
    };
    // The page announces its groups when it has read them.
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("announce ") != actions.end(); }));
    // (WebKit does not keep a message's key order; the texts arrive sorted.)
    EXPECT_EQ(*seen("announce "),
              R"(announce {"groups":[{"frozen":true,"id":"G-WORK","name":"Deep work","type":"app"},)"
              R"({"frozen":true,"id":"G-SOCIAL","name":"Social media","type":"reddit"},)"
              R"({"frozen":false,"id":"G-EVENING","name":"Evening games","type":"custom"}]})");

    // The connection server switch: saved in the document, and the hub told.
    click(".tab[data-tab='connection']");
    click("#server-enabled");
    // The switch saves by itself; no save button is pressed.
    ASSERT_TRUE(pumpUntilTrue([&] { return persisted == 1; }));
    Json doc = storedDocument();
    // Only serverEnabled has changed: the theme beside it and the page's own data in the next
    // check are written back as they were.
    EXPECT_EQ(doc["globalSettings"], Json::parse(R"({"connection":{"serverEnabled":false},"theme":"kept"})"));
    EXPECT_EQ(doc["pageOnly"], Json::parse(R"({"keep":[1,2,3]})"));
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("stop") != actions.end(); }));

    // Linking a group with a connected browser (the linked one is not
    // offered), unlinking a cluster once the user confirms.
    ASSERT_TRUE(pageUntil("!document.getElementById('link-button').disabled"));
    // "Social media" is missing because cluster C1 already links it, the same cluster that is
    // taken apart below.
    EXPECT_EQ(page("[...document.querySelectorAll('#link-group option')].map(o => o.value)"),
              Json::array({"G-WORK", "G-EVENING"}));
    // Setting a value from script raises no change event, so the link button has to read the
    // choice when it is pressed.
    page("document.getElementById('link-group').value = 'G-EVENING'");
    click("#link-button");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("connect ") != actions.end(); }));
    EXPECT_EQ(*seen("connect "), R"(connect {"groupName":"Evening games","groupType":"custom","toProgram":"chrome"})");
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters .button')"));
    click("#clusters .button");
    // No answer is queued for the question yet, so this click must lead to no disconnect.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(seen("disconnect "), actions.end());
    // Queues the consent for the next click, which then sends the action with the cluster's id.
    dialogs->confirms.push_back(true);
    click("#clusters .button");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("disconnect ") != actions.end(); }));
    EXPECT_EQ(*seen("disconnect "), R"(disconnect {"clusterId":"C1","groupName":"Social media"})");

    // A custom rule: saved first, then run; a snooze press.
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='G-EVENING']");
    setField("blockingRulesText", "(rules, helpers) => { helpers.log('hi'); }");
    // One press does both steps. When the run has been recorded, the document already holds the
    // same rule text, as the check after next shows.
    click("#editor [name='run']");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("run ") != actions.end(); }));
    EXPECT_EQ(*seen("run "), "run G-EVENING (rules, helpers) => { helpers.log('hi'); }");
    EXPECT_EQ(storedDocument()["blockedGroups"][2]["blockingRulesText"], "(rules, helpers) => { helpers.log('hi'); }");
    click("#editor [name='snooze']");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("snooze ") != actions.end(); }));
    EXPECT_EQ(*seen("snooze "), "snooze G-EVENING");

    click(".tab[data-tab='activity']");
    click("#dismiss-panels");
    click("#open-permission");
    ASSERT_TRUE(pumpUntilTrue([&] { return seen("open settings") != actions.end(); }));
    // Dismissing was pressed before opening the settings, so once the later action has arrived the
    // earlier one can be looked up without a wait.
    EXPECT_NE(seen("dismiss []"), actions.end());
    EXPECT_EQ(page("window.__mgPageInfo.missingTexts"), Json::array());
}

// Follows one flag through its turns: cleared after opening, untouched when the window loses
// focus, set when it gets focus back, and cleared again by a refresh.
TEST_F(WebViewTest, ActivatingTheWindowAsksThePageToPromptAgain) {
    writeDocument(R"({"blockedGroups":[]})");
    open();
    // The flag has to be down at the start, or seeing it up later would prove nothing.
    auto& coordinator = view->coordinator();
    ASSERT_TRUE(pumpUntilTrue([&] { return !coordinator.promptPermissionOnOpenPending(); }));
    // The permission notice the page showed for the missing permission.
    EXPECT_TRUE(pageUntil("document.querySelector('.notice.warn .notice-text')"));

    // A second window takes the focus away, since the first can only become active again after it
    // has stopped being so.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(pumpUntilTrue([&] { return !gtk_window_is_active(GTK_WINDOW(window)); }));
    // Losing the focus must not ask for the prompt; regaining it does.
    EXPECT_FALSE(coordinator.promptPermissionOnOpenPending());
    gtk_window_present(GTK_WINDOW(window));
    // The flag stays up until a refresh uses it, so it is polled for. The longer limit leaves the
    // desktop time to hand the focus back.
    ASSERT_TRUE(pumpUntilTrue([&] { return coordinator.promptPermissionOnOpenPending(); }, std::chrono::milliseconds(5000)));
    // The next refresh asks the page, which runs its prompt again.
    EXPECT_TRUE(pumpUntilTrue([&] { return !coordinator.promptPermissionOnOpenPending(); }));
    gtk_widget_destroy(other);
}

// Counts two things while nothing changes: pushes from the native side and changes in the page's
// tree. Then it makes one change and checks how far it reaches.
TEST_F(WebViewTest, AnIdlePageIsLeftAloneAndAChangeTouchesOnlyItsText) {
    // Fifty groups, every other one timed with some time used.
    Json groups = Json::array();
    // Group i has used i minutes of its 60 if i is even: G2 begins with 58 left and G4 with 56.
    // The odd groups have no usage entry.
    Json usage = Json::object();
    for (int i = 0; i < 50; ++i) {
        const std::string id = "G" + std::to_string(i);
        groups.push_back({{"id", id}, {"name", "Group " + std::to_string(i)}, {"groupType", i % 2 ? "site" : "app"},
                          {"mode", i % 2 ? "instant" : "timer"}, {"allowedMinutes", 60}, {"sites", {"s.example"}}});
        if (i % 2 == 0) usage[id] = i * 60000;
    }
    writeDocument(Json({{"blockedGroups", groups}, {"usageTimersMs", usage}}).dump());
    open();
    // Warm-up: the first refreshes have brought every state.
    ASSERT_TRUE(pageUntil("document.getElementById('chip-permission').textContent === 'Permission needed' && "
                          "document.getElementById('hub-address').textContent !== '' && "
                          "document.querySelector('#clusters li')"));
    // Leaves time for another refresh, so that late first pushes are over before counting starts.
    pumpFor(std::chrono::milliseconds(1500));

    // Every change to the document from now on, and every push the native
    // side makes; the page's own functions kept for the test's pushes.
    ASSERT_EQ(page(R"((() => {
        window.__seen = { mutations: [], calls: 0 };
        new MutationObserver((records) => { for (const r of records) window.__seen.mutations.push(r); })
            .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        window.__own = {};
        for (const name of ['__mgApplyNativeUsage', '__mgApplyNativeRuleLog', '__mgSystemPanelEvent', '__mgPermissionState',
                            '__mgConnectionState', '__mgClustersState', '__mgGroupRejected']) {
            const own = window[name];
            window.__own[name] = own;
            window[name] = function () { window.__seen.calls += 1; return own.apply(this, arguments); };
        }
        return true;
    })())"),
              Json(true));

    // Seconds of refreshes, and the same states pushed again and again: no
    // push reaches the page and nothing in it changes.
    const std::string usageText = Json({{"usageTimersMs", usage}, {"usageResetAtMs", Json::object()}}).dump();
    // Calls the functions kept in __own, which go past the counting wrappers, so the test's own
    // pushes are not counted. The values have to equal the states the page already has; any
    // difference would be a real change and alter the page.
    const std::string same =
        "(() => { const o = window.__own;"
        " o.__mgApplyNativeUsage(" + usageText + ");"
        " o.__mgPermissionState({appBlockingGranted: false});"
        " o.__mgConnectionState({running: true, state: 'running', address: 'ws://127.0.0.1:8787',"
        " peers: [{program: 'chrome', connected: true}], error: ''});"
        " o.__mgClustersState([{id: 'C1', groupName: 'Social media', groupType: 'reddit', allOnline: true, members: ["
        "{program: 'chrome', groupName: 'Social media', groupId: 'x', online: true},"
        "{program: 'macapp', groupName: 'Social media', groupId: 'G-SOCIAL', online: true}]}]);"
        " o.__mgApplyNativeRuleLog([]); o.__mgSystemPanelEvent([]);"
        " return true; })()";
    // Long enough for several refreshes. The steady clock keeps the length the same even if the
    // system time is set meanwhile.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(3500);
    int rounds = 0;
    while (SteadyClock::now() < until) {
        ASSERT_EQ(page(same), Json(true));
        pumpFor(std::chrono::milliseconds(50));
        ++rounds;
    }
    // A slow machine might manage few rounds; this makes sure that the states were repeated often
    // enough for the zeros below to mean something.
    EXPECT_GT(rounds, 10);
    // The native side held back its unchanged states by itself.
    EXPECT_EQ(page("window.__seen.calls"), 0);
    // An observer also reports a text replaced by an equal one, so the page must compare before it
    // writes, not just write the same again.
    EXPECT_EQ(page("window.__seen.mutations.length"), 0);

    // A group's usage changes: one push, and only that group's text changes.
    store->writeUsage({{"G4", 45 * 60000}}, {});
    // 60 minutes less the 45 now used leaves 15, where 56 stood before.
    ASSERT_TRUE(pageUntil("document.querySelector('[data-state=\"G4\"]').textContent === '15 min left'",
                          std::chrono::milliseconds(4000)));
    // Waits through another refresh, so that the same usage pushed twice would make the count 2.
    pumpFor(std::chrono::milliseconds(1200));
    EXPECT_EQ(page("window.__seen.calls"), 1);
    // A change inside a text node names that node as its target, so its parent element is looked
    // at instead. The length is checked too, because every() is true for an empty list.
    EXPECT_EQ(page(R"((() => {
        const m = window.__seen.mutations;
        const inside = (r) => { const n = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
                                return n && n.matches('[data-state="G4"]'); };
        return m.length > 0 && m.every(inside);
    })())"),
              true);
    // G2 was not named in the new usage and keeps its own 2 minutes.
    EXPECT_EQ(page("document.querySelector('[data-state=\"G2\"]').textContent"), "58 min left");

    // The page loaded anew gets every state again.
    webkit_web_view_reload(view->webView());
    // The old page already met the other conditions. The missing __seen, which goes away with the
    // old page, shows that these texts are the new page's. States held back as unchanged must
    // therefore be sent afresh after a reload.
    ASSERT_TRUE(pageUntil("!window.__seen && window.__mgPageInfo && "
                          "document.getElementById('chip-permission').textContent === 'Permission needed' && "
                          "document.querySelector('[data-state=\"G4\"]').textContent === '15 min left' && "
                          "document.querySelector('#clusters li')",
                          std::chrono::milliseconds(6000)));
}
