#pragma once
// A forked child running as another account (uid and gid 65534, no
// supplementary groups), for tests of what other local users may do. Only
// root can drop to another uid: possible() says whether this process can.
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
