// Which processes are of our desktop session, as the user and as root: the
// audit login session, our own session and what descends from us, a session
// led from outside our pid namespace, and without a login session our
// display.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ProcessIdentityTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;

TEST(ProcessIdentity, OnlyTheProcessesOfOurDesktopSession) {
    const std::string userManager = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                    "app-gnome-org.example.Alpha-3.scope\n";
    const std::string systemService = "0::/system.slice/example.service\n";
    struct Row {
        ProcFixture::Process process;
        bool listed;        // as the user, in audit session 2
        bool listedAsRoot;  // the same, as root
        bool listedWithoutLogin;  // when we have no audit login session
    };
    std::vector<Row> rows = {
        {{.pid = 500, .start = 500}, true, true, false},                              // our login session
        {{.pid = 501, .start = 501, .sessionid = "3"}, false, false, false},          // another login session
        {{.pid = 502, .start = 502, .ppid = 50, .sessionid = ""}, true, true, true},  // our child
        {{.pid = 503, .start = 503, .ppid = 502, .sessionid = ""}, true, true, true},  // its child
        {{.pid = 504, .start = 504, .sid = 50, .sessionid = ""}, true, true, true},   // our session, reparented
        {{.pid = 505, .start = 505, .cgroup = userManager, .sessionid = ""}, true, false, true},
        {{.pid = 506, .start = 506, .cgroup = systemService, .sessionid = ""}, false, false, false},
        {{.pid = 507, .start = 507, .cgroup = userManager, .sessionid = "3"}, false, false, false},
    };
    for (bool withLogin : {true, false}) {
        for (bool asRoot : {false, true}) {
            ProcFixture f;
            f.addSelf(withLogin ? "2" : "");
            std::vector<int> expected;
            for (auto row : rows) {
                row.process.exe = realOf(f.bin / "alpha");
                f.add(row.process);
                const bool listed = withLogin ? (asRoot ? row.listedAsRoot : row.listed)
                                              : row.listedWithoutLogin && !(asRoot && row.process.cgroup == userManager);
                if (listed) expected.push_back(row.process.pid);
            }
            LinuxWorkspace ws = f.workspace(1000, asRoot);
            std::vector<Seen> want;
            if (!expected.empty()) want.push_back({"org.example.Alpha", expected});
            EXPECT_EQ(seen(ws), want) << "login " << withLogin << " root " << asRoot;
        }
    }
    // Without a readable process of our own nothing is ours.
    ProcFixture f;
    fs::remove(f.proc / "self");
    f.add({.pid = 500, .start = 500, .exe = realOf(f.bin / "alpha")});
    LinuxWorkspace ws = f.workspace();
    EXPECT_TRUE(seen(ws).empty());
}

// In a container our session may be led from outside our pid namespace
// (session 0) or by its init (session 1): its other members are ours.
TEST(ProcessIdentity, ASessionWithoutALeaderOfOursIsOurs) {
    for (int ours : {0, 1}) {
        struct Row {
            ProcFixture::Process process;
            bool listed;
        };
        const int other = 1 - ours;
        std::vector<Row> rows = {
            {{.pid = 510, .start = 510, .sid = ours, .sessionid = ""}, true},              // our session
            {{.pid = 511, .start = 511, .sessionid = ""}, false},                          // a session of its own
            {{.pid = 512, .start = 512, .ppid = 50, .sessionid = ""}, true},               // our child
            {{.pid = 513, .start = 513, .sid = other, .sessionid = ""}, false},            // the other one
            {{.pid = 514, .start = 514, .uid = 1001, .sid = ours, .sessionid = ""}, false},  // another user
        };
        for (bool asRoot : {false, true}) {
            ProcFixture f;
            f.addSelf("", ours);
            std::vector<int> expected;
            for (auto row : rows) {
                row.process.exe = realOf(f.bin / "alpha");
                f.add(row.process);
                if (row.listed) expected.push_back(row.process.pid);
            }
            LinuxWorkspace ws = f.workspace(1000, asRoot);
            EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Alpha", expected}}))
                << "session " << ours << " root " << asRoot;
            ProcessTable table(f.proc, 1000, asRoot);
            for (const auto& row : rows) {
                EXPECT_EQ(!table.refusal(row.process.pid, row.process.start).has_value(), row.listed)
                    << row.process.pid << " session " << ours << " root " << asRoot;
            }
        }
    }
}

