// The editor's document and its state file: sample data, JSON form, the
// store's load and save, and every way a state file can fail to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "HushwallAppFeature/Editor/TolvaneAppState.hpp"
#include "HushwallAppFeature/Editor/TolvaneStateStore.hpp"
#include "HushwallCore/AppGroup.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using json::Json;
namespace fs = std::filesystem;
using Kind = TolvaneStateStoreError::Kind;

namespace {

// Creates the parent directories first, because opening an output stream does not make them. The
// stream is a temporary, so it is flushed and closed by the end of the statement and the bytes are
// on disk when the caller goes on. Existing content is replaced, and binary mode keeps the bytes
// as given.
void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The id is used twice, as the target's id and again as its fourth field, so targets built with
// different ids differ in both.
BlockTarget target(std::string id, std::string name) {
    return BlockTarget{id, BlockTarget::Kind::application, std::move(name), id, {}};
}

// Starts from the first sample group so that the fields a test does not care about already hold
// valid values. Only the id and the target list are replaced.
BlockGroup group(std::string id, std::vector<BlockTarget> targets) {
    BlockGroup g = TolvaneAppState::sampleGroups().front();
    g.id = std::move(id);
    g.targets = std::move(targets);
    return g;
}

// A state that uses every kind of value the file holds, dates in whole seconds.
TolvaneAppState fullState() {
    // Takes the second sample group and adds the optional freeze fields, which the sample data
    // leaves empty. Without this the round-trip tests would not reach them.
    BlockGroup frozen = TolvaneAppState::sampleGroups()[1];
    frozen.freezeMode = FreezeMode::parental;
    frozen.frozenAt = Instant::fromSeconds(1765000000);
    frozen.parentalPasswordHash = "hash";
    frozen.parentalPasswordSalt = "salt";
    UsageSnapshot usage;
    // One fractional and one whole number of seconds, since the tests of the written text look at
    // how both are printed.
    usage.usageByGroupSeconds = {{"group-short-video", 90.5}, {"group-work-hours", 600}};
    usage.resetAtByGroup = {{"group-short-video", Instant::fromSeconds(1765900000)}};
    usage.snoozesByGroup = {{"group-work-hours", SnoozeState{Instant::fromSeconds(1765900100),
                                                             Instant::fromSeconds(1765900200), std::nullopt,
                                                             "lunch"}}};
    usage.totalSnoozedSecondsByGroup = {{"group-work-hours", 300}};
    // One entry names a group and the other has none, so both forms of the optional group id pass
    // through the JSON code.
    std::vector<PolicyApplicationLogEntry> log{
        {Instant::fromSeconds(1765900300), PolicyAction::shield, std::string("group-work-hours"), "Focus time is active."},
        {Instant::fromSeconds(1765900200), PolicyAction::quarantine, std::nullopt, "rule failed"},
    };
    // Both selections are given, and neither is what the constructor would pick by itself
    // (group-short-video and app.tiktok). A selection lost on the way and filled in again would
    // therefore show up as a difference.
    return TolvaneAppState({TolvaneAppState::sampleGroups()[0], frozen, TolvaneAppState::sampleGroups()[2]}, usage,
                           std::string("group-work-hours"), std::string("domain.reddit"), log);
}

// System file access whose reads fail with an errno while it is set.
class FailingFileSystem : public TolvaneStateStore::FileSystem {
public:
    // Each error field holds an errno value, and 0 means the call goes through to the real file
    // system. A test can so make one operation fail while the others still work on disk.
    int readError = 0;
    int writeError = 0;
    int renameError = 0;
    int renames = 0;

