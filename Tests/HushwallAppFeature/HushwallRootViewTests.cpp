// The editor's window on a private X display: the list, form and cards are
// drawn with the model's values, typing into a field changes the model in
// place (the caret stays), and the HushwallEditor program draws a window.
// Screenshots go to "screenshots" beside this test program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HushwallAppFeature/Editor/EditorScreenshot.hpp"
#include "HushwallAppFeature/Editor/EditorTexts.hpp"
#include "HushwallAppFeature/Editor/HushwallRootView.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/GtkDisplay.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"
#include "Support/XvfbSession.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::pump;
using test::pumpUntil;

// Visits the widget itself first and then its children in order, depth first, so callers see
// parents before what they hold. gtk_container_forall also reaches internal children, which
// gtk_container_foreach would pass over. The children are gathered into a vector before the walk
// goes deeper, because the C callback can't capture visit. The vector holds plain pointers without
// references, so visit must not destroy widgets.
void collect(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
    visit(widget);
    if (GTK_IS_CONTAINER(widget)) {
        std::vector<GtkWidget*> children;
        gtk_container_forall(
            GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer list) {
                static_cast<std::vector<GtkWidget*>*>(list)->push_back(child);
            },
            &children);
        for (GtkWidget* child : children) collect(child, visit);
    }
}

// Gives the first widget of that name in collect's order, or nullptr when there is none; the tests
// use nullptr as proof that a part of the window is absent. GTK reports the type name for a widget
// that was never named, so a search for such a name would match too.
GtkWidget* find(GtkWidget* root, const std::string& name) {
    GtkWidget* found = nullptr;
    collect(root, [&](GtkWidget* w) {
        if (!found && name == gtk_widget_get_name(w)) found = w;
    });
    return found;
}

// The texts of the labels drawn under a widget, top to bottom as packed.
std::vector<std::string> texts(GtkWidget* root) {
    std::vector<std::string> out;
    collect(root, [&](GtkWidget* w) {
        // The mapped test leaves out labels that exist but are hidden, so the result is what a
        // user could read. Captions of buttons are labels inside them and are collected as well.
        // For a null root neither GTK type check holds, and the list stays empty.
        if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    });
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

int count(const std::vector<std::string>& list, const std::string& text) {
    return static_cast<int>(std::count(list.begin(), list.end(), text));
}

// The widget's top edge in the coordinates of relativeTo, which lets tops of different cards be
// compared whatever their nesting. Both widgets must be realized and share a toplevel window.
int topOf(GtkWidget* widget, GtkWidget* relativeTo) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, relativeTo, 0, 0, &x, &y);
    return y;
}

fs::path screenshotDirectory() {
    // Built from the path of the running test program, so the working directory has no effect on
    // where the pictures land.
    fs::path dir = fs::path(test::currentExecutable()).parent_path() / "screenshots";
    fs::create_directories(dir);
    return dir;
}

void screenshot(GtkWidget* window, const std::string& name) {
    // Lets pending layout and redraws finish, so that the picture shows the state just tested. A
    // failed ASSERT below ends this helper, not the test that called it.
    pump(300ms);
    const fs::path png = screenshotDirectory() / name;
    std::string error;
    ASSERT_TRUE(EditorScreenshot::save(window, png, &error)) << error;
    // The file is read back as an image, so a missing, empty or broken PNG fails here even though
    // the save reported success.
    GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_TRUE(image) << png;
    EXPECT_GE(gdk_pixbuf_get_width(image), HushwallRootView::minimumWidth);
    EXPECT_GE(gdk_pixbuf_get_height(image), HushwallRootView::minimumHeight);
    g_object_unref(image);
}

