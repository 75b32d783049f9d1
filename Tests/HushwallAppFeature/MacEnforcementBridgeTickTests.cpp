// Whole ticks of the enforcement loop, headless: usage accounting, resets,
// the adapter's blocked set and policy file, timer rows, kills of
// rule-blocked applications, workspace events and the loop's lifecycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "BridgeHarness.hpp"
#include "HushwallMacControl/GuardPolicyStore.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::documentWith;
using test::groupJSON;

// Drives a MacEnforcementBridge over a fake workspace, clock and loop, and checks what a tick
// leaves in the document, the adapter, the log and the overlays. A typical test writes a document,
// puts applications into the fake workspace, makes a bridge, and then either calls start() and
// advances the loop or calls refresh() for a single pass. The order counts: start() already runs a
// pass, so the document and the front application have to be in place before it, and recorded
// actions or log lines are cleared after it where later ones are judged. Table tests build a new
// harness per case, so no usage carries over.
constexpr const char* kGame = "org.example.Game";
constexpr const char* kNotes = "org.example.Notes";

// gtest makes a new fixture for each test, so harness and captured log start fresh. The bridges
// are locals of the test bodies and are therefore destroyed before the harness they run on.
class BridgeTickTest : public ::testing::Test {
protected:
    BridgeHarness h;
    LogCapture log;

    // Adds the application before naming its pid as the front one, so the front process is known
    // to the workspace. Nothing here removes an application that was in front earlier; it merely
    // loses the front.
    void frontmost(pid_t pid, const std::string& id) {
        h.workspace->addApplication(pid, id, true, id + " App");
        h.workspace->setFrontmostProcess(pid);
    }

    // Picks the terminate actions out of what the workspace recorded since the last
    // clearActions(). Forced terminations are another kind and are not in the result. The result
    // is a copy, so a later clearActions() does not empty it.
    std::vector<FakeWorkspace::Action> terminations() const {
        std::vector<FakeWorkspace::Action> out;
        for (const auto& a : h.workspace->actions()) {
            if (a.kind == FakeWorkspace::ActionKind::terminate) out.push_back(a);
        }
        return out;
    }
};

// Usage grows by the clock time between two ticks, not by a fixed second per tick, which is why
// the test can move the clock apart from the loop. The four groups differ in what decides a
// charge: mode, listed applications and duplicate entries.
TEST_F(BridgeTickTest, ChargesTheFrontmostApplicationsTimedGroupsCappedAtFourIntervals) {
    h.writeDocument(documentWith({groupJSON("games", "Games", "timer", {kGame}),
                                  groupJSON("notes", "Notes", "after-minutes", {kNotes}),
                                  groupJSON("instant", "Instant", "instant", {kGame}),
                                  groupJSON("twice", "Twice", "timer", {kGame, kGame})}));
    frontmost(100, kGame);
    auto bridge = h.makeBridge();
    bridge->start();
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 1000);
    EXPECT_DOUBLE_EQ(h.usageMs("twice"), 1000) << "a group holding the application twice is charged once";
    // Both 0 and the -1 that stands for a missing counter pass here, since an uncharged group may
    // or may not have an entry yet.
    EXPECT_LE(h.usageMs("notes"), 0) << "a group without the frontmost application is not charged";
    EXPECT_DOUBLE_EQ(h.usageMs("instant"), -1) << "instant groups have no counters";

    // The main thread stalled for ten seconds: four intervals are charged.
    h.clock.advance(9.0);
    // The tick sees 9 + 1 = 10 seconds gone, but at most 4 x 1000 ms are added: 1000 + 4000 =
    // 5000. Without the cap, time in which nothing was observed would use up the budget.
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 5000);

    // A clock set back charges nothing.
    h.clock.advance(-100.0);
    // The tick sees 1 - 100 = -99 seconds. The counter must not shrink, and the tick must still
    // take the earlier time as its new starting point, or the next one would charge nothing
    // either.
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 5000);

    // A browser in front is no application: nothing charged.
    h.loop.advance(1.0);
    // One more ordinary second, 5000 + 1000, proves that charging went on from the clock's new
    // time.
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 6000);
    frontmost(101, "firefox-esr");
    // Two ticks rather than one, so that neither the tick that notices the change of application
    // nor the one after it adds anything.
    h.loop.advance(1.0);
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 6000);
}

