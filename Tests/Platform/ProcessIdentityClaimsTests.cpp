// When the entry a process's launch environment names counts: where its
// executable agrees, and for an entry that hides its program behind a
// launcher, a wrapper script or a sandbox only with evidence (the sandbox,
// the launch, an installed program), judged alike scan after scan.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ProcessIdentityTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;

TEST(ProcessIdentity, WhatAProgramSaysOfItselfCountsOnlyWhenItsExecutableAgrees) {
    ProcFixture f;
    program(f.bin / "term");
    program(f.bin / "unlisted");
    program(f.bin / "wrapper", "#!/bin/sh\nexec /opt/real/program \"$@\"\n");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    program(f.dir.path() / "lib/chromium/chromium");
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("org.example.Wrapped", "Wrapped", (f.bin / "wrapper").string() + " --flag");
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    const std::string python = realOf("/usr/bin/python3");
    struct Row {
        std::string exe;
        std::string claimed;   // the entry named by the launch environment
        std::string expected;  // "": not listed
        bool browser = false;
    };
    const Row rows[] = {
        // The claim agrees with the executable.
        {realOf(f.bin / "alpha"), "org.example.Alpha", "org.example.Alpha"},
        // The executable has an entry of its own: it decides.
        {realOf(f.bin / "term"), "org.example.Alpha", "org.example.Term"},
        {realOf(f.bin / "term"), "org.example.Wrapped", "org.example.Term"},
        {realOf(f.bin / "term"), "chromium", "org.example.Term"},
        // A program without an entry cannot take another program's entry.
        {realOf(f.bin / "unlisted"), "org.example.Alpha", ""},
        // Launchers and wrapper scripts hide the real program.
        {python, "org.example.Py", "org.example.Py"},
        {realOf(f.bin / "unlisted"), "org.example.Wrapped", "org.example.Wrapped"},
        {realOf(f.dir.path() / "lib/chromium/chromium"), "chromium", "chromium", true},
        // An interpreter never passes for a browser.
        {python, "chromium", ""},
    };
    int pid = 1000;
    std::vector<std::pair<int, const Row*>> added;
    for (const auto& row : rows) {
        f.add({.pid = pid, .start = static_cast<uint64_t>(pid), .exe = row.exe,
               .environ = envBlock(f.desktopFile(row.claimed), pid)});
        added.emplace_back(pid++, &row);
    }
    LinuxWorkspace ws = f.workspace();
    auto apps = ws.runningApplications();
    for (const auto& [p, row] : added) {
        const RunningApplication* found = nullptr;
        for (const auto& app : apps) {
            for (const auto& h : app.processes) {
                if (h.pid == p) found = &app;
            }
        }
        const std::string context = row->exe + " claiming " + row->claimed;
        if (row->expected.empty()) {
            EXPECT_FALSE(found) << context << " listed as " << found->bundleIdentifier.value_or("?");
            continue;
        }
        ASSERT_TRUE(found) << context;
        EXPECT_EQ(found->bundleIdentifier, row->expected) << context;
        EXPECT_EQ(found->isBrowser, row->browser) << context;
    }
}

