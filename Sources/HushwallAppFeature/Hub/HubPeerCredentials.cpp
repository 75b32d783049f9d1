#include "HushwallAppFeature/Hub/HubPeerCredentials.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace hushwall::hub {

namespace {

constexpr unsigned kTimeWait = 6;  // TCP_TIME_WAIT
constexpr int kReplyWaitMs = 100;

// One end of a connection as the kernel's tables name it: addresses in
// network byte order (IPv4 in word 0), the port in host order.
struct Endpoint {
    int family = AF_UNSPEC;
    uint32_t addr[4] = {};
    uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& storage) {
    Endpoint e;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        e.family = AF_INET;
        e.addr[0] = in.sin_addr.s_addr;
        e.port = ntohs(in.sin_port);
        return e;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        e.family = AF_INET6;
        std::memcpy(e.addr, &in6.sin6_addr, sizeof e.addr);
        e.port = ntohs(in6.sin6_port);
        return e;
    }
    return std::nullopt;
}

bool isV4Mapped(const Endpoint& e) {
    return e.family == AF_INET6 && e.addr[0] == 0 && e.addr[1] == 0 && e.addr[2] == htonl(0xFFFF);
}

Endpoint asV4(const Endpoint& mapped) {
    Endpoint e;
    e.family = AF_INET;
    e.addr[0] = mapped.addr[3];
    e.port = mapped.port;
    return e;
}

Endpoint asMapped(const Endpoint& v4) {
    Endpoint e;
    e.family = AF_INET6;
    e.addr[2] = htonl(0xFFFF);
    e.addr[3] = v4.addr[0];
    e.port = v4.port;
    return e;
}

// What the kernel says of one socket, named by its own (source) and its
// peer's (destination) end.
struct Answer {
    enum Kind { Owned, Unowned, Unknown, Unasked } kind = Unasked;
    uid_t uid = 0;
    unsigned long inode = 0;
};

Answer fromEntry(unsigned state, uid_t uid, unsigned long inode) {
    // A socket without an inode is no longer held by any process.
    if (state == kTimeWait || inode == 0) return {Answer::Unowned, 0, 0};
    return {Answer::Owned, uid, inode};
}

// ---- netlink socket diagnostics ----

Answer askSockDiag(const Endpoint& source, const Endpoint& destination) {
    FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return {};

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = static_cast<__u8>(source.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(source.port);
    r.id.idiag_dport = htons(destination.port);
    std::memcpy(r.id.idiag_src, source.addr, sizeof source.addr);
    std::memcpy(r.id.idiag_dst, destination.addr, sizeof destination.addr);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return {};
    }

    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{nl.get(), POLLIN, 0};
        if (::poll(&p, 1, kReplyWaitMs) != 1) return {};
        n = ::recv(nl.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    }
    if (n <= 0) return {};

    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            // ENOENT: no such socket (the request itself was understood).
            return error == ENOENT ? Answer{Answer::Unknown, 0, 0} : Answer{};
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) != source.port || ntohs(d->id.idiag_dport) != destination.port) continue;
        return fromEntry(d->idiag_state, d->idiag_uid, d->idiag_inode);
    }
    return {};
}

// ---- /proc/net/tcp and tcp6 ----

// An end as the files print it: the address words as %08X, then the port.
std::string procText(const Endpoint& e) {
    char text[64];
    if (e.family == AF_INET) {
        std::snprintf(text, sizeof text, "%08X:%04X", e.addr[0], e.port);
    } else {
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", e.addr[0], e.addr[1], e.addr[2], e.addr[3],
                      e.port);
    }
    return text;
}

// The text after the line's slot number ("  12: "), or null.
const char* afterSlot(const char* line) {
    const char* colon = std::strchr(line, ':');
    if (!colon) return nullptr;
    ++colon;
    while (*colon == ' ') ++colon;
    return colon;
}

// Whether `text` starts with `field` (case aside) followed by a space.
bool fieldIs(const char* text, const std::string& field) {
    return strncasecmp(text, field.c_str(), field.size()) == 0 && text[field.size()] == ' ';
}

