/*
 * Runs a GtkApplication around a delegate and owns the windows, actions and signal sources. run
 * connects the handlers and enters the main loop; startup then runs the delegate's launch step,
 * and activate presents or opens a main window. Quit requests pass through requestTermination,
 * which asks the delegate, while signals go straight to terminateWithoutAsking. Two flags guard
 * these paths: confirming_ stops a second question while one is open, and terminating_ makes the
 * shutdown run once and blocks new windows.
 */
#include "HushwallPanel/HushwallPanelApp.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>

#include "HushwallAppFeature/App/ApplicationIdentity.hpp"
#include "HushwallAppFeature/App/XdgAutostartLoginItem.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallCore/AppGroup.hpp"
#include "HushwallPanel/PanelAppDelegate.hpp"

namespace hushwall {

namespace {

// Only the presence of this key counts, not its value. It tells main windows from the settings
// window, which is in the same GtkApplication list.
constexpr const char* mainWindowKey = "hushwall-main-window";

bool isMainWindow(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), mainWindowKey) != nullptr; }

// The login label is handed back through loginLine without text, because showSettings fills it
// each time the window is presented.
GtkWidget* settingsContent(const std::string& notice, GtkWidget** loginLine) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    gtk_widget_set_halign(box, GTK_ALIGN_START);

    GtkWidget* headline = gtk_label_new(nullptr);
    // The escaping keeps a "&" or "<" in the headline from being read as markup. The returned
    // string belongs to the caller, hence the g_free.
    char* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>",
                                           HushwallPanelApp::settingsHeadline);
    gtk_label_set_markup(GTK_LABEL(headline), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(headline), 0);
    gtk_widget_set_halign(headline, GTK_ALIGN_START);

    GtkWidget* text = gtk_label_new(notice.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_LEFT);
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    // Wrapped at 420 pixels at most.
    gtk_label_set_max_width_chars(GTK_LABEL(text), 1);
    // The one-character maximum keeps the label's natural width below this request, so 420 decides
    // where lines break; -1 leaves the height to the text.
    gtk_widget_set_size_request(text, 420, -1);
    gtk_style_context_add_class(gtk_widget_get_style_context(text), "dim-label");

    *loginLine = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(*loginLine), TRUE);
    gtk_label_set_xalign(GTK_LABEL(*loginLine), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(*loginLine), 1);
    gtk_widget_set_size_request(*loginLine, 420, -1);
    gtk_widget_set_halign(*loginLine, GTK_ALIGN_START);

    gtk_box_pack_start(GTK_BOX(box), headline, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), *loginLine, FALSE, FALSE, 0);
    return box;
}

// F is deduced from a function pointer, so a bare lambda does not fit here. The action map takes
// its own reference, which is why the local one is dropped; `self` is passed uncounted and must
// outlive the action.
template <typename F>
void addAction(GtkApplication* app, const char* name, F* callback, gpointer self) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(callback), self);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
}

}  // namespace

// Empty configuration fields are filled first, then the delegate receives the results. The alert
// lambda reads app_ when it is called, because app_ stays null until run creates it.
HushwallPanelApp::HushwallPanelApp(Configuration configuration)
    : configuration_(std::move(configuration)),
      alerts_([this]() -> GtkWindow* { return app_ ? gtk_application_get_active_window(app_) : nullptr; }) {
    if (!configuration_.hub) configuration_.hub = &ConnectionHub::shared();
    // ownLoginItem_ is filled only for the default; a login item passed in stays the caller's and
    // has to outlive this object.
    if (!configuration_.loginItem) {
        ownLoginItem_ = std::make_unique<XdgAutostartLoginItem>(XdgAutostartLoginItem::forCurrentProcess());
        configuration_.loginItem = ownLoginItem_.get();
    }
    if (!configuration_.sharedDirectory) {
        configuration_.sharedDirectory = [] { return AppGroup::baseDirectory(AppGroup::identifier()); };
    }
    TolvaneAppDelegate::Services services;
    services.arguments = configuration_.arguments;
    services.application = this;
    services.hub = configuration_.hub;
    services.loginItem = configuration_.loginItem;
    services.alerts = &alerts_;
    services.sharedDirectory = configuration_.sharedDirectory;
    // Captures a copy of the function, so the default must be in place by now: calling an empty
    // std::function throws std::bad_function_call.
    services.removeLeftovers = [shared = configuration_.sharedDirectory] {
        TolvaneAppDelegate::removeLeftoversOfEarlierRuns(shared(), ProcessEnvironment::current());
    };
    delegate_ = std::make_unique<PanelAppDelegate>(std::move(services));
}

