// The editor model: its operations, the decision log, rule test runs,
// failed loads and saves, and the policy it hands to its adapter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "HushwallAppFeature/Editor/HushwallAppModel.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// Wednesday 2026-12-16 10:00:00 UTC: inside the work-hours window.
constexpr double kWednesdayMorning = 1797415200;

using Decided = std::vector<std::pair<PolicyAction, std::string>>;

// Keeps the action and reason of each decision in their order, so a table can state its expected
// list in one line.
Decided decided(const std::vector<PolicyDecision>& decisions) {
    Decided out;
    for (const auto& d : decisions) out.emplace_back(d.action, d.reason);
    return out;
}

const std::pair<PolicyAction, std::string> kCustomShield{PolicyAction::shield, "Custom JS Policy is blocked."};
const std::pair<PolicyAction, std::string> kFocusShield{PolicyAction::shield, "Focus time is active."};
const std::pair<PolicyAction, std::string> kBudgetStatus{PolicyAction::showStatus,
                                                         "Short Video Budget: 10 minutes remaining."};
// The budget group gives the status above while nothing is used, and this shield once 10 minutes
// are used or its mode is instant.
const std::pair<PolicyAction, std::string> kBudgetShield{PolicyAction::shield, "Daily short-video limit reached."};

// System file access whose writes fail while `writeError` is set.
class SwitchableFileSystem : public TolvaneStateStore::FileSystem {
public:
    // Each holds the errno value to fail with, or 0 to pass the call on to the real file system.
    // They are read at every call, so a test can flip them while a model already holds this
    // object.
    int readError = 0;
    int writeError = 0;
    int renameError = 0;

    fileio::ReadResult read(const fs::path& path, size_t maxBytes) override {
        if (readError) return fileio::ReadResult{fileio::ReadStatus::failed, {}, readError};
        return system()->read(path, maxBytes);
    }
    fileio::WriteResult write(const fs::path& path, std::string_view bytes, mode_t mode) override {
        if (writeError) return fileio::WriteResult{false, writeError, "write"};
        return system()->write(path, bytes, mode);
    }
    // Has no switch of its own, so a failing write is met with its directory already in place.
    bool ensureDirectory(const fs::path& dir, mode_t mode, int* error) override {
        return system()->ensureDirectory(dir, mode, error);
    }
    // The return value is itself the error number, so a switch left at 0 falls through to the real
    // rename.
    int renameNoReplace(const fs::path& from, const fs::path& to) override {
        return renameError ? renameError : system()->renameNoReplace(from, to);
    }

private:
    static std::shared_ptr<TolvaneStateStore::FileSystem> system() { return TolvaneStateStore::systemFileSystem(); }
};

// A rule host whose construction fails, as when no script engine exists.
HushwallAppModel::RuntimeFactory noScriptEngine() {
    // The return type has to be spelled out: a body that only throws would be deduced as void and
    // would not convert to the factory type. The exception comes when the factory is called, not
    // when it is handed over.
    return []() -> std::unique_ptr<CustomPolicyRuntime> {
        throw CustomJavaScriptPolicyRuntimeError::javaScriptCoreUnavailable();
    };
}

class EditorModel : public ::testing::Test {
protected:
    // Declared first because the two paths below are initialised from it, and members are
    // initialised in order of declaration.
    test::TempDir dir;
    // Not constant on purpose. Table tests point it at a new directory for each case, and make()
    // and onDisk() read it at the time of the call.
    fs::path stateFile = dir.path() / "data" / "hushwallSuite" / "state.json";
    fs::path policyFile = dir.path() / "data" / "Tolvane" / "policy.json";
    // Model and adapter share this one clock, so advancing it moves both, and timestamps in log
    // entries and file names can be predicted.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Instant::fromSeconds(kWednesdayMorning));
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();

    std::unique_ptr<HushwallAppModel> make(std::shared_ptr<TolvaneStateStore::FileSystem> files = nullptr,
                                           HushwallAppModel::RuntimeFactory runtime = {}) {
        HushwallAppModel::Options options;
        options.clock = clock;
        // Offset 0 keeps weekdays and time windows in UTC, so the work-hours group is active in
        // these tests whatever zone the machine is set to.
        options.calendar = std::make_shared<FixedZoneCalendar>(0);
        options.policyStore = GuardPolicyStore(policyFile);
        options.adapterEnvironment.workspace = workspace;
        // An empty list keeps the applications installed on the test machine out of the results.
        options.adapterEnvironment.installedApplications = [] { return std::vector<InstalledApplication>{}; };
        options.adapterEnvironment.clock = clock;
        options.makeRuntime = std::move(runtime);
        return std::make_unique<HushwallAppModel>(TolvaneStateStore(stateFile, std::move(files)), std::move(options));
    }

    // Loads through a new store on the real file system, so the result is what was really written,
    // even when the model under test uses switched-on write errors.
    TolvaneAppState onDisk() const { return TolvaneStateStore(stateFile).load(); }

