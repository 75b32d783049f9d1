#pragma once
// Programs that ask the hub to connect with extension origins it has not
// allowed: copies of hushwall-origin-asker under the names of the programs
// they stand for ("chromium", "flooder"), each a process of its own, so the
// hub sees as many programs as there are names.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hushwall::test {

class OriginAsker {
public:
    struct Try {
        int64_t atMs = 0;  // wall clock, when it connected
        int status = 0;
    };

    // Runs the copy named `name` in `dir` (made when missing): asks `count`
    // times (0: until ended), `intervalMs` apart, with `origin` ("%d" is
    // the number of the try); `forking`: each try from a new process.
    OriginAsker(const std::filesystem::path& dir, const std::string& name, uint16_t port, const std::string& origin,
                long count, long intervalMs, bool forking = false) {
        std::filesystem::create_directories(dir);
        const auto program = dir / name;
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file(HUSHWALL_ORIGIN_ASKER, program);
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const std::string portText = std::to_string(port);
            const std::string countText = std::to_string(count);
            const std::string intervalText = std::to_string(intervalMs);
            ::execl(program.c_str(), name.c_str(), portText.c_str(), origin.c_str(), countText.c_str(),
                    intervalText.c_str(), forking ? "fork" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        fromAsker_ = out[0];
        ::fcntl(fromAsker_, F_SETFL, O_NONBLOCK);
    }
    ~OriginAsker() {
        stop();
        if (fromAsker_ >= 0) ::close(fromAsker_);
    }
    OriginAsker(const OriginAsker&) = delete;
    OriginAsker& operator=(const OriginAsker&) = delete;

    pid_t pid() const { return pid_; }

    // The tries so far.
    const std::vector<Try>& tries() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fromAsker_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::istringstream line(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            Try t;
            if (line >> t.atMs >> t.status) tries_.push_back(t);
        }
        return tries_;
    }

    // Waits for a program with a count to finish; true when it did.
    bool finished(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fromAsker_ = -1;
    std::string pending_;
    std::vector<Try> tries_;
};

}  // namespace hushwall::test
