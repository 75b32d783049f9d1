/*
 * Finds sway's IPC socket, connects to it, checks who answers, and turns its JSON into window
 * records, command results and raw event payloads. One object holds one connection: connect has to
 * succeed first, and untrustedReason then asks about the peer of that same descriptor. tree,
 * command and subscribeToWindows are blocking round trips through request. After
 * subscribeToWindows the descriptor is non-blocking and belongs to readEvents, which keeps a
 * partly received message in buffer_ between calls.
 */
#include "Platform/Desktop/Wayland/SwayIpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/Desktop/Wayland/PeerProcess.hpp"

namespace hushwall {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The magic is a char array without a terminating null, so the header is 6 + 4 + 4 = 14 bytes.
constexpr size_t kHeader = sizeof kMagic + 8;
// 64 MiB. A larger announced length fails the read instead of letting one header make us buffer up
// to 4 GiB.
constexpr uint32_t kMaxPayload = 64u << 20;

// Walks the tree depth first, adding a node before its children. `scratchpad` is passed by value,
// so once the scratchpad workspace sets it, it holds for that subtree and not for the siblings.
void collect(const nlohmann::json& node, bool scratchpad, std::vector<SwayWindow>& out) {
    if (!node.is_object()) return;
    if (node.value("type", "") == "workspace" && node.value("name", "") == "__i3_scratch") scratchpad = true;
    const auto pid = node.find("pid");
    // Only nodes with an integer pid and an id become windows; other nodes are still descended
    // into.
    if (pid != node.end() && pid->is_number_integer() && node.contains("id")) {
        SwayWindow w;
        w.id = node["id"].is_number_integer() ? node["id"].get<int64_t>() : 0;
        w.pid = static_cast<pid_t>(pid->get<int64_t>());
        const auto app = node.find("app_id");
        if (app != node.end() && app->is_string()) w.appID = app->get<std::string>();
        const auto props = node.find("window_properties");
        // The X11 class is used only when app_id is missing, null or empty.
        if (w.appID.empty() && props != node.end() && props->is_object()) {
            const auto cls = props->find("class");
            if (cls != props->end() && cls->is_string()) w.appID = cls->get<std::string>();
        }
        const auto name = node.find("name");
        if (name != node.end() && name->is_string()) w.title = name->get<std::string>();
        w.focused = node.value("focused", false);
        w.inScratchpad = scratchpad;
        out.push_back(std::move(w));
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        const auto children = node.find(key);
        if (children == node.end() || !children->is_array()) continue;
        for (const auto& child : *children) collect(child, scratchpad, out);
    }
}

// Waits against a fixed deadline, so a signal that interrupts poll does not restart the full wait.
// A hang-up without the wanted event counts as failure.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left truncates to 0 and ends the wait; a negative value must not
        // reach poll, where it would mean no timeout.
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return (p.revents & events) != 0;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

std::optional<std::vector<SwayWindow>> parseSwayTree(const std::string& json) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails
    // the next test.
    auto root = nlohmann::json::parse(json, nullptr, false);
    if (!root.is_object()) return std::nullopt;
    std::vector<SwayWindow> out;
    collect(root, false, out);
    return out;
}

std::optional<std::filesystem::path> SwayIpc::socketPath(uid_t user) {
    if (const char* named = std::getenv("SWAYSOCK"); named && *named) return std::filesystem::path(named);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::string prefix = "sway-ipc." + std::to_string(user) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        // The 6 is ".sock" plus at least one pid digit. For uid 1000 the prefix has 14 characters,
        // so "sway-ipc.1000.4242.sock" (23) passes and the pid is the 23 - 14 - 5 = 4 characters
        // after the prefix.
        if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 6 ||
            name.compare(name.size() - 5, 5, ".sock") != 0) {
            continue;
        }
        const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - 5);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A socket file can outlive its sway, so the pid in its name must still belong to a
        // process called sway.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string program;
        if (comm >> program && program == "sway") return entry.path();
    }
    return std::nullopt;
}

