/*
 * Runs the enforcement of guard policies against a fake workspace that lists applications and logs
 * each hide, terminate or signal instead of performing it. A policy is matched against the running
 * applications by identifier, identifier prefix, path or signing team, and the matched target's
 * mode picks the action. enforce returns records of what it decided, while the workspace's log
 * shows what was really asked of it, so most tests compare both. Browsers, protected applications
 * and applications without an identifier have to come through untouched on every route.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "HushwallMacControl/MacProcessTerminator.hpp"
#include "Support/FakeWorkspace.hpp"

using namespace hushwall;
using RA = MacEnforcementMode::RunningAction;
using Kind = FakeWorkspace::ActionKind;

namespace {

// The identifier followed by a dot is passed as a prefix, so a target for org.hide also covers
// org.hide.helper but not org.hideous. Without a team or paths, the identifier and that prefix are
// all it can match by.
GuardTarget targetFor(std::string id, MacEnforcementMode mode, std::optional<std::string> team = std::nullopt,
                      std::vector<std::string> paths = {}) {
    return GuardTarget(id, {id + "."}, std::move(team), std::nullopt, std::move(paths), mode, "");
}

GuardPolicy policyOf(std::vector<GuardTarget> targets) {
    return GuardPolicy(1, Instant::fromSeconds(0), std::move(targets), {});
}

}  // namespace

TEST(Browsers, Table) {
    // Matching is case-sensitive and respects dots: com.google.Chrome.agent counts as a Chrome
    // because a dot follows the listed name, while com.google.ChromeRemote and com.google.chrome
    // do not. An absent or empty identifier is no browser.
    const std::pair<std::optional<std::string>, bool> rows[] = {
        {std::nullopt, false},
        {"", false},
        {"com.apple.Safari", true},
        {"com.google.Chrome.agent", true},
        {"com.google.chrome", false},
        {"com.google.ChromeRemote", false},
        {"org.mozilla.firefoxdeveloperedition", true},
        {"company.thebrowser.Browser", true},
        {"firefox-esr", true},
        {"firefox", true},
        {"firefox.extra", true},
        {"firefoxish", false},
        {"Firefox-esr", false},
        {"chromium", true},
        {"org.chromium.Chromium", true},
        {"google-chrome", true},
        {"microsoft-edge", true},
        {"brave-browser", true},
        {"vivaldi-stable", true},
        {"opera", true},
        {"org.gnome.Epiphany", true},
        {"org.gnome.Calculator", false},
        {"org.gnome.Epiphany.WebApp_abc", true},
    };
    for (const auto& [id, browser] : rows) {
        EXPECT_EQ(MacProcessTerminator::isBrowserBundleIdentifier(id), browser) << id.value_or("<absent>");
    }
    // Both accessors have to agree on the count, so a change to the list means changing both
    // numbers. The Linux names are kept apart and are checked below only for being recognised.
    EXPECT_EQ(MacProcessTerminator::browserBundleIdentifierList().size(), 13u);
    EXPECT_EQ(MacProcessTerminator::browserBundleIdentifiers().size(), 13u);
    for (const auto& id : MacProcessTerminator::linuxBrowserBundleIdentifiers()) {
        EXPECT_TRUE(MacProcessTerminator::isBrowserBundleIdentifier(id)) << id;
    }
}

TEST(Terminator, SnapshotTakesTheDesktopFileElseTheExecutable) {
    FakeWorkspace ws;
    // Each returned reference is finished with before the next addApplication, so the test does
    // not depend on references surviving growth of the workspace's list.
    auto& a = ws.addApplication(10, "org.a");
    a.bundlePath = "/usr/share/./applications/org.a.desktop";
    a.executablePath = "/usr/bin/a";
    auto& b = ws.addApplication(11, "org.b");
    b.executablePath = "/opt//b/bin/b";
    ws.addApplication(0, "org.zero");
    ws.addApplication(12, std::nullopt);
    auto snapshot = MacProcessTerminator::snapshotRunningApplications(ws);
    // Four applications went in and three come out: process 0 is dropped, while process 12 stays
    // although it has neither an identifier nor a path.
    ASSERT_EQ(snapshot.size(), 3u);
    // Process 10 has both paths and the desktop file wins. Paths are normalised on the way, so
    // "/./" and "//" collapse to a single slash and can be compared with a policy's paths.
    EXPECT_EQ(snapshot[0].second, (RunningProcessSnapshot{10, "org.a", {}, {}, "/usr/share/applications/org.a.desktop"}));
    EXPECT_EQ(snapshot[1].second, (RunningProcessSnapshot{11, "org.b", {}, {}, "/opt/b/bin/b"}));
    EXPECT_EQ(snapshot[2].second, (RunningProcessSnapshot{12, {}, {}, {}, {}}));
}

TEST(Terminator, EnforceActsByMode) {
    struct Row {
        MacEnforcementMode mode;
        std::vector<FakeWorkspace::Action> actions;
        std::vector<TerminationAction> records;
    };
    // The two empty rows are modes that leave a running application alone. switchAway makes two
    // hides, the blocked application first and then the frontmost one, yet yields a single record,
    // because only process 20 was matched by the policy.
    const Row rows[] = {
        {MacEnforcementMode::shieldOnly, {}, {}},
        {MacEnforcementMode::preventLaunch, {}, {}},
        {MacEnforcementMode::hideApplication, {{Kind::hide, 20, "org.blocked", 0}}, {{20, "org.blocked", RA::hide}}},
        {MacEnforcementMode::switchAway,
         {{Kind::hide, 20, "org.blocked", 0}, {Kind::hide, 30, "org.front", 0}},
         {{20, "org.blocked", RA::switchAway}}},
        {MacEnforcementMode::terminateApplication,
         {{Kind::terminate, 20, "org.blocked", 0}},
         {{20, "org.blocked", RA::gracefulTerminate}}},
        {MacEnforcementMode::forceTerminate,
         {{Kind::signal, 20, "org.blocked", SIGKILL}},
         {{20, "org.blocked", RA::forceKill}}},
        {MacEnforcementMode::suspend, {{Kind::signal, 20, "org.blocked", SIGSTOP}}, {{20, "org.blocked", RA::suspend}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mode.rawValue()));
        FakeWorkspace ws;
        ws.addApplication(10, "org.other");
        ws.addApplication(20, "org.blocked");
        ws.addApplication(30, "org.front");
        // A frontmost application other than the blocked one is what makes switchAway's second
        // hide visible; process 10 is the bystander that no mode may touch.
        ws.setFrontmostProcess(30);
        auto records = MacProcessTerminator::enforce(policyOf({targetFor("org.blocked", row.mode)}), ws);
        EXPECT_EQ(records, row.records);
        EXPECT_EQ(ws.actions(), row.actions);
    }
}

TEST(Terminator, AGroupWithTheEntryOfAnApplicationsOwnProgramActsOnIt) {
    // uxterm's xterm is listed under debian-uxterm, its program's entry beside it.
    const struct {
        const char* target;
        std::vector<FakeWorkspace::Action> actions;
    } rows[] = {
        {"debian-uxterm", {{Kind::signal, 20, "debian-uxterm", SIGKILL}}},
        {"debian-xterm", {{Kind::signal, 20, "debian-uxterm", SIGKILL}}},
        {"org.other", {}},
        // A protected application, and a browser's entry beside another, are never reached so.
        {"org.example.tool", {}},
        {"firefox-esr", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        FakeWorkspace ws;
        // The target debian-xterm reaches process 20 through its additional identifier, but the
        // action is logged under the main one, debian-uxterm. Processes 30 and 40 are spared
        // although their additional identifiers equal a target: the first has a protected main
        // identifier, the second is listed beside a browser's entry.
        ws.addApplication(20, "debian-uxterm").alsoIdentifiers = {"debian-xterm"};
        ws.addApplication(30, "com.apple.Helper").alsoIdentifiers = {"org.example.tool"};
        ws.addApplication(40, "org.example.web").alsoIdentifiers = {"firefox-esr"};
        MacProcessTerminator::enforce(policyOf({targetFor(row.target, MacEnforcementMode::forceTerminate)}), ws);
        EXPECT_EQ(ws.actions(), row.actions);
    }
    FakeWorkspace ws;
    ws.addApplication(20, "debian-uxterm").alsoIdentifiers = {"debian-xterm"};
    // terminate looks at the additional identifiers too, and it asks politely instead of sending
    // SIGKILL.
    MacProcessTerminator::terminate("debian-xterm", ws);
    EXPECT_EQ(ws.actions(), (std::vector<FakeWorkspace::Action>{{Kind::terminate, 20, "debian-uxterm", 0}}));
}

TEST(Terminator, ForceTerminateFallsBackOnlyWhenTheSignalFails) {
    FakeWorkspace ws;
    ws.addApplication(20, "org.blocked");
    // The fake logs a signal even when it reports failure, so the log shows the refused SIGKILL
    // followed by the fallback. The record stays a single forceKill, since it names the action
    // chosen and not the number of attempts.
    ws.setSignalResult(false);
    auto records = MacProcessTerminator::enforce(policyOf({targetFor("org.blocked", MacEnforcementMode::forceTerminate)}), ws);
    EXPECT_EQ(records, (std::vector<TerminationAction>{{20, "org.blocked", RA::forceKill}}));
    EXPECT_EQ(ws.actions(), (std::vector<FakeWorkspace::Action>{{Kind::signal, 20, "org.blocked", SIGKILL},
                                                                {Kind::forceTerminate, 20, "org.blocked", 0}}));
}

// A refused SIGKILL is not sent again where the force-terminate is the same
// signal (the desktop's workspace).
TEST(Terminator, ForceTerminateSendsOneSigkillWhereTheFallbackIsTheSameSignal) {
    for (const bool delivered : {true, false}) {
        SCOPED_TRACE(delivered ? "delivered" : "refused");
        FakeWorkspace ws;
        ws.addApplication(20, "org.blocked");
        ws.setSignalResult(delivered);
        ws.setForceTerminateIsSigkill(true);
        auto records = MacProcessTerminator::enforce(policyOf({targetFor("org.blocked", MacEnforcementMode::forceTerminate)}), ws);
        // The record is the same for a delivered and a refused signal, so a forceKill record alone
        // does not prove that the process has ended.
        EXPECT_EQ(records, (std::vector<TerminationAction>{{20, "org.blocked", RA::forceKill}}));
        EXPECT_EQ(ws.actions(), (std::vector<FakeWorkspace::Action>{{Kind::signal, 20, "org.blocked", SIGKILL}}));
    }
}

TEST(Terminator, BrowsersProtectedAndUnidentifiedAreNeverActedOn) {
    FakeWorkspace ws;
    auto& browser = ws.addApplication(1, "firefox-esr");
    browser.bundlePath = "/usr/share/applications/firefox-esr.desktop";
    ws.addApplication(2, "com.google.Chrome");
    auto& anonymous = ws.addApplication(3, std::nullopt);
    anonymous.executablePath = "/opt/blocked/app";
    ws.addApplication(4, "com.apple.TextEdit");
    // The workspace found a browser under a name that is on no list (a web
    // app's entry, an unknown browser's program).
    ws.addApplication(5, "chrome-abc-Default").isBrowser = true;
    // Every application has a target that would otherwise match it: firefox-esr by identifier and
    // path, process 3 by path alone, the rest by identifier. An empty result therefore shows that
    // the exemptions outrank each kind of match.
    GuardPolicy policy = policyOf({
        targetFor("firefox-esr", MacEnforcementMode::forceTerminate, std::nullopt,
                  {"/usr/share/applications/firefox-esr.desktop"}),
        targetFor("com.google.Chrome", MacEnforcementMode::forceTerminate),
        targetFor("org.x", MacEnforcementMode::forceTerminate, std::nullopt, {"/opt/blocked/app"}),
        targetFor("com.apple.TextEdit", MacEnforcementMode::forceTerminate),
        targetFor("chrome-abc-Default", MacEnforcementMode::forceTerminate),
    });
    EXPECT_TRUE(MacProcessTerminator::enforce(policy, ws).empty());
    MacProcessTerminator::terminate("chrome-abc-Default", ws);
    EXPECT_TRUE(ws.actions().empty());
}

TEST(Terminator, SignaturesAreReadOnlyForUnmatchedApplicationsWhenNeeded) {
    FakeWorkspace ws;
    auto& blocked = ws.addApplication(10, "org.vendor.one");
    blocked.executablePath = "/opt/one";
    auto& sibling = ws.addApplication(11, "org.vendor.two");
    sibling.executablePath = "/opt/two";
    auto& stranger = ws.addApplication(12, "org.other");
    stranger.executablePath = "/opt/other";
    std::vector<std::string> reads;
    // The reader logs every path it is asked for, so the test can tell which signatures were read
    // as well as what they led to.
    auto reader = [&](const std::string& path) -> std::optional<MacCodeSigningInfo> {
        reads.push_back(path);
        if (path == "/opt/two") return MacCodeSigningInfo{"TEAM", "org.vendor.two"};
        return std::nullopt;
    };
    GuardPolicy withTeam = policyOf({targetFor("org.vendor.one", MacEnforcementMode::forceTerminate, "TEAM")});
    auto records = MacProcessTerminator::enforce(withTeam, ws, reader);
    EXPECT_EQ(records, (std::vector<TerminationAction>{{10, "org.vendor.one", RA::forceKill},
                                                       {11, "org.vendor.two", RA::forceKill}}));
    // Process 10 already matched by identifier, so its signature is not read. /opt/two is read and
    // matches through TEAM; /opt/other is read as well, since only its signature can rule it out.
    EXPECT_EQ(reads, (std::vector<std::string>{"/opt/two", "/opt/other"}));

    reads.clear();
    // With no team in the policy a signature could not change the outcome, so nothing is read.
    // Only process 10 is matched now; it is still listed because the fake does not remove what it
    // kills.
    GuardPolicy withoutTeam = policyOf({targetFor("org.vendor.one", MacEnforcementMode::forceTerminate)});
    EXPECT_EQ(MacProcessTerminator::enforce(withoutTeam, ws, reader).size(), 1u);
    EXPECT_TRUE(reads.empty());
}

TEST(Terminator, PlanUsesTheSnapshotsOwnValues) {
    GuardPolicy policy = policyOf({
        GuardTarget("org.team", {}, "T", std::nullopt, {}, MacEnforcementMode::suspend, ""),
        targetFor("org.shield", MacEnforcementMode::shieldOnly),
        targetFor("org.hide", MacEnforcementMode::hideApplication),
    });
    // plan gets no workspace or signature reader, so the team in each snapshot is all it has.
    // Process 1 matches by team alone, 3 by the org.hide prefix, and 2 meets a mode without a
    // running action. Processes 4 and 5 carry team T but are left out, one as a browser and the
    // other for want of an identifier.
    std::vector<RunningProcessSnapshot> running = {
        {1, "org.unrelated", "T", {}, {}},
        {2, "org.shield", {}, {}, {}},
        {3, "org.hide.helper", {}, {}, {}},
        {4, "com.google.Chrome", "T", {}, {}},
        {5, std::nullopt, "T", {}, {}},
    };
    EXPECT_EQ(MacProcessTerminator::plan(policy, running),
              (std::vector<TerminationAction>{{1, "org.unrelated", RA::suspend}, {3, "org.hide.helper", RA::hide}}));
}

TEST(Terminator, TerminateByIdentifier) {
    FakeWorkspace ws;
    ws.addApplication(1, "org.a");
    ws.addApplication(2, "org.A");
    ws.addApplication(3, "org.a");
    ws.addApplication(4, "firefox");
    ws.addApplication(5, "com.apple.Safari");
    // Every instance of the identifier is asked to quit, here processes 1 and 3, while org.A
    // differs by case and stays. The next three calls do nothing: a browser, a protected
    // application and an identifier that is not running.
    MacProcessTerminator::terminate("org.a", ws);
    MacProcessTerminator::terminate("firefox", ws);
    MacProcessTerminator::terminate("com.apple.Safari", ws);
    MacProcessTerminator::terminate("org.missing", ws);
    EXPECT_EQ(ws.actions(), (std::vector<FakeWorkspace::Action>{{Kind::terminate, 1, "org.a", 0},
                                                                {Kind::terminate, 3, "org.a", 0}}));
}
