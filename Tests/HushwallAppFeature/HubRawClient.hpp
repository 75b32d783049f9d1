/*
 * Drives a WebSocket server by hand over a loopback TCP socket, so that a test decides what goes
 * into the upgrade request and into each frame. The order is connect, handshake, then frames;
 * open() does the first two in one call. fill() gathers incoming bytes in one buffer, from which
 * the handshake takes the response head and parseFrame() takes one frame at a time, so frames that
 * arrive together with the response are not lost. Waits run against a deadline, so a reply
 * trickling in does not extend them. End of stream is remembered until the next disconnect or
 * connect.
 */
#pragma once
// A WebSocket client on plain sockets for driving the hub in tests and
// benchmarks: any request headers, any frames (masked or not, fragmented,
// oversize), and bounded reads. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hushwall::test {

class HubRawClient {
public:
    // One frame as received, with its payload already unmasked. Fragments are not joined: a
    // message split in two shows up as two of these, the first with fin false.
    struct Frame {
        bool fin = true;
        uint8_t opcode = 0;
        std::string payload;
    };

    HubRawClient() = default;
    ~HubRawClient() { disconnect(); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    HubRawClient(const HubRawClient&) = delete;
    HubRawClient& operator=(const HubRawClient&) = delete;

    // From a given loopback address and port (0: any) instead of the usual ones.
    bool connectTcpFrom(uint16_t port, const char* localAddress, uint16_t localPort) {
        // Set just for this one call and reset afterwards, so a later plain connectTcp() lets the
        // system choose the address again.
        local_ = {localAddress, localPort};
        const bool ok = connectTcp(port);
        local_.reset();
        return ok;
    }

    // The local port of the connection, 0 when there is none.
    uint16_t localPort() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
        return ntohs(addr.sin_port);
    }

    // Drops any earlier connection first, so one client can be reused. Each failure after the
    // socket exists goes through disconnect(), which leaves fd_ at -1.
    bool connectTcp(uint16_t port) {
        disconnect();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The size must be in place before connect(), because TCP settles window scaling while the
        // connection is being set up.
        if (receiveBuffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
        // A send that cannot go on within this time fails instead of blocking.
        timeval sendLimit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        // SO_REUSEADDR lets bind() take a chosen port that an earlier, just closed connection
        // still holds in TIME_WAIT.
        if (local_) {
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(local_->second);
            ::inet_pton(AF_INET, local_->first, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                disconnect();
                return false;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            disconnect();
            return false;
        }
        return true;
    }

    // Bytes and put-back frames of the old connection go too, so they cannot be taken for data of
    // the next one. The last response head stays readable.
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        eof_ = false;
        buffer_.clear();
        unread_.clear();
    }

    // Sends an upgrade request: the standard headers (unless `standard` is
    // false) plus `extraLines`; returns the response status, 0 when none came.
    int handshake(const std::vector<std::string>& extraLines, bool standard = true, int timeoutMs = 3000) {
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (standard) {
            request += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        }
        for (const auto& line : extraLines) request += line + "\r\n";
        request += "\r\n";
        sendRaw(request);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) return 0;
        }
        responseHead_ = buffer_.substr(0, end + 4);
        // Only the head is removed. Bytes behind the blank line already belong to the first frames
        // and stay for readFrame().
        buffer_.erase(0, end + 4);
        // "HTTP/1.1 " is 9 characters long, so the status digits stand at positions 9 to 11 and
        // the head needs at least 12. "HTTP/1.1 101 ..." gives 101.
        if (responseHead_.rfind("HTTP/1.1 ", 0) != 0 || responseHead_.size() < 12) return 0;
        return std::stoi(responseHead_.substr(9, 3));
    }

    // Connects and upgrades with this Origin; true on 101.
    bool open(uint16_t port, const std::string& origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop") {
        return connectTcp(port) && handshake({"Origin: " + origin}) == 101;
    }

    const std::string& responseHead() const { return responseHead_; }

    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection
    // closed by the peer a false result here instead of a SIGPIPE that would end the test process.
    bool sendRaw(std::string_view bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Builds the 2 to 14 header bytes, using the shortest length form that fits. A final masked
    // text frame of 200 bytes starts 0x81 0xFE 0x00 0xC8, followed by the 4 mask bytes; one of 100
    // bytes starts 0x81 0xE4. `mask` is read only when `masked` is true.
    static std::string frameHeader(uint8_t opcode, uint64_t length, bool fin, bool masked, const uint8_t mask[4]) {
        std::string h;
        h.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
        const uint8_t m = masked ? 0x80 : 0;
        if (length < 126) {
            h.push_back(static_cast<char>(m | length));
        } else if (length <= 0xFFFF) {
            h.push_back(static_cast<char>(m | 126));
            h.push_back(static_cast<char>(length >> 8));
            h.push_back(static_cast<char>(length & 0xFF));
        } else {
            h.push_back(static_cast<char>(m | 127));
            for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
        }
        if (masked) h.append(reinterpret_cast<const char*>(mask), 4);
        return h;
    }

    // Payload byte i is XORed with mask byte i % 4. The protocol requires clients to mask, so
    // `masked` false produces a frame that breaks it on purpose.
    bool sendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
        uint8_t mask[4];
        for (auto& b : mask) b = static_cast<uint8_t>(rng_());
        std::string frame = frameHeader(opcode, payload.size(), fin, masked, mask);
        size_t start = frame.size();
        frame.append(payload);
        if (masked) {
            for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
        }
        return sendRaw(frame);
    }

    // Only the header of a frame claiming `length` payload bytes.
    bool sendFrameHeader(uint8_t opcode, uint64_t length, bool fin = true) {
        // The length is only claimed, so a huge frame can be announced without allocating or
        // sending its payload.
        const uint8_t mask[4] = {1, 2, 3, 4};
        return sendRaw(frameHeader(opcode, length, fin, true, mask));
    }

    bool sendText(std::string_view text) { return sendFrame(0x1, text); }
    bool sendJson(const nlohmann::json& value) { return sendText(value.dump()); }
    bool sendClose(uint16_t code, std::string_view reason = "") {
        std::string payload;
        // The code goes first, high byte first: 1000 is 0x03E8 and is sent as 0x03 0xE8.
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xFF));
        payload.append(reason);
        return sendFrame(0x8, payload);
    }

    // The next frame, or absent on timeout or end of stream.
    std::optional<Frame> readFrame(int timeoutMs = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Parsing comes before waiting, so a frame already buffered is returned at once, even
            // when the stream has ended since.
            if (auto f = parseFrame()) return f;
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The next text message parsed as JSON (other frames are returned as absent).
    std::optional<nlohmann::json> readMessage(int timeoutMs = 3000) {
        auto f = readFrame(timeoutMs);
        if (!f || f->opcode != 0x1) return std::nullopt;
        // With exceptions switched off, malformed JSON comes back as a discarded value and is
        // reported as absent.
        auto j = nlohmann::json::parse(f->payload, nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }

    // Reads messages until one of `kind` arrives; absent after timeout.
    std::optional<nlohmann::json> readUntilKind(const std::string& kind, int timeoutMs = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // At least 1 ms, because a remainder below that rounds down to 0, and fill() gives up
            // on 0 without looking at the socket.
            auto m = readMessage(static_cast<int>(std::max<long>(1, left.count())));
            // A frame other than text, such as a ping or a close, ends the search as well, since
            // readMessage() reports it as absent.
            if (!m) return std::nullopt;
            if ((*m)["kind"] == kind) return m;
        }
        return std::nullopt;
    }

    // True when nothing arrives within timeoutMs (the connection stays quiet).
    bool quietFor(int timeoutMs) {
        auto f = readFrame(timeoutMs);
        // The frame is put back, so asking about quiet does not lose it. At most one can be
        // waiting, because readFrame() takes from unread_ before anything else.
        if (f) unread_.push_back(*f);
        return !f;
    }

    // True once the server ended the stream (EOF or reset) within timeoutMs;
    // frames before that are skipped.
    bool waitForEnd(int timeoutMs = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (eof_) return true;
            // Received bytes are thrown away unparsed, so a long stream does not pile up while
            // waiting for its end.
            buffer_.clear();
            // fill() is false both for a timeout and for the end of the stream; eof_ tells the two
            // apart.
            if (!fill(deadline)) return eof_;
        }
    }

    // True once the server closed the connection within timeoutMs: a close
    // frame or the end of the stream.
    bool closedByServer(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = readFrame(100);
            if (f && f->opcode == 0x8) return true;
            // An absent frame may mean silence or the end of the stream. waitForEnd() answers the
            // second from eof_ without waiting.
            if (!f && waitForEnd(1)) return true;
        }
        return false;
    }

    int fd() const { return fd_; }
    // A small receive buffer (set before connecting) makes a client that
    // does not read fill up quickly.
    void setReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }

