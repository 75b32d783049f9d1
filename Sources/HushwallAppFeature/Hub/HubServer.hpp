#pragma once
// The hub's network side: a thread with its own GMainContext (the hub's
// serial queue) running a libsoup WebSocket server on a listening socket of
// our own bound to 127.0.0.1. Connections are known to the rest of the hub
// only by a key; libsoup objects are touched on the hub thread alone.
// A connection is taken only from a program of the account the process runs
// as (the owner of the peer's socket, HubPeerCredentials); any other is
// closed at accept, logged once a minute per account with a count.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HushwallAppFeature/Hub/HubOriginPolicy.hpp"
#include "HushwallAppFeature/Hub/HubOriginRequests.hpp"

namespace hushwall::hub {

// Largest WebSocket message a peer may send, whole or in fragments
// (application lists carry icon data URLs).
inline constexpr uint64_t kMaxMessageBytes = 8 * 1024 * 1024;

// Most bytes handed to one connection and not yet taken by its socket. A
// send that would pass it closes that connection with code 1008 instead (a
// peer that stops reading must not grow the hub without end); the socket is
// shut down if the closing handshake has not ended within
// kOverflowGraceMs.
inline constexpr uint64_t kMaxQueuedBytes = 4 * 1024 * 1024;
inline constexpr unsigned kOverflowGraceMs = 2000;

// A connection whose WebSocket upgrade has not finished this long after it
// was accepted is closed.
inline constexpr unsigned kUpgradeTimeoutMs = 5000;
// Refusals of one other account: the first is logged at once, the rest of
// the window as one line with their count.
inline constexpr unsigned kRefusalLogWindowMs = 60000;
// Finding the program behind a refused upgrade among all processes takes
// milliseconds: at most this much of every second of the hub thread goes to
// it. A refused upgrade past it is not noted (its program asks again),
// unless one of the last programs found holds its socket.
inline constexpr unsigned kProgramScanMsPerSecond = 200;

// Reported on the hub thread.
struct ServerEvents {
    std::function<void(uint16_t port)> ready;    // listening, before any other event
    std::function<void(uint64_t key, const std::string& origin)> accepted;  // upgrade done, connection open
    // An upgrade refused for its origin, a browser-extension origin alone,
    // and the program that asked (the process holding the peer's socket).
    std::function<void(const std::string& origin, const OriginRequests::Asker& asker)> originRefused;
    // Once a second on the hub thread while listening.
    std::function<void()> sweep;
    std::function<void(uint64_t key, std::string_view bytes)> message;
    std::function<void(uint64_t key)> closed;  // closed, failed or dropped
    std::function<void(const std::string& error)> listenerFailed;  // before the server shuts itself down
};

class HubServer {
public:
    struct StartResult {
        bool ok = false;
        std::string error;
        uint16_t port = 0;  // the bound port
    };

    HubServer(HubOriginPolicy origins, ServerEvents events);
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    // Starts the thread and listens on 127.0.0.1:port (0: any free port).
    // Returns once listening or failed; a failed start leaves no thread.
    StartResult start(uint16_t port);

    // Closes every connection (close code 1001, then the socket after a short
    // grace), the listener, and ends the thread. Blocks until done. Not on
    // the hub thread.
    void shutdown();

    // Sends one text message to each key that is still open, in order. On the
    // hub thread it is queued at once; from another thread it is posted. A
    // connection whose unsent bytes would pass kMaxQueuedBytes is closed
    // (1008) instead.
    void send(std::vector<uint64_t> keys, std::string text);
    // Runs a task on the hub thread, after those posted before it; dropped
    // when the server is not running.
    void post(std::function<void()> task);
    // Starts the closing handshake of one connection.
    void close(uint64_t key, uint16_t code);
    // The same, and the socket is ended if the handshake has not finished
    // within kOverflowGraceMs (a peer that was told to go).
    void drop(uint64_t key, uint16_t code);
    // The origins upgrades are taken from, from now on; any thread.
    void setOrigins(HubOriginPolicy origins);

    // The server whose hub thread this is, or nullptr on any other thread.
    static HubServer* current();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace hushwall::hub
