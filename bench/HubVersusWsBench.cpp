// The hub against a reference broadcast hub (the npm package "ws" on
// Node.js, bench/ws-hub/hub.js) on the same machine, in the same run: one
// sender and 20 receivers on loopback, every message reaching all 21 peers
// (the sender too, as both hubs do). Each hub runs in a process of its own;
// the receivers get the same message from both: the sender sends the hub a
// "group-sync", and it answers every peer with the "cluster-updated" it
// makes; the reference hub is sent that very "cluster-updated" text and
// relays it. Each iteration runs one round on each hub, in turn.
//   Blast: 100 messages sent back to back until every receiver has them all.
//   MultiProcess: the same with the receivers in 4 processes of 5.
//   OneInFlight: one message at a time until every receiver has it.
//   Paced: 300 messages a second for two seconds; the hub's CPU time per
//   delivered message.
// Counters: hubUs and wsUs (wall time of a round), hubCpuNsPerMsg and
// wsCpuNsPerMsg (the hub process's CPU time per delivered message), and
// speed (ws time / hub time: above 1 the hub is faster) and cpuRatio (hub
// CPU / ws CPU: below 1 the hub uses less). Skipped when Node.js or "ws" is
// missing: install it with bench/ws-hub/install.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Tests/HushwallAppFeature/HubRawClient.hpp"
#include "HushwallAppFeature/Hub/ConnectionHub.hpp"

extern char** environ;

