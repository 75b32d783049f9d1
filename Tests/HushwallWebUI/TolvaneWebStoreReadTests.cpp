// The settings document as the store reads it: seeded once, read again
// only when it may have changed and then always, the raw text and the plan
// built from it, from several threads.
#include "TolvaneWebStoreTesting.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using test::slurp;
using test::put;
using test::WebStoreTest;

// The captured log pins the order of seeding: the document is tried first, its absence is noted,
// and the default is written and confirmed. The plan is written as part of the same call, with no
// entries and the time of the fixture's clock.
TEST_F(WebStoreTest, SeedWritesTheDefaultDocumentOnlyWhenThereIsNone) {
    const std::string path = doc().string();
    {
        LogCapture log;
        store.seedIfNeeded();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   readFailed(doc(), "No such file or directory"),
                                   "[TolvaneWebStore] seedIfNeeded: no file at " + path + " \u2014 writing default store",
                                   "[TolvaneWebStore] seedIfNeeded: \u2713 file written successfully",
                               }));
        EXPECT_EQ(slurp(doc()), R"({"blockedGroups":[]})");
        EXPECT_EQ(slurp(plan()), R"({"entries":[],"generatedAt":"2023-11-14T22:13:20Z"})");
    }
    // A document that is there, even one that is not JSON, stays as it is.
    put(doc(), "not json {");
    // The plan of the first seed is taken away so that its absence after the second call shows
    // that seeding stopped before any rebuild.
    fs::remove(plan());
    {
        LogCapture log;
        store.seedIfNeeded();
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[TolvaneWebStore] seedIfNeeded: file already exists (" + path + ")"});
        EXPECT_EQ(slurp(doc()), "not json {");
        EXPECT_FALSE(fs::exists(plan()));
    }
}

// A document counts as none when it is missing, not when reading it fails in another way. Writing
// the default after such a failure could replace the user's groups, so seeding must end at the
// failed read, which is why one log line is expected and no plan.
TEST_F(WebStoreTest, SeedLeavesADocumentThatCannotBeRead) {
    const std::string settings = R"({"blockedGroups":[{"id":"mine"}]})";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
    };
    // The first two cases inject an error number over a good file. The last two build the obstacle
    // on the disk, one at the document's path and one at its parent's.
    const Case cases[] = {
        {"I/O error", [&] { put(doc(), settings), files->readError = EIO; },
         readFailed(doc(), "Input/output error")},
        {"permission refused", [&] { put(doc(), settings), files->readError = EACCES; },
         readFailed(doc(), "Permission denied")},
        {"directory at the path", [&] { fs::create_directories(doc()); }, readFailed(doc(), "not a regular file")},
        {"file where the directory should be", [&] { put(base, settings); },
         readFailed(doc(), "Not a directory")},
    };
    for (const auto& c : cases) {
        fs::remove_all(base);
        files->readError = 0;
        c.arrange();
        LogCapture log;
        store.seedIfNeeded();
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        files->readError = 0;
        // Only the injected errors leave a regular file here. For the case with a file in the
        // directory's place this test is simply false, as a path below a regular file counts as
        // not found and does not throw, and the text is compared at base instead.
        if (fs::is_regular_file(doc())) {
            EXPECT_EQ(slurp(doc()), settings) << c.name;
        }
        if (fs::is_regular_file(base)) {
            EXPECT_EQ(slurp(base), settings) << c.name;
        }
        EXPECT_FALSE(fs::exists(plan())) << c.name;
    }
}

TEST_F(WebStoreTest, SeedReportsAWriteThatDidNotLand) {
    files->writeError = ENOSPC;
    LogCapture log;
    store.seedIfNeeded();
    auto lines = log.lines();
    // The two lines before the write come first, so the failure is at index 2. The size is
    // asserted because indexing a shorter vector would be undefined, and lines between the failure
    // and the last one are left open.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "[SharedAppGroupStore] writeData FAILED for " + doc().string() +
                            ": write: No space left on device");
    EXPECT_EQ(lines.back(), "[TolvaneWebStore] seedIfNeeded: \u2717 file still missing after write!");
    EXPECT_FALSE(fs::exists(doc()));
}

// The flag is on for true and for a number equal to 1, whether spelled 1 or 1.0. Any other value
// tried here, a wrong shape on the way to it, an array at the root or broken JSON reads as off
// without throwing.
TEST_F(WebStoreTest, ConnectionServerFlag) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"globalSettings":{"connection":{"serverEnabled":true}}})", true},
        {R"({"globalSettings":{"connection":{"serverEnabled":1}}})", true},
        {R"({"globalSettings":{"connection":{"serverEnabled":1.0}}})", true},
        {R"({"globalSettings":{"connection":{"serverEnabled":false}}})", false},
        {R"({"globalSettings":{"connection":{"serverEnabled":"true"}}})", false},
        {R"({"globalSettings":{"connection":{"serverEnabled":2}}})", false},
        {R"({"globalSettings":{"connection":[true]}})", false},
        {R"({"globalSettings":true})", false},
        {R"([{"globalSettings":{"connection":{"serverEnabled":true}}}])", false},
        {"{", false},
    };
    for (const auto& [text, expected] : cases) {
        put(doc(), text);
        EXPECT_EQ(store.loadConnectionServerEnabled(), expected) << text;
    }
    fs::remove(doc());
    EXPECT_FALSE(store.loadConnectionServerEnabled());
}