private:
    // Leaves the buffer alone and returns absent until a whole frame is there, so it can simply be
    // tried again after each fill().
    std::optional<Frame> parseFrame() {
        if (!unread_.empty()) {
            Frame f = unread_.front();
            unread_.erase(unread_.begin());
            return f;
        }
        if (buffer_.size() < 2) return std::nullopt;
        auto b = reinterpret_cast<const uint8_t*>(buffer_.data());
        Frame f;
        f.fin = (b[0] & 0x80) != 0;
        f.opcode = b[0] & 0x0F;
        const bool masked = (b[1] & 0x80) != 0;
        uint64_t length = b[1] & 0x7F;
        size_t pos = 2;
        // Length codes 126 and 127 announce 2 or 8 further bytes, high byte first. For 0x81 0x7E
        // 0x01 0x00 the length is 256 and the payload starts at 4.
        if (length == 126) {
            if (buffer_.size() < 4) return std::nullopt;
            length = (uint64_t(b[2]) << 8) | b[3];
            pos = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
            pos = 10;
        }
        uint8_t mask[4] = {};
        if (masked) {
            if (buffer_.size() < pos + 4) return std::nullopt;
            std::memcpy(mask, b + pos, 4);
            pos += 4;
        }
        if (buffer_.size() < pos + length) return std::nullopt;
        f.payload = buffer_.substr(pos, length);
        if (masked) {
            for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
        }
        // Erased only after the payload was copied out; `b` points into this buffer and must not
        // be used past here.
        buffer_.erase(0, pos + length);
        return f;
    }

    // Does at most one recv(), and only after poll() reported the socket ready, so the wait stays
    // within the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || eof_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // A reset or other receive error counts as the end of the stream too.
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // -1 means no connection, which fill() and localPort() check before using it.
    int fd_ = -1;
    int receiveBuffer_ = 0;
    // The address text is borrowed from the caller of connectTcpFrom(), which resets this before
    // returning.
    std::optional<std::pair<const char*, uint16_t>> local_;
    bool eof_ = false;
    std::string buffer_;
    std::string responseHead_;
    std::vector<Frame> unread_;
    // A fixed seed gives the same masks in each run, so a failure can be repeated byte for byte.
    std::minstd_rand rng_{12345};
};

}  // namespace hushwall::test
