// The whole-message size guard in front of the hub's connections, the
// holding of their output, and the reading of peer text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HubRawClient.hpp"
#include "HushwallAppFeature/Hub/HubClusterState.hpp"
#include "HushwallAppFeature/Hub/HubFrameGuard.hpp"

namespace hushwall::hub {
namespace {

using test::HubRawClient;

std::string frame(uint8_t opcode, uint64_t length, bool fin) {
    const uint8_t mask[4] = {9, 8, 7, 6};
    return HubRawClient::frameHeader(opcode, length, fin, true, mask) + std::string(length, 'p');
}

const std::string kHead = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

struct GuardCase {
    const char* name;
    std::string stream;
    bool ok;
};

TEST(HubFrameGuardTest, CountsFragmentsOfOneMessageAgainstTheLimit) {
    const uint64_t limit = 300;
    const std::vector<GuardCase> cases = {
        {"single frame at the limit", kHead + frame(0x1, 300, true), true},
        {"single frame over the limit", kHead + frame(0x1, 301, true), false},
        {"16-bit length at the limit", kHead + frame(0x2, 300, true) + frame(0x1, 300, true), true},
        {"fragments up to the limit", kHead + frame(0x1, 100, false) + frame(0x0, 100, false) + frame(0x0, 100, true), true},
        {"fragments over the limit", kHead + frame(0x1, 200, false) + frame(0x0, 101, true), false},
        {"control frames between fragments do not count",
         kHead + frame(0x1, 200, false) + frame(0x9, 120, true) + frame(0x0, 100, true), true},
        {"a new message starts a new count", kHead + frame(0x1, 300, true) + frame(0x1, 300, true), true},
        {"64-bit length far over the limit", kHead + HubRawClient::frameHeader(0x1, uint64_t(1) << 62, true, false, nullptr),
         false},
        {"payload bytes are not read as headers", kHead + frame(0x1, 10, true) + frame(0x1, 5, true), true},
        {"bare line feeds end the request head", std::string("GET / HTTP/1.1\nHost: x\n\n") + frame(0x1, 301, true), false},
        {"request head over its own limit", "GET /" + std::string(70000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameGuard whole(limit);
        EXPECT_EQ(whole.feed(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size()), c.ok);
        FrameGuard bytewise(limit);
        bool ok = true;
        for (char ch : c.stream) ok = bytewise.feed(reinterpret_cast<const uint8_t*>(&ch), 1) && ok;
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(bytewise.failed(), !c.ok);
    }
}

// Reads what the other end has, without blocking.
std::string readAvailable(int fd) {
    std::string got;
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, static_cast<size_t>(n));
    return got;
}

// A guarded stream on one end of a socket pair with small buffers; `peer`
// is the other end.
struct SmallSocket {
    SmallSocket() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        peer = fds[1];
        socket = g_socket_new_from_fd(fds[0], nullptr);
        if (!socket) return;
        connection = g_socket_connection_factory_create_connection(socket);
        stream = guardedStream(G_IO_STREAM(connection), 1024, tally);
        output = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(stream));
    }
    ~SmallSocket() {
        if (stream) g_object_unref(stream);
        if (connection) g_object_unref(connection);
        if (socket) g_object_unref(socket);
        closePeer();
    }
    void closePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    int peer = -1;
    GSocket* socket = nullptr;
    GSocketConnection* connection = nullptr;
    std::shared_ptr<OutputTally> tally = std::make_shared<OutputTally>();
    GIOStream* stream = nullptr;
    GPollableOutputStream* output = nullptr;
};

// Output held for one write (appended as the server does), into a socket too
// small for it: what the socket
// does not take stays held and counted as not written, later writes wait
// behind it, and the other end gets every byte in order.
TEST(HubOutputTest, HeldBytesGoInOrderAndWritesWaitBehindThem) {
    SmallSocket small;
    ASSERT_NE(small.socket, nullptr);
    GSocket* socket = small.socket;
    std::shared_ptr<OutputTally>& tally = small.tally;
    GPollableOutputStream* output = small.output;

    std::string expected;
    auto piece = [&](char c, size_t n) {
        std::string bytes(n, c);
        expected += bytes;
        return bytes;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = tally->written;
        for (char c : {'a', 'b', 'c', 'd'}) tally->held += piece(static_cast<char>(c + round), 64 * 1024);
        EXPECT_EQ(tally->written, before) << "held, not written";
        ASSERT_TRUE(sendHeld(*tally, socket, nullptr));
        ASSERT_FALSE(tally->held.empty()) << "the socket cannot take 256 KiB at once";
        EXPECT_EQ(tally->written - before + tally->held.size(), 4u * 64 * 1024);

        // The other end reads as it can; a write goes only behind what is held.
        const std::string later = "later";
        std::string got;
        bool laterWritten = false;
        for (int i = 0; i < 10000 && !laterWritten; ++i) {
            got += readAvailable(small.peer);
            GError* error = nullptr;
            const gssize n =
                g_pollable_output_stream_write_nonblocking(output, later.data(), later.size(), nullptr, &error);
            if (n == gssize(later.size())) {
                laterWritten = true;
                EXPECT_TRUE(tally->held.empty());
            } else {
                EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
                g_clear_error(&error);
            }
        }
        ASSERT_TRUE(laterWritten);
        expected += later;
        for (int i = 0; i < 100 && got.size() < expected.size(); ++i) got += readAvailable(small.peer);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "every byte, in order";
        EXPECT_EQ(tally->written - before, expected.size());
        expected.clear();
    }

    // A socket whose other end is gone drops what is held and says so.
    tally->held += piece('z', 1000);
    small.closePeer();
    GError* error = nullptr;
    EXPECT_FALSE(sendHeld(*tally, socket, &error));
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
    EXPECT_TRUE(tally->held.empty());

}

// A write the socket takes only part of is finished before anything held
// goes: bytes held meanwhile wait (sendHeld sends none of them), and follow
// once the writer has offered the rest, so neither cuts into the other.
TEST(HubOutputTest, HeldBytesWaitForAWriteTheSocketTookOnlyPartOf) {
    SmallSocket small;
    g_socket_set_blocking(small.socket, FALSE);
    ASSERT_NE(small.socket, nullptr);
    GSocket* socket = small.socket;
    std::shared_ptr<OutputTally>& tally = small.tally;
    GPollableOutputStream* output = small.output;

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The stream's writer offers the rest of its bytes until all are
        // taken, as libsoup does with a frame.
        const std::string written(256 * 1024, char('a' + round));
        gssize n = g_pollable_output_stream_write_nonblocking(output, written.data(), written.size(), nullptr, nullptr);
        ASSERT_GT(n, 0);
        ASSERT_LT(size_t(n), written.size()) << "the socket cannot take 256 KiB at once";
        size_t offered = size_t(n);
        EXPECT_EQ(tally->owed, written.size() - offered);

        const std::string held(1000, char('A' + round));
        tally->held += held;
        std::string got;
        for (int i = 0; i < 100000 && offered < written.size(); ++i) {
            got += readAvailable(small.peer);
            ASSERT_TRUE(sendHeld(*tally, socket, nullptr));
            EXPECT_EQ(tally->held, held) << "nothing held goes while the write is unfinished";
            GError* error = nullptr;
            n = g_pollable_output_stream_write_nonblocking(output, written.data() + offered, written.size() - offered,
                                                           nullptr, &error);
            if (n > 0) {
                offered += size_t(n);
            } else {
                EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
                g_clear_error(&error);
            }
        }
        ASSERT_EQ(offered, written.size());
        EXPECT_EQ(tally->owed, 0u);
        for (int i = 0; i < 100000 && !tally->held.empty(); ++i) {
            got += readAvailable(small.peer);
            ASSERT_TRUE(sendHeld(*tally, socket, nullptr));
        }
        ASSERT_TRUE(tally->held.empty());
        for (int i = 0; i < 100 && got.size() < written.size() + held.size(); ++i) got += readAvailable(small.peer);
        ASSERT_EQ(got.size(), written.size() + held.size());
        EXPECT_TRUE(got == written + held) << "the write whole, then what was held";
    }

}

