#pragma once
// The controls of a card or a section, kept by id (and kind) across
// drawings, so that a focused field keeps its focus and caret. Internal to
// the overlays.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HushwallMacControl/Overlays/GtkPanelControlView.hpp"

namespace hushwall::gtkoverlay {

class ControlList {
public:
    ControlList(GtkWidget* box, PanelControlEventHandler emit) : box_(box), emit_(std::move(emit)) {}

    void update(const std::vector<PanelControlSpec>& specs);

private:
    GtkWidget* box_;
    PanelControlEventHandler emit_;
    std::map<std::string, std::unique_ptr<ControlView>> views_;
};

}  // namespace hushwall::gtkoverlay
