#pragma once
// Whole-message size limit for the hub's WebSocket connections.
//
// libsoup 3.2 limits each incoming frame, never a message assembled from
// fragments. FrameGuard follows the bytes a client sends (the HTTP upgrade
// request, then WebSocket frames) and refuses once the fragments of one data
// message add up to more than the limit; guardedStream() puts it in front of
// an accepted connection so the refusal surfaces as a read error.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hushwall::hub {

class FrameGuard {
public:
    explicit FrameGuard(uint64_t maxMessageBytes, size_t maxRequestHeadBytes = 64 * 1024);

    // Takes the next bytes of the stream; false once the stream broke a limit
    // (and from then on).
    bool feed(const uint8_t* data, size_t size);
    bool failed() const { return failed_; }
    // Failed on a message, after the request head.
    bool failedInFrames() const { return failed_ && phase_ != Phase::requestHead; }

private:
    enum class Phase { requestHead, frameHeader, payload };
    void startFrame();

    uint64_t maxMessageBytes_;
    size_t maxRequestHeadBytes_;
    Phase phase_ = Phase::requestHead;
    bool failed_ = false;
    size_t headBytes_ = 0;
    uint32_t window_ = 0;
    uint8_t header_[14] = {};
    size_t headerHave_ = 0;
    uint64_t payloadLeft_ = 0;
    uint64_t messageBytes_ = 0;
};

// Bytes that reached a connection's output (the socket), counted by the
// stream of guardedStream(). Bytes appended to `held` go to the socket in one
// write by sendHeld(); later writes to the stream wait behind what is still
// held. A write to the stream the socket took only
// part of leaves `owed` bytes to come (the writer offers the rest next): held
// bytes wait until it is whole, so they never land inside it. Hub thread only.
struct OutputTally {
    uint64_t written = 0;
    std::string held;
    uint64_t owed = 0;
};

// Gives the socket what `tally` holds, as much as it takes without blocking;
// nothing while a write to the stream is unfinished (`owed`). False (and
// nothing held any more) when the socket failed.
bool sendHeld(OutputTally& tally, GSocket* socket, GError** error);

// A stream over `base` (an accepted GSocketConnection) whose input passes
// through a FrameGuard: a read past the limit fails with
// G_IO_ERROR_MESSAGE_TOO_LARGE. With `tooLarge`, a message past the limit
// (not the request head) instead calls it once and from then on the input
// is read and dropped, each non-blocking read saying it would block, so the
// connection can still be closed with a close frame of its own; the
// callback runs inside the read. A non-blocking read the socket could not fill
// is followed by one that says it would block without asking the socket (the
// reader waits on the input's source, which sees anything that came since).
// With a tally, every byte written to base's output is counted in it (held
// bytes go only where base is a GSocketConnection). Closing it
// closes `base`. Returns a new reference; input and output are pollable
// whenever base's are.
GIOStream* guardedStream(GIOStream* base, uint64_t maxMessageBytes, std::shared_ptr<OutputTally> tally = nullptr,
                         std::function<void()> tooLarge = nullptr);

}  // namespace hushwall::hub