    // The set error is returned before the disk is touched, with no bytes, so the result does not
    // depend on what the file holds.
    fileio::ReadResult read(const fs::path& path, size_t maxBytes) override {
        if (readError) return fileio::ReadResult{fileio::ReadStatus::failed, {}, readError};
        return system()->read(path, maxBytes);
    }
    // Fails ahead of the real write, which means that a file already at the path keeps its
    // content.
    fileio::WriteResult write(const fs::path& path, std::string_view bytes, mode_t mode) override {
        if (writeError) return fileio::WriteResult{false, writeError, "write"};
        return system()->write(path, bytes, mode);
    }
    // Has no error switch of its own. Directory failures are produced with a real obstacle on disk
    // instead.
    bool ensureDirectory(const fs::path& dir, mode_t mode, int* error) override {
        return system()->ensureDirectory(dir, mode, error);
    }
    // Hands back the errno value itself as the result, in the same way as the real call it stands
    // in front of.
    int renameNoReplace(const fs::path& from, const fs::path& to) override {
        ++renames;
        if (renameError) return renameError;
        return system()->renameNoReplace(from, to);
    }

private:
    static std::shared_ptr<TolvaneStateStore::FileSystem> system() { return TolvaneStateStore::systemFileSystem(); }
};

}  // namespace

// ---- sample data ----

TEST(EditorSampleData, TargetsAreTheThreeFixedOnes) {
    const auto& t = TolvaneAppState::sampleTargets();
    // Stops the test on a wrong count, because the lines below index the list without a check.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], (BlockTarget{"app.tiktok", BlockTarget::Kind::application, "TikTok", "com.zhiliaoapp.musically",
                                 {"social", "shortVideo"}}));
    EXPECT_EQ(t[1], (BlockTarget{"app.youtube", BlockTarget::Kind::application, "YouTube", "com.google.ios.youtube",
                                 {"video", "shortVideo"}}));
    EXPECT_EQ(t[2], (BlockTarget{"domain.reddit", BlockTarget::Kind::webDomain, "reddit.com", "reddit.com", {"social"}}));
}

TEST(EditorSampleData, GroupsHoldTheTableValues) {
    const auto& g = TolvaneAppState::sampleGroups();
    const auto& t = TolvaneAppState::sampleTargets();
    ASSERT_EQ(g.size(), 3u);
    // Holds only what differs between the three groups. Values that they share are checked once in
    // the loop, outside the table.
    struct Row {
        const char* id;
        BlockGroupType type;
        const char* name;
        BlockingMode mode;
        int64_t minutes;
        size_t windows;
        const char* message;
        bool hasRule;
        std::vector<BlockTarget> targets;
    };
    // The target lists are built from the sample targets, so the groups must hold equal values and
    // in this order, not merely the same ids. The first target belongs to all three groups.
    const Row rows[] = {
        {"group-short-video", BlockGroupType::app, "Short Video Budget", BlockingMode::afterMinutes, 10, 0,
         "Daily short-video limit reached.", false, {t[0], t[1]}},
        {"group-work-hours", BlockGroupType::category, "Work Hours Social Block", BlockingMode::instant, 15, 1,
         "Focus time is active.", false, {t[0], t[2]}},
        {"group-custom", BlockGroupType::custom, "Custom JS Policy", BlockingMode::instant, 15, 0, "", true, {t[0]}},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(g[i].id, rows[i].id);
        EXPECT_EQ(g[i].groupType, rows[i].type);
        EXPECT_EQ(g[i].name, rows[i].name);
        EXPECT_EQ(g[i].mode, rows[i].mode);
        EXPECT_EQ(g[i].allowedMinutes, rows[i].minutes);
        EXPECT_EQ(g[i].timeWindows.size(), rows[i].windows);
        EXPECT_EQ(g[i].fallbackMessage, rows[i].message);
        // Checks only whether there is a rule at all. Its text has a test of its own.
        EXPECT_EQ(g[i].customRuleSource.empty(), !rows[i].hasRule);
        EXPECT_EQ(g[i].targets, rows[i].targets);
        // Common fields.
        EXPECT_TRUE(g[i].enabled);
        EXPECT_EQ(g[i].resetIntervalHours, 24);
        EXPECT_TRUE(g[i].allowSnooze);
        EXPECT_EQ(g[i].snoozeMinutes, 30);
        EXPECT_EQ(g[i].snoozeActivationDelayMinutes, 0);
        EXPECT_EQ(g[i].snoozeCooldownMinutes, 0);
        EXPECT_EQ(g[i].snoozeConfirmations, 0);
        EXPECT_EQ(g[i].activeDays.size(), 7u);
        EXPECT_EQ(g[i].freezeMode, FreezeMode::none);
        EXPECT_EQ(g[i].strictFreezeHours, 24);
        // The three optionals are joined with "or", so the expectation holds only when the freeze
        // time, hash and salt are all absent.
        EXPECT_FALSE(g[i].frozenAt || g[i].parentalPasswordHash || g[i].parentalPasswordSalt);
        EXPECT_TRUE(g[i].unsupportedLegacyFeatures.empty());
    }
    ASSERT_EQ(g[1].timeWindows.size(), 1u);
    // The one window runs from 09:00 to 17:00. It belongs to the second group, the only row with a
    // window count of 1.
    EXPECT_EQ(g[1].timeWindows[0], TimeWindow(TimeOfDay(9, 0), TimeOfDay(17, 0)));
}

