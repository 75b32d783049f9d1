// Stamps and instants a linked browser sends, and what a cluster leaves in
// the groups it links: judged on the hub's clock, gone with the cluster.
// The page in the real engine with its loop, the real hub, two browsers on
// WebSockets: "chrome" stamps far ahead, "firefox" plays fair.
#include <limits>

#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;

namespace {

double epochMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

constexpr double kFarAhead = std::numeric_limits<double>::max();
constexpr double kSkewMs = 5000;  // how far ahead of the clock the hub lets a stamp be
constexpr const char* kClusterMarks[] = {"clusterTs", "clusterId", "freezeFromCluster", "freezeBeforeCluster"};

Json budgetGroup(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"groupType", "site"}, {"mode", "after-minutes"}, {"allowedMinutes", 30},
            {"resetIntervalHours", 24}, {"sites", {id + ".example"}}, {"freezeMode", "none"}, {"strictFreezeHours", 12}};
}

Json budget(int minutes) {
    return {{"enabled", true}, {"mode", "after-minutes"}, {"allowedMinutes", minutes}, {"resetIntervalHours", 24},
            {"freezeMode", "none"}};
}

class PageLinkStamps : public PageOnTheHub {
protected:
    // The page on `document`, the hub running, both browsers announcing
    // the groups of these names.
    void openWithBrowsers(const Json& document, const std::vector<std::string>& names) {
        writeDocument(document);
        hub->start();
        ASSERT_TRUE(hub->running()) << hub->lastError();
        open();
        Json roster = Json::array();
        for (const auto& name : names) roster.push_back({{"id", "b-" + name}, {"name", name}, {"type", "site"}});
        for (auto* peer : {&chrome, &firefox}) {
            const std::string program = peer == &chrome ? "chrome" : "firefox";
            *peer = std::make_unique<LinePeer>(hub->port(), program);
            ASSERT_TRUE((*peer)->waitFor("welcome", [](const Json&) { return true; })) << (*peer)->noise;
            (*peer)->send({{"kind", "groups-announce"}, {"groups", roster}});
        }
        click(".tab[data-tab='connection']");
        ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].filter(o => "
                              "o.value === 'chrome' || o.value === 'firefox').length === 2"));
    }

    // The group linked with these browsers (waiting until the hub takes
    // the link: the page announces an unfrozen group only once it is); the
    // cluster's id.
    std::string link(const std::string& name, const std::vector<std::string>& programs) {
        for (const auto& program : programs) {
            const bool joined = pumpUntilTrue([&] {
                hub->connectFromBridge(Json({{"toProgram", program}, {"groupName", name}, {"groupType", "site"}}).dump());
                return !clusterWith(name, program).empty();
            });
            EXPECT_TRUE(joined) << name << " with " << program << ": " << hub->clustersJSON();
        }
        const std::string id = clusterWith(name, programs.front());
        EXPECT_TRUE(pageUntil("document.querySelector(" + Json(cardOf(id)).dump() + ")"));
        return id;
    }

    // The cluster linking the application's `name` with `program` ("" when none).
    std::string clusterWith(const std::string& name, const std::string& program) {
        for (const auto& c : Json::parse(hub->clustersJSON())) {
            bool app = false;
            bool other = false;
            for (const auto& m : c["members"]) {
                app = app || m.value("program", "") == "macapp";
                other = other || m.value("program", "") == program;
            }
            if (c.value("groupName", "") == name && app && other) return c["id"].get<std::string>();
        }
        return "";
    }
    // What the cluster shares ({} when nothing yet).
    Json shared(const std::string& id) {
        for (const auto& c : Json::parse(hub->clustersJSON())) {
            if (c.value("id", "") == id) return c.value("shared", Json::object());
        }
        return Json::object();
    }
    static std::string cardOf(const std::string& id) { return "#clusters [data-cluster='" + id + "']"; }

    void sync(LinePeer& peer, const std::string& name, Json message) {
        message["kind"] = "group-sync";
        message["groupName"] = name;
        message["groupType"] = "site";
        peer.send(message);
    }

    // The cluster's marks the stored group object still has.
    std::vector<std::string> marksOf(const std::string& id) {
        std::vector<std::string> out;
        const Json g = storedGroup(id);
        for (const char* key : kClusterMarks) {
            if (g.contains(key)) out.push_back(key);
        }
        return out;
    }

    double storedUsage(const char* key, const std::string& id) {
        const Json doc = storedDocument();
        return doc.value(key, Json::object()).value(id, -1.0);
    }

    std::unique_ptr<LinePeer> chrome;
    std::unique_ptr<LinePeer> firefox;
};

}  // namespace

