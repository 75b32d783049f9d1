// The rules as the loop drives them through the real rule host: dispatch
// and decisions, window intents and local files, rule building and the rule
// log, panel events and application panels.
#include <gtest/gtest.h>

#include <fstream>

#include "BridgeHarness.hpp"

namespace hushwall {
namespace {

using test::BridgeHarness;
using test::decisionJS;
using test::documentWith;
using test::groupJSON;

constexpr const char* kGame = "org.example.Game";

// Most tests write a document whose rules are small scripts, let the bridge run a tick or fire one
// event, and then read the result from the blocked set, the overlays, the workspace's recorded
// actions or the rule log. With the answer runtime a rule is a function of the event, and the
// object it returns carries its decisions, timers, panels and intents.
class BridgeRuleTest : public ::testing::Test {
protected:
    BridgeHarness h;
    LogCapture log;

    void SetUp() override {
        h.useAnswerRuntime();
        h.workspace->addApplication(100, std::string(kGame), true, "Game");
        h.workspace->setFrontmostProcess(100);
    }

    // A custom group whose rule answers `answer` (a script expression over
    // the event `e`).
    static json::Json rule(const std::string& id, const std::string& name, const std::string& answer,
                           std::vector<std::string> apps = {}) {
        // The parentheses around the answer matter: without them a bare {} would be read as an
        // empty function body and the rule would return undefined instead of an object.
        return groupJSON(id, name, "instant", std::move(apps), "(e) => (" + answer + ")");
    }

    // Returns the recorded actions of one kind in the order they happened. The record also holds
    // what earlier ticks did, so tests call clearActions() before the step they measure.
    std::vector<FakeWorkspace::Action> actionsOf(FakeWorkspace::ActionKind kind) const {
        std::vector<FakeWorkspace::Action> out;
        for (const auto& a : h.workspace->actions()) {
            if (a.kind == kind) out.push_back(a);
        }
        return out;
    }
};

TEST_F(BridgeRuleTest, TickAnswersBecomeTheBlockedSetTimerRowsToastsAndPanels) {
    // Keeps the answer to tick events only; for anything else the rule returns an empty object.
    const std::string tickOnly = "e.type !== 'tickEvent' ? {} : ";
    h.writeDocument(documentWith({
        rule("a", "Alpha",
             tickOnly + "{decisions: [" + decisionJS("shield", "['com.a', 'com.b']") + ", " +
                 decisionJS("shield") + ", " + decisionJS("log", "[]", "to the screen", "{surface: 'screen', level: 'warn'}") +
                 ", " + decisionJS("log", "[]", "log only", "{surface: 'nowhere'}") +
                 "], timers: [{id: 't', groupId: 'a', displayName: 'Break', direction: 'down', currentMs: 90500, "
                 "isPaused: false}, {id: 'p', groupId: 'a', displayName: 'Paused', direction: 'down', currentMs: 1, "
                 "isPaused: true}, {id: 'n', groupId: 'a', displayName: 'Over', direction: 'down', currentMs: -5, "
                 "isPaused: false}], panels: [{id: 'p1', groupId: 'a', title: 'One'}, {id: 'p2', title: 'Loose'}]}"),
        rule("b", "Beta", tickOnly + "{decisions: [" + decisionJS("allow", "['com.b']") + "]}"),
    }));
    auto bridge = h.makeBridge();
    // Starting runs the first tick at once, so the results can be read without advancing the loop.
    bridge->start();

    // Alpha shields com.a and com.b, its second shield has no targets and adds the game in front,
    // and Beta's allow takes com.b out again.
    EXPECT_EQ(bridge->adapter().currentBlockedBundleIdentifiers().get(),
              (std::set<std::string>{"com.a", kGame}))
        << "an allow in one group cancels a shield of another; an empty shield names the frontmost application";
    // A row's id is the group id, a dot and the timer id. 90500 ms becomes 90.5 seconds, the
    // paused timer p gets no row, and the -5 ms of n is raised to 0.
    const std::vector<TimerOverlayRow> rows{{"a.t", "Break", 90.5}, {"a.n", "Over", 0}};
    EXPECT_EQ(bridge->overlay().model().rows.get(), rows);
    const auto& toasts = bridge->toastOverlay().model().toasts.get();
    // Of the two log decisions only the one with the surface 'screen' becomes a toast, with the
    // group's name in front; the other surface leaves just a log line.
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].message, "[Alpha] to the screen");
    EXPECT_EQ(toasts[0].level, "warn");
    EXPECT_TRUE(log.contains("[MacEnforcementBridge] [Alpha] log: log only"));
    const auto& panels = bridge->panelOverlay().panelsByGroup();
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panels.at("a").at(0).id, "p1");
    EXPECT_EQ(panels.at("").at(0).id, "p2") << "a panel without a group is filed under the empty text";

    // The next tick answers nothing: its panels and rows go.
    h.writeDocument(documentWith({rule("a", "Alpha", "{}")}));
    // An edited source is not picked up by itself, so the old rule is dropped and the new one
    // built before the tick.
    bridge->cleanRule("a");
    bridge->buildRule("a");
    h.loop.advance(1.0);
    EXPECT_TRUE(bridge->panelOverlay().panelsByGroup().empty());
    EXPECT_TRUE(bridge->adapter().currentBlockedBundleIdentifiers().get().empty());
}