TEST(EditorSampleData, RuleIsFourteenLinesOf420Bytes) {
    const std::string& rule = TolvaneAppState::sampleGroups()[2].customRuleSource;
    EXPECT_EQ(rule.size(), 420u);
    // Fourteen lines have 13 line breaks between them, because the text ends with the closing
    // brace and no final newline.
    EXPECT_EQ(std::count(rule.begin(), rule.end(), '\n'), 13);
    EXPECT_EQ(rule.back(), '}');
    // With carriage returns the text would be longer than 420 bytes, so this points to the line
    // endings when the size check fails too.
    EXPECT_EQ(rule.find('\r'), std::string::npos);
    EXPECT_EQ(rule.substr(0, 22), "(event, helpers) => {\n");
    // Looks at the join between two handlers, including the blank line and the indentation, which
    // a size check alone would not pin down.
    EXPECT_NE(rule.find("\n  });\n\n  event.registerScheduleChanged(\"status\", (ev, h) => {\n"), std::string::npos);
    EXPECT_NE(rule.find("\n      timerId: \"custom-status\"\n    });\n  });\n}"), std::string::npos);
}

TEST(EditorSampleData, SampleStateSelectsTheFirstGroupAndTarget) {
    const TolvaneAppState s = TolvaneAppState::sampleState();
    EXPECT_EQ(s.groups, TolvaneAppState::sampleGroups());
    // A fresh sample state carries no usage, so it must equal a default-built snapshot.
    EXPECT_EQ(s.usage, UsageSnapshot{});
    EXPECT_EQ(s.selectedGroupID, "group-short-video");
    EXPECT_EQ(s.selectedTargetID, "app.tiktok");
    EXPECT_TRUE(s.logEntries.empty());
}

TEST(EditorSampleData, GroupsHoldCopiesOfTheTargets) {
    TolvaneAppState s = TolvaneAppState::sampleState();
    // Changes a target nested inside a group of the returned state. If the state shared storage
    // with the sample lists, the new name would show up in both checks below and leak into other
    // tests.
    s.groups[0].targets[0].displayName = "Changed";
    EXPECT_EQ(TolvaneAppState::sampleTargets()[0].displayName, "TikTok");
    EXPECT_EQ(TolvaneAppState::sampleGroups()[0].targets[0].displayName, "TikTok");
}

// ---- construction and equality ----

