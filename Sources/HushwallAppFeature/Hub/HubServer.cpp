#include "HushwallAppFeature/Hub/HubServer.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <pthread.h>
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

namespace {

std::atomic<uint64_t> nextKey{1};
thread_local HubServer::Impl* currentImpl = nullptr;

constexpr guint kCloseGraceMs = 300;
constexpr guint kDropGraceMs = 300;
constexpr guint kAcceptPauseMs = 100;
constexpr int kAcceptsPerWakeup = 64;
constexpr uint16_t kClosePolicyViolation = 1008;
constexpr uint16_t kCloseTooBig = 1009;
constexpr guint kStatusUpgradeRequired = 426;

uint16_t remotePort(GSocketAddress* address) {
    return G_IS_INET_SOCKET_ADDRESS(address) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)) : 0;
}

// A connection's remote end, address and port: loopback has many addresses,
// each with its own ports.
std::string remoteEnd(GSocketAddress* address) {
    if (!G_IS_INET_SOCKET_ADDRESS(address)) return std::string();
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
    std::string end = std::string(host ? host : "") + " " + std::to_string(remotePort(address));
    g_free(host);
    return end;
}

// A Sec-WebSocket-Version value naming 13, white space aside.
bool isVersion13(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value == "13";
}

// Bytes of a server frame (unmasked) carrying `payload` bytes.
uint64_t frameBytes(size_t payload) { return payload + (payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10); }

// One unmasked, unfragmented text frame (no extension is taken).
struct TextFrame {
    explicit TextFrame(const std::string& payload) {
        const size_t n = payload.size();
        bytes.reserve(frameBytes(n) + 1);
        bytes += char(0x81);  // FIN, text
        if (n < 126) {
            bytes += char(n);
        } else if (n <= 0xFFFF) {
            bytes += char(126);
            for (int shift = 8; shift >= 0; shift -= 8) bytes += char((n >> shift) & 0xFF);
        } else {
            bytes += char(127);
            for (int shift = 56; shift >= 0; shift -= 8) bytes += char((uint64_t(n) >> shift) & 0xFF);
        }
        head = bytes.size();
        bytes += payload;
    }
    // The payload, NUL-terminated.
    const char* text() const { return bytes.c_str() + head; }

    std::string bytes;
    size_t head = 0;
};

