#pragma once
// The application: a GtkApplication ("org.hushwall.HushwallPanel") that
// stays alive without windows, opens main windows ("Mac Orbel", content at
// least 720x560, 1100x760 by default), a settings window, and quits only
// through its delegate.
//
//   launch    raw arguments first: with "--unregister-login-item" the
//             delegate removes the login item and the process ends without
//             GTK. Otherwise GApplication reads the options (--help lists
//             them all, that one included: `options`). Otherwise
//             startup holds the application, installs the actions and the
//             SIGTERM/SIGINT sources and runs the delegate's launch step;
//             activate presents the newest main window, opening one when
//             there is none. A second instance only activates the first.
//   actions   "new-window" (Ctrl+N), "preferences" (Ctrl+,), "quit" (Ctrl+Q).
//   quitting  "quit" asks the delegate's confirmation. SIGTERM and SIGINT
//             end the application without asking (whoever sent them cannot
//             answer a dialog): the delegate's terminate step stops the hub,
//             every window closes (each main view stops its loop), open
//             dialogs are dismissed and the main loop ends.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HushwallAppFeature/App/ApplicationHost.hpp"
#include "HushwallAppFeature/App/GtkAlertPresenter.hpp"
#include "HushwallAppFeature/App/LoginItemService.hpp"

namespace hushwall {

class ConnectionHub;
class PanelAppDelegate;

class HushwallPanelApp final : public ApplicationHost {
public:
    static constexpr const char* mainWindowTitle = "Mac Orbel";
    static constexpr int minimumContentWidth = 720;
    static constexpr int minimumContentHeight = 560;
    static constexpr int defaultWindowWidth = 1100;
    static constexpr int defaultWindowHeight = 760;
    static constexpr const char* settingsWindowTitle = "Settings";
    static constexpr const char* settingsHeadline = "Mac Orbel";
    // What the application does here and where its settings live: the
    // settings document in `sharedDirectory`.
    static std::string settingsText(const std::filesystem::path& sharedDirectory);

    // The option lines of --help beyond GTK's and GApplication's own:
    // the long name (without "--") and what it does.
    struct Option {
        const char* name;
        const char* description;
    };
    static constexpr Option options[] = {
        {"unregister-login-item",
         "Remove the autostart entry that starts Hushwall at login, then exit (nothing else is started)"},
    };
    static constexpr const char* optionSummary =
        "Hushwall: focus and parental control by block groups. Opens the main window; a second start brings the "
        "running window forward.";
    static constexpr const char* settingsLoginPrefix = "Starts at login: ";

    // Makes the content of one main window, with the application's login
    // item. The widget owns whatever it shows (it is released with the
    // window).
    using ContentFactory = std::function<GtkWidget*(LoginItemService& loginItem)>;

    struct Configuration {
        std::vector<std::string> arguments;  // argv as given
        ContentFactory content;              // empty: windows without content
        ConnectionHub* hub = nullptr;        // null: ConnectionHub::shared()
        LoginItemService* loginItem = nullptr;  // null: the XDG autostart entry of this executable
        // Empty: AppGroup::baseDirectory of the current identifier.
        std::function<std::filesystem::path()> sharedDirectory;
    };

    explicit HushwallPanelApp(Configuration configuration);
    ~HushwallPanelApp() override;
    HushwallPanelApp(const HushwallPanelApp&) = delete;
    HushwallPanelApp& operator=(const HushwallPanelApp&) = delete;

    // Runs the application; the process's exit status.
    int run();

    void activate() override;
    void requestTermination() override;
    void terminateWithoutAsking() override;

    // The "new window" action.
    void openMainWindow();
    // The "preferences" action: the one settings window, made when needed,
    // its login line read again.
    void showSettings();
    // "Starts at login: yes (<entry>)" or "Starts at login: no (...)".
    static std::string settingsLoginText(const LoginItemService& loginItem);
    std::vector<GtkWindow*> mainWindows() const;

private:
    static void onStartup(GApplication* app, gpointer self);
    static void onActivate(GApplication* app, gpointer self);
    static void onWindowRemoved(GtkApplication* app, GtkWindow* window, gpointer self);
    static gboolean onSignal(gpointer self);
    void installActions();

    Configuration configuration_;
    std::unique_ptr<LoginItemService> ownLoginItem_;
    GtkAlertPresenter alerts_;
    std::unique_ptr<PanelAppDelegate> delegate_;
    GtkApplication* app_ = nullptr;
    GtkWidget* settingsWindow_ = nullptr;
    GtkWidget* settingsLoginLine_ = nullptr;
    std::vector<guint> signalSources_;
    bool confirming_ = false;
    bool terminating_ = false;
};

}  // namespace hushwall