// Runs xdotool with the arguments while the main loop keeps going.
bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{"/usr/bin/xdotool"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    // The tool is a separate process and must be given the display of the test session, or its
    // keys would go elsewhere.
    test::SpawnedProcess tool(
        full, test::SpawnedProcess::Options{.environment = {{"DISPLAY", test::GtkDisplayTest::session().display()}}});
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits in slices of 10 ms with a pump between them, because the key events arrive in this
    // process's main loop; one long blocking wait would leave them unhandled. After 20 seconds
    // without an exit the status stays empty and the result is false.
    while (!status && std::chrono::steady_clock::now() < deadline) {
        pump();
        status = tool.wait(10ms);
    }
    // The last events can still be queued when the tool has exited, so the loop gets a little more
    // time.
    pump(100ms);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Fixture with one live window over a state file in a temporary directory. SetUp opens the window;
// a test that needs other contents in the file calls close(), writes the file and calls open(),
// since the model reads it when it is made.
class EditorWindow : public test::GtkDisplayTest {
protected:
    void SetUp() override {
        // If the display could not be set up, this returns from SetUp before open() touches GTK.
        ASSERT_NO_FATAL_FAILURE(GtkDisplayTest::SetUp());
        open();
    }

    // A new view and window over the state file as it is now.
    void open() {
        HushwallAppModel::Options options;
        // A Wednesday at 10:00 UTC: the sample's 9-to-5 window is open.
        auto clock = std::make_shared<ManualClock>(Instant::fromSeconds(1797415200));
        // The model and its adapters share one manual clock, so both sides see the same moment and
        // it does not move during a test.
        options.clock = clock;
        // With a zone offset of zero the instant above reads as 10:00 whatever zone the machine is
        // in.
        options.calendar = std::make_shared<FixedZoneCalendar>(0);
        options.adapterEnvironment.clock = clock;
        options.policyStore = GuardPolicyStore(dir.path() / "Tolvane" / "policy.json");
        options.adapterEnvironment.workspace = std::make_shared<FakeWorkspace>();
        // An empty list keeps the applications of the machine running the test out of the results.
        options.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        // A local copy, so that the recipe captures the path and the options by value and does not
        // depend on the fixture when it runs.
        const fs::path file = stateFile;
        view = std::make_unique<HushwallRootView>(HushwallRootView::ModelRecipe([file, options] {
            return std::make_shared<HushwallAppModel>(TolvaneStateStore(file), options);
        }));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1100, 900);
        // Asking for the widget is what makes the model, so model() may be used from here on. The
        // container takes its own reference to the view's widget.
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        view->onTitleChanged([this](const std::string& t) { gtk_window_set_title(GTK_WINDOW(window), t.c_str()); });
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        // Mapped alone is not enough: the window must also be active, because typed keys go to the
        // window that has the focus.
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window) && gtk_window_is_active(GTK_WINDOW(window)); }));
        pump(200ms);
    }

    void TearDown() override { close(); }

    // Leaves the fixture ready for another open() and may be called twice. TearDown also runs when
    // SetUp failed, and then window is still null.
    void close() {
        // The view goes before the window, because the title handler set in open() uses the window
        // pointer.
        view.reset();
        // GTK owns toplevel windows itself, so the window goes away through gtk_widget_destroy and
        // not by dropping a reference.
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        pump();
    }

    void reopen() {
        close();
        open();
    }

    // Valid after open(); before the view's widget is first asked for, view->model() is null.
    HushwallAppModel& model() { return *view->model(); }
    // Searches the tree anew at each call. Parts of the form come and go with the selected group,
    // so a pointer kept across a change of group may no longer be valid.
    GtkWidget* widget(const std::string& name) { return find(window, name); }

    // Must stay declared before stateFile, whose initializer reads its path; members are
    // initialized in order of declaration.
    test::TempDir dir;
    fs::path stateFile = dir.path() / "hushwallSuite" / "state.json";
    std::unique_ptr<HushwallRootView> view;
    GtkWidget* window = nullptr;
};

}  // namespace