TEST_F(WebStoreTest, ReadsFollowEveryChangeOfTheFile) {
    put(doc(), R"({"usageTimersMs":{"g":1}})");
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
    const auto modified = fs::last_write_time(doc());
    const auto size = fs::file_size(doc());
    // Same size, same modification time, same inode: only the bytes differ.
    {
        // Opening for both reading and writing does not truncate, so the inode stays. The prefix
        // is 22 characters long, which puts the write position on the digit: 1 becomes 9 and the
        // size is unchanged.
        std::fstream f(doc(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::string(R"({"usageTimersMs":{"g":)").size());
        f << '9';
    }
    // The time is put back after the block has closed the stream, since flushing the buffered byte
    // would set a new one.
    fs::last_write_time(doc(), modified);
    ASSERT_EQ(fs::file_size(doc()), size);
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 9);

    store.writeUsage({{"h", 2}}, {});
    // A merge leaves counters it was not given as they are: g keeps the 9 from the file while h is
    // added.
    EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 9}, {"h", 2}}));
    // A second store over the same directory writes; this one sees it.
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    other.writeUsage({{"g", 3}}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 3}, {"h", 2}}));
}

// With the system's files the document is read again only when it may
// have changed: ticks over an unchanged document read nothing, and every
// change is seen by the next read, whoever made it.
TEST_F(WebStoreTest, AnUnchangedDocumentIsNotReadAgainAndEveryChangeIsSeen) {
    put(doc(), R"({"usageTimersMs":{"g":1},"blockedGroups":[]})");
    TolvaneWebStore watched(std::make_shared<SharedAppGroupStore>(base), clock);
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    // Each reader on its own sees each change.
    const std::vector<std::pair<const char*, std::function<double()>>> readers = {
        {"usage", [&] { return watched.loadUsageTimers().timersMs.at("g"); }},
        {"usage to show", [&] { return watched.loadUsageTimersToShow().timersMs.at("g"); }},
    };
    auto shown = [&] { return readers[0].second(); };
    // Call this only after a read has taken in the latest change, because even the first round
    // must stay within the limit. One reader's load therefore has to refresh what the other loads
    // use too. The 5 matches the five loads in a round and has to grow with them.
    auto quiet = [&] {
        const uint64_t floor = test::threadReadCallsFloor();
        for (int i = 0; i < 3; ++i) {
            const uint64_t before = test::threadReadCalls();
            watched.loadUsageTimers();
            watched.loadUsageTimersToShow();
            watched.importedGroups();
            watched.loadSnoozes();
            watched.loadConnectionServerEnabled();
            // One look at the watch per reader, no file.
            EXPECT_LE(test::threadReadCalls() - before, floor + 5) << "read again though unchanged";
        }
    };
    EXPECT_EQ(shown(), 1);
    quiet();
    struct Change {
        const char* name;
        std::function<void()> make;
        double seen;
    };
    // The changes run in this order, and each value differs from the one before it (2, 7, 8, 3, 4,
    // then 2 again for the second reader), so a stale answer cannot pass.
    const std::vector<Change> changes = {
        {"replaced, same size",
         [&] {
             put(base / "next.json", R"({"usageTimersMs":{"g":2},"blockedGroups":[]})");
             // The rename puts another inode at the path, so following the old file alone would
             // miss it.
             fs::rename(base / "next.json", doc());
         },
         2},
        {"rewritten in place, same size and time",
         [&] {
             const auto modified = fs::last_write_time(doc());
             std::fstream f(doc(), std::ios::in | std::ios::out | std::ios::binary);
             // This offset relies on the text put by the entry before, which starts with the same
             // prefix. Moving the entry behind a merge could make it hit another byte.
             f.seekp(std::string(R"({"usageTimersMs":{"g":)").size());
             f << '7';
             f.close();
             fs::last_write_time(doc(), modified);
         },
         7},
        {"merged by the store itself", [&] { watched.writeUsage({{"g", 8}}, {}); }, 8},
        {"merged by another store", [&] { other.writeUsage({{"g", 3}}, {}); }, 3},
        {"the directory made again",
         [&] {
             // The directory itself is removed too, so whatever was tied to the old one no longer
             // reports on the new document.
             fs::remove_all(base);
             put(doc(), R"({"usageTimersMs":{"g":4},"blockedGroups":[]})");
         },
         4},
    };
    // Each reader goes through the whole list by itself and is the first to load after a change,
    // so one that notices nothing cannot hide behind the other's refresh.
    for (const auto& [reader, read] : readers) {
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(reader) + ": " + c.name);
            c.make();
            EXPECT_EQ(read(), c.seen);
            quiet();
        }
    }
    fs::remove(doc());
    EXPECT_TRUE(watched.loadUsageTimers().timersMs.empty());
}