namespace {

using hushwall::ConnectionHub;
using hushwall::test::HubRawClient;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kReceivers = 20;
constexpr int kPeers = kReceivers + 1;  // peers[0] sends, and receives too
constexpr int kReceiverProcesses = 4;
constexpr const char* kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kHubVariable = "HUSHWALL_BENCH_HUB";

// ---- the hub's own process ----

// In a copy of this program started with kHubVariable set: runs the hub
// as the application does (saving, the application in the cluster), writes
// its port on stdout and ends when stdin closes.
bool serveHubIfAsked() {
    const char* dir = ::getenv(kHubVariable);
    if (dir == nullptr) return false;
    {
        ConnectionHub hub(ConnectionHub::Configuration{0, std::filesystem::path(dir), std::vector<std::string>{kOrigin}});
        hub.start();
        if (!hub.running()) ::_exit(1);
        hub.announceFromBridge(R"({"groups":[{"id":"app","name":"Focus","type":"site"}]})");
        std::string port = std::to_string(hub.port()) + "\n";
        if (::write(1, port.data(), port.size()) != static_cast<ssize_t>(port.size())) ::_exit(1);
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        hub.stop();
    }
    ::_exit(0);
}
const bool servedAsHub = serveHubIfAsked();

std::filesystem::path benchDirectory() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

double processCpuSeconds(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) return 0;
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A hub in a child process, told to end by closing its stdin.
class HubProcess {
public:
    // ours: this program as the hub; else node with the reference hub.
    explicit HubProcess(bool ours) {
        (void)servedAsHub;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<std::string> args;
        std::string program;
        if (ours) {
            std::string pattern = (std::filesystem::temp_directory_path() / "hushwall-hubbench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) return;
            dir_ = pattern;
            env.push_back(std::string(kHubVariable) + "=" + dir_.string());
            program = "/proc/self/exe";
            args = {"hub"};
        } else {
            const auto hubScript = benchDirectory() / "ws-hub" / "hub.js";
            const auto modules = benchDirectory() / "ws-hub" / "node_modules";
            if (!std::filesystem::exists(hubScript) || !std::filesystem::exists(modules / "ws")) return;
            env.push_back("NODE_PATH=" + modules.string());
            program = "/usr/bin/node";
            args = {"node", hubScript.string()};
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (spawned != 0) {
            pid_ = 0;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~HubProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    bool ok() const { return pid_ > 0 && port_ != 0; }
    uint16_t port() const { return port_; }
    double cpuSeconds() const { return processCpuSeconds(pid_); }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    uint16_t port_ = 0;
    std::filesystem::path dir_;
};

// ---- peers ----

// Counts the text frames a peer receives, reading without blocking.
class Counter {
public:
    explicit Counter(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    long count() const { return count_; }
    // Reads what is there; false at the end of the stream.
    bool pump() {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            break;
        }
        size_t at = 0;
        for (;;) {
            if (buffer_.size() - at < 2) break;
            auto b = reinterpret_cast<const uint8_t*>(buffer_.data() + at);
            uint64_t length = b[1] & 0x7F;
            size_t head = 2;
            if (length == 126) {
                if (buffer_.size() - at < 4) break;
                length = (uint64_t(b[2]) << 8) | b[3];
                head = 4;
            } else if (length == 127) {
                if (buffer_.size() - at < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
                head = 10;
            }
            if (buffer_.size() - at < head + length) break;
            if ((b[0] & 0x0F) == 0x1) ++count_;
            at += head + length;
        }
        buffer_.erase(0, at);
        return true;
    }

private:
    int fd_;
    long count_ = 0;
    std::string buffer_;
};

// Reads the counters until each has reached `target`; false on a stall.
bool awaitAll(std::vector<Counter>& counters, long target) {
    std::vector<pollfd> fds;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        fds.clear();
        for (auto& c : counters) {
            if (c.count() < target) fds.push_back({c.fd(), POLLIN, 0});
        }
        if (fds.empty()) return true;
        if (Clock::now() > deadline) return false;
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return false;
        for (auto& c : counters) {
            if (c.count() < target && !c.pump()) return false;
        }
    }
}

// Opens a peer and, on our hub, says hello, announces the group and links
// it with the application's.
std::unique_ptr<HubRawClient> openPeer(uint16_t port, bool ours, int index) {
    auto c = std::make_unique<HubRawClient>();
    if (!c->open(port, kOrigin)) return nullptr;
    if (!ours) return c;
    const std::string program = "peer" + std::to_string(index);
    c->sendJson({{"kind", "hello"}, {"program", program}});
    c->sendJson({{"kind", "groups-announce"}, {"groups", {{{"id", program}, {"name", "Focus"}, {"type", "site"}}}}});
    c->sendJson({{"kind", "connect-group"}, {"toProgram", ConnectionHub::kApplicationProgram}, {"groupName", "Focus"},
                 {"groupType", "site"}});
    c->sendJson({{"kind", "ping"}});
    if (!c->readUntilKind("pong")) return nullptr;
    return c;
}

// Drops what has arrived until the peer stays quiet for a moment.
void drain(HubRawClient& c) {
    while (c.readFrame(100)) {
    }
}

json syncMessage(long sequence) {
    json sync = {{"kind", "group-sync"}, {"groupName", "Focus"}, {"ts", sequence}};
    sync["scalars"] = {{"allowedMinutes", sequence % 600}, {"mode", "timer"}};
    sync["sites"] = {"example.com", "video.example"};
    sync["usageDeltaMs"] = 1000;
    return sync;
}

// One hub with its sender and, unless they live in other processes, its
// receivers.
struct Setup {
    bool ours;
    HubProcess hub;
    std::vector<std::unique_ptr<HubRawClient>> peers;  // [0] sends
    std::vector<Counter> counters;  // of the peers here
    std::string relayed;             // what the sender sends the reference hub
    long sequence = 1000;
    long delivered = 0;  // per counter, so far
    bool ok = false;

    Setup(bool ours, int peersHere, const std::string& relayedText) : ours(ours), hub(ours), relayed(relayedText) {
        if (!hub.ok()) return;
        for (int i = 0; i < peersHere; ++i) {
            auto p = openPeer(hub.port(), ours, i);
            if (!p) return;
            peers.push_back(std::move(p));
        }
        ok = true;
    }

    // After every peer (here and elsewhere) is linked.
    void ready() {
        for (auto& p : peers) drain(*p);
        for (auto& p : peers) counters.emplace_back(p->fd());
    }

    bool send() {
        if (ours) return peers[0]->sendJson(syncMessage(++sequence));
        return peers[0]->sendText(relayed);
    }
};

// The "cluster-updated" text our hub sends its 21 peers for one sync.
std::optional<std::string> clusterUpdatedText() {
    Setup probe(true, kPeers, "");
    if (!probe.ok) return std::nullopt;
    for (auto& p : probe.peers) drain(*p);
    probe.send();
    auto f = probe.peers[1]->readFrame(5000);
    if (!f) return std::nullopt;
    return f->payload;
}

struct Round {
    double seconds = 0;
    double hubCpu = 0;
    long delivered = 0;
};

// Sends `count` messages, `inFlight` at most before all receivers have them.
bool runRound(Setup& s, int count, int inFlight, Round& round,
              const std::function<bool(long)>& awaitOthers = nullptr) {
    const double cpu0 = s.hub.cpuSeconds();
    const auto t0 = Clock::now();
    for (int sent = 0; sent < count;) {
        const int batch = std::min(inFlight, count - sent);
        for (int i = 0; i < batch; ++i) {
            if (!s.send()) return false;
        }
        sent += batch;
        s.delivered += batch;
        if (!awaitAll(s.counters, s.delivered)) return false;
        if (awaitOthers && !awaitOthers(s.delivered)) return false;
    }
    round.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    round.hubCpu += s.hub.cpuSeconds() - cpu0;
    round.delivered += long(count) * kPeers;
    return true;
}

void report(benchmark::State& state, const Round& hub, const Round& ws, int roundsPerSide) {
    const double n = double(std::max(1, roundsPerSide));
    state.counters["hubUs"] = hub.seconds * 1e6 / n;
    state.counters["wsUs"] = ws.seconds * 1e6 / n;
    state.counters["speed"] = hub.seconds > 0 ? ws.seconds / hub.seconds : 0;
    const double hubPerMsg = hub.delivered ? hub.hubCpu * 1e9 / double(hub.delivered) : 0;
    const double wsPerMsg = ws.delivered ? ws.hubCpu * 1e9 / double(ws.delivered) : 0;
    state.counters["hubCpuNsPerMsg"] = hubPerMsg;
    state.counters["wsCpuNsPerMsg"] = wsPerMsg;
    state.counters["cpuRatio"] = wsPerMsg > 0 ? hubPerMsg / wsPerMsg : 0;
}

// Both hubs set up with all peers here; false (and skipped) when one is missing.
bool makeBoth(benchmark::State& state, std::unique_ptr<Setup>& hub, std::unique_ptr<Setup>& ws, int peersHere) {
    auto relayed = clusterUpdatedText();
    if (!relayed) {
        state.SkipWithError("the hub did not answer a sync");
        return false;
    }
    hub = std::make_unique<Setup>(true, peersHere, *relayed);
    ws = std::make_unique<Setup>(false, peersHere, *relayed);
    if (!hub->ok) {
        state.SkipWithError("the hub could not be set up");
        return false;
    }
    if (!ws->ok) {
        state.SkipWithError("no reference hub: install Node.js and run bench/ws-hub/install.sh");
        return false;
    }
    return true;
}

void inTurn(benchmark::State& state, int count, int inFlight) {
    std::unique_ptr<Setup> hub, ws;
    if (!makeBoth(state, hub, ws, kPeers)) return;
    hub->ready();
    ws->ready();
    Round warm;
    if (!runRound(*hub, count, inFlight, warm) || !runRound(*ws, count, inFlight, warm)) {
        state.SkipWithError("a message did not arrive");
        return;
    }
    Round hubRounds, wsRounds;
    int rounds = 0;
    for (auto _ : state) {
        const bool hubFirst = rounds % 2 == 0;
        Setup& first = hubFirst ? *hub : *ws;
        Setup& second = hubFirst ? *ws : *hub;
        Round& firstRound = hubFirst ? hubRounds : wsRounds;
        Round& secondRound = hubFirst ? wsRounds : hubRounds;
        if (!runRound(first, count, inFlight, firstRound) || !runRound(second, count, inFlight, secondRound)) {
            state.SkipWithError("a message did not arrive");
            return;
        }
        ++rounds;
    }
    report(state, hubRounds, wsRounds, rounds);
}

void Blast(benchmark::State& state) { inTurn(state, 100, 100); }
BENCHMARK(Blast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void OneInFlight(benchmark::State& state) { inTurn(state, 50, 1); }
BENCHMARK(OneInFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// Receivers in processes of their own: each opens its peers, says so on
// `ready`, waits for a byte back, drains its peers and says so again, then
// writes a byte on `done` each time every peer of it has `perRound` more
// messages.
pid_t receiverProcess(uint16_t port, bool ours, int firstIndex, int peers, int perRound, int ready, int done) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<std::unique_ptr<HubRawClient>> mine;
    for (int i = 0; i < peers; ++i) {
        auto p = openPeer(port, ours, firstIndex + i);
        if (!p) ::_exit(1);
        mine.push_back(std::move(p));
    }
    char go = 'r';
    if (::write(ready, &go, 1) != 1) ::_exit(1);
    // Everything before the parent's byte on `ready` back is set-up traffic.
    if (::read(ready, &go, 1) != 1) ::_exit(1);
    for (auto& p : mine) drain(*p);
    std::vector<Counter> counters;
    for (auto& p : mine) counters.emplace_back(p->fd());
    // Drained: what comes from now on is counted.
    if (::write(ready, &go, 1) != 1) ::_exit(1);
    for (long target = perRound;; target += perRound) {
        if (!awaitAll(counters, target)) ::_exit(1);
        if (::write(done, &go, 1) != 1) ::_exit(0);
    }
}

void MultiProcess(benchmark::State& state) {
    constexpr int kCount = 100;
    std::unique_ptr<Setup> hub, ws;
    if (!makeBoth(state, hub, ws, 1)) return;
    struct Children {
        std::vector<pid_t> pids;
        std::vector<int> ready, done;
        ~Children() {
            for (int fd : ready) ::close(fd);
            for (int fd : done) ::close(fd);
            for (pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } children[2];
    Setup* setups[2] = {hub.get(), ws.get()};
    constexpr int perProcess = kReceivers / kReceiverProcesses;
    for (int h = 0; h < 2; ++h) {
        for (int k = 0; k < kReceiverProcesses; ++k) {
            int ready[2], done[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
                state.SkipWithError("no pipes");
                return;
            }
            pid_t pid = receiverProcess(setups[h]->hub.port(), setups[h]->ours, 1 + k * perProcess, perProcess, kCount,
                                        ready[1], done[1]);
            ::close(ready[1]);
            ::close(done[1]);
            children[h].pids.push_back(pid);
            children[h].ready.push_back(ready[0]);
            children[h].done.push_back(done[0]);
        }
        for (int fd : children[h].ready) {
            char c;
            if (::read(fd, &c, 1) != 1) {
                state.SkipWithError("a receiver process failed");
                return;
            }
        }
    }
    for (int h = 0; h < 2; ++h) {
        for (int fd : children[h].ready) {
            char c = 'g';
            (void)!::write(fd, &c, 1);
        }
        setups[h]->ready();
    }
    for (int h = 0; h < 2; ++h) {
        for (int fd : children[h].ready) {
            char c;
            if (::read(fd, &c, 1) != 1) {
                state.SkipWithError("a receiver process failed");
                return;
            }
        }
    }
    auto others = [&](int h) {
        return [&, h](long) {
            for (int fd : children[h].done) {
                pollfd p{fd, POLLIN, 0};
                char c;
                if (::poll(&p, 1, 20000) <= 0 || ::read(fd, &c, 1) != 1) return false;
            }
            return true;
        };
    };
    Round warm, hubRounds, wsRounds;
    if (!runRound(*hub, kCount, kCount, warm, others(0)) || !runRound(*ws, kCount, kCount, warm, others(1))) {
        state.SkipWithError("a message did not arrive");
        return;
    }
    int rounds = 0;
    for (auto _ : state) {
        const int first = rounds % 2;
        for (int h : {first, 1 - first}) {
            if (!runRound(*setups[h], kCount, kCount, h == 0 ? hubRounds : wsRounds, others(h))) {
                state.SkipWithError("a message did not arrive");
                return;
            }
        }
        ++rounds;
    }
    report(state, hubRounds, wsRounds, rounds);
}
BENCHMARK(MultiProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// 300 messages a second for two seconds per hub and iteration.
void Paced(benchmark::State& state) {
    constexpr int kRate = 300;
    constexpr int kCount = 600;
    std::unique_ptr<Setup> hub, ws;
    if (!makeBoth(state, hub, ws, kPeers)) return;
    hub->ready();
    ws->ready();
    Round hubRounds, wsRounds;
    auto paced = [&](Setup& s, Round& round) {
        const double cpu0 = s.hub.cpuSeconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < kCount; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / kRate));
            if (!s.send()) return false;
            ++s.delivered;
            // Read what arrived so far; the last ones are awaited below.
            for (auto& c : s.counters) c.pump();
        }
        if (!awaitAll(s.counters, s.delivered)) return false;
        round.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        round.hubCpu += s.hub.cpuSeconds() - cpu0;
        round.delivered += long(kCount) * kPeers;
        return true;
    };
    int rounds = 0;
    for (auto _ : state) {
        const bool hubFirst = rounds % 2 == 0;
        if (!paced(hubFirst ? *hub : *ws, hubFirst ? hubRounds : wsRounds) ||
            !paced(hubFirst ? *ws : *hub, hubFirst ? wsRounds : hubRounds)) {
            state.SkipWithError("a message did not arrive");
            return;
        }
        ++rounds;
    }
    report(state, hubRounds, wsRounds, rounds);
}
BENCHMARK(Paced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
