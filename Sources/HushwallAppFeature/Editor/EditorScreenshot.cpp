#include "HushwallAppFeature/Editor/EditorScreenshot.hpp"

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
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!pixbuf) return fail("the window's pixels cannot be read");
    GError* e = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &e, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        fail(e ? e->message : "the PNG cannot be written");
        if (e) g_error_free(e);
    }
    return ok;
}

}  // namespace hushwall
