#include "HushwallMacControl/Overlays/GtkPanelOverlayView.hpp"

#include <cmath>
#include <map>

#include "HushwallMacControl/Overlays/PanelCard.hpp"
#include "HushwallMacControl/Overlays/PanelControlView.hpp"
#include "HushwallMacControl/Overlays/PanelPinControl.hpp"
#include "HushwallMacControl/Overlays/PanelValueControls.hpp"

// A bin exactly `width` wide, whatever its child asks for: the child is
// laid out at that width (labels wrap or ellipsize, wide parts scroll).
struct HushwallFixedWidth {
    GtkBin parent;
    int width;
};
struct HushwallFixedWidthClass {
    GtkBinClass parent;
};
G_DEFINE_TYPE(HushwallFixedWidth, hushwall_fixed_width, GTK_TYPE_BIN)

namespace {

int fixedWidthOf(GtkWidget* widget) { return reinterpret_cast<HushwallFixedWidth*>(widget)->width; }

void fixedPreferredWidth(GtkWidget* widget, int* minimum, int* natural) { *minimum = *natural = fixedWidthOf(widget); }

void fixedPreferredHeightForWidth(GtkWidget* widget, int, int* minimum, int* natural) {
    *minimum = *natural = 0;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child && gtk_widget_get_visible(child)) {
        gtk_widget_get_preferred_height_for_width(child, fixedWidthOf(widget), minimum, natural);
    }
}

void fixedPreferredHeight(GtkWidget* widget, int* minimum, int* natural) {
    fixedPreferredHeightForWidth(widget, fixedWidthOf(widget), minimum, natural);
}

void fixedPreferredWidthForHeight(GtkWidget* widget, int, int* minimum, int* natural) {
    fixedPreferredWidth(widget, minimum, natural);
}

GtkSizeRequestMode fixedRequestMode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void fixedSizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (!child || !gtk_widget_get_visible(child)) return;
    // Ask before allocating, as GTK wants; the answer does not change the
    // width.
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(child, &minimum, &natural);
    GtkAllocation a = *allocation;
    a.width = fixedWidthOf(widget);
    gtk_widget_size_allocate(child, &a);
    GtkAllocation clip;
    gtk_widget_get_clip(child, &clip);
    gtk_widget_set_clip(widget, &clip);
}

}  // namespace

static void hushwall_fixed_width_class_init(HushwallFixedWidthClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = fixedPreferredWidth;
    widget->get_preferred_height = fixedPreferredHeight;
    widget->get_preferred_height_for_width = fixedPreferredHeightForWidth;
    widget->get_preferred_width_for_height = fixedPreferredWidthForHeight;
    widget->get_request_mode = fixedRequestMode;
    widget->size_allocate = fixedSizeAllocate;
}

static void hushwall_fixed_width_init(HushwallFixedWidth* self) {
    gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
    self->width = 300;
}

