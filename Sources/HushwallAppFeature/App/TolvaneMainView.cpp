/*
 * Builds one window's content and ties the settings page to the enforcement loop, the permission
 * model, the hub and the login item. The constructor fills the gaps in the environment, then makes
 * the store that the loop and the page share. The first body() call turns the panel from
 * editorContent() into a web view inside a box, whose map and destroy signals start and stop the
 * loop. From then on the page drives everything through two sets of callbacks: actions it
 * triggers, and providers it pulls JSON from. Most callbacks towards the loop lock a weak pointer
 * first, while those towards the hub keep a plain one.
 */
#include "HushwallAppFeature/App/TolvaneMainView.hpp"

#include <gtk/gtk.h>

#include "HushwallAppFeature/App/ApplicationIdentity.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Enforcement/UsageSyncHub.hpp"
#include "HushwallCore/AppGroup.hpp"
#include "HushwallCore/SharedAppGroupStore.hpp"
#include "HushwallMacControl/MacApplicationInventory.hpp"
#include "HushwallMacControl/MacPermissionState.hpp"
#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall {

namespace {
// The key under which makeWidget attaches the view to its widget.
constexpr const char* viewKey = "hushwall-main-view";
}

// Settles each default before the objects that use it are made. The shared directory is needed by
// the store, the store by the bridge, and bridgeEnvironment is moved into the bridge as its last
// use.
TolvaneMainView::TolvaneMainView(Environment environment) : environment_(std::move(environment)) {
    connection_ = environment_.hub ? environment_.hub : &ConnectionHub::shared();
    if (!environment_.sharedDirectory) {
        environment_.sharedDirectory = [] { return AppGroup::baseDirectory(AppGroup::identifier()); };
    }
    MacEnforcementBridge::Environment bridgeEnvironment = environment_.bridge;
    if (!bridgeEnvironment.mainLoop) bridgeEnvironment.mainLoop = environment_.mainLoop;
    // A hub given by the caller also serves the bridge, unless the bridge environment names its
    // own. With neither, the bridge's hub stays unset here and is left to the bridge.
    if (!bridgeEnvironment.hub && environment_.hub) bridgeEnvironment.hub = UsageSyncHub::over(*environment_.hub);
    // Blocked programs are swept also while the main thread is held up
    // (a page load, a slow disk): at most half a tick after a missed one.
    if (!bridgeEnvironment.adapterEnvironment.idleSweepInterval) {
        // With sweepInterval at 1.0 this gives 1.5 seconds, so a tick that comes on time falls
        // before the idle sweep is due. A value at or below one tick would bring the sweep in
        // during normal running too.
        bridgeEnvironment.adapterEnvironment.idleSweepInterval = 1.5 * sweepInterval;
    }
    if (!bridgeEnvironment.overlays) {
        // The overlays as GTK windows on the default display.
        OverlayServices overlays;
        overlays.windowFactory = std::make_shared<GtkOverlayWindowFactory>();
        overlays.screen = std::make_shared<GdkOverlayScreen>();
        overlays.mainLoop = environment_.mainLoop ? environment_.mainLoop : &GLibMainLoop::shared();
        // The overlays take the bridge's clock when it has one, so both go by the same time, which
        // matters when a test supplies its own clock. The raw pointer stays valid when
        // bridgeEnvironment is moved below, since the move does not relocate the clock itself.
        overlays.clock = bridgeEnvironment.clock ? bridgeEnvironment.clock.get() : &SystemClock::shared();
        bridgeEnvironment.overlays = overlays;
    }
    // One store object is shared with the page through editorContent(), so the page and the loop
    // work on the same instance. The directory function is called once, here; a later change of
    // its answer has no effect on this view.
    store_ = std::make_shared<TolvaneWebStore>(std::make_shared<SharedAppGroupStore>(environment_.sharedDirectory()));
    enforcement_ = std::make_shared<MacEnforcementBridge>(store_, sweepInterval, std::move(bridgeEnvironment));
    permission_ = std::make_shared<AppBlockingPermissionModel>();
}

TolvaneMainView::TolvaneMainView() : TolvaneMainView(Environment{}) {}

TolvaneMainView::~TolvaneMainView() = default;

GtkWidget* TolvaneMainView::makeWidget() { return makeWidget(Environment{}); }

GtkWidget* TolvaneMainView::makeWidget(Environment environment) {
    auto* view = new TolvaneMainView(std::move(environment));
    GtkWidget* widget = view->body();
    // Hands ownership of the view to the widget. GTK emits "destroy" first, which runs removed(),
    // and the deleter runs when the widget is finalized, so the signal handlers still find a live
    // view. The caller must not delete the view itself.
    g_object_set_data_full(G_OBJECT(widget), viewKey, view,
                           [](gpointer data) { delete static_cast<TolvaneMainView*>(data); });
    return widget;
}