// One long walk through the window in which each stage starts from what the last one left: the
// first group, the custom group at row 2, the plain group at row 1, no groups at all, then a new
// custom group and the sample data again.
TEST_F(EditorWindow, DrawsTheListTheFormAndTheCards) {
    GtkWidget* root = view->widget();
    GtkAllocation a;
    gtk_widget_get_allocation(root, &a);
    EXPECT_GE(a.width, HushwallRootView::minimumWidth);
    EXPECT_GE(a.height, HushwallRootView::minimumHeight);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Short Video Budget");

    // Sidebar: a row per group, then the buttons.
    const auto sidebar = texts(widget("group-list-view"));
    // A row has two labels, the name and a line joining kind, mode and targets with a middle dot,
    // for example "custom · instant · TikTok".
    for (const char* t : {"Short Video Budget", "app \u00B7 after-minutes \u00B7 TikTok, YouTube",
                          "Work Hours Social Block", "category \u00B7 instant \u00B7 TikTok, reddit.com",
                          "Custom JS Policy", "custom \u00B7 instant \u00B7 TikTok", "Add App Group", "Add Custom",
                          "Reset Sample Data"}) {
        EXPECT_TRUE(contains(sidebar, t)) << t;
    }
    EXPECT_TRUE(contains(texts(window), "Block Groups"));
    GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(widget("group-list")));
    ASSERT_TRUE(selected);
    EXPECT_EQ(gtk_list_box_row_get_index(selected), 0);

    // The form of the selected group.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("group-name"))), "Short Video Budget");
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("group-enabled"))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("mode-after-minutes"))));
    EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(widget("active-target"))), "app.tiktok");
    // The two checks differ on purpose: the rule section is not in the tree at all for this group,
    // while the error label is there but hidden.
    EXPECT_FALSE(widget("custom-rule-section")) << "not a custom group";
    EXPECT_FALSE(gtk_widget_get_visible(widget("last-error")));
    // The message field shows its line of text.
    EXPECT_GE(gtk_widget_get_allocated_height(widget("fallback-message")), 16);
    const auto form = texts(widget("group-editor"));
    for (const char* t : {"Editor", "Delete", "Enabled", "Mode", "Instant", "After minutes", "Timer",
                          "Allowed minutes: 10", "Current usage minutes: 0", "Active target", "Shield/status message",
                          "Evaluate Selected Target"}) {
        EXPECT_TRUE(contains(form, t)) << t;
    }

    // The cards, below the form in order.
    const auto status = texts(widget("status-card"));
    // Compares the whole list, so an extra label, a missing one or another order fails too. The
    // group allows 10 minutes and has used 0, which leaves the 10 in the text.
    EXPECT_EQ(status, (std::vector<std::string>{
                          "Status Window Replacement", "Short Video Budget", "Short Video Budget: 10 minutes remaining.",
                          "On iOS this maps to shield text/status surfaces. On Mac this maps to a floating status window."}));
    const auto decisions = texts(widget("decision-card"));
    // One decision for each of the three sample groups: the group with minutes left gives
    // showStatus, the other two give shield.
    EXPECT_EQ(count(decisions, "shield"), 2);
    EXPECT_EQ(count(decisions, "showStatus"), 1);
    EXPECT_TRUE(contains(decisions, "Focus time is active."));
    const auto log = texts(widget("log-card"));
    EXPECT_EQ(log.front(), "Log");
    EXPECT_TRUE(contains(log, "shield: Custom JS Policy is blocked."));
    // One heading, then two labels for each of the three entries, its text and its date: 1 + 2 * 3
    // = 7.
    EXPECT_EQ(log.size(), 1u + 2 * 3);
    // All tops are measured against the same container, so the order holds however far the view is
    // scrolled.
    GtkWidget* content = widget("detail-view");
    EXPECT_LT(topOf(widget("group-editor"), content), topOf(widget("status-card"), content));
    EXPECT_LT(topOf(widget("status-card"), content), topOf(widget("decision-card"), content));
    EXPECT_LT(topOf(widget("decision-card"), content), topOf(widget("log-card"), content));
    screenshot(window, "editor-window.png");

    // A custom group: the rule editor in a monospace text view, and its test runs.
    gtk_list_box_select_row(GTK_LIST_BOX(widget("group-list")),
                            gtk_list_box_get_row_at_index(GTK_LIST_BOX(widget("group-list")), 2));
    ASSERT_TRUE(pumpUntil([&] { return widget("custom-rule-source") != nullptr; }));
    EXPECT_EQ(model().state().selectedGroupID, "group-custom");
    GtkWidget* rule = widget("custom-rule-source");
    EXPECT_TRUE(gtk_text_view_get_monospace(GTK_TEXT_VIEW(rule)));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(rule));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // The call returns a newly allocated string, which the test has to free.
    gchar* source = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_EQ(std::string(source), TolvaneAppState::sampleRuleSource());
    g_free(source);
    // The parent of the text view is the scrolled window around it, the part whose height a user
    // sees.
    EXPECT_GE(gtk_widget_get_allocated_height(gtk_widget_get_parent(rule)), 220);
    // All 14 lines of the sample are in view, the last one too, once the
    // text is laid out.
    pump(300ms);
    EXPECT_EQ(gtk_text_buffer_get_line_count(buffer), 14);
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(gtk_widget_get_parent(rule)));
    // The upper bound is the height of the content and the page size the height in view; when the
    // first is no larger, there is nothing to scroll to. The 0.5 allows for rounding.
    EXPECT_LE(gtk_adjustment_get_upper(scroll), gtk_adjustment_get_page_size(scroll) + 0.5)
        << "the rule editor hides lines: " << gtk_adjustment_get_upper(scroll) << " of content in "
        << gtk_adjustment_get_page_size(scroll);
    GdkRectangle visible, lastLine;
    // The visible rectangle and the iterator's location are both in buffer coordinates, so they
    // can be compared directly. The iterator end is still valid because the buffer has not changed
    // since it was set.
    gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(rule), &visible);
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(rule), &end, &lastLine);
    EXPECT_LE(lastLine.y + lastLine.height, visible.y + visible.height);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Custom JS Policy");
    gtk_button_clicked(GTK_BUTTON(widget("run-schedule-changed")));
    ASSERT_TRUE(pumpUntil([&] { return contains(texts(widget("status-card")), "Custom Status"); }));
    EXPECT_TRUE(contains(texts(widget("status-card")), "This replaces the old in-page overlay."));
    EXPECT_TRUE(contains(texts(widget("log-card")), "showStatus: This replaces the old in-page overlay."));
    screenshot(window, "editor-custom-rule.png");

    // A failed run shows the model's error under the form.
    gtk_list_box_select_row(GTK_LIST_BOX(widget("group-list")),
                            gtk_list_box_get_row_at_index(GTK_LIST_BOX(widget("group-list")), 1));
    ASSERT_TRUE(pumpUntil([&] { return widget("custom-rule-section") == nullptr; }));
    // Called on the model directly, as the form of this group has no rule section. The group is
    // not a custom one, so the run fails and sets lastError.
    model().runSelectedCustomRule("scheduleChanged");
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(widget("last-error")); }));
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(widget("last-error")))), *model().lastError());

    // Deleting every group leaves the empty state; the buttons stay.
    while (GtkWidget* remove = widget("delete-group")) {
        gtk_button_clicked(GTK_BUTTON(remove));
        pump(50ms);
    }
    EXPECT_TRUE(model().state().groups.empty());
    ASSERT_TRUE(widget("empty-state"));
    const auto empty = texts(widget("empty-state"));
    EXPECT_EQ(empty, (std::vector<std::string>{"No Group Selected", "Add or select a block group."}));
    EXPECT_FALSE(widget("status-card"));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Mac Orbel");
    EXPECT_TRUE(contains(texts(widget("group-list-view")), "Add App Group"));
    screenshot(window, "editor-empty.png");

    // Adding a group selects it as well: its rule section and its name appear without a click on
    // the list.
    gtk_button_clicked(GTK_BUTTON(widget("add-custom")));
    ASSERT_TRUE(pumpUntil([&] { return widget("custom-rule-section") != nullptr; }));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("group-name"))), "New Custom Rule");
    gtk_button_clicked(GTK_BUTTON(widget("reset-sample-data")));
    ASSERT_TRUE(pumpUntil([&] {
        // A row at index 2 means at least three rows. Before the reset there is one row and its
        // group is custom, so neither half of the condition can hold too early.
        return gtk_list_box_get_row_at_index(GTK_LIST_BOX(widget("group-list")), 2) != nullptr &&
               widget("custom-rule-section") == nullptr;
    }));
    EXPECT_EQ(model().state().groups, TolvaneAppState::sampleGroups());
}