namespace hushwall::gtkoverlay {

namespace {

GtkWidget* fixedWidthNew() { return GTK_WIDGET(g_object_new(hushwall_fixed_width_get_type(), nullptr)); }

void setFixedWidth(GtkWidget* widget, int width) {
    auto* self = reinterpret_cast<HushwallFixedWidth*>(widget);
    if (self->width == width) return;
    self->width = width;
    gtk_widget_queue_resize(widget);
}

template <class F>
GCallback callback(F function) {
    return reinterpret_cast<GCallback>(function);
}

// Runs `set` with the signal handler blocked, so a programmatic change is
// never reported as the user's.
template <class F>
void quietly(gpointer instance, gulong handler, F set) {
    g_signal_handler_block(instance, handler);
    set();
    g_signal_handler_unblock(instance, handler);
}

GtkWidget* wrappingLabel(const std::string& text, const char* cssClass) {
    GtkWidget* label = plainLabel(text, cssClass);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Wrap to the card's width instead of widening it. A minimum of some
    // characters keeps measuring a long unbroken word cheap: measured at one
    // character a line, its cost grows with the square of its length.
    gtk_label_set_width_chars(GTK_LABEL(label), 16);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    return label;
}

void setShown(GtkWidget* widget, bool shown) {
    if (shown) {
        gtk_widget_show(widget);
    } else {
        gtk_widget_hide(widget);
    }
}

std::string accentCss(const std::optional<Color>& accent) {
    if (!accent) return "";
    return "button { background-image: none; background-color: " + cssColor(*accent) +
           "; color: rgb(255,255,255); }";
}

// A range the scale can draw: finite, not empty, not wider than a double
// can subtract, with a step that fits it.
struct ScaleRange {
    double lower, upper, step;
};

ScaleRange drawableRange(double lower, double upper, double step) {
    constexpr double kLimit = 1e15;
    lower = std::isfinite(lower) ? std::clamp(lower, -kLimit, kLimit) : 0;
    upper = std::isfinite(upper) ? std::clamp(upper, -kLimit, kLimit) : lower + 1;
    if (!(upper > lower)) upper = lower + 1;
    if (!std::isfinite(step) || step <= 0) step = 1;
    step = std::clamp(step, (upper - lower) / 1e6, upper - lower);
    return ScaleRange{lower, upper, step};
}

// ---- controls ----

class ControlView {
public:
    explicit ControlView(PanelControlKind kind) : kind(kind) {}
    virtual ~ControlView() = default;
    // The panel was drawn again with this description of the same control.
    virtual void update(const PanelControlSpec& desc) = 0;
    GtkWidget* root = nullptr;
    const PanelControlKind kind;
};

std::unique_ptr<ControlView> makeControl(const PanelControlSpec& desc, const PanelControlEventHandler& emit);

// A list of controls identified by id (and kind), reused across drawings.
class ControlList {
public:
    ControlList(GtkWidget* box, PanelControlEventHandler emit) : box_(box), emit_(std::move(emit)) {}