// The page keys a snooze by the group id as it wrote it; that id and the
// group's may differ in Unicode form and are still the same group.
TEST_F(BridgeRuleTest, AnActiveSnoozeSilencesItsGroupWhateverFormItsIdIsWrittenIn) {
    const std::string decomposed = "cafe\u0301";  // e and a combining acute accent
    // Both forms look the same but differ as bytes: in UTF-8 the accented letter takes two bytes
    // here and three in the decomposed form, so a plain string comparison would miss the match.
    const std::string composed = "caf\u00E9";
    struct Case {
        const char* name;
        std::string groupID, snoozeKey;
        bool silenced;
    };
    // The last case has the bare letter without an accent. It guards against a comparison that
    // strips accents and would let one group's snooze silence another.
    const Case cases[] = {
        {"decomposed id, same key", decomposed, decomposed, true},
        {"decomposed id, composed key", decomposed, composed, true},
        {"composed id, decomposed key", composed, decomposed, true},
        {"another group's snooze", decomposed, "cafe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own harness, so no snooze or loaded rule carries over. The fixture's
        // setup does not reach it and is repeated here.
        BridgeHarness harness;
        harness.useAnswerRuntime();
        harness.workspace->addApplication(100, std::string(kGame), true, "Game");
        harness.workspace->setFrontmostProcess(100);
        json::Json doc = documentWith({rule(c.groupID, "Caf\u00E9",
                                            "e.type !== 'tickEvent' ? {} : {decisions: [" +
                                                decisionJS("shield", "['com.a']") + "]}",
                                            {kGame})});
        const double nowMs = BridgeHarness::kStart * 1000;
        // The snooze began a minute before the clock's start and ends ten minutes after it, so it
        // is active for the starting tick and the one a second later.
        doc["groupSnoozes"] = {{c.snoozeKey, {{"startsAtMs", nowMs - 60000}, {"untilMs", nowMs + 600000}}}};
        harness.writeDocument(doc);
        auto bridge = harness.makeBridge();
        bridge->start();
        harness.loop.advance(1.0);
        const auto blocked = bridge->adapter().currentBlockedBundleIdentifiers().get();
        // Only com.a is checked, because it can come from nowhere but the rule's answer, while the
        // game is also on the group's own list.
        EXPECT_EQ(blocked.count("com.a"), c.silenced ? 0u : 1u) << "the rule got its tick events";
        bridge->stop();
    }
}

TEST_F(BridgeRuleTest, SingleEventAnswersActAtOnce) {
    // The odd quotes in the log text close the script's string, join e.data.appId to it and open
    // it again, so the message is put together when the rule runs.
    h.writeDocument(documentWith({rule(
        "a", "Alpha",
        "e.type !== 'snoozePress' ? {} : {decisions: [" + decisionJS("shield", "['com.other']") + ", " +
            decisionJS("log", "[]", "pressed " + std::string("' + e.data.appId + '")) +
            "], timers: [{id: 't', groupId: 'a', displayName: 'T', direction: 'up', currentMs: 1, isPaused: false}], "
            "panels: [{id: 'now', title: 'Now'}]}",
        {kGame})}));
    auto bridge = h.makeBridge();
    bridge->start();
    // Drops what the starting tick did, since the group also lists the game in front; the single
    // terminate counted below must come from the press.
    h.workspace->clearActions();
    bridge->fireSnoozePress("a");
    // An unknown group has to leave no trace: the counts of one terminate, one toast and one log
    // line below cover both calls.
    bridge->fireSnoozePress("no such group");

    const auto terminated = actionsOf(FakeWorkspace::ActionKind::terminate);
    ASSERT_EQ(terminated.size(), 1u) << "a shield terminates the frontmost application, not its targets";
    EXPECT_EQ(terminated[0].bundleIdentifier, kGame);
    ASSERT_EQ(bridge->toastOverlay().model().toasts.get().size(), 1u);
    EXPECT_EQ(bridge->toastOverlay().model().toasts.get()[0].message, "[Alpha] pressed org.example.Game");
    // The answer gives this panel no groupId, yet it is filed under the group whose event was
    // fired. In a tick's answer such a panel goes under the empty text instead.
    EXPECT_EQ(bridge->panelOverlay().panelsByGroup().at("a").at(0).id, "now");
    EXPECT_TRUE(log.contains("[MacEnforcementBridge] [Alpha] log: event fired: snoozePress | target: org.example.Game"
                             " | url: app://org.example.Game"));
    EXPECT_EQ(bridge->overlay().model().rows.get().size(), 0u) << "timers of single events are dropped";
    EXPECT_EQ(BridgeHarness::count(*bridge, "snoozePress"), 1);

    // The next tick replaces the single event's panels.
    h.loop.advance(1.0);
    EXPECT_TRUE(bridge->panelOverlay().panelsByGroup().empty());
}

TEST_F(BridgeRuleTest, WindowIntentsActOnApplicationsButNeverOnBrowsers) {
    h.workspace->addApplication(101, std::string("firefox"), true, "Firefox");
    h.workspace->addApplication(102, std::string("org.example.Other"), true, "Other");
    h.workspace->setInstalled("org.example.Other", "/usr/share/applications/org.example.Other.desktop");
    // Each case lists the processes terminated, the lines logged under "system", the blocked set
    // afterwards and the number of applications opened. A browser as target is never terminated
    // itself: blocking it does nothing, and closing it falls back to process 100, the one in
    // front.
    struct Case {
        const char* name;
        const char* intents;
        std::vector<pid_t> terminated;
        std::vector<std::string> lines;
        std::set<std::string> blocked;
        int opened;
    } cases[] = {
        {"block a running application", "[{kind: 'window', action: 'blockApp', target: 'org.example.Other'}]", {102},
         {"App blocked: org.example.Other"}, {"org.example.Other"}, 0},
        {"block a browser", "[{kind: 'window', action: 'blockApp', target: 'firefox'}]", {}, {}, {}, 0},
        {"unblock what was never blocked", "[{kind: 'window', action: 'unblockApp', target: 'com.never'}]", {},
         {"App unblocked: com.never"}, {}, 0},
        {"close a browser closes the frontmost", "[{kind: 'window', action: 'close', target: 'firefox'}]", {100}, {},
         {}, 0},
        {"close without target", "[{kind: 'window', action: 'close'}]", {100}, {}, {}, 0},
        {"open an installed application", "[{kind: 'window', action: 'openApp', target: 'org.example.Other'}]", {},
         {"App opened: org.example.Other"}, {}, 1},
        {"open an unknown application", "[{kind: 'window', action: 'openApp', target: 'com.unknown'}]", {}, {}, {},
         0},
        {"unknown action", "[{kind: 'window', action: 'explode', target: 'org.example.Other'}]", {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.writeDocument(documentWith({rule("a", "Alpha",
                                           std::string("e.type !== 'snoozePress' ? {} : {intents: ") + c.intents + "}")}));
        // A new bridge for each case starts with an empty blocked set. It is not started, so no
        // tick adds actions of its own.
        auto bridge = h.makeBridge();
        // The first press only warms up: its log lines and actions are thrown away. The second is
        // measured, which also shows that a repeated intent acts again, as with process 102, which
        // is terminated and logged although the same block was asked for before.
        bridge->fireSnoozePress("a");
        bridge->drainLogJSON();
        h.workspace->clearActions();
        bridge->fireSnoozePress("a");
        std::vector<pid_t> terminated;
        for (const auto& a : actionsOf(FakeWorkspace::ActionKind::terminate)) terminated.push_back(a.processIdentifier);
        EXPECT_EQ(terminated, c.terminated);
        std::vector<std::string> lines;
        for (const auto& entry : bridge->ruleLog()) {
            // The line about the fired event is filed under the group's name, so this filter
            // leaves only what the bridge reports about the intents.
            if (entry.group == "system") lines.push_back(entry.message);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(bridge->blockedAppBundleIDs(), c.blocked);
        EXPECT_EQ(static_cast<int>(actionsOf(FakeWorkspace::ActionKind::open).size()), c.opened);
    }
}

TEST_F(BridgeRuleTest, LocalFileIntentsRoundTripThroughTheBrokerAsLaterEvents) {
    // Write on the tick, read back on the write's reply, log the read's text.
    h.writeDocument(documentWith({rule(
        "a", "Alpha",
        "e.type === 'tickEvent' ? {intents: [{kind: 'localFile', action: 'write', path: 'notes/day.txt', "
        "text: 'hello', groupId: 'a', requestId: 'w1'}, {kind: 'localFile', action: 'write', path: 'x.txt', "
        "text: 'lost', groupId: 'a'}]} : "
        "e.type === 'localFileEvent' && e.data.requestId === 'w1' ? {intents: [{kind: 'localFile', action: 'read', "
        "path: 'notes/day.txt', groupId: 'a', requestId: 'r1'}]} : "
        "e.type === 'localFileEvent' ? {decisions: [" +
            decisionJS("log", "[]", "' + e.data.requestId + ' ' + e.data.ok + ' ' + e.data.text + '",
                       "{surface: 'none'}") +
            "]} : {}")}));
    auto bridge = h.makeBridge();
    // Runs a single tick without starting the loop, so that only queued replies are left for
    // runPending().
    bridge->refresh();
    EXPECT_EQ(BridgeHarness::count(*bridge, "localFileEvent"), 0) << "replies come after the tick";
    // Two pieces of work run: the reply to w1, whose answer queues the read, and then the reply to
    // r1. Work added while the queue is being run is therefore handled in the same call, and the
    // write without a request id gets no reply.
    EXPECT_EQ(h.loop.runPending(), 2);
    EXPECT_EQ(BridgeHarness::count(*bridge, "r1 true hello"), 1);
    EXPECT_EQ(BridgeHarness::count(*bridge, "event fired: localFileEvent"), 2);
    std::ifstream in(h.localFiles() / "notes/day.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hello");
    EXPECT_FALSE(std::filesystem::exists(h.localFiles() / "x.txt")) << "an intent without request id is dropped";
}

TEST_F(BridgeRuleTest, RulesAreBuiltOnceRebuiltOnRequestAndUnloadedWithTheirGroup) {
    // Three kinds of group: a working rule, a source with an unclosed brace that cannot be built,
    // and a plain group without any rule.
    h.writeDocument(documentWith({rule("a", "Alpha", "{}"), groupJSON("b", "Broken", "instant", {}, "(e) => {"),
                                  groupJSON("plain", "Plain", "instant", {kGame})}));
    auto bridge = h.makeBridge();
    bridge->start();
    // With the tick from start() this makes three ticks. The working rule is built on the first
    // and then kept, so its line appears once against three failures.
    h.loop.advance(2.0);
    EXPECT_EQ(BridgeHarness::count(*bridge, "Rule built: 1 handler(s)"), 1);
    EXPECT_EQ(BridgeHarness::count(*bridge, "Rule build failed: "), 3) << "a failing build is tried on every tick";
    // Only Alpha counts: the broken source never gets loaded and the plain group has none.
    EXPECT_EQ(bridge->loadedRuleSources().size(), 1u);

    // An edited source stays unloaded until the page runs the rule again.
    h.writeDocument(documentWith({rule("a", "Alpha", "{decisions: [" + decisionJS("log", "[]", "edited") + "]}"),
                                  groupJSON("plain", "Plain", "instant", {kGame})}));
    h.loop.advance(1.0);
    EXPECT_EQ(BridgeHarness::count(*bridge, "edited"), 0);
    // Cleaning comes first: as the tick above shows, a rule that is still loaded keeps answering
    // from its old source.
    bridge->cleanRule("a");
    bridge->buildRule("a");
    h.loop.advance(1.0);
    EXPECT_EQ(BridgeHarness::count(*bridge, "edited"), 1);

    // Pruning spares only the rule groups, "system" and empty groups.
    bridge->drainLogJSON();
    // Puts a line under "Plain" into the log, and the check below makes sure it is there;
    // otherwise the loop after the tick would pass with nothing to prune.
    bridge->fireSnoozePress("plain");
    ASSERT_FALSE(bridge->ruleLog().empty());
    h.loop.advance(1.0);
    for (const auto& entry : bridge->ruleLog()) EXPECT_NE(entry.group, "Plain") << entry.message;

    // The last rule group disabled: every rule is unloaded, the host stays.
    auto disabled = rule("a", "Alpha", "{}");
    // The group stays in the document and is only switched off, which is enough to unload its rule
    // on the next tick.
    disabled["enabled"] = false;
    h.writeDocument(documentWith({disabled}));
    h.loop.advance(1.0);
    EXPECT_TRUE(bridge->loadedRuleSources().empty());
}

TEST_F(BridgeRuleTest, RuleHostThatCannotBeMadeIsReportedOnEveryTick) {
    h.writeDocument(documentWith({rule("a", "Alpha", "{}")}));
    auto env = h.environment();
    // The factory throws each time it is called. The failure is not remembered: every tick that
    // needs a host tries again and logs again.
    env.makeRuleRuntime = []() -> std::unique_ptr<CustomPolicyRuntime> {
        throw CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable();
    };
    MacEnforcementBridge bridge(h.store, 1.0, env);
    bridge.start();
    h.loop.advance(2.0);
    int lines = 0;
    for (const auto& entry : bridge.ruleLog()) {
        // Adds 1 only when group, level and message all match. The tick from start() and the two
        // that follow give the 3 expected below.
        lines += entry.group == "system" && entry.level == "error" &&
                 entry.message == "Failed to create rule runtime: javaScriptCoreUnavailable";
    }
    EXPECT_EQ(lines, 3);
}

TEST_F(BridgeRuleTest, RuleLogKeepsTheNewest200AndDrainsAsPageJSON) {
    // The bridge is never started here, because a tick would prune the lines of a group without a
    // rule.
    h.writeDocument(documentWith({groupJSON("plain", "Plain", "instant", {})}));
    auto bridge = h.makeBridge();
    // An empty log gives no value at all, not an empty JSON array.
    EXPECT_EQ(bridge->drainLogJSON(), std::nullopt);
    for (int i = 0; i < 250; ++i) {
        // Each press logs one line, so 250 presses push out the oldest 50. The last press has no
        // process in front, and its different text shows that the newest line is the one kept at
        // the end.
        h.workspace->setFrontmostProcess(i < 249 ? 100 : 0);
        bridge->fireSnoozePress("plain");
    }
    ASSERT_EQ(bridge->ruleLog().size(), 200u);
    EXPECT_EQ(bridge->ruleLog().back().message, "event fired: snoozePress | target: none | url: \u2014");

    const auto drained = bridge->drainLogJSON();
    ASSERT_TRUE(drained);
    EXPECT_TRUE(bridge->ruleLog().empty());
    EXPECT_EQ(bridge->drainLogJSON(), std::nullopt);
    // An ordered parse keeps the keys as they were written, which the comparison of the key list
    // relies on.
    auto parsed = json::parseOrdered(*drained);
    ASSERT_TRUE(parsed && parsed->is_array());
    ASSERT_EQ(parsed->size(), 200u);
    const auto& first = (*parsed)[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "group", "message"}));
    EXPECT_EQ(first["timestamp"], "2026-09-21T14:13:20Z");
    EXPECT_EQ(first["group"], "Plain");
    // Finding the prefix at position 0 shows that there are no spaces or line breaks between
    // bracket, key and value.
    EXPECT_EQ(drained->rfind("[{\"timestamp\":\"", 0), 0u) << "compact";
}

TEST_F(BridgeRuleTest, PanelEventsAreThrottledPerControlExceptClicks) {
    h.writeDocument(documentWith({rule(
        "a", "Alpha",
        "e.type !== 'panelEvent' ? {} : {decisions: [" +
            decisionJS("log", "[]", "' + e.data.controlId + ':' + e.data.eventName + ':' + e.data.value + '",
                       "{surface: 'none'}") +
            "]}")}));
    auto bridge = h.makeBridge();
    bridge->start();
    // Collects only the rule's own answers, which start with the control's id, and leaves out the
    // bridge's lines about fired events.
    auto fired = [&] {
        std::vector<std::string> out;
        for (const auto& entry : bridge->ruleLog()) {
            if (entry.message.rfind("slider:", 0) == 0 || entry.message.rfind("other:", 0) == 0) {
                out.push_back(entry.message);
            }
        }
        return out;
    };
    auto handler = bridge->panelOverlay().eventHandler();
    ASSERT_TRUE(handler);
    h.loop.advance(0.1);
    handler("a", "p", "slider", "change", "1", "");
    // Moves the time without running the loop, so no tick can send a held event in between. An
    // event 0.05 s after the last one sent is held and one after 0.15 s goes out, so the interval
    // lies somewhere between the two.
    h.clock.advance(0.05);
    handler("a", "p", "slider", "change", "2", "");  // held
    handler("a", "p", "other", "change", "x", "");   // another control: sent
    handler("a", "p", "slider", "click", "c", "");   // clicks always go
    h.clock.advance(0.1);
    handler("a", "p", "slider", "change", "3", "");  // 0.15 s after the first: sent, the held one dropped
    h.clock.advance(0.01);
    handler("a", "p", "slider", "change", "4", "");  // held until the tick
    EXPECT_EQ(fired(), (std::vector<std::string>{"slider:change:1", "other:change:x", "slider:click:c",
                                                 "slider:change:3"}));
    // The tick sends the held 4, the fifth answer. The 2 never shows up, because the later 3 took
    // its place.
    h.loop.advance(1.0);
    EXPECT_EQ(fired().back(), "slider:change:4");
    EXPECT_EQ(fired().size(), 5u);

    // A panel without a group reaches no rule; application panels are queued.
    handler("", "p", "slider", "click", "none", "");
    handler(PanelOverlayPanelController::systemGroupID, "sys", "ok", "click", "yes", "{\"ok\":\"yes\"}");
    handler(PanelOverlayPanelController::systemGroupID, "sys", "name", "change", "Ann", "");
    EXPECT_EQ(fired().size(), 5u);
    // The queue keeps the order of arrival and joins no events. The keys are written
    // alphabetically, and an empty valuesJSON is left out, as in the second entry.
    EXPECT_EQ(bridge->drainSystemPanelEventsJSON(),
              "[{\"controlId\":\"ok\",\"eventName\":\"click\",\"panelId\":\"sys\",\"value\":\"yes\","
              "\"valuesJSON\":\"{\\\"ok\\\":\\\"yes\\\"}\"},"
              "{\"controlId\":\"name\",\"eventName\":\"change\",\"panelId\":\"sys\",\"value\":\"Ann\"}]");
    // Draining empties the queue, and an empty queue gives no value.
    EXPECT_EQ(bridge->drainSystemPanelEventsJSON(), std::nullopt);
}

TEST_F(BridgeRuleTest, PanelChangesAnsweredToAControlWaitUntilItHasEmitted) {
    h.writeDocument(documentWith({rule(
        "a", "Alpha",
        "e.type === 'tickEvent' ? {panels: [{id: 'form', groupId: 'a', controls: [{id: 'go', type: 'button'}]}]} : "
        "e.type === 'panelEvent' ? {panels: [{id: 'done', groupId: 'a', title: 'Thanks'}]} : {}")}));
    auto bridge = h.makeBridge();
    bridge->start();
    // The tick from start() has put up the form whose button is pressed next.
    ASSERT_EQ(bridge->panelOverlay().panelsByGroup().at("a").at(0).id, "form");
    auto handler = bridge->panelOverlay().eventHandler();
    // The rule has answered with the panel "done" by the time this returns, but the change is only
    // queued on the loop.
    handler("a", "form", "go", "click", "", "");
    EXPECT_EQ(bridge->panelOverlay().panelsByGroup().at("a").at(0).id, "form")
        << "the emitting control's panel must outlive its own handler";
    // Runs the queued change without moving the time; a tick here would bring the form back, since
    // that is the rule's answer to ticks.
    h.loop.runPending();
    EXPECT_EQ(bridge->panelOverlay().panelsByGroup().at("a").at(0).id, "done");

    // Outside a control's event the answer applies at once.
    bridge->firePanelEvent("a", {{"panelId", "form"}});
    EXPECT_EQ(bridge->panelOverlay().panelsByGroup().at("a").at(0).id, "done");
}

TEST_F(BridgeRuleTest, SystemPanelsShowDismissAndIgnoreTextThatIsNoPanel) {
    auto bridge = h.makeBridge();
    // System panels do not pass through rules or ticks, so the bridge need not be started. The two
    // calls after this one must leave the panel already shown as it is.
    bridge->showSystemPanel(R"({"id":"perm","title":"Permission"})");
    bridge->showSystemPanel(R"({"title":"no id"})");
    bridge->showSystemPanel("not json");
    const auto& system = bridge->panelOverlay().panelsByGroup().at(PanelOverlayPanelController::systemGroupID);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].id, "perm");
    // An empty id still removes the panel "perm". Its group's entry goes too, so the whole map is
    // empty rather than holding an empty list.
    bridge->dismissSystemPanel("");
    EXPECT_TRUE(bridge->panelOverlay().panelsByGroup().empty());
}

}  // namespace
}  // namespace hushwall
