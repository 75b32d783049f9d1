// Which processes are a browser's: its program and what descends from it,
// the web apps that run it, and helpers that lie in the browser's own
// program directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessIdentityTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;

TEST(ProcessIdentity, BrowserProcessesByProgramDescentAndWebApp) {
    ProcFixture f;
    program(f.bin / "term");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    const fs::path firefox = f.dir.path() / "lib/firefox/firefox";
    const fs::path chromium = f.dir.path() / "lib/chromium/chromium";
    program(firefox);
    program(f.dir.path() / "lib/firefox/crashhelper");
    program(chromium);
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("firefox-esr", "Firefox", firefox.string() + " %u");
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    // Web apps, as browsers write them: they run the browser's program.
    f.entry("chrome-abcdef-Default", "Mail", (f.bin / "chromium").string() + " --app-id=abcdef");
    f.entry("firefox-kiosk", "Kiosk", firefox.string() + " --kiosk https://example.com");
    const std::string termScope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-gnome-org.example.Term-9.scope\n";
    f.add({.pid = 400, .start = 400, .exe = realOf(f.bin / "term"), .cgroup = termScope});
    // Started from the terminal: in its scope.
    f.add({.pid = 401, .start = 401, .exe = realOf(firefox), .cgroup = termScope, .ppid = 400});
    f.add({.pid = 402, .start = 402, .cgroup = termScope, .ppid = 401});  // sandboxed: no readable executable
    f.add({.pid = 403, .start = 403, .exe = realOf(f.dir.path() / "lib/firefox/crashhelper"), .cgroup = termScope,
           .ppid = 401});
    // Something the browser opened is not the browser.
    f.add({.pid = 404, .start = 404, .exe = realOf(f.bin / "alpha"), .cgroup = termScope, .ppid = 401});
    f.add({.pid = 405, .start = 405, .exe = realOf(f.bin / "other"), .cgroup = termScope, .ppid = 401});
    // Launched from the web app's entry: the browser.
    f.add({.pid = 410, .start = 410, .exe = realOf(chromium),
           .environ = envBlock(f.desktopFile("chrome-abcdef-Default"), 410), .ppid = 400});
    f.add({.pid = 411, .start = 411, .cgroup = termScope, .ppid = 410});
    // The kiosk web app's program is the browser's own.
    f.add({.pid = 420, .start = 420, .exe = realOf(firefox), .environ = envBlock(f.desktopFile("firefox-kiosk"), 420)});

    LinuxWorkspace ws = f.workspace();
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Term", {400, 404, 405}},
                                           {"firefox-esr", {401, 402, 403, 420}},
                                           {"chromium", {410, 411}}}));
    for (const auto& app : ws.runningApplications()) {
        EXPECT_EQ(app.isBrowser, app.bundleIdentifier == "firefox-esr" || app.bundleIdentifier == "chromium")
            << *app.bundleIdentifier;
    }
    // The web apps have no running application of their own to act on.
    EXPECT_TRUE(ws.runningApplications("chrome-abcdef-Default").empty());
    EXPECT_TRUE(ws.runningApplications("firefox-kiosk").empty());
    auto index = ws.desktopEntries();
    EXPECT_EQ(index->entryWithID("chrome-abcdef-Default")->browserID, "chromium");
    EXPECT_EQ(index->entryWithID("firefox-kiosk")->browserID, "firefox-esr");
    EXPECT_FALSE(index->entryWithID("org.example.Term")->browserID);
}

// A browser's helper that was reparented away from the browser (a crash
// reporter) and sits in a terminal's scope is still the browser's: its
// program lies in the browser's own directory. A directory that holds other
// entries' programs is no browser's.
TEST(ProcessIdentity, ProgramsInABrowsersOwnDirectoryAreTheBrowsers) {
    ProcFixture f;
    program(f.bin / "term");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    program(f.bin / "brave");
    const fs::path chromium = f.dir.path() / "lib/chromium/chromium";
    const fs::path firefox = f.dir.path() / "lib/firefox/firefox";
    program(chromium);
    program(f.dir.path() / "lib/chromium/chrome_crashpad_handler");
    program(firefox);
    program(f.dir.path() / "lib/firefox/crashhelper");
    program(f.dir.path() / "lib/tools/tool");
    // A browser in a directory others may write to: what lies there proves nothing.
    const fs::path vivaldi = f.dir.path() / "lib/vivaldi";
    program(vivaldi / "vivaldi");
    program(vivaldi / "dropped");
    fs::permissions(vivaldi, fs::perms::group_write, fs::perm_options::add);
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    f.entry("firefox-esr", "Firefox", firefox.string() + " %u");
    f.entry("brave-browser", "Brave", (f.bin / "brave").string());
    f.entry("vivaldi-stable", "Vivaldi", (vivaldi / "vivaldi").string());
    const std::string termScope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-gnome-org.example.Term-9.scope\n";
    f.add({.pid = 400, .start = 400, .exe = realOf(f.bin / "term"), .cgroup = termScope});
    // Chromium through its wrapper: the running program names the directory.
    f.add({.pid = 410, .start = 410, .exe = realOf(chromium), .environ = envBlock(f.desktopFile("chromium"), 410),
           .ppid = 400});
    // Reparented helpers in the terminal's scope.
    f.add({.pid = 411, .start = 411, .exe = realOf(f.dir.path() / "lib/chromium/chrome_crashpad_handler"),
           .cgroup = termScope});
    f.add({.pid = 420, .start = 420, .exe = realOf(f.dir.path() / "lib/firefox/crashhelper"), .cgroup = termScope});
    // Programs beside other entries' programs, or in a directory of no browser.
    f.add({.pid = 430, .start = 430, .exe = realOf(f.bin / "other"), .cgroup = termScope});
    f.add({.pid = 431, .start = 431, .exe = realOf(f.dir.path() / "lib/tools/tool"), .cgroup = termScope});
    f.add({.pid = 432, .start = 432, .exe = realOf(vivaldi / "dropped"), .cgroup = termScope});

    LinuxWorkspace ws = f.workspace();
    const std::vector<Seen> expected{{"org.example.Term", {400, 430, 431, 432}}, {"chromium", {410, 411}},
                                     {"firefox-esr", {420}}};
    EXPECT_EQ(seen(ws), expected);
    // The browser gone, its helper stays the browser's.
    fs::remove_all(f.proc / "410");
    EXPECT_EQ(seen(ws), (std::vector<Seen>{{"org.example.Term", {400, 430, 431, 432}}, {"chromium", {411}},
                                           {"firefox-esr", {420}}}));
    auto index = ws.desktopEntries();
    EXPECT_EQ(index->browserWithProgramDirectory(realOf(f.dir.path() / "lib/firefox")), index->entryWithID("firefox-esr"));
    EXPECT_FALSE(index->browserWithProgramDirectory(realOf(f.bin))) << "a directory of other entries' programs";
    for (const char* shared : {"/usr/bin", "/usr/lib", "/opt", "/usr/lib/x86_64-linux-gnu", "/home/u/.local/bin"}) {
        EXPECT_TRUE(index->isSharedProgramDirectory(shared)) << shared;
    }
    EXPECT_FALSE(index->isSharedProgramDirectory("/usr/lib/chromium"));
}