    void update(const std::vector<PanelControlSpec>& specs) {
        std::map<std::string, std::unique_ptr<ControlView>> next;
        std::vector<GtkWidget*> order;
        std::map<std::string, int> seen;
        for (const PanelControlSpec& desc : specs) {
            std::string key = desc.id + "\x1f" + std::to_string(seen[desc.id]++);
            auto it = views_.find(key);
            std::unique_ptr<ControlView> view;
            if (it != views_.end() && it->second->kind == desc.kind) {
                view = std::move(it->second);
                views_.erase(it);
                view->update(desc);
            } else {
                view = makeControl(desc, emit_);
                gtk_box_pack_start(GTK_BOX(box_), view->root, FALSE, FALSE, 0);
                gtk_widget_show(view->root);
            }
            order.push_back(view->root);
            next[key] = std::move(view);
        }
        for (auto& [key, view] : views_) gtk_widget_destroy(view->root);
        views_ = std::move(next);
        for (size_t i = 0; i < order.size(); ++i) gtk_box_reorder_child(GTK_BOX(box_), order[i], static_cast<int>(i));
    }

private:
    GtkWidget* box_;
    PanelControlEventHandler emit_;
    std::map<std::string, std::unique_ptr<ControlView>> views_;
};

// A caption above the control, for the kinds that have one.
class Captioned : public ControlView {
public:
    Captioned(const PanelControlSpec& desc) : ControlView(desc.kind) {
        root = gtk_box_new(GTK_ORIENTATION_VERTICAL, static_cast<int>(desc.captionSpacing));
        caption_ = wrappingLabel(desc.caption.value_or(""), "hushwall-caption");
        gtk_box_pack_start(GTK_BOX(root), caption_, FALSE, FALSE, 0);
        gtk_widget_set_no_show_all(caption_, TRUE);
        setShown(caption_, desc.caption.has_value());
    }
    void updateCaption(const PanelControlSpec& desc) {
        setLabelText(caption_, desc.caption.value_or(""));
        setShown(caption_, desc.caption.has_value());
    }
    void add(GtkWidget* child) { gtk_box_pack_start(GTK_BOX(root), child, FALSE, FALSE, 0); }

private:
    GtkWidget* caption_;
};

class TextLine final : public ControlView {
public:
    TextLine(const PanelControlSpec& desc) : ControlView(desc.kind) {
        bool paragraph = desc.kind == PanelControlKind::text;
        root = wrappingLabel(desc.text, paragraph ? "hushwall-paragraph" : nullptr);
    }
    void update(const PanelControlSpec& desc) override { setLabelText(root, desc.text); }
};

class Button final : public ControlView {
public:
    Button(const PanelControlSpec& desc, PanelControlEventHandler emit) : ControlView(desc.kind), emit_(std::move(emit)) {
        root = gtk_button_new();
        label_ = plainLabel(desc.text);
        gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(label_), 40);
        gtk_container_add(GTK_CONTAINER(root), label_);
        addClass(root, "hushwall-button");
        gtk_widget_set_halign(root, GTK_ALIGN_START);
        g_signal_connect(root, "clicked", callback(+[](GtkButton*, gpointer self) {
                             auto* b = static_cast<Button*>(self);
                             PanelControlEventHandler emit = b->emit_;
                             emit(b->id_, "click", b->action_, "");
                         }),
                         this);
        update(desc);
    }
    void update(const PanelControlSpec& desc) override {
        id_ = desc.id;
        action_ = desc.action;
        setLabelText(label_, desc.text);
        gtk_widget_set_sensitive(root, !desc.disabled);
        std::string css = accentCss(desc.accent);
        if (css != css_) {
            css_ = css;
            setWidgetCss(root, css);
            if (css.empty()) addClass(root, "suggested-action");
        }
    }

private:
    PanelControlEventHandler emit_;
    GtkWidget* label_;
    std::string id_, action_, css_ = "-";
};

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
            gtk_widget_set_size_request(scroller, -1, static_cast<int>(rows * 20));
            addClass(scroller, "hushwall-textarea");
            gtk_container_add(GTK_CONTAINER(scroller), field_);
            handler_ = g_signal_connect(buffer_, "changed", callback(+[](GtkTextBuffer* b, gpointer self) {
                                            EmissionScope scope;
                                            GtkTextIter start, end;
                                            gtk_text_buffer_get_bounds(b, &start, &end);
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
                             if (!std::isfinite(snapped)) return TRUE;
                             if (snapped != gtk_range_get_value(r)) gtk_range_set_value(r, snapped);
                             return TRUE;
                         }),
                         this);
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
        if (desc.lower != lower_ || desc.upper != upper_ || desc.step != step_) {
            lower_ = desc.lower;
            upper_ = desc.upper;
            step_ = desc.step;
            ScaleRange range = drawableRange(lower_, upper_, step_);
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

class Select final : public Captioned {
public:
    Select(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, std::move(emit)) {
        combo_ = gtk_combo_box_text_new();
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo_));
        for (GList* c = cells; c; c = c->next) {
            g_object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, "width-chars", 8, nullptr);
        }
        g_list_free(cells);
        add(combo_);
        handler_ = g_signal_connect(combo_, "changed", callback(+[](GtkComboBox* c, gpointer self) {
                                        EmissionScope scope;
                                        auto* s = static_cast<Select*>(self);
                                        int index = gtk_combo_box_get_active(c);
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
        bool pushed = state_.push(desc.snapshotText);
        if (desc.options != options_) {
            setOptions(desc.options);
        } else if (pushed) {
            choose();
        }
    }

private:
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

class Radio final : public Captioned {
public:
    Radio(const PanelControlSpec& desc, PanelControlEventHandler emit) : Captioned(desc), emit_(std::move(emit)) {
        rows_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        add(rows_);
        update(desc);
    }
    void update(const PanelControlSpec& desc) override {
        updateCaption(desc);
        id_ = desc.id;
        gtk_widget_set_sensitive(root, !desc.disabled);
        bool same = desc.radioRows.size() == rows.size() && desc.accent == accent_;
        for (size_t i = 0; same && i < rows.size(); ++i) {
            same = rows[i].value == desc.radioRows[i].value && rows[i].label == desc.radioRows[i].label &&
                   rows[i].marked == desc.radioRows[i].marked;
        }
        if (same) return;
        rows = desc.radioRows;
        accent_ = desc.accent;
        GList* children = gtk_container_get_children(GTK_CONTAINER(rows_));
        for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
        g_list_free(children);
        for (size_t i = 0; i < rows.size(); ++i) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GtkWidget* mark = gtk_button_new_with_label(rows[i].marked ? "\u25c9" : "\u25cb");
            gtk_button_set_relief(GTK_BUTTON(mark), GTK_RELIEF_NONE);
            addClass(mark, "hushwall-radio-mark");
            if (accent_) setWidgetCss(mark, "button { color: " + cssColor(*accent_) + "; padding: 0 2px; }");
            g_object_set_data(G_OBJECT(mark), "hushwall-index", GSIZE_TO_POINTER(i));
            g_signal_connect(mark, "clicked", callback(+[](GtkButton* b, gpointer self) {
                                 auto* r = static_cast<Radio*>(self);
                                 size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "hushwall-index"));
                                 if (index >= r->rows.size()) return;
                                 EmissionScope scope;
                                 PanelControlEventHandler emit = r->emit_;
                                 emit(r->id_, "change", r->rows[index].value, "");
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(row), mark, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(row), wrappingLabel(rows[i].label, nullptr), TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(rows_), row, FALSE, FALSE, 0);
            gtk_widget_show_all(row);
        }
    }
    std::vector<PanelRadioRow> rows;

private:
    PanelControlEventHandler emit_;
    GtkWidget* rows_;
    std::string id_;
    std::optional<Color> accent_;
};

class ColorWell final : public Captioned {
public:
    ColorWell(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, std::move(emit)) {
        well_ = gtk_color_button_new();
        gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(well_), TRUE);
        gtk_widget_set_halign(well_, GTK_ALIGN_START);
        show();
        add(well_);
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
        const Color& c = state_.local();
        GdkRGBA rgba{c.red, c.green, c.blue, c.opacity};
        gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(well_), &rgba);
    }
    PanelColorControl state_;
    GtkWidget* well_;
    gulong handler_ = 0;
};

