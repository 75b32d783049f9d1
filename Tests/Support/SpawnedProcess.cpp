/*
 * Starts a program as a child process with a merged environment and an optional change of user,
 * then waits for it or kills it. The constructor forks; the child goes on to execve or leaves with
 * code 125, 126 or 127, while the parent keeps the pid and a reaped flag. wait() and kill() both
 * set that flag once the child is collected and return early when it is set, so a collected pid is
 * not signalled again.
 */
#include "Support/SpawnedProcess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hushwall::test {

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw std::invalid_argument("SpawnedProcess: empty argv");
    // Everything the child needs is prepared before fork.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The map holds one value per name, so an option replaces the inherited variable. A variable
    // can be made empty this way, but not removed.
    for (const auto& [k, v] : options.environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // These pointers lead into envStrings, which must be complete by now: growing the vector later
    // could move the strings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (options.quiet) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
        }
        // A process group of its own either way; a session too when asked.
        if (!options.newSession || ::setsid() < 0) ::setpgid(0, 0);
        // Groups change before the uid, because after setuid the process lacks the privilege to
        // change them.
        if (options.gid) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0) ::_exit(126);
        }
        if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
        // A test program that dies leaves nothing running behind (a changed
        // uid clears this, so it is set after).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl call sends no death signal; the changed parent pid
        // reveals that case.
        if (::getppid() != parent) ::_exit(125);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

SpawnedProcess::~SpawnedProcess() {
    if (running()) kill();
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds limit, int flags) {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG | flags);
        if (r == pid_) {
            // Stops and continues, seen through flags, leave the child alive and still to be
            // collected.
            if (WIFEXITED(status) || WIFSIGNALED(status)) reaped_ = true;
            return status;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void SpawnedProcess::kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

std::string currentExecutable() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length comes from its result.
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace hushwall::test
