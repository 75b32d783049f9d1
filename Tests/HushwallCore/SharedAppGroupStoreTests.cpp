/*
 * Runs the file store against real temporary directories and checks three things: what is
 * returned, what is left on disk and which log lines are printed. The tests climb from raw bytes
 * through the JSON helpers to typed files such as group targets and usage snapshots. Two rules run
 * through them: a failed write leaves the earlier content in place, and a file that can't be read
 * or decoded gives an empty result instead of an exception. A log capture is made or cleared just
 * before the step it judges, because constructing a store prints a line of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "HushwallCore/SharedAppGroupStore.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using test::slurp;

namespace {

// lstat reports a symbolic link as itself, not as its target. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky. A path that can't be examined gives 0,
// which matches none of the expected modes.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Counts direct entries of whatever kind. The iterator leaves out just "." and "..", so a leftover
// temporary file is counted even if its name starts with a dot.
size_t entryCount(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(SharedAppGroupStoreFiles, ConstructionTouchesNothingAndFirstWriteCreatesTheDirectory) {
    test::TempDir tmp;
    const fs::path base = tmp.path() / "a" / "b" / "hushwallSuite";
    LogCapture log;
    SharedAppGroupStore store(base);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[SharedAppGroupStore] init baseDirectory: " + base.string()});
    // Looks at the topmost missing parent, since checking base alone would not reveal that "a" or
    // "a/b" had been created.
    EXPECT_FALSE(fs::exists(tmp.path() / "a"));
    EXPECT_EQ(store.url("web-store.json"), base / "web-store.json");

    log.clear();
    EXPECT_TRUE(store.writeData("{\"k\":1}", SharedAppGroupStore::webStoreFileName));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(slurp(base / "web-store.json"), "{\"k\":1}");
    // Group and others get no access to the directory or the file. The comparison is exact, so one
    // extra bit fails it.
    EXPECT_EQ(modeOf(base), 0700u);
    EXPECT_EQ(modeOf(base / "web-store.json"), 0600u);

    // This text is one byte shorter than the first, so overwriting in place without truncation
    // would leave "second}".
    EXPECT_TRUE(store.writeData("second", SharedAppGroupStore::webStoreFileName));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(store.readData(SharedAppGroupStore::webStoreFileName), "second");
    EXPECT_EQ(entryCount(base), 1u);  // no temporary file left behind
}

TEST(SharedAppGroupStoreFiles, ReadFailuresGiveNoneAndOneLine) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    // Opening a FIFO for reading normally waits for a writer, and none comes here. A store that
    // opened it in the blocking way would hang the test.
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
    fs::create_directory(tmp.path() / "dir.json");

    struct Case {
        const char* name;
        const char* file;
        std::string line;
    };
    const Case cases[] = {
        {"missing", "missing.json",
         "[SharedAppGroupStore] readData FAILED for " + (tmp.path() / "missing.json").string() +
             ": No such file or directory"},
        {"fifo does not block", "fifo.json",
         "[SharedAppGroupStore] readData FAILED for " + (tmp.path() / "fifo.json").string() + ": not a regular file"},
        {"directory", "dir.json",
         "[SharedAppGroupStore] readData FAILED for " + (tmp.path() / "dir.json").string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(store.readData(c.file).has_value()) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        // Silent drops the log line and nothing else; the result stays the same.
        log.clear();
        EXPECT_FALSE(store.readData(c.file, /*silent=*/true).has_value()) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    // read keeps the reasons apart that readData folds into one empty optional.
    EXPECT_EQ(store.read("missing.json", true).status, fileio::ReadStatus::notFound);
    EXPECT_EQ(store.read("fifo.json", true).status, fileio::ReadStatus::notRegularFile);
}