// An application can answer to several identifiers. Both charging and blocking have to match any
// of them, so the groups for debian-xterm and debian-uxterm are each charged for the one process.
TEST_F(BridgeTickTest, AGroupWithTheEntryOfTheFrontmostProgramIsChargedAndBlocksIt) {
    // uxterm's xterm in front: listed under debian-uxterm, debian-xterm beside it.
    h.writeDocument(documentWith({groupJSON("xterm", "XTerm", "timer", {"debian-xterm"}),
                                  groupJSON("uxterm", "UXTerm", "timer", {"debian-uxterm"}),
                                  groupJSON("notes", "Notes", "timer", {kNotes}),
                                  groupJSON("rules", "Rules", "instant", {},
                                            R"((r) => r.register("tickEvent", "b", (e) => e.block("debian-xterm")))")}));
    // addApplication() returns a reference to the workspace's own entry, so the second identifier
    // set here is what the bridge sees.
    h.workspace->addApplication(100, std::string("debian-uxterm"), true, "UXTerm").alsoIdentifiers = {"debian-xterm"};
    h.workspace->setFrontmostProcess(100);
    auto bridge = h.makeBridge();
    bridge->start();
    // Drops what the pass inside start() recorded, so the terminations below come from the tick
    // that follows.
    h.workspace->clearActions();
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(h.usageMs("xterm"), 1000);
    EXPECT_DOUBLE_EQ(h.usageMs("uxterm"), 1000);
    EXPECT_LE(h.usageMs("notes"), 0);
    // The rule blocks debian-xterm, but the line names the application by its main identifier. At
    // least one is asked for because the pass in start() may have logged a kill too.
    EXPECT_GE(BridgeHarness::count(*bridge, "Killed blocked app: debian-uxterm"), 1);
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(terminations().empty());
    for (const auto& a : terminations()) EXPECT_EQ(a.processIdentifier, 100);
}