// While a scope lives, loads of its store answer from the document first read in it, so several
// loads agree with each other even if another store writes in between. A write through the scope's
// own store replaces what is held.
TEST_F(WebStoreTest, AReadScopeReadsTheDocumentOnceAndSeesItsOwnWrites) {
    put(doc(), R"({"usageTimersMs":{"g":1}})");
    TolvaneWebStore other(std::make_shared<SharedAppGroupStore>(base), clock);
    {
        TolvaneWebStore::ReadScope once(store);
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        // Another writer in between: the scope keeps what it read.
        other.writeUsage({{"g", 5}}, {});
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        EXPECT_EQ(store.loadRawJSON(), R"({"usageTimersMs":{"g":1}})");
        {
            // A nested scope joins the outer one: it takes no fresh read, which would give 5 here,
            // and its end must not release what the outer scope holds.
            TolvaneWebStore::ReadScope nested(store);
            EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1);
        }
        EXPECT_EQ(store.loadUsageTimers().timersMs.at("g"), 1) << "the outer scope still holds";
        // Its own merge starts from the file as it is (nothing of the other
        // writer's is lost), and is what the rest of the scope reads.
        store.writeUsage({{"h", 2}}, {});
        // Had the merge started from the held text, g would have been written back as 1 and the
        // other store's 5 lost.
        EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 5}, {"h", 2}}));
    }
    // Past the scope every read goes to the file again.
    other.writeUsage({{"g", 7}}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs, (std::map<std::string, double>{{"g", 7}, {"h", 2}}));
}

TEST_F(WebStoreTest, RawTextAndPlanRebuild) {
    LogCapture log;
    store.rebuildEnforcementPlan();  // no document: an empty plan
    EXPECT_EQ(slurp(plan()), R"({"entries":[],"generatedAt":"2023-11-14T22:13:20Z"})");
    EXPECT_FALSE(store.loadRawJSON().has_value());

    // The byte 0xFF never occurs in UTF-8, so there is no raw text to return although the file
    // itself can be read.
    put(doc(), "{\"a\":\"\xff\"}");
    EXPECT_FALSE(store.loadRawJSON().has_value());
    put(doc(), R"({"blockedGroups":[{"id":"g","name":"N"}]})");
    EXPECT_EQ(store.loadRawJSON(), R"({"blockedGroups":[{"id":"g","name":"N"}]})");
    EXPECT_EQ(store.fileURL(), doc());
    store.rebuildEnforcementPlan();
    auto saved = store.shared().loadEnforcementPlan();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->entries.size(), 1u);
    EXPECT_EQ(saved->entries[0].shieldMessage, "N is blocked.");

    // A document whose groups do not import leaves the previous plan, silently.
    const std::string planBefore = slurp(plan());
    // With the clock moved on, even a plan with the same entries would carry another generatedAt,
    // so equal bytes prove that no plan was written.
    clock.advance(60);
    // The first text parses but has groups of the wrong type, the second does not parse at all.
    // Both differ from a missing document, which gives an empty plan.
    for (const char* text : {R"({"blockedGroups":5})", "{broken"}) {
        put(doc(), text);
        LogCapture quiet;
        store.rebuildEnforcementPlan();
        EXPECT_TRUE(quiet.lines().empty()) << text;
        EXPECT_EQ(slurp(plan()), planBefore) << text;
    }
}

// The group has no id, so each fresh import would make up a new one. Comparing with the first
// import therefore shows whether the kept result survives the merges of all threads.
TEST_F(WebStoreTest, OneStoreServesSeveralThreads) {
    put(doc(), R"({"blockedGroups":[{"name":"Nameless","sites":["a.example","b.example"]}],"usageTimersMs":{}})");
    const auto first = store.importedGroups();
    ASSERT_TRUE(first.has_value());
    constexpr int kThreads = 4, kRounds = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest
        // can be captured by reference, as the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // No two merges share a key: thread 2 in round 7 writes "t2-7" with the value 7.
                // An overwritten merge thus shows as a missing key.
                store.writeUsage({{"t" + std::to_string(t) + "-" + std::to_string(i), double(i)}}, {});
                if (store.importedGroups() != first) ++mismatches;
                // The thread has just written a counter itself, so an empty map would mean that
                // its write or the read of it failed.
                if (store.loadUsageTimers().timersMs.empty()) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // No merge of this store was lost to another.
    EXPECT_EQ(store.loadUsageTimers().timersMs.size(), size_t(kThreads * kRounds));
}
