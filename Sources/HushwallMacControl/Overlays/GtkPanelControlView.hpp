#pragma once
// The widgets of a card's controls: the base every control's widgets share,
// the caption above the captioned kinds, and the helpers they use.
// makeControl makes the widgets of any kind (the value controls' and the PIN
// boxes' in files of their own). Internal to the overlays.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "HushwallMacControl/Overlays/GtkOverlayWindow.hpp"
#include "HushwallMacControl/Overlays/PanelControlEventHandler.hpp"
#include "HushwallMacControl/Overlays/PanelControlView.hpp"

namespace hushwall::gtkoverlay {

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

GtkWidget* wrappingLabel(const std::string& text, const char* cssClass);
void setShown(GtkWidget* widget, bool shown);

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

}  // namespace hushwall::gtkoverlay