// An expired period moves the anchor forward by whole periods instead of to the present, so resets
// keep their time of day. With 24 hours and an anchor 50 hours old, two periods fit and the new
// anchor is 2 hours old. A period counts as over at exactly its length, and an interval of zero or
// less switches resets off.
TEST_F(BridgeTickTest, BudgetPeriodsResetOnTheGroupsOwnGrid) {
    const double nowMs = BridgeHarness::kStart * 1000;
    const double hour = 3600000;
    struct Case {
        const char* name;
        int resetHours;
        // Negative ages put the anchor ahead of the clock: -1 gives nowMs + 1 hour.
        std::optional<double> anchorAge;  // hours before now; none: no anchor yet
        double expectedUsage;
        double expectedAnchor;
    } cases[] = {
        {"expired twice over", 24, 50, 0, nowMs - 2 * hour},
        {"within the period", 24, 10, 7000, nowMs - 10 * hour},
        {"exactly one period", 24, 24, 0, nowMs},
        {"never resets", 0, 500, 7000, nowMs - 500 * hour},
        {"negative interval never resets", -5, 500, 7000, nowMs - 500 * hour},
        {"new group gets its anchor now", 24, std::nullopt, 7000, nowMs},
        // Ahead of the clock: by less than a period after the clock was set
        // back, else no period of the group's (a new one starts now).
        {"an hour ahead, the clock set back", 24, -1, 7000, nowMs + hour},
        {"more than a period ahead", 24, -25, 0, nowMs},
        {"centuries ahead", 24, -1e7, 0, nowMs},
        {"ahead, never resets", 0, -100, 7000, nowMs + 100 * hour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shadows nothing but replaces the fixture's h for this case: a document of its own keeps
        // one case's counter and anchor out of the next.
        BridgeHarness local;
        auto doc = documentWith({groupJSON("g", "G", "timer", {kNotes}, "", 15, c.resetHours)});
        doc["usageTimersMs"] = {{"g", 7000}};
        // With no age the key is left out altogether, which is the state of a group that has usage
        // but has not been given an anchor.
        if (c.anchorAge) doc["usageResetAtMs"] = {{"g", nowMs - *c.anchorAge * hour}};
        local.writeDocument(doc);
        auto bridge = local.makeBridge();
        // A refresh without start() charges no time, so the counter can be compared exactly with
        // 7000 or 0.
        bridge->refresh();
        const auto written = local.document();
        EXPECT_DOUBLE_EQ(written["usageTimersMs"]["g"].get<double>(), c.expectedUsage);
        EXPECT_DOUBLE_EQ(written["usageResetAtMs"]["g"].get<double>(), c.expectedAnchor);
    }
}

// Follows one budget across its limit. One minute is 60000 ms and 59500 are used, so the first
// pass leaves half a second and blocks nothing; the next tick adds 1000 and crosses the limit.
TEST_F(BridgeTickTest, UsedUpBudgetReachesTheAdapterThePolicyFileAndAZeroRow) {
    auto doc = documentWith({groupJSON("games", "Games", "timer", {kGame}, "", 1)});
    doc["usageTimersMs"] = {{"games", 59500}};
    h.writeDocument(doc);
    frontmost(100, kGame);
    auto bridge = h.makeBridge();
    bridge->start();
    EXPECT_TRUE(bridge->adapter().currentBlockedBundleIdentifiers().get().empty());
    // The size is asserted before the row is indexed, since an empty list would make the next line
    // read past its end.
    ASSERT_EQ(bridge->overlay().model().rows.get().size(), 1u);
    EXPECT_NEAR(bridge->overlay().model().rows.get()[0].remainingSeconds, 0.5, 1e-6);

    h.loop.advance(1.0);
    // The block has to show in the adapter and in the saved policy after the same tick, so the two
    // cannot be a tick apart.
    EXPECT_EQ(bridge->adapter().currentBlockedBundleIdentifiers().get(), std::set<std::string>{kGame});
    const auto policy = GuardPolicyStore(h.policyFile()).load();
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->targets.size(), 1u);
    EXPECT_EQ(policy->targets[0].bundleIdentifier, kGame);
    const auto& rows = bridge->overlay().model().rows.get();
    ASSERT_EQ(rows.size(), 1u);
    // Usage is now 60500 of 60000 ms. The row shows 0 and not -0.5, and it stays in the list
    // although the budget is gone.
    EXPECT_EQ(rows[0], (TimerOverlayRow{"games", "Games", 0}));
}

// A group without an id in the document gets one made up while loading. Counters stored under such
// an id would leave stray entries in the document, so the group is left out of both usage maps.
TEST_F(BridgeTickTest, GeneratedGroupIdsGetNoCountersButStillBlock) {
    auto nameless = groupJSON("", "Nameless", "timer", {kGame}, "", 1);
    nameless.erase("id");
    h.writeDocument(documentWith({nameless, groupJSON("games", "Games", "timer", {kGame})}));
    frontmost(100, kGame);
    auto bridge = h.makeBridge();
    bridge->start();
    h.loop.advance(3.0);
    const auto doc = h.document();
    // Both groups time the application in front, so a size of 1 means that the nameless one was
    // skipped and not just idle.
    EXPECT_EQ(doc["usageTimersMs"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["usageResetAtMs"].size(), 1u) << doc.dump();
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 3000);

    // Its blocking still works: an instant group without an id blocks at once.
    auto instant = groupJSON("", "Instant", "instant", {kNotes});
    instant.erase("id");
    // Replaces the document under a running bridge; the next tick has to pick it up without a
    // restart.
    h.writeDocument(documentWith({instant}));
    h.loop.advance(1.0);
    EXPECT_EQ(bridge->adapter().currentBlockedBundleIdentifiers().get(), std::set<std::string>{kNotes});
}

