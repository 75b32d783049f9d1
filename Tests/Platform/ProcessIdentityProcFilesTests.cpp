// What the files of /proc say, read from their text: a stat line, the uids
// of a status file, the entry a launch environment names, the application
// ids of a cgroup path, a sandbox's info file, and whether an environment
// names our desktop.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ProcessIdentityTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;

TEST(ProcFiles, StatLines) {
    // A process name may hold spaces and parentheses, so it ends at the last ")" of the line, and
    // the fields are counted from there: flags are the 9th, the start time the 22nd.
    auto st = proc::parseStat("42 (odd) name)) R 7 42 42 0 -1 4194560 0 0 0 0 5 6 0 0 20 0 1 0 123456 0 0\n");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 42);
    EXPECT_EQ(st->comm, "odd) name)");
    EXPECT_EQ(st->state, 'R');
    EXPECT_EQ(st->ppid, 7);
    EXPECT_EQ(st->flags, 4194560u);
    EXPECT_EQ(st->startTime, 123456u);
    // In turn: empty, no parentheses, cut off before the start time, and a full line whose pid is
    // no number.
    for (const char* bad : {"", "42 odd R 1", "42 (x) R 1 2 3", "x (y) R 7 42 42 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1"}) {
        EXPECT_FALSE(proc::parseStat(bad)) << bad;
    }
}

TEST(ProcFiles, StatusUids) {
    // The first three values differ, so a mix-up of real, effective and saved uid shows. The
    // fourth, the filesystem uid, is not read here.
    auto uids = proc::parseStatusUids("Name:\tx\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1000\nGid:\t0\t0\t0\t0\n");
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->real, 1000u);
    EXPECT_EQ(uids->effective, 1001u);
    EXPECT_EQ(uids->saved, 1002u);
    EXPECT_FALSE(proc::parseStatusUids("Name:\tx\n"));
    // A Uid line with the real uid alone is refused, not filled up with guesses.
    EXPECT_FALSE(proc::parseStatusUids("Uid:\t1000\n"));
}

TEST(ProcFiles, LaunchedDesktopFileNeedsItsOwnPid) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes that separate the variables; as a plain C string the block
    // would end after "A=1".
    const std::string env = "A=1\0GIO_LAUNCHED_DESKTOP_FILE=/x/a.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=77\0"s;
    EXPECT_EQ(proc::launchedDesktopFile(env, 77), "/x/a.desktop");
    EXPECT_FALSE(proc::launchedDesktopFile(env, 78));  // inherited from the launched parent
    // Without the pid variable nothing shows whose launch it was. An empty path names no entry
    // either, and "77x" is not taken for 77.
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/x/a.desktop\0"s, 77));
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE_PID=77\0GIO_LAUNCHED_DESKTOP_FILE=\0"s, 77));
    EXPECT_FALSE(proc::launchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/a\0GIO_LAUNCHED_DESKTOP_FILE_PID=77x\0"s, 77));
}

TEST(ProcFiles, CgroupApplicationIds) {
    struct Row {
        const char* text;
        std::vector<std::string> ids;
    };
    // A launcher's prefix can't be told from a part of the id, so "gnome-org.gnome.Calculator"
    // gives both readings, the one without the prefix first. The trailing "-4242" or "@abc" is
    // dropped. An escaped dash belongs to the name: "my\x2dtool" gives only "my-tool", with no
    // prefix split off. The cpu hierarchy's line, an empty name and a timer unit give nothing.
    const Row rows[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Calculator-4242.scope\n",
         {"org.gnome.Calculator", "gnome-org.gnome.Calculator"}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
         "app-org.gnome.Terminal@abc.service\n",
         {"org.gnome.Terminal"}},
        {"1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-flatpak-org.mozilla.firefox-77.scope\n12:cpu:/app-ignored-x-1.scope\n",
         {"org.mozilla.firefox", "flatpak-org.mozilla.firefox"}},
        {"0::/app.slice/app-my\\x2dtool-5.scope\n", {"my-tool"}},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", {}},
        {"0::/app.slice/app-.scope\n0::/app.slice/app-x.timer\n", {}},
        {"", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(proc::cgroupApplicationIDs(row.text), row.ids) << row.text;
}

TEST(ProcFiles, FlatpakInfoApplication) {
    struct Row {
        const char* text;
        std::optional<std::string> name;
    };
    // The name counts only inside the [Application] group, which need not come first; the same key
    // under [Runtime] is ignored, and an empty value is no name.
    const Row rows[] = {
        {"[Application]\nname=org.example.Flat\nruntime=runtime/org.example.Platform/x86_64/1\n", "org.example.Flat"},
        {"[Instance]\ninstance-id=1\n\n[Application]\nname=org.example.Flat\n", "org.example.Flat"},
        {"[Runtime]\nname=org.example.Flat\n", std::nullopt},
        {"[Application]\nname=\n", std::nullopt},
        {"not a key file", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(IdentityClaims::flatpakInfoApplication(row.text), row.name) << row.text;
}

TEST(ProcFiles, EnvironmentNamesOurDesktop) {
    const DesktopIdentity ours{":5", "wayland-1", "c7"};
    struct Row {
        std::string environ;
        bool names;
    };
    // One matching variable is enough. A screen number is dropped and "unix" means the local host,
    // so ":5.0" and "unix:5.1" are both display 5. The display number is compared whole, which
    // keeps ":50" out, and so is the variable's name, which keeps MY_DISPLAY out.
    const Row rows[] = {
        {environBlock({"HOME=/h", "DISPLAY=:5"}), true},
        {environBlock({"DISPLAY=:5.0"}), true},
        {environBlock({"DISPLAY=unix:5.1"}), true},
        {environBlock({"DISPLAY=:50"}), false},
        {environBlock({"DISPLAY=:6"}), false},
        {environBlock({"DISPLAY=otherhost:5"}), false},
        {environBlock({"WAYLAND_DISPLAY=wayland-1"}), true},
        {environBlock({"WAYLAND_DISPLAY=wayland-0"}), false},
        {environBlock({"XDG_SESSION_ID=c7"}), true},
        {environBlock({"XDG_SESSION_ID=c8", "DISPLAY="}), false},
        {environBlock({"MY_DISPLAY=:5"}), false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(proc::namesDesktop(row.environ, ours), row.names) << row.environ;
    // An empty value of ours names nothing.
    EXPECT_FALSE(proc::namesDesktop(environBlock({"WAYLAND_DISPLAY=", "XDG_SESSION_ID="}), DesktopIdentity{":5", "", ""}));
}
