// The GtkApplication in this process under a private Xvfb (openbox) and a
// private session bus: windows, actions, the settings window, the quit
// confirmation as a real GTK dialog, quitting on signals, the uninstall
// option, and a second instance of the real executable. Each test runs the
// application with a scripted list of steps on its main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppTesting.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallPanel/HushwallPanelApp.hpp"
#include "Support/DbusSession.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"
#include "Support/XvfbSession.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both pointers stay null when Xvfb or dbus-daemon cannot be had, and the fixture then skips its
// tests. A session that was created but did not come up leaves them set, and the fixture fails
// instead.
test::XvfbSession* xvfb = nullptr;
test::DbusSession* bus = nullptr;

// Brings up the display and the bus once, before the first test, and takes them down after the
// last, so the tests share one X server and one session bus.
class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!test::XvfbSession::available() || !test::DbusSession::available()) return;
        xvfb = new test::XvfbSession;
        bus = new test::DbusSession;
        if (!xvfb->ok() || !bus->ok()) return;
        // The addresses must be in the environment before g_bus_get_sync below and before GTK
        // opens a display, since both read them from there.
        xvfb->exportDisplay();
        bus->exportAddress();
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        // The bus goes away with this program: it must not take the program
        // with it.
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
        connection_ = connection;
    }
    void TearDown() override {
        // The connection is let go before its bus is ended. The two deletes below do nothing when
        // SetUp returned early, as the pointers are null then.
        if (connection_) g_object_unref(connection_);
        delete bus;
        delete xvfb;
    }

private:
    // GIO hands out one shared session bus connection per process. Holding a reference keeps that
    // object alive, so the exit-on-close setting made in SetUp also covers whoever asks for the
    // session bus later.
    GDBusConnection* connection_ = nullptr;
};

// The constant exists for its initialiser: it registers the environment during static
// initialisation, ahead of the test run. GoogleTest owns the object from then on and deletes it.
const auto* const displayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Steps run on the application's main loop one after another: each waits
// until its condition holds (polled every 20 ms), then acts; a step's action
// may run a nested loop (a modal dialog), in which the next steps go on. A
// step that waits past its limit fails the test and ends the application.
class Scenario {
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;

    // Adds a step and returns the scenario, so that calls can be chained. The limit counts from
    // the first poll that looks at this step, not from the start of the run: three steps with the
    // default may take up to about 45 s together.
    Scenario& waitThen(std::string name, Condition until, Action action, std::chrono::milliseconds limit = 15s) {
        steps_.push_back({std::move(name), std::move(until), std::move(action), limit});
        return *this;
    }
    Scenario& then(std::string name, Action action) {
        return waitThen(std::move(name), [] { return true; }, std::move(action));
    }

    // Runs the application with the steps; its exit status.
    int run(HushwallPanelApp& app) {
        app_ = &app;
        // Steps may open a modal dialog whose own loop must keep polling.
        GSource* source = g_timeout_source_new(20);
        g_source_set_callback(source, &Scenario::poll, this, nullptr);
        // GLib does not dispatch a source again while its own callback is still running. Without
        // this, an action that sits in a dialog's loop would stop the polling, and the step that
        // should answer the dialog would never come.
        g_source_set_can_recurse(source, TRUE);
        source_ = g_source_attach(source, nullptr);
        // The main context took its own reference when the source was attached, so the one from
        // creation is given back here.
        g_source_unref(source);
        const int status = app.run();
        // The application can end before the poll that would have found the list finished. The
        // source is then still attached and holds a pointer to this scenario, which usually lives
        // on the test's stack, so it has to go before run returns.
        if (source_) g_source_remove(source_);
        source_ = 0;
        // Catches an application that ended early, for example after the second of five steps:
        // next_ is then 2 and steps_.size() is 5.
        EXPECT_EQ(next_, steps_.size()) << "steps left when the application ended";
        return status;
    }

private:
    struct Step {
        std::string name;
        Condition until;
        Action action;
        std::chrono::milliseconds limit;
    };

