/*
 * Builds the editor window's content with GTK: a group list on the left and, on the right, a form
 * for the selected group above status, decision and log cards. User input goes from a signal
 * handler to a model operation; the model notifies the root view, which posts one refresh to the
 * main loop, and that refresh copies model values back into the widgets. Handlers are blocked
 * during such updates, otherwise a refresh would look like user input and be written back. Signal
 * handlers hold raw pointers to the view objects, so widgets must be destroyed before the views
 * that own their handlers.
 */
#include "HushwallAppFeature/Editor/HushwallRootView.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "HushwallAppFeature/Editor/EditorTexts.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"

namespace hushwall {

namespace {

// Sizes in pixels; the default padding is 16.
constexpr int kPadding = 16;

// The selectors match the class names passed to addClass. Most colours derive from the theme's
// foreground and background, so they follow light and dark themes.
constexpr const char* kStyleSheet = R"css(
.hw-nav-title { font-weight: bold; font-size: 13px; padding: 10px 16px; }
.hw-large-title { font-size: 26px; }
.hw-title2 { font-size: 17px; font-weight: bold; }
.hw-title3 { font-size: 15px; font-weight: bold; }
.hw-headline { font-weight: bold; }
.hw-caption { font-size: 11px; }
.hw-secondary { color: alpha(@theme_fg_color, 0.6); }
.hw-error { color: #d70015; }
.hw-form {
  background-color: @theme_bg_color;
  border: 1px solid alpha(@theme_fg_color, 0.15);
  border-radius: 14px;
}
.hw-status-card {
  background-color: alpha(@theme_fg_color, 0.06);
  border-radius: 14px;
}
.hw-outlined-card {
  border: 1px solid alpha(@theme_fg_color, 0.15);
  border-radius: 14px;
}
.hw-badge {
  font-size: 11px;
  font-weight: bold;
  padding: 4px 8px;
  background-color: alpha(@theme_fg_color, 0.15);
  border-radius: 999px;
}
.hw-rule-editor {
  border: 1px solid alpha(@theme_fg_color, 0.15);
  border-radius: 8px;
}
.hw-rule-editor textview, .hw-rule-editor text { border-radius: 8px; }
.hw-message-field, .hw-message-field textview, .hw-message-field text { border-radius: 5px; }
)css";

// Adds the style sheet to the screen once per process. Without a default screen the flag stays
// unset, so a later call tries again.
void installStyleSheet() {
    static bool installed = false;
    if (installed) return;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyleSheet, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so the local one can go.
    g_object_unref(provider);
}

void addClass(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

GtkWidget* vbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing); }
GtkWidget* hbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }

// Right and left are set as end and start, so GTK swaps them in right-to-left layouts.
void setMargins(GtkWidget* widget, int top, int right, int bottom, int left) {
    gtk_widget_set_margin_top(widget, top);
    gtk_widget_set_margin_end(widget, right);
    gtk_widget_set_margin_bottom(widget, bottom);
    gtk_widget_set_margin_start(widget, left);
}

// A leading-aligned label that wraps; `classes` are style classes.
GtkWidget* label(const std::string& text, std::initializer_list<const char*> classes = {}) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    // Breaking inside words as well keeps one very long word from forcing the column wider.
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_halign(l, GTK_ALIGN_START);
    for (const char* c : classes) addClass(l, c);
    return l;
}

// Writes only on a difference, which spares a new layout when a refresh brings the same text.
void setLabel(GtkWidget* l, const std::string& text) {
    if (text != gtk_label_get_text(GTK_LABEL(l))) gtk_label_set_text(GTK_LABEL(l), text.c_str());
}

// Sets the widget's name, which CSS can also use as an id, and returns the widget so that the call
// can wrap its creation.
GtkWidget* named(GtkWidget* widget, const char* name) {
    gtk_widget_set_name(widget, name);
    return widget;
}

