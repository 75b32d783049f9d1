/*
 * Puts GTK widgets over the state objects of the value controls and keeps the two in step. Each
 * constructor builds the widgets, sets the first value and then connects the signals, except the
 * drop-down, which must be connected before it is filled. A user's change runs from the signal
 * handler into state_.userChanged. An update refreshes the texts and the sensitivity, then asks
 * state_.push and, when that returns true, sets the widget from state_.local() with its handler
 * blocked. drawableRange turns the slider's limits into ones GTK accepts.
 */
#include "HushwallMacControl/Overlays/GtkPanelValueControls.hpp"

#include <algorithm>
#include <cmath>

#include "HushwallMacControl/Overlays/PanelValueControls.hpp"

namespace hushwall::gtkoverlay {

namespace {

// A range the scale can draw: finite, not empty, not wider than a double
// can subtract, with a step that fits it.
struct ScaleRange {
    double lower, upper, step;
};

// Repairs one value after the other, as each relies on those before it. Limits 5 and 5 with step 0
// become 5, 6 and 1; limits 0 and 100 with step 1e-9 stay as they are and get step 0.0001.
ScaleRange drawableRange(double lower, double upper, double step) {
    // At 1e15 a double still tells x from x + 1, so the lower + 1 below is truly larger than
    // lower.
    constexpr double kLimit = 1e15;
    lower = std::isfinite(lower) ? std::clamp(lower, -kLimit, kLimit) : 0;
    upper = std::isfinite(upper) ? std::clamp(upper, -kLimit, kLimit) : lower + 1;
    // Also catches reversed limits: 10 and 3 become 10 and 11.
    if (!(upper > lower)) upper = lower + 1;
    if (!std::isfinite(step) || step <= 0) step = 1;
    // The width is positive by now, so the clamp's bounds are in order; at most a million steps
    // fit the range.
    step = std::clamp(step, (upper - lower) / 1e6, upper - lower);
    return ScaleRange{lower, upper, step};
}

// One class for both looks of a yes-or-no value. toggle_ is the widget that holds the value: a
// switch inside a row, or a check button that is also root.
class Toggle final : public ControlView {
public:
    Toggle(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : ControlView(desc.kind), state_(desc.id, desc.snapshotFlag, std::move(emit)) {
        if (desc.isSwitch) {
            root = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            toggle_ = gtk_switch_new();
            label_ = wrappingLabel(desc.text, nullptr);
            gtk_box_pack_start(GTK_BOX(root), toggle_, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(root), label_, TRUE, TRUE, 0);
            // Set before the handler is connected, so the first value is not sent as the user's.
            gtk_switch_set_active(GTK_SWITCH(toggle_), desc.snapshotFlag);
            handler_ = g_signal_connect(toggle_, "notify::active", callback(+[](GObject* w, GParamSpec*, gpointer self) {
                                            EmissionScope scope;
                                            static_cast<Toggle*>(self)->state_.userChanged(
                                                gtk_switch_get_active(GTK_SWITCH(w)));
                                        }),
                                        this);
        } else {
            toggle_ = root = gtk_check_button_new();
            label_ = wrappingLabel(desc.text, nullptr);
            gtk_container_add(GTK_CONTAINER(root), label_);
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(root), desc.snapshotFlag);
            handler_ = g_signal_connect(root, "toggled", callback(+[](GtkToggleButton* w, gpointer self) {
                                            EmissionScope scope;
                                            static_cast<Toggle*>(self)->state_.userChanged(
                                                gtk_toggle_button_get_active(w));
                                        }),
                                        this);
        }
        gtk_widget_set_sensitive(root, !desc.disabled);
    }
    void update(const PanelControlSpec& desc) override {
        setLabelText(label_, desc.text);
        gtk_widget_set_sensitive(root, !desc.disabled);
        if (!state_.push(desc.snapshotFlag)) return;
        quietly(toggle_, handler_, [&] {
            // Goes by the widget that was built, not by desc.isSwitch, since the setter must fit
            // the widget's type.
            if (GTK_IS_SWITCH(toggle_)) {
                gtk_switch_set_active(GTK_SWITCH(toggle_), state_.local());
            } else {
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle_), state_.local());
            }
        });
    }

private:
    PanelToggleControl state_;
    GtkWidget* toggle_ = nullptr;
    GtkWidget* label_ = nullptr;
    gulong handler_ = 0;
};