    static std::set<std::string> blocked(HushwallAppModel& model) {
        return model.macEnforcement().currentBlockedBundleIdentifiers().get();
    }
};

// Creates the parent directories, since these files are placed before any model has made them. The
// temporary stream closes at the end of its statement, so the bytes are on disk when the function
// returns.
void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST_F(EditorModel, StartsOnTheSampleStateEvaluatesAndSaves) {
    // Without this the test could pass on a file left in place, not on the sample state.
    ASSERT_FALSE(fs::exists(stateFile));
    auto model = make();
    EXPECT_EQ(model->state().groups, TolvaneAppState::sampleGroups());
    EXPECT_EQ(model->state().selectedGroupID, "group-short-video");
    EXPECT_EQ(model->state().selectedTargetID, "app.tiktok");
    // Groups are visited from last to first.
    EXPECT_EQ(decided(model->decisions()), (Decided{kCustomShield, kFocusShield, kBudgetStatus}));
    ASSERT_TRUE(model->status());
    EXPECT_EQ(model->status()->title, "Short Video Budget");
    // One entry for each of the three decisions above.
    EXPECT_EQ(model->state().logEntries.size(), 3u);
    EXPECT_FALSE(model->lastError());
    // The evaluation's log was saved during construction.
    EXPECT_EQ(onDisk(), model->state());
}