TEST(ProcessIdentity, AClaimToAnEntryThatHidesItsProgramNeedsEvidence) {
    ProcFixture f;
    // A terminal rebuilt under another name (not a copy of an entry's
    // program): the user's own file, with no entry.
    const fs::path home = f.dir.path() / "home/u/bin";
    program(home / "term-copy");
    ASSERT_EQ(::chown(home.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chown((home / "term-copy").c_str(), 1000, 1000), 0);
    // Installed programs without entries of their own: root's, in root's directory.
    program(f.bin / "installed");
    program(f.bin / "groupwritable");
    fs::permissions(f.bin / "groupwritable", fs::perms::group_write, fs::perm_options::add);
    const fs::path sticky = f.dir.path() / "tmp";
    program(sticky / "dropped");
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    program(f.bin / "term");
    program(f.bin / "wrapper", "#!/bin/sh\nexec /opt/real/program \"$@\"\n");
    program(f.bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    f.entry("org.example.Term", "Term", (f.bin / "term").string());
    f.entry("org.example.Wrapped", "Wrapped", (f.bin / "wrapper").string() + " --flag");
    f.entry("org.example.Shell", "Shell", "sh -c 'exec /opt/shell/program'");
    f.entry("chromium", "Chromium", (f.bin / "chromium").string() + " %U");
    program(f.bin / "flatpak");  // entries whose program is missing are refused
    f.entry("org.example.FlatApp", "FlatApp", (f.bin / "flatpak").string() + " run org.example.FlatApp");
    std::ofstream(f.apps / "org.example.Exported.desktop")
        << "[Desktop Entry]\nType=Application\nName=Exported\nExec=" << (f.bin / "flatpak").string()
        << " run --command=tool org.example.Real\nX-Flatpak=org.example.Real\n";

    const std::string copy = realOf(home / "term-copy");
    const std::string installed = realOf(f.bin / "installed");
    const std::string sh = realOf("/bin/sh");
    auto flatpakScope = [](const std::string& id) {
        return "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-" + id + "-31.scope\n";
    };
    // Parents: started from an entry (the launch environment names their own pid).
    f.add({.pid = 700, .start = 10, .exe = sh, .environ = envBlock(f.desktopFile("org.example.Wrapped"), 700)});
    f.add({.pid = 701, .start = 10, .exe = sh, .environ = envBlock(f.desktopFile("org.example.Shell"), 701), .ppid = 700});
    f.add({.pid = 702, .start = 5000, .exe = sh, .environ = envBlock(f.desktopFile("org.example.Wrapped"), 702)});
    f.add({.pid = 703, .start = 10, .exe = sh});  // an ordinary shell, not started from an entry

    struct Row {
        const char* what;
        std::string exe;
        std::string claimed;
        bool accepted;
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::string flatpakInfo = "";  // the process root's /.flatpak-info; empty: none
        std::string launchedFrom = "";  // the entry its own launch environment names
        int ppid = 1;
    };
    const std::vector<Row> rows = {
        // Flatpak: only the application's sandbox counts.
        {"copy claiming a flatpak app", copy, "org.example.FlatApp", false},
        {"copy in the app's flatpak scope", copy, "org.example.FlatApp", true, flatpakScope("org.example.FlatApp")},
        {"copy in another app's flatpak scope", copy, "org.example.FlatApp", false, flatpakScope("org.example.Other")},
        {"copy in a non-flatpak scope of that id", copy, "org.example.FlatApp", false,
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.FlatApp-3.scope\n"},
        {"copy whose root names the app", copy, "org.example.FlatApp", true, "",
         "[Application]\nname=org.example.FlatApp\n"},
        {"copy whose root names another app", copy, "org.example.FlatApp", false, "",
         "[Application]\nname=org.example.Other\n"},
        {"launch environment alone is no sandbox", copy, "org.example.FlatApp", false, "", "", "org.example.FlatApp"},
        {"installed program outside the sandbox", installed, "org.example.FlatApp", false},
        {"X-Flatpak names the app", copy, "org.example.Exported", true, flatpakScope("org.example.Real")},
        {"the entry id is not the app", copy, "org.example.Exported", false, flatpakScope("org.example.Exported")},
        // Other launchers and wrapper scripts.
        {"copy claiming a wrapper", copy, "org.example.Wrapped", false},
        {"copy claiming a shell launcher", copy, "org.example.Shell", false},
        {"copy started by an ordinary shell", copy, "org.example.Shell", false, "", "", "", 703},
        {"copy launched from the entry", copy, "org.example.Wrapped", true, "", "", "org.example.Wrapped"},
        {"copy launched from another entry", copy, "org.example.Wrapped", false, "", "", "org.example.Shell"},
        {"child of the entry's launch", copy, "org.example.Wrapped", true, "", "", "", 700},
        {"grandchild of the entry's launch", copy, "org.example.Wrapped", true, "", "", "", 701},
        {"child of another entry's launch", copy, "org.example.Shell", true, "", "", "", 701},
        {"parent pid reused after the start", copy, "org.example.Wrapped", false, "", "", "", 702},
        {"installed program", installed, "org.example.Wrapped", true},
        {"group-writable program", realOf(f.bin / "groupwritable"), "org.example.Wrapped", false},
        {"program in a shared directory", realOf(sticky / "dropped"), "org.example.Wrapped", false},
        {"the launcher itself", sh, "org.example.Shell", true},
        // Browsers: no immunity for a copy.
        {"copy claiming the browser", copy, "chromium", false},
        {"installed browser program", installed, "chromium", true},
        // Executables with an entry of their own, and entries that hide nothing.
        {"program with its own entry", realOf(f.bin / "term"), "org.example.Wrapped", false, flatpakScope("org.example.FlatApp")},
        {"program with its own entry in a sandbox", realOf(f.bin / "term"), "org.example.FlatApp", false,
         flatpakScope("org.example.FlatApp")},
        {"installed program claiming a plain entry", installed, "org.example.Alpha", false},
        {"its own program", realOf(f.bin / "alpha"), "org.example.Alpha", true},
    };
    int pid = 800;
    for (const auto& row : rows) {
        std::string environ;
        if (!row.launchedFrom.empty()) environ = envBlock(f.desktopFile(row.launchedFrom), pid);
        f.add({.pid = pid, .start = static_cast<uint64_t>(100 + pid), .exe = row.exe, .environ = environ,
               .cgroup = row.cgroup, .ppid = row.ppid});
        if (!row.flatpakInfo.empty()) {
            fs::create_directories(f.proc / std::to_string(pid) / "root");
            std::ofstream(f.proc / std::to_string(pid) / "root" / ".flatpak-info") << row.flatpakInfo;
        }
        ++pid;
    }
    const ScannedClaims scanned(f);
    const auto& index = scanned.index;
    const auto& byPid = scanned.byPid;
    const IdentityClaims& claims = scanned.claims;
    auto judge = [&](int at) {
        const ProcessTable::Process* p = byPid.at(at);
        const DesktopEntry* exeEntry = p->executablePath ? index->uniqueEntryForExecutablePath(*p->executablePath) : nullptr;
        return claims.accepts(*p, exeEntry, index->entryWithID(rows[at - 800].claimed));
    };
    ASSERT_EQ(scanned.processes.size(), rows.size() + 4 + 1);
    for (const char* id : {"org.example.FlatApp", "org.example.Exported", "org.example.Shell", "org.example.Wrapped", "chromium"}) {
        ASSERT_TRUE(index->entryWithID(id)) << id;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(judge(static_cast<int>(800 + i)), rows[i].accepted) << rows[i].what;
    }
    // Judged again and again, as each scan does, under load from other threads.
    std::vector<std::thread> load;
    std::atomic<bool> stop{false};
    for (int t = 0; t < 3; ++t) {
        load.emplace_back([&] {
            while (!stop) {
                for (size_t i = 0; i < rows.size(); ++i) (void)judge(static_cast<int>(800 + i));
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(judge(static_cast<int>(800 + i)), rows[i].accepted) << rows[i].what << ", round " << round;
        }
    }
    stop = true;
    for (auto& th : load) th.join();

    // The workspace applies the same rule to the launch environment: the copy
    // claiming the flatpak app is not listed, the one in its sandbox is.
    LinuxWorkspace ws = f.workspace();
    auto apps = ws.runningApplications();
    auto listedAs = [&](int p) -> std::string {
        for (const auto& app : apps) {
            for (const auto& h : app.processes) {
                if (h.pid == p) return app.bundleIdentifier.value_or("?");
            }
        }
        return "";
    };
    EXPECT_EQ(listedAs(806), "");  // launch environment alone
    EXPECT_EQ(listedAs(801), "org.example.FlatApp");
    EXPECT_EQ(listedAs(813), "org.example.Wrapped");
}
