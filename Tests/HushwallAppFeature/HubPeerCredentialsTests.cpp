// Who may connect to the hub: the owner of the peer's socket, found by the
// kernel's socket diagnostics or /proc/net, must be the account we run as.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Hub/HubPeerCredentials.hpp"
#include "HushwallAppFeature/Hub/HubPeerProgram.hpp"
#include "HushwallAppFeature/Hub/HubServer.hpp"
#include "Support/OtherAccountChild.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using hub::OwnerLookup;
using test::HubRawClient;
using test::OtherAccountChild;

// The tests here present this one origin to the hub, and it is the paired one, so a refused client
// was turned away because of its socket's owner and not its origin.
constexpr const char* kExtensionOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// ---- the lookup on plain sockets ----

// How a client reaches a listener.
struct Route {
    // Printed in notes and traces; it takes no part in making the sockets.
    const char* name;
    int listenFamily;
    const char* listenAddress;
    // Kept apart from the listener's family because the two differ on the mixed routes, where the
    // lookup must match an IPv4 address with its IPv4-mapped IPv6 form.
    int clientFamily;
    const char* connectAddress;
};

// Later tests pick routes by position: index 0 must stay plain IPv4 and index 1 must stay ::1. Add
// new routes at the end.
const std::vector<Route> kRoutes = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    // The accepted socket sees IPv4-mapped addresses; the peer's is IPv4.
    {"IPv4 client of an IPv6 listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    // The other way round: the peer's socket is IPv6, ours IPv4.
    {"IPv6 client of an IPv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};

// Both ways are named outright instead of asking chooseOwnerLookup, so /proc/net is tried as well
// on a machine where the socket diagnostics work.
const std::vector<std::pair<const char*, OwnerLookup>> kLookups = {
    {"sock_diag", OwnerLookup::SockDiag},
    {"/proc/net", OwnerLookup::ProcNet},
};

// Builds an address for bind, connect or a direct lookup. The text must be a numeric address of
// the given family, and the port is in host order. The size written is that of the family's own
// struct, not of the larger storage returned.
sockaddr_storage addressOf(int family, const char* text, uint16_t port, socklen_t* size) {
    // Zeroed first, so the IPv6 fields not set below, flow label and scope, are 0.
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &in.sin_addr);
        *size = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, text, &in6.sin6_addr);
        *size = sizeof in6;
    }
    return storage;
}

// Sole owner of a descriptor, with -1 for none. Copying is ruled out because two owners would
// close the same number twice, and by the second close it might belong to another socket.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes what it holds before taking the new descriptor. Called with no argument, it makes a
    // client leave in the middle of a test.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A listening socket on the route's address; -1 when the address is missing here.