    // One tick of the scenario. It handles at most one step, so the main loop gets to work off
    // events between two steps even when the next condition already holds.
    static gboolean poll(gpointer data) {
        auto* self = static_cast<Scenario*>(data);
        // Reached on the tick after the last action, if the loop still runs then. Clearing source_
        // tells run that there is nothing left to remove; removing an id twice would draw a GLib
        // warning.
        if (self->next_ >= self->steps_.size()) {
            self->source_ = 0;
            return G_SOURCE_REMOVE;
        }
        // The reference stays valid through a nested loop because no step is added while the
        // application runs.
        Step& step = self->steps_[self->next_];
        const auto now = std::chrono::steady_clock::now();
        if (!self->waiting_) {
            self->waiting_ = true;
            self->since_ = now;
        }
        // The condition is looked at before the limit. If the main loop was held up for 20 s and
        // the condition holds at the next poll, the step still passes although its 15 s are over.
        if (step.until()) {
            self->waiting_ = false;
            // The step is marked as done before its action runs. A poll from a loop nested inside
            // the action then goes on with the following step; otherwise it would find the same
            // condition true and run the same action again.
            ++self->next_;
            step.action();
            return G_SOURCE_CONTINUE;
        }
        if (now - self->since_ > step.limit) {
            ADD_FAILURE() << "step \"" << step.name << "\" did not come about";
            // Jumping to the end keeps run from reporting leftover steps as a second failure on
            // top of this one, and keeps a poll during the shutdown from starting another step.
            self->next_ = self->steps_.size();
            self->source_ = 0;
            self->app_->terminateWithoutAsking();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point since_;
    HushwallPanelApp* app_ = nullptr;
    // Id of the attached poll source, 0 when there is none. Wherever poll returns G_SOURCE_REMOVE
    // it sets this to 0 first.
    guint source_ = 0;
};

// GTK also lists toplevels that exist but are hidden, so the mapped check comes first and `keep`
// sees just those on the display. The list is freed but the widgets are not owned here: the
// returned pointers last as long as their windows do.
std::vector<GtkWidget*> visibleToplevels(std::function<bool(GtkWidget*)> keep) {
    std::vector<GtkWidget*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* widget = GTK_WIDGET(l->data);
        if (gtk_widget_get_mapped(widget) && keep(widget)) found.push_back(widget);
    }
    g_list_free(all);
    return found;
}

// The first mapped message dialog, or null when there is none. The steps use it both to wait for
// an alert and to wait for its disappearance.
GtkMessageDialog* shownAlert() {
    auto dialogs = visibleToplevels([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
    return dialogs.empty() ? nullptr : GTK_MESSAGE_DIALOG(dialogs.front());
}

// The labels of the dialog's buttons in the order they stand.
std::vector<std::string> buttonLabels(GtkMessageDialog* dialog) {
    std::vector<std::string> labels;
    // The button for response 0 serves as the way in: its parent is the box that holds the
    // dialog's buttons. A dialog without that response gives an empty list.
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
    if (!first) return labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(first)));
    for (GList* l = children; l; l = l->next) {
        if (GTK_IS_BUTTON(l->data)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(l->data)));
    }
    g_list_free(children);
    return labels;
}

