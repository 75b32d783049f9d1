#pragma once
// A private D-Bus session bus for tests: dbus-daemon on a socket in its own
// temporary directory, stopped at scope end. GApplication needs a session
// bus to register its name; each test gets one of its own, so instances of
// different tests never meet.
//
//   test::DbusSession bus;
//   ASSERT_TRUE(bus.ok()) << bus.error();
//   bus.exportAddress();   // DBUS_SESSION_BUS_ADDRESS for this process
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace hushwall::test {

class SpawnedProcess;
class TempDir;

class DbusSession {
public:
    struct Options {
        // Run the daemon as this user (the parent must be root); only that
        // user may then connect.
        std::optional<uid_t> uid{};
        std::optional<gid_t> gid{};
        // Let every user connect (a root test talking to an application it
        // runs as another user).
        bool everyUser = false;
    };

    DbusSession() : DbusSession(Options{}) {}
    explicit DbusSession(const Options& options);
    ~DbusSession();
    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // "unix:path=..."
    const std::string& address() const { return address_; }
    void exportAddress() const;

    static bool available();

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<SpawnedProcess> daemon_;
    std::string address_;
    std::string error_;
};

}  // namespace hushwall::test