HushwallPanelApp::~HushwallPanelApp() {
    // onSignal keeps its sources installed and they carry this object as data, so they are removed
    // here.
    for (guint source : signalSources_) g_source_remove(source);
    if (app_) g_object_unref(app_);
}

int HushwallPanelApp::run() {
    // The uninstall option is looked for before GTK sees the arguments.
    if (TolvaneAppDelegate::isUninstallInvocation(configuration_.arguments)) {
        // app_ is still null on this path, so the delegate's call to activate finds no window and
        // presents nothing.
        delegate_->applicationDidFinishLaunching();
        return 0;
    }
#if GLIB_CHECK_VERSION(2, 74, 0)
    app_ = gtk_application_new(ApplicationIdentity::applicationID, G_APPLICATION_DEFAULT_FLAGS);
#else
    app_ = gtk_application_new(ApplicationIdentity::applicationID, G_APPLICATION_FLAGS_NONE);
#endif
    for (const Option& option : options) {
        g_application_add_main_option(G_APPLICATION(app_), option.name, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                      option.description, nullptr);
    }
    g_application_set_option_context_summary(G_APPLICATION(app_), optionSummary);
    g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(app_, "window-removed", G_CALLBACK(onWindowRemoved), this);
    // The pointers borrow the strings in configuration_.arguments, which must stay unchanged while
    // the application runs. The closing null is not counted: two arguments make three elements and
    // an argc of 2.
    std::vector<char*> argv;
    for (auto& argument : configuration_.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size()) - 1, argv.data());
}

void HushwallPanelApp::onStartup(GApplication* app, gpointer data) {
    auto* self = static_cast<HushwallPanelApp*>(data);
    // Without this hold GApplication would leave its main loop once the last window closed,
    // whatever the delegate answered. It is never released; g_application_quit ends the loop
    // regardless.
    g_application_hold(app);
    gtk_window_set_default_icon_name(ApplicationIdentity::applicationID);
    self->installActions();
    // GLib calls these handlers from the main loop, not inside the signal itself, so onSignal may
    // destroy widgets.
    self->signalSources_.push_back(g_unix_signal_add(SIGTERM, onSignal, self));
    self->signalSources_.push_back(g_unix_signal_add(SIGINT, onSignal, self));
    self->delegate_->applicationDidFinishLaunching();
}

void HushwallPanelApp::onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<HushwallPanelApp*>(data);
    // An activation that arrives during shutdown must not bring a window back.
    if (self->terminating_) return;
    auto windows = self->mainWindows();
    if (windows.empty()) {
        self->openMainWindow();
    } else {
        gtk_window_present(windows.front());
    }
}

void HushwallPanelApp::onWindowRemoved(GtkApplication*, GtkWindow* window, gpointer data) {
    auto* self = static_cast<HushwallPanelApp*>(data);
    if (self->terminating_ || !isMainWindow(window)) return;
    // GTK has already taken the closed window off its list when this handler runs, so an empty
    // result means it was the last main one; an open settings window does not count. If the
    // delegate declines, the application goes on without windows and the next activation opens
    // one.
    if (self->mainWindows().empty() && self->delegate_->applicationShouldTerminateAfterLastWindowClosed()) {
        self->requestTermination();
    }
}