std::string bufferText(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out text hidden by tags. GTK returns a newly allocated string, which is copied
    // and then freed.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void removeChildren(GtkWidget* container) {
    // GTK hands out a fresh list, so destroying children while walking it is possible; freeing the
    // list does not touch the widgets.
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

// A signal handler kept so that programmatic updates can be silenced.
struct Handler {
    // A borrowed pointer: the handler entry does not keep the widget or text buffer alive.
    gpointer instance = nullptr;
    // GObject handler ids are above 0, so 0 marks an entry that was not connected, and Silence
    // passes over it.
    gulong id = 0;
};

// Blocks the given handlers for the lifetime of a scope. GObject counts blocks per handler, so
// nested scopes on the same handler work, and the unblocking in the destructor also covers early
// returns. The instances must still exist when the scope ends.
class Silence {
public:
    explicit Silence(std::initializer_list<Handler> handlers) : handlers_(handlers) {
        for (const auto& h : handlers_) {
            if (h.instance && h.id) g_signal_handler_block(h.instance, h.id);
        }
    }
    explicit Silence(const std::vector<Handler>& handlers) : handlers_(handlers) {
        for (const auto& h : handlers_) {
            if (h.instance && h.id) g_signal_handler_block(h.instance, h.id);
        }
    }
    ~Silence() {
        for (const auto& h : handlers_) {
            if (h.instance && h.id) g_signal_handler_unblock(h.instance, h.id);
        }
    }

private:
    std::vector<Handler> handlers_;
};

// G_CALLBACK casts without checking, so the callback's parameters must match the signal by hand.
// Callers put + before their lambda to turn it into a plain function pointer, which is why it
// cannot capture and receives the view through data.
template <class F>
Handler connect(gpointer instance, const char* signal, F callback, gpointer data) {
    return Handler{instance, g_signal_connect(instance, signal, G_CALLBACK(callback), data)};
}

// ---- group list ----

class GroupListView {
public:
    // The selection handler is connected before the first refresh, which depends on having its id
    // to block it.
    explicit GroupListView(HushwallAppModel& model) : model_(model) {
        widget = vbox(0);
        named(widget, "group-list-view");

        list_ = named(gtk_list_box_new(), "group-list");
        gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_SINGLE);
        selected_ = connect(list_, "row-selected", +[](GtkListBox*, GtkListBoxRow* row, gpointer self) {
            static_cast<GroupListView*>(self)->rowSelected(row);
        }, this);
        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_container_add(GTK_CONTAINER(scroller), list_);
        gtk_widget_set_vexpand(scroller, TRUE);
        gtk_box_pack_start(GTK_BOX(widget), scroller, TRUE, TRUE, 0);

        gtk_box_pack_start(GTK_BOX(widget), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);

        GtkWidget* buttons = vbox(8);
        setMargins(buttons, kPadding, kPadding, kPadding, kPadding);
        gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
        GtkWidget* addRow = hbox(8);
        gtk_widget_set_halign(addRow, GTK_ALIGN_CENTER);
        GtkWidget* addApp = named(gtk_button_new_with_label("Add App Group"), "add-app-group");
        GtkWidget* addCustom = named(gtk_button_new_with_label("Add Custom"), "add-custom");
        GtkWidget* reset = named(gtk_button_new_with_label("Reset Sample Data"), "reset-sample-data");
        addClass(reset, "destructive-action");
        gtk_widget_set_halign(reset, GTK_ALIGN_CENTER);
        // The handlers of these buttons are not kept, because refresh does not click them and so
        // has nothing to silence.
        connect(addApp, "clicked", +[](GtkButton*, gpointer self) {
            static_cast<GroupListView*>(self)->model_.addGroup(BlockGroupType::app);
        }, this);
        connect(addCustom, "clicked", +[](GtkButton*, gpointer self) {
            static_cast<GroupListView*>(self)->model_.addGroup(BlockGroupType::custom);
        }, this);
        connect(reset, "clicked", +[](GtkButton*, gpointer self) {
            static_cast<GroupListView*>(self)->model_.resetSampleData();
        }, this);
        gtk_box_pack_start(GTK_BOX(addRow), addApp, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(addRow), addCustom, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(buttons), addRow, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(buttons), reset, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(widget), buttons, FALSE, FALSE, 0);
        refresh();
    }

    void refresh() {
        const auto& groups = model_.state().groups;
        // Rows are reused when the ids match in number and order; then just the labels are
        // updated, and row selection and focus stay undisturbed. An added, removed or moved group
        // rebuilds the whole list.
        bool sameRows = groups.size() == rows_.size();
        for (size_t i = 0; sameRows && i < groups.size(); ++i) sameRows = groups[i].id == rows_[i].id;
        // Covers the rebuild as well as the selection below: destroying the selected row also
        // reports a selection change, which must not reach the model.
        Silence quiet{selected_};
        if (!sameRows) {
            removeChildren(list_);
            rows_.clear();
            for (const auto& g : groups) {
                Row r;
                r.id = g.id;
                r.row = gtk_list_box_row_new();
                GtkWidget* box = vbox(4);
                setMargins(box, 4, 8, 4, 8);
                r.name = label(g.name, {"hw-headline"});
                r.summary = label(EditorTexts::summary(g), {"hw-caption", "hw-secondary"});
                gtk_box_pack_start(GTK_BOX(box), r.name, FALSE, FALSE, 0);
                gtk_box_pack_start(GTK_BOX(box), r.summary, FALSE, FALSE, 0);
                gtk_container_add(GTK_CONTAINER(r.row), box);
                gtk_container_add(GTK_CONTAINER(list_), r.row);
                // The rows may be created long after the window was shown, so they have to be
                // shown here.
                gtk_widget_show_all(r.row);
                rows_.push_back(r);
            }
        } else {
            for (size_t i = 0; i < groups.size(); ++i) {
                setLabel(rows_[i].name, groups[i].name);
                setLabel(rows_[i].summary, EditorTexts::summary(groups[i]));
            }
        }
        // Stays null when no group is selected or the selected id has no row; the list's selection
        // is then cleared.
        GtkListBoxRow* want = nullptr;
        if (const auto& id = model_.state().selectedGroupID) {
            for (const auto& r : rows_) {
                if (r.id == *id) {
                    want = GTK_LIST_BOX_ROW(r.row);
                    break;
                }
            }
        }
        if (gtk_list_box_get_selected_row(GTK_LIST_BOX(list_)) != want) {
            if (want) {
                gtk_list_box_select_row(GTK_LIST_BOX(list_), want);
            } else {
                gtk_list_box_unselect_all(GTK_LIST_BOX(list_));
            }
        }
    }

    GtkWidget* widget = nullptr;

private:
    // The widget pointers are borrowed from the list box and become invalid when removeChildren
    // destroys the rows, so rows_ is cleared right after that.
    struct Row {
        std::string id;
        GtkWidget* row = nullptr;
        GtkWidget* name = nullptr;
        GtkWidget* summary = nullptr;
    };

    void rowSelected(GtkListBoxRow* row) {
        // Clearing the selection changes nothing, and neither does the row
        // that is selected already (GTK reports it again when the list takes
        // the focus as the window opens).
        if (!row) return;
        for (const auto& r : rows_) {
            if (r.row == GTK_WIDGET(row)) {
                // The row's id is passed by reference; it stays valid because the root view posts
                // its refresh to the main loop instead of rebuilding rows_ during this call.
                if (model_.state().selectedGroupID != r.id) model_.selectGroup(r.id);
                return;
            }
        }
    }

    HushwallAppModel& model_;
    GtkWidget* list_ = nullptr;
    Handler selected_;
    std::vector<Row> rows_;
};

// ---- group editor form ----