// Removes the source from its context and drops our reference to it.
void destroySource(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

}  // namespace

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

    static gboolean runTasks(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(self->queueMutex);
            batch.swap(self->tasks);
            self->wakeScheduled = false;
        }
        for (auto& task : batch) task();
        return G_SOURCE_REMOVE;
    }

    // force: also after the queue stopped taking tasks (the shutdown request).
    void post(std::function<void()> task, bool force = false) {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (context == nullptr || (!acceptingTasks && !force)) return;
        tasks.push_back(std::move(task));
        if (!wakeScheduled) {
            wakeScheduled = true;
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, G_PRIORITY_DEFAULT);
            g_source_set_callback(source, runTasks, this, nullptr);
            g_source_attach(source, context);
            g_source_unref(source);
        }
    }

    // ---- sending ----

    // Bytes handed to libsoup for this link that its socket has not taken yet.
    static uint64_t unsent(const Link& link) {
        if (!link.tally) return 0;
        const uint64_t taken = link.tally->written - link.baseline;
        return link.handed > taken ? link.handed - taken : 0;
    }

    // Messages go out at the end of the dispatch that made them, in order.
    // A message's frame is built once for all its connections and appended
    // to what each holds, so a connection that gets several has them given to
    // its socket in one write and its peer wakes once for them. A connection
    // whose socket is not known gets its messages through libsoup.
    void sendNow(const std::vector<uint64_t>& keys, const std::string& text) {
        const uint64_t bytes = frameBytes(text.size());
        std::shared_ptr<const TextFrame> frame;
        for (uint64_t key : keys) {
            auto it = links.find(key);
            if (it == links.end()) continue;
            Link& link = it->second;
            if (soup_websocket_connection_get_state(link.ws) != SOUP_WEBSOCKET_STATE_OPEN) continue;
            if (unsent(link) + bytes > kMaxQueuedBytes) {
                overflow(key);
                continue;
            }
            if (!frame) {
                // What libsoup would refuse to send as text.
                if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return;
                frame = std::make_shared<const TextFrame>(text);
            }
            link.handed += bytes;
            deferred.emplace_back(key, frame);
        }
        if (!deferred.empty() && flushSource == nullptr) {
            flushSource = g_idle_source_new();
            g_source_set_priority(flushSource, G_PRIORITY_HIGH);
            g_source_set_callback(flushSource, onFlush, this, nullptr);
            g_source_attach(flushSource, context);
        }
    }

    static gboolean onFlush(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_source_unref(self->flushSource);
        self->flushSource = nullptr;
        self->flushDeferred();
        return G_SOURCE_REMOVE;
    }

    // Gives out every deferred message; before any close, so that what was
    // sent first still goes first.
    void flushDeferred() {
        destroySource(flushSource);
        if (deferred.empty()) return;
        auto batch = std::move(deferred);
        deferred.clear();
        std::vector<uint64_t> touched;
        for (const auto& [key, frame] : batch) {
            auto it = links.find(key);
            if (it == links.end()) continue;
            Link& link = it->second;
            if (soup_websocket_connection_get_state(link.ws) != SOUP_WEBSOCKET_STATE_OPEN) continue;
            if (!link.socket || !link.tally) {
                soup_websocket_connection_send_text(link.ws, frame->text());
                continue;
            }
            if (!link.releasing) {
                link.releasing = true;
                touched.push_back(key);
            }
            link.tally->held += frame->bytes;
        }
        for (uint64_t key : touched) {
            auto it = links.find(key);
            if (it == links.end()) continue;
            it->second.releasing = false;
            releaseHeld(key, it->second);
        }
    }

    // Gives the socket what the link holds; what it does not take yet goes
    // when it has room.
    void releaseHeld(uint64_t key, Link& link) {
        GError* error = nullptr;
        if (!hub::sendHeld(*link.tally, link.socket, &error)) g_clear_error(&error);  // the reads see it fail
        if (link.tally->held.empty() || link.drain != nullptr) return;
        link.drain = g_socket_create_source(link.socket, G_IO_OUT, nullptr);
        g_source_set_callback(link.drain, G_SOURCE_FUNC(onDrain), new std::pair<Impl*, uint64_t>(this, key),
                              freeLinkDataPlain);
        g_source_attach(link.drain, context);
    }

    static gboolean onDrain(GSocket*, GIOCondition, gpointer data) {
        auto* target = static_cast<std::pair<Impl*, uint64_t>*>(data);
        auto it = target->first->links.find(target->second);
        if (it == target->first->links.end()) return G_SOURCE_REMOVE;
        Link& link = it->second;
        GError* error = nullptr;
        if (!hub::sendHeld(*link.tally, link.socket, &error)) g_clear_error(&error);
        if (!link.tally->held.empty()) return G_SOURCE_CONTINUE;
        // Returning G_SOURCE_REMOVE ends it; only our reference is left to drop.
        g_source_unref(link.drain);
        link.drain = nullptr;
        return G_SOURCE_REMOVE;
    }

    // A peer that does not read: close it, and end its socket if the closing
    // handshake (which waits behind what is queued) does not finish.
    void overflow(uint64_t key) {
        closeNow(key, kClosePolicyViolation);
        GSource* source = g_timeout_source_new(kOverflowGraceMs);
        g_source_set_callback(source, dropAfterOverflow, new std::pair<Impl*, uint64_t>(this, key), freeLinkDataPlain);
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // A peer told to go: closed, and its socket ended after the same grace.
    void dropNow(uint64_t key, uint16_t code, const char* reason = nullptr) {
        if (links.find(key) == links.end()) return;
        closeNow(key, code, reason);
        GSource* source = g_timeout_source_new(kOverflowGraceMs);
        g_source_set_callback(source, dropAfterOverflow, new std::pair<Impl*, uint64_t>(this, key), freeLinkDataPlain);
        g_source_attach(source, context);
        g_source_unref(source);
    }

    static gboolean dropAfterOverflow(gpointer data) {
        auto* target = static_cast<std::pair<Impl*, uint64_t>*>(data);
        auto it = target->first->links.find(target->second);
        if (it != target->first->links.end() && it->second.socket && !g_socket_is_closed(it->second.socket)) {
            g_socket_shutdown(it->second.socket, TRUE, TRUE, nullptr);
        }
        return G_SOURCE_REMOVE;
    }

    static void freeLinkDataPlain(gpointer data) { delete static_cast<std::pair<Impl*, uint64_t>*>(data); }

    void closeNow(uint64_t key, uint16_t code, const char* reason = nullptr) {
        flushDeferred();
        auto it = links.find(key);
        if (it == links.end()) return;
        if (soup_websocket_connection_get_state(it->second.ws) != SOUP_WEBSOCKET_STATE_OPEN) return;
        soup_websocket_connection_close(it->second.ws, code, reason);
    }

    // A message past kMaxMessageBytes on the connection with this tally
    // (its input is dropped from now on): closed with 1009, after the read
    // that found it.
    void tooLargeSoon(std::weak_ptr<OutputTally> tally) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_HIGH);
        auto* target = new std::pair<Impl*, std::weak_ptr<OutputTally>>(this, std::move(tally));
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<std::pair<Impl*, std::weak_ptr<OutputTally>>*>(data);
                t->first->closeTooLarge(t->second.lock());
                return G_SOURCE_REMOVE;
            },
            target, [](gpointer data) { delete static_cast<std::pair<Impl*, std::weak_ptr<OutputTally>>*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    void closeTooLarge(const std::shared_ptr<OutputTally>& tally) {
        if (!tally) return;
        for (const auto& [key, link] : links) {
            if (link.tally == tally) {
                dropNow(key, kCloseTooBig, "message too big");
                return;
            }
        }
        for (const auto& [end, entry] : accepted) {
            if (entry.tally == tally && !g_socket_is_closed(entry.socket)) g_socket_shutdown(entry.socket, TRUE, TRUE, nullptr);
        }
    }

    // ---- requests and upgrades ----

    static void collectOrigin(const char* name, const char* value, gpointer data) {
        if (g_ascii_strcasecmp(name, "Origin") == 0) static_cast<std::vector<std::string>*>(data)->push_back(value);
    }

    static void refuse(SoupServerMessage* msg, guint status) {
        soup_server_message_set_status(msg, status, nullptr);
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    }

    // Runs before the WebSocket handshake: anything that is not an upgrade
    // from an allowed origin is answered here, which stops the handshake.
    static void onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::vector<std::string> originValues;
        soup_message_headers_foreach(soup_server_message_get_request_headers(msg), collectOrigin, &originValues);
        bool allowed = false;
        {
            std::lock_guard<std::mutex> lock(self->originsMutex);
            allowed = self->origins.allowsHeaders(originValues);
        }
        if (!allowed) {
            refuse(msg, SOUP_STATUS_FORBIDDEN);
            if (originValues.size() == 1 && HubOriginPolicy::isExtensionOrigin(originValues.front()) &&
                self->events.originRefused) {
                if (auto asker = self->askerOf(msg)) self->events.originRefused(originValues.front(), *asker);
            }
            return;
        }
        // A version we do not speak: say which one we do (RFC 6455 4.4).
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        const char* version = soup_message_headers_get_one(headers, "Sec-WebSocket-Version");
        if (version && soup_message_headers_header_contains(headers, "Upgrade", "websocket") && !isVersion13(version)) {
            refuse(msg, kStatusUpgradeRequired);
            soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Sec-WebSocket-Version", "13");
            return;
        }
        GError* error = nullptr;
        if (!soup_websocket_server_check_handshake(msg, nullptr, nullptr, nullptr, &error)) {
            g_clear_error(&error);
            refuse(msg, SOUP_STATUS_BAD_REQUEST);
        }
    }

    // The program behind a request's connection, as far as it can be found
    // (both empty when not); none when it was not looked for, past the time
    // the hub gives such lookups.
    std::optional<OriginRequests::Asker> askerOf(SoupServerMessage* msg) {
        auto a = accepted.find(remoteEnd(soup_server_message_get_remote_address(msg)));
        if (a == accepted.end()) return OriginRequests::Asker{};
        auto program = holders.recentHolderOf(a->second.peerInode, account);
        if (!program) {
            const gint64 now = g_get_monotonic_time();
            if (now - scanWindowStartUs >= G_USEC_PER_SEC) {
                scanWindowStartUs = now;
                scanSpentUs = 0;
            }
            if (scanSpentUs >= gint64(kProgramScanMsPerSecond) * 1000) return std::nullopt;
            program = holders.holderOf(a->second.peerInode, account);
            scanSpentUs += g_get_monotonic_time() - now;
        }
        if (!program || program->executable.empty()) return OriginRequests::Asker{};
        return OriginRequests::Asker{program->executable, program->name()};
    }

    static void onMessage(SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
        auto* link = static_cast<std::pair<Impl*, uint64_t>*>(data);
        gsize size = 0;
        const void* p = g_bytes_get_data(bytes, &size);
        if (link->first->events.message) {
            link->first->events.message(link->second, std::string_view(static_cast<const char*>(p), size));
        }
    }

    static void onClosed(SoupWebsocketConnection*, gpointer data) {
        auto* link = static_cast<std::pair<Impl*, uint64_t>*>(data);
        link->first->dropLink(link->second);
    }

    static void freeLinkData(gpointer data, GClosure*) { delete static_cast<std::pair<Impl*, uint64_t>*>(data); }

    void dropLink(uint64_t key) {
        auto it = links.find(key);
        if (it == links.end()) return;
        Link link = it->second;
        links.erase(it);
        destroySource(link.drain);
        g_signal_handler_disconnect(link.ws, link.messageHandler);
        g_signal_handler_disconnect(link.ws, link.closedHandler);
        if (events.closed) events.closed(key);
        g_object_unref(link.ws);
        if (link.socket) g_object_unref(link.socket);
        if (tearingDown && links.empty()) g_main_loop_quit(loop);
    }

    static void onWebSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->tearingDown) {
            soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            return;
        }
        uint64_t key = nextKey.fetch_add(1);
        soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxMessageBytes);
        soup_websocket_connection_set_keepalive_interval(ws, 0);
        Link link;
        link.ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
        if (auto a = self->accepted.find(remoteEnd(soup_server_message_get_remote_address(msg)));
            a != self->accepted.end()) {
            a->second.upgraded = true;
            link.socket = G_SOCKET(g_object_ref(a->second.socket));
            link.tally = a->second.tally;
            link.baseline = link.tally->written;
        }
        link.messageHandler = g_signal_connect_data(ws, "message", G_CALLBACK(onMessage),
                                                    new std::pair<Impl*, uint64_t>(self, key), freeLinkData,
                                                    GConnectFlags(0));
        link.closedHandler = g_signal_connect_data(ws, "closed", G_CALLBACK(onClosed),
                                                   new std::pair<Impl*, uint64_t>(self, key), freeLinkData,
                                                   GConnectFlags(0));
        self->links[key] = link;
        const char* origin =
            soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
        if (self->events.accepted) self->events.accepted(key, origin ? origin : "");
    }

    // ---- the listening socket ----

    void pruneSockets() {
        std::erase_if(accepted, [](const auto& entry) { return g_socket_is_closed(entry.second.socket); });
        std::erase_if(sockets, [](GSocket* s) {
            if (!g_socket_is_closed(s)) return false;
            g_object_unref(s);
            return true;
        });
    }

    // Another account's program, or one whose owner is not known, is
    // refused before it is read from.
    bool ownerMayConnect(GSocket* client, unsigned long& peerInode) {
        const auto peer = peerSocket(g_socket_get_fd(client), ownerLookup);
        const std::optional<uid_t> owner = peer ? std::optional<uid_t>(peer->uid) : std::nullopt;
        if (owner == account) {
            peerInode = peer->inode;
            return true;
        }
        const gint64 now = g_get_monotonic_time() / 1000;
        auto [entry, first] = refusals.try_emplace(owner, Refusals{now, 0});
        if (!first) {
            ++entry->second.unlogged;
            return false;
        }
        if (owner) {
            Log::line("[ConnectionHub] refused a connection from uid " + std::to_string(*owner) + ": only uid " +
                      std::to_string(account) + " may connect");
        } else {
            std::string from = "an unknown address";
            if (GSocketAddress* remote = g_socket_get_remote_address(client, nullptr)) {
                if (G_IS_INET_SOCKET_ADDRESS(remote)) {
                    gchar* host = g_inet_address_to_string(
                        g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
                    from = std::string(host) + " port " + std::to_string(remotePort(remote));
                    g_free(host);
                }
                g_object_unref(remote);
            }
            Log::line("[ConnectionHub] refused a connection from " + from + ": its owner is unknown");
        }
        return false;
    }

    static std::string accountText(const std::optional<uid_t>& owner) {
        return owner ? "uid " + std::to_string(*owner) : std::string("an unknown owner");
    }

    static void logCount(const std::pair<const std::optional<uid_t>, Refusals>& entry) {
        Log::line("[ConnectionHub] refused " + std::to_string(entry.second.unlogged) + " more connections from " +
                  accountText(entry.first) + " in the last minute");
    }

    // Ends the refusal windows that are over, with one line for the
    // refusals they held.
    void logRefusals(bool all) {
        const gint64 now = g_get_monotonic_time() / 1000;
        for (auto it = refusals.begin(); it != refusals.end();) {
            if (!all && now - it->second.sinceMs < kRefusalLogWindowMs) {
                ++it;
                continue;
            }
            if (it->second.unlogged == 0 || all) {
                if (it->second.unlogged > 0) logCount(*it);
                it = refusals.erase(it);
                continue;
            }
            // A steady stream: one line a minute.
            logCount(*it);
            it->second = Refusals{now, 0};
            ++it;
        }
    }

    // Connections whose upgrade did not finish in time are ended.
    void closeStalledUpgrades() {
        const gint64 now = g_get_monotonic_time() / 1000;
        for (auto& [end, entry] : accepted) {
            if (entry.upgraded || now - entry.atMs < kUpgradeTimeoutMs) continue;
            if (!g_socket_is_closed(entry.socket)) g_socket_shutdown(entry.socket, TRUE, TRUE, nullptr);
            entry.upgraded = true;  // once
        }
    }

    static gboolean onSweep(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->pruneSockets();
        self->closeStalledUpgrades();
        self->logRefusals(false);
        if (self->events.sweep) self->events.sweep();
        // With no connection and nothing left to log, the hub sleeps until
        // the next connection.
        if (self->sockets.empty() && self->accepted.empty() && self->links.empty() && self->refusals.empty()) {
            g_source_unref(self->sweepSource);
            self->sweepSource = nullptr;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    // The once-a-second sweep, while there is something to sweep.
    void sweepSoon() {
        if (sweepSource || tearingDown) return;
        sweepSource = g_timeout_source_new_seconds(1);
        g_source_set_callback(sweepSource, onSweep, this, nullptr);
        g_source_attach(sweepSource, context);
    }

    void acceptOne(GSocket* client) {
        pruneSockets();
        sweepSoon();
        unsigned long peerInode = 0;
        if (!ownerMayConnect(client, peerInode)) {
            g_socket_close(client, nullptr);
            g_object_unref(client);
            return;
        }
        // Small messages go out at once instead of waiting for an acknowledgement.
        g_socket_set_option(client, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
        GSocketConnection* connection = g_socket_connection_factory_create_connection(client);
        auto tally = std::make_shared<OutputTally>();
        GIOStream* guarded = guardedStream(G_IO_STREAM(connection), kMaxMessageBytes, tally,
                                           [this, weak = std::weak_ptr<OutputTally>(tally)] { tooLargeSoon(weak); });
        GSocketAddress* local = g_socket_get_local_address(client, nullptr);
        GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
        GError* error = nullptr;
        // Known before the call: the upgrade can complete inside it.
        const std::string end = remoteEnd(remote);
        accepted[end] = Accepted{client, std::move(tally), g_get_monotonic_time() / 1000, false, peerInode};
        if (soup_server_accept_iostream(server, guarded, local, remote, &error)) {
            sockets.push_back(client);
        } else {
            accepted.erase(end);
            g_clear_error(&error);
            g_socket_close(client, nullptr);
            g_object_unref(client);
        }
        if (local) g_object_unref(local);
        if (remote) g_object_unref(remote);
        g_object_unref(guarded);
        g_object_unref(connection);
    }

    static gboolean resumeAccepting(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_source_unref(self->pauseSource);
        self->pauseSource = nullptr;
        if (!self->tearingDown) self->watchListener();
        return G_SOURCE_REMOVE;
    }

    // Inside its own dispatch: the source ends by returning G_SOURCE_REMOVE.
    void forgetAcceptSource() {
        if (acceptSource) g_source_unref(acceptSource);
        acceptSource = nullptr;
    }

    void stopWatchingListener() { destroySource(acceptSource); }

    void pauseAccepting() {
        stopWatchingListener();
        if (pauseSource) return;
        pauseSource = g_timeout_source_new(kAcceptPauseMs);
        g_source_set_callback(pauseSource, resumeAccepting, this, nullptr);
        g_source_attach(pauseSource, context);
    }

    void listenerFailed(const std::string& text) {
        if (events.listenerFailed) events.listenerFailed(text);
        teardown();
    }

    static gboolean onListenerReady(GSocket*, GIOCondition condition, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) {
            self->forgetAcceptSource();
            self->listenerFailed("listening socket failed");
            return G_SOURCE_REMOVE;
        }
        for (int i = 0; i < kAcceptsPerWakeup; ++i) {
            GError* error = nullptr;
            GSocket* client = g_socket_accept(self->listener, nullptr, &error);
            if (client) {
                self->acceptOne(client);
                continue;
            }
            const bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            const bool resources = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES) ||
                                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
            const bool fatal = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT) ||
                               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
            std::string text = error ? error->message : "accept failed";
            g_clear_error(&error);
            if (wouldBlock) break;
            if (resources) {
                // Keep the listener; try again shortly instead of spinning.
                self->forgetAcceptSource();
                self->pauseAccepting();
                return G_SOURCE_REMOVE;
            }
            if (fatal) {
                self->forgetAcceptSource();
                self->listenerFailed(text);
                return G_SOURCE_REMOVE;
            }
            // A connection that went away before it was taken: go on.
        }
        return G_SOURCE_CONTINUE;
    }

    void watchListener() {
        acceptSource = g_socket_create_source(listener, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), nullptr);
        g_source_set_callback(acceptSource, G_SOURCE_FUNC(onListenerReady), this, nullptr);
        g_source_attach(acceptSource, context);
    }

    StartResult setup(uint16_t port) {
        StartResult result;
        GError* error = nullptr;
        listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
        if (!listener) {
            result.error = error ? error->message : "socket failed";
            g_clear_error(&error);
            return result;
        }
        g_socket_set_blocking(listener, FALSE);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, port);
        g_object_unref(loopback);
        const bool bound = g_socket_bind(listener, address, TRUE, &error) && g_socket_listen(listener, &error);
        g_object_unref(address);
        if (!bound) {
            result.error = error ? error->message : "bind failed";
            g_clear_error(&error);
            return result;
        }
        if (GSocketAddress* local = g_socket_get_local_address(listener, nullptr)) {
            result.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
            g_object_unref(local);
        }

        ownerLookup = chooseOwnerLookup(g_socket_get_fd(listener));

        server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
        soup_server_remove_websocket_extension(server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
        soup_server_add_handler(server, nullptr, onRequest, this, nullptr);
        soup_server_add_websocket_handler(server, nullptr, nullptr, nullptr, onWebSocket, this, nullptr);
        watchListener();
        result.ok = true;
        return result;
    }

    // ---- shutting down ----

    static gboolean onGraceOver(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_source_unref(self->graceSource);
        self->graceSource = nullptr;
        if (self->links.empty()) {
            g_main_loop_quit(self->loop);
        } else if (!self->forcedDrop) {
            // Peers that did not finish the closing handshake: end the sockets.
            self->forcedDrop = true;
            for (GSocket* s : self->sockets) {
                if (!g_socket_is_closed(s)) g_socket_shutdown(s, TRUE, TRUE, nullptr);
            }
            self->startGrace(kDropGraceMs);
        } else {
            g_main_loop_quit(self->loop);
        }
        return G_SOURCE_REMOVE;
    }

    void startGrace(guint ms) {
        graceSource = g_timeout_source_new(ms);
        g_source_set_callback(graceSource, onGraceOver, this, nullptr);
        g_source_attach(graceSource, context);
    }

    void teardown() {
        if (tearingDown) return;
        flushDeferred();
        tearingDown = true;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            acceptingTasks = false;
        }
        stopWatchingListener();
        destroySource(pauseSource);
        destroySource(sweepSource);
        logRefusals(true);
        if (listener) g_socket_close(listener, nullptr);
        if (server) soup_server_disconnect(server);
        std::vector<SoupWebsocketConnection*> open;
        for (auto& [key, link] : links) open.push_back(link.ws);
        for (auto* ws : open) {
            if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            }
        }
        if (links.empty()) {
            g_main_loop_quit(loop);
        } else {
            startGrace(kCloseGraceMs);
        }
    }

    void release() {
        // Connections that never reported their end are dropped now.
        auto remaining = std::move(links);
        links.clear();
        for (auto& [key, link] : remaining) {
            destroySource(link.drain);
            g_signal_handler_disconnect(link.ws, link.messageHandler);
            g_signal_handler_disconnect(link.ws, link.closedHandler);
            if (events.closed) events.closed(key);
            g_object_unref(link.ws);
            if (link.socket) g_object_unref(link.socket);
        }
        destroySource(graceSource);
        destroySource(flushSource);
        deferred.clear();
        stopWatchingListener();
        destroySource(pauseSource);
        destroySource(sweepSource);
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
            server = nullptr;
        }
        for (GSocket* s : sockets) {
            g_socket_close(s, nullptr);
            g_object_unref(s);
        }
        accepted.clear();
        sockets.clear();
        if (listener) {
            g_socket_close(listener, nullptr);
            g_object_unref(listener);
            listener = nullptr;
        }
        // Let closing streams finish their callbacks.
        for (int i = 0; i < 1000 && g_main_context_pending(context); ++i) g_main_context_iteration(context, FALSE);
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            dropped.swap(tasks);
        }
    }

    void threadMain(uint16_t port, std::promise<StartResult>* started) {
        pthread_setname_np(pthread_self(), "ConnectionHub");
        g_main_context_push_thread_default(context);
        currentImpl = this;
        StartResult result = setup(port);
        if (result.ok) {
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                acceptingTasks = true;
            }
            if (events.ready) events.ready(result.port);
        }
        started->set_value(result);
        if (result.ok) g_main_loop_run(loop);
        release();
        currentImpl = nullptr;
        g_main_context_pop_thread_default(context);
    }
};

