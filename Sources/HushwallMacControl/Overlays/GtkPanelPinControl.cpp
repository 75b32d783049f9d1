/*
 * Draws a PIN as a row of boxes while a real entry laid over them takes the text and the focus. A
 * change in the entry goes to state_, which may answer with a corrected text; that is written back
 * from an idle callback, and showBoxes redraws the boxes from state_. A pushed value goes the
 * other way, through update, with the entry's handler blocked.
 */
#include "HushwallMacControl/Overlays/GtkPanelPinControl.hpp"

#include "HushwallMacControl/Overlays/PanelPinControl.hpp"

namespace hushwall::gtkoverlay {

namespace {

class Pin final : public Captioned {
public:
    Pin(const PanelControlSpec& desc, PanelControlEventHandler emit)
        : Captioned(desc), state_(desc.id, desc.snapshotText, desc.pinLength, desc.masked, desc.autoSubmit, std::move(emit)) {
        // The boxes are the main child and set the overlay's size; the entry goes on top, so a
        // click on a box lands in the entry.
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
        // 38 is one box of 32 plus a gap of 6: four boxes ask for 152, a little more than the 146
        // they fill.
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
                                            // One callback is enough for several corrections: a
                                            // later one only replaces pendingText_ before it runs.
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
        // The callback holds a bare pointer to this view, so it must not outlive it.
        if (pendingSource_) g_source_remove(pendingSource_);
    }
    void update(const PanelControlSpec& desc) override {
        updateCaption(desc);
        gtk_widget_set_sensitive(root, !desc.disabled);
        // When push returns false the entry is left alone, and with it the caret.
        if (!state_.push(desc.snapshotText)) return;
        quietly(entry_, handler_, [&] { gtk_entry_set_text(GTK_ENTRY(entry_), state_.pin().c_str()); });
        showBoxes();
    }

private:
    static gboolean applyPending(gpointer self) {
        auto* p = static_cast<Pin*>(self);
        // Returning G_SOURCE_REMOVE ends the source, so its id is dropped here: a kept id would
        // stop later corrections from being scheduled and have the destructor remove a source that
        // is gone.
        p->pendingSource_ = 0;
        quietly(p->entry_, p->handler_, [&] {
            gtk_entry_set_text(GTK_ENTRY(p->entry_), p->pendingText_.c_str());
            // Setting the text moves the caret; -1 puts it behind the last character.
            gtk_editable_set_position(GTK_EDITABLE(p->entry_), -1);
        });
        return G_SOURCE_REMOVE;
    }
    // Reads everything from state_ and expects glyphs() to hold at least one entry per box. The
    // cursor class sits on at most one box, and on none without focus.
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
                // GTK wraps the overlay in a viewport because it cannot scroll by itself, hence
                // the two steps down to reach it.
                GtkWidget* content = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(scroller_))));
                if (gtk_widget_translate_coordinates(boxes_[i], content, 0, 0, &x, &y)) {
                    // x is counted from the overlay's left edge, like the adjustment's value. With
                    // the row starting at 0, the sixth box spans 190 to 222, so a page 100 wide at
                    // value 0 moves to 122.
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

}  // namespace

std::unique_ptr<ControlView> makePinView(const PanelControlSpec& desc, PanelControlEventHandler emit) {
    return std::make_unique<Pin>(desc, std::move(emit));
}

}  // namespace hushwall::gtkoverlay
