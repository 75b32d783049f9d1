// HubServer's listening socket: accepting within bounds, refusing other
// accounts' programs, and the sweep of stalled upgrades.
#include "HushwallAppFeature/Hub/HubServerImpl.hpp"

namespace hushwall::hub {

namespace {

constexpr guint kAcceptPauseMs = 100;
constexpr int kAcceptsPerWakeup = 64;

}  // namespace

void HubServer::Impl::pruneSockets() {
    std::erase_if(accepted, [](const auto& entry) { return g_socket_is_closed(entry.second.socket); });
    std::erase_if(sockets, [](GSocket* s) {
        if (!g_socket_is_closed(s)) return false;
        g_object_unref(s);
        return true;
    });
}

// Another account's program, or one whose owner is not known, is
// refused before it is read from.
bool HubServer::Impl::ownerMayConnect(GSocket* client, unsigned long& peerInode) {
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

std::string HubServer::Impl::accountText(const std::optional<uid_t>& owner) {
    return owner ? "uid " + std::to_string(*owner) : std::string("an unknown owner");
}

void HubServer::Impl::logCount(const std::pair<const std::optional<uid_t>, Refusals>& entry) {
    Log::line("[ConnectionHub] refused " + std::to_string(entry.second.unlogged) + " more connections from " +
              accountText(entry.first) + " in the last minute");
}

// Ends the refusal windows that are over, with one line for the
// refusals they held.
void HubServer::Impl::logRefusals(bool all) {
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
void HubServer::Impl::closeStalledUpgrades() {
    const gint64 now = g_get_monotonic_time() / 1000;
    for (auto& [end, entry] : accepted) {
        if (entry.upgraded || now - entry.atMs < kUpgradeTimeoutMs) continue;
        if (!g_socket_is_closed(entry.socket)) g_socket_shutdown(entry.socket, TRUE, TRUE, nullptr);
        entry.upgraded = true;  // once
    }
}

gboolean HubServer::Impl::onSweep(gpointer data) {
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
void HubServer::Impl::sweepSoon() {
    if (sweepSource || tearingDown) return;
    sweepSource = g_timeout_source_new_seconds(1);
    g_source_set_callback(sweepSource, onSweep, this, nullptr);
    g_source_attach(sweepSource, context);
}

void HubServer::Impl::acceptOne(GSocket* client) {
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

gboolean HubServer::Impl::resumeAccepting(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_source_unref(self->pauseSource);
    self->pauseSource = nullptr;
    if (!self->tearingDown) self->watchListener();
    return G_SOURCE_REMOVE;
}

// Inside its own dispatch: the source ends by returning G_SOURCE_REMOVE.
void HubServer::Impl::forgetAcceptSource() {
    if (acceptSource) g_source_unref(acceptSource);
    acceptSource = nullptr;
}

void HubServer::Impl::stopWatchingListener() { destroySource(acceptSource); }

void HubServer::Impl::pauseAccepting() {
    stopWatchingListener();
    if (pauseSource) return;
    pauseSource = g_timeout_source_new(kAcceptPauseMs);
    g_source_set_callback(pauseSource, resumeAccepting, this, nullptr);
    g_source_attach(pauseSource, context);
}

void HubServer::Impl::listenerFailed(const std::string& text) {
    if (events.listenerFailed) events.listenerFailed(text);
    teardown();
}

gboolean HubServer::Impl::onListenerReady(GSocket*, GIOCondition condition, gpointer data) {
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

void HubServer::Impl::watchListener() {
    acceptSource = g_socket_create_source(listener, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), nullptr);
    g_source_set_callback(acceptSource, G_SOURCE_FUNC(onListenerReady), this, nullptr);
    g_source_attach(acceptSource, context);
}

HubServer::StartResult HubServer::Impl::setup(uint16_t port) {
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

}  // namespace hushwall::hub
