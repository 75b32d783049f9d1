// A group linked with a browser-extension peer through the settings page:
// the page in the real engine, the real hub, the peer on a WebSocket.
#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;

namespace {

// Takes one group of a stored document through linking, syncing, freezing, snoozing and unlinking,
// and checks the outcome in the stored document, in the hub's clusters and in what the page or the
// peer then shows. Most tests begin with linkSocialMedia, which connects the peer and keeps the
// cluster id; peerSyncs then plays the browser's side. Effects arrive asynchronously, so a step
// waits for a visible sign before it reads the rest, and where nothing may change the test pumps
// for a fixed time first. The peer's later syncs carry larger timestamps than its earlier ones.
const Json kDocument = Json::parse(R"({
  "blockedGroups": [
    {"id": "G-SOCIAL", "name": "Social media", "groupType": "reddit", "mode": "after-minutes",
     "allowedMinutes": 30, "resetIntervalHours": 24, "sites": ["reddit.com"]},
    {"id": "G-NEWS", "name": "News", "groupType": "site", "mode": "instant", "sites": ["news.example"]}
  ],
  "globalSettings": {"connection": {"serverEnabled": true}}
})");

// Whole milliseconds in a double: present-day values, around 1.7e12, lie far below 2^53, so a
// timestamp still compares equal after a trip through JSON.
double epochMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Needs a "members" entry, because indexing a const Json does not create a missing key. An empty
// list gives false, and a member without "program" counts as "".
bool hasMember(const Json& cluster, const std::string& program) {
    for (const auto& m : cluster["members"]) {
        if (m.value("program", "") == program) return true;
    }
    return false;
}

class PageLinkedGroups : public PageOnTheHub {
protected:
    // The page and the peer "chrome" with its own "Social media" group,
    // linked from the page's Connection tab.
    void linkSocialMedia(const Json& document = kDocument) {
        writeDocument(document);
        hub->start();
        ASSERT_TRUE(hub->running()) << hub->lastError();
        open();
        // The port is asked for only once the hub is known to run.
        peer = std::make_unique<LinePeer>(hub->port(), "chrome");
        ASSERT_TRUE(peer->waitFor("welcome", [](const Json&) { return true; })) << peer->noise;
        // The two sides use different ids for the group, c-social and G-SOCIAL. Name and type are
        // what they share, and peerSyncs names the group by those alone.
        peer->send({{"kind", "groups-announce"},
                    {"groups", Json::array({{{"id", "c-social"}, {"name", "Social media"}, {"type", "reddit"}}})}});
        click(".tab[data-tab='connection']");
        // The program is offered only after the announcement has passed through the hub to the
        // page, so the link cannot be made before this holds.
        ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].some(o => o.value === 'chrome')"));
        EXPECT_EQ(page("[...document.querySelectorAll('#link-group option')].map(o => o.value)"),
                  Json::array({"G-SOCIAL", "G-NEWS"}));
        page("document.getElementById('link-group').value = 'G-SOCIAL'; document.getElementById('link-program').value = 'chrome'");
        click("#link-button");
        // An update that lacks either program is passed over; "macapp" is the application's own
        // side of the link.
        auto linked = peer->waitFor("cluster-updated", [](const Json& m) {
            return hasMember(m["cluster"], "chrome") && hasMember(m["cluster"], "macapp");
        });
        ASSERT_TRUE(linked) << peer->noise;
        clusterId = (*linked)["cluster"]["id"].get<std::string>();
        // A linked group is not offered again.
        ASSERT_TRUE(pageUntil("document.querySelector('#clusters [data-cluster]')"));
        EXPECT_TRUE(pageUntil("[...document.querySelectorAll('#link-group option')].map(o => o.value).join() === 'G-NEWS'"));
    }

    // The peer's view of the group, as a browser sends it.
    void peerSyncs(double ts, const Json& scalars, const Json& sites) {
        peer->send({{"kind", "group-sync"},
                    {"groupName", "Social media"},
                    {"groupType", "reddit"},
                    {"ts", ts},
                    {"scalars", scalars},
                    {"sites", sites},
                    {"apps", Json::array({"Reddit"})}});
    }

    // The shared timestamp of the cluster as the hub holds it now.
    double sharedTs() const {
        for (const auto& c : Json::parse(hub->clustersJSON())) {
            // A cluster that has shared nothing yet is skipped, so the result 0 means either that
            // or that no cluster has this id.
            if (c.value("id", "") == clusterId && c.contains("shared")) return c["shared"].value("ts", 0.0);
        }
        return 0;
    }

    // The text of the first element the selector finds ("" when none).
    std::string textOf(const std::string& selector) {
        // Dumping the selector as JSON makes it a quoted script string, so quotes inside it cannot
        // end the literal early. The empty object stands in for a missing element, whose
        // textContent is then undefined and becomes ''.
        Json v = page("(document.querySelector(" + Json(selector).dump() + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : "";
    }
    std::string cardNote() { return textOf("#clusters .cluster-note"); }

    // Null until a test connects it. As a member of the derived fixture it is destroyed before the
    // members of PageOnTheHub.
    std::unique_ptr<LinePeer> peer;
    // Set only by linkSocialMedia. A test that links in another way leaves it empty and cannot use
    // sharedTs.
    std::string clusterId;
};

