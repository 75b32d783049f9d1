/*
 * Copies the pixels of a mapped window into a pixbuf and writes that as a PNG; a failed step
 * yields false and a reason.
 */
#include "HushwallAppFeature/Editor/EditorScreenshot.hpp"

#include "Platform/Desktop/GLibPtr.hpp"

namespace hushwall {

bool EditorScreenshot::save(GtkWidget* window, const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk || !gtk_widget_get_mapped(window)) return fail("the window is not mapped");
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_window(gdk, 0, 0, width, height));
    if (!pixbuf) return fail("the window's pixels cannot be read");
    GErrorPtr e;
    const bool ok = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", e.out(), nullptr);
    // The result is already false here, so fail is called just to fill in the text, if the caller
    // passed a place for it.
    if (!ok) fail(errorText(e, "the PNG cannot be written"));
    return ok;
}

}  // namespace hushwall
