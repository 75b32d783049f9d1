#pragma once
// sway's IPC socket: the window tree (each window's pid, app id or X11
// class, title, focus and whether it sits in the scratchpad), window events
// and commands. Messages are "i3-ipc", a 32-bit length, a 32-bit type and a
// JSON payload, in host byte order.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushwall {

struct SwayWindow {
    int64_t id = 0;  // sway's container id
    pid_t pid = 0;
    std::string appID;  // app_id, or the X11 class of an Xwayland window
    std::string title;
    bool focused = false;
    bool inScratchpad = false;
};

// The windows of a GET_TREE answer, in tree order; none when it is not one.
std::optional<std::vector<SwayWindow>> parseSwayTree(const std::string& json);

class SwayIpc {
public:
    // The socket named by SWAYSOCK, else a live sway's socket in the
    // runtime directory (sway-ipc.UID.PID.sock) of the session user.
    static std::optional<std::filesystem::path> socketPath(uid_t user);

    // Connects; false when nothing listens there.
    bool connect(const std::filesystem::path& path);
    // Why the socket at `path`, connected as this, is not sway's own: it
    // must be a socket of `user` (or ours), and the process at the other
    // end sway run by them, the compositor itself when its pid is known
    // (`compositor` > 0). Empty when it is.
    std::string untrustedReason(const std::filesystem::path& path, uid_t user, pid_t compositor) const;
    ~SwayIpc();
    int fd() const { return fd_; }

    // One request and its answer (blocking, within the limit).
    std::optional<std::string> request(uint32_t type, const std::string& payload,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    std::optional<std::vector<SwayWindow>> tree();
    bool command(const std::string& text);
    // Subscribes this connection to window events (it then carries events
    // only: read them with readEvents).
    bool subscribeToWindows();
    // Reads what is there without blocking; the payloads of the complete
    // events read. False once the connection is gone.
    bool readEvents(std::vector<std::string>& events);

    static constexpr uint32_t kCommand = 0;
    static constexpr uint32_t kSubscribe = 2;
    static constexpr uint32_t kGetTree = 4;

private:
    bool send(uint32_t type, const std::string& payload);
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace hushwall