class GroupEditorView {
public:
    // Builds the form for one group and connects its handlers. The group type decides here whether
    // the rule section exists, so a change of type needs a new form, which DetailView creates.
    GroupEditorView(HushwallAppModel& model, BlockGroup group) : model_(model), group_(std::move(group)) {
        custom_ = group_.groupType == BlockGroupType::custom;
        widget = named(vbox(14), "group-editor");
        addClass(widget, "hw-form");
        GtkWidget* content = widget;
        // Adds a row to the form, with the standard padding at its left and right sides.
        auto pad = [&](GtkWidget* row) {
            setMargins(row, 0, kPadding, 0, kPadding);
            gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
        };

        // 1. heading
        GtkWidget* heading = hbox(8);
        gtk_widget_set_margin_top(heading, kPadding);
        GtkWidget* title = label("Editor", {"hw-title2"});
        gtk_label_set_line_wrap(GTK_LABEL(title), FALSE);
        GtkWidget* remove = named(gtk_button_new_with_label("Delete"), "delete-group");
        addClass(remove, "destructive-action");
        connect(remove, "clicked", +[](GtkButton*, gpointer self) {
            static_cast<GroupEditorView*>(self)->model_.deleteSelectedGroup();
        }, this);
        gtk_box_pack_start(GTK_BOX(heading), title, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(heading), remove, FALSE, FALSE, 0);
        pad(heading);

        // 2. name
        name_ = named(gtk_entry_new(), "group-name");
        gtk_entry_set_placeholder_text(GTK_ENTRY(name_), "Group name");
        nameChanged_ = connect(name_, "changed", +[](GtkEditable* e, gpointer self) {
            // Copied because the entry owns its text and may replace it when edited. The model
            // saves and evaluates on each change.
            std::string text = gtk_entry_get_text(GTK_ENTRY(e));
            static_cast<GroupEditorView*>(self)->model_.updateSelectedGroup(
                [&](BlockGroup& g) { g.name = text; });
        }, this);
        pad(name_);

        // 3. enabled
        enabled_ = named(gtk_check_button_new_with_label("Enabled"), "group-enabled");
        gtk_widget_set_halign(enabled_, GTK_ALIGN_START);
        enabledToggled_ = connect(enabled_, "toggled", +[](GtkToggleButton* b, gpointer self) {
            const bool on = gtk_toggle_button_get_active(b);
            static_cast<GroupEditorView*>(self)->model_.updateSelectedGroup([&](BlockGroup& g) { g.enabled = on; });
        }, this);
        pad(enabled_);

        // 4. mode
        GtkWidget* modeRow = hbox(12);
        gtk_box_pack_start(GTK_BOX(modeRow), label("Mode"), FALSE, FALSE, 0);
        GtkWidget* segments = named(hbox(0), "group-mode");
        addClass(segments, "linked");
        const std::pair<BlockingMode, const char*> modes[] = {
            {BlockingMode::instant, "Instant"}, {BlockingMode::afterMinutes, "After minutes"},
            {BlockingMode::timer, "Timer"}};
        GSList* radioGroup = nullptr;
        for (const auto& [mode, text] : modes) {
            // Passing the group so far links the buttons into one choice. The group must be
            // fetched again after each button, because adding a button changes the head of the
            // list.
            GtkWidget* b = gtk_radio_button_new_with_label(radioGroup, text);
            radioGroup = gtk_radio_button_get_group(GTK_RADIO_BUTTON(b));
            // Draws the radio button as an ordinary push button without the round indicator; with
            // the "linked" class the three look like one segmented control.
            gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(b), FALSE);
            gtk_widget_set_name(b, (std::string("mode-") + std::string(rawValue(mode))).c_str());
            modeButtons_.push_back({mode, b});
            gtk_box_pack_start(GTK_BOX(segments), b, FALSE, FALSE, 0);
        }
        // Connected in a second pass, once the group is complete, so that the state changes made
        // while linking the buttons do not call the handler.
        for (auto& m : modeButtons_) {
            modeToggled_.push_back(connect(m.button, "toggled", +[](GtkToggleButton* b, gpointer self) {
                static_cast<GroupEditorView*>(self)->modeToggled(b);
            }, this));
        }
        gtk_box_pack_start(GTK_BOX(modeRow), segments, FALSE, FALSE, 0);
        pad(modeRow);

        // 5. allowed minutes
        allowed_ = stepper("allowed-minutes", +[](GtkButton* b, gpointer self) {
            static_cast<GroupEditorView*>(self)->stepAllowed(b);
        });
        pad(allowed_.row);

        // 6. usage minutes
        usage_ = stepper("usage-minutes", +[](GtkButton* b, gpointer self) {
            static_cast<GroupEditorView*>(self)->stepUsage(b);
        });
        pad(usage_.row);

        // 7. active target
        GtkWidget* targetRow = hbox(12);
        gtk_box_pack_start(GTK_BOX(targetRow), label("Active target"), FALSE, FALSE, 0);
        target_ = named(gtk_combo_box_text_new(), "active-target");
        targetChanged_ = connect(target_, "changed", +[](GtkComboBox* c, gpointer self) {
            // Null when nothing is chosen, for example after the choice was cleared.
            const gchar* id = gtk_combo_box_get_active_id(c);
            // The picker never writes none.
            if (id) static_cast<GroupEditorView*>(self)->model_.selectTarget(id);
        }, this);
        gtk_box_pack_start(GTK_BOX(targetRow), target_, FALSE, FALSE, 0);
        pad(targetRow);

