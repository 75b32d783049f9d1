// Who is behind a socket, and whether that is the compositor's own program
// run by the session's user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Desktop/Wayland/PeerProcess.hpp"

namespace hushwall {
namespace {

// Checks the two steps that settle whether a peer is accepted: socketPeer finds the process behind
// a socket, and untrustedPeerReason holds it against program names and a user, giving a reason or
// an empty text. The first test has both socket ends in this process, so the right answer is
// known; the second builds its peers by hand and needs no socket.
TEST(PeerProcess, TheKernelNamesTheProcessAtTheOtherEndOfASocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto peer = socketPeer(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->executable, std::filesystem::read_symlink("/proc/self/exe").string());
    // A bad descriptor gives no peer instead of a made-up one, and the table below shows that no
    // peer is refused.
    EXPECT_EQ(socketPeer(-1), std::nullopt);
}

TEST(PeerProcess, OnlyTheNamedProgramOfTheSessionsUserIsTrusted) {
    const uid_t us = ::geteuid();
    // The rows show that a peer passes with the session user's uid or with this process's own;
    // only a peer that is neither is refused.
    const uid_t other = us + 4242;
    struct Case {
        std::optional<PeerProcess> peer;
        uid_t user;
        const char* says;  // empty: trusted
    } cases[] = {
        {PeerProcess{10, us, "/usr/bin/kwin_wayland"}, us, ""},
        {PeerProcess{10, us, "/usr/bin/kwin_x11"}, us, ""},
        {PeerProcess{10, other, "/usr/bin/kwin_wayland"}, other, ""},
        {PeerProcess{10, us, "/usr/bin/kwin_wayland"}, other, ""},
        {PeerProcess{10, other, "/usr/bin/kwin_wayland"}, us, "runs as another user (uid"},
        {PeerProcess{10, us, "/usr/bin/python3"}, us, "runs /usr/bin/python3, not kwin_wayland or kwin_x11"},
        {PeerProcess{10, us, "/home/me/kwin_wayland.sh"}, us, "not kwin_wayland or kwin_x11"},
        {PeerProcess{10, us, "/usr/bin/kwin_waylandx"}, us, "not kwin_wayland"},
        {PeerProcess{10, us, ""}, us, "program cannot be read"},
        {std::nullopt, us, "no process could be found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer ? c.peer->executable + " uid " + std::to_string(c.peer->uid) : "no peer");
        const std::string why = untrustedPeerReason(c.peer, {"kwin_wayland", "kwin_x11"}, c.user);
        if (std::string(c.says).empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace hushwall
