#pragma once
// A headless sway for tests (pixman renderer, one 1280x800 output, Xwayland
// started at once), run as "nobody" when the test runs as root (sway
// refuses root) with a private runtime directory. Clients get environment()
// (WAYLAND_DISPLAY as an absolute path, DISPLAY of its Xwayland, SWAYSOCK);
// a root test process may talk to both sockets. Stopped at scope end.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"

namespace hushwall::test {

class SpawnedProcess;

class SwaySession {
public:
    SwaySession();
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& waylandDisplay() const { return waylandDisplay_; }  // absolute path
    const std::string& x11Display() const { return x11Display_; }          // ":N"
    const std::string& ipcSocket() const { return ipcSocket_; }
    const std::filesystem::path& runtimeDirectory() const { return runtime_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    pid_t compositorPID() const { return swayPID_; }
    // What a client of this compositor needs in its environment.
    std::map<std::string, std::string> environment() const;

    // Starts a client as the compositor's user with environment() (its
    // runtime directory as XDG_RUNTIME_DIR and HOME) plus `extra`.
    std::unique_ptr<SpawnedProcess> spawn(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& extra = {}) const;
    // swaymsg with these arguments; its standard output, none when it fails.
    std::optional<std::string> message(const std::string& arguments) const;
    // Saves the output as `path` (PNG, through grim); true when written.
    bool screenshot(const std::filesystem::path& path) const;
    // Ends the compositor now (its clients lose their connection).
    void kill();

    // Why sway cannot run here, empty when it can: a missing program.
    static std::string unavailable();

private:
    TempDir dir_;
    std::filesystem::path runtime_;
    std::string waylandDisplay_, x11Display_, ipcSocket_, error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t swayPID_ = -1;
    std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace hushwall::test