        // 8. shield/status message
        GtkWidget* messageBox = vbox(4);
        gtk_box_pack_start(GTK_BOX(messageBox), label("Shield/status message", {"hw-secondary"}), FALSE, FALSE, 0);
        message_ = named(gtk_text_view_new(), "fallback-message");
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(message_), GTK_WRAP_WORD_CHAR);
        // Lets the Tab key move the focus on instead of inserting a tab into the message.
        gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(message_), FALSE);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(message_), 6);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(message_), 6);
        gtk_text_view_set_top_margin(GTK_TEXT_VIEW(message_), 4);
        gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(message_), 4);
        // Connected to the buffer, not to the view, because the buffer emits the text changes;
        // setBuffer blocks this same handler.
        messageChanged_ = connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(message_)), "changed",
                                  +[](GtkTextBuffer* buffer, gpointer self) {
                                      std::string text = bufferText(buffer);
                                      static_cast<GroupEditorView*>(self)->model_.updateSelectedGroup(
                                          [&](BlockGroup& g) { g.fallbackMessage = text; });
                                  }, this);
        // Grows with its text: no scrolling, the frame drawn by the window.
        GtkWidget* messageFrame = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(messageFrame), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(messageFrame), GTK_SHADOW_IN);
        addClass(messageFrame, "hw-message-field");
        gtk_container_add(GTK_CONTAINER(messageFrame), message_);
        gtk_box_pack_start(GTK_BOX(messageBox), messageFrame, FALSE, FALSE, 0);
        pad(messageBox);

        // 9. custom rule
        if (custom_) {
            // For other group types rule_ stays null, and refresh checks that before touching it.
            GtkWidget* section = named(vbox(8), "custom-rule-section");
            gtk_box_pack_start(GTK_BOX(section), label("Custom JavaScript Policy", {"hw-headline"}), FALSE, FALSE, 0);
            rule_ = named(gtk_text_view_new(), "custom-rule-source");
            gtk_text_view_set_monospace(GTK_TEXT_VIEW(rule_), TRUE);
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(rule_), GTK_WRAP_WORD_CHAR);
            gtk_text_view_set_left_margin(GTK_TEXT_VIEW(rule_), 6);
            gtk_text_view_set_top_margin(GTK_TEXT_VIEW(rule_), 6);
            gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(rule_), 6);
            ruleChanged_ = connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(rule_)), "changed",
                                   +[](GtkTextBuffer* buffer, gpointer self) {
                                       std::string text = bufferText(buffer);
                                       static_cast<GroupEditorView*>(self)->model_.updateSelectedGroup(
                                           [&](BlockGroup& g) { g.customRuleSource = text; });
                                   }, this);
            // At least 220 high and as high as its text: every line shows,
            // the detail column scrolls.
            GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
            gtk_widget_set_size_request(scroller, -1, 220);
            addClass(scroller, "hw-rule-editor");
            gtk_container_add(GTK_CONTAINER(scroller), rule_);
            gtk_box_pack_start(GTK_BOX(section), scroller, FALSE, FALSE, 0);
            GtkWidget* runs = hbox(8);
            GtkWidget* threshold = named(gtk_button_new_with_label("Run usageThresholdReached"), "run-usage-threshold");
            GtkWidget* schedule = named(gtk_button_new_with_label("Run scheduleChanged"), "run-schedule-changed");
            connect(threshold, "clicked", +[](GtkButton*, gpointer self) {
                // Runs the rule source as the model holds it, which the handler above keeps equal
                // to the text on screen. The outcome comes back through the cards and the error
                // label.
                static_cast<GroupEditorView*>(self)->model_.runSelectedCustomRule("usageThresholdReached");
            }, this);
            connect(schedule, "clicked", +[](GtkButton*, gpointer self) {
                static_cast<GroupEditorView*>(self)->model_.runSelectedCustomRule("scheduleChanged");
            }, this);
            gtk_box_pack_start(GTK_BOX(runs), threshold, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(runs), schedule, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(section), runs, FALSE, FALSE, 0);
            pad(section);
        }

        // 10. evaluate and the last error
        GtkWidget* bottom = hbox(12);
        gtk_widget_set_margin_bottom(bottom, kPadding);
        GtkWidget* evaluate = named(gtk_button_new_with_label("Evaluate Selected Target"), "evaluate");
        connect(evaluate, "clicked", +[](GtkButton*, gpointer self) {
            static_cast<GroupEditorView*>(self)->model_.evaluateSelectedTarget();
        }, this);
        error_ = named(label("", {"hw-caption", "hw-error"}), "last-error");
        gtk_widget_set_valign(error_, GTK_ALIGN_CENTER);
        // DetailView calls show_all on the finished form, which would also show this label while
        // it is empty. With this flag, refresh alone decides whether it is visible.
        gtk_widget_set_no_show_all(error_, TRUE);
        gtk_box_pack_start(GTK_BOX(bottom), evaluate, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(bottom), error_, TRUE, TRUE, 0);
        pad(bottom);

        // Fills the widgets from the group. The handlers are connected by now, so refresh blocks
        // the one concerned before each write.
        refresh(group_);
    }

    const std::string& groupID() const { return group_.id; }
    bool isCustom() const { return custom_; }

    // Copies the group and the model's related values into the widgets. A field is written only if
    // it differs, so the text the user is typing, already in the model, is not set again and the
    // cursor keeps its place.
    void refresh(const BlockGroup& group) {
        group_ = group;
        if (group_.name != gtk_entry_get_text(GTK_ENTRY(name_))) {
            Silence quiet{nameChanged_};
            gtk_entry_set_text(GTK_ENTRY(name_), group_.name.c_str());
        }
        if (static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(enabled_))) != group_.enabled) {
            Silence quiet{enabledToggled_};
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(enabled_), group_.enabled);
        }
        // Only the button to be turned on is set; GTK turns the previous one off. Both emit
        // "toggled", hence the block on the handlers of the whole group.
        for (const auto& m : modeButtons_) {
            if (m.mode == group_.mode && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m.button))) {
                Silence quiet(modeToggled_);
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m.button), TRUE);
            }
        }
        showStepper(allowed_, EditorTexts::allowedMinutesLabel(group_.allowedMinutes), group_.allowedMinutes,
                    EditorTexts::allowedMinutesMin, EditorTexts::allowedMinutesMax);
        // Usage is kept in the model's state per group id, not in the group itself, so it has to
        // be read separately.
        const int64_t used = EditorTexts::usageMinutes(model_.state().usage, group_.id);
        showStepper(usage_, EditorTexts::usageMinutesLabel(used), used, EditorTexts::usageMinutesMin,
                    EditorTexts::usageMinutesMax);
        refreshTargets();
        setBuffer(message_, messageChanged_, group_.fallbackMessage);
        if (rule_) setBuffer(rule_, ruleChanged_, group_.customRuleSource);
        const auto& error = model_.lastError();
        setLabel(error_, error.value_or(""));
        // The label is shown when an error is present and hidden otherwise, so it takes no room
        // while there is none.
        gtk_widget_set_visible(error_, error.has_value());
    }

    GtkWidget* widget = nullptr;