class Timer final : public ControlView {
public:
    Timer(const PanelControlSpec& desc) : ControlView(desc.kind) {
        root = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        name_ = plainLabel(desc.timerName, "hushwall-timer-name");
        gtk_label_set_ellipsize(GTK_LABEL(name_), PANGO_ELLIPSIZE_END);
        time_ = plainLabel(desc.timerText, "hushwall-timer-time");
        gtk_box_pack_start(GTK_BOX(root), name_, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(root), time_, FALSE, FALSE, 0);
        gtk_widget_show(name_);
        gtk_widget_show(time_);
        update(desc);
    }
    void update(const PanelControlSpec& desc) override {
        setLabelText(name_, desc.timerName);
        setLabelText(time_, desc.timerText);
        GtkStyleContext* context = gtk_widget_get_style_context(time_);
        if (desc.timerExpired) {
            gtk_style_context_add_class(context, "hushwall-timer-expired");
        } else {
            gtk_style_context_remove_class(context, "hushwall-timer-expired");
        }
    }

private:
    GtkWidget *name_, *time_;
};

class Section final : public ControlView {
public:
    Section(const PanelControlSpec& desc, PanelControlEventHandler emit) : ControlView(desc.kind) {
        root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_widget_set_margin_start(root, 4);
        header_ = wrappingLabel(desc.text, "hushwall-section-header");
        gtk_widget_set_no_show_all(header_, TRUE);
        gtk_box_pack_start(GTK_BOX(root), header_, FALSE, FALSE, 0);
        GtkWidget* children = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_box_pack_start(GTK_BOX(root), children, FALSE, FALSE, 0);
        gtk_widget_show(children);
        list_ = std::make_unique<ControlList>(children, std::move(emit));
        update(desc);
    }
    void update(const PanelControlSpec& desc) override {
        setLabelText(header_, desc.text);
        setShown(header_, !desc.text.empty());
        list_->update(desc.children);
    }

private:
    GtkWidget* header_;
    std::unique_ptr<ControlList> list_;
};

