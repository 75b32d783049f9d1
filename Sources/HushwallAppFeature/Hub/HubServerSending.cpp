// HubServer's sending: each message's frame built once and given to the
// sockets of its connections in order, and the closes of peers that do not
// read or send too much.
#include "HushwallAppFeature/Hub/HubServerImpl.hpp"

namespace hushwall::hub {

namespace {

constexpr uint16_t kClosePolicyViolation = 1008;
constexpr uint16_t kCloseTooBig = 1009;

// Bytes of a server frame (unmasked) carrying `payload` bytes.
uint64_t frameBytes(size_t payload) { return payload + (payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10); }

}  // namespace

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

// Bytes handed to libsoup for this link that its socket has not taken yet.
uint64_t HubServer::Impl::unsent(const Link& link) {
    if (!link.tally) return 0;
    const uint64_t taken = link.tally->written - link.baseline;
    return link.handed > taken ? link.handed - taken : 0;
}

// Messages go out at the end of the dispatch that made them, in order.
// A message's frame is built once for all its connections and appended
// to what each holds, so a connection that gets several has them given to
// its socket in one write and its peer wakes once for them. A connection
// whose socket is not known gets its messages through libsoup.
void HubServer::Impl::sendNow(const std::vector<uint64_t>& keys, const std::string& text) {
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

gboolean HubServer::Impl::onFlush(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_source_unref(self->flushSource);
    self->flushSource = nullptr;
    self->flushDeferred();
    return G_SOURCE_REMOVE;
}

// Gives out every deferred message; before any close, so that what was
// sent first still goes first.
void HubServer::Impl::flushDeferred() {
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
void HubServer::Impl::releaseHeld(uint64_t key, Link& link) {
    GError* error = nullptr;
    if (!hub::sendHeld(*link.tally, link.socket, &error)) g_clear_error(&error);  // the reads see it fail
    if (link.tally->held.empty() || link.drain != nullptr) return;
    link.drain = g_socket_create_source(link.socket, G_IO_OUT, nullptr);
    g_source_set_callback(link.drain, G_SOURCE_FUNC(onDrain), new std::pair<Impl*, uint64_t>(this, key),
                          freeLinkDataPlain);
    g_source_attach(link.drain, context);
}

gboolean HubServer::Impl::onDrain(GSocket*, GIOCondition, gpointer data) {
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
void HubServer::Impl::overflow(uint64_t key) {
    closeNow(key, kClosePolicyViolation);
    GSource* source = g_timeout_source_new(kOverflowGraceMs);
    g_source_set_callback(source, dropAfterOverflow, new std::pair<Impl*, uint64_t>(this, key), freeLinkDataPlain);
    g_source_attach(source, context);
    g_source_unref(source);
}

// A peer told to go: closed, and its socket ended after the same grace.
void HubServer::Impl::dropNow(uint64_t key, uint16_t code, const char* reason) {
    if (links.find(key) == links.end()) return;
    closeNow(key, code, reason);
    GSource* source = g_timeout_source_new(kOverflowGraceMs);
    g_source_set_callback(source, dropAfterOverflow, new std::pair<Impl*, uint64_t>(this, key), freeLinkDataPlain);
    g_source_attach(source, context);
    g_source_unref(source);
}

gboolean HubServer::Impl::dropAfterOverflow(gpointer data) {
    auto* target = static_cast<std::pair<Impl*, uint64_t>*>(data);
    auto it = target->first->links.find(target->second);
    if (it != target->first->links.end() && it->second.socket && !g_socket_is_closed(it->second.socket)) {
        g_socket_shutdown(it->second.socket, TRUE, TRUE, nullptr);
    }
    return G_SOURCE_REMOVE;
}

void HubServer::Impl::freeLinkDataPlain(gpointer data) { delete static_cast<std::pair<Impl*, uint64_t>*>(data); }

void HubServer::Impl::closeNow(uint64_t key, uint16_t code, const char* reason) {
    flushDeferred();
    auto it = links.find(key);
    if (it == links.end()) return;
    if (soup_websocket_connection_get_state(it->second.ws) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_close(it->second.ws, code, reason);
}

// A message past kMaxMessageBytes on the connection with this tally
// (its input is dropped from now on): closed with 1009, after the read
// that found it.
void HubServer::Impl::tooLargeSoon(std::weak_ptr<OutputTally> tally) {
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

void HubServer::Impl::closeTooLarge(const std::shared_ptr<OutputTally>& tally) {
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

}  // namespace hushwall::hub
