/*
 * Finds the file behind an icon name with GTK's theme lookup and loads it as an IconImage. Each
 * object owns a GtkIconTheme set up with a search path and theme name, and remembers both.
 * reusable() compares them with the current values to decide whether the object kept for this
 * thread still fits. icon() goes through iconFile() for the path and leaves reading and decoding
 * to IconImage.
 */
#include "HushwallMacControl/IconThemeLookup.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace hushwall {

std::vector<std::filesystem::path> IconThemeLookup::dataDirectories(const ProcessEnvironment& env) {
    std::vector<std::filesystem::path> dirs;
    if (auto value = env.variable("XDG_DATA_DIRS")) {
        std::string_view rest = *value;
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view item = rest.substr(0, colon);
            // Empty and relative entries are skipped and a repeated one keeps its first place:
            // "/a:b::/a" gives just "/a".
            if (!item.empty() && item.front() == '/') {
                std::filesystem::path dir = std::filesystem::path(item).lexically_normal();
                if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
            }
            // Must come before the removal below: npos + 1 wraps to 0, so nothing would be removed
            // and the loop would not end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Also applies when the variable is set but holds no usable entry.
    if (dirs.empty()) dirs = {"/usr/local/share/", "/usr/share/"};
    return dirs;
}

// Order is precedence: the user's own directories come before the shared ones, and all "icons"
// directories before any "pixmaps".
std::vector<std::filesystem::path> IconThemeLookup::searchPath(const ProcessEnvironment& env) {
    std::vector<std::filesystem::path> path;
    if (auto dataHome = xdg::dataHome(env)) path.push_back(*dataHome / "icons");
    if (auto home = xdg::homeDirectory(env)) path.push_back(*home / ".icons");
    auto dirs = dataDirectories(env);
    for (const auto& dir : dirs) path.push_back(dir / "icons");
    for (const auto& dir : dirs) path.push_back(dir / "pixmaps");
    return path;
}

std::string IconThemeLookup::currentThemeName() {
    std::string result;
    // Without a default screen there are no settings to ask, and the name stays empty.
    if (gdk_screen_get_default() != nullptr) {
        if (GtkSettings* settings = gtk_settings_get_default()) {
            gchar* name = nullptr;
            // g_object_get returns a newly allocated copy of the string, hence the g_free after it
            // is copied.
            g_object_get(settings, "gtk-icon-theme-name", &name, nullptr);
            if (name != nullptr) result = name;
            g_free(name);
        }
    }
    return result;
}

IconThemeLookup::IconThemeLookup(const ProcessEnvironment& env)
    : theme_(gtk_icon_theme_new()), searchPath_(searchPath(env)), themeName_(currentThemeName()) {
    // These pointers borrow from searchPath_, which must stay unchanged until the call below has
    // returned.
    std::vector<const gchar*> elements;
    elements.reserve(searchPath_.size());
    for (const auto& p : searchPath_) elements.push_back(p.c_str());
    gtk_icon_theme_set_search_path(theme_, elements.data(), static_cast<gint>(elements.size()));
    if (!themeName_.empty()) gtk_icon_theme_set_custom_theme(theme_, themeName_.c_str());
}

const IconThemeLookup& IconThemeLookup::reusable(const ProcessEnvironment& env) {
    // Never destroyed: GTK may be gone when the thread ends.
    static thread_local IconThemeLookup* kept = nullptr;
    // Both values are worked out anew on each call, so a change is picked up by the next one. A
    // rebuild deletes the old object, so a reference from an earlier call on this thread must not
    // be kept.
    if (kept == nullptr || kept->searchPath_ != searchPath(env) || kept->themeName_ != currentThemeName()) {
        delete kept;
        kept = new IconThemeLookup(env);
    }
    return *kept;
}

IconThemeLookup::~IconThemeLookup() { g_object_unref(theme_); }

std::optional<IconImage> IconThemeLookup::icon(std::string_view iconValue, int edge) const {
    auto file = iconFile(iconValue, edge);
    if (!file) return std::nullopt;
    return IconImage::load(*file, edge);
}

std::optional<std::filesystem::path> IconThemeLookup::iconFile(std::string_view iconValue, int edge) const {
    if (iconValue.empty() || edge < 1) return std::nullopt;
    // An absolute path is returned without checking that it exists; a missing file shows up when
    // icon() loads it.
    if (iconValue.front() == '/') return std::filesystem::path(iconValue);
    if (iconValue.find('/') != std::string_view::npos) return std::nullopt;
    // A name written with its file extension still names the themed icon.
    std::string name(iconValue);
    for (const char* ext : {".png", ".svg", ".xpm"}) {
        // "firefox.png" becomes "firefox", while a bare ".png" is left alone so the name can't
        // become empty. At most one extension is removed.
        if (name.size() > 4 && name.ends_with(ext)) {
            name.resize(name.size() - 4);
            break;
        }
    }
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme_, name.c_str(), edge, static_cast<GtkIconLookupFlags>(0));
    if (info == nullptr) return std::nullopt;
    std::optional<std::filesystem::path> file;
    // The file name belongs to info, so it is copied into file before info is released.
    if (const gchar* found = gtk_icon_info_get_filename(info)) file = std::filesystem::path(found);
    g_object_unref(info);
    return file;
}

}  // namespace hushwall