// Opening the window shows what was saved and changes nothing of it: the
// saved target selection stays, and an error of loading stays in view.
TEST_F(EditorWindow, OpensOnTheSavedStateAndChangesNothing) {
    struct Case {
        const char* name;
        std::string group;
        std::string target;  // not the group's first target
        int row;
    };
    const Case cases[] = {
        {"first group, its second target", "group-short-video", "app.youtube", 0},
        {"custom group, a target of another group", "group-custom", "domain.reddit", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TolvaneAppState saved = TolvaneAppState::sampleState();
        saved.selectedGroupID = c.group;
        saved.selectedTargetID = c.target;
        // The old view and its model go before the file is written, so they can't save over it,
        // and the new model reads it on opening.
        close();
        TolvaneStateStore(stateFile).save(saved);
        open();
        pump(300ms);

        EXPECT_EQ(model().state().selectedGroupID, c.group);
        EXPECT_EQ(model().state().selectedTargetID, c.target);
        // The model's first evaluation may log and save; the selection saved
        // is still the one read.
        const TolvaneAppState onDisk = TolvaneStateStore(stateFile).load();
        EXPECT_EQ(onDisk.selectedGroupID, c.group);
        EXPECT_EQ(onDisk.selectedTargetID, c.target);
        GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(widget("group-list")));
        ASSERT_TRUE(selected);
        EXPECT_EQ(gtk_list_box_row_get_index(selected), c.row);
        EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(widget("active-target"))), c.target.c_str());

        // A user's choice of the group is a change.
        gtk_list_box_select_row(GTK_LIST_BOX(widget("group-list")),
                                gtk_list_box_get_row_at_index(GTK_LIST_BOX(widget("group-list")), 1));
        pump(50ms);
        EXPECT_EQ(model().state().selectedGroupID, "group-work-hours");
        EXPECT_EQ(model().state().selectedTargetID, "app.tiktok");
        EXPECT_EQ(TolvaneStateStore(stateFile).load().selectedTargetID, "app.tiktok");
    }
}

