#include "Platform/Desktop/WindowSourceSelection.hpp"

#include <cstdlib>
#include <string_view>

#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Platform/Desktop/Wayland/WlrootsWindowSource.hpp"
#include "Platform/Desktop/WnckWindowSource.hpp"
#include "Platform/Foundation/Log.hpp"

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

bool SessionDisplay::ownWindowsOnXwayland() const { return isWayland() && x11Display.has_value(); }

namespace {
bool movedToXwayland = false;
}  // namespace

bool putOwnWindowsOnXwayland(const SessionDisplay& session) {
    if (!session.ownWindowsOnXwayland()) return false;
    const char* before = std::getenv("GDK_BACKEND");
    if (before && std::string_view(before) == "x11") return false;
    ::setenv("GDK_BACKEND", "x11", 1);
    movedToXwayland = true;
    return true;
}

bool ownWindowsWereMovedToXwayland() { return movedToXwayland; }

std::shared_ptr<WindowSource> attachWindowSource(const SessionDisplay& session, uid_t sessionUser) {
    if (!session.isWayland()) return WnckWindowSource::attach();
    // GNOME Shell: our shell extension, also when it is not answering yet
    // (the source then says what to do). On another desktop, a program
    // that took the shell's name is passed over.
    bool gnome = desktopNamesGnome(session.currentDesktop);
    if (!gnome && GnomeWindowSource::shellOnSessionBus()) {
        const std::string why = GnomeWindowSource::untrustedShellReason(sessionUser);
        if (why.empty()) gnome = true;
        else Log::line("[Workspace] GNOME: the session-bus name org.gnome.Shell belongs to a program that is not "
                       "GNOME Shell (" + why + "): the GNOME window source is not used");
    }
    if (gnome) {
        GnomeWindowSource::Options options;
        options.user = sessionUser;
        return GnomeWindowSource::attach(options);
    }
    // KDE Plasma: KWin on the session bus runs our window script.
    KWinWindowSource::Options kwinOptions;
    kwinOptions.user = sessionUser;
    if (auto kwin = KWinWindowSource::attach(kwinOptions)) return kwin;
    // wlroots compositors: the foreign-toplevel global.
    if (session.waylandDisplay) {
        if (auto source = WlrootsWindowSource::attach(sessionUser)) return source;
    }
    return nullptr;
}

}  // namespace hushwall
