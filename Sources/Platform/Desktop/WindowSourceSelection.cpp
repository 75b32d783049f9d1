#include "Platform/Desktop/WindowSourceSelection.hpp"

#include <cstdlib>
#include <string_view>

#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Platform/Desktop/WnckWindowSource.hpp"

namespace hushwall {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

SessionDisplay SessionDisplay::fromEnvironment() {
    return SessionDisplay{environmentValue("WAYLAND_DISPLAY"), environmentValue("DISPLAY"),
                          environmentValue("XDG_SESSION_TYPE"), environmentValue("XDG_CURRENT_DESKTOP")};
}

bool SessionDisplay::isWayland() const { return waylandDisplay.has_value() || sessionType == "wayland"; }

std::shared_ptr<WindowSource> attachWindowSource(const SessionDisplay& session) {
    // GNOME Shell: our shell extension, also when it is not answering yet
    // (the source then says what to do).
    if (session.isWayland() &&
        (desktopNamesGnome(session.currentDesktop) || GnomeWindowSource::shellOnSessionBus())) {
        return GnomeWindowSource::attach();
    }
    // KDE Plasma: KWin on the session bus runs our window script.
    if (session.isWayland()) {
        if (auto kwin = KWinWindowSource::attach()) return kwin;
    }
    return WnckWindowSource::attach();
}

}  // namespace hushwall