TEST(EditorState, ConstructorFillsOnlyAbsentSelectionsFromTheFirstGroup) {
    const auto a = target("a", "A");
    const auto b = target("b", "B");
    struct Case {
        const char* name;
        std::vector<BlockGroup> groups;
        std::optional<std::string> groupID, targetID;
        std::optional<std::string> wantGroup, wantTarget;
    };
    // An absent group selection becomes the id of the first group, and an absent target selection
    // the id of that group's first target. With g1 holding a, g2 holding b and g2 selected, the
    // target is still a, not b. Given ids are kept even when no group or target has them, as g9
    // and t9 show. With nothing to choose from, the selection stays empty.
    const Case cases[] = {
        {"nothing given", {group("g1", {a}), group("g2", {b})}, {}, {}, "g1", "a"},
        {"given ones kept", {group("g1", {a})}, "g9", "t9", "g9", "t9"},
        {"target from the first group even when another is selected", {group("g1", {a}), group("g2", {b})}, "g2", {},
         "g2", "a"},
        {"first group without targets", {group("g1", {}), group("g2", {b})}, {}, {}, "g1", std::nullopt},
        {"no groups", {}, {}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TolvaneAppState s(c.groups, {}, c.groupID, c.targetID, {});
        EXPECT_EQ(s.selectedGroupID, c.wantGroup);
        EXPECT_EQ(s.selectedTargetID, c.wantTarget);
    }
}

TEST(EditorState, EqualityLooksAtEveryField) {
    const TolvaneAppState base = fullState();
    // Each entry changes one part of the state and leaves the rest alone, so a comparison that
    // skipped that part would fail under its own name. Swapping two groups keeps the same set,
    // which shows that order counts.
    std::vector<std::pair<const char*, std::function<void(TolvaneAppState&)>>> changes{
        {"group", [](TolvaneAppState& s) { s.groups[0].name = "x"; }},
        {"group order", [](TolvaneAppState& s) { std::swap(s.groups[0], s.groups[1]); }},
        {"usage", [](TolvaneAppState& s) { s.usage.usageByGroupSeconds["x"] = 1; }},
        {"group selection", [](TolvaneAppState& s) { s.selectedGroupID.reset(); }},
        {"target selection", [](TolvaneAppState& s) { s.selectedTargetID = "x"; }},
        {"log", [](TolvaneAppState& s) { s.logEntries.pop_back(); }},
    };
    // Two states built separately must be equal first. Otherwise the inequalities below would
    // prove nothing.
    EXPECT_EQ(base, fullState());
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Works on a new copy each time, so the changes do not pile up.
        TolvaneAppState changed = base;
        change(changed);
        EXPECT_FALSE(changed == base);
    }
}

// ---- JSON form ----

TEST(EditorStateJson, RoundTripKeepsEverything) {
    const TolvaneAppState s = fullState();
    const Json encoded = encode(s);
    // Dates are written as UTC text in whole seconds: 1765000000 becomes 2025-12-06T05:46:40Z.
    // This is why the test state uses no fractions, which would not come back equal.
    EXPECT_EQ(encoded["groups"][1]["frozenAt"], "2025-12-06T05:46:40Z");
    EXPECT_EQ(encoded["logEntries"][0]["date"], "2025-12-16T15:51:40Z");
    // Goes through real text and a new parse, not just the JSON tree in memory, so number and
    // string formatting are part of the round trip.
    EXPECT_EQ(decodeTolvaneAppState(Json::parse(json::encodeCanonical(encoded))), s);
}

TEST(EditorStateJson, SelectionsAreOptionalAndNotSubstitutedOnReading) {
    Json doc = encode(TolvaneAppState::sampleState());
    // One selection is removed and the other set to null. Both must read as absent.
    doc.erase("selectedGroupID");
    doc["selectedTargetID"] = nullptr;
    // An unknown key must not make the reading fail.
    doc["somethingNew"] = {1, 2};
    const TolvaneAppState s = decodeTolvaneAppState(doc);
    // The groups are there, so the constructor's rule would have filled in the first group and
    // target. Reading must not apply it, or a saved state without a selection would gain one.
    EXPECT_FALSE(s.selectedGroupID);
    EXPECT_FALSE(s.selectedTargetID);
    EXPECT_EQ(s.groups, TolvaneAppState::sampleGroups());

    TolvaneAppState none = TolvaneAppState::sampleState();
    none.selectedGroupID.reset();
    none.selectedTargetID.reset();
    const Json written = encode(none);
    // An absent selection leaves its key out altogether instead of writing null.
    EXPECT_FALSE(written.contains("selectedGroupID"));
    EXPECT_FALSE(written.contains("selectedTargetID"));
}