// A one-line entry or a scrolling text area behind one state. buffer_ is set only for the text
// area, and update tells the two apart by it.
class TextField final : public Captioned {
public:
    TextField(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, std::move(emit)) {
        if (desc.multiline) {
            field_ = gtk_text_view_new();
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(field_), GTK_WRAP_WORD_CHAR);
            buffer_ = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field_));
            gtk_text_buffer_set_text(buffer_, desc.snapshotText.c_str(), -1);
            // A fixed height of rows x 20 that scrolls: a wrapping text view
            // alone would ask for a height measured at no width at all.
            long long rows = std::clamp<long long>(desc.rows, 0, 40);
            GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
            // Three rows ask for 60, a hundred are held to 40 and ask for 800, and a negative
            // count asks for 0. The -1 leaves the width to the layout.
            gtk_widget_set_size_request(scroller, -1, static_cast<int>(rows * 20));
            addClass(scroller, "hushwall-textarea");
            gtk_container_add(GTK_CONTAINER(scroller), field_);
            // The text area's signal comes from the buffer, not the view, so handler_ must be
            // blocked on buffer_; for the entry it is field_.
            handler_ = g_signal_connect(buffer_, "changed", callback(+[](GtkTextBuffer* b, gpointer self) {
                                            EmissionScope scope;
                                            GtkTextIter start, end;
                                            gtk_text_buffer_get_bounds(b, &start, &end);
                                            // GTK hands over a new string that the caller must
                                            // free; it is copied first, so it is already freed
                                            // when the state runs.
                                            char* text = gtk_text_buffer_get_text(b, &start, &end, FALSE);
                                            std::string value = text ? text : "";
                                            g_free(text);
                                            static_cast<TextField*>(self)->state_.userChanged(value);
                                        }),
                                        this);
            add(scroller);
        } else {
            field_ = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(field_), desc.snapshotText.c_str());
            gtk_entry_set_placeholder_text(GTK_ENTRY(field_), desc.placeholder.c_str());
            gtk_entry_set_activates_default(GTK_ENTRY(field_), FALSE);
            handler_ = g_signal_connect(field_, "changed", callback(+[](GtkEditable* e, gpointer self) {
                                            EmissionScope scope;
                                            std::string value = gtk_entry_get_text(GTK_ENTRY(e));
                                            static_cast<TextField*>(self)->state_.userChanged(value);
                                        }),
                                        this);
            add(field_);
        }
        // Both focus handlers only set the flag in state_ and return FALSE, so that GTK's own
        // focus handling still runs; TRUE would cut it off.
        g_signal_connect(field_, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<TextField*>(self)->state_.focused = true;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(field_, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<TextField*>(self)->state_.focused = false;
                             return FALSE;
                         }),
                         this);
        gtk_widget_set_sensitive(root, !desc.disabled);
    }
    void update(const PanelControlSpec& desc) override {
        updateCaption(desc);
        gtk_widget_set_sensitive(root, !desc.disabled);
        if (buffer_ == nullptr) gtk_entry_set_placeholder_text(GTK_ENTRY(field_), desc.placeholder.c_str());
        if (!state_.push(desc.snapshotText)) return;
        const std::string& text = state_.local();
        if (buffer_) {
            quietly(buffer_, handler_, [&] { gtk_text_buffer_set_text(buffer_, text.c_str(), -1); });
        } else {
            quietly(field_, handler_, [&] { gtk_entry_set_text(GTK_ENTRY(field_), text.c_str()); });
        }
    }

private:
    PanelTextFieldControl state_;
    GtkWidget* field_ = nullptr;
    GtkTextBuffer* buffer_ = nullptr;
    gulong handler_ = 0;
};