// Reading a string property through g_object_get yields a copy that the caller frees. An unset
// property comes back as null and is turned into an empty string.
std::string stringProperty(gpointer object, const char* name) {
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Walks the tree depth first and appends to `out`, so labels come in the order of their
// containers' children, which the settings test relies on when it indexes them. Hidden labels are
// included, and `out` is not cleared first.
void collectLabels(GtkWidget* widget, std::vector<GtkLabel*>& out) {
    if (GTK_IS_LABEL(widget)) out.push_back(GTK_LABEL(widget));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = children; l; l = l->next) collectLabels(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
}

// Saves the whole root window, so dialogs and several windows show together. Pictures are a
// by-product: when the capture or the write fails, the test goes on. The path is relative to the
// working directory.
void saveScreenshot(const std::string& name) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return;
    fs::create_directories("screenshots");
    gdk_pixbuf_save(shot, ("screenshots/" + name + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// Gives each test a hub, a fake login item and a directory of its own. The application receives
// plain pointers to the first two and callbacks that use the fixture, so it must be destroyed
// before the fixture is; the tests keep it as a local variable for that.
class PanelAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb || !bus) GTEST_SKIP() << "Xvfb, openbox or dbus-daemon is not installed";
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        ASSERT_TRUE(bus->ok()) << bus->error();
        hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir_.path() / "defaults", std::nullopt});
    }
    void TearDown() override {
        // TearDown also runs after SetUp skipped or failed, and hub_ is still null then.
        if (hub_) hub_->stop();
    }

    // Builds the application without running it. The arguments begin with the program name, as in
    // argv; the uninstall test adds its option after it.
    std::unique_ptr<HushwallPanelApp> makeApp(std::vector<std::string> arguments = {"HushwallPanel"}) {
        HushwallPanelApp::Configuration configuration;
        configuration.arguments = std::move(arguments);
        configuration.hub = hub_.get();
        configuration.loginItem = &loginItem_;
        configuration.sharedDirectory = [this] { return dir_.path() / "shared"; };
        // Stands in for the real page with an empty box and counts it. A count of 2 therefore
        // shows that a second window was given content of its own and did not share the first
        // one's.
        configuration.content = [this](LoginItemService&) {
            ++contentsMade_;
            GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can
            // cast; that is why it captures nothing and gets the fixture through the data pointer.
            g_signal_connect(content, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                 ++static_cast<PanelAppTest*>(self)->contentsReleased_;
                             }),
                             this);
            return content;
        };
        return std::make_unique<HushwallPanelApp>(std::move(configuration));
    }

    // The settings document turns the connection server on, so that the
    // launch step keeps the hub running.
    void enableServer() {
        // The directory and file name match the sharedDirectory callback in makeApp. It has to be
        // called before the application runs, as the document is meant for the launch step.
        fs::create_directories(dir_.path() / "shared");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any application can read it.
        std::ofstream(dir_.path() / "shared" / "web-store.json")
            << R"({"blockedGroups":[],"globalSettings":{"connection":{"serverEnabled":true}}})";
    }

    // Members are destroyed in reverse order, so standing first keeps the directory in place until
    // the hub that was given a path in it is gone.
    test::TempDir dir_;
    std::unique_ptr<ConnectionHub> hub_;
    test::FakeLoginItem loginItem_;
    // Content boxes created and destroyed so far in this test. Equal counts after a run show that
    // closing or quitting released every box. They are not reset between several runs within one
    // test.
    int contentsMade_ = 0;
    int contentsReleased_ = 0;
};

bool isSize(GtkWindow* window, int width, int height) {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return w == width && h == height;
}

}  // namespace

TEST_F(PanelAppTest, MainWindowsOpenOnActivationAndByActionAndClosingTheLastKeepsRunning) {
    auto app = makeApp();
    // Filled in by the first step and read by the later ones through capture by reference; it
    // dangles once the windows have been closed, and no step after that uses it.
    GtkWindow* first = nullptr;
    Scenario scenario;
    scenario
        .waitThen("one main window at launch", [&] { return app->mainWindows().size() == 1; },
                  [&] {
                      first = app->mainWindows().front();
                      EXPECT_STREQ(gtk_window_get_title(first), "Mac Orbel");
                  })
        .waitThen("the default size", [&] { return gtk_widget_get_mapped(GTK_WIDGET(first)) && isSize(first, 1100, 760); },
                  [&] {
                      saveScreenshot("panel-main-window");
                      // Activating again (a second launch) presents the window.
                      g_application_activate(g_application_get_default());
                  })
        .waitThen("still one window", [&] { return gtk_window_is_active(first); },
                  [&] {
                      EXPECT_EQ(app->mainWindows().size(), 1u);
                      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "new-window", nullptr);
                  })
        .waitThen("a second window with content of its own", [&] { return app->mainWindows().size() == 2; },
                  [&] {
                      EXPECT_EQ(contentsMade_, 2);
                      // gtk_window_close only asks for the window to be closed and the closing
                      // happens later on the main loop, which is why the next step waits for the
                      // empty list and the two releases.
                      for (GtkWindow* window : app->mainWindows()) gtk_window_close(window);
                  })
        .waitThen("both closed", [&] { return app->mainWindows().empty() && contentsReleased_ == 2; },
                  [&] { g_application_activate(g_application_get_default()); })
        .waitThen("the application still runs and opens a fresh window", [&] { return app->mainWindows().size() == 1; },
                  [&] {
                      // Two boxes from the windows closed before plus one for the fresh window. No
                      // cluster is linked in this test, so the quit below is expected to go
                      // through without an alert step.
                      EXPECT_EQ(contentsMade_, 3);
                      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
                  });
    EXPECT_EQ(scenario.run(*app), 0);
    EXPECT_EQ(contentsReleased_, 3);
}

