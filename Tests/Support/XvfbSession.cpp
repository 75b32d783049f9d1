#include "Support/XvfbSession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Support/SpawnedProcess.hpp"

namespace hushwall::test {

namespace {

std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos) j = list.size();
        std::string candidate = list.substr(i, j - i) + "/" + name;
        i = j + 1;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// True once the window manager has put its check window on the root.
bool windowManagerReady(const std::string& display) {
    std::string xprop = findProgram("xprop");
    if (xprop.empty()) return true;  // cannot tell: go on
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        std::string d = "DISPLAY=" + display;
        char* envp[] = {d.data(), nullptr};
        char* argv[] = {xprop.data(), const_cast<char*>("-root"), const_cast<char*>("_NET_SUPPORTING_WM_CHECK"),
                        nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out.find("window id") != std::string::npos;
}

}  // namespace

bool XvfbSession::available() { return !findProgram("Xvfb").empty() && !findProgram("openbox").empty(); }

XvfbSession::XvfbSession(const Options& options) {
    std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        error_ = "Xvfb is not installed";
        return;
    }
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::string fdText = std::to_string(pipefd[1]);
    std::string screen = options.screen;
    server_ = ::fork();
    if (server_ == 0) {
        ::close(pipefd[0]);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::setpgid(0, 0);
        char* argv[] = {xvfb.data(), const_cast<char*>("-displayfd"), fdText.data(), const_cast<char*>("-screen"),
                        const_cast<char*>("0"), screen.data(), const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"), const_cast<char*>("-noreset"), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipefd[0], POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r > 0) {
            char buffer[32];
            ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
    }
    ::close(pipefd[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        return;
    }
    display_ = ":" + number;
    if (!options.windowManager) return;
    std::string openbox = findProgram("openbox");
    if (openbox.empty()) {
        error_ = "openbox is not installed";
        return;
    }
    SpawnedProcess::Options wm;
    wm.environment["DISPLAY"] = display_;
    windowManager_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{openbox, "--sm-disable"}, wm);
    if (!eventually([&] { return windowManagerReady(display_); }, std::chrono::seconds(20))) {
        error_ = "openbox did not start";
    }
}

XvfbSession::~XvfbSession() {
    windowManager_.reset();
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(server_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(server_, SIGKILL);
                ::waitpid(server_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void XvfbSession::exportDisplay() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

pid_t XvfbSession::serverPID() const { return server_; }

pid_t XvfbSession::windowManagerPID() const { return windowManager_ ? windowManager_->pid() : -1; }

}  // namespace hushwall::test