class Pin final : public Captioned {
public:
    Pin(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, desc.pinLength, desc.masked, desc.autoSubmit, std::move(emit)) {
        GtkWidget* overlay = gtk_overlay_new();
        GtkWidget* boxes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_set_halign(boxes, GTK_ALIGN_CENTER);
        for (int i = 0; i < state_.length(); ++i) {
            GtkWidget* box = gtk_event_box_new();
            addClass(box, "hushwall-pin-box");
            gtk_widget_set_size_request(box, 32, 40);
            GtkWidget* glyph = gtk_label_new(nullptr);
            gtk_container_add(GTK_CONTAINER(box), glyph);
            gtk_box_pack_start(GTK_BOX(boxes), box, FALSE, FALSE, 0);
            boxes_.push_back(box);
            glyphs_.push_back(glyph);
        }
        gtk_container_add(GTK_CONTAINER(overlay), boxes);
        entry_ = gtk_entry_new();
        addClass(entry_, "hushwall-pin-entry");
        gtk_entry_set_has_frame(GTK_ENTRY(entry_), FALSE);
        gtk_entry_set_alignment(GTK_ENTRY(entry_), 0.5);
        gtk_entry_set_text(GTK_ENTRY(entry_), state_.pin().c_str());
        gtk_widget_set_size_request(entry_, state_.length() * 38, 40);
        gtk_widget_set_opacity(entry_, 0.02);
        gtk_widget_set_halign(entry_, GTK_ALIGN_CENTER);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), entry_);
        gtk_widget_set_halign(overlay, GTK_ALIGN_START);
        // More boxes than the card is wide scroll sideways inside it.
        scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
        gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller_), TRUE);
        gtk_widget_set_halign(scroller_, GTK_ALIGN_START);
        gtk_container_add(GTK_CONTAINER(scroller_), overlay);
        add(scroller_);
        gtk_widget_show_all(scroller_);
        handler_ = g_signal_connect(entry_, "changed", callback(+[](GtkEditable* e, gpointer self) {
                                        EmissionScope scope;
                                        auto* p = static_cast<Pin*>(self);
                                        std::string text = gtk_entry_get_text(GTK_ENTRY(e));
                                        if (auto corrected = p->state_.textChanged(text)) {
                                            // Corrected after GTK finishes this change.
                                            p->pendingText_ = *corrected;
                                            if (!p->pendingSource_) {
                                                p->pendingSource_ = g_idle_add_full(G_PRIORITY_HIGH, &Pin::applyPending, p, nullptr);
                                            }
                                        }
                                        p->showBoxes();
                                    }),
                                    this);
        auto focus = +[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
            auto* p = static_cast<Pin*>(self);
            p->state_.focused = event->type == GDK_FOCUS_CHANGE && event->focus_change.in;
            p->showBoxes();
            return FALSE;
        };
        g_signal_connect(entry_, "focus-in-event", callback(focus), this);
        g_signal_connect(entry_, "focus-out-event", callback(focus), this);
        gtk_widget_set_sensitive(root, !desc.disabled);
        showBoxes();
    }
    ~Pin() override {
        if (pendingSource_) g_source_remove(pendingSource_);
    }
    void update(const PanelControlSpec& desc) override {
        updateCaption(desc);
        gtk_widget_set_sensitive(root, !desc.disabled);
        if (!state_.push(desc.snapshotText)) return;
        quietly(entry_, handler_, [&] { gtk_entry_set_text(GTK_ENTRY(entry_), state_.pin().c_str()); });
        showBoxes();
    }

private:
    static gboolean applyPending(gpointer self) {
        auto* p = static_cast<Pin*>(self);
        p->pendingSource_ = 0;
        quietly(p->entry_, p->handler_, [&] {
            gtk_entry_set_text(GTK_ENTRY(p->entry_), p->pendingText_.c_str());
            gtk_editable_set_position(GTK_EDITABLE(p->entry_), -1);
        });
        return G_SOURCE_REMOVE;
    }
    void showBoxes() {
        auto glyphs = state_.glyphs();
        int cursor = state_.cursorIndex();
        for (size_t i = 0; i < boxes_.size(); ++i) {
            setLabelText(glyphs_[i], glyphs[i]);
            GtkStyleContext* context = gtk_widget_get_style_context(boxes_[i]);
            if (state_.focused && static_cast<int>(i) == cursor) {
                gtk_style_context_add_class(context, "hushwall-pin-cursor");
                GtkAllocation a;
                gtk_widget_get_allocation(boxes_[i], &a);
                GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scroller_));
                int x = 0, y = 0;
                GtkWidget* content = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(scroller_))));
                if (gtk_widget_translate_coordinates(boxes_[i], content, 0, 0, &x, &y)) {
                    gtk_adjustment_clamp_page(h, x, x + a.width);
                }
            } else {
                gtk_style_context_remove_class(context, "hushwall-pin-cursor");
            }
        }
    }
    PanelPinControl state_;
    GtkWidget* entry_;
    GtkWidget* scroller_;
    std::vector<GtkWidget*> boxes_, glyphs_;
    gulong handler_ = 0;
    guint pendingSource_ = 0;
    std::string pendingText_;
};