TEST(SharedAppGroupStoreFiles, InjectedReadAndWriteErrors) {
    test::TempDir tmp;
    // The test and the store share this object, so changing its error fields between calls decides
    // what the store meets next.
    auto files = std::make_shared<test::FailingFileOperations>("fsync");
    SharedAppGroupStore store(tmp.path(), files);
    // The stream is a temporary that closes at the end of the statement, so "old" is in the file
    // before the store looks at it.
    std::ofstream(tmp.path() / "a.json") << "old";

    files->readError = EIO;
    {
        LogCapture log;
        auto r = store.read("a.json");
        EXPECT_EQ(r.status, fileio::ReadStatus::failed);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[SharedAppGroupStore] readData FAILED for " +
                                                        (tmp.path() / "a.json").string() + ": Input/output error"});
    }
    // Zero turns the read error off again, leaving the write error as the only one set for the
    // next step.
    files->readError = 0;
    files->writeError = ENOSPC;
    {
        LogCapture log;
        EXPECT_FALSE(store.writeData("new", "a.json"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[SharedAppGroupStore] writeData FAILED for " +
                                                        (tmp.path() / "a.json").string() +
                                                        ": fsync: No space left on device"});
    }
    // The write failed at fsync, before the new bytes could take the file's name. slurp reads the
    // file without going through the store and its injected errors.
    EXPECT_EQ(slurp(tmp.path() / "a.json"), "old");
}

TEST(SharedAppGroupStoreFiles, WriteFailuresKeepThePreviousStateAndPrintTheirLines) {
    test::TempDir tmp;
    // A file where the base directory should be: both lines, nothing written.
    {
        std::ofstream(tmp.path() / "notadir") << "keep";
        SharedAppGroupStore store(tmp.path() / "notadir");
        LogCapture log;
        EXPECT_FALSE(store.writeData("x", "web-store.json"));
        auto lines = log.lines();
        // The lines are indexed below, so a wrong count must stop the test here.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[SharedAppGroupStore] ensureDirectory FAILED for " + (tmp.path() / "notadir").string() +
                                ": Not a directory");
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The system's reason after the colon is left open.
        EXPECT_EQ(lines[1].rfind("[SharedAppGroupStore] writeData FAILED for " +
                                     (tmp.path() / "notadir" / "web-store.json").string() + ": ",
                                 0),
                  0u);
        EXPECT_EQ(slurp(tmp.path() / "notadir"), "keep");
    }
    // A directory at the file's path: the rename fails, the temporary file goes.
    {
        const fs::path base = tmp.path() / "base";
        // rename can't put a file over a directory. The inner directory is there to show that the
        // existing contents survive the failure.
        fs::create_directories(base / "web-store.json" / "inner");
        SharedAppGroupStore store(base);
        LogCapture log;
        EXPECT_FALSE(store.writeData("x", "web-store.json"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[SharedAppGroupStore] writeData FAILED for " +
                                                        (base / "web-store.json").string() + ": rename: Is a directory"});
        EXPECT_EQ(entryCount(base), 1u);
        EXPECT_TRUE(fs::is_directory(base / "web-store.json" / "inner"));
    }
}

// With an empty base, "web-store.json" would turn into a path relative to the working directory.
// The test therefore works from inside an empty temporary directory, where a stray file would show
// up in the final count.
TEST(SharedAppGroupStoreFiles, EmptyBaseDirectoryRefusesEveryAccess) {
    test::TempDir tmp;
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    {
        // The braces matter: with parentheses this line would declare a function instead of a
        // store.
        SharedAppGroupStore store{fs::path()};
        LogCapture log;
        EXPECT_FALSE(store.writeData("x", "web-store.json"));
        EXPECT_FALSE(store.readData("web-store.json").has_value());
        // Refused without a log line, so the count below is two from the write and one from the
        // read.
        store.removeFile("web-store.json");
        EXPECT_EQ(log.lines().size(), 3u);  // ensureDirectory, writeData, readData
    }
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(previous);
    EXPECT_EQ(entryCount(tmp.path()), 0u);
}