// Runs one table of editor operations. Each case gets a new model in an empty directory, is
// brought into position by `arrange`, and is then measured across `act` alone: whether a save
// happened, what is selected, which decisions are published and how many log entries were added.
TEST_F(EditorModel, OperationsChangeSaveAndEvaluateAsTheyShould) {
    struct Case {
        const char* name;
        std::function<void(HushwallAppModel&)> arrange;
        std::function<void(HushwallAppModel&)> act;
        // Whether the act writes the state file, which the loop removes just before it.
        bool saves;
        std::optional<std::string> group, target;  // selection afterwards; kNew: the added group
        std::optional<Decided> decisions;          // none: as before the act
        size_t logged;                             // entries the act added (reset: entries after it)
        std::function<void(const HushwallAppModel&)> check = {};
    };
    auto none = [](HushwallAppModel&) {};
    // Builds an arranging step that changes a copy of the state and hands it back through
    // setState(). `change` is captured by value because the returned step runs long after this
    // call has ended.
    auto withState = [](std::function<void(TolvaneAppState&)> change) {
        return [change](HushwallAppModel& m) {
            TolvaneAppState s = m.state();
            change(s);
            m.setState(s);
        };
    };
    const std::optional<std::string> absent;
    // Stands for an id made up during the act, which the table cannot know. The loop recognises it
    // and compares with the last group's id instead.
    const std::string kNew = "<the added group>";
    const Case cases[] = {
        {"select a group with targets takes its first target",
         [](HushwallAppModel& m) { m.selectTarget("app.youtube"); },
         [](HushwallAppModel& m) { m.selectGroup("group-work-hours"); }, true, "group-work-hours", "app.tiktok",
         std::nullopt, 0},
        {"select a group without targets keeps the target",
         [&](HushwallAppModel& m) {
             // Moves the target off app.tiktok first, so a selection that wrongly fell back to a
             // default target would show.
             m.selectTarget("app.youtube");
             // groups[1] is group-work-hours, the group selected next. With no targets left it has
             // none to offer, so the current one must stay.
             withState([](TolvaneAppState& s) { s.groups[1].targets.clear(); })(m);
         },
         [](HushwallAppModel& m) { m.selectGroup("group-work-hours"); }, true, "group-work-hours", "app.youtube",
         std::nullopt, 0},
        {"select an unknown group stores its id", none, [](HushwallAppModel& m) { m.selectGroup("nope"); }, true,
         "nope", "app.tiktok", std::nullopt, 0,
         [](const HushwallAppModel& m) { EXPECT_FALSE(m.selectedGroup()); }},
        {"select a target evaluates it", none, [](HushwallAppModel& m) { m.selectTarget("domain.reddit"); }, true,
         "group-short-video", "domain.reddit", Decided{kCustomShield, kFocusShield}, 2},
        {"select an unknown target evaluates without one", none,
         [](HushwallAppModel& m) { m.selectTarget("gone"); }, true, "group-short-video", "gone",
         Decided{kCustomShield}, 1, [](const HushwallAppModel& m) { EXPECT_FALSE(m.selectedTarget()); }},
        {"add an app group", none, [](HushwallAppModel& m) { m.addGroup(BlockGroupType::app); }, true, kNew,
         "app.tiktok",
         Decided{{PolicyAction::shield, "New Block Group is blocked."}, kCustomShield, kFocusShield, kBudgetStatus}, 4,
         [](const HushwallAppModel& m) {
             // New groups go to the end of the list. Since groups are visited from last to first,
             // the new group's decision leads the expected list.
             const BlockGroup& g = m.state().groups.back();
             EXPECT_EQ(m.state().selectedGroupID, g.id);
             // The shape of a random (version 4) UUID in capitals: the third block starts with 4
             // and the fourth with 8, 9, A or B.
             EXPECT_TRUE(std::regex_match(g.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                                           "[0-9A-F]{12}")))
                 << g.id;
             EXPECT_EQ(g.name, "New Block Group");
             EXPECT_EQ(g.groupType, BlockGroupType::app);
             // Instant mode makes the new group shield at once, although 15 allowed minutes are
             // also stored.
             EXPECT_EQ(g.mode, BlockingMode::instant);
             EXPECT_EQ(g.allowedMinutes, 15);
             EXPECT_EQ(g.resetIntervalHours, 24);
             EXPECT_EQ(g.snoozeMinutes, 30);
             EXPECT_EQ(g.activeDays.size(), 7u);
             EXPECT_TRUE(g.timeWindows.empty());
             EXPECT_EQ(g.strictFreezeHours, 24);
             EXPECT_TRUE(g.customRuleSource.empty());
             EXPECT_EQ(g.targets, std::vector<BlockTarget>{TolvaneAppState::sampleTargets()[0]});
         }},
        {"add a custom group gets the sample rule", none,
         [](HushwallAppModel& m) { m.addGroup(BlockGroupType::custom); }, true, kNew, "app.tiktok",
         Decided{{PolicyAction::shield, "New Custom Rule is blocked."}, kCustomShield, kFocusShield, kBudgetStatus},
         4,
         [](const HushwallAppModel& m) {
             EXPECT_EQ(m.state().groups.back().name, "New Custom Rule");
             // The sample rule is filled in only for the custom type; the app case above expects
             // an empty source.
             EXPECT_EQ(m.state().groups.back().customRuleSource, TolvaneAppState::sampleRuleSource());
         }},
        {"add to an empty state takes the first sample target", withState([](TolvaneAppState& s) { s = {}; }),
         [](HushwallAppModel& m) { m.addGroup(BlockGroupType::app); }, true, kNew, "app.tiktok",
         Decided{{PolicyAction::shield, "New Block Group is blocked."}}, 1,
         [](const HushwallAppModel& m) {
             // Stops the check before the next line indexes into an empty list.
             ASSERT_EQ(m.state().groups.size(), 1u);
             EXPECT_EQ(m.state().groups[0].targets[0], TolvaneAppState::sampleTargets()[0]);
         }},
        {"add takes the first target of the first group that has one",
         withState([](TolvaneAppState& s) {
             // The first group has no target and the second has only domain.reddit, so the search
             // must pass over the first. The emptied budget group then gives no decision, which
             // leaves three: the new group, custom and focus.
             s.groups[0].targets.clear();
             s.groups[1].targets = {TolvaneAppState::sampleTargets()[2]};
         }),
         [](HushwallAppModel& m) { m.addGroup(BlockGroupType::app); }, true, kNew, "domain.reddit",
         Decided{{PolicyAction::shield, "New Block Group is blocked."}, kCustomShield, kFocusShield}, 3},
        {"delete selects the first remaining group", none, [](HushwallAppModel& m) { m.deleteSelectedGroup(); },
         true, "group-work-hours", "app.tiktok", Decided{kCustomShield, kFocusShield}, 2,
         [](const HushwallAppModel& m) { EXPECT_EQ(m.state().groups.size(), 2u); }},
        {"delete the only group leaves nothing selected",
         withState([](TolvaneAppState& s) {
             // Leaves only the third group, and the next line selects it, because deletion works
             // on the selection and not on the list.
             s.groups.erase(s.groups.begin(), s.groups.begin() + 2);
             s.selectedGroupID = "group-custom";
         }),
         [](HushwallAppModel& m) { m.deleteSelectedGroup(); }, true, absent, absent, Decided{}, 0,
         [](const HushwallAppModel& m) {
             // With no groups left the evaluation yields no decisions, so the status shown until
             // now has to disappear as well.
             EXPECT_TRUE(m.state().groups.empty());
             EXPECT_FALSE(m.status());
         }},
        {"delete without a selection does nothing", withState([](TolvaneAppState& s) { s.selectedGroupID.reset(); }),
         [](HushwallAppModel& m) { m.deleteSelectedGroup(); }, false, absent, "app.tiktok", std::nullopt, 0,
         [](const HushwallAppModel& m) { EXPECT_EQ(m.state().groups.size(), 3u); }},
        {"delete with an unknown selection removes nothing but reselects",
         [](HushwallAppModel& m) { m.selectGroup("nope"); }, [](HushwallAppModel& m) { m.deleteSelectedGroup(); },
         true, "group-short-video", "app.tiktok", Decided{kCustomShield, kFocusShield, kBudgetStatus}, 3,
         [](const HushwallAppModel& m) { EXPECT_EQ(m.state().groups.size(), 3u); }},
        {"edit the selected group", none,
         [](HushwallAppModel& m) {
             // The instant mode turns the budget group's decision from a status into a shield
             // without any usage. That proves the evaluation ran on the edited group and not on
             // the earlier one.
             m.updateSelectedGroup([](BlockGroup& g) {
                 g.name = "Renamed";
                 g.mode = BlockingMode::instant;
             });
         },
         true, "group-short-video", "app.tiktok", Decided{kCustomShield, kFocusShield, kBudgetShield}, 3,
         [](const HushwallAppModel& m) { EXPECT_EQ(m.state().groups[0].name, "Renamed"); }},
        {"edit while the selection names no group does nothing", [](HushwallAppModel& m) { m.selectGroup("nope"); },
         [](HushwallAppModel& m) { m.updateSelectedGroup([](BlockGroup& g) { g.name = "x"; }); }, false, "nope",
         "app.tiktok", std::nullopt, 0,
         [](const HushwallAppModel& m) {
             // Looks at all groups, so an edit that landed on some other group than the selected
             // one would be caught.
             for (const auto& g : m.state().groups) EXPECT_NE(g.name, "x");
         }},
        {"usage in whole minutes", none, [](HushwallAppModel& m) { m.setUsage(10, "group-short-video"); }, true,
         "group-short-video", "app.tiktok", Decided{kCustomShield, kFocusShield, kBudgetShield}, 3,
         [](const HushwallAppModel& m) {
             // Minutes are stored as seconds: 10 * 60 = 600. That uses up the 10 minutes the
             // sample status reported as remaining, hence the shield.
             EXPECT_EQ(m.state().usage.usageByGroupSeconds.at("group-short-video"), 600.0);
         }},
        {"negative usage is stored as 0", [](HushwallAppModel& m) { m.setUsage(4, "group-short-video"); },
         [](HushwallAppModel& m) { m.setUsage(-5, "group-short-video"); }, true, "group-short-video", "app.tiktok",
         Decided{kCustomShield, kFocusShield, kBudgetStatus}, 3,
         [](const HushwallAppModel& m) {
             // The arranging step stored 4 minutes, or 240 seconds, so a 0 here was written by the
             // act and is not merely a default.
             EXPECT_EQ(m.state().usage.usageByGroupSeconds.at("group-short-video"), 0.0);
         }},
        {"usage is stored for any id", none, [](HushwallAppModel& m) { m.setUsage(3, "nobody"); }, true,
         "group-short-video", "app.tiktok", std::nullopt, 3,
         [](const HushwallAppModel& m) { EXPECT_EQ(m.state().usage.usageByGroupSeconds.at("nobody"), 180.0); }},
        {"reset brings the sample state back",
         [](HushwallAppModel& m) {
             // Changes the groups, the usage and the log first, so the reset has something to undo
             // in each.
             m.addGroup(BlockGroupType::custom);
             m.setUsage(9, "group-short-video");
             m.runSelectedCustomRule("noSuchEvent");
         },
         [](HushwallAppModel& m) { m.resetSampleData(); }, true, "group-short-video", "app.tiktok",
         Decided{kCustomShield, kFocusShield, kBudgetStatus}, 3,
         [](const HushwallAppModel& m) {
             // Compared with the sample functions directly, because the decisions alone would not
             // show leftover groups or usage in full.
             EXPECT_EQ(m.state().groups, TolvaneAppState::sampleGroups());
             EXPECT_EQ(m.state().usage, UsageSnapshot{});
             EXPECT_FALSE(m.lastError());
         }},
        {"evaluating again logs the same decisions again", none,
         [](HushwallAppModel& m) { m.evaluateSelectedTarget(); }, true, "group-short-video", "app.tiktok",
         Decided{kCustomShield, kFocusShield, kBudgetStatus}, 3},
        {"an evaluation without decisions saves nothing",
         withState([](TolvaneAppState& s) { s.groups.clear(); }),
         [](HushwallAppModel& m) { m.evaluateSelectedTarget(); }, false, "group-short-video", "app.tiktok",
         Decided{}, 0},
        {"a rule run with nothing selected does nothing",
         withState([](TolvaneAppState& s) { s.selectedGroupID.reset(); }),
         [](HushwallAppModel& m) { m.runSelectedCustomRule("scheduleChanged"); }, false, absent, "app.tiktok",
         std::nullopt, 0},
        {"a rule run shows the rule's status", [](HushwallAppModel& m) { m.selectGroup("group-custom"); },
         [](HushwallAppModel& m) { m.runSelectedCustomRule("scheduleChanged"); }, true, "group-custom",
         "app.tiktok", Decided{{PolicyAction::showStatus, "This replaces the old in-page overlay."}}, 1,
         [](const HushwallAppModel& m) {
             // The dereferences below need a status, so the check ends here when there is none.
             ASSERT_TRUE(m.status());
             EXPECT_EQ(m.status()->title, "Custom Status");
             EXPECT_EQ(m.status()->timerGroupID, "custom-status");
             // The rule's decision is tied to the target that was selected when it ran.
             EXPECT_EQ(m.decisions()[0].targetIDs, std::set<std::string>{"app.tiktok"});
             EXPECT_FALSE(m.lastError());
         }},
        {"a rule that only asks for window actions publishes nothing",
         [](HushwallAppModel& m) { m.selectGroup("group-custom"); },
         [](HushwallAppModel& m) { m.runSelectedCustomRule("usageThresholdReached"); }, false, "group-custom",
         "app.tiktok", Decided{}, 0, [](const HushwallAppModel& m) {
             // The empty result replaces the decisions and the status left from construction. With
             // no decision there is nothing to log, and so nothing to save.
             EXPECT_FALSE(m.status());
             EXPECT_FALSE(m.lastError());
         }},
        {"a group without a rule fails its run", none,
         [](HushwallAppModel& m) { m.runSelectedCustomRule("scheduleChanged"); }, true, "group-short-video",
         "app.tiktok", std::nullopt, 1,
         [](const HushwallAppModel& m) {
             // The newest entry is at the front. A failed run publishes no decisions, but it does
             // add this entry, which is why the case expects a save.
             const auto& e = m.state().logEntries.front();
             EXPECT_EQ(e.action, PolicyAction::quarantine);
             EXPECT_EQ(e.groupID, "group-short-video");
             EXPECT_FALSE(e.message.empty());
             ASSERT_TRUE(m.lastError());
             // The user sees the same text that was logged, with a prefix.
             EXPECT_EQ(*m.lastError(), "Custom rule failed: " + e.message);
             EXPECT_TRUE(m.status()) << "the earlier status stays";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        // Every case thus starts from a missing file and the sample state, untouched by the cases
        // before it.
        stateFile = fresh.path() / "hushwallSuite" / "state.json";
        auto model = make();
        c.arrange(*model);
        // A copy, because the act may replace the model's list before the comparison.
        const auto decisionsBefore = model->decisions();
        const size_t logBefore = model->state().logEntries.size();
        // Construction has already saved once, and the arranging step may have too. With the file
        // gone, its existence afterwards depends on the act alone.
        fs::remove(stateFile);
        c.act(*model);
        EXPECT_EQ(fs::exists(stateFile), c.saves);
        if (c.saves) {
            EXPECT_EQ(onDisk(), model->state());
        }
        if (c.group == kNew) {
            // An empty list has no last element to compare with on the next line.
            ASSERT_FALSE(model->state().groups.empty());
            EXPECT_EQ(model->state().selectedGroupID, model->state().groups.back().id);
        } else {
            EXPECT_EQ(model->state().selectedGroupID, c.group);
        }
        EXPECT_EQ(model->state().selectedTargetID, c.target);
        // Cases that leave `decisions` out demand that the earlier list is still published
        // unchanged.
        EXPECT_EQ(decided(model->decisions()), c.decisions.value_or(decided(decisionsBefore)));
        // Recognised by the start of the case name, so renaming the reset case, or starting
        // another name with "reset", changes how its log is counted.
        const bool restartsLog = std::string(c.name).rfind("reset", 0) == 0;
        // Adding up is valid because no case comes near the 200 entries at which old ones are
        // dropped.
        EXPECT_EQ(model->state().logEntries.size(), restartsLog ? c.logged : logBefore + c.logged);
        if (c.check) c.check(*model);
    }
}

TEST_F(EditorModel, LogKeepsTheNewest200EntriesNewestFirst) {
    auto model = make();
    for (int i = 0; i < 70; ++i) {
        // Gives each evaluation its own second, so the dates tell which entries survived.
        clock->advance(1);
        model->evaluateSelectedTarget();
        // Checked in every round, so the log may not exceed the limit even for a moment between
        // two evaluations.
        ASSERT_LE(model->state().logEntries.size(), 200u);
    }
    const auto& log = model->state().logEntries;
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front().date, clock->now());
    EXPECT_EQ(log.front().message, kCustomShield.second) << "the first decision of the newest evaluation";
    // Equal neighbours are allowed, since the three entries of one evaluation share a date.
    for (size_t i = 1; i < log.size(); ++i) ASSERT_GE(log[i - 1].date, log[i].date);
    // 71 evaluations of 3 logged 213: the 13 oldest are gone.
    EXPECT_EQ(log.back().date, Instant::fromSeconds(kWednesdayMorning + 4));
    EXPECT_EQ(onDisk().logEntries.size(), 200u);

    // A failing rule run adds one and still keeps 200.
    model->runSelectedCustomRule("scheduleChanged");
    // The selection is still group-short-video, which has no rule, so this run fails. Its
    // quarantine entry goes in at the front and pushes one out at the far end.
    EXPECT_EQ(model->state().logEntries.size(), 200u);
    EXPECT_EQ(model->state().logEntries.front().action, PolicyAction::quarantine);
}