TEST_F(EditorWindow, AnUnreadableStateFileStaysReportedWhenTheWindowOpens) {
    close();
    fs::create_directories(stateFile.parent_path());
    // JSON cut off in the middle of an array. The temporary stream is closed at the end of this
    // statement, so the text is in the file before open() reads it.
    std::ofstream(stateFile) << "{\"groups\": [";
    open();
    pump(300ms);
    ASSERT_TRUE(model().lastError());
    // rfind with position 0 matches only at the start, which checks the prefix and leaves the
    // parser's own wording free.
    EXPECT_EQ(model().lastError()->rfind("Could not load saved state: ", 0), 0u) << *model().lastError();
    GtkWidget* error = widget("last-error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(gtk_widget_get_visible(error));
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(error))), *model().lastError());
    // When loading fails the model falls back to the sample groups, so the window is still usable
    // beside the error.
    EXPECT_EQ(model().state().groups, TolvaneAppState::sampleGroups());
    screenshot(window, "editor-unreadable-state.png");
}

// Works the controls through their GTK signals and checks three places after each batch: the
// model, the drawn texts and the saved file.
TEST_F(EditorWindow, ControlsWriteThroughTheModel) {
    gtk_button_clicked(GTK_BUTTON(widget("allowed-minutes-increment")));
    pump(50ms);
    EXPECT_EQ(model().state().groups[0].allowedMinutes, 11);
    EXPECT_TRUE(contains(texts(widget("group-editor")), "Allowed minutes: 11"));

    // One click adds a minute, and the model keeps seconds: two clicks give 2 * 60 = 120.0, drawn
    // as 2 minutes.
    gtk_button_clicked(GTK_BUTTON(widget("usage-minutes-increment")));
    gtk_button_clicked(GTK_BUTTON(widget("usage-minutes-increment")));
    pump(50ms);
    EXPECT_EQ(model().state().usage.usageByGroupSeconds.at("group-short-video"), 120.0);
    EXPECT_TRUE(contains(texts(widget("group-editor")), "Current usage minutes: 2"));
    EXPECT_TRUE(gtk_widget_get_sensitive(widget("allowed-minutes-decrement")));

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget("mode-timer")), TRUE);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget("group-enabled")), FALSE);
    // The group's own targets are TikTok and YouTube, so the picker must also offer targets of
    // other groups.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(widget("active-target")), "domain.reddit");
    pump(50ms);
    EXPECT_EQ(model().state().groups[0].mode, BlockingMode::timer);
    EXPECT_FALSE(model().state().groups[0].enabled);
    EXPECT_EQ(model().state().selectedTargetID, "domain.reddit");
    EXPECT_TRUE(contains(texts(widget("group-list-view")), "app \u00B7 timer \u00B7 TikTok, YouTube"));
    // Everything reached the state file (log dates there are whole seconds).
    const TolvaneAppState saved = TolvaneStateStore(stateFile).load();
    EXPECT_EQ(saved.groups, model().state().groups);
    EXPECT_EQ(saved.usage, model().state().usage);
    EXPECT_EQ(saved.selectedTargetID, "domain.reddit");
    EXPECT_EQ(saved.logEntries.size(), model().state().logEntries.size());

    // The message field grows with its lines.
    const int oneLine = gtk_widget_get_allocated_height(widget("fallback-message"));
    model().updateSelectedGroup([](BlockGroup& g) { g.fallbackMessage = "one\ntwo\nthree"; });
    // Three lines have to reach at least twice the height of one; the looser bound leaves room for
    // padding that does not grow with the text.
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_height(widget("fallback-message")) >= 2 * oneLine; }))
        << oneLine << " then " << gtk_widget_get_allocated_height(widget("fallback-message"));

    // Clearing the list selection or the picker writes nothing.
    const auto before = fileio::statPath(stateFile);
    // Both calls emit the usual change signals, but with no row and no id. The view must ignore
    // these, or an empty selection would overwrite the saved one.
    gtk_list_box_unselect_all(GTK_LIST_BOX(widget("group-list")));
    gtk_combo_box_set_active(GTK_COMBO_BOX(widget("active-target")), -1);
    pump(50ms);
    EXPECT_EQ(model().state().selectedGroupID, "group-short-video");
    EXPECT_EQ(model().state().selectedTargetID, "domain.reddit");
    EXPECT_EQ(fileio::statPath(stateFile).inode, before.inode) << "the state file was replaced";

    // A target id that is not among the options shows no choice.
    model().selectTarget("gone");
    pump(50ms);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(widget("active-target"))), -1);
    EXPECT_EQ(model().state().selectedTargetID, "gone");

    // Only a custom group shows the rule editor, whatever its source holds.
    model().selectGroup("group-work-hours");
    model().updateSelectedGroup([](BlockGroup& g) { g.customRuleSource = TolvaneAppState::sampleRuleSource(); });
    // Waits for the name of the new group, so that the check for the missing section looks at the
    // redrawn form and not at the one before.
    ASSERT_TRUE(pumpUntil([&] {
        return std::string(gtk_entry_get_text(GTK_ENTRY(widget("group-name")))) == "Work Hours Social Block";
    }));
    EXPECT_FALSE(widget("custom-rule-section"));
}

