// Processes found through the windows a compositor lists: a window without
// a pid by the app id it names, what the compositor cannot do logged once
// and not attempted, and a window class that names the entry whose wrapper
// runs the program.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Log.hpp"
#include "ProcessIdentityTesting.hpp"

using namespace hushwall;
using namespace hushwall::test;

namespace {

// A compositor's window list as a test sets it; records the actions asked.
class ListedWindows final : public WindowSource {
public:
    // The tests change this between calls, and state() copies it out afresh each time.
    WindowState listed;
    WindowCapabilities can;
    // Ids are appended in the order asked, so a request made twice for one window would show up
    // twice.
    std::vector<uint64_t> minimized, closed;

    WindowState state() const override { return listed; }
    // The handler is dropped, so no change is ever announced. The tests below that alter the list
    // under a living workspace count on it asking state() again.
    void setChangeHandler(std::function<void()>) override {}
    void refresh() override {}
    void minimize(const std::vector<uint64_t>& ids) override { minimized.insert(minimized.end(), ids.begin(), ids.end()); }
    void close(const std::vector<uint64_t>& ids) override { closed.insert(closed.end(), ids.begin(), ids.end()); }
    void activate(uint64_t) override {}
    WindowCapabilities capabilities() const override { return can; }
    std::string name() const override { return "listed"; }
};

// The pid keeps its default, which leaves the app id as the one tie between the window and a
// process.
WindowRecord pidless(uint64_t id, const std::string& appID, bool minimized = false) {
    WindowRecord w;
    w.windowID = id;
    w.title = appID;
    w.gtkApplicationID = appID;
    w.isNormal = true;
    w.isMinimized = minimized;
    return w;
}

}  // namespace

TEST(ProcessIdentity, AWindowWithoutPidBelongsToTheRunningApplicationItsAppIDNames) {
    ProcFixture f;
    f.add({.pid = 100, .start = 500, .exe = realOf(f.bin / "alpha")});
    f.add({.pid = 101, .start = 510, .exe = realOf(f.bin / "other")});
    f.entry("org.example.Other", "Other", (f.bin / "other").string());
    // Opened in append mode because entry() has already written the file. A plain open would
    // truncate it and lose the entry.
    std::ofstream(f.apps / "org.example.Other.desktop", std::ios::app) << "StartupWMClass=other-class\n";
    auto source = std::make_shared<ListedWindows>();
    // Windows 1 and 3 differ in the case of the app id and in being minimized, yet both must end
    // up with the same application.
    source->listed.windows = {pidless(1, "org.example.Alpha"), pidless(2, "other-class"),
                              pidless(3, "ORG.EXAMPLE.ALPHA", true), pidless(4, "org.example.Flat"),
                              pidless(5, "org.example.Unknown")};
    LinuxWorkspaceOptions options = f.options();
    options.windowSource = source;
    LinuxWorkspace ws(options);

    // The app id as the entry id, as a StartupWMClass, as the id in another
    // case; an entry that does not run and an unknown id are no one's.
    const struct {
        uint64_t active;
        std::optional<std::string> frontmost;
    } rows[] = {{1, "org.example.Alpha"}, {2, "org.example.Other"}, {3, "org.example.Alpha"},
                {4, std::nullopt},        {5, std::nullopt}};
    for (const auto& row : rows) {
        source->listed.activeWindowID = row.active;
        // The flag on each window is kept in step with activeWindowID, so the list never
        // contradicts itself. For row 2 that leaves window 2 as the one flagged.
        for (auto& w : source->listed.windows) w.isActive = w.windowID == row.active;
        auto front = ws.frontmostApplication();
        // No application and an application without an identifier both compare as nullopt here.
        EXPECT_EQ(front ? front->bundleIdentifier : std::nullopt, row.frontmost) << row.active;
        if (front) {
            EXPECT_TRUE(front->isActive) << row.active;
        }
    }

    // The windows are numbered 1 to 5, so 0 matches none, and the listing below is made with
    // nothing active.
    source->listed.activeWindowID = 0;
    for (auto& w : source->listed.windows) w.isActive = false;
    auto apps = ws.runningApplications();
    // Five windows but two applications: windows 4 and 5 must not bring in one of their own. The
    // check is fatal because the next line indexes both elements.
    ASSERT_EQ(apps.size(), 2u);
    // Picked by identifier, so the test does not depend on the order of the listing.
    const auto& alpha = apps[0].bundleIdentifier == "org.example.Alpha" ? apps[0] : apps[1];
    std::vector<uint64_t> ids;
    for (const auto& w : ws.windows(alpha)) ids.push_back(w.windowID);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
    EXPECT_FALSE(alpha.isHidden);  // one of its two windows is minimized

    // Hide asks for the window not yet minimized; terminate closes both.
    EXPECT_TRUE(ws.hide(alpha));
    EXPECT_EQ(source->minimized, (std::vector<uint64_t>{1}));
    EXPECT_TRUE(ws.terminate(alpha));
    EXPECT_EQ(source->closed, (std::vector<uint64_t>{1, 3}));
}

