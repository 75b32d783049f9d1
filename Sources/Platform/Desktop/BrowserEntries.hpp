#pragma once
// The desktop-entry ids of web browsers on Linux. A browser's processes are
// never acted on: the workspace lists them but refuses every action.
#include <string>
#include <string_view>
#include <vector>

namespace hushwall {

struct BrowserEntries {
    // Distribution, vendor, Snap and Flatpak ids.
    static const std::vector<std::string>& identifiers();
    // A member, exactly or followed by "." (case-sensitive): an Epiphany web
    // app "org.gnome.Epiphany.WebApp_x" is one.
    static bool isBrowserIdentifier(std::string_view id);
};

}  // namespace hushwall