private:
    // The widgets of one minus/plus control. The pointers are borrowed; the form's widget tree
    // owns the widgets.
    struct Stepper {
        GtkWidget* row = nullptr;
        GtkWidget* label = nullptr;
        GtkWidget* down = nullptr;
        GtkWidget* up = nullptr;
    };
    struct ModeButton {
        BlockingMode mode;
        GtkWidget* button;
    };

    // Builds a label with a minus and a plus button. Both buttons share one callback, which tells
    // them apart by comparing the sender with the stored up button. The names of the parts are
    // derived, such as "allowed-minutes-increment".
    Stepper stepper(const std::string& name, void (*clicked)(GtkButton*, gpointer)) {
        Stepper s;
        s.row = named(hbox(8), name.c_str());
        s.label = named(label(""), (name + "-label").c_str());
        gtk_label_set_line_wrap(GTK_LABEL(s.label), FALSE);
        GtkWidget* arrows = hbox(0);
        addClass(arrows, "linked");
        s.down = named(gtk_button_new_from_icon_name("list-remove-symbolic", GTK_ICON_SIZE_BUTTON),
                       (name + "-decrement").c_str());
        s.up = named(gtk_button_new_from_icon_name("list-add-symbolic", GTK_ICON_SIZE_BUTTON),
                     (name + "-increment").c_str());
        connect(s.down, "clicked", clicked, this);
        connect(s.up, "clicked", clicked, this);
        gtk_box_pack_start(GTK_BOX(arrows), s.down, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(arrows), s.up, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(s.row), s.label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(s.row), arrows, FALSE, FALSE, 0);
        return s;
    }

    // A button is enabled exactly when stepped would return a value: with a range of 1 to 480, a
    // value of 1 turns off the minus button and 480 the plus button.
    static void showStepper(const Stepper& s, const std::string& text, int64_t value, int64_t low, int64_t high) {
        setLabel(s.label, text);
        gtk_widget_set_sensitive(s.down, EditorTexts::stepped(value, -1, low, high).has_value());
        gtk_widget_set_sensitive(s.up, EditorTexts::stepped(value, +1, low, high).has_value());
    }

    // Replaces a text view's content when it differs. Equal text is left alone, since setting it
    // again would move the cursor.
    static void setBuffer(GtkWidget* view, const Handler& handler, const std::string& text) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        if (bufferText(buffer) == text) return;
        // Replacing the text deletes the old and then inserts the new, and both steps can report a
        // change. Without the block, the model would first be given an empty text.
        Silence quiet{handler};
        gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<gint>(text.size()));
    }

    // The group as the model holds it now (the form's copy may be one
    // change behind until the next refresh).
    BlockGroup current() const {
        // The id is compared because the model's selection may already have moved to another group
        // while this form is still shown.
        if (auto g = model_.selectedGroup(); g && g->id == group_.id) return *g;
        return group_;
    }

    // Steps from the model's current value, not from the form's copy, so two quick clicks before a
    // refresh count twice: 15 becomes 16 and then 17.
    void stepAllowed(GtkButton* button) {
        const int64_t delta = GTK_WIDGET(button) == allowed_.up ? 1 : -1;
        auto next = EditorTexts::stepped(current().allowedMinutes, delta, EditorTexts::allowedMinutesMin,
                                         EditorTexts::allowedMinutesMax);
        if (next) model_.updateSelectedGroup([&](BlockGroup& g) { g.allowedMinutes = *next; });
    }

    // Works in whole minutes and writes them back, dropping leftover seconds: 119 seconds show as
    // 1, so plus stores 2 minutes (120 seconds) and minus stores 0.
    void stepUsage(GtkButton* button) {
        const int64_t delta = GTK_WIDGET(button) == usage_.up ? 1 : -1;
        const int64_t used = EditorTexts::usageMinutes(model_.state().usage, group_.id);
        auto next = EditorTexts::stepped(used, delta, EditorTexts::usageMinutesMin, EditorTexts::usageMinutesMax);
        if (next) model_.setUsage(*next, group_.id);
    }

    void modeToggled(GtkToggleButton* button) {
        // Switching modes emits "toggled" twice, for the button going off and the one going on.
        // Only the latter carries the new mode; handling both would save and evaluate twice.
        if (!gtk_toggle_button_get_active(button)) return;
        for (const auto& m : modeButtons_) {
            if (m.button == GTK_WIDGET(button)) {
                const BlockingMode mode = m.mode;
                model_.updateSelectedGroup([&](BlockGroup& g) { g.mode = mode; });
                return;
            }
        }
    }

    // Brings the choices and the active one in line with the model. The list is refilled only when
    // an id, a name or the order differs, which leaves the box alone during ordinary refreshes.
    void refreshTargets() {
        std::vector<std::pair<std::string, std::string>> options;
        for (const auto& t : model_.allTargets()) options.emplace_back(t.id, t.displayName);
        // Emptying and refilling the box changes its active entry, and without the block that
        // would reach the model as a choice by the user.
        Silence quiet{targetChanged_};
        if (options != targetOptions_) {
            gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(target_));
            for (const auto& [id, name] : options) {
                gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(target_), id.c_str(), name.c_str());
            }
            targetOptions_ = std::move(options);
        }
        const auto& selected = model_.state().selectedTargetID;
        // Read after the refill, which leaves no active entry; the comparison below then fails and
        // the choice is set again.
        const gchar* active = gtk_combo_box_get_active_id(GTK_COMBO_BOX(target_));
        if (selected && active && *selected == active) return;
        // An id that is not among the options shows no choice.
        if (!selected || !gtk_combo_box_set_active_id(GTK_COMBO_BOX(target_), selected->c_str())) {
            // Index -1 means no active entry.
            gtk_combo_box_set_active(GTK_COMBO_BOX(target_), -1);
        }
    }

    HushwallAppModel& model_;
    // The group as of the last refresh. Its id ties the form to one group; stepAllowed reads newer
    // values through current().
    BlockGroup group_;
    bool custom_ = false;

    GtkWidget* name_ = nullptr;
    Handler nameChanged_;
    GtkWidget* enabled_ = nullptr;
    Handler enabledToggled_;
    std::vector<ModeButton> modeButtons_;
    std::vector<Handler> modeToggled_;
    Stepper allowed_;
    Stepper usage_;
    GtkWidget* target_ = nullptr;
    Handler targetChanged_;
    // What the combo box currently holds, as pairs of id and shown name, kept to detect when a
    // refill is needed.
    std::vector<std::pair<std::string, std::string>> targetOptions_;
    GtkWidget* message_ = nullptr;
    Handler messageChanged_;
    GtkWidget* rule_ = nullptr;
    Handler ruleChanged_;
    GtkWidget* error_ = nullptr;
};

