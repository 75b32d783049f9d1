#pragma once
// A GTK bin exactly as wide as it is told, whatever its child asks for: the
// child is laid out at that width (labels wrap or ellipsize, wide parts
// scroll). Each panel card is one. Internal to the overlays.
#include <gtk/gtk.h>

namespace hushwall::gtkoverlay {

// A new bin, 300 wide.
GtkWidget* fixedWidthNew();
// Lays the bin out again when its width changes.
void setFixedWidth(GtkWidget* widget, int width);

}  // namespace hushwall::gtkoverlay