TEST(EditorStateJson, AMissingOrMalformedPartFailsTheWholeDocument) {
    const Json good = encode(fullState());
    // Every entry damages one spot in a document that is otherwise good. Dates are strict about
    // form, not only about meaning: 06:46:40+01:00 is the same moment as the original 05:46:40Z
    // and is still refused, as are fractions, bare numbers and a date without a time.
    std::vector<std::pair<const char*, std::function<void(Json&)>>> breaks{
        {"no groups", [](Json& d) { d.erase("groups"); }},
        {"no usage", [](Json& d) { d.erase("usage"); }},
        {"no logEntries", [](Json& d) { d.erase("logEntries"); }},
        {"null logEntries", [](Json& d) { d["logEntries"] = nullptr; }},
        {"selection not text", [](Json& d) { d["selectedGroupID"] = 5; }},
        {"group without a name", [](Json& d) { d["groups"][0].erase("name"); }},
        {"unknown mode", [](Json& d) { d["groups"][0]["mode"] = "sometimes"; }},
        {"usage map missing", [](Json& d) { d["usage"].erase("totalSnoozedSecondsByGroup"); }},
        {"log action unknown", [](Json& d) { d["logEntries"][0]["action"] = "explode"; }},
        {"date with a fraction", [](Json& d) { d["logEntries"][0]["date"] = "2025-12-16T15:51:40.5Z"; }},
        {"date with an offset", [](Json& d) { d["groups"][1]["frozenAt"] = "2025-12-06T06:46:40+01:00"; }},
        {"reset date as a number", [](Json& d) { d["usage"]["resetAtByGroup"]["group-short-video"] = 1765900000; }},
        {"snooze date in another form", [](Json& d) { d["usage"]["snoozesByGroup"]["group-work-hours"]["until"] = "2025-12-16"; }},
        {"not an object", [](Json& d) { d = Json::array(); }},
    };
    // Proves that the untouched document reads, so each failure below comes from its own change.
    EXPECT_NO_THROW(decodeTolvaneAppState(good));
    for (const auto& [name, change] : breaks) {
        SCOPED_TRACE(name);
        Json broken = good;
        change(broken);
        EXPECT_THROW(decodeTolvaneAppState(broken), json::DecodingError);
    }
}

// ---- the store ----

class EditorStateStore : public ::testing::Test {
protected:
    // Must stay declared before the file path, whose initializer uses it. Members are initialized
    // in the order of their declaration.
    test::TempDir dir;
    // Two directory levels above the file do not exist yet, so a test can tell whether the store
    // made them.
    fs::path file = dir.path() / "Support" / "hushwallSuite" / "state.json";
};

TEST_F(EditorStateStore, MissingFileReadsAsTheSampleStateAndCreatesNothing) {
    TolvaneStateStore store(file);
    EXPECT_EQ(store.load(), TolvaneAppState::sampleState());
    // Looks at the parent directory, because a load that created only the directory would
    // otherwise go unnoticed.
    EXPECT_FALSE(fs::exists(file.parent_path()));
    // A dangling link is no file either.
    fs::create_directories(file.parent_path());
    // The link itself exists but its destination does not, so following it ends in "not found",
    // just like a missing file.
    fs::create_symlink(dir.path() / "nowhere", file);
    EXPECT_EQ(store.load(), TolvaneAppState::sampleState());
}

