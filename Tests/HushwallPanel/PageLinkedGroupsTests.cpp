// A group linked with a browser-extension peer through the settings page:
// the page in the real engine, the real hub, the peer on a WebSocket.
#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;

namespace {

const Json kDocument = Json::parse(R"({
  "blockedGroups": [
    {"id": "G-SOCIAL", "name": "Social media", "groupType": "reddit", "mode": "after-minutes",
     "allowedMinutes": 30, "resetIntervalHours": 24, "sites": ["reddit.com"]},
    {"id": "G-NEWS", "name": "News", "groupType": "site", "mode": "instant", "sites": ["news.example"]}
  ],
  "globalSettings": {"connection": {"serverEnabled": true}}
})");

double epochMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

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
    void linkSocialMedia() {
        writeDocument(kDocument);
        hub->start();
        ASSERT_TRUE(hub->running()) << hub->lastError();
        open();
        peer = std::make_unique<LinePeer>(hub->port(), "chrome");
        ASSERT_TRUE(peer->waitFor("welcome", [](const Json&) { return true; })) << peer->noise;
        peer->send({{"kind", "groups-announce"},
                    {"groups", Json::array({{{"id", "c-social"}, {"name", "Social media"}, {"type", "reddit"}}})}});
        click(".tab[data-tab='connection']");
        ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].some(o => o.value === 'chrome')"));
        EXPECT_EQ(page("[...document.querySelectorAll('#link-group option')].map(o => o.value)"),
                  Json::array({"G-SOCIAL", "G-NEWS"}));
        page("document.getElementById('link-group').value = 'G-SOCIAL'; document.getElementById('link-program').value = 'chrome'");
        click("#link-button");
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
                    {"apps", Json::array({{{"name", "Reddit"}, {"icon", ""}}})}});
    }

    // The shared timestamp of the cluster as the hub holds it now.
    double sharedTs() const {
        for (const auto& c : Json::parse(hub->clustersJSON())) {
            if (c.value("id", "") == clusterId && c.contains("shared")) return c["shared"].value("ts", 0.0);
        }
        return 0;
    }

    std::unique_ptr<LinePeer> peer;
    std::string clusterId;
};

}  // namespace

TEST_F(PageLinkedGroups, SharedBudgetAndListsReachTheGroupAndEverySaveReachesThePeer) {
    linkSocialMedia();
    ASSERT_FALSE(HasFatalFailure());

    // The browser shares a smaller budget, a shorter period and one more site.
    const double ts = epochMs();
    peerSyncs(ts,
              {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", 20}, {"resetIntervalHours", 12},
               {"freezeMode", "none"}},
              {"reddit.com", "old.reddit.com"});
    ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("allowedMinutes", 0) == 20; }))
        << storedDocument().dump();
    Json group = storedGroup("G-SOCIAL");
    EXPECT_EQ(group["resetIntervalHours"], 12);
    EXPECT_EQ(group["sites"], Json::array({"reddit.com", "old.reddit.com"}));
    EXPECT_EQ(group["clusterTs"], ts);
    EXPECT_EQ(storedGroup("G-NEWS")["sites"], Json::array({"news.example"}));
    // The list shows the new budget; the card shows what is shared.
    EXPECT_TRUE(pageUntil("document.querySelector('[data-remaining=\"G-SOCIAL\"]').textContent === '20 min left'"));
    const std::string card = "document.querySelector('#clusters [data-cluster]')";
    EXPECT_TRUE(pageUntil(card + ".querySelector('.cluster-budget').textContent.startsWith('Shared budget: 20 min every 12 h')"));
    EXPECT_EQ(page("[..." + card + ".querySelectorAll('.cluster-list bdi')].map(e => e.textContent)"),
              Json::array({"old.reddit.com", "reddit.com", "Reddit"}));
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
    auto off = peer->waitFor("cluster-updated", [&](const Json& m) {
        const Json& shared = m["cluster"]["shared"];
        return shared.is_object() && shared["scalars"].value("enabled", true) == false;
    });
    ASSERT_TRUE(off) << peer->noise;
    const Json& shared = (*off)["cluster"]["shared"];
    EXPECT_GT(shared["ts"].get<double>(), ts);
    EXPECT_EQ(shared["ts"], storedGroup("G-SOCIAL")["clusterTs"]);
    EXPECT_EQ(shared["scalars"]["allowedMinutes"], 20);
    EXPECT_EQ(shared["scalars"]["freezeMode"], "none");
    EXPECT_EQ(storedGroup("G-SOCIAL")["enabled"], false);

    // Unlinking asks first; refused, the link stays.
    click(".tab[data-tab='connection']");
    click("#clusters [data-cluster] .button");
    pumpFor(std::chrono::milliseconds(500));
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "confirm: Unlink \u201cSocial media\u201d from the browsers? Each keeps its own copy of the group.");
    EXPECT_EQ(Json::parse(hub->clustersJSON()).size(), 1u);
    dialogs->confirms.push_back(true);
    click("#clusters [data-cluster] .button");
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
    const double ts = epochMs() + 1000;
    peerSyncs(ts, {{"enabled", false}, {"mode", "after-minutes"}, {"allowedMinutes", 90}, {"resetIntervalHours", 24},
                   {"freezeMode", "none"}},
              {"reddit.com"});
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
    pumpFor(std::chrono::milliseconds(1500));
    Json group = storedGroup("G-SOCIAL");
    EXPECT_EQ(group.value("enabled", true), true);
    EXPECT_EQ(group["allowedMinutes"], 30);
    EXPECT_EQ(group["freezeMode"], "frozen");
    EXPECT_EQ(dialogs->asked.size(), asked);
    EXPECT_EQ(sharedTs(), ts);
    screenshot("linked-group-frozen-here.png");

    // A stricter budget from the browser is taken although the group is frozen.
    const double later = ts + 1000;
    peerSyncs(later, {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", 10}, {"resetIntervalHours", 24}},
              {"reddit.com"});
    ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("G-SOCIAL").value("allowedMinutes", 0) == 10; }));
    EXPECT_EQ(storedGroup("G-SOCIAL")["freezeMode"], "frozen");
    EXPECT_TRUE(pageUntil("!document.querySelector('#clusters .cluster-note')"));
}
