#pragma once
// HubServer's state on its own thread, HubServer::Impl, shared by the files
// that hold its parts: the task queue, start and shutdown (HubServer.cpp),
// sending (HubServerSending.cpp), requests and upgrades
// (HubServerUpgrades.cpp) and the listening socket (HubServerListener.cpp).
#include "HushwallAppFeature/Hub/HubServer.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "HushwallAppFeature/Hub/HubFrameGuard.hpp"
#include "HushwallAppFeature/Hub/HubPeerCredentials.hpp"
#include "HushwallAppFeature/Hub/HubPeerProgram.hpp"
#include "Platform/Foundation/Log.hpp"

namespace hushwall::hub {

inline uint16_t remotePort(GSocketAddress* address) {
    return G_IS_INET_SOCKET_ADDRESS(address) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)) : 0;
}

// A connection's remote end, address and port: loopback has many addresses,
// each with its own ports.
inline std::string remoteEnd(GSocketAddress* address) {
    if (!G_IS_INET_SOCKET_ADDRESS(address)) return std::string();
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
    std::string end = std::string(host ? host : "") + " " + std::to_string(remotePort(address));
    g_free(host);
    return end;
}

// Removes the source from its context and drops our reference to it.
inline void destroySource(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

struct TextFrame;

struct HubServer::Impl {
    HubServer* owner = nullptr;
    std::mutex originsMutex;
    HubOriginPolicy origins;  // under originsMutex
    ServerEvents events;

    std::thread thread;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;

    // Tasks posted from other threads, run in order on the hub thread.
    std::mutex queueMutex;
    std::deque<std::function<void()>> tasks;
    bool wakeScheduled = false;
    bool acceptingTasks = false;

    // Hub thread only.
    SoupServer* server = nullptr;
    GSocket* listener = nullptr;
    GSource* acceptSource = nullptr;
    GSource* pauseSource = nullptr;
    GSource* graceSource = nullptr;
    GSource* flushSource = nullptr;
    // Messages for links, to be given out by flushDeferred().
    std::vector<std::pair<uint64_t, std::shared_ptr<const TextFrame>>> deferred;
    GSource* sweepSource = nullptr;
    // Refused accounts (nullopt: owner unknown): the window's start and the
    // refusals not yet logged.
    struct Refusals {
        gint64 sinceMs = 0;
        uint64_t unlogged = 0;
    };
    std::map<std::optional<uid_t>, Refusals> refusals;
    std::vector<GSocket*> sockets;  // accepted sockets, pruned when closed
    // The output tally of each socket above, by the peer's address and port
    // (one open connection each); the upgraded connection finds it there.
    struct Accepted {
        GSocket* socket = nullptr;
        std::shared_ptr<OutputTally> tally;
        gint64 atMs = 0;  // monotonic
        bool upgraded = false;
        unsigned long peerInode = 0;  // the peer's socket, for the program behind it
    };
    std::map<std::string, Accepted> accepted;
    struct Link {
        SoupWebsocketConnection* ws = nullptr;
        gulong messageHandler = 0;
        gulong closedHandler = 0;
        GSocket* socket = nullptr;  // own reference; null when unknown
        std::shared_ptr<OutputTally> tally;
        uint64_t handed = 0;   // frame bytes given to libsoup
        uint64_t baseline = 0;  // tally->written when the link began
        GSource* drain = nullptr;  // while the socket has not taken all held bytes
        bool releasing = false;    // in the flush under way
    };
    std::map<uint64_t, Link> links;
    bool tearingDown = false;
    bool forcedDrop = false;
    // Who may connect: the account we run as, told by the peer socket's owner.
    const uid_t account = geteuid();
    OwnerLookup ownerLookup = OwnerLookup::SockDiag;
    SocketHolders holders;
    gint64 scanWindowStartUs = 0;  // monotonic
    gint64 scanSpentUs = 0;        // looking through processes in that second

    Impl(HubOriginPolicy o, ServerEvents e) : origins(std::move(o)), events(std::move(e)) {}

    // ---- task queue ----

    static gboolean runTasks(gpointer data);
    void post(std::function<void()> task, bool force = false);

    // ---- sending ----

    static uint64_t unsent(const Link& link);
    void sendNow(const std::vector<uint64_t>& keys, const std::string& text);
    static gboolean onFlush(gpointer data);
    void flushDeferred();
    void releaseHeld(uint64_t key, Link& link);
    static gboolean onDrain(GSocket*, GIOCondition, gpointer data);
    void overflow(uint64_t key);
    void dropNow(uint64_t key, uint16_t code, const char* reason = nullptr);
    static gboolean dropAfterOverflow(gpointer data);
    static void freeLinkDataPlain(gpointer data);
    void closeNow(uint64_t key, uint16_t code, const char* reason = nullptr);
    void tooLargeSoon(std::weak_ptr<OutputTally> tally);
    void closeTooLarge(const std::shared_ptr<OutputTally>& tally);

    // ---- requests and upgrades ----

    static void collectOrigin(const char* name, const char* value, gpointer data);
    static void refuse(SoupServerMessage* msg, guint status);
    static void onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data);
    std::optional<OriginRequests::Asker> askerOf(SoupServerMessage* msg);
    static void onMessage(SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data);
    static void onClosed(SoupWebsocketConnection*, gpointer data);
    static void freeLinkData(gpointer data, GClosure*);
    void dropLink(uint64_t key);
    void endLink(uint64_t key, Link& link);
    static void onWebSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws,
                            gpointer data);

    // ---- the listening socket ----

    void pruneSockets();
    bool ownerMayConnect(GSocket* client, unsigned long& peerInode);
    static std::string accountText(const std::optional<uid_t>& owner);
    static void logCount(const std::pair<const std::optional<uid_t>, Refusals>& entry);
    void logRefusals(bool all);
    void closeStalledUpgrades();
    static gboolean onSweep(gpointer data);
    void sweepSoon();
    void acceptOne(GSocket* client);
    static gboolean resumeAccepting(gpointer data);
    void forgetAcceptSource();
    void stopWatchingListener();
    void pauseAccepting();
    void listenerFailed(const std::string& text);
    static gboolean onListenerReady(GSocket*, GIOCondition condition, gpointer data);
    void watchListener();
    StartResult setup(uint16_t port);

    // ---- shutting down ----

    static gboolean onGraceOver(gpointer data);
    void startGrace(guint ms);
    void teardown();
    void release();
    void threadMain(uint16_t port, std::promise<StartResult>* started);
};

}  // namespace hushwall::hub