TEST_F(EditorStateStore, SaveCreatesTheDirectoriesAndWritesAPrivateFile) {
    TolvaneStateStore store(file);
    store.save(fullState());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must let the owner read
    // and write and give nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store.load(), fullState());
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(EditorStateStore, SavedFileIsPrettyWithSortedKeys) {
    TolvaneStateStore store(file);
    store.save(fullState());
    const std::string text = test::slurp(file);
    EXPECT_EQ(text.front(), '{');
    EXPECT_NE(text.find("\n  \"groups\": [\n"), std::string::npos);
    // Top-level keys in sorted order, one member per line.
    const size_t g = text.find("\n  \"groups\""), l = text.find("\n  \"logEntries\""),
                 sg = text.find("\n  \"selectedGroupID\""), st = text.find("\n  \"selectedTargetID\""),
                 u = text.find("\n  \"usage\"");
    // Each search text starts with a line break and exactly two spaces, so it matches a key at the
    // top level and not a deeper one with more indentation. Increasing positions then mean sorted
    // keys.
    EXPECT_TRUE(g < l && l < sg && sg < st && st < u) << text.substr(0, 200);
    // Whole numbers without a fraction, others as they are.
    EXPECT_NE(text.find("\"group-work-hours\": 600\n"), std::string::npos);
    // This entry sorts before group-work-hours, so a comma follows the number and the search text
    // has no line break after it.
    EXPECT_NE(text.find("\"group-short-video\": 90.5"), std::string::npos);
    EXPECT_NE(text.find("\"date\": \"2025-12-16T15:51:40Z\""), std::string::npos);
}

TEST_F(EditorStateStore, SampleStateIsWrittenByteForByte) {
    TolvaneStateStore store(file);
    store.save(TolvaneAppState::sampleState());
    const std::string expected =
        test::slurp(fs::path(HUSHWALL_TEST_SOURCE_DIR) / "HushwallAppFeature" / "EditorFixtures" / "sample-state.json");
    // Without this check, a fixture that yields no text would only show up as a confusing mismatch
    // in the comparison.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(test::slurp(file), expected);
    // The rule keeps its 420 bytes through the file.
    EXPECT_EQ(store.load().groups[2].customRuleSource.size(), 420u);
}

TEST_F(EditorStateStore, StateWithoutSelectionRoundTrips) {
    TolvaneAppState none = fullState();
    none.selectedGroupID.reset();
    none.selectedTargetID.reset();
    TolvaneStateStore store(file);
    store.save(none);
    const std::string text = test::slurp(file);
    // Searches the whole text for the bare key name, so a key written with a null value would be
    // found as well.
    EXPECT_EQ(text.find("selectedGroupID"), std::string::npos);
    EXPECT_EQ(text.find("selectedTargetID"), std::string::npos);
    // Loading must leave both selections empty, although the groups offer a first choice.
    EXPECT_EQ(store.load(), none);
}

TEST_F(EditorStateStore, UnknownKeySurvivesALoadAndGoesAtTheNextSave) {
    Json doc = encode(fullState());
    doc["legacyNotes"] = "kept?";
    // This text is compact, unlike what the store writes, so loading must not depend on the
    // layout.
    writeFile(file, doc.dump());
    TolvaneStateStore store(file);
    const TolvaneAppState loaded = store.load();
    EXPECT_EQ(loaded, fullState());
    // The loaded state has no place for the unknown key, so writing it back drops the key.
    store.save(loaded);
    EXPECT_EQ(test::slurp(file).find("legacyNotes"), std::string::npos);
}

TEST_F(EditorStateStore, EveryReadFailureThrowsItsKind) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, FailingFileSystem&)> arrange;
        Kind kind;
        const char* detail;
    };
    // Each case sets up one obstacle and names the error kind and a piece of the message. The
    // shape case has an empty but valid group list, so the first thing to complain about is the
    // missing usage part.
    const Case cases[] = {
        {"unreadable",
         [](const fs::path& p, FailingFileSystem& files) {
             // The content is valid, which leaves the injected error as the only reason for the
             // load to fail.
             writeFile(p, encode(TolvaneAppState::sampleState()).dump());
             files.readError = EACCES;
         },
         Kind::readFailed, "Permission denied"},
        {"malformed", [](const fs::path& p, FailingFileSystem&) { writeFile(p, "{\"groups\": [tru"); },
         Kind::decodingFailed, "not valid JSON"},
        {"not UTF-8", [](const fs::path& p, FailingFileSystem&) { writeFile(p, "{\"groups\":\"\xff\"}"); },
         Kind::decodingFailed, "not valid JSON"},
        {"valid JSON of another shape", [](const fs::path& p, FailingFileSystem&) { writeFile(p, "{\"groups\":[]}"); },
         Kind::decodingFailed, "usage"},
        {"empty", [](const fs::path& p, FailingFileSystem&) { writeFile(p, ""); }, Kind::decodingFailed,
         "not valid JSON"},
        {"a directory", [](const fs::path& p, FailingFileSystem&) { fs::create_directories(p); },
         Kind::notRegularFile, "not a regular file"},
        {"a FIFO",
         [](const fs::path& p, FailingFileSystem&) {
             fs::create_directories(p.parent_path());
             // Opening a FIFO for reading normally waits until a writer appears. The store has to
             // recognize the file type without waiting, or this case would hang instead of
             // failing.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         Kind::notRegularFile, "not a regular file"},
        {"too large",
         [](const fs::path& p, FailingFileSystem&) {
             writeFile(p, "");
             // Grows the empty file to one byte over the cap. The added bytes read as zeros.
             fs::resize_file(p, TolvaneStateStore::maxFileBytes + 1);
         },
         Kind::tooLarge, "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        const fs::path p = fresh.path() / "hushwallSuite" / "state.json";
        // Every case gets its own directory and its own file system object, so an error set for
        // one case cannot reach the next.
        auto files = std::make_shared<FailingFileSystem>();
        c.arrange(p, *files);
        TolvaneStateStore store(p, files);
        try {
            store.load();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const TolvaneStateStoreError& e) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
            // The message must also name the file, whatever the kind of failure.
            EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
        }
    }
}

TEST_F(EditorStateStore, OversizedFileIsRefusedOnEveryLoad) {
    writeFile(file, "");
    // 1024 * 1024 * 1024 bytes is 1 GiB, with the suffix forcing 64-bit arithmetic. A file system
    // with sparse files needs almost no disk space for it.
    fs::resize_file(file, 1024ull * 1024 * 1024);  // sparse
    TolvaneStateStore store(file);
    // Repeats the load on the same store, so an earlier refusal must not change the outcome of a
    // later one.
    for (int i = 0; i < 10; ++i) {
        try {
            store.load();
            FAIL() << "loaded on round " << i;
        } catch (const TolvaneStateStoreError& e) {
            ASSERT_EQ(e.kind, Kind::tooLarge) << e.what();
        }
    }
    // At the cap it is read (and then fails as JSON, not as size).
    fs::resize_file(file, TolvaneStateStore::maxFileBytes);
    try {
        store.load();
        FAIL() << "loaded";
    } catch (const TolvaneStateStoreError& e) {
        EXPECT_EQ(e.kind, Kind::decodingFailed) << e.what();
    }
}

TEST_F(EditorStateStore, SaveFailuresThrowAndLeaveTheOldFile) {
    TolvaneStateStore store(file);
    store.save(fullState());
    // Keeps the exact bytes of a good save, to be compared after each failed save to the same
    // path.
    const std::string before = test::slurp(file);

    // A file where the directory should be.
    TolvaneStateStore blocked(dir.path() / "plain" / "hushwallSuite" / "state.json");
    // The parent path now runs through a regular file, so creating the directories below it must
    // fail with the system's "Not a directory".
    writeFile(dir.path() / "plain", "x");
    try {
        blocked.save(fullState());
        ADD_FAILURE() << "saved";
    } catch (const TolvaneStateStoreError& e) {
        EXPECT_EQ(e.kind, Kind::directoryFailed);
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }

    auto files = std::make_shared<FailingFileSystem>();
    files->writeError = ENOSPC;
    // A second store on the same path, but with failing writes. It tries to save a different
    // state, so a partly replaced file would not match the kept bytes.
    TolvaneStateStore full(file, files);
    try {
        full.save(TolvaneAppState::sampleState());
        ADD_FAILURE() << "saved";
    } catch (const TolvaneStateStoreError& e) {
        EXPECT_EQ(e.kind, Kind::writeFailed);
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::slurp(file), before);

    // A number that JSON cannot hold is refused before anything is written.
    TolvaneAppState bad = fullState();
    // JSON has no way to write infinity. This store uses the real file system, so the refusal has
    // to come from the encoding step.
    bad.usage.usageByGroupSeconds["x"] = std::numeric_limits<double>::infinity();
    try {
        store.save(bad);
        ADD_FAILURE() << "saved";
    } catch (const TolvaneStateStoreError& e) {
        EXPECT_EQ(e.kind, Kind::encodingFailed);
    }
    EXPECT_EQ(test::slurp(file), before);
}

TEST_F(EditorStateStore, SetAsideMovesTheFileBesideItUnderATimestamp) {
    const Instant when = Instant::fromSeconds(1765883568);  // 2025-12-16T11:12:48Z
    TolvaneStateStore store(file);
    // With no file there is nothing to move, and this is reported as an empty result, not as an
    // error.
    EXPECT_FALSE(store.setAside(when)) << "nothing there";

    writeFile(file, "first");
    auto aside = store.setAside(when);
    ASSERT_TRUE(aside);
    // The new name is the old one plus a marker and the given time in UTC, so 1765883568 becomes
    // 20251216T111248Z.
    EXPECT_EQ(*aside, file.parent_path() / "state.json.unreadable-20251216T111248Z");
    EXPECT_EQ(test::slurp(*aside), "first");
    EXPECT_FALSE(fs::exists(file));

    // A second one in the same second takes the next free name.
    writeFile(file, "second");
    // Uses the same moment again, so the first name is taken. The store must pick the suffix -2
    // and leave the earlier file as it was.
    auto again = store.setAside(when);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->filename(), "state.json.unreadable-20251216T111248Z-2");
    EXPECT_EQ(test::slurp(*aside), "first");
    EXPECT_EQ(test::slurp(*again), "second");

    // A directory moves as a whole.
    fs::create_directories(file / "inner");
    // One second later gives a new timestamp, so the names used above do not collide with this
    // one.
    auto directory = store.setAside(when + 1);
    ASSERT_TRUE(directory);
    EXPECT_TRUE(fs::is_directory(*directory / "inner"));

    auto files = std::make_shared<FailingFileSystem>();
    // A busy file is not a name that is taken, so trying further names would not help. The error
    // must reach the caller and the file must stay in place.
    files->renameError = EBUSY;
    writeFile(file, "third");
    TolvaneStateStore stuck(file, files);
    EXPECT_THROW(stuck.setAside(when), TolvaneStateStoreError);
    EXPECT_EQ(test::slurp(file), "third");
}