// Without an audit login session, a launcher that starts each program in a
// session of its own still starts it on our display: its window, our
// display in its environment or a parent that has either makes it ours.
TEST(ProcessIdentity, WithoutALoginSessionOurDisplayDecides) {
    const std::string systemService = "0::/system.slice/example.service\n";
    struct Row {
        const char* what;
        ProcFixture::Process process;
        bool listed;
    };
    for (bool asRoot : {false, true}) {
        const uid_t user = asRoot ? 0 : 1000;
        const uid_t other = 1001;
        const std::vector<Row> rows = {
            {"our display", {.pid = 600, .start = 600, .environ = environBlock({"DISPLAY=:5"})}, true},
            {"our display, a screen of it", {.pid = 601, .start = 601, .environ = environBlock({"DISPLAY=:5.0"})}, true},
            {"another display", {.pid = 602, .start = 602, .environ = environBlock({"DISPLAY=:6"})}, false},
            {"no display", {.pid = 603, .start = 603, .environ = environBlock({"HOME=/h"})}, false},
            {"child of a process on our display", {.pid = 604, .start = 604, .ppid = 600}, true},
            {"grandchild of one", {.pid = 614, .start = 614, .ppid = 604}, true},
            {"child of one on another display", {.pid = 605, .start = 605, .ppid = 602}, false},
            {"our logind session", {.pid = 606, .start = 606, .environ = environBlock({"XDG_SESSION_ID=c7"})}, true},
            {"another user on our display",
             {.pid = 608, .start = 608, .uid = other, .environ = environBlock({"DISPLAY=:5"})}, false},
            {"a window on our display", {.pid = 609, .start = 609}, true},
            {"child of a window's process", {.pid = 610, .start = 610, .ppid = 609}, true},
            {"a system service", {.pid = 611, .start = 611, .cgroup = systemService}, false},
            {"parent pid reused since the start", {.pid = 612, .start = 590, .ppid = 600}, false},
            {"child of an init on our display", {.pid = 613, .start = 613, .ppid = 1}, false},
            {"init itself", {.pid = 1, .start = 1, .environ = environBlock({"DISPLAY=:5"}), .ppid = 0}, false},
        };
        for (bool withLogin : {false, true}) {
            SCOPED_TRACE(std::string(asRoot ? "as root" : "as a user") + (withLogin ? ", with a login session" : ""));
            ProcFixture f;
            f.add({.pid = 50, .start = 1, .uid = user, .sessionid = withLogin ? "2" : ""});
            for (auto row : rows) {
                if (row.process.uid == 1000) row.process.uid = user;
                row.process.sessionid = "";
                row.process.exe = realOf(f.bin / "alpha");
                f.add(row.process);
            }
            ProcessTable table(f.proc, user, asRoot, DesktopIdentity{":5", "", "c7"});
            std::set<int> listed;
            for (const auto& p : table.scan({609})) listed.insert(p.pid);
            for (const auto& row : rows) {
                // With a login session of ours, that session decides.
                const bool expected = row.listed && !withLogin;
                EXPECT_EQ(listed.count(row.process.pid) > 0, expected) << row.what;
                EXPECT_EQ(!table.refusal(row.process.pid, row.process.start).has_value(), expected) << row.what;
            }
            if (!withLogin) {
                EXPECT_EQ(table.outsideReason(608), "another user's process (uid " + std::to_string(other) + ")");
                EXPECT_EQ(table.outsideReason(602), "no display, session or parent of our desktop session");
                EXPECT_FALSE(table.outsideReason(600)) << "ours";
                EXPECT_FALSE(table.outsideReason(999)) << "gone";
            }
            // A window seen no more: only what names our display stays.
            for (const auto& p : table.scan()) EXPECT_NE(p.pid, 609) << "listed without its window";
        }
    }
}