HubServer::HubServer(HubOriginPolicy origins, ServerEvents events)
    : impl_(std::make_unique<Impl>(std::move(origins), std::move(events))) {
    impl_->owner = this;
}

HubServer::~HubServer() { shutdown(); }

HubServer::StartResult HubServer::start(uint16_t port) {
    if (impl_->thread.joinable()) return {false, "already started", 0};
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        impl_->context = g_main_context_new();
    }
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<StartResult> started;
    auto future = started.get_future();
    impl_->thread = std::thread([this, port, &started] { impl_->threadMain(port, &started); });
    StartResult result = future.get();
    if (!result.ok) shutdown();
    return result;
}

void HubServer::shutdown() {
    if (!impl_->thread.joinable()) return;
    impl_->post([impl = impl_.get()] { impl->teardown(); }, true);
    impl_->thread.join();
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        impl_->tasks.clear();
        g_main_loop_unref(impl_->loop);
        impl_->loop = nullptr;
        g_main_context_unref(impl_->context);
        impl_->context = nullptr;
    }
}

void HubServer::send(std::vector<uint64_t> keys, std::string text) {
    if (keys.empty()) return;
    if (currentImpl == impl_.get()) {
        impl_->sendNow(keys, text);
        return;
    }
    impl_->post([impl = impl_.get(), keys = std::move(keys), text = std::move(text)] { impl->sendNow(keys, text); });
}

void HubServer::post(std::function<void()> task) { impl_->post(std::move(task)); }

void HubServer::close(uint64_t key, uint16_t code) {
    if (currentImpl == impl_.get()) {
        impl_->closeNow(key, code);
        return;
    }
    impl_->post([impl = impl_.get(), key, code] { impl->closeNow(key, code); });
}

void HubServer::setOrigins(HubOriginPolicy origins) {
    std::lock_guard<std::mutex> lock(impl_->originsMutex);
    impl_->origins = std::move(origins);
}

void HubServer::drop(uint64_t key, uint16_t code) {
    if (currentImpl == impl_.get()) {
        impl_->dropNow(key, code);
        return;
    }
    impl_->post([impl = impl_.get(), key, code] { impl->dropNow(key, code); });
}

HubServer* HubServer::current() { return currentImpl ? currentImpl->owner : nullptr; }

}  // namespace hushwall::hub