// The box comes back with GTK's floating reference and body_ takes none of its own, so the
// container it is added to becomes its owner. Whoever calls this directly, without makeWidget,
// must keep the view alive until the widget is destroyed, because both handlers hold a plain
// pointer to it.
GtkWidget* TolvaneMainView::body() {
    if (body_) return body_;
    body_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    MainLoop& loop = environment_.mainLoop ? *environment_.mainLoop : GLibMainLoop::shared();
    webView_ = std::make_unique<TolvaneWebView>(editorContent(), loop, environment_.webView);
    GtkWidget* page = webView_->widget();
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_vexpand(page, TRUE);
    gtk_box_pack_start(GTK_BOX(body_), page, TRUE, TRUE, 0);
    // GTK emits "map" each time the widget becomes visible, so start() is called again when a
    // hidden window is shown once more.
    g_signal_connect(body_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<TolvaneMainView*>(self)->shown();
                     }),
                     this);
    g_signal_connect(body_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<TolvaneMainView*>(self)->removed();
                     }),
                     this);
    return body_;
}

void TolvaneMainView::shown() { enforcement_->start(); }

// The loop is stopped before the page is released. The view itself, with its store and bridge,
// lives on until the widget is finalized.
void TolvaneMainView::removed() {
    enforcement_->stop();
    webView_.reset();
}