TEST_F(EditorWindow, CardsShowEveryDecisionAndAtMostThirtyLogRows) {
    // Two groups alike in every field give two equal decisions, and two rows.
    TolvaneAppState s = model().state();
    // The same sample group twice, with the same id, so the cards can't tell the rows apart by id
    // or by text and still have to draw both.
    s.groups = {TolvaneAppState::sampleGroups()[2], TolvaneAppState::sampleGroups()[2]};
    s.selectedGroupID = "group-custom";
    model().setState(s);
    for (int i = 0; i < 20; ++i) model().evaluateSelectedTarget();
    ASSERT_EQ(model().decisions().size(), 2u);
    EXPECT_EQ(model().decisions()[0], model().decisions()[1]);
    // Opening the window logged 3 entries, one for each sample group, and 20 evaluations of two
    // groups add 40, so 43 entries stand against a limit of 30 rows.
    ASSERT_EQ(model().state().logEntries.size(), 3u + 40u);
    pump(100ms);
    const auto decisions = texts(widget("decision-card"));
    EXPECT_EQ(count(decisions, "shield"), 2);
    EXPECT_EQ(count(decisions, "Custom JS Policy is blocked."), 2);
    // The first 30 entries, each dated in the user's format.
    std::vector<std::string> rows{"Log"};
    // All expected rows carry the custom group's text, so new entries must stand at the front of
    // the log and the 3 from opening fall outside. With the heading this makes 1 + 30 * 2 = 61
    // labels.
    for (size_t i = 0; i < 30; ++i) {
        rows.push_back("shield: Custom JS Policy is blocked.");
        rows.push_back(EditorTexts::logDate(model().state().logEntries[i].date));
    }
    EXPECT_EQ(texts(widget("log-card")), rows);

    model().resetSampleData();
    // setState takes a whole state, so the lambda copies the current one, empties its log and
    // hands it back.
    model().setState([&] {
        TolvaneAppState cleared = model().state();
        cleared.logEntries.clear();
        return cleared;
    }());
    pump(100ms);
    EXPECT_EQ(texts(widget("log-card")), (std::vector<std::string>{"Log", "No log entries yet."}));
}

