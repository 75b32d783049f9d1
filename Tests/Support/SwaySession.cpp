/*
 * Brings up a headless sway under dbus-run-session and holds on to its sockets, display name and
 * process. The constructor picks a user, prepares a runtime directory and a config, starts sway,
 * and polls until the IPC socket, the Wayland socket and the X display are there and swaymsg gets
 * an answer. The failures it checks for leave a text in error_, which ok() looks at. spawn(),
 * message() and screenshot() work from the values recorded then, and kill() ends sway before the
 * process that wraps it.
 */
#include "Support/SwaySession.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Support/SpawnedProcess.hpp"

namespace hushwall::test {

namespace fs = std::filesystem;

namespace {

bool installed(const std::string& program) {
    // The name goes into the shell command unquoted, so it must be a plain word, as the fixed
    // names in unavailable() are.
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes one shell word of any text. A quote inside closes the quoted part, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string SwaySession::unavailable() {
    for (const char* program : {"sway", "swaymsg", "Xwayland", "dbus-run-session", "grim", "xhost"}) {
        if (!installed(program)) return std::string(program) + " is not installed";
    }
    return {};
}

SwaySession::SwaySession() {
    if (std::string why = unavailable(); !why.empty()) {
        error_ = why;
        return;
    }
    uid_ = ::geteuid();
    gid_ = ::getegid();
    if (uid_ == 0) {
        struct passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            error_ = "no user nobody to run sway as";
            return;
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }
    ::chmod(dir_.path().c_str(), 0755);
    // mkdtemp makes the test folder for its owner alone; mode 0755 lets the other uid pass through
    // to the config and to this directory, which itself stays private.
    runtime_ = dir_.path() / "runtime";
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const fs::path displayFile = runtime_ / "x11-display";
    const fs::path config = dir_.path() / "config";
    // The exec line runs inside sway, where DISPLAY names its Xwayland, and the file it writes is
    // how that name gets back here. The stream is a temporary, so the config is flushed and closed
    // before sway starts.
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x800 position 0 0\n"
                             "xwayland force\n"
                             "default_border none\n"
                             // Xwayland lets in its own user only: a root test
                             // process is let in too.
                             "exec sh -c '"
                          << (::geteuid() == 0 && uid_ != 0 ? "xhost +si:localuser:root >/dev/null; " : "")
                          << "echo \"$DISPLAY\" > " << displayFile.string() << "'\n";
    ::chmod(config.c_str(), 0644);
    // sway creates its sockets in this directory, and the shell its log, under the chosen uid, so
    // that uid has to own it.
    if (::chown(runtime_.c_str(), uid_, gid_) != 0) {
        error_ = "cannot hand the runtime directory to uid " + std::to_string(uid_);
        return;
    }

    SpawnedProcess::Options options;
    options.environment = {{"XDG_RUNTIME_DIR", runtime_.string()},
                           {"HOME", runtime_.string()},
                           {"WLR_BACKENDS", "headless"},
                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                           {"WLR_RENDERER", "pixman"}};
    options.uid = uid_;
    options.gid = gid_;
    const fs::path log = runtime_ / "sway.log";
    // Options can only add or replace variables, so the shell unsets those that would point at
    // another session. The two paths arrive as $0 and $1 and need no quoting in the script.
    // Because of exec, the pid held here is that of dbus-run-session, not of sway.
    process_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "unset SWAYSOCK WAYLAND_DISPLAY DISPLAY; exec dbus-run-session -- sway -c \"$0\" >\"$1\" 2>&1",
                                 config.string(), log.string()},
        options);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // running() only reads a flag; the wait with no time limit to spend is what notices and
        // collects a process that has ended.
        if (!process_->running() || process_->wait(std::chrono::milliseconds(0))) {
            std::ifstream in(log);
            error_ = "sway ended at start: " + std::string(std::istreambuf_iterator<char>(in), {});
            return;
        }
        std::error_code ec;
        if (ipcSocket_.empty()) {
            for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("sway-ipc.", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".sock") {
                    ipcSocket_ = entry.path().string();
                    // The pid is the last number before ".sock". For "sway-ipc.65534.1234.sock"
                    // (24 characters) the search starts at index 18 and finds the dot at 14, so
                    // the 4 characters from 15 on give 1234.
                    const size_t dot = name.rfind('.', name.size() - 6);
                    swayPID_ = std::stoi(name.substr(dot + 1, name.size() - 5 - dot - 1));
                }
            }
        }
        if (fs::exists(runtime_ / "wayland-1", ec)) waylandDisplay_ = (runtime_ / "wayland-1").string();
        std::ifstream in(displayFile);
        std::string display;
        // The file may be absent or still empty on early passes. A display of ":1" leads to the
        // socket /tmp/.X11-unix/X1, which must exist as well.
        if (in >> display && display.size() > 1) {
            const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
            if (fs::exists(socket, ec)) x11Display_ = display;
        }
        // A socket file does not prove that sway answers, so a request is made last, and only once
        // the three names are known.
        if (!ipcSocket_.empty() && !waylandDisplay_.empty() && !x11Display_.empty() &&
            message("-t get_version")) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    error_ = "sway did not come up within 20 s: " + std::string(std::istreambuf_iterator<char>(in), {});
}

SwaySession::~SwaySession() { kill(); }

void SwaySession::kill() {
    if (swayPID_ > 0) ::kill(swayPID_, SIGTERM);
    // dbus-run-session ends when sway does, so it is given 5 seconds before SIGKILL. If sway's pid
    // was never learned, no SIGTERM was sent and this is what ends the session.
    if (process_ && process_->running() && !process_->wait(std::chrono::seconds(5))) process_->kill();
    swayPID_ = -1;
}

std::map<std::string, std::string> SwaySession::environment() const {
    return {{"WAYLAND_DISPLAY", waylandDisplay_},
            {"DISPLAY", x11Display_},
            {"SWAYSOCK", ipcSocket_},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "sway"}};
}

std::unique_ptr<SpawnedProcess> SwaySession::spawn(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& extra) const {
    SpawnedProcess::Options options;
    options.environment = environment();
    options.environment["XDG_RUNTIME_DIR"] = runtime_.string();
    options.environment["HOME"] = runtime_.string();
    options.environment["NO_AT_BRIDGE"] = "1";
    // These come last, so a caller can replace even the display variables set above.
    for (const auto& [k, v] : extra) options.environment[k] = v;
    options.uid = uid_;
    options.gid = gid_;
    return std::make_unique<SpawnedProcess>(argv, options);
}

// The arguments reach the shell as written, so a caller has to quote what the shell would
// otherwise split or expand.
std::optional<std::string> SwaySession::message(const std::string& arguments) const {
    const std::string command = "SWAYSOCK=" + quoted(ipcSocket_) + " swaymsg " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // pclose returns the exit status of the command; on anything but 0 the output read so far is
    // dropped.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

bool SwaySession::screenshot(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    // The recorded display is an absolute path, so grim finds the socket without XDG_RUNTIME_DIR.
    const std::string command =
        "WAYLAND_DISPLAY=" + quoted(waylandDisplay_) + " grim " + quoted(path.string()) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && fs::exists(path);
}

}  // namespace hushwall::test