gboolean HushwallPanelApp::onSignal(gpointer data) {
    static_cast<HushwallPanelApp*>(data)->terminateWithoutAsking();
    // Keeping the source keeps its id valid for the destructor's g_source_remove. A repeated
    // signal finds terminating_ set and does nothing.
    return G_SOURCE_CONTINUE;
}

// GLib needs plain function pointers, so the lambdas capture nothing and get the object through
// their data argument.
void HushwallPanelApp::installActions() {
    using Callback = void(GSimpleAction*, GVariant*, gpointer);
    Callback* newWindow = [](GSimpleAction*, GVariant*, gpointer self) {
        static_cast<HushwallPanelApp*>(self)->openMainWindow();
    };
    Callback* preferences = [](GSimpleAction*, GVariant*, gpointer self) {
        static_cast<HushwallPanelApp*>(self)->showSettings();
    };
    Callback* quit = [](GSimpleAction*, GVariant*, gpointer self) {
        static_cast<HushwallPanelApp*>(self)->requestTermination();
    };
    addAction(app_, "new-window", newWindow, this);
    addAction(app_, "preferences", preferences, this);
    addAction(app_, "quit", quit, this);

    const char* newWindowAccels[] = {"<Primary>n", nullptr};
    const char* preferencesAccels[] = {"<Primary>comma", nullptr};
    const char* quitAccels[] = {"<Primary>q", nullptr};
    // Actions in the application's map are addressed with the prefix "app.": "new-window" above is
    // "app.new-window" here and in the menu. The accelerator arrays end in null because GTK takes
    // no length.
    gtk_application_set_accels_for_action(app_, "app.new-window", newWindowAccels);
    gtk_application_set_accels_for_action(app_, "app.preferences", preferencesAccels);
    gtk_application_set_accels_for_action(app_, "app.quit", quitAccels);

    GMenu* menubar = g_menu_new();
    GMenu* file = g_menu_new();
    g_menu_append(file, "New Window", "app.new-window");
    g_menu_append(file, "Settings", "app.preferences");
    g_menu_append(file, "Quit", "app.quit");
    g_menu_append_submenu(menubar, ApplicationIdentity::displayName, G_MENU_MODEL(file));
    gtk_application_set_menubar(app_, G_MENU_MODEL(menubar));
    // The menu bar and the application hold references of their own, so the local ones can go.
    g_object_unref(file);
    g_object_unref(menubar);
}

std::vector<GtkWindow*> HushwallPanelApp::mainWindows() const {
    std::vector<GtkWindow*> windows;
    if (!app_) return windows;
    // Most recently focused first.
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
        auto* window = GTK_WINDOW(l->data);
        if (isMainWindow(window)) windows.push_back(window);
    }
    return windows;
}

// Unlike onActivate, this opens nothing when there is no main window. The delegate calls it during
// startup, before the first activation has opened one.
void HushwallPanelApp::activate() {
    auto windows = mainWindows();
    if (!windows.empty()) gtk_window_present(windows.front());
}

void HushwallPanelApp::openMainWindow() {
    if (!app_ || terminating_) return;
    GtkWidget* window = gtk_application_window_new(app_);
    // Without this mark mainWindows would skip the window, and closing it would never lead to
    // termination.
    g_object_set_data(G_OBJECT(window), mainWindowKey, GINT_TO_POINTER(1));
    gtk_window_set_title(GTK_WINDOW(window), mainWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), defaultWindowWidth, defaultWindowHeight);
    GtkWidget* content = configuration_.content ? configuration_.content(*configuration_.loginItem) : nullptr;
    // Covers both a missing factory and one that returns null, as the calls below need a widget.
    if (!content) content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The minimum is set on the content, so the menu bar and window frame add to it.
    gtk_widget_set_size_request(content, minimumContentWidth, minimumContentHeight);
    gtk_container_add(GTK_CONTAINER(window), content);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