TEST(ProcessIdentity, WhatTheCompositorCannotDoIsLoggedOnceAndNotAttempted) {
    ProcFixture f;
    f.add({.pid = 100, .start = 500, .exe = realOf(f.bin / "alpha")});
    auto source = std::make_shared<ListedWindows>();
    // Closing stays possible, so the log expected below must name the two missing abilities and
    // say nothing of the third.
    source->can = WindowCapabilities{.minimize = false, .close = true, .activate = false};
    source->listed.windows = {pidless(1, "org.example.Alpha")};
    // Set up before the workspace, so that lines logged while it is being built are captured too.
    LogCapture log;
    LinuxWorkspaceOptions options = f.options();
    options.windowSource = source;
    LinuxWorkspace ws(options);
    auto apps = ws.runningApplications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_FALSE(ws.hide(apps[0]));
    // Asked a second time to show that the refusal holds and that it adds no second line to the
    // log.
    EXPECT_FALSE(ws.hide(apps[0]));
    EXPECT_TRUE(source->minimized.empty());
    std::vector<std::string> limits;
    for (const auto& line : log.lines()) {
        // Keeps lines that begin with the prefix. The word "listed" in it is what the source's
        // name() returns.
        if (line.find("[Workspace] listed: ") == 0) limits.push_back(line);
    }
    // The line on activation is expected although nothing here asked to activate a window: the
    // limits are told together, not each at its first use.
    EXPECT_EQ(limits, (std::vector<std::string>{"[Workspace] listed: windows cannot be minimized",
                                                "[Workspace] listed: windows cannot be activated"}));
}