std::unique_ptr<ControlView> makeControl(const PanelControlSpec& desc, const PanelControlEventHandler& emit) {
    std::unique_ptr<ControlView> view;
    switch (desc.kind) {
        case PanelControlKind::text:
        case PanelControlKind::other: view = std::make_unique<TextLine>(desc); break;
        case PanelControlKind::button: view = std::make_unique<Button>(desc, emit); break;
        case PanelControlKind::checkbox:
        case PanelControlKind::toggle: view = std::make_unique<Toggle>(desc, emit); break;
        case PanelControlKind::textInput:
        case PanelControlKind::textarea:
        case PanelControlKind::numberInput:
        case PanelControlKind::date:
        case PanelControlKind::time: view = std::make_unique<TextField>(desc, emit); break;
        case PanelControlKind::range: view = std::make_unique<Slider>(desc, emit); break;
        case PanelControlKind::select: view = std::make_unique<Select>(desc, emit); break;
        case PanelControlKind::radio: view = std::make_unique<Radio>(desc, emit); break;
        case PanelControlKind::color: view = std::make_unique<ColorWell>(desc, emit); break;
        case PanelControlKind::timer: view = std::make_unique<Timer>(desc); break;
        case PanelControlKind::section: view = std::make_unique<Section>(desc, emit); break;
        case PanelControlKind::pin: view = std::make_unique<Pin>(desc, emit); break;
    }
    gtk_widget_show_all(view->root);
    return view;
}

// ---- cards ----

class Card {
public:
    Card(PanelOverlayModel& model) : model_(model) {
        root = fixedWidthNew();
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        addClass(box_, "hushwall-card");
        gtk_container_add(GTK_CONTAINER(root), box_);
        gtk_widget_show(box_);
        title_ = wrappingLabel("", "hushwall-title");
        description_ = wrappingLabel("", "hushwall-description");
        gtk_widget_set_no_show_all(title_, TRUE);
        gtk_widget_set_no_show_all(description_, TRUE);
        GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_box_pack_start(GTK_BOX(box_), title_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box_), description_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box_), controls, FALSE, FALSE, 0);
        gtk_widget_show(controls);
        controls_ = std::make_unique<ControlList>(
            controls, [this](const std::string& id, const std::string& name, const std::string& value,
                             const std::string&) {
                EmissionScope scope;
                // Copies: the handler may replace this card's panels.
                PanelEventHandler handler = model_.onEvent;
                PanelSnapshot snapshot = snapshot_;
                std::string values = valuesJSON_;
                PanelCard::emit(handler, snapshot, values, id, name, value);
            });
    }
    ~Card() { gtk_widget_destroy(root); }

    void update(const PanelSnapshot& snapshot, PanelStackAlignment alignment) {
        snapshot_ = snapshot;
        valuesJSON_ = PanelCard::valuesJSON(PanelCard::collectValues(snapshot));
        std::string title = shownText(snapshot.title.value_or(""), PanelControlLimits{}.maxTextBytes);
        setLabelText(title_, title);
        setShown(title_, !title.empty());
        std::string description = shownText(snapshot.description.value_or(""), PanelControlLimits{}.maxTextBytes);
        setLabelText(description_, description);
        setShown(description_, !description.empty());
        int width = static_cast<int>(PanelCard::panelWidth(snapshot));
        setFixedWidth(root, width);
        gtk_widget_set_halign(root, alignment == PanelStackAlignment::leading    ? GTK_ALIGN_START
                                    : alignment == PanelStackAlignment::trailing ? GTK_ALIGN_END
                                                                                 : GTK_ALIGN_CENTER);
        PanelCardColors colors = PanelCard::colors(snapshot);
        std::string css = ".hushwall-card { background-color: " + cssColor(colors.background) +
                          "; color: " + cssColor(colors.foreground) + "; border-color: " + cssColor(colors.border) +
                          "; }";
        if (css != css_) {
            css_ = css;
            setWidgetCss(box_, css);
        }
        controls_->update(makePanelControlSpecs(snapshot.controls.value_or(std::vector<PanelControlSnapshot>{}),
                                                snapshot.theme));
    }

    // The card's own rectangle (without the room for its shadow).
    GtkWidget* box() const { return box_; }
    GtkWidget* root;