TEST_F(EditorWindow, TypingUpdatesTheModelAndTheCaretStays) {
    ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "xdotool is needed";
    GtkWidget* entry = widget("group-name");
    gtk_widget_grab_focus(entry);
    // A position of -1 means after the last character.
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    pump(100ms);
    // Real key events through the X server, spaced 40 ms apart, so the view redraws between
    // letters; setting the text in code would not show whether the caret survives that.
    ASSERT_TRUE(xdotool({"type", "--delay", "40", " Plus"}));
    ASSERT_TRUE(pumpUntil([&] { return model().state().groups[0].name == "Short Video Budget Plus"; }))
        << model().state().groups[0].name;
    // The same field, still focused, caret at the end of what was typed.
    EXPECT_EQ(widget("group-name"), entry);
    EXPECT_TRUE(gtk_widget_has_focus(entry));
    // "Short Video Budget" has 18 characters and " Plus" adds 5, so the caret is at 23.
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(entry)), 23);
    EXPECT_EQ(TolvaneStateStore(stateFile).load().groups[0].name, "Short Video Budget Plus");
    EXPECT_TRUE(contains(texts(widget("group-list-view")), "Short Video Budget Plus"));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Short Video Budget Plus");

    // Typing in the middle keeps the caret in the middle.
    gtk_editable_set_position(GTK_EDITABLE(entry), 5);
    ASSERT_TRUE(xdotool({"type", "--delay", "40", "ie"}));
    ASSERT_TRUE(pumpUntil([&] { return model().state().groups[0].name == "Shortie Video Budget Plus"; }))
        << model().state().groups[0].name;
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(entry)), 7);
    ASSERT_TRUE(xdotool({"key", "BackSpace", "BackSpace"}));
    ASSERT_TRUE(pumpUntil([&] { return model().state().groups[0].name == "Short Video Budget Plus"; }));
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(entry)), 5);

    // The rule source of a custom group, in the monospace editor.
    model().selectGroup("group-custom");
    ASSERT_TRUE(pumpUntil([&] { return widget("custom-rule-source") != nullptr; }));
    GtkWidget* rule = widget("custom-rule-source");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(rule));
    gtk_widget_grab_focus(rule);
    GtkTextIter at;
    // Line and offset both count from zero: the third line, after its four spaces of indentation.
    gtk_text_buffer_get_iter_at_line_offset(buffer, &at, 2, 4);  // before "ev.block"
    gtk_text_buffer_place_cursor(buffer, &at);
    pump(100ms);
    ASSERT_TRUE(xdotool({"type", "--delay", "40", "h.log('x'); "}));
    const std::string want = "    h.log('x'); ev.block(\"Blocked by custom JavaScript rule.\");";
    ASSERT_TRUE(pumpUntil([&] { return model().state().groups[2].customRuleSource.find(want) != std::string::npos; }))
        << model().state().groups[2].customRuleSource;
    EXPECT_EQ(widget("custom-rule-source"), rule);
    GtkTextIter cursor;
    gtk_text_buffer_get_iter_at_mark(buffer, &cursor, gtk_text_buffer_get_insert(buffer));
    EXPECT_EQ(gtk_text_iter_get_line(&cursor), 2);
    // The typed text has 12 characters with its trailing space, so the caret moves from 4 to 16.
    EXPECT_EQ(gtk_text_iter_get_line_offset(&cursor), 16);
    // The edited rule runs: its log line arrives with the usage event.
    gtk_button_clicked(GTK_BUTTON(widget("run-usage-threshold")));
    ASSERT_TRUE(pumpUntil([&] { return contains(texts(widget("log-card")), "log: x"); }));
    screenshot(window, "editor-typed.png");
}

