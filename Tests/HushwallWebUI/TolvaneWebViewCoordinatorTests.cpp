/*
 * These tests drive a TolvaneWebViewCoordinator from both ends: they feed it bridge messages as
 * the page would, and they read back the scripts it runs in a fake page. Actions and providers
 * write their names into one shared list, so a test can check both that a call was made and in
 * what order. Time stands still until a test advances the manual loop, which makes the
 * once-a-second refresh exact. A refresh runs after startUsagePush and takes its data from the
 * store's document on disk and from the provider texts. Most cases therefore set texts or write
 * the document, clear the recorded scripts, advance the loop and compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/TolvaneWebViewCoordinator.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;

namespace {

// Reads in binary mode so that comparisons see the exact bytes written. A file that cannot be
// opened gives an empty text, not an error, so a comparison with the expected content fails.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The web view: records every script; answers the prompt probe as told.
class FakePage : public PageScriptRunner {
public:
    // The completion runs inside this call, before evaluateScript returns. The coordinator
    // therefore knows the outcome of a push before it builds the next one; a page that answers
    // late needs its own fake, such as HeldPage further down.
    void evaluateScript(const std::string& script, std::function<void(std::optional<bool>)> completion) override {
        scripts.push_back(script);
        if (completion) completion(promptAnswer);
    }
    std::vector<std::string> scripts;
    // One answer serves every script, not just the permission prompt. It also tells the
    // coordinator whether a cluster delta was applied, so tests of either behaviour must set it
    // with both meanings in mind.
    std::optional<bool> promptAnswer = false;
};

// Every action and provider bound to a line in `calls`.
struct Bindings {
    // Actions and providers share this list, so its order shows, for example, that a server start
    // runs its action before the connection state is asked for.
    std::vector<std::string> calls;
    // A name missing here and a name mapped to nullopt look the same to the coordinator: no text.
    // The provider still records that it was asked. A text stays until a test replaces it, so a
    // drained source repeats its text on each refresh.
    std::map<std::string, std::optional<std::string>> texts;  // provider name -> answer

    // The lambdas hold `this`, so the Bindings object must stay in place and outlive any
    // coordinator that was given them.
    TolvaneWebPanelActions actions() {
        TolvaneWebPanelActions a;
        a.onStorePersisted = [this] { calls.push_back("onStorePersisted"); };
        a.onRunCustomGroup = [this](const std::string& g, const std::string& s) { calls.push_back("onRunCustomGroup " + g + " " + s); };
        a.onSnoozePress = [this](const std::string& g) { calls.push_back("onSnoozePress " + g); };
        a.onPanelEvent = [this](const std::string& g, const std::map<std::string, std::string>& data) {
            std::string line = "onPanelEvent " + g;
            // The map walks its keys in sorted order, so the line is the same however the page
            // ordered its fields: `value` sent first still ends up last.
            for (const auto& [k, v] : data) line += " " + k + "=" + v;
            calls.push_back(line);
        };
        a.onShowSystemPanel = [this](const std::string& j) { calls.push_back("onShowSystemPanel " + j); };
        // The brackets keep a dismissal without an id visible, as `onDismissSystemPanel []`.
        a.onDismissSystemPanel = [this](const std::string& id) { calls.push_back("onDismissSystemPanel [" + id + "]"); };
        a.onRequestAppBlockingPermission = [this] { calls.push_back("onRequestAppBlockingPermission"); };
        a.onOpenPermissionSettings = [this] { calls.push_back("onOpenPermissionSettings"); };
        a.onConnectionServerStart = [this](int64_t port) { calls.push_back("onConnectionServerStart " + std::to_string(port)); };
        a.onConnectionServerStop = [this] { calls.push_back("onConnectionServerStop"); };
        a.onGroupsAnnounce = [this](const std::string& j) { calls.push_back("onGroupsAnnounce " + j); };
        a.onGroupConnect = [this](const std::string& j) { calls.push_back("onGroupConnect " + j); };
        a.onGroupDisconnect = [this](const std::string& j) { calls.push_back("onGroupDisconnect " + j); };
        a.onGroupSync = [this](const std::string& j) { calls.push_back("onGroupSync " + j); };
        a.onOriginAllow = [this](const std::string& o) { calls.push_back("onOriginAllow " + o); };
        a.onOriginRefuse = [this](const std::string& o) { calls.push_back("onOriginRefuse " + o); };
        a.onOriginRemove = [this](const std::string& o) { calls.push_back("onOriginRemove " + o); };
        a.onOriginUnrefuse = [this](const std::string& o) { calls.push_back("onOriginUnrefuse " + o); };
        return a;
    }

    TolvaneWebPanelProviders providers() {
        // Makes one provider per name. The inner lambda copies `name` because it is called long
        // after this function has returned; the text is looked up at call time, so changes to
        // `texts` show at the next refresh.
        auto text = [this](const std::string& name) {
            return [this, name]() -> std::optional<std::string> {
                calls.push_back(name);
                auto it = texts.find(name);
                return it == texts.end() ? std::nullopt : it->second;
            };
        };
        TolvaneWebPanelProviders p;
        p.ruleLogJSON = text("ruleLogJSON");
        p.systemPanelEventsJSON = text("systemPanelEventsJSON");
        p.permissionStateJSON = text("permissionStateJSON");
        p.connectionStatusJSON = text("connectionStatusJSON");
        p.clustersJSON = text("clustersJSON");
        p.groupRejectionJSON = text("groupRejectionJSON");
        p.appInventoryChangesJSON = text("appInventoryChangesJSON");
        return p;
    }
};

// Member order matters here. The coordinator is declared last, so it is built after the store,
// loop, page and bindings it uses and destroyed before them. Objects local to a test body die
// earlier than the coordinator, so a test that attaches a local page has to detach it again.
class CoordinatorTest : public ::testing::Test {
protected:
    CoordinatorTest()
        : base(tmp.path() / "shared"),
          store(std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base))),
          coordinator(store, bindings.actions(), bindings.providers(), loop) {
        coordinator.setWebView(&page);
    }

    // Takes the JSON text of a whole message body and delivers it under the handler name the
    // coordinator listens to.
    void send(const std::string& body) { coordinator.userContentController("mgBridge", Json::parse(body)); }
    fs::path document() const { return base / "web-store.json"; }
    // Changes the file behind the store's back, as another process would. The directory must be
    // made first because nothing may have been saved yet. The unnamed stream closes at the end of
    // its statement, so the text is on disk before the next refresh reads it.
    void writeDocument(const std::string& text) {
        fs::create_directories(base);
        std::ofstream(document(), std::ios::binary) << text;
    }

    test::TempDir tmp;
    fs::path base;
    LogCapture log;  // the store's diagnostic lines stay out of the output
    Bindings bindings;
    ManualMainLoop loop;
    std::shared_ptr<TolvaneWebStore> store;
    FakePage page;
    TolvaneWebViewCoordinator coordinator;
};

}  // namespace

// Checks the path from a message to its calls, row by row. An empty expectation is as strict as a
// filled one: neither an action nor a provider may have been touched.
TEST_F(CoordinatorTest, PageMessagesReachTheirActions) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char* body;
        Calls calls;
    };
    // Some rows fix less obvious rules. Kinds are matched with case. A persist-store message needs
    // a `store` value, but even a plain text there still fires the action. Panel values become
    // text: true is 1, false is 0, null is nothing after the equals sign, and the group id is
    // passed separately. Objects handed on as JSON have their keys sorted, so
    // `{"name":"a","id":"1"}` arrives as `{"id":"1","name":"a"}`.
    const Case cases[] = {
        // Malformed bodies and unknown kinds do nothing.
        {R"({"message":{}})", {}},
        {R"({"kind":7})", {}},
        {R"({"kind":"no-such-kind","message":{}})", {}},
        {R"(["persist-store"])", {}},
        {R"({"kind":"Persist-Store","store":{}})", {}},
        // Store persistence.
        {R"({"kind":"persist-store"})", {}},
        {R"({"kind":"persist-store","store":"text"})", {"onStorePersisted"}},
        // Rules and snoozes: the fields must be texts.
        {R"({"kind":"run-custom-group","message":{"groupId":"g","source":"src"}})", {"onRunCustomGroup g src"}},
        {R"({"kind":"run-custom-group","message":{"groupId":"g"}})", {}},
        {R"({"kind":"run-custom-group","message":{"groupId":"g","source":5}})", {}},
        {R"({"kind":"run-custom-group","message":"g"})", {}},
        {R"({"kind":"fire-snooze-press","message":{"groupId":"g"}})", {"onSnoozePress g"}},
        {R"({"kind":"fire-snooze-press","message":{"groupId":true}})", {}},
        // Panel events: every other entry as text.
        {R"({"kind":"custom-panel-event","message":{"groupId":"g","value":3,"checked":true,"off":false,"label":"x","ratio":2.5,"none":null}})",
         {"onPanelEvent g checked=1 label=x none= off=0 ratio=2.5 value=3"}},
        {R"({"kind":"custom-panel-event","message":{"value":3}})", {}},
        // Application panels.
        {R"({"kind":"show-system-panel","message":{"snapshot":{"id":"p","title":"T"}}})", {R"(onShowSystemPanel {"id":"p","title":"T"})"}},
        {R"({"kind":"show-system-panel","message":{"snapshot":[1,2]}})", {"onShowSystemPanel [1,2]"}},
        {R"({"kind":"show-system-panel","message":{"snapshot":"p"}})", {}},
        {R"({"kind":"show-system-panel","message":{}})", {}},
        {R"({"kind":"dismiss-system-panel","message":{"id":"p"}})", {"onDismissSystemPanel [p]"}},
        {R"({"kind":"dismiss-system-panel","message":{}})", {"onDismissSystemPanel []"}},
        {R"({"kind":"dismiss-system-panel","message":{"id":4}})", {"onDismissSystemPanel []"}},
        {R"({"kind":"dismiss-system-panel"})", {}},
        // Permission.
        {R"({"kind":"request-app-blocking-permission"})", {"onRequestAppBlockingPermission"}},
        {R"({"kind":"open-permission-settings","message":5})", {"onOpenPermissionSettings"}},
        // Hub: the connection state and the clusters are pushed at once.
        {R"({"kind":"connection-server-start","message":{"port":9000}})", {"onConnectionServerStart 9000", "connectionStatusJSON"}},
        {R"({"kind":"connection-server-stop"})", {"onConnectionServerStop", "connectionStatusJSON"}},
        {R"({"kind":"connection-status"})", {"connectionStatusJSON"}},
        {R"({"kind":"clusters-status"})", {"clustersJSON"}},
        // Pairing: the origin must be a text; the new state is pushed at once.
        {R"({"kind":"connection-origin-allow","message":{"origin":"moz-extension://a"}})",
         {"onOriginAllow moz-extension://a", "connectionStatusJSON"}},
        {R"({"kind":"connection-origin-refuse","message":{"origin":"moz-extension://a"}})",
         {"onOriginRefuse moz-extension://a", "connectionStatusJSON"}},
        {R"({"kind":"connection-origin-remove","message":{"origin":"moz-extension://a"}})",
         {"onOriginRemove moz-extension://a", "connectionStatusJSON"}},
        {R"({"kind":"connection-origin-unrefuse","message":{"origin":"moz-extension://a"}})",
         {"onOriginUnrefuse moz-extension://a", "connectionStatusJSON"}},
        {R"({"kind":"connection-origin-allow","message":{"origin":["moz-extension://a"]}})", {}},
        {R"({"kind":"connection-origin-remove"})", {}},
        {R"({"kind":"groups-announce","message":{"groups":[{"name":"a","id":"1"}]}})", {R"(onGroupsAnnounce {"groups":[{"id":"1","name":"a"}]})"}},
        {R"({"kind":"groups-announce"})", {}},
        {R"({"kind":"groups-announce","message":"x"})", {}},
        {R"({"kind":"group-connect","message":{"toProgram":"chrome","groupName":"News"}})", {R"(onGroupConnect {"groupName":"News","toProgram":"chrome"})"}},
        {R"({"kind":"group-disconnect","message":{"clusterId":"c"}})", {R"(onGroupDisconnect {"clusterId":"c"})"}},
        {R"({"kind":"group-sync","message":[1]})", {"onGroupSync [1]"}},
    };
    for (const Case& c : cases) {
        // All rows share one coordinator, so calls left from the row before would be counted
        // against this one.
        bindings.calls.clear();
        send(c.body);
        EXPECT_EQ(bindings.calls, c.calls) << c.body;
    }

    // Another handler name is ignored.
    bindings.calls.clear();
    // The body is one that does fire an action under the right handler name, so the silence can
    // come from nothing but the name.
    coordinator.userContentController("other", Json::parse(R"({"kind":"request-app-blocking-permission"})"));
    EXPECT_TRUE(bindings.calls.empty());
}

TEST_F(CoordinatorTest, AbsentActionsDoNothing) {
    // Empty braces leave each action and provider unset. The messages below would reach one of
    // them, so they prove that an unset one is passed over and not called, which for an empty
    // std::function would throw.
    TolvaneWebViewCoordinator bare(store, {}, {}, loop);
    bare.setWebView(&page);
    for (const char* body : {R"({"kind":"fire-snooze-press","message":{"groupId":"g"}})",
                             R"({"kind":"connection-server-start"})", R"({"kind":"clusters-status"})",
                             R"({"kind":"group-sync","message":{}})"}) {
        bare.userContentController("mgBridge", Json::parse(body));
    }
    // Must be checked before the save below. The fixture's coordinator shows the same page over
    // the same store, and a save by one coordinator is pushed to the pages of the others.
    EXPECT_TRUE(page.scripts.empty());
    // The store is written even without the persisted action.
    bare.userContentController("mgBridge", Json::parse(R"({"kind":"persist-store","store":{"blockedGroups":[]}})"));
    EXPECT_EQ(slurp(document()), R"({"blockedGroups":[]})");
}

// Follows one save to its three results: the document, the enforcement plan derived from it, and
// the persisted action.
TEST_F(CoordinatorTest, PersistStoreWritesTheDocumentAndPlanThenRunsTheLoop) {
    send(R"({"kind":"persist-store","store":{"zeta":1,"blockedGroups":[{"id":"G","name":"Work","apps":[{"id":"org.example.Chat"}]}]}})");
    EXPECT_EQ(bindings.calls, std::vector<std::string>{"onStorePersisted"});
    // The document keeps a key the application has no use for here, `zeta`, and comes out with
    // sorted keys at each level, so it is not a byte copy of what the page sent.
    EXPECT_EQ(slurp(document()), R"({"blockedGroups":[{"apps":[{"id":"org.example.Chat"}],"id":"G","name":"Work"}],"zeta":1})");
    // The plan lies beside the document. The single group G gives a single entry, and the `id` of
    // its application becomes the entry's only target id.
    std::optional<Json> plan = json::parse(slurp(base / "enforcement-plan.json"));
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ((*plan)["entries"].size(), 1u);
    EXPECT_EQ((*plan)["entries"][0]["groupID"], "G");
    EXPECT_EQ((*plan)["entries"][0]["applicationTargetIDs"], Json::array({"org.example.Chat"}));

    // A value that is not a document writes nothing, but the loop still runs.
    bindings.calls.clear();
    send(R"({"kind":"persist-store","store":42})");
    EXPECT_EQ(bindings.calls, std::vector<std::string>{"onStorePersisted"});
    // The earlier document must still be there byte for byte; the number 42 neither replaced nor
    // emptied it.
    EXPECT_EQ(slurp(document()), R"({"blockedGroups":[{"apps":[{"id":"org.example.Chat"}],"id":"G","name":"Work"}],"zeta":1})");
}

TEST_F(CoordinatorTest, ASaveReachesThePagesOfTheOtherWindowsOverTheSameDocument) {
    // A second window over the same directory, a third over another one,
    // and a fourth without a web view.
    Bindings otherBindings;
    // A separate store object on the same directory. It shows that coordinators are matched by the
    // document they work on and not by sharing one store instance.
    auto sameStore = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(base));
    TolvaneWebViewCoordinator second(sameStore, otherBindings.actions(), otherBindings.providers(), loop);
    FakePage secondPage;
    second.setWebView(&secondPage);
    auto elsewhere = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(tmp.path() / "other"));
    TolvaneWebViewCoordinator third(elsewhere, otherBindings.actions(), otherBindings.providers(), loop);
    FakePage thirdPage;
    third.setWebView(&thirdPage);
    // This coordinator also matches the saved document but never gets a page, so the save has to
    // pass over it without trying to run a script.
    TolvaneWebViewCoordinator closed(sameStore, otherBindings.actions(), otherBindings.providers(), loop);

    send(R"({"kind":"persist-store","store":{"blockedGroups":[{"id":"G","name":"Line\u2028break \"quoted\""}]}})");
    ASSERT_EQ(secondPage.scripts.size(), 1u);
    EXPECT_EQ(secondPage.scripts[0],
              "window.__mgApplyNativeStore && window.__mgApplyNativeStore("
              R"("{\"blockedGroups\":[{\"id\":\"G\",\"name\":\"Line\u2028break \\\"quoted\\\"\"}]}");)");
    // The saving page has its document already; other documents are others'.
    EXPECT_TRUE(page.scripts.empty());
    EXPECT_TRUE(thirdPage.scripts.empty());

    // The other window saves: the first one's page gets the document.
    second.userContentController("mgBridge", Json::parse(R"({"kind":"persist-store","store":{"blockedGroups":[]}})"));
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0], R"(window.__mgApplyNativeStore && window.__mgApplyNativeStore("{\"blockedGroups\":[]}");)");
    // Still the one script from the first save: the second window's own save was not sent back to
    // it.
    EXPECT_EQ(secondPage.scripts.size(), 1u);
}

// Pins how a start message becomes a port number. What gives no usable number falls back to 8787,
// and a usable number is taken as it is, zero and negatives included.
TEST(CoordinatorRules, PortOfTheConnectionServerStart) {
    struct Case {
        const char* message;  // nullptr: no message
        int64_t port;
    };
    // Fractions are cut towards zero, so 9000.7 gives 9000 and -12.9 gives -12. The limit is the
    // range of int64_t: 9.2e18 fits, 9.3e18 does not. The largest int64_t must come back exactly,
    // which rules out a detour through double, since that would round it up to 2^63, just outside
    // the range. Text, booleans and null are not numbers, even when the text reads "9000".
    const Case cases[] = {
        {nullptr, 8787},
        {"{}", 8787},
        {"[9000]", 8787},
        {R"({"port":9000})", 9000},
        {R"({"port":9000.7})", 9000},
        {R"({"port":-12.9})", -12},
        {R"({"port":0})", 0},
        {R"({"port":"9000"})", 8787},
        {R"({"port":true})", 8787},
        {R"({"port":null})", 8787},
        {R"({"port":1e300})", 8787},
        {R"({"port":-1e300})", 8787},
        {R"({"port":9223372036854775807})", 9223372036854775807},
        {R"({"port":18446744073709551615})", 8787},
        {R"({"port":9.3e18})", 8787},
        {R"({"port":-9.3e18})", 8787},
        {R"({"port":9.2e18})", 9200000000000000000},
    };
    for (const Case& c : cases) {
        // The optional owns the parsed value, so the pointer passed on stays valid during the
        // call. A null pointer stands for a start message without any `message` field.
        std::optional<Json> message = c.message ? std::optional<Json>(Json::parse(c.message)) : std::nullopt;
        EXPECT_EQ(TolvaneWebViewCoordinator::port(message ? &*message : nullptr), c.port) << (c.message ? c.message : "none");
    }
}

TEST(CoordinatorRules, PanelEventDataAndMessageJSON) {
    using Data = std::map<std::string, std::string>;
    // Takes the message itself and drops `groupId`, which is delivered on its own. A text is
    // passed raw, so the quote in `a"b` gains no backslash, while lists and objects become JSON
    // text with sorted keys. Numbers keep a short form: 0.1 stays `0.1` and 1e21 becomes `1e+21`.
    EXPECT_EQ(TolvaneWebViewCoordinator::panelEventData(Json::parse(
                  R"({"groupId":"g","n":-7,"big":1e21,"f":0.1,"s":"a\"b","t":true,"list":[1,"x"],"obj":{"b":1,"a":2}})")),
              (Data{{"big", "1e+21"}, {"f", "0.1"}, {"list", R"([1,"x"])"}, {"n", "-7"}, {"obj", R"({"a":2,"b":1})"},
                    {"s", "a\"b"}, {"t", "1"}}));
    EXPECT_TRUE(TolvaneWebViewCoordinator::panelEventData(Json::parse("[1]")).empty());

    // Unlike panelEventData this one takes the whole body and picks out `message`. The line
    // separator comes out as its three UTF-8 bytes, not as an escape: this text goes to an action,
    // not into a script.
    EXPECT_EQ(TolvaneWebViewCoordinator::messageJSON(Json::parse(R"({"message":{"a":"\u2028<b>"}})")),
              "{\"a\":\"\xE2\x80\xA8<b>\"}");
    // Only an object or a list counts as a message here. Text, null and a missing field all give
    // no value, and the caller then leaves its action alone.
    EXPECT_EQ(TolvaneWebViewCoordinator::messageJSON(Json::parse(R"({"message":"x"})")), std::nullopt);
    EXPECT_EQ(TolvaneWebViewCoordinator::messageJSON(Json::parse(R"({"message":null})")), std::nullopt);
    EXPECT_EQ(TolvaneWebViewCoordinator::messageJSON(Json::parse(R"({})")), std::nullopt);
}

TEST_F(CoordinatorTest, RefreshPushesEachSecondInItsOrder) {
    // The timer `bad` holds a text and is left out of the push without spoiling `g1`. The document
    // has no reset instants, yet the page still gets that map, as `{}`.
    writeDocument(R"({"blockedGroups":[],"usageTimersMs":{"g1":1500,"bad":"x"}})");
    bindings.texts = {
        {"ruleLogJSON", R"([{"id":"1","message":"hello"}])"},
        {"systemPanelEventsJSON", R"([{"panelId":"p"}])"},
        {"permissionStateJSON", R"({"appBlockingGranted":false})"},
        {"connectionStatusJSON", R"({"running":true})"},
        {"clustersJSON", "[]"},
        {"groupRejectionJSON", R"({"reason":"no"})"},
        {"appInventoryChangesJSON", R"([{"id":"new","name":"New","icon":""}])"},
    };
    coordinator.startUsagePush();
    // Starting does not push at once. The first refresh comes when a full second has passed, so at
    // 0.999 the page has seen nothing.
    loop.advance(0.999);
    EXPECT_TRUE(page.scripts.empty());
    loop.advance(0.001);
    // Provider texts are placed in the scripts unchanged, so they must be valid JSON as delivered.
    // The usage is built by the coordinator, with its numbers written as decimals: 1500 becomes
    // 1500.0. The prompt probe comes right after the permission state, so the page knows the state
    // before it is asked to prompt.
    EXPECT_EQ(page.scripts, (std::vector<std::string>{
                                R"(window.__mgApplyNativeUsage({"usageTimersMs":{"g1":1500.0},"usageResetAtMs":{}});)",
                                R"(window.__mgApplyNativeRuleLog([{"id":"1","message":"hello"}]);)",
                                R"(window.__mgSystemPanelEvent([{"panelId":"p"}]);)",
                                R"(window.__mgPermissionState && window.__mgPermissionState({"appBlockingGranted":false});)",
                                "(function(){ if (window.__mgPromptPermissionOnOpen) { window.__mgPromptPermissionOnOpen(); "
                                "return true; } return false; })();",
                                R"(window.__mgConnectionState && window.__mgConnectionState({"running":true});)",
                                R"(window.__mgClustersState([]);)",
                                R"(window.__mgGroupRejected && window.__mgGroupRejected({"reason":"no"});)",
                                R"(window.__mgApplyInventory && window.__mgApplyInventory([{"id":"new","name":"New","icon":""}]);)",
                            }));
    // Restarting replaces the timer: still one refresh a second.
    coordinator.startUsagePush();
    page.scripts.clear();
    loop.advance(1.0);
    // Nine again and not fewer: a restart forgets what the page was sent, so unchanged states go
    // once more, and the probe repeats because the page answered false. A timer left over from the
    // first start would show in the count of active timers.
    EXPECT_EQ(page.scripts.size(), 9u);
    EXPECT_EQ(loop.activeTimers(), 1u);
}

// Separates two sorts of push. States (usage, permission, connection, clusters) go when they
// differ from what was last sent. Drained texts (rule log, panel events, rejections) are news each
// time they are delivered, so they go even when the wording repeats.
TEST_F(CoordinatorTest, UnchangedStatesGoToThePageOnce) {
    writeDocument(R"({"usageTimersMs":{"g":1000}})");
    bindings.texts = {
        {"ruleLogJSON", "[1]"},
        {"systemPanelEventsJSON", "[2]"},
        {"permissionStateJSON", R"({"appBlockingGranted":true})"},
        {"connectionStatusJSON", R"({"running":false})"},
        {"clustersJSON", "[]"},
        {"groupRejectionJSON", R"({"reason":"r"})"},
    };
    page.promptAnswer = true;  // the permission prompt runs once
    const std::vector<std::string> drained{
        "window.__mgApplyNativeRuleLog([1]);",
        "window.__mgSystemPanelEvent([2]);",
        R"(window.__mgGroupRejected && window.__mgGroupRejected({"reason":"r"});)",
    };
    const std::string usage = R"(window.__mgApplyNativeUsage({"usageTimersMs":{"g":1000.0},"usageResetAtMs":{}});)";
    const std::string permission = R"(window.__mgPermissionState && window.__mgPermissionState({"appBlockingGranted":true});)";
    const std::string connection = R"(window.__mgConnectionState && window.__mgConnectionState({"running":false});)";
    const std::string clusters = "window.__mgClustersState([]);";
    // Keeps the state pushes by leaving out the drained scripts and the prompt probe. A script of
    // an unexpected kind would stay in the result and make the comparison fail.
    auto states = [&] {
        std::vector<std::string> out;
        for (const std::string& s : page.scripts) {
            if (std::find(drained.begin(), drained.end(), s) == drained.end() && s.find("PromptPermission") == std::string::npos) {
                out.push_back(s);
            }
        }
        return out;
    };
    auto drainedCount = [&] {
        return std::count_if(page.scripts.begin(), page.scripts.end(), [&](const std::string& s) {
            return std::find(drained.begin(), drained.end(), s) != drained.end();
        });
    };
    coordinator.startUsagePush();
    loop.advance(1.0);
    EXPECT_EQ(states(), (std::vector<std::string>{usage, permission, connection, clusters}));

    // Many unchanged seconds: no state again, every drained text each second.
    page.scripts.clear();
    loop.advance(30.0);
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(drainedCount(), 30 * 3);

    // Each state that changes goes alone, once.
    using Change = std::function<void()>;
    // Each change is followed by three refreshes and may produce one script, so this catches both
    // a state sent repeatedly and a state that drags the others along. The cluster change goes as
    // a whole list, not as a delta, because its one cluster is entirely new.
    const std::pair<Change, std::string> changes[] = {
        {[&] { store->writeUsage({{"g", 2000}}, {}); },
         R"(window.__mgApplyNativeUsage({"usageTimersMs":{"g":2000.0},"usageResetAtMs":{}});)"},
        {[&] { bindings.texts["permissionStateJSON"] = R"({"appBlockingGranted":false})"; },
         R"(window.__mgPermissionState && window.__mgPermissionState({"appBlockingGranted":false});)"},
        {[&] { bindings.texts["connectionStatusJSON"] = R"({"running":true})"; },
         R"(window.__mgConnectionState && window.__mgConnectionState({"running":true});)"},
        {[&] { bindings.texts["clustersJSON"] = R"([{"id":"c"}])"; },
         R"(window.__mgClustersState([{"id":"c"}]);)"},
    };
    for (const auto& [change, script] : changes) {
        change();
        page.scripts.clear();
        loop.advance(3.0);
        EXPECT_EQ(states(), std::vector<std::string>{script});
    }

    // The page asking for the hub's state gets it, changed or not.
    page.scripts.clear();
    send(R"({"kind":"connection-status"})");
    send(R"({"kind":"clusters-status"})");
    send(R"({"kind":"connection-server-stop"})");
    // Two connection states and one cluster list, sent while handling the messages; the loop was
    // not advanced. Stopping the server pushes the connection state although its text has not
    // changed since the first request.
    EXPECT_EQ(page.scripts.size(), 3u);

    // A page loaded anew, a new web view or a restart: every state once more.
    for (const Change& again : std::vector<Change>{[&] { coordinator.pageLoaded(); },
                                                   [&] { coordinator.setWebView(&page); },
                                                   [&] { coordinator.startUsagePush(); }}) {
        again();
        page.scripts.clear();
        // Two refreshes but four scripts, not eight: forgetting what was sent has effect once, and
        // the second refresh finds everything unchanged again.
        loop.advance(2.0);
        EXPECT_EQ(states().size(), 4u);
    }
}

// The page keeps the counters it was sent: each second only those that
// changed go, and nothing when none did; a page loaded anew gets them all.
TEST_F(CoordinatorTest, OnlyTheCountersThatChangedGoToThePage) {
    // No provider has a text here, so the usage push is the only script a refresh can produce and
    // whole script lists can be compared.
    writeDocument(R"({"usageTimersMs":{"a":1000,"b":2000,"c":3000},"usageResetAtMs":{"a":5,"b":6,"c":7}})");
    coordinator.startUsagePush();
    loop.advance(1.0);
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0], R"(window.__mgApplyNativeUsage({"usageTimersMs":{"a":1000.0,"b":2000.0,"c":3000.0},)"
                               R"("usageResetAtMs":{"a":5.0,"b":6.0,"c":7.0}});)");
    // The steps build on each other. writeUsage merges into the document: writing `b` leaves `a`
    // and `c` alone, and only `b` goes to the page. In the next step `a` falling to 0 is a change
    // like any other, `d` is new, and the reset instant of `a` goes along while those of `b` and
    // `c` stay home. The first and last steps change nothing and expect no script.
    const std::pair<std::function<void()>, std::string> steps[] = {
        {[] {}, ""},
        {[&] { store->writeUsage({{"b", 2500}}, {}); },
         R"(window.__mgApplyNativeUsage({"usageTimersMs":{"b":2500.0},"usageResetAtMs":{}});)"},
        {[&] { store->writeUsage({{"a", 0}, {"d", 10}}, {{"a", 9}}); },
         R"(window.__mgApplyNativeUsage({"usageTimersMs":{"a":0.0,"d":10.0},"usageResetAtMs":{"a":9.0}});)"},
        {[] {}, ""},
    };
    for (const auto& [change, expected] : steps) {
        SCOPED_TRACE(expected);
        change();
        page.scripts.clear();
        loop.advance(1.0);
        EXPECT_EQ(page.scripts, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    }
    coordinator.pageLoaded();
    page.scripts.clear();
    loop.advance(1.0);
    ASSERT_EQ(page.scripts.size(), 1u);
    // `c` has kept its value since the first push, so finding it here shows that the full set was
    // sent and not just the differences.
    EXPECT_NE(page.scripts[0].find(R"("c":3000.0)"), std::string::npos);
}

TEST_F(CoordinatorTest, EmptySourcesSendNothing) {
    // No usage at all, and providers without anything to say.
    writeDocument(R"({"blockedGroups":[],"usageTimersMs":{"g":"text"},"usageResetAtMs":[]})");
    bindings.texts = {{"ruleLogJSON", ""}, {"connectionStatusJSON", std::nullopt}};
    coordinator.startUsagePush();
    loop.advance(3.0);
    EXPECT_TRUE(page.scripts.empty());
    // Only the reset instants: both maps go, the empty one as {}.
    writeDocument(R"({"usageResetAtMs":{"g":1700000000000}})");
    loop.advance(1.0);
    EXPECT_EQ(page.scripts,
              std::vector<std::string>{R"(window.__mgApplyNativeUsage({"usageTimersMs":{},"usageResetAtMs":{"g":1700000000000.0}});)"});
}

// The prompt is a request that stays open until the page confirms it with true. Each refresh with
// a permission text tries again; becoming active opens the request anew.
TEST_F(CoordinatorTest, PermissionPromptRepeatsUntilThePageRanItAndAfterActivation) {
    bindings.texts = {{"permissionStateJSON", R"({"appBlockingGranted":true})"}};
    auto promptScripts = [&] {
        return std::count_if(page.scripts.begin(), page.scripts.end(),
                             [](const std::string& s) { return s.find("__mgPromptPermissionOnOpen()") != std::string::npos; });
    };
    coordinator.startUsagePush();
    // A page without the function answers false: asked every second.
    page.promptAnswer = false;
    loop.advance(3.0);
    // One probe for each of the three refreshes, although the permission text never changed: the
    // probe does not depend on the state being new.
    EXPECT_EQ(promptScripts(), 3);
    EXPECT_TRUE(coordinator.promptPermissionOnOpenPending());
    // A failing script gives no boolean: still pending.
    page.promptAnswer = std::nullopt;
    loop.advance(1.0);
    EXPECT_TRUE(coordinator.promptPermissionOnOpenPending());
    // Once run, not again until the program becomes active again.
    page.promptAnswer = true;
    loop.advance(1.0);
    // The answer true closes the request within the same refresh, as the fake page answers at
    // once.
    EXPECT_FALSE(coordinator.promptPermissionOnOpenPending());
    page.scripts.clear();
    loop.advance(2.0);
    EXPECT_EQ(promptScripts(), 0);
    coordinator.applicationDidBecomeActive();
    loop.advance(1.0);
    EXPECT_EQ(promptScripts(), 1);
    // Without the permission text there is no prompt either.
    coordinator.applicationDidBecomeActive();
    // The request is open again at this point, so the missing text is the one thing that holds the
    // probe back.
    bindings.texts.clear();
    page.scripts.clear();
    loop.advance(1.0);
    EXPECT_EQ(promptScripts(), 0);
}

TEST_F(CoordinatorTest, WithoutTheWebViewNothingIsDrained) {
    writeDocument(R"({"usageTimersMs":{"g":1}})");
    bindings.texts = {{"ruleLogJSON", "[1]"}, {"groupRejectionJSON", "{}"}};
    // The page is taken away before the refresh starts, so the timer runs with nowhere to send to.
    coordinator.setWebView(nullptr);
    coordinator.startUsagePush();
    loop.advance(2.0);
    send(R"({"kind":"connection-status"})");
    EXPECT_TRUE(page.scripts.empty());
    // A drained text is handed over for delivery, so taking it without a page would lose it. Even
    // the direct request for the connection state asks nobody.
    EXPECT_TRUE(bindings.calls.empty());  // no provider was asked
}

TEST_F(CoordinatorTest, ReleaseStopsTheRefresh) {
    {
        // Lives in its own block so that its destructor runs while the loop and the bindings still
        // exist. The fixture's coordinator was never started, so the one active timer belongs to
        // this object.
        TolvaneWebViewCoordinator shortLived(store, {}, bindings.providers(), loop);
        shortLived.setWebView(&page);
        shortLived.startUsagePush();
        EXPECT_EQ(loop.activeTimers(), 1u);
    }
    EXPECT_EQ(loop.activeTimers(), 0u);
    loop.advance(2.0);
    // A timer that outlived its coordinator would fire during these two seconds and leave provider
    // names in the list, if it did not crash on the destroyed object.
    EXPECT_TRUE(bindings.calls.empty());
}

TEST_F(CoordinatorTest, RevealLocalFolderCreatesItAndShowsIt) {
    std::vector<fs::path> shown;
    coordinator.setFolderRevealer([&](const fs::path& p) { shown.push_back(p); });
    // The directory comes from a function and is asked for when the message arrives, which lets
    // the test swap it later. It does not exist yet, so the coordinator has to create the whole
    // path below it.
    coordinator.setApplicationSupportDirectory([&] { return std::optional<fs::path>(tmp.path() / "data"); });
    const fs::path folder = tmp.path() / "data" / "Hushwall" / "LocalFiles";
    send(R"({"kind":"local-folder-reveal"})");
    EXPECT_TRUE(fs::is_directory(folder));
    // A file in its place: the folder cannot be made, it is still shown.
    fs::remove(folder);
    std::ofstream(folder) << "x";
    send(R"({"kind":"local-folder-reveal"})");
    EXPECT_EQ(shown, (std::vector<fs::path>{folder, folder}));
    // No Application Support directory: nothing.
    coordinator.setApplicationSupportDirectory([] { return std::optional<fs::path>(); });
    send(R"({"kind":"local-folder-reveal"})");
    // Still the two earlier entries: without a base directory there is no path to create or to
    // show.
    EXPECT_EQ(shown.size(), 2u);
}

namespace {

// The rule log lines from `first` on, as the loop drains them.
std::string ruleLines(int first, int count) {
    // The ids run from `first` to `first + count - 1` and are texts, so ruleLines(1, 600) ends
    // with "600". Consecutive ids let a test tell from the first and last line which part of the
    // log was kept.
    Json lines = Json::array();
    for (int i = first; i < first + count; ++i) lines.push_back({{"id", std::to_string(i)}});
    return lines.dump();
}

// The scripts that call the page function `name`.
std::vector<std::string> callsOf(const std::vector<std::string>& scripts, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& s : scripts) {
        // The bracket after the name makes this match a call, not a mere mention or a longer name.
        // A guarded script such as `window.f && window.f(...)` is listed once, since whole scripts
        // are collected and not matches.
        if (s.find(name + "(") != std::string::npos) out.push_back(s);
    }
    return out;
}

}  // namespace

// While the page cannot be seen nothing is pushed but what a user answered
// (panel events, rejections); the rule log is still drained, and kept. Shown
// again, the page gets at once what changed and the lines it missed, the
// newest thousand of them in one call.
TEST_F(CoordinatorTest, AHiddenPageGetsWhatItMissedOnceShown) {
    writeDocument(R"({"usageTimersMs":{"g":1000}})");
    bindings.texts = {{"permissionStateJSON", R"({"appBlockingGranted":true})"},
                      {"connectionStatusJSON", R"({"n":1})"},
                      {"clustersJSON", "[1]"},
                      {"ruleLogJSON", ruleLines(0, 1)}};
    // Settles the permission prompt in the first refresh, so no probe mixes with the scripts
    // checked while the page is hidden.
    page.promptAnswer = true;
    coordinator.startUsagePush();
    loop.advance(1.0);
    ASSERT_EQ(callsOf(page.scripts, "window.__mgClustersState").size(), 1u);

    coordinator.setPageVisible(false);
    page.scripts.clear();
    for (int second = 0; second < 3; ++second) {
        bindings.texts["ruleLogJSON"] = ruleLines(1 + second * 600, 600);
        bindings.texts["clustersJSON"] = "[" + std::to_string(2 + second) + "]";
        bindings.texts["connectionStatusJSON"] = R"({"n":)" + std::to_string(2 + second) + "}";
        bindings.texts["systemPanelEventsJSON"] = second == 1 ? std::optional<std::string>(R"([{"panelId":"p"}])") : std::nullopt;
        bindings.calls.clear();
        loop.advance(1.0);
        // The log provider must be asked even now; the lines then wait in the coordinator instead
        // of piling up at the source.
        EXPECT_NE(std::find(bindings.calls.begin(), bindings.calls.end(), "ruleLogJSON"), bindings.calls.end());
        // The fake provider would hand out the same text again. Showing the page asks for fresh
        // data at once, and without this reset the last 600 lines could arrive twice.
        bindings.texts["ruleLogJSON"] = std::nullopt;
    }
    writeDocument(R"({"usageTimersMs":{"g":4000}})");
    EXPECT_EQ(page.scripts, std::vector<std::string>{R"(window.__mgSystemPanelEvent([{"panelId":"p"}]);)"});

    page.scripts.clear();
    coordinator.setPageVisible(true);
    // The loop was not advanced since the page was shown, so these scripts come from
    // setPageVisible itself and not from the next refresh.
    EXPECT_EQ(callsOf(page.scripts, "window.__mgApplyNativeUsage"),
              std::vector<std::string>{R"(window.__mgApplyNativeUsage({"usageTimersMs":{"g":4000.0},"usageResetAtMs":{}});)"});
    EXPECT_EQ(callsOf(page.scripts, "window.__mgClustersState"),
              std::vector<std::string>{"window.__mgClustersState([4]);"});
    EXPECT_EQ(callsOf(page.scripts, "window.__mgConnectionState"),
              std::vector<std::string>{R"(window.__mgConnectionState && window.__mgConnectionState({"n":4});)"});
    const auto log = callsOf(page.scripts, "window.__mgApplyNativeRuleLog");
    ASSERT_EQ(log.size(), 1u);
    const std::string prefix = "window.__mgApplyNativeRuleLog(";
    // Cuts the call down to its argument: the prefix in front, and the two characters `);` behind.
    const Json lines = Json::parse(log[0].substr(prefix.size(), log[0].size() - prefix.size() - 2));
    ASSERT_EQ(lines.size(), TolvaneWebViewCoordinator::heldRuleLogLimit);
    EXPECT_EQ(lines.front()["id"], "801");
    EXPECT_EQ(lines.back()["id"], "1800");

    // Then the refresh goes on as before.
    page.scripts.clear();
    bindings.texts["ruleLogJSON"] = ruleLines(1801, 1);
    loop.advance(1.0);
    // Just the new line goes: the held lines were handed over when the page was shown and are not
    // sent a second time.
    EXPECT_EQ(callsOf(page.scripts, "window.__mgApplyNativeRuleLog"),
              std::vector<std::string>{"window.__mgApplyNativeRuleLog(" + ruleLines(1801, 1) + ");"});
}

// A page busy with a state's last push is not sent that state again: the
// states that came meanwhile are replaced by the newest, which goes once the
// page has run the last one.
TEST_F(CoordinatorTest, AStateWaitsUntilThePageRanItsLastPushAndThenTheNewestGoes) {
    // A page that accepts scripts but does not report them as run until finish is called. The
    // coordinator sees such a push as still under way.
    struct HeldPage : PageScriptRunner {
        void evaluateScript(const std::string& script, std::function<void(std::optional<bool>)> completion) override {
            scripts.push_back(script);
            if (completion) held.push_back(std::move(completion));
        }
        void finish() {
            // The completions are moved out before they run, because one of them might send
            // another script. That would append to `held`, and growing the vector during the loop
            // would invalidate it.
            auto done = std::move(held);
            held.clear();
            // No boolean is enough here: that the script ended is what lets the next state go,
            // whatever it returned.
            for (auto& f : done) f(std::nullopt);
        }
        std::vector<std::string> scripts;
        std::vector<std::function<void(std::optional<bool>)>> held;
    } busy;
    coordinator.setWebView(&busy);
    coordinator.startUsagePush();
    for (const char* list : {"[1]", "[2]", "[3]"}) {
        bindings.texts["clustersJSON"] = list;
        bindings.texts["ruleLogJSON"] = std::string("[\"") + list + "\"]";
        loop.advance(1.0);
    }
    // The page still has [1] in hand, so [2] and [3] were held back although each differed from
    // what had been sent.
    EXPECT_EQ(callsOf(busy.scripts, "window.__mgClustersState"),
              std::vector<std::string>{"window.__mgClustersState([1]);"});
    // Drained lines are never held back.
    EXPECT_EQ(callsOf(busy.scripts, "window.__mgApplyNativeRuleLog").size(), 3u);

    busy.finish();
    busy.scripts.clear();
    // The newest list goes with the next refresh, not from the completion itself: anything sent by
    // finish was cleared above. [2] was overtaken and never reaches the page.
    loop.advance(1.0);
    EXPECT_EQ(callsOf(busy.scripts, "window.__mgClustersState"),
              std::vector<std::string>{"window.__mgClustersState([3]);"});
    // `busy` is gone when this body ends, but the coordinator lives on in the fixture and would
    // keep a dangling pointer.
    coordinator.setWebView(nullptr);
}

// Of the cluster list only what changed goes: the clusters new or changed,
// the ids gone and the order. The whole list goes to a page that has none
// of ours (loaded anew, a delta it did not apply), when asked for, and when
// most of it changed.
TEST_F(CoordinatorTest, OnlyTheClustersThatChangedGoToThePage) {
    page.promptAnswer = true;  // the page applied what it was sent
    const std::string a = R"({"id":"A","n":1})", b = R"({"id":"B","n":1})", c = R"({"id":"C","n":1})";
    const std::string a2 = R"({"id":"A","n":2})", d = R"({"id":"D","n":1})";
    const std::string whole = "window.__mgClustersState(", delta = "window.__mgClustersChanged(";
    // `before` runs ahead of the refresh, `list` is what the provider then says, and `script` is
    // the one cluster push expected. The steps depend on their order, as each is compared with
    // what the page holds after the one before.
    struct Step {
        const char* what;
        std::function<void()> before;
        std::string list, script;
    };
    // In the third step the page holds A2, B, C and the new list is C, D, A2: D is sent in full, B
    // goes as a removed id, and C and A2 appear only in the order. One change among two clusters
    // still goes as a delta; two new out of two do not. Lists whose clusters cannot be told apart
    // by plain ids (none, doubled, escaped) go whole. An id nested in a cluster's values is not
    // its own, and delta clusters keep the provider's key order.
    const Step steps[] = {
        {"first list", [] {}, "[" + a + "," + b + "," + c + "]", whole + "[" + a + "," + b + "," + c + "]);"},
        {"one changed", [] {}, "[" + a2 + "," + b + "," + c + "]",
         delta + R"({"changed":[)" + a2 + R"(],"removed":[],"order":["A","B","C"]});)"},
        {"one gone, one new, reordered", [] {}, "[" + c + "," + d + "," + a2 + "]",
         delta + R"({"changed":[)" + d + R"(],"removed":["B"],"order":["C","D","A"]});)"},
        {"only reordered", [] {}, "[" + a2 + "," + c + "," + d + "]",
         delta + R"({"changed":[],"removed":[],"order":["A","C","D"]});)"},
        {"all gone", [] {}, "[]", delta + R"({"changed":[],"removed":["A","C","D"],"order":[]});)"},
        {"most new", [] {}, "[" + a + "," + b + "]", whole + "[" + a + "," + b + "]);"},
        {"page loaded anew", [&] { coordinator.pageLoaded(); }, "[" + a2 + "," + b + "]",
         whole + "[" + a2 + "," + b + "]);"},
        {"a delta the page did not apply", [&] { page.promptAnswer = std::nullopt; }, "[" + a + "," + b + "]",
         delta + R"({"changed":[)" + a + R"(],"removed":[],"order":["A","B"]});)"},
        {"then the whole list", [&] { page.promptAnswer = true; }, "[" + a + "," + b + "]",
         whole + "[" + a + "," + b + "]);"},
        {"a cluster without an id", [] {}, "[" + a + R"(,{"n":1}])", whole + "[" + a + R"(,{"n":1}]);)"},
        {"ids twice", [] {}, "[" + a + "," + a + "]", whole + "[" + a + "," + a + "]);"},
        {"after a list without ids", [] {}, "[" + a + "," + b + "]", whole + "[" + a + "," + b + "]);"},
        {"an id inside a cluster's own values", [] {}, R"([{"m":[{"id":"B"}],"n":{"id":"B"},"id":"A"},)" + b + "]",
         delta + R"({"changed":[{"m":[{"id":"B"}],"n":{"id":"B"},"id":"A"}],"removed":[],"order":["A","B"]});)"},
        {"an id written with an escape", [] {}, R"([{"id":"A\"q"},)" + b + "]",
         whole + R"([{"id":"A\"q"},)" + b + "]);"},
        {"not a list", [] {}, R"({"id":"A"})", whole + R"({"id":"A"});)"},
    };
    coordinator.startUsagePush();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // When this sets the answer to nullopt, the delta of that step is still sent but counts as
        // not applied. The next step therefore gets the whole list, although its text is the same.
        step.before();
        bindings.texts["clustersJSON"] = step.list;
        page.scripts.clear();
        loop.advance(1.0);
        std::vector<std::string> pushed = callsOf(page.scripts, "window.__mgClustersState");
        // Both kinds of push are put in one list, so a refresh that sent a whole list and a delta
        // together would fail as well as one that sent neither.
        for (const std::string& s : callsOf(page.scripts, "window.__mgClustersChanged")) pushed.push_back(s);
        EXPECT_EQ(pushed, std::vector<std::string>{step.script});
    }
    // Asked for, the page gets the whole list even unchanged.
    page.scripts.clear();
    send(R"({"kind":"clusters-status"})");
    EXPECT_EQ(page.scripts, std::vector<std::string>{whole + R"({"id":"A"});)"});
    coordinator.setWebView(nullptr);
}
