// HubServer's requests and upgrades: the origin and version checks before
// the WebSocket handshake, and the links it leaves.
#include "HushwallAppFeature/Hub/HubServerImpl.hpp"

namespace hushwall::hub {

namespace {

constexpr guint kStatusUpgradeRequired = 426;

std::atomic<uint64_t> nextKey{1};

// A Sec-WebSocket-Version value naming 13, white space aside.
bool isVersion13(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value == "13";
}

}  // namespace

void HubServer::Impl::collectOrigin(const char* name, const char* value, gpointer data) {
    if (g_ascii_strcasecmp(name, "Origin") == 0) static_cast<std::vector<std::string>*>(data)->push_back(value);
}

void HubServer::Impl::refuse(SoupServerMessage* msg, guint status) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

// Runs before the WebSocket handshake: anything that is not an upgrade
// from an allowed origin is answered here, which stops the handshake.
void HubServer::Impl::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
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
std::optional<OriginRequests::Asker> HubServer::Impl::askerOf(SoupServerMessage* msg) {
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

void HubServer::Impl::onMessage(SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
    auto* link = static_cast<std::pair<Impl*, uint64_t>*>(data);
    gsize size = 0;
    const void* p = g_bytes_get_data(bytes, &size);
    if (link->first->events.message) {
        link->first->events.message(link->second, std::string_view(static_cast<const char*>(p), size));
    }
}

void HubServer::Impl::onClosed(SoupWebsocketConnection*, gpointer data) {
    auto* link = static_cast<std::pair<Impl*, uint64_t>*>(data);
    link->first->dropLink(link->second);
}

void HubServer::Impl::freeLinkData(gpointer data, GClosure*) { delete static_cast<std::pair<Impl*, uint64_t>*>(data); }

void HubServer::Impl::dropLink(uint64_t key) {
    auto it = links.find(key);
    if (it == links.end()) return;
    Link link = it->second;
    links.erase(it);
    endLink(key, link);
    if (tearingDown && links.empty()) g_main_loop_quit(loop);
}

// Lets go of a link taken out of `links`: its drain, its handlers and its
// references, once it has been reported closed.
void HubServer::Impl::endLink(uint64_t key, Link& link) {
    destroySource(link.drain);
    g_signal_handler_disconnect(link.ws, link.messageHandler);
    g_signal_handler_disconnect(link.ws, link.closedHandler);
    if (events.closed) events.closed(key);
    g_object_unref(link.ws);
    if (link.socket) g_object_unref(link.socket);
}

void HubServer::Impl::onWebSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws,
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

}  // namespace hushwall::hub