TEST_F(EditorModel, DecisionWithoutAReasonIsLoggedUnderItsActionName) {
    auto model = make();
    model->selectGroup("group-custom");
    model->updateSelectedGroup([](BlockGroup& g) {
        // The handler allows twice, first without a reason and then with one, which gives two
        // decisions in that order.
        g.customRuleSource =
            "(event) => { event.registerScheduleChanged('a', (ev) => { ev.allow(); ev.allow('fine'); }); }";
    });
    model->runSelectedCustomRule("scheduleChanged");
    ASSERT_EQ(model->decisions().size(), 2u);
    // With no reason to show, the action's name takes its place, so no entry is blank. The entries
    // of one run stand in the order of the handler's calls.
    EXPECT_EQ(model->state().logEntries[0].message, "allow");
    EXPECT_EQ(model->state().logEntries[1].message, "fine");
    // Neither allow carries a status, so the one published at construction is gone after the run.
    EXPECT_FALSE(model->status());
}

TEST_F(EditorModel, EachRunHasAFreshRuleHost) {
    auto model = make();
    model->selectGroup("group-custom");
    model->updateSelectedGroup([](BlockGroup& g) {
        // The rule counts its loads in a global variable. If a host were kept between runs, the
        // second would find the counter at 1 and log "run 2".
        g.customRuleSource =
            "(event, h) => { globalThis.runs = (globalThis.runs || 0) + 1;"
            " event.registerScheduleChanged('a', (ev, h) => { h.log('run ' + globalThis.runs); }); }";
    });
    model->runSelectedCustomRule("scheduleChanged");
    model->runSelectedCustomRule("scheduleChanged");
    // Index 0 is the second run and index 1 the first; both must have started from a fresh global
    // object.
    EXPECT_EQ(model->state().logEntries[0].message, "run 1");
    EXPECT_EQ(model->state().logEntries[1].message, "run 1");
}

