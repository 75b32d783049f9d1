#pragma once
// A program of the session that takes a compositor's bus names
// (org.kde.KWin, org.gnome.Shell) and plays the part: it takes KWin's
// script calls and sends Hushwall's KWin object window reports a few times
// a second (in the old form and with a made-up secret), and answers the
// GNOME extension's window list, each time with one focused window of
// `pid` under `appID`. It runs on a thread of its own with its own bus
// connection; the names go when it does.
//
//   test::BusNameStandIn standIn(bus.address(), sleeper.pid(), "org.example.Forged");
//   ASSERT_TRUE(standIn.ok());
#include <gio/gio.h>
#include <sys/types.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace hushwall::test {

class BusNameStandIn {
public:
    BusNameStandIn(const std::string& address, pid_t pid, const std::string& appID,
                   std::vector<std::string> names = {"org.kde.KWin", "org.gnome.Shell"});
    ~BusNameStandIn();
    BusNameStandIn(const BusNameStandIn&) = delete;
    BusNameStandIn& operator=(const BusNameStandIn&) = delete;

    // It owns every name.
    bool ok() const { return ok_; }

private:
    struct Access;
    void run(const std::string& address, std::promise<bool>& ready);
    std::string report() const;

    pid_t pid_;
    std::string appID_;
    std::vector<std::string> names_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    bool ok_ = false;
};

}  // namespace hushwall::test