// Two bridges share one document file, the second through a store of its own. Just one of them may
// charge at a time, or each second in front would count twice.
TEST_F(BridgeTickTest, TwoLoopsOverOneDocumentChargeEachSecondOnce) {
    h.writeDocument(documentWith({groupJSON("games", "Games", "timer", {kGame})}));
    frontmost(100, kGame);
    auto first = h.makeBridge();
    auto second = h.makeBridge(h.makeStore());
    first->start();
    // Half a second of offset keeps the two from ticking at the same moment: the first ticks at 1,
    // 2 and 3 seconds, the second at 1.5, 2.5 and 3.5.
    h.loop.advance(0.5);
    second->start();
    h.loop.advance(3.0);
    // Six ticks have run by now, three per loop, and the sum is still 3000.
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 3000);

    // The owner goes away: the other loop takes over without a gap or a double.
    first->stop();
    h.loop.advance(2.0);
    // The second loop ticks twice in these two seconds and adds 1000 each time, 3000 to 5000.
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 5000);
    // Destroying a bridge that is already stopped must not disturb the one that took over.
    first.reset();
    h.loop.advance(1.0);
    EXPECT_DOUBLE_EQ(h.usageMs("games"), 6000);
}

// A hub whose shared usage is whatever the test says.
class ScriptedHub final : public UsageSyncHub {
public:
    // Handed back unchanged for any group, whatever was contributed, so a test can pose as a hub
    // with impossible numbers.
    ConnectionHub::SharedUsage shared;
    std::vector<hub::Value> contributions;
    std::optional<ConnectionHub::SharedUsage> sharedUsage(const std::string&) override { return shared; }
    void applySync(const std::string&, const std::string&, const std::string&, const hub::Value& contribution,
                   double) override {
        // Kept so that a test can count how often the loop has synced.
        contributions.push_back(contribution);
    }
};

// Shared usage is checked before it is merged. A value that is not finite, is negative, or comes
// with a reset too far ahead leaves the local counter and anchor as they were.
TEST_F(BridgeTickTest, UnsoundSharedUsageFromTheHubNeverReachesTheDocument) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One second old, so the local period is far from over and no reset of the loop's own can
    // alter the numbers.
    const double anchor = BridgeHarness::kStart * 1000 - 1000;
    struct Case {
        const char* name;
        double ms;
        double resetAtMs;
    } cases[] = {{"not a number", nan, nan},
                 {"infinite", inf, inf},
                 {"negative", -5000, -inf},
                 {"a reset two periods ahead", 2000, anchor + 2 * 24 * 3600000.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness local;
        auto doc = documentWith({groupJSON("games", "Games", "timer", {kGame})});
        doc["usageTimersMs"] = {{"games", 2000}};
        doc["usageResetAtMs"] = {{"games", anchor}};
        local.writeDocument(doc);
        auto scripted = std::make_shared<ScriptedHub>();
        scripted->shared = {c.ms, c.resetAtMs};
        // The bridge is built by hand so that its environment holds the scripted hub.
        auto env = local.environment();
        env.hub = scripted;
        MacEnforcementBridge bridge(local.store, 1.0, env);
        bridge.refresh();
        // The second pass would show a bad value that the first one had kept in memory without
        // writing it.
        bridge.refresh();
        const auto written = local.document();
        EXPECT_DOUBLE_EQ(written["usageTimersMs"]["games"].get<double>(), 2000);
        EXPECT_DOUBLE_EQ(written["usageResetAtMs"]["games"].get<double>(), anchor);
        // One contribution per refresh: a rejected answer does not end the syncing.
        EXPECT_EQ(scripted->contributions.size(), 2u);
    }
}