TEST_F(EditorModel, RuleHostFailuresAreQuarantinedAndReported) {
    // An empty `runtime` leaves the choice of rule host to the model, so just the first case
    // replaces it. The others fail through their rule source.
    struct Case {
        const char* name;
        HushwallAppModel::RuntimeFactory runtime;
        std::string source;
    };
    const Case cases[] = {
        {"no script engine", noScriptEngine(), TolvaneAppState::sampleRuleSource()},
        {"rule does not compile", {}, "(event) => {"},
        {"rule is not a function", {}, "42"},
        {"handler throws", {}, "(event) => { event.registerScheduleChanged('a', () => { throw new Error('boom'); }); }"},
        {"handler never ends", {}, "(event) => { event.registerScheduleChanged('a', () => { for (;;) {} }); }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        stateFile = fresh.path() / "state.json";
        auto model = make(nullptr, c.runtime);
        model->selectGroup("group-custom");
        model->updateSelectedGroup([&](BlockGroup& g) { g.customRuleSource = c.source; });
        // Taken after the rule edit, which evaluates by itself, so any difference later comes from
        // the run.
        const auto before = model->decisions();
        // For the handler that never ends, coming back from this call is part of the test: the
        // endless loop must be cut off and reported like the other failures.
        model->runSelectedCustomRule("scheduleChanged");
        // A failed run leaves the published decisions as they were.
        EXPECT_EQ(model->decisions(), before);
        const auto& entry = model->state().logEntries.front();
        EXPECT_EQ(entry.action, PolicyAction::quarantine);
        EXPECT_EQ(entry.groupID, "group-custom");
        ASSERT_TRUE(model->lastError());
        EXPECT_EQ(*model->lastError(), "Custom rule failed: " + entry.message);
        // The failure is also saved, so the entry is still there after a restart.
        EXPECT_EQ(onDisk().logEntries.front(), entry);
    }
}

TEST_F(EditorModel, FailedSaveIsReportedUntilSomethingClearsIt) {
    auto files = std::make_shared<SwitchableFileSystem>();
    auto model = make(files);
    // Read while writes still work; it is what the disk must keep holding during the failures
    // below.
    const auto before = onDisk();

    // The model keeps the same file object, so the switch takes effect at its next save.
    files->writeError = ENOSPC;
    model->updateSelectedGroup([](BlockGroup& g) { g.name = "Kept in memory"; });
    ASSERT_TRUE(model->lastError());
    // Only the start of the message and the system's error text are checked, so the wording
    // between them can change.
    EXPECT_EQ(model->lastError()->rfind("Could not save state: ", 0), 0u) << *model->lastError();
    EXPECT_NE(model->lastError()->find("No space left on device"), std::string::npos);
    // A failed save does not roll the edit back: memory moves on while the file stays at the
    // earlier state.
    EXPECT_EQ(model->state().groups[0].name, "Kept in memory");
    EXPECT_EQ(onDisk(), before);
    // The policy is still handed over.
    model->updateSelectedGroup([](BlockGroup& g) { g.mode = BlockingMode::instant; });
    // The budget group blocks app.youtube only since its mode became instant, so seeing it here
    // proves that this edit reached the adapter in spite of the failed save.
    EXPECT_EQ(blocked(*model), (std::set<std::string>{"app.tiktok", "app.youtube"}));

    // A successful rule run clears it last, even though its own save failed.
    model->selectGroup("group-custom");
    model->runSelectedCustomRule("scheduleChanged");
    EXPECT_FALSE(model->lastError());
    // Its decisions are logged and the save fails again, so the error returns. Clearing it did not
    // mean that the disk had caught up.
    model->evaluateSelectedTarget();
    EXPECT_TRUE(model->lastError());

    // A later successful save clears it and writes what memory held.
    files->writeError = 0;
    model->selectTarget("app.youtube");
    EXPECT_FALSE(model->lastError());
    // Each save writes the whole state, so this one also delivers the edits of all the failed
    // saves before it.
    EXPECT_EQ(onDisk(), model->state());
    EXPECT_EQ(onDisk().groups[0].name, "Kept in memory");

    // So does a reset.
    files->writeError = EIO;
    // Produces a new error first, so the reset has one to clear.
    model->evaluateSelectedTarget();
    ASSERT_TRUE(model->lastError());
    files->writeError = 0;
    model->resetSampleData();
    EXPECT_FALSE(model->lastError());
}

// Runs through six ways a state file can fail to load. In each, the old file must move aside under
// a timestamped name with its type and bytes intact, the sample state must be saved in its place,
// and the event must be logged once.
TEST_F(EditorModel, UnreadableStateFileIsSetAsideBeforeTheSampleIsSavedOverIt) {
    struct Case {
        const char* name;
        std::function<void(SwitchableFileSystem&)> arrange;
        std::string kept;  // the bytes the set-aside file holds ("" for a directory or FIFO)
    };
    // A well-formed document for the size case, which therefore does not start out as damaged
    // content.
    const std::string valid = TolvaneStateStore::encodeDocument(TolvaneAppState::sampleState());
    const Case cases[] = {
        {"unreadable",
         [&](SwitchableFileSystem& f) {
             // The bytes themselves are fine; only the injected EIO stops the load. They can
             // therefore be compared after the move.
             writeFile(stateFile, "{\"mine\": true}");
             f.readError = EIO;
         },
         "{\"mine\": true}"},
        {"malformed", [&](SwitchableFileSystem&) { writeFile(stateFile, "{\"groups\": [{\"id\": \"mine\""); },
         "{\"groups\": [{\"id\": \"mine\""},
        {"undecodable", [&](SwitchableFileSystem&) { writeFile(stateFile, "{\"groups\": [], \"usage\": {}}"); },
         "{\"groups\": [], \"usage\": {}}"},
        {"a directory", [&](SwitchableFileSystem&) { fs::create_directories(stateFile / "inside"); }, ""},
        {"a FIFO",
         [&](SwitchableFileSystem&) {
             fs::create_directories(stateFile.parent_path());
             // An ordinary blocking open of a FIFO for reading waits until a writer comes, and
             // there is none here, so the load has to recognise the file type to return at all.
             ASSERT_EQ(::mkfifo(stateFile.c_str(), 0600), 0);
         },
         ""},
        {"too large",
         [&](SwitchableFileSystem&) {
             writeFile(stateFile, valid);
             // Pads the file with zero bytes to 10 past the limit. `kept` is empty in this case
             // too, so only the type and name of the moved file are compared.
             fs::resize_file(stateFile, TolvaneStateStore::maxFileBytes + 10);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        stateFile = fresh.path() / "hushwallSuite" / "state.json";
        auto files = std::make_shared<SwitchableFileSystem>();
        c.arrange(*files);
        // Noted before the model is built, so the check below can tell a move from a copy that
        // would turn a directory or FIFO into something else. symlink_status() looks without
        // opening the file.
        const auto kind = fs::symlink_status(stateFile).type();
        // Must exist before the model, because the load, the move and their log line all happen
        // during construction.
        LogCapture log;
        auto model = make(files);
        files->readError = 0;

        ASSERT_TRUE(model->lastError());
        EXPECT_EQ(model->lastError()->rfind("Could not load saved state: ", 0), 0u) << *model->lastError();
        EXPECT_EQ(model->state().groups, TolvaneAppState::sampleGroups());

        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(stateFile.parent_path())) {
            if (e.path().filename().string().rfind("state.json.unreadable-", 0) == 0) aside.push_back(e.path());
        }
        // Exactly one: none would mean the old data was lost, and more would mean it was moved
        // repeatedly.
        ASSERT_EQ(aside.size(), 1u);
        // The suffix is the manual clock's time, 2026-12-16 10:00:00, in UTC.
        EXPECT_EQ(aside[0].filename(), "state.json.unreadable-20261216T100000Z");
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), kind);
        if (!c.kept.empty()) {
            EXPECT_EQ(test::slurp(aside[0]), c.kept);
        }
        // The sample state took the old place, as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stateFile)));
        EXPECT_EQ(onDisk(), model->state());

        // Counts the log lines about the set-aside file and checks that each names the new path,
        // which is how a user finds the old data again.
        auto lines = [&] {
            size_t n = 0;
            for (const auto& line : log.lines()) {
                if (line.find("unreadable state file") == std::string::npos) continue;
                ++n;
                EXPECT_NE(line.find(aside[0].string()), std::string::npos) << line;
            }
            return n;
        };
        EXPECT_EQ(lines(), 1u);
        model->evaluateSelectedTarget();
        model->addGroup(BlockGroupType::app);
        // Two more saves have happened since the first count, and they must not report the old
        // file again.
        EXPECT_EQ(lines(), 1u);
    }
}

