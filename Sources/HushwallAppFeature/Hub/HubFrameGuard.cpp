/*
 * Bytes read from a connection run through FrameGuard's state machine on their way to the reader,
 * while bytes written are counted in a shared OutputTally. guardedStream() builds the GIO objects:
 * one stream pair that owns a checking input and, when given a tally, a counting output, each
 * wrapping the matching stream of the base connection. Reads go to the base first and to the guard
 * second, so a chunk is judged before the reader gets it. Writes let held bytes go first, but only
 * between whole writes. Closing either half does nothing; closing the pair closes the base.
 */
#include "HushwallAppFeature/Hub/HubFrameGuard.hpp"

#include <algorithm>

namespace hushwall::hub {

// Parsing starts in the request head phase, so the guard has to see the connection from its first
// byte; attached later, it would take frames for an HTTP head.
FrameGuard::FrameGuard(uint64_t maxMessageBytes, size_t maxRequestHeadBytes)
    : maxMessageBytes_(maxMessageBytes), maxRequestHeadBytes_(maxRequestHeadBytes) {}

// Runs once a frame header is complete: decodes the payload length, charges it to the current
// message and picks the next phase. The declared length is charged before any payload arrives, so
// an oversized frame fails on its header alone.
void FrameGuard::startFrame() {
    const bool masked = (header_[1] & 0x80) != 0;
    const uint8_t shortLength = header_[1] & 0x7F;
    // Lengths up to 125 sit in the second byte itself; 126 means two more length bytes follow and
    // 127 means eight.
    const size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    uint64_t length = shortLength;
    if (lengthBytes > 0) {
        length = 0;
        // The extended length is big-endian: bytes 0x01 0x00 give (1 << 8) | 0 = 256.
        for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | header_[2 + i];
    }
    (void)masked;
    const uint8_t opcode = header_[0] & 0x0F;
    // Control frames have bit 0x08 set and may come between the fragments of a message, so they
    // neither add to its total nor reset it.
    if ((opcode & 0x08) == 0) {  // data frame: text, binary or continuation
        // A continuation has opcode 0 and keeps the running total; any other data opcode begins a
        // new message.
        if (opcode != 0) messageBytes_ = 0;
        // Compares by subtraction, since adding a 64-bit length chosen by the peer could wrap
        // around. With a limit of 100 and 60 bytes counted, a fragment of 50 fails because 60 >
        // 100 - 50. The first test keeps that subtraction from going below zero.
        if (length > maxMessageBytes_ || messageBytes_ > maxMessageBytes_ - length) {
            // The phase stays frameHeader on this path, which is how failedInFrames() tells this
            // failure from one in the request head.
            failed_ = true;
            return;
        }
        messageBytes_ += length;
    }
    headerHave_ = 0;
    payloadLeft_ = length;
    // An empty frame goes straight to the next header: the payload phase finishes only while
    // consuming bytes, and would otherwise wait for one that belongs to the next frame.
    phase_ = length > 0 ? Phase::payload : Phase::frameHeader;
}

// All progress lives in members, so heads, headers and payloads may be split across calls at any
// byte. Parsing stops at the first failure and the rest of the chunk is left unread.
bool FrameGuard::feed(const uint8_t* data, size_t size) {
    size_t i = 0;
    while (!failed_ && i < size) {
        switch (phase_) {
        case Phase::requestHead: {
            const uint8_t b = data[i++];
            // Holds the last four bytes, so the blank line ending the head is recognised even when
            // it is split between two reads.
            window_ = (window_ << 8) | b;
            // Counted before the end of the head is looked for: a head of exactly the maximum size
            // passes, while one whose final byte is over it fails.
            if (++headBytes_ > maxRequestHeadBytes_) {
                failed_ = true;
            } else if (window_ == 0x0D0A0D0Au || (window_ & 0xFFFFu) == 0x0A0Au) {
                phase_ = Phase::frameHeader;
            }
            break;
        }
        case Phase::frameHeader: {
            header_[headerHave_++] = data[i++];
            if (headerHave_ < 2) break;
            const uint8_t shortLength = header_[1] & 0x7F;
            // Two fixed bytes, the extended length and a four-byte mask key if the mask bit is
            // set. A masked frame with length code 126 needs 2 + 2 + 4 = 8; the largest header is
            // 2 + 8 + 4 = 14, the size of header_.
            const size_t need = 2 + (shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0) +
                                ((header_[1] & 0x80) ? 4 : 0);
            if (headerHave_ == need) startFrame();
            break;
        }
        case Phase::payload: {
            // Payload is skipped in one step, not byte by byte. The minimum is taken in 64 bits
            // because a payload may be longer than size_t can hold; the result is at most size -
            // i, so the cast below loses nothing.
            const uint64_t take = std::min<uint64_t>(payloadLeft_, size - i);
            i += static_cast<size_t>(take);
            payloadLeft_ -= take;
            if (payloadLeft_ == 0) phase_ = Phase::frameHeader;
            break;
        }
        }
    }
    return !failed_;
}

}  // namespace hushwall::hub

