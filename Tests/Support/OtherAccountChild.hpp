#pragma once
// A forked child running as another account (uid and gid 65534, no
// supplementary groups), for tests of what other local users may do, or of
// what this program does when an ordinary user runs it. Only root can drop
// to another uid: possible() says whether this process can.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace hushwall::test {

class OtherAccountChild {
public:
    static constexpr uid_t kUid = 65534;
    // Exit code of a child that could not drop to kUid.
    static constexpr int kCouldNotDrop = 120;

    static bool possible() { return ::geteuid() == 0; }

    OtherAccountChild() = default;
    ~OtherAccountChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OtherAccountChild(const OtherAccountChild&) = delete;
    OtherAccountChild& operator=(const OtherAccountChild&) = delete;

    // Forks; the child drops to kUid and exits with what body returns.
    bool start(const std::function<int()>& body) {
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0 || ::geteuid() != kUid) {
                ::_exit(kCouldNotDrop);
            }
            ::_exit(body());
        }
        return true;
    }

    // Runs `body` as the other account and waits for it: what it returns
    // (empty when everything held), or why there is no answer.
    static std::string report(const std::function<std::string()>& body, int timeoutMs = 120000) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        OtherAccountChild child;
        const bool started = child.start([&] {
            ::close(fds[0]);
            const std::string text = body();
            for (size_t done = 0; done < text.size();) {
                ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            return 0;
        });
        ::close(fds[1]);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (!started) return "could not fork";
        const int code = child.wait(1000);
        if (code == kCouldNotDrop) return "could not drop to uid " + std::to_string(kUid);
        if (code != 0) return "the child did not end well (" + std::to_string(code) + "): " + text;
        return text;
    }

    // The child's exit code; -1 when it was killed or did not end in time.
    int wait(int timeoutMs = 10000) {
        if (pid_ <= 0) return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (done < 0 || std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace hushwall::test
