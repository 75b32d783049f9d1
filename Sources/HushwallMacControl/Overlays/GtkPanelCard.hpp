#pragma once
// One card of a rule-panel window: the panel's title, description and
// controls in its theme's colours, exactly as wide as the panel asks. Each
// control event leaves it as a panel event with the panel's values, through
// the model's handler as it is when the event happens. Internal to the
// overlays.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "HushwallCore/PanelSnapshot.hpp"
#include "HushwallMacControl/Overlays/PanelCard.hpp"
#include "HushwallMacControl/Overlays/PanelOverlayModel.hpp"

namespace hushwall::gtkoverlay {

class ControlList;

class GtkPanelCard {
public:
    explicit GtkPanelCard(PanelOverlayModel& model);
    ~GtkPanelCard();
    GtkPanelCard(const GtkPanelCard&) = delete;
    GtkPanelCard& operator=(const GtkPanelCard&) = delete;

    void update(const PanelSnapshot& snapshot, PanelStackAlignment alignment);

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

}  // namespace hushwall::gtkoverlay