// ---- GIO classes ----

namespace {

using hushwall::hub::FrameGuard;

// GObject allocates this as plain memory and runs no C++ constructors, so the guard and the
// callback are held by pointer, created in guardedStream() and deleted in finalize. The parent has
// to stay the first member for the casts to hold.
struct GuardInputStream {
    GInputStream parent;
    GInputStream* base;
    GSocket* socket;  // the base's, for its source; may be null
    FrameGuard* guard;
    bool drained;  // the last non-blocking read did not fill its buffer
    std::function<void()>* tooLarge;  // may be null
};
struct GuardInputStreamClass {
    GInputStreamClass parent_class;
};

void guard_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(GuardInputStream, guard_input_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, guard_input_pollable_init))

#define GUARD_INPUT(o) (reinterpret_cast<GuardInputStream*>(o))

gssize guardChecked(GuardInputStream* self, guint8* buffer, gssize n, GError** error) {
    // End of stream (0) and errors (-1) pass through unchanged, with the error the base has
    // already set.
    if (n > 0 && !self->guard->feed(buffer, static_cast<size_t>(n))) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
        return -1;
    }
    return n;
}

// The blocking read. It reports a broken limit as an error even when a tooLarge callback is set;
// telling the callback and dropping input belong to the non-blocking read.
gssize guard_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = GUARD_INPUT(stream);
    // Tested before reading, so no more is taken from the base once a limit is broken.
    if (self->guard->failed()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
        return -1;
    }
    gssize n = g_input_stream_read(self->base, buffer, count, cancellable, error);
    return guardChecked(self, static_cast<guint8*>(buffer), n, error);
}

// Leaves the base alone: both directions share one connection, which guard_io_close() closes.
gboolean guard_input_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

void guard_input_finalize(GObject* object) {
    auto* self = GUARD_INPUT(object);
    g_clear_object(&self->base);
    g_clear_object(&self->socket);
    delete self->guard;
    self->guard = nullptr;
    delete self->tooLarge;
    self->tooLarge = nullptr;
    G_OBJECT_CLASS(guard_input_stream_parent_class)->finalize(object);
}

void guard_input_stream_class_init(GuardInputStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = guard_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = guard_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = guard_input_close;
}

void guard_input_stream_init(GuardInputStream* self) {
    self->base = nullptr;
    self->socket = nullptr;
    self->guard = nullptr;
    self->drained = false;
    self->tooLarge = nullptr;
}

// The type implements the pollable interface whatever it wraps, so the real answer has to come
// from the base.
gboolean guard_can_poll(GPollableInputStream* stream) {
    auto* base = GUARD_INPUT(stream)->base;
    return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean guard_is_readable(GPollableInputStream* stream) {
    return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(GUARD_INPUT(stream)->base));
}

// On the socket itself rather than over the base stream's own source: each
// level of sources costs every dispatch. Neither runs callbacks that could
// recurse into the loop, so neither is blocked while dispatched (blocking
// takes the socket out of the poll and puts it back, waking the loop each
// time).
GSource* guard_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    auto* self = GUARD_INPUT(stream);
    // The cancellable goes to the outer source only, so the inner one is created without it.
    GSource* baseSource = self->socket
                              ? g_socket_create_source(self->socket, G_IO_IN, nullptr)
                              : g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), nullptr);
    GSource* source = g_pollable_source_new_full(stream, baseSource, cancellable);
    if (self->socket) {
        g_source_set_can_recurse(baseSource, TRUE);
        g_source_set_can_recurse(source, TRUE);
    }
    // The outer source holds its own reference to its child, so the one from creation is dropped
    // here.
    g_source_unref(baseSource);
    return source;
}

// Past the limit on a message, with someone to tell: what the peer sends
// from now on is read and dropped. 0 at the end of the stream, else -1
// with the error (would-block once nothing is left to read).
gssize guardDropInput(GuardInputStream* self, GError** error) {
    // The dropped bytes are not fed to the guard: it has failed for good and no longer follows
    // frame boundaries.
    char scratch[16384];
    for (;;) {
        GError* failure = nullptr;
        const gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), scratch,
                                                                  sizeof scratch, nullptr, &failure);
        if (n > 0) continue;
        if (n == 0) return 0;
        g_propagate_error(error, failure);
        return -1;
    }
}

