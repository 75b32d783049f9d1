#pragma once
// The content of one main window: its own enforcement loop (a
// MacEnforcementBridge over its own store pair on the shared directory, one
// tick a second), its permission model, the process's hub, and the web
// settings page whose actions and refresh pulls are bound to them.
//
// The view lives as long as its widget: the loop starts when the widget is
// first shown, stops when the widget is destroyed (the window closed), and
// the view is released with the widget. The page's callbacks hold the loop
// and the permission model weakly: once they are gone the callbacks do
// nothing and return none. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HushwallAppFeature/App/AppBlockingPermissionModel.hpp"
#include "HushwallAppFeature/App/LoginItemService.hpp"
#include "HushwallAppFeature/Enforcement/MacEnforcementBridge.hpp"
#include "HushwallWebUI/TolvaneWebPanel.hpp"
#include "HushwallWebUI/TolvaneWebView.hpp"

typedef struct _GtkWidget GtkWidget;

namespace hushwall {

class ConnectionHub;
class MainLoop;

class TolvaneMainView {
public:
    static constexpr double sweepInterval = 1.0;
    static constexpr double inventoryIconPixelSize = 36;

    struct Environment {
        ConnectionHub* hub = nullptr;  // null: ConnectionHub::shared()
        // The shared directory; empty: AppGroup::baseDirectory of the current identifier.
        std::function<std::filesystem::path()> sharedDirectory;
        MainLoop* mainLoop = nullptr;  // null: GLibMainLoop::shared()
        // The application's start at login, brought in line at once when the
        // page turns the connection server on or off, and shown on the page.
        // Null: neither. It outlives the view.
        LoginItemService* loginItem = nullptr;
        // The loop's surroundings; overlays left empty are GTK windows.
        MacEnforcementBridge::Environment bridge;
        TolvaneWebView::Options webView;
    };

    TolvaneMainView();
    explicit TolvaneMainView(Environment environment);
    ~TolvaneMainView();
    TolvaneMainView(const TolvaneMainView&) = delete;
    TolvaneMainView& operator=(const TolvaneMainView&) = delete;

    // A new view inside the widget that owns it (see above).
    static GtkWidget* makeWidget();
    static GtkWidget* makeWidget(Environment environment);

    // The vertical box (no spacing) holding the page; made on first call.
    GtkWidget* body();
    // The web panel with every callback bound to this view's loop, its
    // permission model and the hub.
    TolvaneWebPanel editorContent() const;

    MacEnforcementBridge& enforcement() const { return *enforcement_; }
    AppBlockingPermissionModel& permission() const { return *permission_; }
    ConnectionHub& connection() const { return *connection_; }

    // Takes the loop's queued application-panel events as one compact JSON
    // array; none when the loop is gone or nothing is queued.
    static std::optional<std::string> takeSystemPanelEventsJSON(MacEnforcementBridge* bridge);
    // {"startsAtLogin":true|false,"entry":"<where it lives>"} and, after a
    // failed change, "problem" with the reason.
    static std::string loginItemJSON(const LoginItemService& item, const std::string& problem = "");
    // {"appBlockingGranted":true} or false.
    // {"appBlockingGranted":..., "windowProblem":"..." (only when there is one)}
    static std::string permissionStateJSON(bool granted, const std::string& windowProblem = "");

private:
    void shown();
    void removed();
    // The page's callbacks, by what they reach: the application pickers,
    // the loop, the permission model, the hub and the login item.
    static void bindInventory(TolvaneWebPanel& panel);
    void bindLoop(TolvaneWebPanel& panel) const;
    void bindPermission(TolvaneWebPanel& panel) const;
    void bindConnection(TolvaneWebPanel& panel) const;

    Environment environment_;
    ConnectionHub* connection_;
    std::shared_ptr<TolvaneWebStore> store_;
    std::shared_ptr<MacEnforcementBridge> enforcement_;
    std::shared_ptr<AppBlockingPermissionModel> permission_;
    // Why the last change of the login item failed (empty when it did not).
    std::shared_ptr<std::string> loginItemProblem_ = std::make_shared<std::string>();
    std::unique_ptr<TolvaneWebView> webView_;
    GtkWidget* body_ = nullptr;
};

}  // namespace hushwall
