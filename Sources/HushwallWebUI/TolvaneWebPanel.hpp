#pragma once
// The web settings page of a main window: the window loop's settings store
// and the two interfaces through which the page reaches the rest of the
// program. The main view fills them (binding them to its enforcement loop,
// the loop's panel overlay, the hub and the permission model); this module
// knows nothing of those.
//
// TolvaneWebPanelActions: what the page asks for. The web view's coordinator
// calls each one on the main thread, synchronously, when the page posts the
// matching message on "mgBridge":
//   "persist-store"                   -> (the store saves) onStorePersisted()
//   "run-custom-group"                -> onRunCustomGroup(groupId, source)
//   "fire-snooze-press"               -> onSnoozePress(groupId)
//   "custom-panel-event"              -> onPanelEvent(groupId, data as texts)
//   "show-system-panel"               -> onShowSystemPanel(snapshot JSON text)
//   "dismiss-system-panel"            -> onDismissSystemPanel(id; "" = all)
//   "request-app-blocking-permission" -> onRequestAppBlockingPermission()
//   "open-permission-settings"        -> onOpenPermissionSettings()
//   "connection-server-start"         -> onConnectionServerStart(port)
//   "connection-server-stop"          -> onConnectionServerStop()
//   "groups-announce" / "group-connect" / "group-disconnect" / "group-sync"
//                                     -> onGroupsAnnounce / onGroupConnect /
//                                        onGroupDisconnect / onGroupSync(JSON text)
//   "connection-origin-allow" / "connection-origin-refuse" / "connection-origin-remove" /
//   "connection-origin-unrefuse"      -> onOriginAllow / onOriginRefuse /
//                                        onOriginRemove / onOriginUnrefuse(origin),
//                                        then the hub status
//
// TolvaneWebPanelProviders: what the page refresh pulls, once a second, in
// this order, each pushed into the page when it returns a non-empty text:
//   ruleLogJSON            drains the rule log (a JSON array)
//   systemPanelEventsJSON  takes the queued application-panel events
//   permissionStateJSON    {"appBlockingGranted":true|false}
//   connectionStatusJSON   the hub status document
//   loginItemJSON          whether the application starts at login
//   clustersJSON           the hub's cluster list
//   groupRejectionJSON     takes the pending group rejection {"reason":...}
//   appInventoryChangesJSON  the inventory again, when the installed
//                          applications changed since it was last asked
// (the usage counters come from the store itself). appInventoryJSON is
// served by the asset scheme at "/app-inventory.json" on every request.
//
// An empty std::function means the page action or push does nothing; a
// provider that returns none or "" sends nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace hushwall {

class MainLoop;
class TolvaneWebStore;
class TolvaneWebView;

struct TolvaneWebPanelActions {
    std::function<void()> onStorePersisted;
    std::function<void(const std::string& groupID, const std::string& source)> onRunCustomGroup;
    std::function<void(const std::string& groupID)> onSnoozePress;
    std::function<void(const std::string& groupID, const std::map<std::string, std::string>& data)> onPanelEvent;
    std::function<void(const std::string& panelJSON)> onShowSystemPanel;
    std::function<void(const std::string& panelID)> onDismissSystemPanel;
    std::function<void()> onRequestAppBlockingPermission;
    std::function<void()> onOpenPermissionSettings;
    std::function<void(int64_t port)> onConnectionServerStart;
    std::function<void()> onConnectionServerStop;
    std::function<void(const std::string& json)> onGroupsAnnounce;
    std::function<void(const std::string& json)> onGroupConnect;
    std::function<void(const std::string& json)> onGroupDisconnect;
    std::function<void(const std::string& json)> onGroupSync;
    std::function<void(const std::string& origin)> onOriginAllow;
    std::function<void(const std::string& origin)> onOriginRefuse;
    std::function<void(const std::string& origin)> onOriginRemove;
    std::function<void(const std::string& origin)> onOriginUnrefuse;
};

struct TolvaneWebPanelProviders {
    using Text = std::function<std::optional<std::string>()>;
    Text appInventoryJSON;
    Text ruleLogJSON;
    Text systemPanelEventsJSON;
    Text permissionStateJSON;
    Text connectionStatusJSON;
    Text loginItemJSON;
    Text clustersJSON;
    Text groupRejectionJSON;
    Text appInventoryChangesJSON;
};

struct TolvaneWebPanel {
    std::shared_ptr<TolvaneWebStore> store;
    TolvaneWebPanelActions actions;
    TolvaneWebPanelProviders providers;

    // The web view for this panel, its widget set to fill the space it is
    // given. The callbacks are taken once, now. Main thread, GTK initialised.
    std::unique_ptr<TolvaneWebView> body(MainLoop& loop) const;
};

}  // namespace hushwall