TEST_F(PanelAppTest, MainWindowContentKeepsItsMinimumSize) {
    auto app = makeApp();
    GtkWindow* window = nullptr;
    Scenario scenario;
    scenario
        .waitThen("mapped", [&] { return !app->mainWindows().empty() && gtk_widget_get_mapped(GTK_WIDGET(app->mainWindows().front())); },
                  [&] {
                      window = app->mainWindows().front();
                      // Asks for less than the content's minimum of 720 by 560 in both directions,
                      // so the result shows where the window stops shrinking.
                      gtk_window_resize(window, 200, 150);
                  })
        .waitThen("shrunk as far as it goes", [&] {
                      int w = 0, h = 0;
                      gtk_window_get_size(window, &w, &h);
                      // The resize is carried out by the window manager some time later. Having
                      // left the default 1100 by 760 in both directions is the sign that it took
                      // place; the exact minimum is checked on the content, not on the window.
                      return w < 1100 && h < 760;
                  },
                  [&] {
                      GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
                      EXPECT_GE(gtk_widget_get_allocated_width(content), 720);
                      EXPECT_GE(gtk_widget_get_allocated_height(content), 560);
                      app->terminateWithoutAsking();
                  });
    EXPECT_EQ(scenario.run(*app), 0);
}

TEST_F(PanelAppTest, SettingsWindowShowsItsTextsOnceAndWhetherItStartsAtLogin) {
    auto app = makeApp();
    auto settingsWindows = [] {
        return visibleToplevels([](GtkWidget* w) {
            // A window without a title returns null, from which a std::string must not be built;
            // the GNU ?: form puts an empty string in its place.
            return GTK_IS_WINDOW(w) && std::string(gtk_window_get_title(GTK_WINDOW(w)) ?: "") == "Settings";
        });
    };
    Scenario scenario;
    scenario
        .waitThen("launched", [&] { return app->mainWindows().size() == 1; },
                  [&] {
                      auto* actions = G_ACTION_GROUP(g_application_get_default());
                      // Asked for twice in a row, so that the next step, which wants exactly one
                      // settings window, also covers reuse of the open one.
                      g_action_group_activate_action(actions, "preferences", nullptr);
                      g_action_group_activate_action(actions, "preferences", nullptr);
                  })
        .waitThen("one settings window", [&] { return settingsWindows().size() == 1; },
                  [&] {
                      std::vector<GtkLabel*> labels;
                      collectLabels(settingsWindows().front(), labels);
                      ASSERT_EQ(labels.size(), 3u);
                      EXPECT_EQ(std::string(gtk_label_get_text(labels[0])), "Mac Orbel");
                      // gtk_label_get_text returns the text without markup, gtk_label_get_label
                      // the string as it was set. The bold weight can therefore be found only
                      // through the second.
                      EXPECT_NE(std::string(gtk_label_get_label(labels[0])).find("weight=\"bold\""), std::string::npos);
                      EXPECT_EQ(std::string(gtk_label_get_text(labels[1])),
                                "The block groups are edited in the main window. While a main window is open, "
                                "Hushwall checks them every second: it ends the programs of the groups that block "
                                "(at once, by default: unsaved work in them is lost), counts the time of budgets and "
                                "runs the groups' own rules. Closing the main window stops all blocking until one is "
                                "open again. The settings are kept in " +
                                    (dir_.path() / "shared" / "web-store.json").string() + ".");
                      // The text is far longer than one line of this width, so the bound shows
                      // that the label wraps and does not stretch the window.
                      EXPECT_LE(gtk_widget_get_allocated_width(GTK_WIDGET(labels[1])), 420);
                      EXPECT_EQ(std::string(gtk_label_get_text(labels[2])),
                                "Starts at login: no; turning on \u201cLet browsers connect\u201d in the Connection "
                                "tab makes it start at login.");
                      saveScreenshot("panel-settings-window");
                      // Shown again, the window reads the login item again.
                      loginItem_.current = LoginItemStatus::enabled;
                      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "preferences",
                                                     nullptr);
                      // collectLabels appends, so the earlier labels must go or the count would be
                      // 6. There is no waiting step in between: the new text has to be in place
                      // when the action returns.
                      labels.clear();
                      collectLabels(settingsWindows().front(), labels);
                      ASSERT_EQ(labels.size(), 3u);
                      EXPECT_EQ(std::string(gtk_label_get_text(labels[2])),
                                "Starts at login: yes, while \u201cLet browsers connect\u201d is on in the Connection "
                                "tab.");
                      app->terminateWithoutAsking();
                  });
    EXPECT_EQ(scenario.run(*app), 0);
}

