/*
 * Draws one rule panel as a card and turns its control events into panel events. update() stores
 * the snapshot and its values as JSON, then brings the labels, width, alignment, colours and
 * control list in line with it. A later control event is sent with that stored state, so what a
 * handler receives matches the last update.
 */
#include "HushwallMacControl/Overlays/GtkPanelCard.hpp"

#include "HushwallMacControl/Overlays/GtkFixedWidthBin.hpp"
#include "HushwallMacControl/Overlays/GtkPanelControlList.hpp"

namespace hushwall::gtkoverlay {

GtkPanelCard::GtkPanelCard(PanelOverlayModel& model) : model_(model) {
    root = fixedWidthNew();
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    addClass(box_, "hushwall-card");
    gtk_container_add(GTK_CONTAINER(root), box_);
    gtk_widget_show(box_);
    title_ = wrappingLabel("", "hushwall-title");
    description_ = wrappingLabel("", "hushwall-description");
    // Empty labels are hidden by update(); this keeps a show_all on a parent from bringing them
    // back.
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

// Runs before the members are released, so the widgets go while the control views still exist.
GtkPanelCard::~GtkPanelCard() { gtk_widget_destroy(root); }

void GtkPanelCard::update(const PanelSnapshot& snapshot, PanelStackAlignment alignment) {
    snapshot_ = snapshot;
    valuesJSON_ = PanelCard::valuesJSON(PanelCard::collectValues(snapshot));
    std::string title = shownText(snapshot.title.value_or(""), PanelControlLimits{}.maxTextBytes);
    setLabelText(title_, title);
    setShown(title_, !title.empty());
    std::string description = shownText(snapshot.description.value_or(""), PanelControlLimits{}.maxTextBytes);
    setLabelText(description_, description);
    setShown(description_, !description.empty());
    // Fractions are cut off: 300.7 becomes 300.
    int width = static_cast<int>(PanelCard::panelWidth(snapshot));
    setFixedWidth(root, width);
    gtk_widget_set_halign(root, alignment == PanelStackAlignment::leading    ? GTK_ALIGN_START
                                : alignment == PanelStackAlignment::trailing ? GTK_ALIGN_END
                                                                             : GTK_ALIGN_CENTER);
    PanelCardColors colors = PanelCard::colors(snapshot);
    std::string css = ".hushwall-card { background-color: " + cssColor(colors.background) +
                      "; color: " + cssColor(colors.foreground) + "; border-color: " + cssColor(colors.border) +
                      "; }";
    // css_ starts empty and the built text never is, so the first update always applies it; later
    // ones reload the style only when a colour has changed.
    if (css != css_) {
        css_ = css;
        setWidgetCss(box_, css);
    }
    // A panel without controls gives an empty list, which removes the controls of the previous
    // snapshot.
    controls_->update(makePanelControlSpecs(snapshot.controls.value_or(std::vector<PanelControlSnapshot>{}),
                                            snapshot.theme));
}

}  // namespace hushwall::gtkoverlay