// The rule blocks three applications and each meets a different end. The browser is dropped before
// it reaches the blocked set, while this process stays in the set and is spared when it comes to
// terminating, by its process id.
TEST_F(BridgeTickTest, RuleBlockedApplicationInFrontIsTerminatedOnEveryTickButNeverABrowserOrThisProcess) {
    h.writeDocument(documentWith({groupJSON(
        "rules", "Rules", "instant", {},
        R"((r) => r.register("tickEvent", "b", (e) => { e.block("org.example.Game"); e.block("firefox-esr");
                                                        e.block("org.example.Self"); }))")}));
    h.workspace->addApplication(100, std::string(kGame), true, "Game");
    h.workspace->addApplication(101, std::string("firefox-esr"), true, "Firefox");
    // Uses the real pid of the test run, because that is what the bridge can recognise as itself.
    h.workspace->addApplication(getpid(), std::string("org.example.Self"), true, "This program");
    h.workspace->setFrontmostProcess(100);
    auto bridge = h.makeBridge();
    bridge->start();
    EXPECT_EQ(bridge->blockedAppBundleIDs(), (std::set<std::string>{kGame, "org.example.Self"}))
        << "a browser is never blocked";
    h.workspace->clearActions();

    h.loop.advance(3.0);
    // Three ticks give three lines. The fake application stays in front after being terminated, so
    // this shows that a kill is tried again and not remembered as done.
    EXPECT_EQ(BridgeHarness::count(*bridge, "Killed blocked app: org.example.Game"), 3);
    for (const auto& a : terminations()) EXPECT_EQ(a.processIdentifier, 100) << "only the game is terminated";

    // This process in front, blocked by its own rule: never terminated.
    h.workspace->setFrontmostProcess(getpid());
    h.workspace->clearActions();
    h.loop.advance(2.0);
    for (const auto& a : terminations()) EXPECT_NE(a.processIdentifier, getpid());
    // A browser in front counts as no application: no kill, no line.
    h.workspace->setFrontmostProcess(101);
    const int before = BridgeHarness::count(*bridge, "Killed blocked app: ");
    h.workspace->clearActions();
    h.loop.advance(2.0);
    for (const auto& a : terminations()) EXPECT_NE(a.processIdentifier, 101);
    // Asked by name, since the log still holds the game's lines from earlier.
    EXPECT_EQ(BridgeHarness::count(*bridge, "Killed blocked app: firefox-esr"), 0);
    EXPECT_GE(BridgeHarness::count(*bridge, "Killed blocked app: "), before);
}

// Notifications are queued and handed to the rules at the next tick in the order they came, each
// followed by an appChangedEvent whose reason names the change. The switch is found by the tick
// itself, which compares the front application with the one before, and so it comes last.
TEST_F(BridgeTickTest, LifecycleAndSwitchEventsReachTheRulesInOrder) {
    // The rule logs every event it gets; the loop logs every event it fires.
    h.writeDocument(documentWith({groupJSON(
        "watch", "Watch", "instant", {kGame},
        R"((r) => { for (const t of ["tickEvent", "openAppEvent", "focusEvent", "closeAppEvent", "unfocusEvent",
                                     "minimizeEvent", "unminimizeEvent", "appChangedEvent", "switchAppEvent"])
                      r.register(t, "w", (e, h) => { if (e.type !== "tickEvent")
                          h.log("got " + e.type + " " + (e.data.reason || "") + " " + (e.data.bundleId || "") +
                                (e.data.previousAppId ? e.data.previousAppId + ">" + e.data.currentAppId : "")); }); })")}));
    auto& notes = h.workspace->addApplication(200, std::string(kNotes), true, "Notes");
    h.workspace->setFrontmostProcess(200);
    auto bridge = h.makeBridge();
    bridge->start();
    // Discards the lines of the pass in start(), so that just the events posted below are
    // compared.
    bridge->drainLogJSON();

    RunningApplication agent;
    agent.processIdentifier = 300;
    agent.bundleIdentifier = "org.example.Agent";
    agent.isRegular = false;
    RunningApplication browser;
    browser.processIdentifier = 301;
    browser.bundleIdentifier = "chromium";
    browser.isRegular = true;
    RunningApplication game;
    game.processIdentifier = 100;
    game.bundleIdentifier = kGame;
    game.isRegular = true;
    h.workspace->post(WorkspaceNotification::didLaunchApplication, agent);     // not regular: dropped
    h.workspace->post(WorkspaceNotification::didActivateApplication, agent);   // kept
    h.workspace->post(WorkspaceNotification::didLaunchApplication, browser);   // browsers: dropped
    h.workspace->post(WorkspaceNotification::didLaunchApplication, game);
    // Notes was in front when the bridge started, which also makes it the previousAppId of the
    // switch.
    h.workspace->post(WorkspaceNotification::didDeactivateApplication, notes);
    h.workspace->addApplication(100, std::string(kGame), true, "Game");
    // No notification is posted for this change; the tick has to notice it alone.
    h.workspace->setFrontmostProcess(100);
    h.loop.advance(1.0);

    std::vector<std::string> got;
    for (const auto& m : BridgeHarness::messages(*bridge)) {
        if (m.rfind("got ", 0) == 0) got.push_back(m);
    }
    // Two spaces after the event type mean that the reason was empty. A switch carries no bundleId
    // but the pair previous>current.
    const std::vector<std::string> expected{
        "got focusEvent  org.example.Agent",
        "got appChangedEvent focus org.example.Agent",
        "got openAppEvent  org.example.Game",
        "got appChangedEvent open org.example.Game",
        "got unfocusEvent  org.example.Notes",
        "got appChangedEvent unfocus org.example.Notes",
        "got switchAppEvent  org.example.Notes>org.example.Game",
        "got appChangedEvent switch org.example.Notes>org.example.Game",
    };
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.contains("[MacEnforcementBridge] [Watch] log: event fired: switchAppEvent | target: org.example.Game"
                             " | app: org.example.Game | url: app://org.example.Game"));

    // Events queued before stop() are gone after the next start().
    bridge->drainLogJSON();
    h.workspace->post(WorkspaceNotification::didLaunchApplication, game);
    // Delivers the notification to the bridge without letting a tick run, so the event is waiting
    // in the queue when stop() comes.
    h.loop.runPending();
    bridge->stop();
    EXPECT_EQ(h.workspace->observerCount(), 0u);
    bridge->start();
    EXPECT_EQ(h.workspace->observerCount(), 1u);
    h.loop.advance(1.0);
    // The log was drained before the post, so the openAppEvent lines of the first half cannot be
    // counted here.
    EXPECT_EQ(BridgeHarness::count(*bridge, "openAppEvent"), 0);
}