TEST(HubInputTest, NumbersBeyondADoubleAreAbsentAndNothingElseChanges) {
    struct Case {
        std::string text;
        const char* expected;  // compact form after reading, or null when refused
    };
    const std::vector<Case> cases = {
        {R"({"a":1e400,"b":2})", R"({"b":2})"},
        {R"({"a":-1E+400})", R"({})"},
        {R"([1e400,1])", R"([null,1])"},
        {R"({"a":{"b":[2e308]}})", R"({"a":{"b":[null]}})"},
        {"{\"a\":1" + std::string(400, '0') + "}", R"({})"},
        {R"({"a":1e-400})", R"({"a":0.0})"},
        {R"({"a":0.000001e400})", R"({})"},
        {R"({"a":1.7976931348623157e308})", R"({"a":1.7976931348623157e+308})"},
        {R"({"s":"1e400","t":"\"1e400"})", R"({"s":"1e400","t":"\"1e400"})"},
        {R"({"a":1e400)", nullptr},
        // Texts that are not JSON stay refused, however large their numbers.
        {R"({"a":1e400e5})", nullptr},
        {R"({"a":01e400})", nullptr},
        {R"({"a":1.e400})", nullptr},
        {R"({"a":1e400.5})", nullptr},
        {"[" + std::string(400, '1') + "e", nullptr},
        {"[" + std::string(400, '1') + "e]", nullptr},
        {R"({"a":[[[[1]]]]})", R"({"a":[[[[1]]]]})"},
        {R"({"a":[[[[[1]]]]]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parseInput(c.text, 5);
        if (c.expected == nullptr) {
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v);
        EXPECT_EQ(v->dump(), c.expected);
    }
}

}  // namespace
}  // namespace hushwall::hub