TEST_F(EditorWindow, ModelIsMadeOnceWhenTheWidgetIsFirstAskedFor) {
    int made = 0;
    const fs::path file = dir.path() / "later" / "state.json";
    // The recipe counts its runs and captures by reference; what it refers to is declared before
    // the view and so outlives it. No clock is set, and none of the checks below depends on the
    // time.
    HushwallRootView later(HushwallRootView::ModelRecipe([&] {
        ++made;
        HushwallAppModel::Options options;
        options.policyStore = GuardPolicyStore(dir.path() / "later" / "policy.json");
        options.adapterEnvironment.workspace = std::make_shared<FakeWorkspace>();
        options.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        return std::make_shared<HushwallAppModel>(TolvaneStateStore(file), options);
    }));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(later.model(), nullptr);
    EXPECT_FALSE(fs::exists(file)) << "nothing is read or written before";
    // The first call runs the recipe, and making the model writes the state file. The second call
    // must return the same widget and leave the count at 1.
    GtkWidget* first = later.widget();
    EXPECT_EQ(later.widget(), first);
    EXPECT_EQ(made, 1);
    ASSERT_NE(later.model(), nullptr);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(later.title(), "Short Video Budget");
}

namespace {

// A POSIX zone in which it is now noon hour, so that the sample's 9-to-5
// window is open in a program that reads the real clock.
std::string zoneWhereItIsNoon() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int ahead = 12 - utc.tm_hour;  // the zone's hours east of UTC
    // POSIX TZ strings count hours west of UTC as positive, hence the minus. At 09 UTC ahead is 3
    // and the string "HWT-3" gives 12; at 20 UTC ahead is -8 and "HWT8" gives 12 again. The values
    // run from -11 to 12.
    return "HWT" + std::to_string(-ahead);
}

}  // namespace

TEST(EditorProgram, DrawsItsWindowAndSavesAScreenshot) {
    // The program gets an X server of its own, apart from the one the fixture's windows use.
    test::XvfbSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempDir dir;
    const fs::path state = dir.path() / "hushwallSuite" / "state.json";
    const fs::path png = screenshotDirectory() / "hushwall-editor-program.png";
    // A picture left by an earlier run would otherwise satisfy the checks below.
    fs::remove(png);
    // With --screenshot the program is expected to end by itself once the picture is saved.
    // GDK_BACKEND keeps it on X11 even in a Wayland session, and NO_AT_BRIDGE keeps GTK from
    // loading the accessibility bridge. XDG_DATA_HOME points into the temporary directory, so that
    // a write to the default place would be noticed there.
    test::SpawnedProcess editor(
        {HUSHWALL_EDITOR_PROGRAM, "--state-file", state.string(), "--policy-file",
         (dir.path() / "Tolvane" / "policy.json").string(), "--screenshot", png.string()},
        test::SpawnedProcess::Options{.environment = {{"DISPLAY", x.display()},
                                                      {"GDK_BACKEND", "x11"},
                                                      {"NO_AT_BRIDGE", "1"},
                                                      {"TZ", zoneWhereItIsNoon()},
                                                      {"XDG_DATA_HOME", (dir.path() / "data").string()}}});
    auto status = editor.wait(30s);
    ASSERT_TRUE(status) << "the editor did not finish";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_TRUE(image) << png;
    EXPECT_GE(gdk_pixbuf_get_width(image), HushwallRootView::minimumWidth);
    EXPECT_GE(gdk_pixbuf_get_height(image), HushwallRootView::minimumHeight);
    g_object_unref(image);
    // The first evaluation's log was saved at the given place.
    EXPECT_EQ(TolvaneStateStore(state).load().logEntries.size(), 3u);
    // With --state-file given, nothing may appear in the default data directory.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "hushwallSuite"));
}

// An argument the program does not know must end it with exit code 2, neither ignored nor answered
// with a window that stays open past the 10 seconds.
TEST(EditorProgram, RefusesUnknownArguments) {
    test::SpawnedProcess editor({HUSHWALL_EDITOR_PROGRAM, "--unregister-login-item"});
    auto status = editor.wait(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
}