// The document with the linked group changed.
Json documentWithSocial(const Json& changes) {
    // Works on a copy, so kDocument stays the same for the other tests. The update replaces keys
    // that exist and adds new ones, and it relies on G-SOCIAL being the first group.
    Json doc = kDocument;
    doc["blockedGroups"][0].update(changes);
    return doc;
}

}  // namespace

TEST_F(PageLinkedGroups, SharedBudgetAndListsReachTheGroupAndEverySaveReachesThePeer) {
    linkSocialMedia();
    // A failed ASSERT inside linkSocialMedia returns from that helper only. Without this check the
    // test would go on with a null peer or an empty cluster id.
    ASSERT_FALSE(HasFatalFailure());

    // The browser shares a smaller budget, a shorter period and one more site.
    const double ts = epochMs();
    peerSyncs(ts,
              {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", 20}, {"resetIntervalHours", 12},
               {"freezeMode", "none"}},
              {"reddit.com", "old.reddit.com"});
    // The budget going from 30 to 20 is the sign that the sync was stored; the other fields are
    // read only after it.
    ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("allowedMinutes", 0) == 20; }))
        << storedDocument().dump();
    Json group = storedGroup("G-SOCIAL");
    EXPECT_EQ(group["resetIntervalHours"], 12);
    EXPECT_EQ(group["sites"], Json::array({"reddit.com", "old.reddit.com"}));
    // The group records the timestamp of the shared state it took, which ties the stored settings
    // to one particular sync.
    EXPECT_EQ(group["clusterTs"], ts);
    EXPECT_EQ(storedGroup("G-NEWS")["sites"], Json::array({"news.example"}));
    // The list shows the new budget; the card shows what is shared.
    EXPECT_TRUE(pageUntil("document.querySelector('[data-state=\"G-SOCIAL\"]').textContent.startsWith('20 min left since')"));
    const std::string card = "document.querySelector('#clusters [data-cluster]')";
    EXPECT_TRUE(pageUntil(card + ".querySelector('.cluster-budget').textContent.startsWith('Shared budget: 20 min every 12 h')"));
    // The card shows the sites in sorted order while the document keeps them as sent. The last
    // entry is the app that peerSyncs adds.
    EXPECT_EQ(page("[..." + card + ".querySelectorAll('.cluster-list bdi')].map(e => e.textContent)"),
              Json::array({"old.reddit.com", "reddit.com", "Reddit"}));
    // querySelector gives null when there is no note, and null arrives here as an empty Json.
    EXPECT_EQ(page(card + ".querySelector('.cluster-note')"), Json());
    const auto shot = screenshot("linked-group-shared-budget.png");
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);

    // Taken without being sent back: the shared state stays the browser's.
    pumpFor(std::chrono::milliseconds(2500));
    EXPECT_EQ(sharedTs(), ts);

    // The list's on/off switch is a saved change like any other: the
    // browser hears of it, with the group's own settings.
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='G-SOCIAL'] input[type='checkbox']");
    // An update whose "shared" is not an object is skipped. The default of true keeps a message
    // without "enabled" from passing as switched off.
    auto off = peer->waitFor("cluster-updated", [&](const Json& m) {
        const Json& shared = m["cluster"]["shared"];
        return shared.is_object() && shared["scalars"].value("enabled", true) == false;
    });
    ASSERT_TRUE(off) << peer->noise;
    // A reference into the message held by "off", which lives until the end of the test.
    const Json& shared = (*off)["cluster"]["shared"];
    EXPECT_GT(shared["ts"].get<double>(), ts);
    EXPECT_EQ(shared["ts"], storedGroup("G-SOCIAL")["clusterTs"]);
    // The budget taken from the browser goes back with the switch: 20, not the 30 the document
    // began with.
    EXPECT_EQ(shared["scalars"]["allowedMinutes"], 20);
    EXPECT_EQ(shared["scalars"]["freezeMode"], "none");
    EXPECT_EQ(storedGroup("G-SOCIAL")["enabled"], false);

    // Unlinking asks first; refused, the link stays.
    click(".tab[data-tab='connection']");
    click("#clusters [data-cluster] .button");
    // No answer has been queued in confirms yet, so the question is refused. The wait gives a
    // wrong unlink time to show.
    pumpFor(std::chrono::milliseconds(500));
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "confirm: Unlink \u201cSocial media\u201d from the browsers? Each keeps its own copy of the group.");
    EXPECT_EQ(Json::parse(hub->clustersJSON()).size(), 1u);
    dialogs->confirms.push_back(true);
    click("#clusters [data-cluster] .button");
    // The end of a link reaches the peer as an update with no members, while the hub drops the
    // cluster from its list.
    ASSERT_TRUE(peer->waitFor("cluster-updated", [](const Json& m) { return m["cluster"]["members"].empty(); }));
    EXPECT_EQ(hub->clustersJSON(), "[]");
    EXPECT_TRUE(pageUntil("[...document.querySelectorAll('#link-group option')].map(o => o.value).join() === 'G-SOCIAL,G-NEWS'"));
}

