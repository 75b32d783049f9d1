/*
 * Finds out which process is at the other end of a D-Bus name or a Unix socket, and judges whether
 * it is one of the expected programs run by an accepted user. Both lookups yield a pid and resolve
 * it to an executable path through /proc. Their result, including an empty one, can go straight to
 * the check, which answers with a reason for refusal or an empty string. No state is kept between
 * calls.
 */
#include "Platform/Desktop/Wayland/PeerProcess.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace hushwall {

std::string executableOf(pid_t pid) {
    if (pid <= 0) return {};
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix once the running file is unlinked, as when an upgrade replaces it:
    // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", so the name still matches.
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::optional<PeerProcess> busNameOwner(GDBusConnection* bus, const std::string& name) {
    if (!bus || name.empty()) return std::nullopt;
    GVariant* owner = nullptr;
    const gchar* unique = name.c_str();
    // Unique names such as ":1.42" start with a colon and need no owner lookup.
    if (name[0] != ':') {
        owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owner) return std::nullopt;
        g_variant_get(owner, "(&s)", &unique);
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionCredentials",
                                                  g_variant_new("(s)", unique), G_VARIANT_TYPE("(a{sv})"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // unique may point into owner's data, so owner is released only after the second call has used
    // it.
    if (owner) g_variant_unref(owner);
    if (!reply) return std::nullopt;
    GVariant* credentials = g_variant_get_child_value(reply, 0);
    guint32 pid = 0, uid = 0;
    const bool hasPid = g_variant_lookup(credentials, "ProcessID", "u", &pid);
    const bool hasUid = g_variant_lookup(credentials, "UnixUserID", "u", &uid);
    g_variant_unref(credentials);
    g_variant_unref(reply);
    if (!hasPid || pid == 0) return std::nullopt;
    PeerProcess peer;
    peer.pid = static_cast<pid_t>(pid);
    if (hasUid) peer.uid = static_cast<uid_t>(uid);
    peer.executable = executableOf(peer.pid);
    return peer;
}

std::optional<PeerProcess> socketPeer(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return std::nullopt;
    }
    PeerProcess peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.executable = executableOf(peer.pid);
    return peer;
}

// An empty result means accepted; otherwise the text gives the first check that failed.
std::string untrustedPeerReason(const std::optional<PeerProcess>& peer,
                                std::initializer_list<std::string_view> programs, uid_t user) {
    std::string names;
    for (std::string_view program : programs) {
        if (!names.empty()) names += " or ";
        names += program;
    }
    if (!peer) return "no process could be found behind it";
    const std::string who = "process " + std::to_string(peer->pid);
    if (peer->uid != user && peer->uid != ::geteuid()) {
        return who + " runs as another user (uid " + std::to_string(peer->uid) + ")";
    }
    if (peer->executable.empty()) return who + "'s program cannot be read";
    // The whole file name must match: "/usr/bin/kwin_wayland" passes for "kwin_wayland",
    // "kwin_wayland2" does not.
    const std::string file = std::filesystem::path(peer->executable).filename().string();
    for (std::string_view program : programs) {
        if (file == program) return {};
    }
    return who + " runs " + peer->executable + ", not " + names;
}

}  // namespace hushwall