// The same handler prints its fields for a tick and for a snooze press, with a browser in front,
// because the two fill in the front application differently.
TEST_F(BridgeTickTest, EveryEventCarriesTheFrontmostApplicationAndTheRunningApplications) {
    h.writeDocument(documentWith({groupJSON(
        "watch", "Watch", "instant", {},
        R"((r) => { const show = (e, h) => h.log(e.type + "|" + e.data.appId + "|" + e.data.appName + "|" +
                                                 e.data.isBrowser + "|" + e.data.groupName + "|" + e.url + "|" +
                                                 e.hostname + "|" + e.data.allApps);
                    r.register("tickEvent", "t", show); r.registerSnoozePress("s", show); })")}));
    h.workspace->addApplication(100, std::string(kGame), true, "Game");
    h.workspace->addApplication(101, std::string("org.example.Nameless"), true);
    h.workspace->addApplication(102, std::string("chromium"), true, "Chromium");
    h.workspace->addApplication(103, std::string("org.example.Agent"), false, "Agent");
    // An application without an identifier cannot be matched by a rule, so it is absent from the
    // expected list, as are the browser and the one that is not regular.
    h.workspace->addApplication(104, std::nullopt, true, "No entry");
    h.workspace->setFrontmostProcess(102);
    auto bridge = h.makeBridge();
    bridge->refresh();
    bridge->fireSnoozePress("watch");

    // An application without a name is listed under its identifier.
    const std::string apps = R"([{"id":"org.example.Game","name":"Game","isBrowser":false},)"
                             R"({"id":"org.example.Nameless","name":"org.example.Nameless","isBrowser":false}])";
    const auto messages = BridgeHarness::messages(*bridge);
    // Gives the first message with the prefix, or a text that matches no expectation, so a missing
    // event shows up in the failure output.
    auto find = [&](const std::string& prefix) {
        for (const auto& m : messages) {
            if (m.rfind(prefix, 0) == 0) return m;
        }
        return std::string("(none)");
    };
    EXPECT_EQ(find("tickEvent|"), "tickEvent||Chromium|false|Watch|||" + apps)
        << "a browser in front is no application in the tick, but its name is shown";
    EXPECT_EQ(find("snoozePress|"), "snoozePress|chromium|Chromium|false|Watch|app://chromium|chromium|" + apps)
        << "events outside the tick take the frontmost application as it is";
}

// The list of running applications is kept between ticks. A launch notification renews it by the
// next tick, and a slower renewal catches applications that came without one.
TEST_F(BridgeTickTest, RunningApplicationsListFollowsTheWorkspace) {
    h.writeDocument(documentWith({groupJSON(
        "watch", "Watch", "instant", {},
        R"((r) => r.register("tickEvent", "t", (e, h) => h.log("apps " + JSON.parse(e.data.allApps).length)))")}));
    h.workspace->addApplication(100, std::string(kGame), true, "Game");
    auto bridge = h.makeBridge();
    bridge->start();
    // Takes the last match because the log may still hold the counts of earlier ticks.
    auto lastCount = [&] {
        std::string last;
        for (const auto& m : BridgeHarness::messages(*bridge)) {
            if (m.rfind("apps ", 0) == 0) last = m.substr(5);
        }
        return last;
    };
    EXPECT_EQ(lastCount(), "1");

    // A launch is listed by the next tick.
    RunningApplication& notes = h.workspace->addApplication(200, std::string(kNotes), true, "Notes");
    h.workspace->post(WorkspaceNotification::didLaunchApplication, notes);
    h.loop.advance(1.0);
    EXPECT_EQ(lastCount(), "2");

    // One that arrives unannounced is listed within a few ticks.
    h.workspace->addApplication(300, std::string("org.example.Quiet"), true, "Quiet");
    bool listed = false;
    // Twelve ticks are an upper limit, so the test does not depend on the exact interval of the
    // renewal.
    for (int i = 0; i < 12 && !listed; ++i) {
        h.loop.advance(1.0);
        listed = lastCount() == "3";
    }
    EXPECT_TRUE(listed);
}

// start() on a running bridge has to change nothing: a second timer would double the ticks, and a
// second observer would double the events.
TEST_F(BridgeTickTest, StartTwiceKeepsOneTimerAndStopHidesTheOverlays) {
    auto doc = documentWith({groupJSON("games", "Games", "timer", {kGame})});
    h.writeDocument(doc);
    frontmost(100, kGame);
    auto bridge = h.makeBridge();
    bridge->start();
    bridge->start();
    EXPECT_EQ(h.loop.activeTimers(), 1u);
    int startLines = 0;
    for (const auto& line : log.lines()) startLines += line == "[MacEnforcementBridge] start() called";
    EXPECT_EQ(startLines, 1);
    EXPECT_TRUE(log.contains("[MacEnforcementBridge] AppGroup.containerURL = nil"));

    ASSERT_NE(bridge->overlay().panel(), nullptr);
    EXPECT_TRUE(bridge->overlay().panel()->isVisible());
    bridge->stop();
    EXPECT_FALSE(bridge->isStarted());
    EXPECT_EQ(h.loop.activeTimers(), 0u);
    EXPECT_FALSE(bridge->overlay().panel()->isVisible());

    // A refresh while stopped charges nothing and may show the rows again.
    const double before = h.usageMs("games");
    // Moves the clock without the loop. If the refresh charged time, the counter would be 2000
    // higher.
    h.clock.advance(2.0);
    bridge->refresh();
    EXPECT_DOUBLE_EQ(h.usageMs("games"), before);
    EXPECT_TRUE(bridge->overlay().panel()->isVisible());

    bridge->start();
    bridge->stop();
    bridge->start();
    // Stopping and starting again must leave one timer and one observer, not one per start.
    EXPECT_EQ(h.loop.activeTimers(), 1u);
    EXPECT_EQ(h.workspace->observerCount(), 1u);
}

// No document is written beforehand. The pass in start() has to create it and then go on with the
// defaults, which block nothing and open no panels.
TEST_F(BridgeTickTest, MissingDocumentIsSeededAndATickStillRuns) {
    auto bridge = h.makeBridge();
    bridge->start();
    // Compared as parsed JSON, so spacing and key order in the file do not matter.
    EXPECT_EQ(h.document(), json::Json::parse(TolvaneWebStore::defaultDocument));
    EXPECT_TRUE(bridge->adapter().currentBlockedBundleIdentifiers().get().empty());
    EXPECT_TRUE(bridge->panelOverlay().panelsByGroup().empty());
}

}  // namespace
}  // namespace hushwall
