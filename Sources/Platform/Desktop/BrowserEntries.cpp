/*
 * Holds a fixed list of desktop-entry ids and decides whether a given id belongs to it. The test
 * tries the members in turn and stops at the first match, so their order does not change the
 * answer. DesktopEntryIndex puts each entry's id through it and builds its browser tables from
 * those that pass.
 */
#include "Platform/Desktop/BrowserEntries.hpp"

namespace hushwall {

const std::vector<std::string>& BrowserEntries::identifiers() {
    // Built once, on the first call, even if several threads make that call together; later calls
    // return the same vector.
    static const std::vector<std::string> list = {
        "firefox",
        "firefox-esr",
        "firefox-developer-edition",
        "firefox-nightly",
        "firefox_firefox",  // Snap
        "librewolf",
        "io.gitlab.librewolf-community",
        "waterfox",
        "net.waterfox.waterfox",
        "chromium",
        "chromium-browser",
        "chromium_chromium",  // Snap
        "org.chromium.Chromium",
        "io.github.ungoogled_software.ungoogled_chromium",
        "google-chrome",
        "google-chrome-beta",
        "google-chrome-unstable",
        "com.google.ChromeDev",
        "microsoft-edge",
        "microsoft-edge-beta",
        "microsoft-edge-dev",
        "com.microsoft.Edge",
        "brave-browser",
        "brave-browser-beta",
        "brave-browser-nightly",
        "vivaldi-stable",
        "vivaldi-snapshot",
        "opera",
        "opera-beta",
        "opera-developer",
        "com.opera.Opera",
        "org.gnome.Epiphany",
        "epiphany",
        "epiphany-browser",
        "org.kde.falkon",
        "falkon",
        "org.kde.konqueror",
        "midori",
        "org.midori_browser.Midori",
        "qutebrowser",
        "org.qutebrowser.qutebrowser",
        "torbrowser",
        "com.github.micahflee.torbrowser-launcher",
        "mullvad-browser",
        "seamonkey",
        "palemoon",
        "io.github.zen_browser.zen",
        "one.ablaze.floorp",
        // Flatpak ids that are also the vendors' own identifiers.
        "org.mozilla.firefox",
        "com.google.Chrome",
        "com.brave.Browser",
        "com.vivaldi.Vivaldi",
        "com.microsoft.EdgeDev",
    };
    return list;
}

bool BrowserEntries::isBrowserIdentifier(std::string_view id) {
    if (id.empty()) return false;
    for (const auto& member : identifiers()) {
        if (id == member) return true;
        // The size test keeps the index in range. The dot separates a derived id from a mere
        // shared beginning: "org.gnome.Epiphany" has 18 characters and
        // "org.gnome.Epiphany.WebApp_x" has its dot at index 18, but "firefox-beta" has "-" at
        // index 7 and fails.
        if (id.size() > member.size() && id.substr(0, member.size()) == member && id[member.size()] == '.') return true;
    }
    return false;
}

}  // namespace hushwall
