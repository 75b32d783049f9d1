/*
 * Runs one dbus-daemon per object. The constructor writes a configuration into a fresh directory,
 * opens it to other users where asked, spawns the daemon and polls its socket. Each early return
 * sets error_ and leaves address_ empty, so callers check ok() before they use the address.
 */
#include "Support/DbusSession.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

namespace {

// Looks in fixed directories and ignores PATH; the first executable match wins, and an empty
// string means none was found.
std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Tries a real connection, because the socket file can exist before the daemon listens on it.
bool accepts(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the zeroed structure keeps its
    // terminator. The temporary directory's path has to be short enough to fit.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool DbusSession::available() { return !findProgram("dbus-daemon").empty(); }

DbusSession::DbusSession(const Options& options) {
    const std::string daemon = findProgram("dbus-daemon");
    if (daemon.empty()) {
        error_ = "dbus-daemon is not installed";
        return;
    }
    dir_ = std::make_unique<TempDir>();
    const std::string socketPath = (dir_->path() / "bus").string();
    // The daemon's own configuration: the session defaults on our socket.
    const std::string config = (dir_->path() / "session.conf").string();
    {
        // The enclosing scope closes the stream, so the whole configuration is written out before
        // the daemon reads it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << socketPath
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
            << (options.everyUser ? "    <allow user=\"*\"/>\n" : "")
            << "  </policy>\n"
               "</busconfig>\n";
    }
    // The daemon creates its socket in this directory and so needs to own it. A gid of -1 leaves
    // the group as it is.
    if (options.uid) {
        ::chown(dir_->path().c_str(), *options.uid, options.gid.value_or(static_cast<gid_t>(-1)));
    }
    // Other users must be able to pass through the directory to reach the socket, and the daemon's
    // user must be able to read the configuration.
    if (options.uid || options.everyUser) {
        ::chmod(dir_->path().c_str(), 0755);
        ::chmod(config.c_str(), 0644);
    }
    SpawnedProcess::Options spawn;
    spawn.uid = options.uid;
    spawn.gid = options.gid;
    // --nofork keeps the daemon in the spawned process itself, so daemon_ stays the handle to the
    // running bus.
    daemon_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{daemon, "--nofork", "--nopidfile", "--config-file=" + config}, spawn);
    if (!eventually([&] { return accepts(socketPath); }, std::chrono::seconds(20))) {
        error_ = "dbus-daemon did not start";
        return;
    }
    address_ = "unix:path=" + socketPath;
}

// Lets go of the daemon while its directory still exists. Defined here because the header only
// forward-declares the types that the unique_ptrs delete.
DbusSession::~DbusSession() { daemon_.reset(); }

// Replaces an existing value, and the variable outlives this object. Call it before other threads
// read the environment.
void DbusSession::exportAddress() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

}  // namespace hushwall::test