TEST_F(EditorModel, UnreadableFileThatCannotBeMovedIsNeverSavedOver) {
    writeFile(stateFile, "not json");
    auto files = std::make_shared<SwitchableFileSystem>();
    // Blocks the move aside, the one step that would free the path for saving.
    files->renameError = EBUSY;
    LogCapture log;
    auto model = make(files);
    ASSERT_TRUE(model->lastError());
    EXPECT_EQ(model->lastError()->rfind("Could not load saved state: ", 0), 0u);
    EXPECT_TRUE(log.contains("kept in place"));

    // writeError is still 0, so the file system would accept this write. The save error must
    // therefore come from the refusal to replace a file that could not be read.
    model->addGroup(BlockGroupType::app);
    ASSERT_TRUE(model->lastError());
    EXPECT_EQ(model->lastError()->rfind("Could not save state: ", 0), 0u) << *model->lastError();
    // The old bytes are still there after both construction and an edit that wanted to save.
    EXPECT_EQ(test::slurp(stateFile), "not json");
}

TEST_F(EditorModel, PublishesTheGroupsToItsPolicyFileWithoutTouchingRunningApplications) {
    // A running application with a blocked identifier is exactly what a sweep would act on, so the
    // empty action list at the end means something.
    workspace->addApplication(4242, std::string("app.tiktok"));
    auto model = make();
    // The custom sample group is instant and always active.
    EXPECT_EQ(blocked(*model), std::set<std::string>{"app.tiktok"});
    auto policy = GuardPolicyStore(policyFile).load();
    ASSERT_TRUE(policy);
    // Only the custom group blocks at this point, and it contributes one application.
    ASSERT_EQ(policy->targets.size(), 1u);

    model->selectGroup("group-short-video");
    model->updateSelectedGroup([](BlockGroup& g) { g.targets.push_back(TolvaneAppState::sampleTargets()[1]); });
    // Uses up the budget, so the targets of group-short-video join those of the custom group.
    model->setUsage(10, "group-short-video");
    EXPECT_EQ(blocked(*model), (std::set<std::string>{"app.tiktok", "app.youtube"}));

    while (!model->state().groups.empty()) model->deleteSelectedGroup();
    EXPECT_TRUE(blocked(*model).empty());
    // With nothing left to block, the file must still load and hold an empty list. If it kept its
    // earlier content, the old targets would go on being blocked by whoever reads it.
    policy = GuardPolicyStore(policyFile).load();
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->targets.empty());
    EXPECT_TRUE(workspace->actions().empty()) << "the editor's adapter never sweeps";
}