TEST_F(PageLinkedGroups, AFrozenGroupIsSharedAsFrozenAndKeepsItsFreezeAgainstTheBrowser) {
    linkSocialMedia();
    ASSERT_FALSE(HasFatalFailure());

    // Frozen in the editor: saved and shared as "frozen".
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='G-SOCIAL']");
    // Setting a value by script fires no event, so the change is dispatched by hand, bubbling so
    // that a listener on an ancestor hears it too. The returned true shows that the script ran to
    // its end; a missing field would throw before that.
    ASSERT_EQ(page("(() => { const s = document.querySelector('#editor [name=\"freezeMode\"]'); s.value = 'normal';"
                   " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"),
              Json(true));
    click("#save-group");
    auto frozen = peer->waitFor("cluster-updated", [](const Json& m) {
        const Json& shared = m["cluster"]["shared"];
        return shared.is_object() && shared["scalars"].value("freezeMode", "") == "frozen";
    });
    ASSERT_TRUE(frozen) << peer->noise;
    EXPECT_EQ(storedGroup("G-SOCIAL")["freezeMode"], "frozen");
    EXPECT_TRUE((*frozen)["cluster"]["shared"]["scalars"]["frozenAtMs"].is_number());

    // The browser, unfrozen, turns the group off and raises its budget. The
    // hub keeps the stronger freeze; the page takes nothing that weakens
    // its frozen group, asks nobody, and says why on the card.
    const size_t asked = dialogs->asked.size();
    // The save above has just stamped the shared state with the current time. One second more
    // makes the browser's sync the newer one.
    const double ts = epochMs() + 1000;
    peerSyncs(ts, {{"enabled", false}, {"mode", "after-minutes"}, {"allowedMinutes", 90}, {"resetIntervalHours", 24},
                   {"freezeMode", "none"}},
              {"reddit.com"});
    // The match is on the browser's exact timestamp, so this is the state after its sync. The
    // freeze in it is still "frozen" although the sync said "none": the newer side does not win
    // every field.
    auto merged = peer->waitFor("cluster-updated", [&](const Json& m) {
        const Json& shared = m["cluster"]["shared"];
        return shared.is_object() && shared.value("ts", 0.0) == ts;
    });
    ASSERT_TRUE(merged) << peer->noise;
    EXPECT_EQ((*merged)["cluster"]["shared"]["scalars"]["freezeMode"], "frozen");
    click(".tab[data-tab='connection']");
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters .cluster-note')"));
    EXPECT_EQ(page("document.querySelector('#clusters .cluster-note').textContent"),
              "Not taken into \u201cSocial media\u201d: the group is frozen here, and the shared settings would "
              "turn the group off, raise the budget.");
    // The note is already up. The extra time lets a late save show itself before the stored group
    // is read.
    pumpFor(std::chrono::milliseconds(1500));
    Json group = storedGroup("G-SOCIAL");
    EXPECT_EQ(group.value("enabled", true), true);
    // Still the 30 of the original document, not the 90 that was sent.
    EXPECT_EQ(group["allowedMinutes"], 30);
    EXPECT_EQ(group["freezeMode"], "frozen");
    EXPECT_EQ(dialogs->asked.size(), asked);
    // Refusing the settings does not make the page push its own over them; the shared timestamp is
    // still the browser's.
    EXPECT_EQ(sharedTs(), ts);
    screenshot("linked-group-frozen-here.png");

    // A stricter budget from the browser is taken although the group is frozen.
    const double later = ts + 1000;
    // This sync names no freezeMode at all. It turns the group on again and lowers the budget from
    // 30 to 10, so nothing in it weakens the frozen group and the note goes away.
    peerSyncs(later, {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", 10}, {"resetIntervalHours", 24}},
              {"reddit.com"});
    ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("allowedMinutes", 0) == 10; }));
    EXPECT_EQ(storedGroup("G-SOCIAL")["freezeMode"], "frozen");
    EXPECT_TRUE(pageUntil("!document.querySelector('#clusters .cluster-note')"));
}