TEST(ProcessIdentity, AWindowClassNamesTheEntryWhoseWrapperRunsTheProgram) {
    ProcFixture f;
    const std::string term = (f.bin / "term").string();
    program(f.bin / "term");
    program(f.bin / "other");
    f.entry("org.example.Term", "Term", term);
    std::ofstream(f.apps / "org.example.Term.desktop", std::ios::app) << "StartupWMClass=Term\n";
    // Wrappers: a script that execs the terminal under a class of its own
    // (as uxterm does), an env line, a script of another program, a browser's.
    program(f.bin / "term-wrapper", "#!/bin/sh\n: \"${TERM_PROGRAM=" + term + "}\"\nexec \"$TERM_PROGRAM\" -class Wrapped \"$@\"\n");
    // The class will match this entry, but the program the script execs is not the terminal, and
    // that must be enough to turn the claim down.
    program(f.bin / "other-wrapper", "#!/bin/sh\nexec " + (f.bin / "other").string() + " -class OtherWrapped \"$@\"\n");
    // Execs the terminal under its own class just as term-wrapper does, so what sets this one
    // apart is that it is a browser's.
    program(f.bin / "chromium", "#!/bin/sh\nexec " + term + " -class Chromium \"$@\"\n");
    const std::pair<const char*, std::string> wrappers[] = {
        {"org.example.Wrapped", (f.bin / "term-wrapper").string() + "\nStartupWMClass=Wrapped"},
        {"org.example.EnvTerm", "env LANG=C.UTF-8 " + term + " --class=EnvTerm\nStartupWMClass=EnvTerm"},
        {"org.example.OtherWrapped", (f.bin / "other-wrapper").string() + "\nStartupWMClass=OtherWrapped"},
        {"chromium", (f.bin / "chromium").string() + " %U\nStartupWMClass=Chromium"},
    };
    // The text handed over as the command may hold a line break, which puts StartupWMClass on a
    // line of its own in the entry.
    for (const auto& [id, exec] : wrappers) f.entry(id, id, exec);

    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string windowClass;
        // Arguments are separated by NUL bytes, hence the s suffix: built from a plain literal,
        // the first row's string would end after "term".
        std::string cmdline;
        std::string listedAs;
        std::vector<std::string> also;
    } rows[] = {
        {"the wrapper's class on the command line", "Wrapped", "term\0-class\0Wrapped\0"s, "org.example.Wrapped",
         {"org.example.Term"}},
        {"through an env line", "EnvTerm", "term\0--class=EnvTerm\0"s, "org.example.EnvTerm", {"org.example.Term"}},
        {"the class only in the window", "Wrapped", "term\0"s, "org.example.Term", {}},
        {"another class on the command line", "Wrapped", "term\0-class\0Other\0"s, "org.example.Term", {}},
        {"a wrapper of another program", "OtherWrapped", "term\0-class\0OtherWrapped\0"s, "org.example.Term", {}},
        {"a browser's wrapper", "Chromium", "term\0-class\0Chromium\0"s, "org.example.Term", {}},
        {"its own class", "Term", "term\0"s, "org.example.Term", {}},
    };
    auto source = std::make_shared<ListedWindows>();
    // Rows get consecutive pids from 600, so the seven rows take 600 to 606. The checking loop
    // restarts at 600 and must walk the rows in the same order.
    int pid = 600;
    for (const auto& row : rows) {
        // Each process runs the same executable, so by that alone all would be org.example.Term.
        // Differences in the result come from the window class and the command line.
        f.add({.pid = pid, .start = static_cast<uint64_t>(pid), .exe = realOf(f.bin / "term")});
        // Comes after add(), since a file stream creates no directories and the process's own must
        // exist by now.
        std::ofstream(f.proc / std::to_string(pid) / "cmdline") << row.cmdline;
        WindowRecord w;
        w.windowID = static_cast<uint64_t>(pid);
        w.pid = pid;
        w.resClass = row.windowClass;
        w.resName = "term";
        w.isNormal = true;
        source->listed.windows.push_back(w);
        ++pid;
    }
    LinuxWorkspaceOptions options = f.options();
    options.windowSource = source;
    LinuxWorkspace ws(options);
    auto apps = ws.runningApplications();
    // Captures apps by reference, so it searches whatever list apps holds at the time of the call.
    // The pointer returned goes stale once apps is assigned again.
    auto appOf = [&](int p) -> const RunningApplication* {
        for (const auto& app : apps) {
            for (const auto& h : app.processes) {
                if (h.pid == p) return &app;
            }
        }
        return nullptr;
    };
    pid = 600;
    for (const auto& row : rows) {
        const RunningApplication* app = appOf(pid++);
        // Fatal, because the checks that follow dereference the pointer.
        ASSERT_TRUE(app) << row.what;
        EXPECT_EQ(app->bundleIdentifier, row.listedAs) << row.what;
        EXPECT_EQ(app->alsoIdentifiers, row.also) << row.what;
        EXPECT_FALSE(app->isBrowser) << row.what;
    }
    // A group with the terminal's own entry finds it under every class.
    std::set<std::string> targeted;
    // A set, since several of the rows are listed under org.example.Term. The other two
    // identifiers expected are those whose alsoIdentifiers held it above.
    for (const auto& app : ws.runningApplications("org.example.Term")) targeted.insert(*app.bundleIdentifier);
    EXPECT_EQ(targeted, (std::set<std::string>{"org.example.Term", "org.example.Wrapped", "org.example.EnvTerm"}));

    // Our own application never gathers another program through a wrapper
    // of an entry that names it (one that shadows ours): that process stays
    // its own program's, which actions reach.
    program(f.bin / "ours");
    // The same shape as term-wrapper, whose claim on the terminal was accepted. Here the entry is
    // our own application's, and the claim must fail.
    program(f.bin / "ours-wrapper", "#!/bin/sh\nexec " + term + " -class Ours \"$@\"\n");
    f.entry("org.example.Ours", "Ours", (f.bin / "ours-wrapper").string() + "\nStartupWMClass=Ours");
    f.add({.pid = 50, .start = 1, .exe = realOf(f.bin / "ours")});
    f.add({.pid = 700, .start = 700, .exe = realOf(f.bin / "term")});
    std::ofstream(f.proc / "700" / "cmdline") << "term\0-class\0Ours\0"s;
    // Both windows carry the class "Ours", so the class cannot tell the two processes apart.
    for (pid_t p : {50, 700}) {
        WindowRecord w;
        w.windowID = static_cast<uint64_t>(p);
        w.pid = p;
        w.resClass = "Ours";
        w.isNormal = true;
        source->listed.windows.push_back(w);
    }
    // Shares the window source through the copied options, so the two windows just added are in
    // its list.
    LinuxWorkspace again(options);
    // Replaces the list appOf searches, so the lookups have to come after this line.
    apps = again.runningApplications();
    const RunningApplication* ours = appOf(50);
    const RunningApplication* wrapped = appOf(700);
    ASSERT_TRUE(ours && wrapped);
    EXPECT_EQ(ours->bundleIdentifier, "org.example.Ours");
    EXPECT_TRUE(ours->alsoIdentifiers.empty());
    // Pid 50 alone: process 700 was not gathered in with it.
    EXPECT_EQ(ours->processes.size(), 1u);
    EXPECT_EQ(wrapped->bundleIdentifier, "org.example.Term");

    // The command line read is the listed process's: a pid taken by another
    // process since the scan proves nothing.
    const ScannedClaims scanned(f);
    const auto& index = scanned.index;
    const auto& byPid = scanned.byPid;
    const IdentityClaims& claims = scanned.claims;
    // Taken from the scan while pid 600 still had start time 600. It is kept as it was when the
    // pid changes hands below.
    const ProcessTable::Process* first = byPid.at(600);
    const DesktopEntry* exeEntry = index->entryWithID("org.example.Term");
    EXPECT_TRUE(claims.accepts(*first, exeEntry, index->entryWithID("org.example.Wrapped"), "Wrapped"));
    EXPECT_FALSE(claims.accepts(*first, exeEntry, index->entryWithID("org.example.Wrapped")));  // no window's claim
    // The same pid and executable with start time 9000 in place of 600, which makes it another
    // process.
    f.add({.pid = 600, .start = 9000, .exe = realOf(f.bin / "term")});
    // The command line again names the class that was accepted above, so the changed start time is
    // what must turn the claim down.
    std::ofstream(f.proc / "600" / "cmdline") << "term\0-class\0Wrapped\0"s;
    EXPECT_FALSE(claims.accepts(*first, exeEntry, index->entryWithID("org.example.Wrapped"), "Wrapped"));
}
