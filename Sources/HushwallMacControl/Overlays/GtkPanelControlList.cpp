/*
 * Matches control specs to existing views, so that a redraw updates widgets in place and only
 * builds what is new or has changed kind.
 */
#include "HushwallMacControl/Overlays/GtkPanelControlList.hpp"

namespace hushwall::gtkoverlay {

void ControlList::update(const std::vector<PanelControlSpec>& specs) {
    std::map<std::string, std::unique_ptr<ControlView>> next;
    std::vector<GtkWidget*> order;
    std::map<std::string, int> seen;
    for (const PanelControlSpec& desc : specs) {
        // Numbers repeated ids: a, b, a get the counts 0, 0, 1, so that the two a controls keep
        // separate views.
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
    // What is left has no matching spec. It goes before the reordering, so that the positions
    // count only the current views.
    for (auto& [key, view] : views_) gtk_widget_destroy(view->root);
    views_ = std::move(next);
    for (size_t i = 0; i < order.size(); ++i) gtk_box_reorder_child(GTK_BOX(box_), order[i], static_cast<int>(i));
}

}  // namespace hushwall::gtkoverlay
