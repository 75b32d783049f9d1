// The main view's bindings of the web panel, headless: a loop over fakes
// (manual main loop and clock, fake workspace, windowless overlays) and a
// hub on a free port. What each page action and refresh pull reaches, and
// that nothing is reached once the view is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "HushwallAppFeature/App/TolvaneMainView.hpp"
#include "HushwallAppFeature/BridgeHarness.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "AppTesting.hpp"

using namespace hushwall;
using Json = nlohmann::json;

namespace {

// Builds views over one harness that owns the hub, the loop and the shared folder. A view gets
// plain pointers to them, so tests may make several views on the same hub and drop them before the
// harness goes.
class MainViewTest : public ::testing::Test {
protected:
    // With the default null pointer the view has no login item to manage, which is a case of its
    // own in the server switch test.
    std::unique_ptr<TolvaneMainView> makeView(LoginItemService* loginItem = nullptr) {
        TolvaneMainView::Environment environment;
        environment.loginItem = loginItem;
        environment.hub = harness_.hub.get();
        environment.sharedDirectory = [this] { return harness_.sharedDirectory(); };
        environment.mainLoop = &harness_.loop;
        environment.bridge = harness_.environment();
        return std::make_unique<TolvaneMainView>(std::move(environment));
    }
    // gtest calls this after a failed ASSERT as well, so a hub started by a test is stopped in
    // that case too.
    void TearDown() override { harness_.hub->stop(); }

    test::BridgeHarness harness_;
};

}  // namespace

TEST_F(MainViewTest, HubActionsReachTheHubAndTheStartPortIsIgnored) {
    auto view = makeView();
    const TolvaneWebPanel panel = view->editorContent();
    panel.actions.onConnectionServerStart(1);
    EXPECT_TRUE(harness_.hub->running()) << harness_.hub->lastError();
    // The page asked for port 1, yet the hub keeps to the port from its own configuration.
    EXPECT_NE(harness_.hub->port(), 1);
    EXPECT_EQ(panel.providers.connectionStatusJSON(), harness_.hub->currentStatusJSON());

    // Two programs announce a group of the same name and type; connecting them has to give one
    // cluster, not one for each program.
    panel.actions.onGroupsAnnounce(R"({"program":"chrome","groups":[{"id":"c1","name":"Focus","type":"site"}]})");
    panel.actions.onGroupsAnnounce(R"({"program":"macapp","groups":[{"id":"m1","name":"Focus","type":"site"}]})");
    panel.actions.onGroupConnect(
        R"({"fromProgram":"macapp","toProgram":"chrome","groupName":"Focus","groupType":"site"})");
    EXPECT_EQ(Json::parse(*panel.providers.clustersJSON()).size(), 1u);
    EXPECT_EQ(panel.providers.clustersJSON(), harness_.hub->clustersJSON());

    panel.actions.onConnectionServerStop();
    EXPECT_FALSE(harness_.hub->running());
}

TEST_F(MainViewTest, QueuedApplicationPanelEventsComeOutOnceAsOneArray) {
    auto view = makeView();
    const TolvaneWebPanel panel = view->editorContent();
    // An empty queue gives no value at all rather than an empty array.
    EXPECT_EQ(panel.providers.systemPanelEventsJSON(), std::nullopt);
    view->enforcement().handlePanelEvent("__system__", "p1", "ok", "click", "1", "");
    view->enforcement().handlePanelEvent("__system__", "p2", "name", "change", "x", R"({"name":"x"})");
    const auto text = panel.providers.systemPanelEventsJSON();
    ASSERT_TRUE(text.has_value());
    // None of the values queued above contains a space, so any space found would come from the
    // formatting of the JSON.
    EXPECT_EQ(text->find(' '), std::string::npos);
    const Json events = Json::parse(*text);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["panelId"], "p1");
    // The values stay a string inside the event; they are not unpacked into a nested object.
    EXPECT_EQ(events[1]["valuesJSON"], R"({"name":"x"})");
    EXPECT_EQ(panel.providers.systemPanelEventsJSON(), std::nullopt);
}