// ---- cards ----

// A leading-aligned card: heading, then a part rebuilt when its data changes.
class Card {
public:
    // Lays out the fixed heading and an empty body. Derived cards fill the body in their refresh,
    // between clearBody and showBody.
    Card(const char* name, const char* heading, const char* frameClass) {
        widget = named(vbox(10), name);
        addClass(widget, frameClass);
        gtk_widget_set_hexpand(widget, TRUE);
        GtkWidget* title = label(heading, {"hw-title3"});
        setMargins(title, kPadding, kPadding, 0, kPadding);
        gtk_box_pack_start(GTK_BOX(widget), title, FALSE, FALSE, 0);
        body_ = vbox(10);
        setMargins(body_, 0, kPadding, kPadding, kPadding);
        gtk_box_pack_start(GTK_BOX(widget), body_, FALSE, FALSE, 0);
    }
    virtual ~Card() = default;

    GtkWidget* widget = nullptr;

protected:
    // Destroys the old content and returns the emptied box. Pointers to earlier body widgets are
    // invalid afterwards; the cards keep none.
    GtkWidget* clearBody() {
        removeChildren(body_);
        return body_;
    }
    // Needed after each rebuild, because new GTK 3 widgets start hidden.
    void showBody() { gtk_widget_show_all(body_); }

private:
    GtkWidget* body_ = nullptr;
};

class StatusCard final : public Card {
public:
    StatusCard() : Card("status-card", "Status Window Replacement", "hw-status-card") {}

    void refresh(const std::optional<OverlayStatus>& status) {
        // An absent status equals the initial shown_, so built_ is what lets the first refresh
        // through to draw the "No active status" text.
        if (built_ && shown_ == status) return;
        built_ = true;
        shown_ = status;
        GtkWidget* body = clearBody();
        if (status) {
            gtk_box_pack_start(GTK_BOX(body), label(status->title, {"hw-headline"}), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(body), label(status->message, {"hw-secondary"}), FALSE, FALSE, 0);
        } else {
            gtk_box_pack_start(GTK_BOX(body), label("No active status. Evaluate or run a custom rule.", {"hw-secondary"}),
                               FALSE, FALSE, 0);
        }
        gtk_box_pack_start(GTK_BOX(body),
                           label("On iOS this maps to shield text/status surfaces. On Mac this maps to a floating "
                                 "status window.",
                                 {"hw-caption", "hw-secondary"}),
                           FALSE, FALSE, 0);
        showBody();
    }

private:
    bool built_ = false;
    std::optional<OverlayStatus> shown_;
};

// Shows one row per decision, with the action as a badge beside the text and the targets. The rows
// are rebuilt when the list differs from the one shown last; an empty list gets a placeholder
// line.
class DecisionCard final : public Card {
public:
    DecisionCard() : Card("decision-card", "Policy Decisions", "hw-outlined-card") {}

    void refresh(const std::vector<PolicyDecision>& decisions) {
        if (built_ && shown_ == decisions) return;
        built_ = true;
        shown_ = decisions;
        GtkWidget* body = clearBody();
        if (decisions.empty()) {
            gtk_box_pack_start(GTK_BOX(body), label("No decisions yet.", {"hw-secondary"}), FALSE, FALSE, 0);
        }
        for (const auto& d : decisions) {
            GtkWidget* row = hbox(8);
            gtk_widget_set_valign(row, GTK_ALIGN_START);
            GtkWidget* badge = label(std::string(rawValue(d.action)), {"hw-badge"});
            // The badge stays on one line; the text beside it takes the remaining width and wraps.
            gtk_label_set_line_wrap(GTK_LABEL(badge), FALSE);
            gtk_widget_set_valign(badge, GTK_ALIGN_START);
            GtkWidget* texts = vbox(2);
            gtk_box_pack_start(GTK_BOX(texts), label(EditorTexts::decisionText(d)), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(texts), label(EditorTexts::decisionTargets(d), {"hw-caption", "hw-secondary"}),
                               FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(row), badge, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(body), row, FALSE, FALSE, 0);
        }
        showBody();
    }

private:
    bool built_ = false;
    std::vector<PolicyDecision> shown_;
};

class LogCard final : public Card {
public:
    LogCard() : Card("log-card", "Log", "hw-outlined-card") {}

    void refresh(const std::vector<PolicyApplicationLogEntry>& entries) {
        const size_t count = EditorTexts::logRowCount(entries.size());
        // The log is newest first, so the front holds the latest entries: of 200, the first 30 are
        // shown. Comparing just this part avoids a rebuild when only hidden entries differ.
        std::vector<PolicyApplicationLogEntry> visible(entries.begin(), entries.begin() + static_cast<long>(count));
        if (built_ && shown_ == visible) return;
        built_ = true;
        shown_ = std::move(visible);
        GtkWidget* body = clearBody();
        if (shown_.empty()) {
            gtk_box_pack_start(GTK_BOX(body), label("No log entries yet.", {"hw-secondary"}), FALSE, FALSE, 0);
        }
        for (const auto& e : shown_) {
            GtkWidget* row = vbox(2);
            gtk_box_pack_start(GTK_BOX(row), label(EditorTexts::logLine(e)), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(row), label(EditorTexts::logDate(e.date), {"hw-caption", "hw-secondary"}),
                               FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(body), row, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(body), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
        }
        showBody();
    }

private:
    bool built_ = false;
    // Copies of the entries on screen, so the comparison still works after the model has changed
    // its own log.
    std::vector<PolicyApplicationLogEntry> shown_;
};

// ---- detail column ----

class DetailView {
public:
    // Creates just the scroll area; the first refresh decides between the form with cards and the
    // empty state.
    explicit DetailView(HushwallAppModel& model) : model_(model) {
        widget = gtk_scrolled_window_new(nullptr, nullptr);
        named(widget, "detail-view");
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
        // With the bar permanently shown and not laid over the content, the width for the content
        // stays the same whether or not it needs scrolling.
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
        gtk_widget_set_vexpand(widget, TRUE);
        gtk_widget_set_hexpand(widget, TRUE);
        content_ = vbox(18);
        setMargins(content_, 24, 24, 24, 24);
        gtk_container_add(GTK_CONTAINER(widget), content_);
    }

