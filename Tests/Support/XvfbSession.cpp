/*
 * Runs an Xvfb server for tests and, when asked, a window manager and the picom compositor on its
 * display. The constructor forks the server, reads the display number it chose from a pipe, and
 * hands over to useWindowManager() and useCompositor(), which keep their programs as owned
 * SpawnedProcess objects, so that dropping one kills it. Failures leave a text in error_. The
 * destructor ends both clients before the server they are connected to.
 */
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
    // The end of the list counts as a separator, so the last entry is tried too. For
    // "/usr/bin:/bin" (13 characters) the passes cover 0 to 8 and 9 to 13, and then i is 14 and
    // the loop ends.
    while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos) j = list.size();
        std::string candidate = list.substr(i, j - i) + "/" + name;
        i = j + 1;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The window manager's check window named on the root ("" while there is
// none; "?" when xprop is missing).
std::string checkWindow(const std::string& display) {
    std::string xprop = findProgram("xprop");
    if (xprop.empty()) return "?";
    int pipefd[2];
    // Close-on-exec drops both pipe ends in xprop, while the copy made by dup2 on descriptor 1
    // stays open. The read loop below therefore sees the end of the output when xprop exits.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return "";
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
    // Keeps the text from "window id" on, such as "window id # 0x200001", so that two answers can
    // be compared as strings. Without a check window xprop prints no such text and the result is
    // empty.
    size_t at = out.find("window id");
    return at == std::string::npos ? "" : out.substr(at);
}

}  // namespace

bool XvfbSession::available() { return available("openbox"); }

bool XvfbSession::available(const std::string& program) {
    return !findProgram("Xvfb").empty() && !findProgram(program).empty();
}

XvfbSession::XvfbSession(const Options& options) {
    std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        error_ = "Xvfb is not installed";
        return;
    }
    int pipefd[2];
    // No close-on-exec here: the write end has to survive execv, since Xvfb gets its number
    // through -displayfd and writes the chosen display there.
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
        // -noreset keeps the server from resetting when its last client disconnects, as can happen
        // between a short xprop call and the next client.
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
        // Short polls let the deadline be checked even when the server stays silent.
        pollfd p{pipefd[0], POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r > 0) {
            char buffer[32];
            ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
            // The parent has closed its own write end, so a server that dies early shows up as end
            // of file here and not as a 20 second wait.
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
            // The number can arrive in pieces; the newline marks it complete. "99\n" ends up as
            // the display ":99".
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
    // The compositor is started only after the window manager has shown its check window.
    if (!useWindowManager(options.windowManagerName)) return;
    if (options.compositor) useCompositor(true);
}

bool XvfbSession::useWindowManager(const std::string& name) {
    if (windowManager_ && windowManagerName_ == name) return true;
    std::string program = findProgram(name);
    if (program.empty()) {
        error_ = name + " is not installed";
        return false;
    }
    // The one running leaves first; a new one waits for its own check
    // window.
    std::string previous = windowManager_ ? checkWindow(display_) : "";
    windowManager_.reset();
    SpawnedProcess::Options wm;
    wm.environment["DISPLAY"] = display_;
    // xfwm4 has its own spelling for the switch that turns session management off. It and metacity
    // also get their built-in compositing turned off, as a screen has room for one compositing
    // manager, and that may be picom.
    std::vector<std::string> argv{program, name == "xfwm4" ? "--sm-client-disable" : "--sm-disable"};
    if (name == "xfwm4") argv.push_back("--compositor=off");
    if (name == "metacity") {
        argv.push_back("--compositor=none");
        // No settings daemon or session bus needed.
        wm.environment["GSETTINGS_BACKEND"] = "memory";
        wm.environment["NO_AT_BRIDGE"] = "1";
    }
    windowManager_ = std::make_unique<SpawnedProcess>(argv, wm);
    windowManagerName_ = name;
    if (!eventually(
            [&] {
                std::string now = checkWindow(display_);
                // The old window manager was ended with SIGKILL, so its property can still be on
                // the root; an answer equal to the previous one is not yet the new program's. With
                // "?" nothing can be checked, and the start is taken as done.
                return !now.empty() && (now == "?" || now != previous);
            },
            std::chrono::seconds(20))) {
        error_ = name + " did not start";
        return false;
    }
    return true;
}

bool XvfbSession::useCompositor(bool on) {
    // Both directions can be repeated: turning it off when none runs, or on when one is held,
    // changes nothing and returns true.
    if (!on) {
        compositor_.reset();
        return true;
    }
    if (compositor_) return true;
    std::string picom = findProgram("picom");
    if (picom.empty()) {
        error_ = "picom is not installed";
        return false;
    }
    SpawnedProcess::Options cm;
    cm.environment["DISPLAY"] = display_;
    // No configuration file: no shadows or fading of its own, so what shows
    // is what the windows draw.
    compositor_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{picom, "--backend", "xrender", "--config", "/dev/null"}, cm);
    // There is no wait for picom to take over the screen; true means that its process was started.
    return true;
}

XvfbSession::~XvfbSession() {
    compositor_.reset();
    windowManager_.reset();
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid gives 0 while the server still runs. After 5 seconds SIGKILL follows, with a
        // blocking wait so that no zombie is left behind.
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

// Changes the environment of the whole test process, which a SpawnedProcess started later copies.
// WAYLAND_DISPLAY goes away so that toolkits which prefer Wayland use this X display.
void XvfbSession::exportDisplay() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

pid_t XvfbSession::serverPID() const { return server_; }

// The pid is -1 while no window manager is held.
pid_t XvfbSession::windowManagerPID() const { return windowManager_ ? windowManager_->pid() : -1; }

}  // namespace hushwall::test
