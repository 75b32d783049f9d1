#pragma once
// Who is behind a session-bus name or a Unix socket: the process the bus
// daemon or the kernel saw connect, its user and its executable. The
// window sources believe a compositor's answers only when that process
// runs the compositor's own program as the session's user.
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;

namespace hushwall {

struct PeerProcess {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    std::string executable;  // /proc/PID/exe; empty when it cannot be read
};

// /proc/PID/exe without the " (deleted)" an upgrade leaves; empty when it
// cannot be read.
std::string executableOf(pid_t pid);

// The process behind `name` on `bus`, a unique name or the owner of a
// well-known one (GetConnectionCredentials); none when the name has no
// owner or the bus does not say.
std::optional<PeerProcess> busNameOwner(GDBusConnection* bus, const std::string& name);

// The process at the other end of a connected Unix socket (SO_PEERCRED).
std::optional<PeerProcess> socketPeer(int fd);

// Empty when `peer` runs one of `programs` (executable file names) as
// `user` or as us; else why not, in words for the log.
std::string untrustedPeerReason(const std::optional<PeerProcess>& peer,
                                std::initializer_list<std::string_view> programs, uid_t user);

}  // namespace hushwall