TEST(SharedAppGroupStoreFiles, RemoveAndJsonHelpers) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    LogCapture log;
    store.removeFile("snooze-requests.json");  // missing: silent
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(entryCount(tmp.path()), 0u);

    json::Json value = {{"b", 1.0}, {"a", {{"z", "t"}, {"c", 2.5}}}};
    store.writeJSON(value, "v.json");
    // Keys are sorted at both levels, although b was given before a and z before c. The number 1.0
    // is written as 1 and still compares equal when read back.
    EXPECT_EQ(slurp(tmp.path() / "v.json"), R"({"a":{"c":2.5,"z":"t"},"b":1})");
    EXPECT_EQ(store.readJSON("v.json"), value);

    // A value that does not encode writes and prints nothing.
    store.writeJSON({{"n", std::numeric_limits<double>::infinity()}}, "v.json");
    // JSON has no number for infinity, so the encoding fails and the text of the earlier write
    // must still be whole.
    EXPECT_EQ(slurp(tmp.path() / "v.json"), R"({"a":{"c":2.5,"z":"t"},"b":1})");
    EXPECT_TRUE(log.lines().empty());

    std::ofstream(tmp.path() / "bad.json") << "{not json";
    // The bytes themselves can be read, so no readData line is due. The parse failure shows only
    // as an empty result.
    EXPECT_FALSE(store.readJSON("bad.json").has_value());
    EXPECT_TRUE(log.lines().empty());

    store.removeFile("v.json");
    EXPECT_FALSE(fs::exists(tmp.path() / "v.json"));
}

// The two contents differ in both letter and length, so a mixed, cut or half-written file equals
// neither of them.
TEST(SharedAppGroupStoreFiles, ConcurrentReadersSeeWholeFiles) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    const std::string a(100000, 'a');
    const std::string b(50000, 'b');
    // Written before the threads start, so the reader has no excuse for a missing file and an
    // empty result counts as torn.
    store.writeData(a, "f");
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        // Even rounds write b and odd ones a, so the first round already changes the content.
        for (int i = 0; i < 100; ++i) store.writeData(i % 2 ? a : b, "f");
    });
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            auto bytes = store.readData("f");
            // The reader only raises a flag; the assertion runs on the main thread once both
            // threads have been joined.
            if (!bytes || (*bytes != a && *bytes != b)) torn = true;
        }
    });
    writer.join();
    reader.join();
    EXPECT_FALSE(torn.load());
}

namespace {

// The id also serves as display name and normalized value, so targets with different ids differ in
// all three.
BlockTarget appTarget(const std::string& id) {
    BlockTarget t;
    t.id = id;
    t.kind = BlockTarget::Kind::application;
    t.displayName = id;
    t.normalizedValue = id;
    t.tags = {"mac", "application"};
    return t;
}

}  // namespace

TEST(SharedAppGroupStoreTypedFiles, MissingFilesGiveEmptyResults) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    LogCapture log;
    // A missing plan gives no value, so a caller can tell it from a plan without entries. The
    // other loads return an empty object or collection.
    EXPECT_FALSE(store.loadEnforcementPlan().has_value());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[SharedAppGroupStore] readData FAILED for " +
                                                    (tmp.path() / "enforcement-plan.json").string() +
                                                    ": No such file or directory"});
    log.clear();
    EXPECT_TRUE(store.loadGroupTargets().empty());
    EXPECT_TRUE(log.lines().empty());  // the group-target read is silent
    EXPECT_EQ(store.loadUsageSnapshot(), UsageSnapshot{});
    EXPECT_TRUE(store.loadSnoozeRequests().empty());
}