private:
    GtkWidget* box_;
    PanelOverlayModel& model_;
    GtkWidget *title_, *description_;
    std::unique_ptr<ControlList> controls_;
    PanelSnapshot snapshot_;
    std::string valuesJSON_ = "{}";
    std::string css_;
};

class PanelContent final : public Content {
public:
    PanelContent(PanelOverlayModel& model, GtkWidget* window) : model_(model) {
        scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        // Cards taller than the screen scroll; the window takes the size of
        // the cards (measured on the stack), at most the screen's.
        gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller_), TRUE);
        stack_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_add(GTK_CONTAINER(scroller_), stack_);
        gtk_widget_show(stack_);
        // Scrolling moves the cards: the window's shape follows them.
        g_signal_connect_swapped(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_)), "value-changed",
                                 G_CALLBACK(gtk_widget_queue_resize), scroller_);
        // A click that no control takes ends text editing in the panels.
        gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window, "button-press-event", callback(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_window_set_focus(GTK_WINDOW(w), nullptr);
                             return FALSE;
                         }),
                         nullptr);
    }
    GtkWidget* widget() override { return scroller_; }
    GtkWidget* measured() override { return stack_; }
    std::optional<std::vector<GdkRectangle>> cardRects() override {
        std::vector<GdkRectangle> rects;
        GtkWidget* top = gtk_widget_get_toplevel(scroller_);
        GtkAllocation view;
        gtk_widget_get_allocation(scroller_, &view);
        int vx = 0, vy = 0;
        gtk_widget_translate_coordinates(scroller_, top, 0, 0, &vx, &vy);
        GdkRectangle visible{vx, vy, view.width, view.height};
        for (const auto& [key, card] : cards_) {
            GtkWidget* box = card->box();
            if (!gtk_widget_get_realized(box)) continue;
            GtkAllocation a;
            gtk_widget_get_allocation(box, &a);
            int x = 0, y = 0;
            if (!gtk_widget_translate_coordinates(box, top, 0, 0, &x, &y)) continue;
            GdkRectangle r{x, y, a.width, a.height}, shown;
            if (gdk_rectangle_intersect(&r, &visible, &shown)) rects.push_back(shown);
        }
        return rects;
    }
    void rebuild() override {
        PanelStackAlignment alignment = panelStackAlignment(model_.position);
        std::map<std::string, std::unique_ptr<Card>> next;
        std::map<std::string, int> seen;
        std::vector<GtkWidget*> order;
        for (const PanelSnapshot& p : model_.panels.get()) {
            std::string key = p.id + "\x1f" + std::to_string(seen[p.id]++);
            auto it = cards_.find(key);
            std::unique_ptr<Card> card;
            if (it != cards_.end()) {
                card = std::move(it->second);
                cards_.erase(it);
            } else {
                card = std::make_unique<Card>(model_);
                gtk_box_pack_start(GTK_BOX(stack_), card->root, FALSE, FALSE, 0);
                gtk_widget_show(card->root);
            }
            card->update(p, alignment);
            order.push_back(card->root);
            next[key] = std::move(card);
        }
        cards_ = std::move(next);
        for (size_t i = 0; i < order.size(); ++i) gtk_box_reorder_child(GTK_BOX(stack_), order[i], static_cast<int>(i));
    }

private:
    PanelOverlayModel& model_;
    GtkWidget* scroller_;
    GtkWidget* stack_;
    std::map<std::string, std::unique_ptr<Card>> cards_;
};

}  // namespace

std::unique_ptr<Content> makePanelOverlayContent(PanelOverlayModel& model, GtkWidget* window) {
    return std::make_unique<PanelContent>(model, window);
}

}  // namespace hushwall::gtkoverlay