TEST_F(EditorModel, PolicyWriteFailuresAreIgnored) {
    // Puts a plain file where the policy's directory belongs, so the policy cannot be written. The
    // state file lives in a different directory and still saves normally.
    writeFile(dir.path() / "data" / "Tolvane", "a file where the directory should be");
    auto model = make();
    model->setUsage(10, "group-short-video");
    // The adapter's own blocked set is up to date even though the policy never reached the disk.
    EXPECT_EQ(blocked(*model), (std::set<std::string>{"app.tiktok", "app.youtube"}));
    // Unlike a failed state save, a failed policy write is not shown to the user.
    EXPECT_FALSE(model->lastError());
    EXPECT_FALSE(fs::exists(policyFile));
}

TEST_F(EditorModel, ObserversHearEveryChangeUntilRemoved) {
    auto model = make();
    int calls = 0;
    auto id = model->addObserver([&] { ++calls; });
    model->selectGroup("group-work-hours");
    // Only some call is required, since one operation may notify more than once.
    EXPECT_GT(calls, 0);
    const int afterSelect = calls;
    model->evaluateSelectedTarget();
    EXPECT_GT(calls, afterSelect);
    model->removeObserver(id);
    const int removed = calls;
    model->resetSampleData();
    // Here the count must match exactly, as a single call after removal would already be wrong. An
    // observer that captures local variables depends on this.
    EXPECT_EQ(calls, removed);
}