// One member's "ts" at the largest number stops no other member's later
// setting; a stored clusterTs from such a stamp is not believed, and none
// outlives the cluster. A reset instant that far ahead is not taken, and
// one stored before is repaired by the loop: the budget is not used up for
// good.
TEST_F(PageLinkStamps, StampsAndInstantsFarAheadAreTakenOnTheHubsClock) {
    Json budgetOne = budgetGroup("B", "Budget");
    budgetOne["clusterTs"] = kFarAhead;  // left by a stamp taken before
    Json usageOne = budgetGroup("U", "Usage");
    const Json document = {{"blockedGroups", {budgetOne, usageOne}},
                           {"usageTimersMs", {{"U", 30 * 60000.0}}},
                           {"usageResetAtMs", {{"U", kFarAhead}}},
                           {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}};
    openWithBrowsers(document, {"Budget", "Usage"});
    ASSERT_FALSE(HasFatalFailure());
    // The period stored ahead of the clock starts again now.
    EXPECT_TRUE(pumpUntilTrue([&] { return storedUsage("usageResetAtMs", "U") <= epochMs() + kSkewMs; }))
        << storedDocument().dump();
    EXPECT_EQ(storedUsage("usageTimersMs", "U"), 0);
    EXPECT_TRUE(pageUntil("document.querySelector('[data-state=\"U\"]').textContent.startsWith('30 min left since')"));

    for (int linking = 0; linking < 2; ++linking) {
        SCOPED_TRACE("linked " + std::to_string(linking + 1) + " times");
        const std::string budgetCluster = link("Budget", {"chrome", "firefox"});
        const std::string usageCluster = link("Usage", {"chrome"});
        ASSERT_FALSE(budgetCluster.empty() || usageCluster.empty());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const int minutes = 25 - 10 * linking - round;
            const double sent = epochMs();
            sync(*chrome, "Budget", {{"ts", kFarAhead}, {"scalars", budget(60)}, {"sites", {"B.example"}}});
            sync(*chrome, "Usage", {{"usageResetAtMs", kFarAhead}, {"usageDeltaMs", 1000}});
            // The first member's stamp is the hub's now: a fair member's
            // later stricter budget is newer, and taken.
            ASSERT_TRUE(pumpUntilTrue([&] {
                return shared(budgetCluster).value("scalars", Json::object()).value("allowedMinutes", 0) == 60;
            })) << hub->clustersJSON();
            pumpFor(std::chrono::milliseconds(20));
            sync(*firefox, "Budget", {{"ts", epochMs()}, {"scalars", budget(minutes)}, {"sites", {"B.example"}}});
            ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup("B").value("allowedMinutes", 0) == minutes; }))
                << storedDocument().dump();
            const Json b = storedGroup("B");
            EXPECT_GE(b["clusterTs"].get<double>(), sent);
            EXPECT_LE(b["clusterTs"].get<double>(), epochMs() + kSkewMs);
            EXPECT_EQ(b["clusterId"], budgetCluster);
            ASSERT_TRUE(pageUntil("document.querySelector(" + Json(cardOf(budgetCluster) + " .cluster-budget").dump() +
                                  ").textContent.startsWith('Shared budget: " + std::to_string(minutes) + " min')"));

            // The shared time is counted, the period not moved ahead.
            const double counted = 1000.0 * (3 * linking + round + 1);
            ASSERT_TRUE(pumpUntilTrue([&] { return storedUsage("usageTimersMs", "U") >= counted; }))
                << storedDocument().dump();
            EXPECT_LE(storedUsage("usageResetAtMs", "U"), epochMs() + kSkewMs);
            EXPECT_EQ(shared(usageCluster).value("usageResetAtMs", -1.0), 0);
        }

        // Removed: nothing of the cluster stays in the group.
        dialogs->confirms.push_back(true);
        click(cardOf(budgetCluster) + " .remove-cluster");
        ASSERT_TRUE(pageUntil("!document.querySelector(" + Json(cardOf(budgetCluster)).dump() + ")"));
        ASSERT_TRUE(pumpUntilTrue([&] { return marksOf("B").empty(); })) << storedGroup("B").dump();
        dialogs->confirms.push_back(true);
        click(cardOf(usageCluster) + " .remove-cluster");
        ASSERT_TRUE(pageUntil("!document.querySelector(" + Json(cardOf(usageCluster)).dump() + ")"));
    }
}