// The order of the checks matters: a message already reported goes to dropping, any other failure
// is an error, then comes the remembered would-block, and only after these is the base asked.
gssize guard_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
    auto* self = GUARD_INPUT(stream);
    const bool tells = self->tooLarge != nullptr;
    if (tells && self->guard->failedInFrames()) return guardDropInput(self, error);
    if (self->guard->failed()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
        return -1;
    }
    if (self->drained) {
        // Good for one answer only, so the call after this one asks the base again. A read of 300
        // bytes into an 8192-byte buffer sets the flag, the next call says would-block, and the
        // one after reads.
        self->drained = false;
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "nothing more yet");
        return -1;
    }
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count,
                                                        nullptr, error);
    // A full buffer may mean more is waiting, so it leaves the flag unset. So do end of stream and
    // errors, which the next call then gets from the base again.
    self->drained = n > 0 && gsize(n) < count;
    if (n > 0 && !self->guard->feed(static_cast<guint8*>(buffer), static_cast<size_t>(n))) {
        // A request head over its limit falls through to the error even with a callback, as there
        // is no WebSocket connection yet to close with a frame.
        if (tells && self->guard->failedInFrames()) {
            // None of these bytes reach the reader: it is told to close instead.
            (*self->tooLarge)();
            // The stream is still used after the callback returns, so the callback must not
            // release the last reference to it. It runs once, because later reads leave at the
            // first check.
            self->drained = false;
            return guardDropInput(self, error);
        }
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
        return -1;
    }
    return n;
}

void guard_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = guard_can_poll;
    iface->is_readable = guard_is_readable;
    iface->create_source = guard_create_source;
    iface->read_nonblocking = guard_read_nonblocking;
}

// The base's output, counting what it takes; writes wait behind what is held.
struct TallyOutputStream {
    GOutputStream parent;
    GOutputStream* base;
    GSocket* socket;  // the base's, for what is held; may be null
    // A pointer to a shared_ptr, since no constructor runs for this struct; the tally is shared
    // with whoever appends to `held`.
    std::shared_ptr<hushwall::hub::OutputTally>* tally;
};
struct TallyOutputStreamClass {
    GOutputStreamClass parent_class;
};

void tally_output_pollable_init(GPollableOutputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(TallyOutputStream, tally_output_stream, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, tally_output_pollable_init))

#define TALLY_OUTPUT(o) (reinterpret_cast<TallyOutputStream*>(o))

// Counts what the base took of a write of `count` bytes; the rest is owed.
gssize tallied(TallyOutputStream* self, gsize count, gssize n) {
    // `owed` is set afresh and not reduced, because the writer offers exactly the rest next. Of
    // 1000 bytes with 600 taken, 400 are owed; a write of those 400 taken whole brings it to 0. A
    // write that took nothing leaves the value as it was.
    if (n > 0) {
        auto& tally = **self->tally;
        tally.written += static_cast<uint64_t>(n);
        tally.owed = count - static_cast<gsize>(n);
    }
    return n;
}

gssize tally_output_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable* cancellable,
                          GError** error) {
    auto* self = TALLY_OUTPUT(stream);
    auto& tally = **self->tally;
    // With bytes owed, this write is the rest of an earlier one, and held bytes sent now would
    // land in the middle of it.
    if (!tally.held.empty() && tally.owed == 0) {
        gsize done = 0;
        const bool ok = g_output_stream_write_all(self->base, tally.held.data(), tally.held.size(), &done,
                                                  cancellable, error);
        // Counts what went out even if the write failed partway. After a failure the held bytes
        // are discarded and the new write is not tried.
        tally.written += done;
        tally.held.clear();
        if (!ok) return -1;
    }
    return tallied(self, count, g_output_stream_write(self->base, buffer, count, cancellable, error));
}

// Reaches the base only; held bytes are not sent by a flush.
gboolean tally_output_flush(GOutputStream* stream, GCancellable* cancellable, GError** error) {
    return g_output_stream_flush(TALLY_OUTPUT(stream)->base, cancellable, error);
}

gboolean tally_output_close(GOutputStream*, GCancellable*, GError**) { return TRUE; }

void tally_output_finalize(GObject* object) {
    auto* self = TALLY_OUTPUT(object);
    g_clear_object(&self->base);
    g_clear_object(&self->socket);
    delete self->tally;
    self->tally = nullptr;
    G_OBJECT_CLASS(tally_output_stream_parent_class)->finalize(object);
}