TEST(SharedAppGroupStoreTypedFiles, GroupTargets) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    const auto file = tmp.path() / "group-targets.json";
    LogCapture log;
    // The texts fail at different depths: broken JSON, a target with missing fields, an object
    // where a list is due, and a list where the map is due. Each one empties the whole result.
    for (const char* text : {"{nope", R"({"g":[{"id":"x"}]})", R"({"g":{"id":"x"}})", "[]"}) {
        std::ofstream(file) << text;
        EXPECT_TRUE(store.loadGroupTargets().empty()) << text;
    }
    // Replaces the undecodable file with a map of the one group.
    store.setTargets({appTarget("b.app")}, "zeta");
    // Each call replaces the list of one group and keeps the others, so three calls leave three
    // groups.
    store.setTargets({appTarget("a.app")}, "alpha");
    // An empty list is stored as an empty array and does not remove the group.
    store.setTargets({}, "mid");
    auto all = store.loadGroupTargets();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(all.at("mid").empty());
    EXPECT_EQ(all.at("zeta"), std::vector<BlockTarget>{appTarget("b.app")});
    std::string text = slurp(file);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The groups were saved as zeta, alpha, mid, but the file holds them sorted by name.
    EXPECT_LT(text.find("\"alpha\""), text.find("\"mid\""));
    EXPECT_LT(text.find("\"mid\""), text.find("\"zeta\""));
    EXPECT_NE(text.find(R"("mid":[])"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
}

TEST(SharedAppGroupStoreTypedFiles, UsageSnapshotThatDoesNotEncodeKeepsTheOldFile) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    UsageSnapshot usage;
    usage.usageByGroupSeconds["g"] = 12.5;
    usage.resetAtByGroup["g"] = Instant::fromSeconds(1700000000);
    // The empty fields check that absent values survive the round trip as well.
    usage.snoozesByGroup["g"] = SnoozeState{std::nullopt, Instant::fromSeconds(1700000600), std::nullopt, "why"};
    store.saveUsageSnapshot(usage);
    const std::string before = slurp(tmp.path() / "usage-snapshot.json");
    EXPECT_EQ(store.loadUsageSnapshot(), usage);

    UsageSnapshot broken = usage;
    // One NaN stops the whole save, and the good group "g" is not written on its own. The check
    // below compares file text, since NaN is not equal even to itself.
    broken.usageByGroupSeconds["h"] = std::numeric_limits<double>::quiet_NaN();
    LogCapture log;
    store.saveUsageSnapshot(broken);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(slurp(tmp.path() / "usage-snapshot.json"), before);
}

// The form of the date decides, not the instant: 23:13:20+01:00 names the same moment as 22:13:20Z
// and is still refused, as is a fraction of zero.
TEST(SharedAppGroupStoreTypedFiles, ADateThatIsNotWholeSecondsInUtcFailsTheWholeFile) {
    test::TempDir tmp;
    SharedAppGroupStore store(tmp.path());
    struct Case {
        const char* date;
        bool reads;
    };
    const Case cases[] = {
        {"2023-11-14T22:13:20Z", true},
        {"2023-11-14T22:13:20.5Z", false},
        {"2023-11-14T22:13:20.000Z", false},
        {"2023-11-14T23:13:20+01:00", false},
        {"2023-11-14T22:13:20+00:00", false},
        {"2023-11-14T22:13:20", false},
        {"2023-11-14 22:13:20Z", false},
    };
    for (const auto& c : cases) {
        // Adds the date to each failure message of this round, since the checks below don't name
        // it.
        SCOPED_TRACE(c.date);
        const std::string date = c.date;
        // One bad date among good ones fails the file.
        std::ofstream(tmp.path() / "usage-snapshot.json")
            << R"({"usageByGroupSeconds":{"g":1},"resetAtByGroup":{"a":"2023-11-14T22:13:20Z","g":")" << date
            << R"("},"snoozesByGroup":{},"totalSnoozedSecondsByGroup":{}})";
        const UsageSnapshot usage = store.loadUsageSnapshot();
        // Group "a" has a good date in every round. If only the bad entry were dropped, "a" would
        // remain and the map would not be empty.
        EXPECT_EQ(!usage.resetAtByGroup.empty(), c.reads);
        if (c.reads) {
            EXPECT_EQ(usage.resetAtByGroup.at("g"), Instant::fromSeconds(1700000000));
        }

        std::ofstream(tmp.path() / "usage-snapshot.json")
            << R"({"usageByGroupSeconds":{},"resetAtByGroup":{},"snoozesByGroup":{"g":{"until":")" << date
            << R"(","justification":""}},"totalSnoozedSecondsByGroup":{}})";
        EXPECT_EQ(store.loadUsageSnapshot().snoozesByGroup.size(), c.reads ? 1u : 0u);

        std::ofstream(tmp.path() / "enforcement-plan.json") << R"({"entries":[],"generatedAt":")" << date << R"("})";
        // Here the failure shows as a missing value, while the usage and snooze loads come back
        // empty.
        EXPECT_EQ(store.loadEnforcementPlan().has_value(), c.reads);

        std::ofstream(tmp.path() / "snooze-requests.json")
            << R"([{"id":"r","groupID":"g","targetKind":"application","requestedAt":")" << date << R"("}])";
        EXPECT_EQ(store.loadSnoozeRequests().size(), c.reads ? 1u : 0u);
    }
}
