/*
 * Stacks the panel cards in a scrolling column and reports which parts of them can be seen.
 * rebuild takes the model's snapshots, matches each to the card it had before, and leaves the
 * stack in the model's order; cardRects reads the laid-out boxes back in window coordinates. The
 * cards live in a map by key, while their order on screen exists only as the child order of the
 * stack.
 */
#include "HushwallMacControl/Overlays/GtkPanelOverlayView.hpp"

#include <map>

#include "HushwallMacControl/Overlays/GtkPanelCard.hpp"
#include "HushwallMacControl/Overlays/GtkPanelControlView.hpp"
#include "HushwallMacControl/Overlays/PanelCard.hpp"

namespace hushwall::gtkoverlay {

namespace {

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
                             // Clearing the window's focus gives a focused entry its focus-out
                             // event; FALSE passes the click on.
                             gtk_window_set_focus(GTK_WINDOW(w), nullptr);
                             return FALSE;
                         }),
                         nullptr);
    }
    GtkWidget* widget() override { return scroller_; }
    GtkWidget* measured() override { return stack_; }
    // The rectangles come in key order, not screen order, and a card scrolled wholly out of view
    // gives none. With the view at 0 to 400, a card at y = -30 with height 100 is cut to y = 0 and
    // height 70.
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
        std::map<std::string, std::unique_ptr<GtkPanelCard>> next;
        std::map<std::string, int> seen;
        std::vector<GtkWidget*> order;
        for (const PanelSnapshot& p : model_.panels.get()) {
            // The counter keeps panels that share an id apart: two with the same id get keys
            // ending in 0 and 1, so the second does not take the first one's card.
            std::string key = p.id + "\x1f" + std::to_string(seen[p.id]++);
            auto it = cards_.find(key);
            std::unique_ptr<GtkPanelCard> card;
            if (it != cards_.end()) {
                card = std::move(it->second);
                // Taking the matched cards out leaves only those without a snapshot in cards_; the
                // assignment after the loop destroys them.
                cards_.erase(it);
            } else {
                card = std::make_unique<GtkPanelCard>(model_);
                gtk_box_pack_start(GTK_BOX(stack_), card->root, FALSE, FALSE, 0);
                gtk_widget_show(card->root);
            }
            card->update(p, alignment);
            order.push_back(card->root);
            next[key] = std::move(card);
        }
        cards_ = std::move(next);
        // Going up from 0 keeps the places already filled: a card moved to index i comes from i or
        // later.
        for (size_t i = 0; i < order.size(); ++i) gtk_box_reorder_child(GTK_BOX(stack_), order[i], static_cast<int>(i));
    }

private:
    // Held by reference, so the model must outlive this content.
    PanelOverlayModel& model_;
    GtkWidget* scroller_;
    GtkWidget* stack_;
    std::map<std::string, std::unique_ptr<GtkPanelCard>> cards_;
};

}  // namespace

std::unique_ptr<Content> makePanelOverlayContent(PanelOverlayModel& model, GtkWidget* window) {
    return std::make_unique<PanelContent>(model, window);
}

}  // namespace hushwall::gtkoverlay