bool SwayIpc::connect(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must leave room for the terminating null that the copy below includes.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Back to -1, so that send and readEvents refuse and the destructor does not close the
        // number a second time.
        fd_ = -1;
        return false;
    }
    return true;
}

std::string SwayIpc::untrustedReason(const std::filesystem::path& path, uid_t user, pid_t compositor) const {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at `path` is reported as not being a
    // socket.
    if (::lstat(path.c_str(), &st) != 0) return "it is gone";
    if (!S_ISSOCK(st.st_mode)) return "it is not a socket";
    if (st.st_uid != user && st.st_uid != ::geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
    const auto peer = socketPeer(fd_);
    if (std::string why = untrustedPeerReason(peer, {"sway"}, user); !why.empty()) return why;
    // `peer` can be dereferenced here because an absent peer has already been given a reason by
    // untrustedPeerReason.
    if (compositor > 0 && peer->pid != compositor) {
        return "process " + std::to_string(peer->pid) + " answers it, not the compositor of this display (process " +
               std::to_string(compositor) + ")";
    }
    return {};
}

SwayIpc::~SwayIpc() {
    if (fd_ >= 0) ::close(fd_);
}

bool SwayIpc::send(uint32_t type, const std::string& payload) {
    if (fd_ < 0) return false;
    std::string message(kMagic, sizeof kMagic);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    size_t sent = 0;
    while (sent < message.size()) {
        // A stream socket may take only part of the message, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an error return; otherwise SIGPIPE could end the process.
        const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> SwayIpc::request(uint32_t type, const std::string& payload, std::chrono::milliseconds limit) {
    if (!send(type, payload)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string in;
    // Starts as the header size and grows once the length is known: a 20-byte payload makes it 14
    // + 20 = 34. An empty payload leaves it at 14 and the answer is an empty string.
    size_t want = kHeader;
    while (in.size() < want) {
        if (!waitFor(fd_, POLLIN, deadline)) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        in.append(chunk, static_cast<size_t>(n));
        if (in.size() >= kHeader && want == kHeader) {
            if (std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
            uint32_t length = 0;
            std::memcpy(&length, in.data() + sizeof kMagic, 4);
            if (length > kMaxPayload) return std::nullopt;
            want = kHeader + length;
        }
    }
    return in.substr(kHeader, want - kHeader);
}

std::optional<std::vector<SwayWindow>> SwayIpc::tree() {
    auto answer = request(kGetTree, "");
    if (!answer) return std::nullopt;
    return parseSwayTree(*answer);
}

bool SwayIpc::command(const std::string& text) {
    auto answer = request(kCommand, text);
    if (!answer) return false;
    auto results = nlohmann::json::parse(*answer, nullptr, false);
    if (!results.is_array() || results.empty()) return false;
    // sway answers with one result per command in the text; a single failed one makes the whole
    // call false.
    for (const auto& r : results) {
        if (!r.is_object() || !r.value("success", false)) return false;
    }
    return true;
}

bool SwayIpc::subscribeToWindows() {
    auto answer = request(kSubscribe, R"(["window"])");
    if (!answer) return false;
    auto result = nlohmann::json::parse(*answer, nullptr, false);
    if (!result.is_object() || !result.value("success", false)) return false;
    // Switched after the answer has been read: readEvents drains the socket until recv reports
    // EAGAIN, and on a blocking descriptor it would hang there.
    const int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SwayIpc::readEvents(std::vector<std::string>& events) {
    if (fd_ < 0) return false;
    while (true) {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
    while (buffer_.size() >= kHeader) {
        if (std::memcmp(buffer_.data(), kMagic, sizeof kMagic) != 0) return false;
        uint32_t length = 0;
        std::memcpy(&length, buffer_.data() + sizeof kMagic, 4);
        if (length > kMaxPayload) return false;
        // An incomplete message stays for the next call. With 120 bytes buffered and a 100-byte
        // payload, one event of 114 bytes is taken and 6 bytes remain.
        if (buffer_.size() < kHeader + length) break;
        events.push_back(buffer_.substr(kHeader, length));
        buffer_.erase(0, kHeader + length);
    }
    return true;
}

}  // namespace hushwall