TEST_F(PanelAppTest, QuitAsksWhileClustersAreLinkedAndCancelKeepsEverything) {
    // Both preparations matter: the linked cluster is what makes quitting ask, and the server
    // setting keeps the hub running, so that the test can tell a cancelled quit from a confirmed
    // one.
    test::linkCluster(*hub_);
    enableServer();
    auto app = makeApp();
    auto quit = [] { g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr); };
    Scenario scenario;
    scenario
        .waitThen("launched", [&] { return app->mainWindows().size() == 1; },
                  [&] {
                      EXPECT_TRUE(hub_->running());
                      quit();
                  })
        .waitThen("the quit alert", [&] { return shownAlert() != nullptr; },
                  [&] {
                      GtkMessageDialog* alert = shownAlert();
                      EXPECT_EQ(stringProperty(alert, "text"), "Quit and pause web-app bridge links?");
                      EXPECT_EQ(stringProperty(alert, "secondary-text"),
                                "You have linked groups. Quitting stops the local server, so linked browsers will "
                                "show this Mac as offline and shared changes won't sync until you reopen the app.");
                      EXPECT_EQ(buttonLabels(alert), (std::vector<std::string>{"Quit", "Cancel"}));
                      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(alert)));
                      saveScreenshot("panel-quit-alert");
                      // Response 1 is Cancel and 0 is Quit, in the order checked above. Clicking
                      // the button goes the way a user's click does, and the last step uses
                      // response 0 to quit for good.
                      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), 1)));
                  })
        .waitThen("cancelled", [&] { return shownAlert() == nullptr; },
                  [&] {
                      EXPECT_EQ(app->mainWindows().size(), 1u);
                      EXPECT_TRUE(hub_->running());
                      // Still the one cluster linked at the start of the test: cancelling dropped
                      // neither the link nor the server.
                      EXPECT_EQ(hub_->activeClusterCount(), 1);
                      quit();
                  })
        .waitThen("asked again", [&] { return shownAlert() != nullptr; },
                  [&] { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(shownAlert()), 0))); });
    EXPECT_EQ(scenario.run(*app), 0);
    EXPECT_FALSE(hub_->running());
    EXPECT_EQ(contentsReleased_, contentsMade_);
}