// A stepped scale with an optional row above it for the label and the number. The raw limits and
// step from desc are kept in lower_, upper_ and step_ for snapping and comparing, while the scale
// gets the repaired ones from drawableRange.
class Slider final : public ControlView {
public:
    Slider(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : ControlView(desc.kind),
          state_(desc.id, desc.snapshotNumber, desc.startNumber, desc.lower, desc.upper, std::move(emit)) {
        root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        label_ = wrappingLabel(desc.sliderLabel.value_or(""), "hushwall-caption");
        number_ = plainLabel(state_.shownNumber(), "hushwall-slider-number");
        gtk_box_pack_start(GTK_BOX(row), label_, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(row), number_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(root), row, FALSE, FALSE, 0);
        // gtk_widget_show_all skips this row and what is inside it, so a slider without a label
        // keeps it hidden. The label and the number are therefore shown by hand, and setShown on
        // the row decides for both.
        gtk_widget_set_no_show_all(row, TRUE);
        gtk_widget_show(label_);
        gtk_widget_show(number_);
        row_ = row;
        setShown(row_, desc.sliderLabel.has_value());
        ScaleRange range = drawableRange(desc.lower, desc.upper, desc.step);
        scale_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, range.lower, range.upper, range.step);
        gtk_scale_set_draw_value(GTK_SCALE(scale_), FALSE);
        gtk_range_set_value(GTK_RANGE(scale_), desc.startNumber);
        gtk_box_pack_start(GTK_BOX(root), scale_, FALSE, FALSE, 0);
        // The number is written after userChanged has run, so it follows the state rather than the
        // raw position of the scale.
        handler_ = g_signal_connect(scale_, "value-changed", callback(+[](GtkRange* r, gpointer self) {
                                        EmissionScope scope;
                                        auto* s = static_cast<Slider*>(self);
                                        s->state_.userChanged(gtk_range_get_value(r));
                                        setLabelText(s->number_, s->state_.shownNumber());
                                    }),
                                    this);
        // The user's moves (drags, clicks, keys) settle on the steps.
        g_signal_connect(scale_, "change-value",
                         callback(+[](GtkRange* r, GtkScrollType, double value, gpointer self) -> gboolean {
                             auto* s = static_cast<Slider*>(self);
                             double snapped = snappedSliderValue(value, s->lower_, s->upper_, s->step_);
                             // A value that does not snap to a finite number is dropped. TRUE on
                             // both paths stops GTK's default handler, which would set the raw
                             // value.
                             if (!std::isfinite(snapped)) return TRUE;
                             // Setting the snapped value emits value-changed, which reports it. A
                             // drag that stays within one step finds the value already set and
                             // reports nothing.
                             if (snapped != gtk_range_get_value(r)) gtk_range_set_value(r, snapped);
                             return TRUE;
                         }),
                         this);
        // editing is true from press to release, and FALSE lets the scale handle both events
        // itself, which starts and ends the drag.
        g_signal_connect(scale_, "button-press-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<Slider*>(self)->state_.editing = true;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(scale_, "button-release-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<Slider*>(self)->state_.editing = false;
                             return FALSE;
                         }),
                         this);
        lower_ = desc.lower;
        upper_ = desc.upper;
        step_ = desc.step;
        gtk_widget_set_sensitive(root, !desc.disabled);
    }
    void update(const PanelControlSpec& desc) override {
        setLabelText(label_, desc.sliderLabel.value_or(""));
        setShown(row_, desc.sliderLabel.has_value());
        gtk_widget_set_sensitive(root, !desc.disabled);
        // Comes before the push, so that a new value meets the new range: 80 would be clamped in
        // an old range of 0 to 50.
        if (desc.lower != lower_ || desc.upper != upper_ || desc.step != step_) {
            lower_ = desc.lower;
            upper_ = desc.upper;
            step_ = desc.step;
            ScaleRange range = drawableRange(lower_, upper_, step_);
            // Narrowing the range can move the value: 80 in a new range of 0 to 50 becomes 50.
            // With the handler blocked, that is not reported as a move by the user.
            quietly(scale_, handler_, [&] {
                gtk_range_set_range(GTK_RANGE(scale_), range.lower, range.upper);
                gtk_range_set_increments(GTK_RANGE(scale_), range.step, range.step);
            });
        }
        if (!state_.push(desc.snapshotNumber)) return;
        quietly(scale_, handler_, [&] { gtk_range_set_value(GTK_RANGE(scale_), state_.local()); });
        setLabelText(number_, state_.shownNumber());
    }

private:
    PanelSliderControl state_;
    GtkWidget *row_, *label_, *number_, *scale_;
    gulong handler_ = 0;
    double lower_ = 0, upper_ = 0, step_ = 0;
};

