// What finding the owner of a connecting peer's socket costs the hub, per
// connection, on loopback.
//   AcceptClose: connect, accept, close both ends; the floor.
//   AcceptLookupClose: the same with the owner lookup the hub makes between
//   accept and the upgrade, by sock_diag (the hub's choice where netlink
//   answers) and by /proc/net (its fallback).
//   Lookup: the lookup alone, on one open connection.
//   HubUpgrade: a whole connection to the hub (connect, upgrade to 101,
//   close), lookup included, for scale.
//   Holder_Recent / Holder_Scan: the program behind a refused upgrade, the
//   process holding the peer's socket (here a child): found among the last
//   holders, and by looking through every process of the account.
// background: connections held open meanwhile (the /proc/net files list
// every one of them; sock_diag asks for one).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "../Tests/HushwallAppFeature/HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"
#include "HushwallAppFeature/Hub/HubPeerCredentials.hpp"
#include "HushwallAppFeature/Hub/HubPeerProgram.hpp"

namespace {

using hushwall::hub::OwnerLookup;

class Loopback {
public:
    Loopback() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
              ::listen(listener_, 1024) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        address_ = address;
    }
    ~Loopback() {
        for (auto [a, b] : held_) {
            ::close(a);
            ::close(b);
        }
        if (listener_ >= 0) ::close(listener_);
    }

    bool ok() const { return ok_; }

    // A connected pair: the client end, the accepted end.
    std::pair<int, int> pair() {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Reset on close: no TIME_WAIT entries pile up over the run.
        linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            ::close(client);
            return {-1, -1};
        }
        int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return {client, accepted};
    }

    bool hold(int count) {
        for (int i = 0; i < count; ++i) {
            auto p = pair();
            if (p.first < 0 || p.second < 0) return false;
            held_.push_back(p);
        }
        return true;
    }

private:
    int listener_ = -1;
    bool ok_ = false;
    sockaddr_in address_{};
    std::vector<std::pair<int, int>> held_;
};

// lookup: 0 none, 1 sock_diag, 2 /proc/net
void connection(benchmark::State& state, int lookup) {
    Loopback loopback;
    if (!loopback.ok() || !loopback.hold(static_cast<int>(state.range(0)))) {
        state.SkipWithError("loopback sockets");
        return;
    }
    const uid_t self = ::geteuid();
    for (auto _ : state) {
        auto [client, accepted] = loopback.pair();
        if (client < 0 || accepted < 0) {
            state.SkipWithError("connect or accept failed");
            break;
        }
        if (lookup != 0) {
            auto owner = hushwall::hub::peerOwner(accepted, lookup == 1 ? OwnerLookup::SockDiag : OwnerLookup::ProcNet);
            if (owner != self) {
                state.SkipWithError("owner not found");
                break;
            }
        }
        ::close(client);
        ::close(accepted);
    }
}

void AcceptClose(benchmark::State& state) { connection(state, 0); }
void AcceptLookupClose_SockDiag(benchmark::State& state) { connection(state, 1); }
void AcceptLookupClose_ProcNet(benchmark::State& state) { connection(state, 2); }

BENCHMARK(AcceptClose)->ArgName("background")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(AcceptLookupClose_SockDiag)->ArgName("background")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(AcceptLookupClose_ProcNet)->ArgName("background")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The lookup alone, on one open connection.
void Lookup(benchmark::State& state, OwnerLookup how) {
    Loopback loopback;
    auto [client, accepted] = loopback.pair();
    if (client < 0 || accepted < 0 || !loopback.hold(static_cast<int>(state.range(0)))) {
        state.SkipWithError("loopback sockets");
        return;
    }
    const uid_t self = ::geteuid();
    for (auto _ : state) {
        if (hushwall::hub::peerOwner(accepted, how) != self) {
            state.SkipWithError("owner not found");
            break;
        }
    }
    ::close(client);
    ::close(accepted);
}

void Lookup_SockDiag(benchmark::State& state) { Lookup(state, OwnerLookup::SockDiag); }
void Lookup_ProcNet(benchmark::State& state) { Lookup(state, OwnerLookup::ProcNet); }

BENCHMARK(Lookup_SockDiag)->ArgName("background")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Lookup_ProcNet)->ArgName("background")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A child process holding the client end of a connection; the accepted end here.
void holder(benchmark::State& state, bool recent) {
    Loopback loopback;
    auto [client, accepted] = loopback.pair();
    if (client < 0 || accepted < 0) {
        state.SkipWithError("loopback sockets");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(accepted);
        ::pause();  // holds the client end
        ::_exit(0);
    }
    ::close(client);
    const auto peer = hushwall::hub::peerSocket(accepted, OwnerLookup::SockDiag);
    hushwall::hub::SocketHolders kept;
    for (auto _ : state) {
        hushwall::hub::SocketHolders fresh;
        auto found = peer ? (recent ? kept : fresh).holderOf(peer->inode, peer->uid) : std::nullopt;
        if (!found || found->pid != child) {
            state.SkipWithError("holder not found");
            break;
        }
    }
    state.counters["processes"] = static_cast<double>(
        std::distance(std::filesystem::directory_iterator("/proc"), std::filesystem::directory_iterator()));
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(accepted);
}

void Holder_Recent(benchmark::State& state) { holder(state, true); }
void Holder_Scan(benchmark::State& state) { holder(state, false); }

BENCHMARK(Holder_Recent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Holder_Scan)->Unit(benchmark::kMicrosecond)->UseRealTime();

void HubUpgrade(benchmark::State& state) {
    hushwall::ConnectionHub hub({0, std::nullopt, std::vector<std::string>{"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}});
    hub.start();
    if (!hub.running()) {
        state.SkipWithError("hub did not start");
        return;
    }
    const auto port = static_cast<uint16_t>(hub.port());
    for (auto _ : state) {
        hushwall::test::HubRawClient c;
        if (!c.open(port)) {
            state.SkipWithError("upgrade refused");
            break;
        }
        linger abort{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
}

BENCHMARK(HubUpgrade)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