    // Switches between two contents that do not coexist: the empty state, or the form with the
    // three cards. What can be reused is refreshed in place, so editing a group does not replace
    // the field that has the focus.
    void refresh() {
        const auto group = model_.selectedGroup();
        if (!group) {
            showEmptyState();
            return;
        }
        if (empty_) {
            gtk_widget_destroy(empty_);
            empty_ = nullptr;
        }
        // A form is bound to one group id and one kind of layout, so a change in either needs a
        // new form.
        if (!form_ || form_->groupID() != group->id || form_->isCustom() != (group->groupType == BlockGroupType::custom)) {
            // The old widgets go while their view still exists, because their handlers point to
            // it; the assignment below then deletes the old view.
            if (form_) gtk_widget_destroy(form_->widget);
            form_ = std::make_unique<GroupEditorView>(model_, *group);
            gtk_box_pack_start(GTK_BOX(content_), form_->widget, FALSE, FALSE, 0);
            // pack_start appends, which would put a replacement form below the existing cards, so
            // it is moved to the top.
            gtk_box_reorder_child(GTK_BOX(content_), form_->widget, 0);
            gtk_widget_show_all(form_->widget);
        } else {
            form_->refresh(*group);
        }
        // The three cards are created and removed together, so status_ stands for all of them in
        // this test.
        if (!status_) {
            status_ = std::make_unique<StatusCard>();
            decisions_ = std::make_unique<DecisionCard>();
            log_ = std::make_unique<LogCard>();
            for (GtkWidget* w : {status_->widget, decisions_->widget, log_->widget}) {
                gtk_box_pack_start(GTK_BOX(content_), w, FALSE, FALSE, 0);
            }
        }
        status_->refresh(model_.status());
        decisions_->refresh(model_.decisions());
        log_->refresh(model_.state().logEntries);
        for (GtkWidget* w : {status_->widget, decisions_->widget, log_->widget}) gtk_widget_show_all(w);
    }

    GtkWidget* widget = nullptr;

private:
    // Removes the form and the cards, if present, and shows a placeholder. Repeated calls keep the
    // existing placeholder.
    void showEmptyState() {
        if (form_) {
            gtk_widget_destroy(form_->widget);
            form_.reset();
        }
        if (status_) {
            // Widgets are destroyed before the card objects, whose pointers to them would
            // otherwise be the last trace of them.
            for (GtkWidget* w : {status_->widget, decisions_->widget, log_->widget}) gtk_widget_destroy(w);
            status_.reset();
            decisions_.reset();
            log_.reset();
        }
        if (empty_) return;
        empty_ = named(vbox(10), "empty-state");
        // A minimum height of 360 pixels, so that the centred text does not sit at the top edge.
        gtk_widget_set_size_request(empty_, -1, 360);
        gtk_widget_set_hexpand(empty_, TRUE);
        GtkWidget* inner = vbox(10);
        gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
        gtk_widget_set_vexpand(inner, TRUE);
        GtkWidget* icon = gtk_image_new_from_icon_name("security-high-symbolic", GTK_ICON_SIZE_DIALOG);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 32);
        addClass(icon, "hw-large-title");
        GtkWidget* title = label("No Group Selected", {"hw-title2"});
        GtkWidget* hint = label("Add or select a block group.", {"hw-secondary"});
        for (GtkWidget* w : {title, hint}) gtk_widget_set_halign(w, GTK_ALIGN_CENTER);
        gtk_box_pack_start(GTK_BOX(inner), icon, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(inner), title, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(inner), hint, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(empty_), inner, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(content_), empty_, TRUE, TRUE, 0);
        gtk_widget_show_all(empty_);
    }

    HushwallAppModel& model_;
    GtkWidget* content_ = nullptr;
    // Non-null exactly while the placeholder is in the column; it is set to null when its widget
    // is destroyed.
    GtkWidget* empty_ = nullptr;
    // Owns the view object, not its widget: deleting the view does not remove the widget from the
    // column, so the code destroys that explicitly.
    std::unique_ptr<GroupEditorView> form_;
    std::unique_ptr<StatusCard> status_;
    std::unique_ptr<DecisionCard> decisions_;
    std::unique_ptr<LogCard> log_;
};

// Unlike label(), this shortens a long text with an ellipsis instead of wrapping it, so the
// heading keeps its height whatever the group's name.
GtkWidget* navigationTitle(const char* name) {
    GtkWidget* l = named(gtk_label_new(""), name);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
    addClass(l, "hw-nav-title");
    return l;
}

}  // namespace

// ---- the root view ----

struct HushwallRootView::Impl {
    // Supplies the model when the widgets are built, and is cleared after that one use.
    ModelRecipe recipe;
    std::shared_ptr<HushwallAppModel> model;
    HushwallAppModel::ObserverId observer = 0;
    GtkWidget* root = nullptr;
    GtkWidget* detailTitle = nullptr;
    std::unique_ptr<GroupListView> list;
    std::unique_ptr<DetailView> detail;
    std::string title;
    std::function<void(const std::string&)> titleHandler;
    // True from the moment a refresh is posted until it starts; changes in between add no further
    // one.
    bool refreshPending = false;
    // Set once GTK has destroyed the root, for instance together with its window. The views'
    // widget pointers are then invalid, so refresh returns at once.
    bool destroyed = false;

