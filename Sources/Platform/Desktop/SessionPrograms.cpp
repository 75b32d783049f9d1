/*
 * Tells whether a process belongs to the desktop session's own machinery. isSessionProcess asks
 * the window state first, then the file name of the running executable, and turns to the
 * remembered list only when that executable cannot be read. note fills the list from each new
 * process scan, so it has to be called with scans while the processes still show their
 * executables. mutex_ guards the list and the last scan.
 */
#include "Platform/Desktop/SessionPrograms.hpp"

#include <set>
#include <string>

namespace hushwall {

SessionPrograms::SessionPrograms(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

bool SessionPrograms::isSessionProgram(std::string_view programPath) {
    static const std::set<std::string, std::less<>> names = {
        "Xorg", "Xwayland", "Xvfb", "Xephyr", "Xnest", "X", "xinit",
        "systemd", "dbus-daemon", "dbus-broker", "dbus-broker-launch",
        "gdm-x-session", "gdm-wayland-session", "lightdm", "sddm", "sddm-helper",
        "gnome-shell", "mutter", "gnome-session", "gnome-session-binary", "gnome-session-service",
        "gnome-flashback", "kwin", "kwin_x11", "kwin_wayland", "plasmashell", "ksmserver", "startplasma-x11",
        "startplasma-wayland", "xfwm4", "xfdesktop", "xfce4-panel", "xfce4-session", "xfsettingsd",
        "openbox", "lxpanel", "lxsession", "lxqt-panel", "lxqt-session", "marco", "mate-panel", "mate-session",
        "metacity", "muffin", "cinnamon", "cinnamon-session", "cinnamon-session-binary", "budgie-wm", "budgie-panel",
        "budgie-daemon", "compiz", "i3", "sway", "awesome", "fluxbox", "icewm", "icewm-session", "xmonad", "bspwm",
        "dwm", "herbstluftwm", "enlightenment", "fvwm", "fvwm3", "twm", "wayfire", "weston", "labwc", "Hyprland",
        "phosh", "phoc",
    };
    const size_t slash = programPath.rfind('/');
    // The whole file name must match, case included: "/usr/bin/sway" counts, "/usr/bin/swaybar"
    // does not.
    return names.count(slash == std::string_view::npos ? programPath : programPath.substr(slash + 1)) > 0;
}

void SessionPrograms::note(const std::shared_ptr<const std::vector<ProcessTable::Process>>& processes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding the last scan in noted_ keeps its address from being reused, so equal pointers mean
    // the same scan.
    if (noted_ == processes) return;
    noted_ = processes;
    std::set<std::pair<pid_t, uint64_t>> now;
    for (const auto& p : *processes) {
        const std::pair<pid_t, uint64_t> key{p.pid, p.startTime};
        // A process already listed stays without a look at its executable. One missing from the
        // scan drops out, since the new set holds only what the scan contains.
        if (listed_.count(key) || (p.executablePath && isSessionProgram(*p.executablePath))) now.insert(key);
    }
    listed_ = std::move(now);
}

bool SessionPrograms::isSessionProcess(const ProcessHandle& process, const WindowState* windows) {
    if (windows) {
        if (windows->windowManagerPID == process.pid) return true;
        for (const auto& w : windows->windows) {
            if (w.isShell && w.pid == process.pid) return true;
        }
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(procRoot_ / std::to_string(process.pid) / "exe", ec);
    // A readable executable settles it, so a process that has since run another program is not
    // judged by the list.
    if (!ec) return isSessionProgram(exe.string());
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_.count({process.pid, process.startTime}) > 0;
}

}  // namespace hushwall