TEST_F(PageLinkedGroups, AnExtensionThatIsNotAllowedIsListedThenAllowedAndLinkedWithoutARestart) {
    writeDocument(kDocument);
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    const std::string origin = "moz-extension://4f1c2a7e-0d5b-4c1e-9a3f-6b2d8e7c1a90";
    {
        // The inner scope ends this connection before the page is looked at, so the request must
        // outlast the connection that caused it.
        LinePeer stranger(hub->port(), "firefox", origin);
        ASSERT_TRUE(pumpUntilTrue([&] {
            for (const auto& m : stranger.received()) {
                // The peer records a refused connection as an entry with the HTTP status; 403 is
                // Forbidden.
                if (m.value("refused", 0) == 403) return true;
            }
            return false;
        })) << stranger.noise;
    }
    click(".tab[data-tab='connection']");
    const std::string request = "#origin-requests [data-origin='" + origin + "']";
    ASSERT_TRUE(pageUntil("document.querySelector(" + Json(request).dump() + ")"));
    EXPECT_EQ(textOf(request + " .origin"), origin);
    EXPECT_EQ(textOf("#allowed-origins [data-origin] .origin"), kLinePeerOrigin);
    const auto shot = screenshot("connection-extension-request.png");
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);

    // Allowed, after a question: the next connection of the extension is
    // taken, no restart.
    click(request + " .allow");
    // This question is drawn inside the page and answered by a click, unlike the unlink question,
    // which goes through the dialogs object.
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')"));
    click("#page-dialog [name=confirm]");
    // Both conditions together show that the origin has moved from the requests to the allowed
    // list. Only then is a new connection tried, since the first one was refused on connecting.
    ASSERT_TRUE(pageUntil("!document.querySelector(" + Json(request).dump() + ") && " +
                          "document.querySelector(" + Json("#allowed-origins [data-origin='" + origin + "']").dump() + ")"));
    LinePeer firefox(hub->port(), "firefox", origin);
    ASSERT_TRUE(firefox.waitFor("welcome", [](const Json&) { return true; })) << firefox.noise;
    firefox.send({{"kind", "groups-announce"},
                  {"groups", Json::array({{{"id", "f-news"}, {"name", "News"}, {"type", "site"}}})}});
    ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].some(o => o.value === 'firefox')"));
    page("document.getElementById('link-group').value = 'G-NEWS'; document.getElementById('link-program').value = 'firefox'");
    click("#link-button");
    ASSERT_TRUE(firefox.waitFor("cluster-updated", [](const Json& m) {
        return hasMember(m["cluster"], "firefox") && hasMember(m["cluster"], "macapp");
    })) << firefox.noise;

    // Removed, after a question in a dialog of its own title: cancelled, the
    // extension stays; confirmed, its connection ends and the setting forgets it.
    const std::string remove = "#allowed-origins [data-origin='" + origin + "'] .remove";
    click(remove);
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=cancel]')"));
    EXPECT_EQ(textOf("#page-dialog h2"), "Remove extension");
    EXPECT_EQ(page("document.querySelector('#page-dialog form').getAttribute('aria-label')"), "Remove extension");
    EXPECT_NE(textOf("#page-dialog .modal-text").find("Remove " + origin + "?"), std::string::npos);
    EXPECT_EQ(textOf("#page-dialog [name=confirm]"), "Remove");
    const auto question = screenshot("connection-remove-extension.png");
    EXPECT_GT(std::filesystem::file_size(question), 10000u);
    click("#page-dialog [name=cancel]");
    ASSERT_TRUE(pageUntil("!document.querySelector('#page-dialog')"));
    // Gives a wrong removal time to show. The two origins that must remain are the peer's default
    // one and this extension's.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(hub->allowedOrigins().size(), 2u);
    click(remove);
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')"));
    click("#page-dialog [name=confirm]");
    // The firefox peer object is still alive here, so its absence from the hub's status comes from
    // the hub ending the connection, not from the test closing it.
    ASSERT_TRUE(pumpUntilTrue([&] {
        const Json status = Json::parse(hub->currentStatusJSON());
        for (const auto& p : status["peers"]) {
            if (p.value("program", "") == "firefox") return false;
        }
        return true;
    }));
    EXPECT_EQ(hub->allowedOrigins(), std::vector<std::string>{kLinePeerOrigin});
}