// The hub and the counters carry over from round to round while the application is made anew, so
// every round links a cluster and writes the settings again. With a link in place an ordinary quit
// would ask; a signal must not.
TEST_F(PanelAppTest, SignalsQuitWithoutAskingAndStopTheHub) {
    struct Case {
        int signal;
        bool alertOpen;  // the quit alert is already showing when it comes
    };
    for (const Case& c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.alertOpen ? " over the quit alert" : ""));
        test::linkCluster(*hub_);
        enableServer();
        auto app = makeApp();
        Scenario scenario;
        scenario.waitThen("launched", [&] { return app->mainWindows().size() == 1; },
                          [&] {
                              EXPECT_TRUE(hub_->running());
                              if (c.alertOpen) {
                                  g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit",
                                                                 nullptr);
                              } else {
                                  // Sent to this very process. The application has to have its
                                  // handler in place by now, as the default action of either
                                  // signal would end the whole test program.
                                  raise(c.signal);
                              }
                          });
        if (c.alertOpen) {
            // In this round the signal comes while the alert waits for an answer, and nobody
            // clicks it: the application has to leave the dialog by itself for run to return.
            scenario.waitThen("the quit alert", [&] { return shownAlert() != nullptr; }, [&] { raise(c.signal); });
        }
        EXPECT_EQ(scenario.run(*app), 0);
        EXPECT_FALSE(hub_->running());
        // Compared with each other and not with a fixed number, since both counts run on over the
        // three rounds.
        EXPECT_EQ(contentsReleased_, contentsMade_);
        EXPECT_EQ(shownAlert(), nullptr);
    }
}

TEST_F(PanelAppTest, UninstallOptionEndsWithoutGtkAndWithoutAsking) {
    // With a linked cluster there would be a reason to ask, so ending without a dialog says
    // something here.
    test::linkCluster(*hub_);
    loginItem_.current = LoginItemStatus::enabled;
    auto app = makeApp({"HushwallPanel", "--unregister-login-item"});
    // Run without a Scenario: the option has to bring run to its end by itself, as no step is
    // there to quit it.
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(loginItem_.unregisters, 1);
    EXPECT_EQ(contentsMade_, 0);
    EXPECT_FALSE(hub_->running());
}

TEST_F(PanelAppTest, SecondInstancePresentsTheRunningOne) {
    auto app = makeApp();
    // A home of its own for the second process, so that it works on neither the developer's
    // settings nor the first instance's.
    test::TempDir home;
    std::unique_ptr<test::SpawnedProcess> second;
    // Set inside the condition of a step, by a wait of 0 ms. A blocking wait would hold up the
    // main loop of the first instance, which must keep running to take the second one's activation
    // from the bus.
    std::optional<int> secondStatus;
    Scenario scenario;
    scenario
        .waitThen("launched", [&] { return app->mainWindows().size() == 1; },
                  [&] {
                      // Another window takes the focus away first.
                      gtk_widget_show(gtk_window_new(GTK_WINDOW_TOPLEVEL));
                  })
        .waitThen("the main window lost the focus", [&] { return !gtk_window_is_active(app->mainWindows().front()); },
                  [&] {
                      test::SpawnedProcess::Options options;
                      options.environment = {{"HOME", home.path().string()},
                                             {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                             {"XDG_DATA_HOME", (home.path() / "data").string()}};
                      second = std::make_unique<test::SpawnedProcess>(
                          std::vector<std::string>{HUSHWALL_PANEL_EXECUTABLE}, options);
                  })
        .waitThen("the second instance ended", [&] { return (secondStatus = second->wait(0ms)).has_value(); },
                  [&] {})
        .waitThen("the running window came forward", [&] { return gtk_window_is_active(app->mainWindows().front()); },
                  [&] {
                      // Still one window and one content box: the second launch brought the
                      // existing window forward and did not open another.
                      EXPECT_EQ(app->mainWindows().size(), 1u);
                      EXPECT_EQ(contentsMade_, 1);
                      app->terminateWithoutAsking();
                  });
    EXPECT_EQ(scenario.run(*app), 0);
    ASSERT_TRUE(secondStatus.has_value());
    // The exit status has a meaning only for a process that exited by itself, so WIFEXITED is
    // asked first; the raw status is printed on failure and would also show a signal.
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << *secondStatus;
}
