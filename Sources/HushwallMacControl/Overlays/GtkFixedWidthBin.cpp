/*
 * Implements a GTK container whose width is set by the program and not negotiated with its child.
 * GTK's size queries get the stored width back, and questions about height go to the child at that
 * same width, so measuring and allocating agree. Changing the width queues a resize, after which
 * GTK asks and allocates again.
 */
#include "HushwallMacControl/Overlays/GtkFixedWidthBin.hpp"

// A bin exactly `width` wide, whatever its child asks for: the child is
// laid out at that width (labels wrap or ellipsize, wide parts scroll).
struct HushwallFixedWidth {
    // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
    // GtkBin.
    GtkBin parent;
    int width;
};
struct HushwallFixedWidthClass {
    GtkBinClass parent;
};
G_DEFINE_TYPE(HushwallFixedWidth, hushwall_fixed_width, GTK_TYPE_BIN)

namespace {

int fixedWidthOf(GtkWidget* widget) { return reinterpret_cast<HushwallFixedWidth*>(widget)->width; }

// Minimum and natural are equal, so a parent sharing out space has no range to choose from.
void fixedPreferredWidth(GtkWidget* widget, int* minimum, int* natural) { *minimum = *natural = fixedWidthOf(widget); }

// The offered width is ignored: with a stored width of 300, an offer of 500 still measures the
// child at 300. A missing or hidden child leaves both heights at 0.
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
    // Only the width is replaced; position and height stay those given by the parent.
    a.width = fixedWidthOf(widget);
    gtk_widget_size_allocate(child, &a);
    // The child may draw outside its allocation, for instance a box shadow. Taking over its clip
    // keeps that part from being cut off.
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
    // Without a window of its own, the bin shares its parent's coordinates, so the child can start
    // at the bin's own x and y.
    gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
    self->width = 300;
}

namespace hushwall::gtkoverlay {

GtkWidget* fixedWidthNew() { return GTK_WIDGET(g_object_new(hushwall_fixed_width_get_type(), nullptr)); }

void setFixedWidth(GtkWidget* widget, int width) {
    auto* self = reinterpret_cast<HushwallFixedWidth*>(widget);
    if (self->width == width) return;
    self->width = width;
    gtk_widget_queue_resize(widget);
}

}  // namespace hushwall::gtkoverlay