TEST_F(PageLinkedGroups, AStrictFreezeMadeHereIsNeverLoosenedByTheBrowser) {
    // An hour ago, so a strict freeze of 24 hours has about 23 left and runs through the whole
    // test.
    const double frozenAt = epochMs() - 3600000;
    writeDocument(documentWithSocial({{"freezeMode", "strict"}, {"strictFreezeHours", 24}, {"frozenAtMs", frozenAt}}));
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    peer = std::make_unique<LinePeer>(hub->port(), "chrome");
    ASSERT_TRUE(peer->waitFor("welcome", [](const Json&) { return true; })) << peer->noise;
    peer->send({{"kind", "groups-announce"},
                {"groups", Json::array({{{"id", "c-social"}, {"name", "Social media"}, {"type", "reddit"}}})}});
    // Linked before it was frozen here.
    ASSERT_TRUE(peer->waitFor("peers", [](const Json&) { return true; }));
    pumpFor(std::chrono::milliseconds(300));
    hub->announceFromBridge(R"({"groups":[{"id":"G-SOCIAL","name":"Social media","type":"reddit"}]})");
    hub->connectFromBridge(R"({"toProgram":"chrome","groupName":"Social media","groupType":"reddit"})");
    // Read without any wait: the cluster has to exist as soon as connectFromBridge returns.
    ASSERT_EQ(Json::parse(hub->clustersJSON()).size(), 1u);
    click(".tab[data-tab='connection']");
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters [data-cluster]')"));

    // "freeze" is laid over the scalars common to all cases, "said" is a part of the note expected
    // for it, and "what" names the case when a check fails.
    struct Case {
        const char* what;
        Json freeze;
        const char* said;
    };
    // The stored freeze ends 24 hours after frozenAt. One hour from the same start ends about now,
    // and 24 hours from millisecond 1 ended at 86400001, in January 1970, so both would release
    // the group sooner.
    const Case cases[] = {
        {"lifted", {{"freezeMode", "none"}}, "change the freeze"},
        {"a normal freeze", {{"freezeMode", "frozen"}}, "change the freeze"},
        {"a shorter strict freeze", {{"freezeMode", "strict"}, {"strictFreezeHours", 1}, {"frozenAtMs", frozenAt}},
         "shorten the strict freeze"},
        {"an earlier start", {{"freezeMode", "strict"}, {"strictFreezeHours", 24}, {"frozenAtMs", 1}},
         "end the strict freeze sooner"},
    };
    double ts = epochMs();
    int budget = 30;
    // ts and budget are captured by reference and run on from call to call, so the four cases send
    // 29, 28, 27 and 26 minutes. The falling budget is what makes a sync visible: the freeze must
    // not change, so without it there would be no sign that the sync had been handled. A failed
    // ASSERT leaves only this lambda, and the loop goes on.
    auto each = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        ts += 1000;
        --budget;  // stricter each time: taken
        Json scalars = {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", budget}, {"resetIntervalHours", 24}};
        scalars.update(c.freeze);
        peerSyncs(ts, scalars, {"reddit.com"});
        ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("allowedMinutes", 0) == budget; }))
            << storedDocument().dump();
        const Json group = storedGroup("G-SOCIAL");
        EXPECT_EQ(group["freezeMode"], "strict");
        EXPECT_EQ(group["strictFreezeHours"], 24);
        EXPECT_EQ(group["frozenAtMs"], frozenAt);
        // The mark of a freeze that came from the browser, which the parental test expects; a
        // freeze made here must not gain it.
        EXPECT_FALSE(group.contains("freezeFromCluster"));
        ASSERT_TRUE(pageUntil("document.querySelector('#clusters .cluster-note')"));
        const std::string note = cardNote();
        EXPECT_NE(note.find("\u201cSocial media\u201d keeps the freeze made here"), std::string::npos) << note;
        EXPECT_NE(note.find(c.said), std::string::npos) << note;
    };
    for (const Case& c : cases) each(c);

    // The application's own strict freeze in the cluster ties with the
    // browser's, and "chrome" sorts first: the hub shares the browser's
    // earlier start, and the page still keeps its own.
    Json mine = {{"groupName", "Social media"}, {"ts", 1},
                 {"scalars", {{"freezeMode", "strict"}, {"strictFreezeHours", 24}, {"frozenAtMs", frozenAt}}}};
    hub->syncFromBridge(mine.dump());
    // The earlier start once more, now with a budget of 25. The hub's shared start becomes 1 while
    // the stored one stays frozenAt.
    each(cases[3]);
    EXPECT_EQ(Json::parse(hub->clustersJSON())[0]["shared"]["scalars"]["frozenAtMs"], 1);
    const auto shot = screenshot("linked-group-freeze-kept.png");
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);

    // What weakens the group is not taken at all, with or without the freeze.
    peerSyncs(ts + 1000, {{"enabled", false}, {"mode", "after-minutes"}, {"allowedMinutes", 90}, {"resetIntervalHours", 24},
                          {"freezeMode", "strict"}, {"strictFreezeHours", 24}, {"frozenAtMs", 1}},
              {"reddit.com"});
    // A note about the kept freeze is already on the card, so waiting for just any note would pass
    // at once. The words 'Not taken' belong to the new refusal.
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters .cluster-note').textContent.includes('Not taken')"));
    EXPECT_NE(cardNote().find("turn the group off, raise the budget"), std::string::npos) << cardNote();
    pumpFor(std::chrono::milliseconds(1500));
    const Json group = storedGroup("G-SOCIAL");
    EXPECT_EQ(group.value("enabled", true), true);
    // Still the last budget that was taken, 25, and not the 90 of the refused sync.
    EXPECT_EQ(group["allowedMinutes"], budget);
    EXPECT_EQ(group["frozenAtMs"], frozenAt);
}

