// What a linked browser, or a local program posing as one, sends the hub
// against what the page lets through: shared snoozes judged as snoozes
// granted here, and pairing requests that stay where they are and are
// allowed only after a question. The page in the real engine, the real
// hub, peers on WebSockets.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <regex>

#include "HushwallAppFeature/HubRawClient.hpp"
#include "HushwallAppFeature/OriginAskers.hpp"
#include "PageOnTheHub.hpp"

using namespace hushwall;
using namespace hushwall::test;
using Json = nlohmann::json;

namespace {

// Wall-clock milliseconds as a double, the form the JSON numbers and the page's script use.
// Present-day values are far below 2^53, so whole milliseconds stay exact and may be compared with
// ==.
double epochMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

constexpr double kMinute = 60000;
// In milliseconds: 365.25 days of 1440 minutes make 525,960 minutes, times 60,000 is
// 31,557,600,000.
constexpr double kYear = 365.25 * 24 * 60 * kMinute;

// The helpers read from both ends of the link: textOf what the page draws, hubRequests what the
// hub holds. ask plays a plain client, so its requests come from the process of the test itself.
class PageLinkGuards : public PageOnTheHub {
protected:
    // The text of the first element the selector finds ("" when none).
    std::string textOf(const std::string& selector) {
        // Dumping the selector as JSON makes it a quoted script string, so the quotes in selectors
        // such as [data-origin='...'] survive. For a missing element the `{}` has no textContent,
        // and the result is '' just as for an empty one; a test that needs the element itself has
        // to wait for it first.
        Json v = page("(document.querySelector(" + Json(selector).dump() + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : "";
    }

    // One upgrade to the hub with this Origin; its status.
    int ask(const std::string& origin) {
        HubRawClient c;
        // 0 means that no TCP connection was made; it can't be mistaken for an HTTP status. The
        // callers expect 403 for an origin that is not allowed and 101 for one that is.
        if (!c.connectTcp(static_cast<uint16_t>(hub->port()))) return 0;
        return c.handshake({"Origin: " + origin});
    }
    std::vector<std::string> hubRequests() {
        std::vector<std::string> out;
        // Kept in a variable because the loop walks a part of it: a temporary document would be
        // gone before the first step. The order of the list is kept too, since a test compares it
        // with the order of the page's rows.
        const Json status = Json::parse(hub->currentStatusJSON());
        for (const auto& r : status["originRequests"]) out.push_back(r["origin"].get<std::string>());
        return out;
    }
};

// ---- shared snoozes ----

TEST_F(PageLinkGuards, ASharedSnoozeIsTakenOnlyAsTheGroupHereWouldGrantOne) {
    // One instant for what is stored beforehand: freezes, own snoozes and cool-downs count from
    // `now`, while the shared snoozes count from the moment `t` at which a round sends them.
    const double now = epochMs();
    using Shared = std::function<Json(double)>;  // what the browser shares, from the moment it sends
    using Stamp = std::function<double(double)>;  // its "snoozeTs"
    const Stamp atOnce = [](double t) { return t; };
    struct Case {
        const char* what;
        // An empty `{}` here becomes a JSON null, not an empty object. Hence the is_object()
        // checks below: value() and update() throw when handed a null.
        Json own;   // the group's own settings over the common ones
        Json mine;  // its snooze in the document, if any
        Shared shared;
        Stamp snoozeTs;
        const char* refused;  // the reason on the card; null: taken
    };
    // The groups here grant 5 minutes after a 2-minute delay, so a snooze granted at t runs from
    // t+2 to t+7 min. Six minutes is too long wherever it lies, an end at t+1 falls before the
    // delay is over, and a start in a hundred years lies past t+7. Four or five minutes that
    // overlap the window are taken.
    const Case cases[] = {
        {"an hour from now, the grant said 55 min ahead", {}, nullptr,
         [](double t) { return Json{{"untilMs", t + 60 * kMinute}}; }, [](double t) { return t + 55 * kMinute; },
         "it is longer than the group's snooze here"},
        {"to the year 2286", {}, nullptr, [](double) { return Json{{"untilMs", 1e13 + 5 * kMinute}}; },
         [now](double t) { return 1e13 + (t - now); }, "it is longer than the group's snooze here"},
        {"six minutes, 55 min ahead", {}, nullptr,
         [](double t) { return Json{{"startsAtMs", t + 55 * kMinute}, {"untilMs", t + 61 * kMinute}}; }, atOnce,
         "it is longer than the group's snooze here"},
        {"over before the delay here", {}, nullptr, [](double t) { return Json{{"untilMs", t + kMinute}}; }, atOnce,
         "it would be over before the group's snooze delay here"},
        {"a snooze about to start here", {}, {{"startsAtMs", now + 30 * kMinute}, {"untilMs", now + 35 * kMinute}},
         [](double t) { return Json{{"untilMs", t + 4 * kMinute}}; }, atOnce, "a snooze of the group is about to start here"},
        {"snoozed here", {}, {{"untilMs", now + 30 * kMinute}}, [](double t) { return Json{{"untilMs", t + 4 * kMinute}}; },
         atOnce, "the group is already snoozed here"},
        {"cooling down here", {}, {{"untilMs", now - 1000}, {"cooldownUntilMs", now + 60 * kMinute}},
         [](double t) { return Json{{"untilMs", t + 4 * kMinute}}; }, atOnce, "the group is in its cool-down here"},
        {"snoozing off here", {{"allowSnooze", false}}, nullptr,
         [](double t) { return Json{{"untilMs", t + 4 * kMinute}}; }, atOnce, "snoozing is off for it here"},
        {"a custom group here", {{"groupType", "custom"}, {"blockingRulesText", "(r) => {}"}}, nullptr,
         [](double t) { return Json{{"untilMs", t + 4 * kMinute}}; }, atOnce, "its rule decides about its snoozes here"},
        {"four minutes in a hundred years", {}, nullptr,
         [](double t) { return Json{{"startsAtMs", t + 100 * kYear}, {"untilMs", t + 100 * kYear + 4 * kMinute}}; },
         atOnce, "it would start after a snooze of the group here would have ended"},
        // These fit from now; the delay here moves their start.
        {"begun in the browser, four minutes left", {}, nullptr,
         [](double t) { return Json{{"startsAtMs", t - kMinute}, {"untilMs", t + 4 * kMinute}}; }, atOnce, nullptr},
        {"a cool-down of a hundred years", {}, nullptr,
         [](double t) { return Json{{"untilMs", t + 4 * kMinute}, {"cooldownUntilMs", t + 100 * kYear}}; }, atOnce,
         nullptr},
        {"stamped at the largest number", {}, nullptr, [](double t) { return Json{{"untilMs", t + 4 * kMinute}}; },
         [](double) { return std::numeric_limits<double>::max(); }, nullptr},
        {"the browser's own delay", {}, nullptr,
         [](double t) { return Json{{"startsAtMs", t + 2 * kMinute + 5000}, {"untilMs", t + 7 * kMinute + 5000}}; },
         atOnce, nullptr},
    };
    const size_t n = std::size(cases);
    // Names must differ from case to case: the hub is asked to link by name and type, and
    // clusterOf is keyed by name. The ids play no part in the link, which is why the browser's
    // "c0" can stand for "S0" here.
    auto idOf = [](size_t i) { return "S" + std::to_string(i); };
    auto nameOf = [](size_t i) { return "Snooze case " + std::to_string(i); };
    // Both sides have to state the same type for a link, so the custom group is announced and
    // linked as "custom" and the others as "site".
    auto typeOf = [&](size_t i) { return cases[i].own.is_object() ? cases[i].own.value("groupType", "site") : "site"; };

    // Each case a group of its own, frozen here: 5-min snoozes after a
    // 2-min delay, a 60-min cool-down.
    Json groups = Json::array();
    Json snoozes = Json::object();
    Json roster = Json::array();
    for (size_t i = 0; i < n; ++i) {
        Json g = {{"id", idOf(i)}, {"name", nameOf(i)}, {"groupType", "site"}, {"mode", "instant"},
                  {"sites", {"s" + std::to_string(i) + ".example"}}, {"allowSnooze", true}, {"snoozeMinutes", 5},
                  {"snoozeActivationDelayMinutes", 2}, {"snoozeCooldownMinutes", 60}, {"snoozeConfirmations", 1},
                  {"freezeMode", "frozen"}, {"frozenAtMs", now - 60 * kMinute}};
        // Keys in `own` replace the common ones, so the custom case turns "site" into "custom" and
        // keeps the 5, 2 and 60 minutes.
        if (cases[i].own.is_object()) g.update(cases[i].own);
        groups.push_back(g);
        // Just the cases with a snooze of their own get an entry. For the others the refusal check
        // further down compares nothing with nothing, which also proves that no entry was made.
        if (!cases[i].mine.is_null()) {
            Json s = cases[i].mine;
            s["justification"] = "mine";
            snoozes[idOf(i)] = s;
        }
        roster.push_back({{"id", "c" + std::to_string(i)}, {"name", nameOf(i)}, {"type", typeOf(i)}});
    }
    writeDocument({{"blockedGroups", groups}, {"groupSnoozes", snoozes},
                   {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    LinePeer peer(hub->port(), "chrome");
    ASSERT_TRUE(peer.waitFor("welcome", [](const Json&) { return true; })) << peer.noise;
    peer.send({{"kind", "groups-announce"}, {"groups", roster}});
    ASSERT_TRUE(peer.waitFor("peers", [](const Json&) { return true; }));
    pumpFor(std::chrono::milliseconds(300));
    // Linked before they were frozen here.
    Json mine = Json::array();
    for (size_t i = 0; i < n; ++i) mine.push_back({{"id", idOf(i)}, {"name", nameOf(i)}, {"type", typeOf(i)}});
    // The test speaks to the hub through the bridge calls itself, without the page, so that groups
    // already frozen in the document can be linked as if the link were the older of the two.
    hub->announceFromBridge(Json({{"groups", mine}}).dump());
    for (size_t i = 0; i < n; ++i) {
        hub->connectFromBridge(Json({{"toProgram", "chrome"}, {"groupName", nameOf(i)}, {"groupType", typeOf(i)}}).dump());
    }
    std::map<std::string, std::string> clusterOf;  // group name -> cluster id
    for (const auto& c : Json::parse(hub->clustersJSON())) clusterOf[c["groupName"].get<std::string>()] = c["id"].get<std::string>();
    // Fewer entries than cases would mean that a link was not made or that two clusters share a
    // name; the notes could then not be told apart.
    ASSERT_EQ(clusterOf.size(), n);
    click(".tab[data-tab='connection']");
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#clusters [data-cluster]').length === " + std::to_string(n)));
    // Read after the linking, so that the comparison for the refused cases covers what the shared
    // snoozes do and nothing that the setting up did.
    const Json before = storedDocument();

    auto note = [&](size_t i) {
        return textOf("#clusters [data-cluster='" + clusterOf[nameOf(i)] + "'] .cluster-note");
    };
    Json taken = Json::object();
    // The same attack again and again: each time a newer snooze.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Adding the round puts `sent` up to 2 ms ahead of the clock. Where a time was taken from
        // the clock itself, the checks subtract it again: with the clock at 1000 in round 2, sent
        // is 1002 and a hub stamp of 1000 still passes.
        const double sent = epochMs() + round;
        std::vector<Json> shared;
        for (size_t i = 0; i < n; ++i) {
            Json snooze = cases[i].shared(sent);
            snooze["justification"] = "from the browser";
            // Kept as sent, since the stored snooze is compared with these very numbers and a
            // second call with another time would give others.
            shared.push_back(snooze);
            peer.send({{"kind", "group-sync"}, {"groupName", nameOf(i)}, {"groupType", typeOf(i)},
                       {"snoozeTs", cases[i].snoozeTs(sent)}, {"snooze", snooze}});
        }
        // Every one stamped by the hub (one ahead of its clock as its now),
        // looked at by the page, the taken ones stored.
        std::string seen;
        ASSERT_TRUE(pumpUntilTrue([&] {
            // Started anew at every try, so the expression holds one complete set of stamps: for
            // each cluster, that the page has seen exactly the stamp the hub gave it.
            seen = "true";
            for (const auto& c : Json::parse(hub->clustersJSON())) {
                const double ts = c.value("shared", Json::object()).value("snoozeTs", 0.0);
                // The lower bound is the clock at the start of the round, which keeps the previous
                // round's stamps from counting. The upper one leaves 5 s of tolerance; stamps 55
                // minutes ahead, in the year 2286 or at the largest number must have been brought
                // down to pass. A cluster without a stamp reads as 0 and keeps the wait going.
                if (!(ts >= sent - round && ts <= epochMs() + 5000)) return false;
                seen += " && state.snoozeSeen[" + c["id"].dump() + "] === " + Json(ts).dump();
            }
            return true;
        })) << hub->clustersJSON();
        // This has to come before the stored snoozes are read. A refused snooze leaves no trace in
        // the document, so without the wait "unchanged" could merely mean "not looked at yet".
        ASSERT_TRUE(pageUntil(seen)) << peer.noise;
        // Being seen and being stored are separate steps, so the taken cases are waited for as
        // well. The refused ones have nothing to wait for here.
        ASSERT_TRUE(pumpUntilTrue([&] {
            const Json s = storedDocument()["groupSnoozes"];
            for (size_t i = 0; i < n; ++i) {
                if (!cases[i].refused && !s.contains(idOf(i))) return false;
            }
            return true;
        })) << storedDocument().dump();
        // The page decided at some moment between `sent` and this one, which gives the two bounds
        // for the start of a taken snooze.
        const double judged = epochMs();
        const Json stored = storedDocument()["groupSnoozes"];
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(cases[i].what);
            const std::string id = idOf(i);
            const std::string refusedBecause =
                std::string("The shared snooze was not taken into \u201c") + nameOf(i) + "\u201d: ";
            if (cases[i].refused) {
                EXPECT_EQ(note(i), refusedBecause + cases[i].refused + ".");
                // An absent entry reads as null on both sides. The group's own snooze must be the
                // same to the last field, its justification "mine" included.
                EXPECT_EQ(stored.value(id, Json()), before["groupSnoozes"].value(id, Json()));
            } else if (round == 0) {
                // Taken: its end as shared, its start after the delay here,
                // the cool-down here after it.
                ASSERT_TRUE(stored.contains(id));
                const Json s = stored[id];
                // Without a shared start this is 0 and the delay here decides. A start one minute
                // in the past loses to the delay in the same way.
                const double from = shared[i].value("startsAtMs", 0.0);
                EXPECT_EQ(note(i), "");
                EXPECT_EQ(s["untilMs"], shared[i]["untilMs"]);
                // With `sent` at 0 and `judged` at 800 ms, the start must lie between 120,000 and
                // 120,800 ms. For the browser's own delay the shared start of 125,000 ms is later
                // than both, so the bounds meet and the start must be exactly the shared one, as
                // long as the page decides within 5 s.
                EXPECT_GE(s["startsAtMs"].get<double>(), std::max(sent + 2 * kMinute, from));
                EXPECT_LE(s["startsAtMs"].get<double>(), std::max(judged + 2 * kMinute, from));
                // Reckoned from the group's own 60 minutes. The shared cool-down of a hundred
                // years must leave no trace, as it would lock the group's snoozes for good.
                EXPECT_EQ(s["cooldownUntilMs"].get<double>(), s["untilMs"].get<double>() + 60 * kMinute);
                EXPECT_EQ(s["justification"], "from the browser");
                EXPECT_GE(s["grantedAtMs"].get<double>(), sent - round);
                taken[id] = s;
            } else {
                // Taken before and pending now: the next one is refused.
                EXPECT_EQ(note(i), refusedBecause + "a snooze of the group is about to start here.");
                // The whole record is compared, so a newer shared snooze can't push the end, the
                // start or the cool-down of the first one further out.
                EXPECT_EQ(stored[id], taken[id]);
            }
        }
        if (HasFailure()) screenshot("shared-snooze-refusals.png");
    }
}

// ---- snooze settings of a frozen group ----

// Snoozing off and the group frozen here: settings that would make the
// snoozes easier on the day snoozing is turned on are a weakening all the
// same, from a linked browser (parental: not taken) and in the editor
// (normal: asked first).
TEST_F(PageLinkGuards, EasierSnoozeSettingsWeakenAFrozenGroupWithSnoozingOff) {
    const double now = epochMs();
    // The strict settings both groups start with, and the yardstick at the end of every check.
    // They matter although snoozing is off, because they would apply from the moment it is turned
    // on.
    const Json snoozeOff = {{"allowSnooze", false}, {"snoozeMinutes", 5}, {"snoozeActivationDelayMinutes", 2},
                            {"snoozeCooldownMinutes", 60}, {"snoozeConfirmations", 2}};
    Json parental = {{"id", "P"}, {"name", "Parental games"}, {"groupType", "site"}, {"mode", "instant"},
                     {"sites", {"games.example"}}, {"freezeMode", "parental"}, {"frozenAtMs", now - 60 * kMinute},
                     {"parentalPasswordHash", "pbkdf2-sha256$1000$AAAA"}, {"parentalPasswordSalt", "AAAA"}};
    parental.update(snoozeOff);
    Json normal = {{"id", "N"}, {"name", "Normal news"}, {"groupType", "site"}, {"mode", "instant"},
                   {"sites", {"news.example"}}, {"freezeMode", "frozen"}, {"frozenAtMs", now - 60 * kMinute}};
    normal.update(snoozeOff);
    writeDocument({{"blockedGroups", {parental, normal}}, {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    LinePeer peer(hub->port(), "chrome");
    ASSERT_TRUE(peer.waitFor("welcome", [](const Json&) { return true; })) << peer.noise;
    peer.send({{"kind", "groups-announce"},
               {"groups", Json::array({{{"id", "c-p"}, {"name", "Parental games"}, {"type", "site"}}})}});
    ASSERT_TRUE(peer.waitFor("peers", [](const Json&) { return true; }));
    pumpFor(std::chrono::milliseconds(300));
    // Linked before it was frozen here.
    hub->announceFromBridge(R"({"groups":[{"id":"P","name":"Parental games","type":"site"}]})");
    hub->connectFromBridge(R"({"toProgram":"chrome","groupName":"Parental games","groupType":"site"})");
    ASSERT_EQ(Json::parse(hub->clustersJSON()).size(), 1u);
    click(".tab[data-tab='connection']");
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters [data-cluster]')"));
    // Picks out the five snooze settings and nothing else, so that other fields the page may write
    // don't disturb the comparison. A setting missing from the stored group becomes null and fails
    // it.
    auto snoozeSettings = [&](const std::string& id) {
        Json out = Json::object();
        const Json g = storedGroup(id);
        for (const auto& [key, value] : snoozeOff.items()) out[key] = g.value(key, Json());
        return out;
    };
    ASSERT_EQ(snoozeSettings("P"), snoozeOff);

    struct Easing {
        const char* what;
        Json scalars;
    };
    // Each setting is eased on its own first, so that one left out of the judgement shows up by
    // name; in "all four" it would be hidden behind the other three. 600 minutes against 5 is a
    // longer snooze, and 0 removes a cool-down, a confirmation or a delay.
    const Easing easings[] = {
        {"ten-hour snoozes", {{"snoozeMinutes", 600}}},
        {"no cool-down", {{"snoozeCooldownMinutes", 0}}},
        {"no confirmations", {{"snoozeConfirmations", 0}}},
        {"no delay", {{"snoozeActivationDelayMinutes", 0}}},
        {"all four", {{"snoozeMinutes", 600}, {"snoozeCooldownMinutes", 0}, {"snoozeConfirmations", 0},
                      {"snoozeActivationDelayMinutes", 0}}},
    };
    double ts = epochMs();
    auto sync = [&](const Json& scalars) {
        // Every message gets a stamp one second later than the one before, so that it is the newer
        // one whatever the clock reads; two messages could otherwise fall into the same
        // millisecond.
        ts += 1000;
        // The full set is sent with just the easing changed, so a refusal can have no other cause.
        // With an empty object the message repeats the group's own settings.
        Json all = snoozeOff;
        all.update(scalars);
        peer.send({{"kind", "group-sync"}, {"groupName", "Parental games"}, {"groupType", "site"}, {"ts", ts},
                   {"scalars", all}, {"sites", {"games.example"}}});
    };
    const std::string notTaken =
        "Not taken into \u201cParental games\u201d: the group is frozen here, and the shared settings would make "
        "snoozing easier.";
    for (int round = 0; round < 2; ++round) {
        for (const Easing& e : easings) {
            SCOPED_TRACE(std::string(e.what) + ", round " + std::to_string(round));
            // The group's own settings, shared: taken, nothing to say.
            sync(Json::object());
            // The note of the previous easing has to be gone first. Otherwise the next wait would
            // be met at once by the old note, and the easing under test might not have been judged
            // at all.
            ASSERT_TRUE(pageUntil("!document.querySelector('#clusters .cluster-note')"));
            sync(e.scalars);
            ASSERT_TRUE(pageUntil("document.querySelector('#clusters .cluster-note')"));
            EXPECT_EQ(textOf("#clusters .cluster-note"), notTaken);
            EXPECT_EQ(snoozeSettings("P"), snoozeOff);
        }
    }

    // In the editor: a longer snooze of the normal group asks first; no
    // keeps it as it was.
    click(".tab[data-tab='groups']");
    click(".group-item[data-key='N']");
    // Setting a field's value from script fires no events, so the input and change events a user's
    // typing would cause are sent by hand. They bubble to reach listeners further up in the
    // editor.
    ASSERT_EQ(page("(() => { const e = document.querySelector('#editor [name=\"snoozeMinutes\"]'); e.value = '600';"
                   " e.dispatchEvent(new Event('input', {bubbles: true}));"
                   " e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"),
              Json(true));
    // The answer is queued before the click, ready for when the question comes.
    dialogs->confirms.push_back(false);
    // Counted before the click, so the wait ends with a new question and back() is that question.
    const size_t asked = dialogs->asked.size();
    click("#save-group");
    ASSERT_TRUE(pumpUntilTrue([&] { return dialogs->asked.size() > asked; }));
    EXPECT_NE(dialogs->asked.back().find("make snoozing easier"), std::string::npos) << dialogs->asked.back();
    // Nothing signals that a save did not happen, so the page gets half a second in which a wrong
    // one would reach the document.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(snoozeSettings("N"), snoozeOff);
}

// ---- pairing requests ----

TEST_F(PageLinkGuards, RequestsStayWhereTheyAreAndAllowAsksNamingTheOrigin) {
    writeDocument({{"blockedGroups", Json::array()}, {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    click(".tab[data-tab='connection']");
    const std::string first = "moz-extension://first-to-ask";
    const std::string firstRow = "#origin-requests [data-origin='" + first + "']";
    // The refused upgrade is itself the pairing request: it is what puts the row on the page.
    ASSERT_EQ(ask(first), 403);
    ASSERT_TRUE(pageUntil("document.querySelector(" + Json(firstRow).dump() + ")"));
    // regex_match has to fit the whole text, so a single request must show one time and no count.
    EXPECT_TRUE(std::regex_match(textOf(firstRow + " .asked"), std::regex("asked at \\d\\d:\\d\\d:\\d\\d")))
        << textOf(firstRow + " .asked");
    // The request came from this process, so the name is that of the test's own executable;
    // renaming the test target changes it.
    EXPECT_EQ(textOf(firstRow + " .program"), "HushwallPanel_PageLinkGuardsTests");
    // The row, its node and where it is drawn.
    const std::string where = "(() => { const r = document.querySelector(" + Json(firstRow).dump() +
                              "); const b = r.getBoundingClientRect(); return r === window.__firstRow && "
                              "b.top === window.__firstBox.top && b.bottom === window.__firstBox.bottom; })()";
    // The box is a snapshot that does not follow the element, which makes it usable for comparison
    // later. The closing `true` is the value handed back.
    ASSERT_EQ(page("window.__firstRow = document.querySelector(" + Json(firstRow).dump() +
                   "); window.__firstBox = window.__firstRow.getBoundingClientRect(); true"),
              Json(true));

    // Newcomers again and again, each a program of its own, the first
    // asking on: each goes below, named by its program, and the first row
    // stays as it is, where it is, as tall as it was.
    std::vector<std::string> newcomers;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(ask(first), 403);
        newcomers.push_back("chrome-extension://newcomer" + std::to_string(round));
        const std::string program = "browser-" + std::to_string(round);
        {
            // The asker lives just until the hub lists its origin. It is a separate program
            // because the row has to bear that program's name and not the one of the test.
            OriginAsker newcomer(tmp.path() / "programs", program, static_cast<uint16_t>(hub->port()), newcomers.back(),
                                 0, 100);
            ASSERT_TRUE(pumpUntilTrue(
                [&] {
                    const auto listed = hubRequests();
                    return std::find(listed.begin(), listed.end(), newcomers.back()) != listed.end();
                },
                std::chrono::milliseconds(30000)));
        }
        const std::string row = "#origin-requests [data-origin='" + newcomers.back() + "']";
        ASSERT_TRUE(pageUntil("document.querySelector('#origin-requests').lastElementChild === document.querySelector(" +
                              Json(row).dump() + ")"));
        EXPECT_EQ(page(where), Json(true));
        // The page must keep the hub's own order, not merely hold the same set of rows.
        EXPECT_EQ(page("[...document.querySelectorAll('#origin-requests [data-origin]')].map((r) => r.dataset.origin)"),
                  Json(hubRequests()));
        EXPECT_EQ(textOf(row + " .program"), program);
        const std::string asked = textOf(firstRow + " .asked");
        // One request before the loop and one per round: 2 times in round 0, 5 times in round 3.
        // The text grows from one time to two, and the row has to stay as tall as it was all the
        // same.
        EXPECT_TRUE(std::regex_match(asked, std::regex("asked " + std::to_string(round + 2) +
                                                       " times: first \\d\\d:\\d\\d:\\d\\d, last \\d\\d:\\d\\d:\\d\\d")))
            << asked;
    }
    screenshot("connection-requests-in-place.png");

    // Allow asks first, naming the origin exactly; no is no.
    const std::string target = newcomers[1];
    const std::string targetRow = "#origin-requests [data-origin='" + target + "']";
    const auto allowed = hub->allowedOrigins();
    click(targetRow + " .allow");
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=cancel]')"));
    EXPECT_NE(textOf("#page-dialog .modal-text").find("Allow " + target + " to connect?"), std::string::npos)
        << textOf("#page-dialog .modal-text");
    click("#page-dialog [name=cancel]");
    // Time for a wrongly given permission to reach the hub; there is no event to wait for when the
    // answer is no.
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(hub->allowedOrigins(), allowed);
    EXPECT_TRUE(pageUntil("document.querySelector(" + Json(targetRow).dump() + ")"));

    // Yes: allowed, its row gone, the others where they were.
    click(targetRow + " .allow");
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')"));
    click("#page-dialog [name=confirm]");
    ASSERT_TRUE(pumpUntilTrue([&] {
        const auto now = hub->allowedOrigins();
        return std::find(now.begin(), now.end(), target) != now.end();
    }));
    ASSERT_TRUE(pageUntil("!document.querySelector(" + Json(targetRow).dump() + ")"));
    EXPECT_EQ(page(where), Json(true));
    // The test program asks here with an origin that another program brought up, and gets in: the
    // permission goes with the origin, not with the program that first asked. That is why the
    // question has to name the origin exactly.
    EXPECT_EQ(ask(target), 101);
}

// A program that makes up origins, a new one every 0.1 s, fills one row,
// however often its row is refused; the real browser, asking every 2 s,
// is listed at its first try beside its program's name, and allowed.
TEST_F(PageLinkGuards, AProgramMakingUpOriginsCannotHideTheBrowsersRequest) {
    writeDocument({{"blockedGroups", Json::array()}, {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    click(".tab[data-tab='connection']");
    const auto port = static_cast<uint16_t>(hub->port());
    const auto programs = tmp.path() / "programs";
    // The %d gives each try an origin of its own, and 100 is the pause in milliseconds. It keeps
    // asking through the whole test, also while the browser's request is shown and allowed.
    OriginAsker flooder(programs, "flooder", port, "chrome-extension://made-up-%d", 0, 100);
    auto rowsOf = [&](const std::string& program) {
        return page("[...document.querySelectorAll('#origin-requests [data-origin]')].filter((r) => r.dataset.program === " +
                    Json(program).dump() + ").map((r) => r.dataset.origin)");
    };
    ASSERT_TRUE(pageUntil("document.querySelectorAll('#origin-requests [data-program=\"flooder\"]').length === 1"));
    // Twenty made-up origins come before the browser's first request, so the list has had its
    // chance to fill up.
    ASSERT_TRUE(pumpUntilTrue([&] { return flooder.tries().size() >= 20; }));

    const std::string real = "chrome-extension://realextensionrealextensionrealext";
    OriginAsker chromium(programs, "chromium", port, real, 0, 2000);
    const std::string realRow = "#origin-requests [data-origin='" + real + "']";
    ASSERT_TRUE(pageUntil("document.querySelector(" + Json(realRow).dump() + ")"));
    EXPECT_EQ(textOf(realRow + " .program"), "chromium");
    ASSERT_FALSE(chromium.tries().empty());
    const double firstTry = static_cast<double>(chromium.tries().front().atMs);
    const Json status = Json::parse(hub->currentStatusJSON());
    for (const auto& r : status["originRequests"]) {
        if (r["origin"] == real) {
            // The tolerance of one second is half the browser's 2 s between tries. A request
            // listed at the second try would be about 2000 ms off and fail.
            EXPECT_NEAR(r["firstAskedMs"].get<double>(), firstTry, 1000);
        }
    }
    ASSERT_EQ(page("window.__realRow = document.querySelector(" + Json(realRow).dump() + "); true"), Json(true));

    // Refused again and again: the flooder's next made-up origin takes its
    // row again, below; the browser's row stays as it is.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Json before = rowsOf("flooder");
        // One row for the flooder, also after the ten or more new origins it has tried since its
        // last row appeared.
        ASSERT_EQ(before.size(), 1u) << before.dump();
        click("#origin-requests [data-origin='" + before[0].get<std::string>() + "'] .refuse");
        ASSERT_TRUE(pumpUntilTrue([&] {
            const Json now = rowsOf("flooder");
            // The count alone would be met by the old row before the refusal takes effect, so the
            // origin must have changed too.
            return now.size() == 1 && now[0] != before[0];
        })) << rowsOf("flooder").dump();
        EXPECT_EQ(page("document.querySelectorAll('#origin-requests [data-origin]').length"), 2);
        // The flooder was listed first and stood above. Once its row is refused, the browser's row
        // moves up to the top and the flooder's next one comes in below. The node must still be
        // the remembered one.
        EXPECT_EQ(page("document.querySelector('#origin-requests').firstElementChild === window.__realRow"), Json(true));
        const size_t tries = flooder.tries().size();
        // About a second of further tries, so that the next round, or the text after the loop,
        // sees a row that has gathered many origins.
        ASSERT_TRUE(pumpUntilTrue([&] { return flooder.tries().size() >= tries + 10; }));
    }
    const std::string flooded = textOf("#origin-requests [data-program='flooder'] .asked");
    EXPECT_TRUE(std::regex_search(flooded, std::regex("\\(\\d+ of them with other origins\\)$"))) << flooded;
    screenshot("connection-requests-flooded.png");

    // Allowed: the browser's next try is taken.
    click(realRow + " .allow");
    ASSERT_TRUE(pageUntil("document.querySelector('#page-dialog [name=confirm]')"));
    click("#page-dialog [name=confirm]");
    // The test sends nothing itself: the browser's program is still asking every 2 s, and its next
    // try has to end with 101.
    ASSERT_TRUE(pumpUntilTrue(
        [&] {
            const auto& t = chromium.tries();
            return !t.empty() && t.back().status == 101;
        },
        std::chrono::milliseconds(20000)));
}

// ---- what peers say ----

// Sites and application names a browser shares are drawn as they are read:
// a direction control or another invisible character shows as its code,
// and a site holding one is not taken into the group.
TEST_F(PageLinkGuards, PeerTextsAreShownAsTheyAreRead) {
    writeDocument({{"blockedGroups", Json::array({{{"id", "G"}, {"name", "Social"}, {"groupType", "site"},
                                                  {"mode", "instant"}, {"sites", {"social.example"}}}})},
                   {"globalSettings", {{"connection", {{"serverEnabled", true}}}}}});
    hub->start();
    ASSERT_TRUE(hub->running()) << hub->lastError();
    open();
    LinePeer peer(hub->port(), "chrome");
    ASSERT_TRUE(peer.waitFor("welcome", [](const Json&) { return true; })) << peer.noise;
    peer.send({{"kind", "groups-announce"}, {"groups", Json::array({{{"id", "c"}, {"name", "Social"}, {"type", "site"}}})}});
    click(".tab[data-tab='connection']");
    // The browser appears as a choice once the page knows of it, so the link is asked for after
    // the announcement has arrived.
    ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#link-program option')].some(o => o.value === 'chrome')"));
    hub->connectFromBridge(R"({"toProgram":"chrome","groupName":"Social","groupType":"site"})");
    ASSERT_EQ(Json::parse(hub->clustersJSON()).size(), 1u);
    ASSERT_TRUE(pageUntil("document.querySelector('#clusters [data-cluster]')"));
    struct Text {
        std::string given;
        std::string shown;
    };
    // The first reverses the reading direction, so that the end of a name can pass for something
    // else; the second takes up no room; the third has a control at either end, where trimming
    // might lose it. Each is to be replaced by its code point where it stands, the rest of the
    // text left alone.
    const Text texts[] = {
        {"exe.\u202Etxt.example", "exe.<U+202E>txt.example"},
        {"zero\u200Bwidth.example", "zero<U+200B>width.example"},
        {"\u2067isolated.example\u2069", "<U+2067>isolated.example<U+2069>"},
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new harmless site per round is the sign to wait for: once it is stored last, the page
        // has dealt with the whole message, the refused sites before and after it included.
        const std::string fine = "fine" + std::to_string(round) + ".example";
        Json sites = {"social.example", fine};
        for (const auto& t : texts) sites.push_back(t.given);
        peer.send({{"kind", "group-sync"}, {"groupName", "Social"}, {"groupType", "site"}, {"ts", epochMs()},
                   {"scalars", {{"enabled", true}, {"mode", "instant"}}}, {"sites", sites},
                   {"apps", Json::array({{{"name", "Term\u202Elani"}}, {{"name", "Files"}}})}});
        ASSERT_TRUE(pumpUntilTrue([&] {
            const Json g = storedGroup("G");
            return g.contains("sites") && g["sites"].back() == fine;
        })) << storedGroup("G").dump();
        // Only the sites that are drawn as they are read are taken.
        Json taken = Json::array({"social.example"});
        // Sites from earlier rounds stay although later messages no longer carry them: after round
        // 2 the group holds social.example, fine0, fine1 and fine2.
        for (int r = 0; r <= round; ++r) taken.push_back("fine" + std::to_string(r) + ".example");
        EXPECT_EQ(storedGroup("G")["sites"], taken);
        ASSERT_TRUE(pageUntil("[...document.querySelectorAll('#clusters .cluster-list bdi')].some((e) => e.textContent === " +
                              Json(fine).dump() + ")"));
        // Read in one go after the round's own site is drawn, so the chips belong to the current
        // message and not to the one before.
        const Json chips = page("[...document.querySelectorAll('#clusters .cluster-list bdi')].map((e) => e.textContent)");
        for (const auto& t : texts) {
            EXPECT_NE(std::find(chips.begin(), chips.end(), Json(t.shown)), chips.end()) << chips.dump();
        }
        EXPECT_NE(std::find(chips.begin(), chips.end(), Json("Term<U+202E>lani")), chips.end()) << chips.dump();
        // Searches the text of the whole cluster area, not just the chips, for the raw characters;
        // search() gives -1 when there is none. The doubled backslashes leave the escapes for the
        // script's regular expression to read.
        EXPECT_EQ(page("document.querySelector('#clusters').textContent.search(/[\\u202A-\\u202E\\u2066-\\u2069\\u200B]/u)"),
                  -1);
    }
    screenshot("cluster-texts-escaped.png");
}

}  // namespace
