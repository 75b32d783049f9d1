#pragma once
// Which local account holds the other end of a TCP connection accepted on
// loopback. Both ends live on this host, so the kernel knows the peer's
// socket: asked for the exact address and port pair (the accepted socket's
// remote end as source, its local end as destination), it tells the uid the
// socket was made by. Asked through the socket diagnostics netlink
// (NETLINK_SOCK_DIAG, one exact inet_diag request), or, where that does not
// answer, by finding the pair's line in /proc/net/tcp or /proc/net/tcp6.
// IPv4, IPv6 and IPv4-mapped IPv6 addresses are understood.
//
// A peer end that no process holds any more (closed and lingering, in
// TIME_WAIT, or orphaned) has no owner: the answer is absent, as it is for
// a pair the kernel does not know.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace hushwall::hub {

enum class OwnerLookup {
    SockDiag,  // netlink socket diagnostics; /proc/net when a request cannot be made
    ProcNet,   // /proc/net/tcp and /proc/net/tcp6 only
};

// SockDiag when the netlink socket diagnostics find `listenerFd` (a
// listening TCP socket of ours), else ProcNet.
OwnerLookup chooseOwnerLookup(int listenerFd);

// The peer end of a connection: the uid that made its socket and the
// socket's inode (what /proc/PID/fd of the process holding it links to).
struct PeerSocket {
    uid_t uid = 0;
    unsigned long inode = 0;
};

// The peer end of the connected TCP socket `fd`, when a process holds it.
std::optional<PeerSocket> peerSocket(int fd, OwnerLookup how);

// The uid owning the peer end of the connected TCP socket `fd`.
std::optional<uid_t> peerOwner(int fd, OwnerLookup how);

// The same for the connection whose end here has these addresses.
std::optional<uid_t> peerOwner(const sockaddr_storage& local, const sockaddr_storage& remote, OwnerLookup how);
std::optional<PeerSocket> peerSocket(const sockaddr_storage& local, const sockaddr_storage& remote, OwnerLookup how);

}  // namespace hushwall::hub