TEST_F(PageLinkedGroups, AParentalFreezeFromTheBrowserStaysParentalUntilTheBrowserLiftsIt) {
    linkSocialMedia();
    ASSERT_FALSE(HasFatalFailure());
    const double ts = epochMs();
    const Json base = {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", 30}, {"resetIntervalHours", 24}};
    Json parental = base;
    parental.update({{"freezeMode", "parental"}, {"frozenAtMs", ts}});
    peerSyncs(ts, parental, {"reddit.com"});
    ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("freezeMode", "") == "parental"; }))
        << storedDocument().dump();
    // This mark separates a freeze taken from the browser from one made here, which no sync may
    // loosen.
    EXPECT_EQ(storedGroup("G-SOCIAL")["freezeFromCluster"], true);

    // Not to be unlocked here: the page says where it is.
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='G-SOCIAL'] input[type='checkbox']");
    ASSERT_TRUE(pageUntil("[...document.querySelectorAll('.notice.error .notice-text')].some(e => "
                          "e.textContent.includes('was frozen in a linked browser and is unlocked there'))"));
    // The notice alone does not prove that nothing was saved, so the document is read after a
    // further wait.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(storedGroup("G-SOCIAL").value("enabled", true), true);
    EXPECT_EQ(storedGroup("G-SOCIAL")["freezeMode"], "parental");

    // The browser lifts it: the freeze ends here too.
    Json lifted = base;
    lifted["freezeMode"] = "none";
    peerSyncs(ts + 1000, lifted, {"reddit.com"});
    // With "none" as the default, this also holds when the page removes the field instead of
    // storing "none".
    ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("freezeMode", "none") == "none"; }))
        << storedDocument().dump();
    EXPECT_FALSE(storedGroup("G-SOCIAL").contains("freezeFromCluster"));
}

