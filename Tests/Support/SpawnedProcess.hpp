#pragma once
// A child process for tests: spawned with a given argument list and
// environment (optionally under another uid/gid), waited for with a time
// limit, and killed at scope end if still running.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hushwall::test {

class SpawnedProcess {
public:
    struct Options {
        // Variables set (or replaced) over the current environment.
        std::map<std::string, std::string> environment{};
        // Run as this uid/gid (the parent must be root).
        std::optional<uid_t> uid{};
        std::optional<gid_t> gid{};
        // stdout/stderr to /dev/null.
        bool quiet = true;
        // Lead a process session of its own (as a launcher's programs do).
        bool newSession = false;
    };

    SpawnedProcess(const std::vector<std::string>& argv, const Options& options);
    explicit SpawnedProcess(const std::vector<std::string>& argv) : SpawnedProcess(argv, Options{}) {}
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // waitpid with a time limit; the raw status, or absent on time-out.
    // `flags` may add WUNTRACED / WCONTINUED to see stops and continues.
    std::optional<int> wait(std::chrono::milliseconds limit, int flags = 0);

    // Sends SIGKILL and reaps.
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The path of the running test program.
std::string currentExecutable();

// Polls `condition` every 20 ms until it holds or the limit passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace hushwall::test

#include <thread>

template <typename F>
bool hushwall::test::eventually(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