// A freeze the group has from its cluster ends with the link, however it
// ends: the group has its own freeze settings back, nothing of the cluster
// in it, and it can be changed and linked again.
TEST_F(PageLinkStamps, AFreezeFromTheClusterEndsWithTheLink) {
    enum class End { removeOnPage, unlinkOnPage, browserUnlinks };
    struct Ending {
        const char* what;
        const char* group;  // its own group, so its own cluster
        bool firefoxToo;    // a third member, that stays in the cluster
        End end;
    };
    const Ending endings[] = {
        {"removed on the page", "Removed", false, End::removeOnPage},
        {"unlinked on the page", "Unlinked", true, End::unlinkOnPage},
        {"unlinked by the browser", "Left", false, End::browserUnlinks},
    };
    Json groups = Json::array();
    std::vector<std::string> names;
    for (const auto& e : endings) {
        groups.push_back(budgetGroup(e.group, e.group));
        names.push_back(e.group);
    }
    openWithBrowsers({{"blockedGroups", groups}, {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}}, names);
    ASSERT_FALSE(HasFatalFailure());
    const Json own = budgetGroup("", "");

    // Each ending on its own: one that fails leaves the others to run.
    auto each = [&](const Ending& e, int round) {
        SCOPED_TRACE(std::string(e.what) + ", round " + std::to_string(round));
        const std::string id = e.group;
        std::vector<std::string> programs = {"chrome"};
        if (e.firefoxToo) programs.push_back("firefox");
        const std::string c = link(e.group, programs);
        ASSERT_FALSE(c.empty());

        // A parental freeze from the browser.
        const double ts = epochMs();
        Json parental = budget(30);
        parental.update({{"freezeMode", "parental"}, {"frozenAtMs", ts}});
        sync(*chrome, e.group, {{"ts", ts}, {"scalars", parental}, {"sites", {id + ".example"}}});
        ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup(id).value("freezeMode", "") == "parental"; }))
            << storedDocument().dump();
        EXPECT_EQ(storedGroup(id)["freezeFromCluster"], true);

        const size_t asked = dialogs->asked.size();
        if (e.end == End::browserUnlinks) {
            chrome->send({{"kind", "disconnect-group"}, {"clusterId", c}});
        } else {
            dialogs->confirms.push_back(true);
            click(cardOf(c) + (e.end == End::removeOnPage ? " .remove-cluster" : " .cluster-head button:not(.remove-cluster)"));
        }
        ASSERT_TRUE(pumpUntilTrue([&] { return clusterWith(e.group, "chrome").empty(); })) << hub->clustersJSON();
        if (e.end != End::browserUnlinks) {
            ASSERT_EQ(dialogs->asked.size(), asked + 1);
            EXPECT_NE(dialogs->asked.back().find(std::string("\u201c") + e.group +
                                                 "\u201d loses the freeze it has from the linked browsers and "
                                                 "gets its own back."),
                      std::string::npos)
                << dialogs->asked.back();
        }
        // Its own freeze settings back, nothing of the cluster left.
        ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup(id).value("freezeMode", "") == "none"; }))
            << storedGroup(id).dump();
        const Json g = storedGroup(id);
        EXPECT_EQ(g["strictFreezeHours"], own["strictFreezeHours"]);
        EXPECT_FALSE(g.contains("frozenAtMs")) << g.dump();
        EXPECT_EQ(marksOf(id), std::vector<std::string>{}) << g.dump();

        // The user changes it again: no word of a linked browser.
        click(".tab[data-tab='groups']");
        click(".group-item[data-key='" + id + "'] input[type='checkbox']");
        ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup(id).value("enabled", true) == false; }))
            << storedGroup(id).dump();
        click(".group-item[data-key='" + id + "'] input[type='checkbox']");
        ASSERT_TRUE(pumpUntilTrue([&] { return storedGroup(id).value("enabled", false) == true; }));
        click(".tab[data-tab='connection']");

        // The cluster that stays is the browsers' to unfreeze before
        // the group can join it again.
        if (e.firefoxToo) {
            sync(*chrome, e.group, {{"ts", epochMs()}, {"scalars", budget(30)}, {"sites", {id + ".example"}}});
            ASSERT_TRUE(pumpUntilTrue([&] {
                const Json rest = Json::parse(hub->clustersJSON());
                for (const auto& k : rest) {
                    if (k.value("groupName", "") == e.group) {
                        return k["shared"]["scalars"].value("freezeMode", "none") == "none";
                    }
                }
                return false;
            })) << hub->clustersJSON();
        }
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& e : endings) each(e, round);
    }
    screenshot("linked-freeze-ended.png");
}
