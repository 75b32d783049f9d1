/*
 * Tests the adapter without real processes: fake workspaces record signals, a manual clock gives
 * the time, and a launch guard that is never started shows which policy it was handed. The first
 * tests call the static functions that turn groups into blocked modes and modes into sorted
 * targets. The others send groups or decisions through a whole adapter and follow the result to
 * the policy file, the launch guard and the sweep. The adapter answers through callbacks and
 * futures, so the fixture's helpers wait for the completion before a test looks at any shared
 * state.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include "HushwallMacControl/EndpointSecurityPolicyAdapter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Support/BlockTargetTesting.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/ForwardingWorkspace.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using Adapter = EndpointSecurityPolicyAdapter;
using Mode = MacEnforcementMode;
using test::blockTarget;

namespace {

// Wednesday 2026-12-16, 10:30 UTC.
const Instant kNow = *parseIso8601("2026-12-16T10:30:00Z");
// The window cases below count on this calendar reading kNow as 10:30.
const FixedZoneCalendar kUTC;

// With the defaults the group blocks at once: it is enabled, instant, active on all weekdays and
// without a time window. A test then changes the one property it is about. The id doubles as the
// name and is the key under which usage and snoozes are looked up.
BlockGroup group(const std::string& id, std::vector<std::string> appIDs, BlockingMode mode = BlockingMode::instant,
                 int64_t allowedMinutes = 0) {
    BlockGroup g;
    g.id = id;
    g.groupType = BlockGroupType::app;
    g.name = id;
    g.enabled = true;
    g.mode = mode;
    g.allowedMinutes = allowedMinutes;
    g.activeDays = {allCases<Weekday>().begin(), allCases<Weekday>().end()};
    for (const auto& app : appIDs) g.targets.push_back(blockTarget(app));
    return g;
}

// Drops the modes, for tests that care about which identifiers are blocked and not how.
std::set<std::string> keys(const Adapter::ModeMap& modes) {
    std::set<std::string> result;
    for (const auto& [id, mode] : modes) result.insert(id);
    return result;
}

// Holds what an adapter works with and lets a test look at it from outside. An adapter made here
// reads the fixture's members later, so the fixture must be declared first and outlive it. The
// workspace, clock and launch guard are shared, so a second adapter from the same fixture meets
// the state the first one left.
struct AdapterFixture {
    test::TempDir dir;
    fs::path policyPath = dir.path() / "support/Tolvane/policy.json";
    std::shared_ptr<test::CountingWorkspace> workspace = std::make_shared<test::CountingWorkspace>();
    // Read through the fixture at the time of each inventory call, so a test may fill it before or
    // after making the adapter.
    std::vector<InstalledApplication> installed;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    // A launch guard that is never started: what it would judge shows the
    // policy it was handed. Executables are named after their identifier.
    std::shared_ptr<EndpointSecurityClient> client = [] {
        EndpointSecurityClient::Options options;
        options.marks = {};
        // Returning the path as the identifier lets a test ask about an application without any
        // file on disk.
        options.bundleIdentifierLookup = [](const std::string& path) { return std::optional<std::string>(path); };
        return std::make_shared<EndpointSecurityClient>(GuardPolicy(), EndpointSecurityClient::DenyCallback{},
                                                        options);
    }();
    // The identifier is passed where a path is expected; the lookup above hands it back unchanged.
    // The guard starts with an empty policy, so a denial shows that the adapter has given it a new
    // one.
    bool clientDenies(const std::string& id) const { return !client->judge(id, std::nullopt, std::nullopt).allow; }

    // The policy path is taken at this moment, so a test that wants another one must set it before
    // the call. Sweeping is a required argument because it decides whether a call touches running
    // programs.
    std::unique_ptr<Adapter> make(bool sweep, std::set<std::string> protectedIDs = {},
                                  Mode defaultMode = Mode::forceTerminate) {
        Adapter::Environment env;
        env.workspace = workspace;
        env.installedApplications = [this] { return installed; };
        env.clock = clock;
        return std::make_unique<Adapter>(GuardPolicyStore(policyPath),
                                         Adapter::Options{.client = client,
                                                          .defaultMode = defaultMode,
                                                          .protectedBundleIdentifiers = std::move(protectedIDs),
                                                          .runTerminationSweep = sweep},
                                         std::move(env));
    }

    // Posts applyGroups and waits for its completion; returns its error.
    static std::exception_ptr applyGroups(Adapter& adapter, const std::vector<BlockGroup>& groups,
                                          UsageSnapshot usage = {}, std::set<std::string> custom = {},
                                          std::optional<Mode> mode = std::nullopt) {
        // The callback refers to this local promise. That works because get() does not return
        // until the callback has set it. There is no time limit, so a completion that never comes
        // hangs the test.
        std::promise<std::exception_ptr> done;
        adapter.applyGroups(groups, std::move(usage), kNow,
                            {.calendar = std::make_shared<FixedZoneCalendar>(),
                             .mode = mode,
                             .customBlockedBundleIDs = std::move(custom),
                             .completion = [&](std::exception_ptr e) { done.set_value(e); }});
        return done.get_future().get();
    }
    // The same waiting pattern for decisions, which take the completion as a plain argument.
    static std::exception_ptr apply(Adapter& adapter, std::vector<PolicyDecision> decisions) {
        std::promise<std::exception_ptr> done;
        adapter.apply(std::move(decisions), [&](std::exception_ptr e) { done.set_value(e); });
        return done.get_future().get();
    }

    // Reads the file from disk on each call, so it shows what the last write left and fails if no
    // file is there. Tests that remove the file use this to prove that a later call wrote it
    // again.
    GuardPolicy written() const {
        auto read = fileio::readRegularFile(policyPath);
        EXPECT_TRUE(read.ok());
        auto parsed = json::parse(read.bytes);
        EXPECT_TRUE(parsed);
        return GuardPolicy::fromJson(*parsed);
    }
};

PolicyDecision decision(PolicyAction action, std::set<std::string> targets,
                        std::map<std::string, std::string> metadata = {}) {
    PolicyDecision d;
    d.action = action;
    d.targetIDs = std::move(targets);
    d.metadata = std::move(metadata);
    return d;
}

}  // namespace

// Each case holds one group and one usage record and says whether the group's single application
// ends up blocked at kNow.
TEST(AdapterBlockedModes, WhichGroupsBlock) {
    // The three arguments are seconds relative to kNow. snooze(-60, 60, 120) began a minute ago,
    // ends in a minute and has its cooldown end a minute after that.
    auto snooze = [](double startOffset, double untilOffset, double cooldownOffset) {
        SnoozeState s;
        s.startsAt = Instant{kNow.secondsSince1970 + startOffset};
        s.until = Instant{kNow.secondsSince1970 + untilOffset};
        s.cooldownUntil = Instant{kNow.secondsSince1970 + cooldownOffset};
        return s;
    };
    struct Case {
        const char* name;
        BlockGroup group;
        UsageSnapshot usage;
        bool blocks;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, BlockGroup g, bool blocks, UsageSnapshot usage = {}) {
        cases.push_back({name, std::move(g), std::move(usage), blocks});
    };
    add("instant", group("g", {"app.one"}), true);
    {
        auto g = group("g", {"app.one"});
        g.enabled = false;
        add("disabled", g, false);
    }
    {
        auto g = group("g", {"app.one"});
        // kNow falls on a Wednesday, so neither day matches.
        g.activeDays = {Weekday::monday, Weekday::tuesday};
        add("other weekdays", g, false);
    }
    {
        auto g = group("g", {"app.one"});
        // At 10:30 the time is before the window from 11:00 to 12:00 and in the middle of the one
        // from 10:00 to 11:00 set next.
        g.timeWindows = {TimeWindow(TimeOfDay(11, 0), TimeOfDay(12, 0))};
        add("outside the window", g, false);
        g.timeWindows = {TimeWindow(TimeOfDay(10, 0), TimeOfDay(11, 0))};
        add("inside the window", g, true);
    }
    // The snooze covers kNow, so it lifts the block. Snoozes are the third member of the usage
    // record, keyed by group id; seconds used are the first.
    add("snooze active", group("g", {"app.one"}), false, UsageSnapshot{{}, {}, {{"g", snooze(-60, 60, 120)}}, {}});
    // It starts a minute from now, and a snooze that has not begun lifts nothing yet.
    add("snooze pending", group("g", {"app.one"}), true, UsageSnapshot{{}, {}, {{"g", snooze(60, 120, 180)}}, {}});
    // The snooze ended a minute ago and its cooldown still has a minute to run, so the group
    // blocks again during the cooldown.
    add("snooze cooling down", group("g", {"app.one"}), true,
        UsageSnapshot{{}, {}, {{"g", snooze(-120, -60, 60)}}, {}});
    add("snooze of another group", group("g", {"app.one"}), true,
        UsageSnapshot{{}, {}, {{"other", snooze(-60, 60, 120)}}, {}});
    // Ten minutes are 600 seconds. Reaching the budget exactly already blocks, so the comparison
    // has to include equality; the next case stays 0.1 seconds below it.
    add("timed at the budget", group("g", {"app.one"}, BlockingMode::afterMinutes, 10), true,
        UsageSnapshot{{{"g", 600.0}}, {}, {}, {}});
    add("timed just below", group("g", {"app.one"}, BlockingMode::timer, 10), false,
        UsageSnapshot{{{"g", 599.9}}, {}, {}, {}});
    // A group missing from the usage record counts as unused, and zero seconds are below the
    // budget of 600.
    add("timed, no usage", group("g", {"app.one"}, BlockingMode::timer, 10), false);
    // Zero seconds used already reach a budget of zero, so this group blocks from the start.
    add("timed, zero budget, no usage", group("g", {"app.one"}, BlockingMode::timer, 0), true);
    add("timed, negative budget", group("g", {"app.one"}, BlockingMode::afterMinutes, -5), true);
    // Comparisons with NaN are false, so the budget of 60 seconds counts as not reached and the
    // group does not block.
    add("timed, NaN usage", group("g", {"app.one"}, BlockingMode::timer, 1), false,
        UsageSnapshot{{{"g", std::nan("")}}, {}, {}, {}});
    // The budget must not be multiplied in 64-bit integers. INT64_MAX times 60 wraps to -60, which
    // any usage would reach, and the group would block. The true value is about 5.5e20 seconds,
    // far above the 1e15 used.
    add("timed, budget beyond int64 seconds", group("g", {"app.one"}, BlockingMode::timer, INT64_MAX), false,
        UsageSnapshot{{{"g", 1e15}}, {}, {}, {}});
    add("instant ignores usage", group("g", {"app.one"}), true, UsageSnapshot{{{"g", 0.0}}, {}, {}, {}});

    for (const auto& c : cases) {
        // Suspend is passed as the default mode and must come back for each blocked application,
        // since no group here sets a mode of its own.
        auto modes = Adapter::blockedApplicationModes({c.group}, c.usage, kNow, kUTC, Mode::suspend);
        EXPECT_EQ(keys(modes), c.blocks ? std::set<std::string>{"app.one"} : std::set<std::string>{}) << c.name;
        for (const auto& [id, mode] : modes) EXPECT_EQ(mode, Mode::suspend) << c.name;
    }
}

// Browsers are left out by whole identifier and by identifier plus dot. The helper below the
// browser's name is therefore dropped, while com.google.ChromeRemote, which has no dot at that
// place, stays. The empty identifier is kept like any other.
TEST(AdapterBlockedModes, OnlyNonBrowserApplicationTargets) {
    auto g = group("g", {"com.google.Chrome", "com.google.Chrome.helper", "org.mozilla.firefox", "firefox-esr",
                         "com.google.ChromeRemote", "org.example.Editor", ""});
    // One target of each other kind, all with identifiers that are no browser's. They can be
    // missing from the result only because of their kind.
    for (auto kind : {BlockTarget::Kind::webDomain, BlockTarget::Kind::urlPattern, BlockTarget::Kind::category,
                      BlockTarget::Kind::legacyPlatform}) {
        g.targets.push_back(blockTarget("not.an.app." + std::string(rawValue(kind)), kind));
    }
    // The editor is named by both groups and must come out once.
    auto second = group("h", {"org.example.Editor", "org.example.Mail"});
    auto modes = Adapter::blockedApplicationModes({g, second}, {}, kNow, kUTC, Mode::forceTerminate);
    EXPECT_EQ(keys(modes), (std::set<std::string>{"", "com.google.ChromeRemote", "org.example.Editor",
                                                  "org.example.Mail"}));
}

// Feeds in an inventory with awkward entries: a path with a "./" in it, a duplicate identifier, an
// empty name, an empty path and a name in another Unicode form. The expected list spells out how
// each one shows in its target.
TEST(AdapterTargets, InstalledAndUnknownApplicationsSorted) {
    std::vector<InstalledApplication> installed = {
        {"org.example.Zed", "Zed Editor", "/usr/share/applications/./org.example.Zed.desktop", false},
        {"org.example.Zed", "Second copy", "/elsewhere/org.example.Zed.desktop", false},
        {"org.example.Nameless", "", "/usr/share/applications/org.example.Nameless.desktop", false},
        {"org.example.Pathless", "Pathless", "", false},
        // Named in decomposed form by its file; the groups name it composed.
        {"org.example.Cafe\u0301", "Caf\u00E9", "/usr/share/applications/org.example.Cafe\u0301.desktop", false},
    };
    // Includes two identifiers that are not installed and one browser. The first two still become
    // targets; the browser must not.
    Adapter::ModeMap modes = {{"org.example.Zed", Mode::forceTerminate},
                              {"B.unknown", Mode::suspend},
                              {"a.unknown", Mode::hideApplication},
                              {"org.example.Nameless", Mode::forceTerminate},
                              {"org.example.Pathless", Mode::forceTerminate},
                              {"com.brave.Browser", Mode::forceTerminate},
                              {"org.example.Caf\u00E9", Mode::forceTerminate}};
    std::vector<std::string> signaturePaths;
    auto targets = Adapter::buildTargets(modes, installed, [&](const std::string& path) {
        signaturePaths.push_back(path);
        // Also called for the application without a path, which then gets a target without
        // signature data.
        if (path.empty()) return std::optional<MacCodeSigningInfo>();
        return std::optional<MacCodeSigningInfo>(MacCodeSigningInfo{"TEAM", "sig:" + path});
    });

    // The expected path has lost the "./" of the inventory, so paths are normalised before they go
    // into a target. The signature reader still gets the path as listed, which is why the expected
    // signature keeps it.
    const std::string zedPath = "/usr/share/applications/org.example.Zed.desktop";
    const std::string namelessPath = "/usr/share/applications/org.example.Nameless.desktop";
    const std::string cafePath = "/usr/share/applications/org.example.Cafe\u0301.desktop";
    // The order is by bytes, so upper case comes first: "B.unknown" stands before "a.unknown". An
    // unknown application uses its identifier as display name, as does an installed one with an
    // empty name. For the accented name the identifier takes the composed form of the groups,
    // while the path keeps the decomposed form the file really has.
    const std::vector<GuardTarget> expected = {
        GuardTarget("B.unknown", {"B.unknown."}, std::nullopt, std::nullopt, {}, Mode::suspend, "B.unknown"),
        GuardTarget("a.unknown", {"a.unknown."}, std::nullopt, std::nullopt, {}, Mode::hideApplication, "a.unknown"),
        GuardTarget("org.example.Caf\u00E9", {"org.example.Caf\u00E9."}, "TEAM", "sig:" + cafePath, {cafePath},
                    Mode::forceTerminate, "Caf\u00E9"),
        GuardTarget("org.example.Nameless", {"org.example.Nameless."}, "TEAM", "sig:" + namelessPath, {namelessPath},
                    Mode::forceTerminate, "org.example.Nameless"),
        GuardTarget("org.example.Pathless", {"org.example.Pathless."}, std::nullopt, std::nullopt, {},
                    Mode::forceTerminate, "Pathless"),
        GuardTarget("org.example.Zed", {"org.example.Zed."}, "TEAM",
                    "sig:/usr/share/applications/./org.example.Zed.desktop", {zedPath}, Mode::forceTerminate,
                    "Zed Editor"),
    };
    EXPECT_EQ(targets, expected);
    // One signature read per installed blocked application, on its path; the
    // first of two entries with one identifier wins.
    EXPECT_EQ(signaturePaths.size(), 4u);
}

// A call with groups compares the new blocked set with the last one and writes only on a
// difference. The test removes the file between calls, so its return is proof of a write.
TEST(Adapter, WritesOnlyWhenTheBlockedSetChanges) {
    AdapterFixture f;
    f.installed = {{"org.example.Game", "Game", "/apps/org.example.Game.desktop", false}};
    auto adapter = f.make(false, {"org.example.Keep"});
    const std::vector<BlockGroup> groups = {group("g", {"org.example.Game", "b.unknown"})};

    // Nothing blocked yet: no file is written.
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, {}), nullptr);
    EXPECT_FALSE(fs::exists(f.policyPath));

    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
    ASSERT_TRUE(fs::exists(f.policyPath));
    GuardPolicy policy = f.written();
    EXPECT_EQ(policy.version, 1);
    ASSERT_EQ(policy.targets.size(), 2u);
    EXPECT_EQ(policy.targets[0].bundleIdentifier, "b.unknown");
    EXPECT_EQ(policy.targets[1].bundleIdentifier, "org.example.Game");
    EXPECT_EQ(policy.targets[1].executablePaths, std::vector<std::string>{"/apps/org.example.Game.desktop"});
    EXPECT_EQ(policy.targets[1].enforcementMode, Mode::forceTerminate);
    // The protected set is the union of three sources: the two built-in browser lists and the
    // identifiers given in the adapter's options.
    std::set<std::string> expectedProtected = MacProcessTerminator::browserBundleIdentifiers();
    EXPECT_EQ(expectedProtected.size(), 13u);
    for (const auto& id : MacProcessTerminator::linuxBrowserBundleIdentifiers()) expectedProtected.insert(id);
    expectedProtected.insert("org.example.Keep");
    EXPECT_EQ(policy.protectedBundleIdentifiers, expectedProtected);
    // The launch guard must get the same policy as the file, or new launches and the written
    // policy would disagree.
    EXPECT_TRUE(f.clientDenies("org.example.Game"));

    // The same input again writes nothing.
    fs::remove(f.policyPath);
    // Moves the clock so that the next write carries a time that can be told from the first one's.
    f.clock->advance(5);
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
    EXPECT_FALSE(fs::exists(f.policyPath));

    // Another mode is a change; so is the set becoming empty.
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups, {}, {}, Mode::suspend), nullptr);
    EXPECT_EQ(f.written().targets[0].enforcementMode, Mode::suspend);
    // The helper passes kNow to each call, so the five extra seconds show that the time stamp
    // comes from the adapter's clock and not from that argument.
    EXPECT_EQ(f.written().generatedAt.secondsSince1970, kNow.secondsSince1970 + 5);
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, {}), nullptr);
    EXPECT_TRUE(f.written().targets.empty());
    // The empty policy reaches the launch guard as well; otherwise the game would stay blocked for
    // new launches after the groups are gone.
    EXPECT_FALSE(f.clientDenies("org.example.Game"));
    EXPECT_EQ(adapter->currentBlockedBundleIdentifiers().get(), std::set<std::string>{});
}

// A target also selects identifiers that begin with its own plus a dot. The prefix "net.waterfox."
// would thus cover net.waterfox.waterfox, and the protected set has to win over that match, both
// in the policy and in the launch guard.
TEST(Adapter, PrefixOfABlockedApplicationNeverSelectsABrowser) {
    AdapterFixture f;
    auto adapter = f.make(false);
    // "net.waterfox" is no browser itself, but its prefix covers one.
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, {group("g", {"net.waterfox", "org.mozilla"})}), nullptr);
    GuardPolicy policy = adapter->currentPolicy().get();
    ASSERT_EQ(policy.targets.size(), 2u);
    for (const char* browser : {"net.waterfox.waterfox", "org.mozilla.firefox"}) {
        EXPECT_EQ(policy.match(std::string(browser), std::nullopt, std::nullopt, std::nullopt), nullptr) << browser;
        EXPECT_FALSE(f.clientDenies(browser)) << browser;
    }
    // The same prefix "org.mozilla." still selects an application that is no browser, so the
    // protection does not switch prefix matching off.
    EXPECT_NE(policy.match(std::string("org.mozilla.Thunderbird"), std::nullopt, std::nullopt, std::nullopt), nullptr);
}

TEST(Adapter, RuleBlockedIdentifiersJoinTheGroups) {
    AdapterFixture f;
    auto adapter = f.make(false);
    // Browsers are dropped from the rules just as they are from the groups, while the empty
    // identifier is kept. The mode of the call applies to both sources, as the loop below checks.
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, {group("g", {"org.example.Game"})}, {},
                                          {"org.example.Chat", "com.google.Chrome", "chromium", ""}, Mode::suspend),
              nullptr);
    EXPECT_EQ(adapter->currentBlockedBundleIdentifiers().get(),
              (std::set<std::string>{"", "org.example.Chat", "org.example.Game"}));
    for (const auto& target : adapter->currentPolicy().get().targets) {
        EXPECT_EQ(target.enforcementMode, Mode::suspend) << target.bundleIdentifier;
    }
}

// Three programs run: a blocked one, one nobody names, and a browser the group names. Only process
// 101 may ever be signalled.
TEST(Adapter, SweepActsOnBlockedRunningApplications) {
    AdapterFixture f;
    f.workspace->fake->addApplication(101, "org.example.Game");
    f.workspace->fake->addApplication(102, "org.example.Other");
    f.workspace->fake->addApplication(103, "com.google.Chrome");
    const std::vector<BlockGroup> groups = {group("g", {"org.example.Game", "com.google.Chrome"})};

    {
        auto adapter = f.make(true);
        // No blocked target: no process is looked at.
        EXPECT_EQ(AdapterFixture::applyGroups(*adapter, {}), nullptr);
        // An enabled group without targets blocks nothing, so it must not cause a listing either.
        EXPECT_EQ(AdapterFixture::applyGroups(*adapter, {group("off", {})}), nullptr);
        EXPECT_EQ(f.workspace->listings, 0);
        // An explicit sweep also returns early on an empty policy, without listing the processes.
        EXPECT_TRUE(adapter->sweep().get().empty());
        EXPECT_EQ(f.workspace->listings, 0);

        // A change sweeps once; every later call sweeps again.
        EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
        EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
        // The fake keeps process 101 in its list after the signal, so the second call finds it
        // again. One signal per call makes two; a double sweep on the change would make three.
        auto actions = f.workspace->fake->actions();
        ASSERT_EQ(actions.size(), 2u);
        for (const auto& action : actions) {
            EXPECT_EQ(action.kind, FakeWorkspace::ActionKind::signal);
            EXPECT_EQ(action.signalNumber, SIGKILL);
            EXPECT_EQ(action.processIdentifier, 101);
        }
    }
    // The fake is shared by both blocks, so its record is cleared to let the second adapter start
    // from zero.
    f.workspace->fake->clearActions();
    {
        // With sweeping off, neither the call that changes the policy, nor the repeat, nor a call
        // with decisions may touch a process.
        auto adapter = f.make(false);
        EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
        EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
        EXPECT_EQ(AdapterFixture::apply(*adapter, {}), nullptr);
        EXPECT_TRUE(f.workspace->fake->actions().empty());
        // An explicit sweep acts whatever the setting.
        auto actions = adapter->sweep().get();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].processIdentifier, 101);
        EXPECT_EQ(actions[0].action, MacEnforcementMode::RunningAction::forceKill);
    }
}

// A caller that has just listed the running programs can pass the list on and save a second read.
// The process ids show which list was used: 201 exists only in the list handed over, 101 only in
// the workspace.
TEST(Adapter, SweepActsOnTheListingItIsHandedWhileItIsFresh) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> age;  // none: no listing handed
        pid_t acted;
        int reads;
    };
    const std::vector<BlockGroup> groups = {group("g", {"org.example.Game"})};
    // A list taken just now is used and no read happens. One that is 1500 ms old is dropped, and
    // the workspace is read once, as if no list had been given.
    for (const Case& c : {Case{"fresh", std::chrono::milliseconds(0), 201, 0},
                          Case{"waited too long", std::chrono::milliseconds(1500), 101, 1},
                          Case{"none", std::nullopt, 101, 1}}) {
        SCOPED_TRACE(c.name);
        AdapterFixture f;
        f.workspace->fake->addApplication(101, "org.example.Game");
        auto adapter = f.make(true);
        ASSERT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
        // The call above set the policy and already swept, so the signals and the read count are
        // reset to measure the next call alone.
        f.workspace->fake->clearActions();
        f.workspace->listings = 0;

        std::shared_ptr<Adapter::RunningListing> listing;
        if (c.age) {
            FakeWorkspace listed;
            listed.addApplication(201, "org.example.Game");
            listed.addApplication(202, "org.example.Other");
            listing = std::make_shared<Adapter::RunningListing>();
            listing->applications = listed.runningApplications();
            // The age is made by dating the list back, so no case has to wait. It uses the steady
            // clock, as ages must not jump with the system time.
            listing->takenAt = std::chrono::steady_clock::now() - *c.age;
        }
        std::promise<std::exception_ptr> done;
        // The groups are the same as before, so the policy does not change and the sweep is what
        // remains of this call.
        adapter->applyGroups(groups, {}, kNow,
                             {.calendar = std::make_shared<FixedZoneCalendar>(),
                              .completion = [&](std::exception_ptr e) { done.set_value(e); },
                              .running = listing});
        ASSERT_EQ(done.get_future().get(), nullptr);
        auto actions = f.workspace->fake->actions();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].processIdentifier, c.acted);
        EXPECT_EQ(f.workspace->listings, c.reads);
        EXPECT_TRUE(adapter->sweepReadsRunningApplications());
    }
}

// The adapter takes over the new blocked set before it saves. A failed save ends that call with an
// error, and the next call with the same groups sweeps by the set already taken over.
TEST(Adapter, FailedSaveKeepsTheNewStateAndCatchesUpLater) {
    AdapterFixture f;
    // Must be set before make(), which copies the path into the store.
    f.policyPath = f.dir.path() / "a-file/Tolvane/policy.json";
    // A regular file stands where the path needs a directory, so creating the parent fails for any
    // user, root included.
    std::ofstream(f.dir.path() / "a-file") << "in the way";
    f.workspace->fake->addApplication(101, "org.example.Game");
    auto adapter = f.make(true);
    const std::vector<BlockGroup> groups = {group("g", {"org.example.Game"})};

    auto error = AdapterFixture::applyGroups(*adapter, groups);
    // Has to stop the test on null, because rethrowing a null exception_ptr is undefined.
    ASSERT_NE(error, nullptr);
    try {
        std::rethrow_exception(error);
    } catch (const GuardPolicyStore::StoreError& e) {
        EXPECT_EQ(e.kind, GuardPolicyStore::StoreError::Kind::writeFailed);
    }
    // Neither handed over nor swept in the failing call.
    EXPECT_FALSE(f.clientDenies("org.example.Game"));
    EXPECT_TRUE(f.workspace->fake->actions().empty());
    // The blocked set is the new one although the call reported an error, so the caller can tell
    // from it what will be enforced next.
    EXPECT_EQ(adapter->currentBlockedBundleIdentifiers().get(), std::set<std::string>{"org.example.Game"});

    // The same set again is no change: no write is tried, the sweep uses the new policy.
    EXPECT_EQ(AdapterFixture::applyGroups(*adapter, groups), nullptr);
    // One signal in total: none from the failed call and one from this one.
    EXPECT_EQ(f.workspace->fake->actions().size(), 1u);
}

// Decisions change the blocked set step by step, in list order, whereas a call with groups
// replaces it.
TEST(Adapter, DecisionsShieldAndUnshield) {
    AdapterFixture f;
    // The default is hideApplication so that it can be told from the suspend asked for in the
    // first decision.
    auto adapter = f.make(false, {}, Mode::hideApplication);
    // B is shielded and then unshielded within the same list, so the order decides that it ends up
    // free. The browser is dropped, and showStatus leaves the set as it is. A and C remain.
    EXPECT_EQ(AdapterFixture::apply(
                  *adapter, {decision(PolicyAction::shield, {"org.example.A", "org.example.B", "com.apple.Safari"},
                                      {{"macEnforcement", "suspend"}}),
                             decision(PolicyAction::shield, {"org.example.C"}, {{"macEnforcement", "terminate"}}),
                             decision(PolicyAction::showStatus, {"org.example.D"}),
                             decision(PolicyAction::unshield, {"org.example.B"})}),
              nullptr);
    auto policy = f.written();
    ASSERT_EQ(policy.targets.size(), 2u);
    EXPECT_EQ(policy.targets[0].bundleIdentifier, "org.example.A");
    EXPECT_EQ(policy.targets[0].enforcementMode, Mode::suspend);
    EXPECT_EQ(policy.targets[1].bundleIdentifier, "org.example.C");
    EXPECT_EQ(policy.targets[1].enforcementMode, Mode::hideApplication);  // "terminate" names no mode

    // An empty list still rewrites the file; allow removes.
    fs::remove(f.policyPath);
    EXPECT_EQ(AdapterFixture::apply(*adapter, {}), nullptr);
    // The two targets come from the earlier call, so an empty list keeps the set and does not
    // clear it. This differs from an empty list of groups.
    EXPECT_EQ(f.written().targets.size(), 2u);
    EXPECT_EQ(AdapterFixture::apply(*adapter, {decision(PolicyAction::allow, {"org.example.A", "org.example.C"})}),
              nullptr);
    EXPECT_TRUE(f.written().targets.empty());
    EXPECT_EQ(adapter->capabilities(), PlatformCapabilities::macOS);
}

// Holds the first call inside its inventory read and posts four more behind it. If posting waited
// for the work, the loop would never get to the release and the test would hang.
TEST(Adapter, CallsRunInOrderWithoutBlockingTheCaller) {
    AdapterFixture f;
    std::promise<void> release;
    // A shared future can be copied into the stored function and waited on repeatedly. After the
    // release, the reads of the later calls return at once.
    std::shared_future<void> released = release.get_future().share();
    // Filled from the adapter's callbacks without a lock. That works because this thread reads it
    // only while the first call is held, and again after allDone, which is set after the last
    // entry.
    std::vector<int> order;
    // The first call's inventory read waits until the caller releases it.
    Adapter::Environment env;
    env.workspace = f.workspace;
    env.installedApplications = [released] {
        released.wait();
        return std::vector<InstalledApplication>{};
    };
    env.clock = f.clock;
    Adapter blocked(GuardPolicyStore(f.policyPath), {.defaultMode = Mode::forceTerminate}, env);
    std::promise<void> allDone;
    for (int i = 0; i < 5; ++i) {
        // Each call names another application, so each one changes the blocked set and has its own
        // inventory read.
        blocked.applyGroups({group("g", {"app." + std::to_string(i)})}, {}, kNow,
                            {.completion = [&, i](std::exception_ptr) {
                                // The number is recorded before the last callback sets the
                                // promise, so the list is complete when the wait below returns.
                                order.push_back(i);
                                if (i == 4) allDone.set_value();
                            }});
    }
    // The posts returned while the first call is still held.
    EXPECT_TRUE(order.empty());
    // Must come before the wait on allDone, since no completion can run while the first call is
    // held.
    release.set_value();
    allDone.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Each call replaces the set of the one before it, so the last application alone is left and
    // none of the five add up.
    EXPECT_EQ(blocked.currentBlockedBundleIdentifiers().get(), std::set<std::string>{"app.4"});
}