TEST_F(PageLinkedGroups, SnoozesAreSharedBothWaysWhenTheyFitTheGroupHere) {
    // Ten minutes is the 600000 ms checked below.
    linkSocialMedia(documentWithSocial({{"allowSnooze", true}, {"snoozeMinutes", 10}, {"snoozeConfirmations", 1}}));
    ASSERT_FALSE(HasFatalFailure());

    // Granted here: the browser hears of it.
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='G-SOCIAL']");
    click("#editor [name=snooze]");
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')"));
    click("#page-dialog [name=confirm]");
    auto sent = peer->waitFor("cluster-updated", [](const Json& m) {
        const Json& shared = m["cluster"]["shared"];
        return shared.is_object() && shared.value("snoozeTs", 0.0) > 0;
    });
    ASSERT_TRUE(sent) << peer->noise;
    const Json& shared = (*sent)["cluster"]["shared"];
    // A copy, since storedDocument's result is a temporary. It is compared again after the
    // browser's snoozes to show that they changed nothing.
    const Json mine = storedDocument()["groupSnoozes"]["G-SOCIAL"];
    EXPECT_EQ(shared["snooze"], mine);
    EXPECT_EQ(shared["snoozeTotalMs"], 600000);
    // The snooze ends at least ten minutes after its own timestamp, so none of the granted time is
    // lost.
    EXPECT_GE(mine["untilMs"].get<double>(), shared["snoozeTs"].get<double>() + 600000);

    // From the browser while it runs: neither a longer one nor a fitting one
    // is taken (PageLinkGuardsTests has the ones that are).
    const double now = epochMs();
    // Carries only a snooze, without settings or their ts. It would last 60 minutes where this
    // group allows 10.
    peer->send({{"kind", "group-sync"}, {"groupName", "Social media"}, {"snoozeTs", now + 1000},
                {"snooze", {{"untilMs", now + 3600000}, {"justification", "long"}}}});
    click(".tab[data-tab='connection']");
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters .cluster-note')"));
    EXPECT_EQ(cardNote(), "The shared snooze was not taken into \u201cSocial media\u201d: the group is already snoozed here.");
    EXPECT_EQ(storedDocument()["groupSnoozes"]["G-SOCIAL"], mine);

    // Five minutes would fit the limit of ten, so only the snooze already running stands in the
    // way.
    peer->send({{"kind", "group-sync"}, {"groupName", "Social media"}, {"snoozeTs", now + 2000},
                {"snooze", {{"untilMs", now + 300000}, {"justification", "from the browser"}}}});
    // The refusal reads the same as the one before, so the card cannot tell whether the second
    // snooze has been handled. The page's record of the last snooze timestamp seen for this
    // cluster can.
    ASSERT_TRUE(pageUntil("state.snoozeSeen[" + Json(clusterId).dump() + "] === " + Json(now + 2000).dump()));
    EXPECT_EQ(cardNote(), "The shared snooze was not taken into \u201cSocial media\u201d: the group is already snoozed here.");
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(storedDocument()["groupSnoozes"]["G-SOCIAL"], mine);
}

// The Connection tab removes a link for every program in it, after asking.
TEST_F(PageLinkedGroups, TheConnectionTabRemovesACluster) {
    linkSocialMedia();
    ASSERT_FALSE(HasFatalFailure());
    // No tab is clicked first, because linkSocialMedia leaves the Connection tab open.
    click("#clusters [data-cluster] .remove-cluster");
    // As no answer is queued, the first question is refused and the cluster must survive it.
    pumpFor(std::chrono::milliseconds(500));
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0],
              "confirm: Remove the link of \u201cSocial media\u201d for every program in it? Each keeps its own copy of the group.");
    EXPECT_EQ(Json::parse(hub->clustersJSON()).size(), 1u);
    dialogs->confirms.push_back(true);
    click("#clusters [data-cluster] .remove-cluster");
    // The id is checked as well as the empty members, so the message is known to be about this
    // link.
    auto removed = peer->waitFor("cluster-updated", [&](const Json& m) {
        return m["cluster"]["id"] == clusterId && m["cluster"]["members"].empty();
    });
    ASSERT_TRUE(removed) << peer->noise;
    EXPECT_EQ(hub->clustersJSON(), "[]");
    EXPECT_TRUE(pageUntil("!document.querySelector('#clusters [data-cluster]')"));
}