void HushwallPanelApp::showSettings() {
    if (!app_ || terminating_) return;
    if (!settingsWindow_) {
        settingsWindow_ = gtk_application_window_new(app_);
        // The application's menu bar would otherwise appear in this window too.
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(settingsWindow_), FALSE);
        gtk_window_set_title(GTK_WINDOW(settingsWindow_), settingsWindowTitle);
        gtk_window_set_resizable(GTK_WINDOW(settingsWindow_), FALSE);
        gtk_window_set_position(GTK_WINDOW(settingsWindow_), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(settingsWindow_),
                          settingsContent(settingsText(configuration_.sharedDirectory()), &settingsLoginLine_));
        // The label dies with its window, so both pointers are cleared and the next call builds a
        // new pair instead of writing to a destroyed label. The leading + turns the lambda into
        // the function pointer that G_CALLBACK can cast.
        g_signal_connect(settingsWindow_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* self = static_cast<HushwallPanelApp*>(data);
                             self->settingsWindow_ = nullptr;
                             self->settingsLoginLine_ = nullptr;
                         }),
                         this);
        gtk_widget_show_all(settingsWindow_);
    }
    gtk_label_set_text(GTK_LABEL(settingsLoginLine_), settingsLoginText(*configuration_.loginItem).c_str());
    gtk_window_present(GTK_WINDOW(settingsWindow_));
}

std::string HushwallPanelApp::settingsText(const std::filesystem::path& sharedDirectory) {
    return "The block groups are edited in the main window. While a main window is open, Hushwall checks them every "
           "second: it ends the programs of the groups that block (at once, by default: unsaved work in them is "
           "lost), counts the time of budgets and runs the groups' own rules. Closing the main window stops all "
           "blocking until one is open again. The settings are kept in " +
           (sharedDirectory / "web-store.json").string() + ".";
}

// Any status other than enabled reads as "no". An enabled item whose location is "/a/b.desktop"
// gives "yes (/a/b.desktop), while ..."; an empty location drops the brackets.
std::string HushwallPanelApp::settingsLoginText(const LoginItemService& loginItem) {
    const std::string where = loginItem.location();
    if (loginItem.status() == LoginItemStatus::enabled) {
        return std::string(settingsLoginPrefix) + "yes" + (where.empty() ? "" : " (" + where + ")") +
               ", while \u201cLet browsers connect\u201d is on in the Connection tab.";
    }
    return std::string(settingsLoginPrefix) +
           "no; turning on \u201cLet browsers connect\u201d in the Connection tab makes it start at login.";
}

void HushwallPanelApp::requestTermination() {
    if (terminating_ || confirming_) return;
    // The delegate's question may run a main loop of its own, in which another quit action can
    // arrive; the flag turns that one away. A signal in the meantime still gets through, and the
    // late answer then finds terminating_ set.
    confirming_ = true;
    const auto reply = delegate_->applicationShouldTerminate();
    confirming_ = false;
    if (reply == TolvaneAppDelegate::TerminateReply::terminateNow) terminateWithoutAsking();
}

void HushwallPanelApp::terminateWithoutAsking() {
    if (terminating_) return;
    // Set before anything is torn down, because destroying the windows below calls onWindowRemoved
    // again.
    terminating_ = true;
    delegate_->applicationWillTerminate();
    if (!app_) return;
    // Main windows first (their views stop their loops), then the rest, then
    // any dialog still running its own loop.
    std::vector<GtkWidget*> windows;
    // The windows are collected first, since destroying one changes the list GTK keeps. The second
    // pass adds only those not collected yet, such as the settings window.
    for (GtkWindow* window : mainWindows()) windows.push_back(GTK_WIDGET(window));
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
        if (std::find(windows.begin(), windows.end(), GTK_WIDGET(l->data)) == windows.end()) {
            windows.push_back(GTK_WIDGET(l->data));
        }
    }
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
    // This also finds dialogs that do not belong to the application. Destroying a dialog ends its
    // gtk_dialog_run. The list itself is the caller's to free, the widgets in it are not.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(toplevels);
    g_application_quit(G_APPLICATION(app_));
}

}  // namespace hushwall