// A drop-down whose rows stand in the same order as options_, so a row's index finds its value.
// Labels are only shown; values are what is sent.
class Select final : public Captioned {
public:
    Select(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, std::move(emit)) {
        combo_ = gtk_combo_box_text_new();
        // The list itself belongs to the caller and is freed below; the cell renderers in it stay
        // with the combo box.
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo_));
        for (GList* c = cells; c; c = c->next) {
            g_object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, "width-chars", 8, nullptr);
        }
        g_list_free(cells);
        add(combo_);
        // Connected before setOptions, which blocks handler_ and needs a valid id.
        handler_ = g_signal_connect(combo_, "changed", callback(+[](GtkComboBox* c, gpointer self) {
                                        EmissionScope scope;
                                        auto* s = static_cast<Select*>(self);
                                        int index = gtk_combo_box_get_active(c);
                                        // The active index is -1 when no row is chosen; the cast
                                        // comes after that test, as -1 would turn into a huge
                                        // index.
                                        if (index < 0 || static_cast<size_t>(index) >= s->options_.size()) return;
                                        s->state_.userChanged(s->options_[static_cast<size_t>(index)].value);
                                    }),
                                    this);
        setOptions(desc.options);
        gtk_widget_set_sensitive(root, !desc.disabled);
    }
    void update(const PanelControlSpec& desc) override {
        updateCaption(desc);
        gtk_widget_set_sensitive(root, !desc.disabled);
        // push runs first in either case, so choose sees the new value even when the options
        // change too. setOptions calls choose itself, and equal options leave the rows alone.
        bool pushed = state_.push(desc.snapshotText);
        if (desc.options != options_) {
            setOptions(desc.options);
        } else if (pushed) {
            choose();
        }
    }

private:
    // Clearing the rows drops the selection and filling them does not bring it back, so choose
    // follows even when the value is unchanged.
    void setOptions(const std::vector<PanelControlOption>& options) {
        options_ = options;
        quietly(combo_, handler_, [&] {
            gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo_));
            for (const auto& o : options_) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo_), o.label.c_str());
        });
        choose();
    }
    void choose() {
        quietly(combo_, handler_, [&] {
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo_), PanelSelectControl::chosenIndex(options_, state_.local()));
        });
    }
    PanelSelectControl state_;
    GtkWidget* combo_;
    gulong handler_ = 0;
    std::vector<PanelControlOption> options_;
};

// A colour button over a state that takes text from the rule and gives a Color back; the alpha
// channel travels as opacity in both directions.
class ColorWell final : public Captioned {
public:
    ColorWell(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, std::move(emit)) {
        well_ = gtk_color_button_new();
        gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(well_), TRUE);
        gtk_widget_set_halign(well_, GTK_ALIGN_START);
        show();
        add(well_);
        // GTK emits color-set only when the user picks a colour, not when show sets one.
        handler_ = g_signal_connect(well_, "color-set", callback(+[](GtkColorButton* b, gpointer self) {
                                        EmissionScope scope;
                                        GdkRGBA rgba;
                                        gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(b), &rgba);
                                        static_cast<ColorWell*>(self)->state_.userChanged(
                                            Color{rgba.red, rgba.green, rgba.blue, rgba.alpha});
                                    }),
                                    this);
        gtk_widget_set_sensitive(root, !desc.disabled);
    }
    void update(const PanelControlSpec& desc) override {
        updateCaption(desc);
        gtk_widget_set_sensitive(root, !desc.disabled);
        if (state_.push(desc.snapshotText)) quietly(well_, handler_, [&] { show(); });
    }

private:
    void show() {
        // Reads the state's colour, not the pushed text, so state_ must be up to date before this
        // runs.
        const Color& c = state_.local();
        GdkRGBA rgba{c.red, c.green, c.blue, c.opacity};
        gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(well_), &rgba);
    }
    PanelColorControl state_;
    GtkWidget* well_;
    gulong handler_ = 0;
};

}  // namespace

// The signal handlers hold a bare pointer to the view, so each factory here builds it on the heap,
// where its address stays fixed however the unique_ptr is moved.
std::unique_ptr<ControlView> makeToggleView(const PanelControlSpec& desc, PanelControlEventHandler emit) {
    return std::make_unique<Toggle>(desc, std::move(emit));
}

std::unique_ptr<ControlView> makeTextFieldView(const PanelControlSpec& desc, PanelControlEventHandler emit) {
    return std::make_unique<TextField>(desc, std::move(emit));
}

std::unique_ptr<ControlView> makeSliderView(const PanelControlSpec& desc, PanelControlEventHandler emit) {
    return std::make_unique<Slider>(desc, std::move(emit));
}

std::unique_ptr<ControlView> makeSelectView(const PanelControlSpec& desc, PanelControlEventHandler emit) {
    return std::make_unique<Select>(desc, std::move(emit));
}

std::unique_ptr<ControlView> makeColorWellView(const PanelControlSpec& desc, PanelControlEventHandler emit) {
    return std::make_unique<ColorWell>(desc, std::move(emit));
}

}  // namespace hushwall::gtkoverlay