void tally_output_stream_class_init(TallyOutputStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = tally_output_finalize;
    G_OUTPUT_STREAM_CLASS(klass)->write_fn = tally_output_write;
    G_OUTPUT_STREAM_CLASS(klass)->flush = tally_output_flush;
    G_OUTPUT_STREAM_CLASS(klass)->close_fn = tally_output_close;
}

void tally_output_stream_init(TallyOutputStream* self) {
    self->base = nullptr;
    self->socket = nullptr;
    self->tally = nullptr;
}

gboolean tally_can_poll(GPollableOutputStream* stream) {
    auto* base = TALLY_OUTPUT(stream)->base;
    return G_IS_POLLABLE_OUTPUT_STREAM(base) && g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(base));
}

gboolean tally_is_writable(GPollableOutputStream* stream) {
    return g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(TALLY_OUTPUT(stream)->base));
}

GSource* tally_create_source(GPollableOutputStream* stream, GCancellable* cancellable) {
    GSource* baseSource =
        g_pollable_output_stream_create_source(G_POLLABLE_OUTPUT_STREAM(TALLY_OUTPUT(stream)->base), nullptr);
    GSource* source = g_pollable_source_new_full(stream, baseSource, cancellable);
    g_source_unref(baseSource);
    return source;
}

gssize tally_write_nonblocking(GPollableOutputStream* stream, const void* buffer, gsize count, GError** error) {
    auto* self = TALLY_OUTPUT(stream);
    auto& tally = **self->tally;
    // Held bytes go to the socket directly here, so without a socket they stay where they are and
    // the write proceeds.
    if (!tally.held.empty() && tally.owed == 0 && self->socket != nullptr) {
        if (!hushwall::hub::sendHeld(tally, self->socket, error)) return -1;
        // The socket took only part of the held bytes. Refusing the new write keeps the order, and
        // the caller retries once the stream is writable.
        if (!tally.held.empty()) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "held bytes not yet sent");
            return -1;
        }
    }
    const gssize n = tallied(self, count, g_pollable_output_stream_write_nonblocking(
                                              G_POLLABLE_OUTPUT_STREAM(self->base), buffer, count, nullptr, error));
    // What was held behind an unfinished write goes once it is whole.
    if (n > 0 && tally.owed == 0 && !tally.held.empty() && self->socket != nullptr) {
        // The call reports n bytes written, and a GIO call that succeeds must leave the caller's
        // error unset, so a failure here is kept local.
        GError* failure = nullptr;
        if (!hushwall::hub::sendHeld(tally, self->socket, &failure)) g_clear_error(&failure);  // the next write sees it
    }
    return n;
}

void tally_output_pollable_init(GPollableOutputStreamInterface* iface) {
    iface->can_poll = tally_can_poll;
    iface->is_writable = tally_is_writable;
    iface->create_source = tally_create_source;
    iface->write_nonblocking = tally_write_nonblocking;
}

// The stream pair handed to the server: guarded input, the base's output
// (tallied or as it is); closing closes the base connection (and so the
// socket).
struct GuardIOStream {
    // Owns one reference to each of its non-null members. The getters below lend theirs without
    // adding a reference, as GIOStream expects.
    GIOStream parent;
    GIOStream* base;
    GInputStream* input;
    GOutputStream* output;  // null: the base's own
};
struct GuardIOStreamClass {
    GIOStreamClass parent_class;
};

G_DEFINE_TYPE(GuardIOStream, guard_io_stream, G_TYPE_IO_STREAM)

#define GUARD_IO(o) (reinterpret_cast<GuardIOStream*>(o))

GInputStream* guard_io_get_input(GIOStream* stream) { return GUARD_IO(stream)->input; }
GOutputStream* guard_io_get_output(GIOStream* stream) {
    auto* self = GUARD_IO(stream);
    return self->output ? self->output : g_io_stream_get_output_stream(self->base);
}

// Replaces the default, which would close the two halves; their close functions do nothing, so the
// connection would stay open.
gboolean guard_io_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
    return g_io_stream_close(GUARD_IO(stream)->base, cancellable, error);
}

// Closing a socket does not block: close in place instead of on a worker thread.
void guard_io_close_async(GIOStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer userData) {
    GTask* task = g_task_new(stream, cancellable, callback, userData);
    GError* error = nullptr;
    if (guard_io_close(stream, cancellable, &error)) {
        g_task_return_boolean(task, TRUE);
    } else {
        // The task takes ownership of the error, so it is not freed here.
        g_task_return_error(task, error);
    }
    // GTask keeps itself alive until the callback has run, so only the creator's reference is
    // dropped.
    g_object_unref(task);
}