int listenOn(const Route& route, uint16_t* port) {
    int fd = ::socket(route.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t size = 0;
    // Port 0 lets the kernel choose a free one, so tests running side by side do not collide.
    auto address = addressOf(route.listenFamily, route.listenAddress, 0, &size);
    // With a backlog, the kernel completes a client's connect before anyone accepts. That is why
    // the tests can connect first and accept afterwards on the same thread.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    // The chosen port is known only after the bind, so it is read back from the socket. On the
    // failure paths above, the caller's port is left as it was.
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    *port = ntohs(route.listenFamily == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return fd;
}

// Returns a connected descriptor that the caller must close, or -1. It needs only a listener with
// room in its backlog, not an accept in progress.
int connectTo(const Route& route, uint16_t port) {
    int fd = ::socket(route.clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t size = 0;
    auto address = addressOf(route.clientFamily, route.connectAddress, port, &size);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits in poll first, so a client that never came fails the test after the timeout instead of
// hanging it in accept. The caller owns the descriptor returned.
int acceptWithin(int listener, int timeoutMs = 3000) {
    pollfd p{listener, POLLIN, 0};
    // Anything but 1 means no connection to take: 0 is the timeout, -1 an error.
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Finds out by really binding and listening. The trial listener closes on return, so each test
// opens its own, on another port.
bool routeAvailable(const Route& route) {
    uint16_t port = 0;
    Fd listener(listenOn(route, &port));
    return listener.get() >= 0;
}

TEST(HubPeerCredentialsTest, OwnPeerIsFoundAndAPeerThatLeftHasNoOwner) {
    for (const auto& route : kRoutes) {
        if (!routeAvailable(route)) {
            std::printf("[ note ] %s: no such address here, not tried\n", route.name);
            continue;
        }
        for (const auto& [lookupName, lookup] : kLookups) {
            SCOPED_TRACE(std::string(route.name) + " by " + lookupName);
            uint16_t port = 0;
            Fd listener(listenOn(route, &port));
            Fd client(connectTo(route, port));
            ASSERT_GE(client.get(), 0);
            Fd accepted(acceptWithin(listener.get()));
            ASSERT_GE(accepted.get(), 0);
            // Both ends belong to this process, so the owner expected is our own effective uid.
            EXPECT_EQ(hub::peerOwner(accepted.get(), lookup), std::optional<uid_t>(::geteuid()));

            // Closed: the peer's socket lingers, held by no process.
            client.reset();
            // Our accepted end is still open, so the kernel may still list the closed end.
            // Whatever uid such an entry carries must not be taken for an owner.
            EXPECT_EQ(hub::peerOwner(accepted.get(), lookup), std::nullopt);
        }
    }
}

TEST(HubPeerCredentialsTest, AnotherAccountsPeerIsFoundAsThatAccount) {
    if (!OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run a client as another uid";
    for (const auto& route : kRoutes) {
        if (!routeAvailable(route)) continue;
        for (const auto& [lookupName, lookup] : kLookups) {
            SCOPED_TRACE(std::string(route.name) + " by " + lookupName);
            uint16_t port = 0;
            Fd listener(listenOn(route, &port));
            // Two pipes set the order. The child connects and writes to the first; the parent
            // accepts and looks up the owner while the child is blocked reading the second;
            // closing that one lets the child go. Each side closes the ends it does not use: if
            // the child kept its copy of the release pipe's write end, its read would never see
            // the end.
            int ready[2];
            int release[2];
            ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
            OtherAccountChild child;
            ASSERT_TRUE(child.start([&] {
                ::close(ready[0]);
                ::close(release[1]);
                int fd = connectTo(route, port);
                // A failed connect is reported too, so the parent fails at once on 'n' instead of
                // waiting out its 5 seconds.
                char byte = fd >= 0 ? 'y' : 'n';
                if (::write(ready[1], &byte, 1) != 1) return 2;
                ::read(release[0], &byte, 1);  // holds the socket until the parent is done
                return fd >= 0 ? 0 : 1;
            }));
            ::close(ready[1]);
            ::close(release[0]);
            char byte = 0;
            pollfd p{ready[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            ASSERT_EQ(byte, 'y');
            Fd accepted(acceptWithin(listener.get()));
            ASSERT_GE(accepted.get(), 0);
            // The lookup has to run before the release: once the child exits, its socket has no
            // holder and the answer would be no owner.
            EXPECT_EQ(hub::peerOwner(accepted.get(), lookup), std::optional<uid_t>(OtherAccountChild::kUid));
            ::close(release[1]);
            EXPECT_EQ(child.wait(), 0);
        }
    }
}

// The hub runs as an ordinary user: an unprivileged lookup sees the owner
// of a peer of another account (here root) too.
TEST(HubPeerCredentialsTest, UnprivilegedLookupFindsAnotherAccountsPeer) {
    // The roles are turned round from the test above: here the child under the other uid accepts
    // and looks up, and the parent is the client.
    if (!OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run a lookup as another uid";
    for (const auto& route : kRoutes) {
        if (!routeAvailable(route)) continue;
        for (const auto& [lookupName, lookup] : kLookups) {
            SCOPED_TRACE(std::string(route.name) + " by " + lookupName);
            uint16_t port = 0;
            Fd listener(listenOn(route, &port));
            ASSERT_GE(listener.get(), 0);
            // The child accepts on the listener it inherited. Close-on-exec does not get in the
            // way, as it acts on exec and not on fork.
            const int listenerFd = listener.get();
            // A plain copy, because C++17 does not let a lambda capture a structured binding.
            const OwnerLookup how = lookup;
            const uid_t parent = ::geteuid();
            // Exit codes: 0 the parent's uid, 1 no connection, 2 no owner, 3 another uid.
            OtherAccountChild child;
            ASSERT_TRUE(child.start([listenerFd, how, parent] {
                int accepted = acceptWithin(listenerFd);
                if (accepted < 0) return 1;
                auto owner = hub::peerOwner(accepted, how);
                // With a parent of uid 0, finding 0 exits with 0, finding nothing with 2, and
                // finding any other uid with 3, so the exit code tells which way the lookup
                // failed.
                return !owner ? 2 : *owner == parent ? 0 : 3;
            }));
            Fd client(connectTo(route, port));
            ASSERT_GE(client.get(), 0);
            // The client stays open until the child has finished, since a peer closed earlier
            // would have no owner to find.
            EXPECT_EQ(child.wait(), 0);
        }
    }
}

TEST(HubPeerCredentialsTest, PairTheKernelDoesNotKnowHasNoOwner) {
    for (const auto& [lookupName, lookup] : kLookups) {
        SCOPED_TRACE(lookupName);
        for (int family : {AF_INET, AF_INET6}) {
            socklen_t size = 0;
            const char* address = family == AF_INET ? "127.0.0.1" : "::1";
            // No socket is opened here: the pair from port 1 to port 2 is made up and handed to
            // the overload that takes both addresses.
            auto local = addressOf(family, address, 1, &size);
            auto remote = addressOf(family, address, 2, &size);
            EXPECT_EQ(hub::peerOwner(local, remote, lookup), std::nullopt);
        }
    }
}

TEST(HubPeerCredentialsTest, SocketDiagnosticsAreChosenWhereTheyFindTheListener) {
    uint16_t port = 0;
    Fd listener(listenOn(kRoutes[0], &port));
    ASSERT_GE(listener.get(), 0);
    EXPECT_EQ(hub::chooseOwnerLookup(listener.get()), OwnerLookup::SockDiag);
    // Not a socket: nothing to ask the diagnostics about.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // A pipe end has no socket address, so the choice must fall back to /proc/net.
    EXPECT_EQ(hub::chooseOwnerLookup(pipeFds[0]), OwnerLookup::ProcNet);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// ---- the program behind a peer ----

// The process holding the peer's end is found, with the program it runs;
// again and again (the last holders are looked at first), by either
// lookup; not as another account's, and not once it has closed.
TEST(HubPeerProgramTest, TheProcessHoldingThePeersSocketIsFound) {
    // The children below are forked without an exec, so they run this same executable and its path
    // is the one expected for them.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Shared by all rounds on purpose: from the second child on, it has already met holders that
    // have since exited, and these must not be mistaken for the new one.
    hub::SocketHolders holders;
    for (int round = 0; round < 3; ++round) {
        for (const auto& [lookupName, lookup] : kLookups) {
            SCOPED_TRACE(std::string(lookupName) + ", round " + std::to_string(round));
            uint16_t port = 0;
            Fd listener(listenOn(kRoutes[0], &port));
            ASSERT_GE(listener.get(), 0);
            int ready[2];
            int release[2];
            ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                ::close(release[1]);
                const int fd = connectTo(kRoutes[0], port);
                char byte = fd >= 0 ? 'y' : 'n';
                // The child leaves by _exit, so it does not run the rest of the test or the
                // parent's destructors. The different codes show up in the status the parent
                // checks.
                if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
                if (::read(release[0], &byte, 1) < 0) ::_exit(3);  // holds the socket until released
                ::_exit(0);
            }
            ::close(ready[1]);
            ::close(release[0]);
            char byte = 0;
            pollfd p{ready[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            ASSERT_EQ(byte, 'y');
            Fd accepted(acceptWithin(listener.get()));
            ASSERT_GE(accepted.get(), 0);
            const auto peer = hub::peerSocket(accepted.get(), lookup);
            ASSERT_TRUE(peer);
            EXPECT_EQ(peer->uid, ::geteuid());
            const auto holder = holders.holderOf(peer->inode, peer->uid);
            ASSERT_TRUE(holder);
            // The child alone opened the connecting socket. The parent holds the accepted end,
            // which is a different socket with its own inode.
            EXPECT_EQ(holder->pid, child);
            EXPECT_EQ(holder->executable, self);
            EXPECT_EQ(holder->name(), std::filesystem::path(self).filename().string());
            // The inode is right and the uid is not: the account is part of the match.
            EXPECT_EQ(holders.holderOf(peer->inode, peer->uid + 1), std::nullopt);
            ::close(release[1]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_EQ(status, 0);
            // Asked after waitpid, when the child is surely gone and its socket closed. The holder
            // found a moment ago must not be given again from memory.
            EXPECT_EQ(holders.holderOf(peer->inode, peer->uid), std::nullopt);
        }
    }
}

// ---- the hub ----

class HubOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 again: the hub listens on a free port, which is read back below once it runs.
        hub_ = std::make_unique<ConnectionHub>(ConnectionHub::Configuration{0, dir_.path(), std::vector<std::string>{kExtensionOrigin}});
        hub_->start();
        ASSERT_TRUE(hub_->running()) << hub_->lastError();
        port_ = static_cast<uint16_t>(hub_->port());
    }
    void TearDown() override { hub_.reset(); }

    size_t peerCount() { return nlohmann::json::parse(hub_->currentStatusJSON())["peers"].size(); }

    // Goes through the whole greeting: upgrade with the paired origin, hello, welcome. The
    // connection stays open in the caller's client, so the peer counts until that client is
    // destroyed.
    bool welcomed(HubRawClient& c, const std::string& program = "chrome") {
        if (!c.open(port_, kExtensionOrigin)) return false;
        c.sendJson({{"kind", "hello"}, {"program", program}});
        return c.readUntilKind("welcome").has_value();
    }

    // Matches a fragment anywhere in a line, so "refused" counts the first refusal's line and the
    // later summary line alike.
    size_t linesWith(const std::string& fragment) const {
        auto lines = log_.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        }));
    }

    // Declared before the hub, so it captures from before the hub starts until after it is gone.
    // The directory likewise outlives the hub that uses it.
    LogCapture log_;
    test::TempDir dir_;
    std::unique_ptr<ConnectionHub> hub_;
    uint16_t port_ = 0;
};

TEST_F(HubOwnerTest, AnotherAccountIsRefusedBeforeAnyWelcomeEveryTime) {
    if (!OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run a client as another uid";
    HubRawClient watcher;
    ASSERT_TRUE(welcomed(watcher));
    // Reads past the messages that follow its own welcome, so anything the watcher receives later
    // comes from the refused attempts.
    ASSERT_TRUE(watcher.readUntilKind("clusters"));

    constexpr int kAttempts = 20;
    const uint16_t port = port_;
    OtherAccountChild child;
    // Exit codes: 0 every attempt ended without an upgrade, 1 no connection,
    // 2 upgraded, 3 welcomed, 4 the hub kept the connection open.
    ASSERT_TRUE(child.start([port] {
        for (int i = 0; i < kAttempts; ++i) {
            HubRawClient c;
            if (!c.connectTcp(port)) return 1;
            // Zero is the handshake without any status. Even an answer such as 403 would fail
            // here: the connection must end before the hub speaks HTTP to the other account.
            if (c.handshake({std::string("Origin: ") + kExtensionOrigin}) != 0) {
                c.sendJson({{"kind", "hello"}, {"program", "intruder"}});
                return c.readUntilKind("welcome", 1000) ? 3 : 2;
            }
            if (!c.waitForEnd()) return 4;
        }
        return 0;
    }));
    EXPECT_EQ(child.wait(), 0);

    const std::string line = "[ConnectionHub] refused a connection from uid " +
                             std::to_string(OtherAccountChild::kUid) + ": only uid " + std::to_string(::geteuid()) +
                             " may connect";
    // One line for the account within the minute; the rest are counted.
    EXPECT_EQ(linesWith(line), 1u);
    EXPECT_EQ(linesWith("refused"), 1u);
    // The one peer is the watcher.
    EXPECT_EQ(peerCount(), 1u);
    // No peer entry was made: nothing was broadcast.
    EXPECT_TRUE(watcher.quietFor(100));

    HubRawClient own;
    EXPECT_TRUE(welcomed(own, "own"));
    // The count is told when the window ends, at the latest when the hub stops.
    hub_->stop();
    // Of 20 attempts the first has its own line, which leaves 19 for this one. The sum holds as
    // long as all the attempts fall within one window of a minute.
    EXPECT_EQ(linesWith("[ConnectionHub] refused " + std::to_string(kAttempts - 1) + " more connections from uid " +
                        std::to_string(OtherAccountChild::kUid) + " in the last minute"),
              1u);
    EXPECT_EQ(linesWith("refused"), 2u);
}

TEST_F(HubOwnerTest, OwnClientsStayWelcomedConnectionAfterConnection) {
    // Each under a name of its own: one program is one connection at a time.
    std::atomic<int> names{0};
    auto connectAndLeave = [this, &names] {
        HubRawClient c;
        return welcomed(c, "chrome-" + std::to_string(names++));
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(connectAndLeave()) << "warm-up " << i;
    int inARow = 0;
    // Failures are counted instead of stopping the loop, so the result shows how many of the 200
    // were turned away.
    for (int i = 0; i < 200; ++i) inARow += connectAndLeave() ? 1 : 0;
    EXPECT_EQ(inARow, 200);

    // And four clients at a time.
    std::atomic<int> together{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 50; ++i) together += connectAndLeave() ? 1 : 0;
        });
    }
    // Joined before the count is read, and before the locals the threads hold by reference go out
    // of scope.
    for (auto& c : clients) c.join();
    EXPECT_EQ(together.load(), 200);
    EXPECT_EQ(linesWith("refused"), 0u);
}

TEST_F(HubOwnerTest, HubListensOnIpv4LoopbackOnly) {
    const Route ipv6 = kRoutes[1];
    // Without ::1 the connect below would fail whatever the hub did, and the test would prove
    // nothing.
    if (!routeAvailable(ipv6)) GTEST_SKIP() << "no ::1 here";
    Fd overIpv6(connectTo(ipv6, port_));
    EXPECT_LT(overIpv6.get(), 0) << "the hub answered on ::1";
    // Shows that the hub is up on this port, so the failure over IPv6 was not just a hub that had
    // stopped.
    HubRawClient overIpv4;
    EXPECT_TRUE(welcomed(overIpv4));
}

TEST(HubServerOwnerTest, ConnectionWhosePeerLeftBeforeTheAcceptIsRefused) {
    LogCapture log;
    // Atomic, as the event may come on the server's thread while the count is read on this one.
    std::atomic<int> accepted{0};
    hub::ServerEvents events;
    events.accepted = [&](uint64_t, const std::string&) { ++accepted; };
    hub::HubServer server(HubOriginPolicy({kExtensionOrigin}), std::move(events));
    auto started = server.start(0);
    ASSERT_TRUE(started.ok) << started.error;

    // Hold the hub thread while the client comes and goes.
    std::promise<void> holding;
    std::promise<void> release;
    // A shared future can be copied, so the posted function keeps its own and does not depend on
    // this variable.
    std::shared_future<void> released = release.get_future().share();
    server.post([&holding, released] {
        holding.set_value();
        released.wait();
    });
    // Goes on only when the posted function is running, so the server cannot take the client
    // before it has left.
    holding.get_future().wait();
    {
        HubRawClient c;
        ASSERT_TRUE(c.connectTcp(started.port));
        // A complete upgrade with an allowed origin, so neither the request nor the origin gives a
        // reason to refuse. The client closes at the end of this block, while the hub thread is
        // still held.
        ASSERT_TRUE(c.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Origin: " + std::string(kExtensionOrigin) + "\r\n\r\n"));
    }
    release.set_value();

    bool logged = false;
    for (int i = 0; i < 300 && !logged; ++i) {
        // Looked for in two pieces because the client's port, which stands between them, is not
        // known here. The loop gives the line up to 300 waits of 10 ms, about 3 seconds.
        logged = log.contains("[ConnectionHub] refused a connection from 127.0.0.1 port ") &&
                 log.contains(": its owner is unknown");
        if (!logged) usleep(10 * 1000);
    }
    EXPECT_TRUE(logged);
    server.shutdown();
    EXPECT_EQ(accepted.load(), 0);
}

}  // namespace
}  // namespace hushwall
