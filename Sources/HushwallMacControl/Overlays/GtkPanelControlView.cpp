/*
 * Makes the widget for each kind of panel control and holds the simpler kinds: text, button, radio
 * group, timer and section. makeControl() picks the view, and later specs reach it through
 * update(). User actions leave through the event handler with the control's id. A section holds a
 * control list of its own, which calls makeControl() again for its children, so the views nest as
 * deep as the specs do.
 */
#include "HushwallMacControl/Overlays/GtkPanelControlView.hpp"

#include "HushwallMacControl/Overlays/GtkPanelControlList.hpp"
#include "HushwallMacControl/Overlays/GtkPanelPinControl.hpp"
#include "HushwallMacControl/Overlays/GtkPanelValueControls.hpp"

namespace hushwall::gtkoverlay {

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
    // Together with the expansion this gives the label the whole width of its row, which is where
    // the text then wraps.
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    return label;
}

// Works on widgets marked no_show_all too, since that mark only holds back show_all.
void setShown(GtkWidget* widget, bool shown) {
    if (shown) {
        gtk_widget_show(widget);
    } else {
        gtk_widget_hide(widget);
    }
}

namespace {

// An empty result means no accent. The background image is turned off because a theme's gradient
// would be painted over the colour.
std::string accentCss(const std::optional<Color>& accent) {
    if (!accent) return "";
    return "button { background-image: none; background-color: " + cssColor(*accent) +
           "; color: rgb(255,255,255); }";
}

// A line of text, with a style class of its own for the text kind. The class is chosen once, which
// is enough because ControlList makes a new view when the kind changes.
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
        // Limits the natural width to about 40 characters; a longer caption is ellipsized.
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
    // css_ starts with a value accentCss() never returns, so the first update counts as a change
    // even without an accent.
    std::string id_, action_, css_ = "-";
};

// A group of rows, each a mark button beside a wrapping label. A click only reports the value of
// its row; the marks change when a later update brings rows that are marked differently.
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
        // Rows are rebuilt only when something in them differs, so an unchanged group keeps its
        // buttons and their focus. The accent counts because it is applied to the marks as they
        // are built. The sizes are compared first, which keeps the index below within both lists.
        bool same = desc.radioRows.size() == rows.size() && desc.accent == accent_;
        for (size_t i = 0; same && i < rows.size(); ++i) {
            same = rows[i].value == desc.radioRows[i].value && rows[i].label == desc.radioRows[i].label &&
                   rows[i].marked == desc.radioRows[i].marked;
        }
        if (same) return;
        rows = desc.radioRows;
        accent_ = desc.accent;
        // The list is a copy, so destroying the children while walking it is fine; only the list
        // itself is freed afterwards.
        GList* children = gtk_container_get_children(GTK_CONTAINER(rows_));
        for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
        g_list_free(children);
        for (size_t i = 0; i < rows.size(); ++i) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GtkWidget* mark = gtk_button_new_with_label(rows[i].marked ? "\u25c9" : "\u25cb");
            gtk_button_set_relief(GTK_BUTTON(mark), GTK_RELIEF_NONE);
            addClass(mark, "hushwall-radio-mark");
            if (accent_) setWidgetCss(mark, "button { color: " + cssColor(*accent_) + "; padding: 0 2px; }");
            // The button carries its row index, and the click handler looks the value up in
            // `rows`. With rows a, b, c a click on the second button finds index 1 and reports b.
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

// A name and a time on one line. The name takes the spare width and is ellipsized, so a long name
// does not push the time out.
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
        // Set or cleared on every update, so a timer that is started again loses the expired
        // style. Adding a class that is already there has no effect.
        if (desc.timerExpired) {
            gtk_style_context_add_class(context, "hushwall-timer-expired");
        } else {
            gtk_style_context_remove_class(context, "hushwall-timer-expired");
        }
    }

private:
    GtkWidget *name_, *time_;
};

// A header above an indented list of controls. The children get the section's own handler, so
// their events go out under their own ids just as those outside a section do.
class Section final : public ControlView {
public:
    Section(const PanelControlSpec& desc, PanelControlEventHandler emit) : ControlView(desc.kind) {
        root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_widget_set_margin_start(root, 4);
        header_ = wrappingLabel(desc.text, "hushwall-section-header");
        // makeControl() ends with a show_all on the new view, which would otherwise reveal a
        // header that update() has hidden for being empty.
        gtk_widget_set_no_show_all(header_, TRUE);
        gtk_box_pack_start(GTK_BOX(root), header_, FALSE, FALSE, 0);
        GtkWidget* children = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_box_pack_start(GTK_BOX(root), children, FALSE, FALSE, 0);
        gtk_widget_show(children);
        // Has to exist before update() below, which fills it.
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

}  // namespace

// The caller packs the returned root into a container and keeps the view for as long as the widget
// lives. Kinds that share a view class still count as different in ControlList, so a checkbox that
// turns into a toggle is built anew.
std::unique_ptr<ControlView> makeControl(const PanelControlSpec& desc, const PanelControlEventHandler& emit) {
    std::unique_ptr<ControlView> view;
    switch (desc.kind) {
        case PanelControlKind::text:
        case PanelControlKind::other: view = std::make_unique<TextLine>(desc); break;
        case PanelControlKind::button: view = std::make_unique<Button>(desc, emit); break;
        case PanelControlKind::checkbox:
        case PanelControlKind::toggle: view = makeToggleView(desc, emit); break;
        case PanelControlKind::textInput:
        case PanelControlKind::textarea:
        case PanelControlKind::numberInput:
        case PanelControlKind::date:
        case PanelControlKind::time: view = makeTextFieldView(desc, emit); break;
        case PanelControlKind::range: view = makeSliderView(desc, emit); break;
        case PanelControlKind::select: view = makeSelectView(desc, emit); break;
        case PanelControlKind::radio: view = std::make_unique<Radio>(desc, emit); break;
        case PanelControlKind::color: view = makeColorWellView(desc, emit); break;
        case PanelControlKind::timer: view = std::make_unique<Timer>(desc); break;
        case PanelControlKind::section: view = std::make_unique<Section>(desc, emit); break;
        case PanelControlKind::pin: view = makePinView(desc, emit); break;
    }
    gtk_widget_show_all(view->root);
    return view;
}

}  // namespace hushwall::gtkoverlay