    // Creates the model and the widgets; widget() calls it while there is no root. The weak
    // pointer goes into the observer, which therefore does not keep this object alive.
    void build(const std::weak_ptr<Impl>& self) {
        installStyleSheet();
        model = recipe ? recipe() : nullptr;
        // Dropping the recipe frees what it captured, such as its own share of the model.
        recipe = nullptr;
        if (!model) {
            // Reached without a recipe and also when the recipe returns null; the model then uses
            // the default state file.
            model = std::make_shared<HushwallAppModel>(TolvaneStateStore(TolvaneStateStore::defaultFileURL()));
        }
        root = named(gtk_paned_new(GTK_ORIENTATION_HORIZONTAL), "hushwall-root");
        // Takes over the new widget's floating reference, so root stays a valid pointer even after
        // a parent destroys it. The destructor gives the reference back.
        g_object_ref_sink(root);
        gtk_widget_set_size_request(root, minimumWidth, minimumHeight);

        GtkWidget* sidebar = vbox(0);
        gtk_widget_set_size_request(sidebar, 240, -1);
        GtkWidget* sidebarHeading = navigationTitle("sidebar-title");
        gtk_label_set_text(GTK_LABEL(sidebarHeading), sidebarTitle);
        gtk_box_pack_start(GTK_BOX(sidebar), sidebarHeading, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(sidebar), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
        list = std::make_unique<GroupListView>(*model);
        gtk_box_pack_start(GTK_BOX(sidebar), list->widget, TRUE, TRUE, 0);

        GtkWidget* detailColumn = vbox(0);
        detailTitle = navigationTitle("detail-title");
        gtk_box_pack_start(GTK_BOX(detailColumn), detailTitle, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(detailColumn), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
        detail = std::make_unique<DetailView>(*model);
        gtk_box_pack_start(GTK_BOX(detailColumn), detail->widget, TRUE, TRUE, 0);

        // The sidebar does not grow with the window, and the detail column takes the extra width;
        // neither can be dragged below its minimum size.
        gtk_paned_pack1(GTK_PANED(root), sidebar, FALSE, FALSE);
        gtk_paned_pack2(GTK_PANED(root), detailColumn, TRUE, FALSE);
        gtk_paned_set_position(GTK_PANED(root), 260);
        g_signal_connect(root, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Impl*>(data)->destroyed = true;
                         }),
                         this);

        // One operation can notify several times: selecting a target reports the state, the
        // decisions and the status, yet a single refresh is posted. Posting also lets a running
        // signal handler finish first; clicking Delete would otherwise destroy the form from
        // within its own button's handler.
        observer = model->addObserver([self] {
            auto impl = self.lock();
            if (!impl || impl->refreshPending || impl->destroyed) return;
            impl->refreshPending = true;
            // The weak pointer is checked again when the callback runs, as the view may have been
            // deleted while it was waiting.
            GLibMainLoop::shared().post([self] {
                if (auto later = self.lock()) {
                    // Cleared before refreshing, so that a change arriving during the refresh
                    // posts a new one instead of being lost.
                    later->refreshPending = false;
                    later->refresh();
                }
            });
        });
        refresh();
        gtk_widget_show_all(root);
    }

    // Updates the list, the detail column and the heading from the model. Does nothing before the
    // build or after the widgets were destroyed.
    void refresh() {
        if (destroyed || !root) return;
        list->refresh();
        detail->refresh();
        std::string now = EditorTexts::detailTitle(model->selectedGroup());
        setLabel(detailTitle, now);
        // The handler is told about real changes only, not about each refresh. The stored title is
        // updated first, so a handler that asks for title() gets the new text.
        if (now != title) {
            title = std::move(now);
            if (titleHandler) titleHandler(title);
        }
    }

    ~Impl() {
        // Unregistering comes first, because the model is shared and may outlive this view. The id
        // 0 means no observer was added, as the model's ids start at 1.
        if (model && observer) model->removeObserver(observer);
        // Widgets go first: their handlers point into the views.
        if (root) {
            // Also reached when GTK has destroyed the root before; the reference held since the
            // build keeps the object valid for this call. The "destroy" handler may run here and
            // write to this object, whose members still exist.
            gtk_widget_destroy(root);
            g_object_unref(root);
        }
        list.reset();
        detail.reset();
    }
};

// No recipe is set, so the build creates the default model. Neither it nor the widgets exist
// before the first call of widget().
HushwallRootView::HushwallRootView() : impl_(std::make_shared<Impl>()) {}

HushwallRootView::HushwallRootView(std::shared_ptr<HushwallAppModel> model) : impl_(std::make_shared<Impl>()) {
    // An existing model takes the same path as a recipe, so model() returns null until widget()
    // has been called. A null model leads to the default one.
    impl_->recipe = [model = std::move(model)] { return model; };
}

HushwallRootView::HushwallRootView(ModelRecipe recipe) : impl_(std::make_shared<Impl>()) {
    impl_->recipe = std::move(recipe);
}

HushwallRootView::~HushwallRootView() = default;

// Builds on the first call and returns the same widget afterwards. The view keeps its own
// reference and destroys the widget when it goes away, so the view must live as long as the widget
// is in use.
GtkWidget* HushwallRootView::widget() {
    if (!impl_->root) impl_->build(impl_);
    return impl_->root;
}

// A borrowed pointer, null before widget() has built the view.
HushwallAppModel* HushwallRootView::model() const { return impl_->model.get(); }

std::string HushwallRootView::title() const { return impl_->title; }

// Replaces the previous handler. After the build it is called at once with the current title;
// before that it is just stored, and the first refresh reports the title.
void HushwallRootView::onTitleChanged(std::function<void(const std::string&)> handler) {
    impl_->titleHandler = std::move(handler);
    if (impl_->titleHandler && impl_->root) impl_->titleHandler(impl_->title);
}

// Refreshes without waiting for the main loop. A refresh that was already posted still runs later
// and finds little to change; clearing the flag lets the next change post its own.
void HushwallRootView::refreshNow() {
    impl_->refreshPending = false;
    impl_->refresh();
}

}  // namespace hushwall