TEST(EditorStateLocation, DefaultFileIsUnderTheDataHomeElseThePrivateTemporaryDirectory) {
    test::TempDir dir;
    const uid_t uid = ::geteuid();
    // Builds an environment from a fixed set of variables, so the result does not depend on the
    // machine that runs the test. A name outside the set counts as unset. The inner function keeps
    // its own copy of the map, because it is called after this one has returned.
    auto env = [&](std::map<std::string, std::string> vars) {
        return ProcessEnvironment::fixed(
            [vars](const std::string& name) -> std::optional<std::string> {
                auto it = vars.find(name);
                if (it == vars.end()) return std::nullopt;
                return it->second;
            },
            std::nullopt, uid);
    };
    const fs::path data = dir.path() / "data";
    EXPECT_EQ(TolvaneStateStore::defaultFileURL(env({{"XDG_DATA_HOME", data.string()}})),
              data / "hushwallSuite" / "state.json");
    // Beside the shared files, under its own name.
    EXPECT_EQ(TolvaneStateStore::defaultFileURL(env({{"XDG_DATA_HOME", data.string()}})).parent_path(),
              AppGroup::baseDirectory(AppGroup::identifier(), env({{"XDG_DATA_HOME", data.string()}})));
    // Without XDG_DATA_HOME the path falls back to .local/share under HOME. Only the path is
    // computed here, so the home directory need not exist.
    EXPECT_EQ(TolvaneStateStore::defaultFileURL(env({{"HOME", "/home/someone"}})),
              fs::path("/home/someone/.local/share/hushwallSuite/state.json"));
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // With neither data home nor HOME set, the temporary directory is used, with a level that
    // carries the user id. For user id 1000 that level is hushwall-1000, which keeps the users of
    // a shared directory apart.
    EXPECT_EQ(TolvaneStateStore::defaultFileURL(env({{"TMPDIR", tmp.string()}})),
              tmp / ("hushwall-" + std::to_string(uid)) / "hushwallSuite" / "state.json");
}