// Checks the queue before taking from it, so a pull with nothing waiting answers none and not an
// empty array. Two events {id: a} and {id: b} come out as [{"id":"a"},{"id":"b"}], in queue order.
std::optional<std::string> TolvaneMainView::takeSystemPanelEventsJSON(MacEnforcementBridge* bridge) {
    if (!bridge || bridge->systemPanelEvents().empty()) return std::nullopt;
    auto events = bridge->takeSystemPanelEvents();
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& event : events) {
        json::OrderedJson object = json::OrderedJson::object();
        for (const auto& [key, value] : event) object[key] = value;
        list.push_back(std::move(object));
    }
    try {
        // Strict mode throws on text that is not valid UTF-8, and the whole batch then answers
        // none.
        return list.dump(-1, ' ', false, json::OrderedJson::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Puts the object together by hand, using the JSON library only to quote and escape the problem
// text. For false and "no manager" the result is {"appBlockingGranted":false,"windowProblem":"no
// manager"}. Bytes that are not UTF-8 are replaced, so the dump does not throw over them.
std::string TolvaneMainView::permissionStateJSON(bool granted, const std::string& windowProblem) {
    std::string out = granted ? "{\"appBlockingGranted\":true" : "{\"appBlockingGranted\":false";
    if (!windowProblem.empty()) out += ",\"windowProblem\":" + json::Json(windowProblem).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    return out + "}";
}

// Reads the status anew on each call. The location may be a file path with bytes that are not
// UTF-8, which the replace mode turns into substitute characters so that the page still gets an
// answer.
std::string TolvaneMainView::loginItemJSON(const LoginItemService& item, const std::string& problem) {
    json::OrderedJson out = json::OrderedJson::object();
    out["startsAtLogin"] = item.status() == LoginItemStatus::enabled;
    out["entry"] = item.location();
    if (!problem.empty()) out["problem"] = problem;
    return out.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// Each call makes a fresh panel with its own inventory change tracker, while the store, loop,
// permission model and hub behind it are the view's own and shared.
TolvaneWebPanel TolvaneMainView::editorContent() const {
    TolvaneWebPanel panel;
    panel.store = store_;
    bindInventory(panel);
    bindLoop(panel);
    bindPermission(panel);
    bindConnection(panel);
    return panel;
}

void TolvaneMainView::bindInventory(TolvaneWebPanel& panel) {
    auto& p = panel.providers;
    const std::set<std::string> own{ApplicationIdentity::applicationID};
    p.appInventoryJSON = [own]() -> std::optional<std::string> {
        return MacAppInventoryJSON::make(inventoryIconPixelSize, own);
    };
    // Desktop entries installed or removed while the page is open reach its picker.
    auto changes = std::make_shared<InventoryChanges>(inventoryIconPixelSize, own);
    // The tracker keeps state between pulls, so it is held by a shared pointer: copies of this
    // callback go on using the same one.
    p.appInventoryChangesJSON = [changes]() -> std::optional<std::string> { return changes->changedJSON(); };
}

void TolvaneMainView::bindLoop(TolvaneWebPanel& panel) const {
    // A strong pointer in these callbacks would keep the loop alive for as long as a copy of the
    // panel exists. Each lock() holds the bridge just for the length of one call, so it cannot
    // vanish halfway through.
    std::weak_ptr<MacEnforcementBridge> weakBridge = enforcement_;
    auto& a = panel.actions;
    auto& p = panel.providers;
    p.ruleLogJSON = [weakBridge]() -> std::optional<std::string> {
        auto bridge = weakBridge.lock();
        return bridge ? bridge->drainLogJSON() : std::nullopt;
    };
    a.onStorePersisted = [weakBridge] {
        if (auto bridge = weakBridge.lock()) bridge->refresh();
    };
    // Only the group id reaches the bridge; the second argument is ignored. The old build is
    // cleaned before the new one is made, and both steps run under the same lock of the pointer.
    a.onRunCustomGroup = [weakBridge](const std::string& groupID, const std::string&) {
        if (auto bridge = weakBridge.lock()) {
            bridge->cleanRule(groupID);
            bridge->buildRule(groupID);
        }
    };
    a.onSnoozePress = [weakBridge](const std::string& groupID) {
        if (auto bridge = weakBridge.lock()) bridge->fireSnoozePress(groupID);
    };
    a.onPanelEvent = [weakBridge](const std::string& groupID, const std::map<std::string, std::string>& data) {
        if (auto bridge = weakBridge.lock()) bridge->firePanelEvent(groupID, data);
    };
    a.onShowSystemPanel = [weakBridge](const std::string& json) {
        if (auto bridge = weakBridge.lock()) bridge->showSystemPanel(json);
    };
    a.onDismissSystemPanel = [weakBridge](const std::string& id) {
        if (auto bridge = weakBridge.lock()) bridge->panelOverlay().dismissSystemPanel(id);
    };
    p.systemPanelEventsJSON = [weakBridge]() -> std::optional<std::string> {
        auto bridge = weakBridge.lock();
        // The pointer may be null here once the loop is gone; takeSystemPanelEventsJSON answers
        // none for that.
        return takeSystemPanelEventsJSON(bridge.get());
    };
}

void TolvaneMainView::bindPermission(TolvaneWebPanel& panel) const {
    std::weak_ptr<AppBlockingPermissionModel> weakModel = permission_;
    auto& a = panel.actions;
    auto& p = panel.providers;
    p.permissionStateJSON = []() -> std::optional<std::string> {
        // Both values are looked up at each pull, so the page follows a change of the window
        // manager while it is open.
        return permissionStateJSON(MacPermissionState::current(false).accessibilityTrusted, windowControlProblem());
    };
    a.onRequestAppBlockingPermission = [weakModel] {
        if (auto model = weakModel.lock()) model->openSettings();
    };
    a.onOpenPermissionSettings = [weakModel] {
        if (auto model = weakModel.lock()) model->openSettings();
    };
}

void TolvaneMainView::bindConnection(TolvaneWebPanel& panel) const {
    ConnectionHub* hub = connection_;  // never released
    auto& a = panel.actions;
    auto& p = panel.providers;
    p.connectionStatusJSON = [hub]() -> std::optional<std::string> { return hub->currentStatusJSON(); };
    // The login item follows the page's switch at once, as the launch step
    // does at the next start.
    LoginItemService* loginItem = environment_.loginItem;
    // Shared with the callbacks, so the reason written by a failed switch is what loginItemJSON
    // shows at the next pull. A later success clears it.
    std::shared_ptr<std::string> problem = loginItemProblem_;
    auto followSwitch = [loginItem, problem](bool on) {
        if (!loginItem) return;
        try {
            bringLoginItemInLine(*loginItem, on);
            problem->clear();
        } catch (const LoginItemError& error) {
            *problem = error.what();
            Log::line(std::string("[ConnectionHub] login-item sync failed: ") + error.what());
        }
    };
    // The hub is started first, and followSwitch catches a LoginItemError, so a failed
    // registration does not undo the start. The number passed in is not used.
    a.onConnectionServerStart = [hub, followSwitch](int64_t) {
        hub->start();
        followSwitch(true);
    };
    a.onConnectionServerStop = [hub, followSwitch] {
        hub->stop();
        followSwitch(false);
    };
    // Without a login item the provider stays unset, as there is no status to report.
    if (loginItem) {
        p.loginItemJSON = [loginItem, problem]() -> std::optional<std::string> {
            return loginItemJSON(*loginItem, *problem);
        };
    }
    p.clustersJSON = [hub]() -> std::optional<std::string> { return hub->clustersJSON(); };
    p.groupRejectionJSON = [hub]() -> std::optional<std::string> { return hub->takeLocalRejectionJSON(); };
    // The page's JSON goes to the hub unparsed, so reading and checking it is left to the hub.
    a.onGroupsAnnounce = [hub](const std::string& json) { hub->announceFromBridge(json); };
    a.onGroupConnect = [hub](const std::string& json) { hub->connectFromBridge(json); };
    a.onGroupDisconnect = [hub](const std::string& json) { hub->disconnectFromBridge(json); };
    a.onGroupSync = [hub](const std::string& json) { hub->syncFromBridge(json); };
    a.onOriginAllow = [hub](const std::string& origin) { hub->allowOrigin(origin); };
    a.onOriginRefuse = [hub](const std::string& origin) { hub->refuseOrigin(origin); };
    a.onOriginRemove = [hub](const std::string& origin) { hub->removeOrigin(origin); };
    a.onOriginUnrefuse = [hub](const std::string& origin) { hub->unrefuseOrigin(origin); };
}

}  // namespace hushwall
