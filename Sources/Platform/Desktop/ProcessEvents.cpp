#include "Platform/Desktop/ProcessEvents.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace hushwall {

namespace {

// The inode of the first pid namespace (PROC_PID_INIT_INO).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

bool inInitialPidNamespace() {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitialPidNamespace;
}

// The proc_event of a datagram's first message, or nothing. The headers and
// the event are copied out: the kernel puts the event 36 bytes in, where its
// 8-byte alignment cannot hold. What the message does not carry reads zero.
std::optional<proc_event> eventOf(std::string_view datagram) {
    if (datagram.size() < NLMSG_HDRLEN + sizeof(cn_msg)) return std::nullopt;
    nlmsghdr header;
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len > datagram.size() || header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
    cn_msg message;
    std::memcpy(&message, datagram.data() + NLMSG_HDRLEN, sizeof message);
    if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) return std::nullopt;
    const size_t offset = NLMSG_HDRLEN + sizeof(cn_msg);
    if (message.len < offsetof(proc_event, event_data) || datagram.size() < offset + message.len) return std::nullopt;
    proc_event event{};
    std::memcpy(&event, datagram.data() + offset, std::min<size_t>(message.len, sizeof event));
    return event;
}

}  // namespace

namespace proc {

void addChangedProcesses(std::string_view datagram, std::vector<pid_t>& out) {
    const std::optional<proc_event> event = eventOf(datagram);
    if (!event) return;
    const auto& d = event->event_data;
    switch (event->what) {
        case proc_event::PROC_EVENT_FORK:
            if (d.fork.child_pid == d.fork.child_tgid) out.push_back(d.fork.child_tgid);
            break;
        case proc_event::PROC_EVENT_EXEC: out.push_back(d.exec.process_tgid); break;
        // A process's name and ids are its main thread's: what another
        // thread does to its own (a worker naming itself) changes nothing
        // we read. The session belongs to the whole process.
        case proc_event::PROC_EVENT_UID:
        case proc_event::PROC_EVENT_GID:
            if (d.id.process_pid == d.id.process_tgid) out.push_back(d.id.process_tgid);
            break;
        case proc_event::PROC_EVENT_SID: out.push_back(d.sid.process_tgid); break;
        case proc_event::PROC_EVENT_COMM:
            if (d.comm.process_pid == d.comm.process_tgid) out.push_back(d.comm.process_tgid);
            break;
        case proc_event::PROC_EVENT_COREDUMP: out.push_back(d.coredump.process_tgid); break;
        case proc_event::PROC_EVENT_EXIT:
            if (d.exit.process_pid == d.exit.process_tgid) out.push_back(d.exit.process_tgid);
            break;
        default: break;
    }
}

}  // namespace proc

std::unique_ptr<ProcessEvents> ProcessEvents::open() {
    if (!inInitialPidNamespace()) return nullptr;
    int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0) return nullptr;
    std::unique_ptr<ProcessEvents> events(new ProcessEvents(fd));
    // Room for a second of a busy machine's events; the forced size needs
    // CAP_NET_ADMIN, which the events need anyway.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    // The netlink header, the connector's header, the operation.
    alignas(nlmsghdr) char request[NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(uint32_t)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = sizeof request;
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<uint32_t>(::getpid());
    auto* message = reinterpret_cast<cn_msg*>(request + NLMSG_HDRLEN);
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(uint32_t);
    const uint32_t operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(request + NLMSG_HDRLEN + sizeof(cn_msg), &operation, sizeof operation);
    if (::send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return nullptr;
    // The kernel answers the request with an empty event carrying its
    // error; no answer, or an error, and there will be no events.
    pollfd waiting{fd, POLLIN, 0};
    char buffer[4096];
    for (int tries = 0; tries < 4096; ++tries) {
        if (::poll(&waiting, 1, 200) <= 0) return nullptr;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return nullptr;
        }
        const std::optional<proc_event> event = eventOf(std::string_view(buffer, static_cast<size_t>(n)));
        if (event && event->what == proc_event::PROC_EVENT_NONE) {
            if (event->event_data.ack.err != 0) return nullptr;
            return events;
        }
    }
    return nullptr;
}

ProcessEvents::~ProcessEvents() {
    if (fd_ >= 0) ::close(fd_);
}

ProcessEvents::Drained ProcessEvents::drain() {
    Drained out;
    // Many datagrams a call: a busy machine's events cost a few calls a tick.
    constexpr unsigned kBatch = 64;
    constexpr size_t kDatagramBytes = 256;  // an event is under 100 bytes
    char storage[kBatch][kDatagramBytes];
    iovec vectors[kBatch];
    mmsghdr messages[kBatch];
    for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = iovec{storage[i], kDatagramBytes};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                out.lost = true;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) out.lost = true;
            return out;
        }
        if (n == 0) return out;
        for (int i = 0; i < n; ++i) {
            // A datagram cut short is one we cannot read: as if lost.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) out.lost = true;
            proc::addChangedProcesses(std::string_view(storage[i], messages[i].msg_len),
                                      out.changed);
        }
        if (static_cast<unsigned>(n) < kBatch) return out;
    }
}

}  // namespace hushwall
