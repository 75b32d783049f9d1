#pragma once
// Finds the icon a desktop entry's Icon value names: an absolute file path,
// or a name looked up in the icon theme (GTK's, over the XDG data
// directories of the given environment, read at construction).
//
// GTK only finds the file; the file itself is read by IconImage without
// blocking. Use it on one thread (the main thread: GTK).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallMacControl/IconImage.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

typedef struct _GtkIconTheme GtkIconTheme;

namespace hushwall {

class IconThemeLookup {
public:
    // The theme is the user's GTK icon theme when GTK has a screen, else
    // "hicolor" (which every theme falls back to anyway).
    explicit IconThemeLookup(const ProcessEnvironment& env = ProcessEnvironment::current());
    ~IconThemeLookup();
    IconThemeLookup(const IconThemeLookup&) = delete;
    IconThemeLookup& operator=(const IconThemeLookup&) = delete;

    // A lookup kept for this thread and reused while the search path and the
    // theme name stay the same (GTK re-reads changed theme directories on
    // its own, every few seconds), so that a batch need not load the theme
    // indexes again.
    static const IconThemeLookup& reusable(const ProcessEnvironment& env = ProcessEnvironment::current());

    // The icon at about `edge` pixels (themes hold a few sizes), or absent.
    std::optional<IconImage> icon(std::string_view iconValue, int edge) const;
    // The file that icon() reads for this value and edge, or absent.
    std::optional<std::filesystem::path> iconFile(std::string_view iconValue, int edge) const;

    // Where themes are looked for: data home/icons, ~/.icons, then each
    // XDG data directory's icons, then each one's pixmaps.
    static std::vector<std::filesystem::path> searchPath(const ProcessEnvironment& env);
    // $XDG_DATA_DIRS (absolute entries only), else /usr/local/share, /usr/share.
    static std::vector<std::filesystem::path> dataDirectories(const ProcessEnvironment& env);

private:
    // The user's theme name, or empty for the default.
    static std::string currentThemeName();

    GtkIconTheme* theme_ = nullptr;
    std::vector<std::filesystem::path> searchPath_;
    std::string themeName_;
};

}  // namespace hushwall