Answer searchProcFile(const char* path, const Endpoint& source, const Endpoint& destination) {
    // Large reads: the kernel walks its tables again for every one.
    std::vector<char> buffer(1 << 16);
    FILE* file = std::fopen(path, "re");
    if (!file) return {};
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    const std::string wantedLocal = procText(source);
    const std::string wantedRemote = procText(destination);
    Answer answer{Answer::Unknown, 0, 0};
    char* line = nullptr;
    size_t capacity = 0;
    bool header = true;
    while (::getline(&line, &capacity, file) > 0) {
        if (header) {
            header = false;
            continue;
        }
        const char* local = afterSlot(line);
        if (!local || !fieldIs(local, wantedLocal)) continue;
        const char* remote = local + wantedLocal.size() + 1;
        if (!fieldIs(remote, wantedRemote)) continue;
        unsigned state = 0;
        unsigned uid = 0;
        unsigned long inode = 0;
        if (std::sscanf(remote + wantedRemote.size(), " %x %*x:%*x %*x:%*x %*x %u %*d %lu", &state, &uid, &inode) !=
            3) {
            continue;
        }
        answer = fromEntry(state, uid, inode);
        if (answer.kind == Answer::Owned) break;
    }
    std::free(line);
    std::fclose(file);
    return answer;
}

Answer askProcNet(const Endpoint& source, const Endpoint& destination) {
    Answer answer;
    auto take = [&answer](Answer a) {
        if (a.kind == Answer::Owned || answer.kind == Answer::Unasked ||
            (a.kind == Answer::Unowned && answer.kind == Answer::Unknown)) {
            answer = a;
        }
    };
    const bool v4 = source.family == AF_INET && destination.family == AF_INET;
    const bool mapped = isV4Mapped(source) && isV4Mapped(destination);
    // An IPv6 socket talking to an IPv4 address is listed in tcp6 under
    // mapped addresses; an IPv4 one in tcp.
    if (v4 || mapped) take(searchProcFile("/proc/net/tcp", v4 ? source : asV4(source), v4 ? destination : asV4(destination)));
    if (answer.kind != Answer::Owned) {
        take(searchProcFile("/proc/net/tcp6", v4 ? asMapped(source) : source, v4 ? asMapped(destination) : destination));
    }
    return answer;
}

std::optional<PeerSocket> ownerOf(const Endpoint& source, const Endpoint& destination, OwnerLookup how) {
    Answer answer;
    if (how == OwnerLookup::SockDiag) answer = askSockDiag(source, destination);
    if (answer.kind == Answer::Unasked) answer = askProcNet(source, destination);
    if (answer.kind == Answer::Owned) return PeerSocket{answer.uid, answer.inode};
    return std::nullopt;
}

}  // namespace

OwnerLookup chooseOwnerLookup(int listenerFd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(listenerFd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return OwnerLookup::ProcNet;
    auto source = endpointOf(local);
    if (!source) return OwnerLookup::ProcNet;
    Endpoint any;
    any.family = source->family;
    return askSockDiag(*source, any).kind == Answer::Owned ? OwnerLookup::SockDiag : OwnerLookup::ProcNet;
}

std::optional<uid_t> peerOwner(int fd, OwnerLookup how) {
    auto socket = peerSocket(fd, how);
    if (!socket) return std::nullopt;
    return socket->uid;
}

std::optional<PeerSocket> peerSocket(int fd, OwnerLookup how) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        return std::nullopt;
    }
    return peerSocket(local, remote, how);
}

std::optional<uid_t> peerOwner(const sockaddr_storage& local, const sockaddr_storage& remote, OwnerLookup how) {
    auto socket = peerSocket(local, remote, how);
    if (!socket) return std::nullopt;
    return socket->uid;
}

std::optional<PeerSocket> peerSocket(const sockaddr_storage& local, const sockaddr_storage& remote, OwnerLookup how) {
    auto here = endpointOf(local);
    auto there = endpointOf(remote);
    if (!here || !there) return std::nullopt;
    // The peer's socket: its own end is our remote one.
    return ownerOf(*there, *here, how);
}

}  // namespace hushwall::hub