TEST_F(MainViewTest, PermissionStateIsCompactAndFalseWithoutAWindowManager) {
    EXPECT_EQ(TolvaneMainView::permissionStateJSON(true), R"({"appBlockingGranted":true})");
    EXPECT_EQ(TolvaneMainView::permissionStateJSON(false), R"({"appBlockingGranted":false})");
    // The quotes and the line break must come out escaped. The expected text is a raw string, so
    // its backslashes are real characters of the JSON.
    EXPECT_EQ(TolvaneMainView::permissionStateJSON(false, "Log \"out\"\n"),
              R"({"appBlockingGranted":false,"windowProblem":"Log \"out\"\n"})");
    auto view = makeView();
    EXPECT_EQ(view->editorContent().providers.permissionStateJSON(), R"({"appBlockingGranted":false})");
}

// The panel is a copy that outlives the view, so its callbacks can still be called after the reset
// and must notice that the view is gone.
TEST_F(MainViewTest, ActionsDoNothingOnceTheViewIsGone) {
    auto view = makeView();
    const TolvaneWebPanel panel = view->editorContent();
    // Leaves an event waiting, so that the missing value below comes from the view being gone and
    // not from an empty queue.
    view->enforcement().handlePanelEvent("__system__", "p1", "ok", "click", "1", "");
    view.reset();
    EXPECT_EQ(panel.providers.ruleLogJSON(), std::nullopt);
    EXPECT_EQ(panel.providers.systemPanelEventsJSON(), std::nullopt);
    // These calls have no result to check; the test passes if they return without touching the
    // destroyed view.
    panel.actions.onStorePersisted();
    panel.actions.onSnoozePress("g");
    panel.actions.onRunCustomGroup("g", "rule");
    panel.actions.onPanelEvent("g", {{"a", "b"}});
    panel.actions.onShowSystemPanel("{}");
    panel.actions.onDismissSystemPanel("");
    panel.actions.onOpenPermissionSettings();
    // The hub outlives every view.
    EXPECT_TRUE(panel.providers.connectionStatusJSON().has_value());
}

TEST_F(MainViewTest, TheServerSwitchBringsTheLoginItemInLineAtOnce) {
    // Declared before the view, which holds a pointer to it, so that it is destroyed after the
    // view.
    test::FakeLoginItem login;
    auto view = makeView(&login);
    const TolvaneWebPanel panel = view->editorContent();
    // The provider itself can be empty, so it is checked before it is called.
    ASSERT_TRUE(panel.providers.loginItemJSON);
    EXPECT_EQ(panel.providers.loginItemJSON(), R"({"startsAtLogin":false,"entry":""})");

    panel.actions.onConnectionServerStart(8787);
    panel.actions.onConnectionServerStart(8787);
    // The second start finds the item registered and leaves it alone, so two starts make one call;
    // the two stops below work the same way.
    EXPECT_EQ(login.registers, 1);
    EXPECT_EQ(panel.providers.loginItemJSON(), R"({"startsAtLogin":true,"entry":""})");
    panel.actions.onConnectionServerStop();
    panel.actions.onConnectionServerStop();
    EXPECT_EQ(login.unregisters, 1);
    EXPECT_EQ(login.current, LoginItemStatus::notRegistered);

    // A failure is shown until a change goes through.
    login.fail = true;
    // The item is unregistered at this point, so this start tries to register it and fails. The
    // hub starts regardless, and the failure text appears under "problem".
    panel.actions.onConnectionServerStart(8787);
    EXPECT_TRUE(harness_.hub->running());
    EXPECT_EQ(panel.providers.loginItemJSON(), R"({"startsAtLogin":false,"entry":"","problem":"disk on fire"})");
    login.fail = false;
    // The hub is already running, but the start still tries the login item again, and its success
    // removes the "problem" entry.
    panel.actions.onConnectionServerStart(8787);
    EXPECT_EQ(panel.providers.loginItemJSON(), R"({"startsAtLogin":true,"entry":""})");

    // Without a login item nothing is changed or shown.
    auto bare = makeView();
    const TolvaneWebPanel barePanel = bare->editorContent();
    EXPECT_FALSE(barePanel.providers.loginItemJSON);
    barePanel.actions.onConnectionServerStop();
    // Still 1 from the stops above. The item is registered again by now, so a stop that reached it
    // would have made this 2.
    EXPECT_EQ(login.unregisters, 1);
}