gboolean guard_io_close_finish(GIOStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

void guard_io_finalize(GObject* object) {
    auto* self = GUARD_IO(object);
    g_clear_object(&self->input);
    g_clear_object(&self->output);
    g_clear_object(&self->base);
    G_OBJECT_CLASS(guard_io_stream_parent_class)->finalize(object);
}

void guard_io_stream_class_init(GuardIOStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = guard_io_finalize;
    auto* io = G_IO_STREAM_CLASS(klass);
    io->get_input_stream = guard_io_get_input;
    io->get_output_stream = guard_io_get_output;
    io->close_fn = guard_io_close;
    io->close_async = guard_io_close_async;
    io->close_finish = guard_io_close_finish;
}

void guard_io_stream_init(GuardIOStream* self) {
    self->base = nullptr;
    self->input = nullptr;
    self->output = nullptr;
}

}  // namespace

namespace hushwall::hub {

namespace {
// The largest capacity `held` may keep once it has been emptied.
constexpr size_t kKeptHeldBytes = 256 * 1024;
}

bool sendHeld(OutputTally& tally, GSocket* socket, GError** error) {
    // On a closed socket the rest of an unfinished write cannot arrive, so waiting for it would
    // hold the bytes forever. Going on lets the send fail, which clears them and reports the
    // failure.
    if (tally.owed > 0 && !g_socket_is_closed(socket)) return true;
    size_t sent = 0;
    bool ok = true;
    while (sent < tally.held.size()) {
        GError* failure = nullptr;
        // Asks for a non-blocking send explicitly, whatever mode the socket itself is in.
        const gssize n = g_socket_send_with_blocking(socket, tally.held.data() + sent, tally.held.size() - sent,
                                                     FALSE, nullptr, &failure);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // `failure` is null when the send returned 0. The match is then false, and the branch
        // below supplies an error of its own.
        if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(failure);
        } else {
            ok = false;
            if (failure) {
                g_propagate_error(error, failure);
            } else {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "socket took nothing");
            }
        }
        break;
    }
    // Bytes sent before a failure did leave, so they count too.
    tally.written += sent;
    if (!ok || sent == tally.held.size()) {
        // A burst's worth of room is not kept for good.
        if (tally.held.capacity() > kKeptHeldBytes) {
            // clear() would keep the allocation; swapping with an empty temporary frees it.
            std::string().swap(tally.held);
        } else {
            tally.held.clear();
        }
    } else if (sent > 0) {
        // With 1000 bytes held and 300 taken, the remaining 700 move to the front, ahead of
        // anything appended later.
        tally.held.erase(0, sent);
    }
    return ok;
}

GIOStream* guardedStream(GIOStream* base, uint64_t maxMessageBytes, std::shared_ptr<OutputTally> tally,
                         std::function<void()> tooLarge) {
    // Borrowed from the connection, so each stream that keeps it takes its own reference below.
    GSocket* socket = G_IS_SOCKET_CONNECTION(base) ? g_socket_connection_get_socket(G_SOCKET_CONNECTION(base)) : nullptr;
    auto* input = GUARD_INPUT(g_object_new(guard_input_stream_get_type(), nullptr));
    input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
    if (socket) input->socket = G_SOCKET(g_object_ref(socket));
    input->guard = new FrameGuard(maxMessageBytes);
    // An empty function leaves the pointer null, which is what the read path tests to decide
    // between telling and failing.
    if (tooLarge) input->tooLarge = new std::function<void()>(std::move(tooLarge));
    auto* io = GUARD_IO(g_object_new(guard_io_stream_get_type(), nullptr));
    io->base = G_IO_STREAM(g_object_ref(base));
    // Hands over the reference from g_object_new, so no extra one is taken; the output below is
    // treated the same way.
    io->input = G_INPUT_STREAM(input);
    if (tally) {
        auto* output = TALLY_OUTPUT(g_object_new(tally_output_stream_get_type(), nullptr));
        output->base = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(base)));
        if (socket) output->socket = G_SOCKET(g_object_ref(socket));
        // Keeps the tally alive as long as the output stream, even if the caller lets go of its
        // own copy.
        output->tally = new std::shared_ptr<OutputTally>(std::move(tally));
        io->output = G_OUTPUT_STREAM(output);
    }
    return G_IO_STREAM(io);
}

}  // namespace hushwall::hub
