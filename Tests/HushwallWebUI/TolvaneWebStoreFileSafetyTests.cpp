// Where the store's writes land when the file system is against it: a disk
// that stays full loses no counter, a linked document stays a link and its
// target gets the writes, and a link out of the user's reach is refused.
#include "TolvaneWebStoreTesting.hpp"

using namespace hushwall;
namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::put;
using test::WebStoreTest;

namespace {

// Temporary files of the atomic writer in a folder.
std::vector<std::string> temporaryFilesIn(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (fileio::isTemporaryName(e.path().filename().string())) found.push_back(e.path().string());
    }
    return found;
}

int linesWith(const LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

}  // namespace

// A disk that stays full: every charged counter is still read back as
// charged, the failure is logged once, a page save meanwhile keeps the
// charged counters, and once a write works again the file has them all
// and the log says so once.
TEST_F(WebStoreTest, CountersThatCannotBeWrittenAreKeptAndWrittenOnceSavingWorks) {
    const std::string original =
        R"({"blockedGroups":[{"id":"g1"}],"usageResetAtMs":{"g1":100},"usageTimersMs":{"g1":5}})";
    put(doc(), original);
    files->writeError = ENOSPC;
    LogCapture log;
    store.writeUsage({{"g1", 60000}}, {});
    store.writeUsage({{"g1", 61000}, {"g2", 1000}}, {{"g2", 200}});
    // The page, a moment behind, saves its older counter and a new group.
    store.save(Json::parse(
        R"({"blockedGroups":[{"id":"g1"},{"id":"g3"}],"usageResetAtMs":{"g1":100},"usageTimersMs":{"g1":5}})"));
    store.writeUsage({}, {});

    EXPECT_EQ(slurp(doc()), original);
    const TolvaneWebStore::UsageTimers charged{{{"g1", 61000}, {"g2", 1000}}, {{"g1", 100}, {"g2", 200}}};
    EXPECT_EQ(store.loadUsageTimers(), charged);
    EXPECT_EQ(store.loadUsageTimersToShow(), charged);
    EXPECT_EQ(store.savingProblem(), std::optional<std::string>("write: No space left on device"));
    // Said once for each file, the plan that the page's save rebuilt too.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[SharedAppGroupStore] writeData FAILED for " + doc().string() +
                                   ": write: No space left on device",
                               "[SharedAppGroupStore] writeData FAILED for " + plan().string() +
                                   ": write: No space left on device",
                           }));

    files->writeError = 0;
    store.writeUsage({}, {});  // the next tick, nothing new charged
    auto tree = json::parse(slurp(doc()));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ((*tree)["usageTimersMs"], Json::parse(R"({"g1":61000,"g2":1000})"));
    EXPECT_EQ((*tree)["usageResetAtMs"], Json::parse(R"({"g1":100,"g2":200})"));
    EXPECT_EQ(store.savingProblem(), std::nullopt);
    EXPECT_EQ(linesWith(log, "writeData works again for " + doc().string()), 1);

    // A page save that lands carries what was pending: nothing is written
    // again over it afterwards.
    files->writeError = ENOSPC;
    store.writeUsage({{"g1", 62000}}, {});
    files->writeError = 0;
    store.save(Json::parse(R"({"blockedGroups":[],"usageResetAtMs":{"g1":100},"usageTimersMs":{"g1":5}})"));
    EXPECT_EQ(json::parse(slurp(doc())).value()["usageTimersMs"], Json::parse(R"({"g1":62000})"));
    put(doc(), R"({"blockedGroups":[],"usageResetAtMs":{"g1":900},"usageTimersMs":{"g1":0}})");
    store.writeUsage({}, {});
    EXPECT_EQ(store.loadUsageTimers().timersMs.at("g1"), 0);

    // Counters of a document that is gone are dropped with it.
    files->writeError = ENOSPC;
    store.writeUsage({{"g1", 63000}}, {});
    fs::remove(doc());
    store.writeUsage({}, {});
    files->writeError = 0;
    put(doc(), R"({"blockedGroups":[]})");
    store.writeUsage({}, {});
    EXPECT_EQ(slurp(doc()), R"({"blockedGroups":[]})");
    EXPECT_TRUE(store.loadUsageTimers().timersMs.empty());
}

// A document that is a symbolic link, however it is spelled, stays one:
// the page's saves and the loop's counters go to the file it leads to, and
// a change made to that file is seen.
TEST_F(WebStoreTest, ALinkedDocumentStaysALinkAndItsTargetGetsTheWrites) {
    struct Layout {
        const char* name;
        std::function<fs::path(const fs::path& elsewhere)> link;  // makes the link, returns the target
        bool targetExists;
    };
    const std::vector<Layout> layouts = {
        {"absolute",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "settings.json", doc());
             return elsewhere / "settings.json";
         },
         true},
        {"relative",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(fs::relative(elsewhere, base) / "settings.json", doc());
             return elsewhere / "settings.json";
         },
         true},
        {"a chain of two",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "settings.json", elsewhere / "step.json");
             fs::create_symlink(elsewhere / "step.json", doc());
             return elsewhere / "settings.json";
         },
         true},
        {"to a file not there yet",
         [&](const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "new.json", doc());
             return elsewhere / "new.json";
         },
         false},
    };
    int round = 0;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        fs::remove_all(base);
        fs::create_directories(base);
        const fs::path elsewhere = tmp.path() / ("synced" + std::to_string(++round));
        fs::create_directories(elsewhere);
        const fs::path target = l.link(elsewhere);
        if (l.targetExists) put(target, R"({"blockedGroups":[],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":1}})");
        TolvaneWebStore linked(std::make_shared<SharedAppGroupStore>(base), clock);
        LogCapture log;

        linked.save(Json::parse(R"({"blockedGroups":[{"id":"new"}],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":1}})"));
        linked.writeUsage({{"g", 2000}}, {});
        EXPECT_TRUE(fs::is_symlink(doc()));
        EXPECT_EQ(slurp(target),
                  R"({"blockedGroups":[{"id":"new"}],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":2000}})");
        EXPECT_EQ(linked.loadUsageTimersToShow().timersMs.at("g"), 2000);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        EXPECT_TRUE(temporaryFilesIn(base).empty());
        EXPECT_TRUE(temporaryFilesIn(elsewhere).empty());

        // Another program rewrites the target in place.
        put(target, R"({"blockedGroups":[],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":3000}})");
        EXPECT_EQ(linked.loadUsageTimersToShow().timersMs.at("g"), 3000);
        EXPECT_EQ(linked.loadUsageTimers().timersMs.at("g"), 3000);
    }
}

// An ordinary user's document linked where this program must not write:
// nothing is written there, the log says why in one line, the link stays,
// and the counters charged meanwhile are still counted.
TEST_F(WebStoreTest, ALinkLeadingOutOfTheUsersReachIsRefusedSayingWhy) {
    if (!test::OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run as another account";
    const uid_t user = test::OtherAccountChild::kUid;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home / "data");
    ::chown(tmp.path().c_str(), 0, 0);
    ::chmod(tmp.path().c_str(), 0755);
    ::chown(home.c_str(), user, user);
    ::chown((home / "data").c_str(), user, user);
    // What links may lead to.
    const fs::path rootsFile = tmp.path() / "roots.json";
    put(rootsFile, "{}");
    const fs::path rootsFolder = tmp.path() / "rootsfolder";
    put(rootsFolder / "mine.json", "{}");
    ::chown((rootsFolder / "mine.json").c_str(), user, user);
    const fs::path othersFolder = tmp.path() / "othersfolder";
    put(othersFolder / "mine.json", "{}");
    ::chown(othersFolder.c_str(), user + 1, user + 1);
    ::chmod(othersFolder.c_str(), 0777);
    ::chown((othersFolder / "mine.json").c_str(), user, user);
    const fs::path fifo = home / "pipe";
    ::mkfifo(fifo.c_str(), 0600);
    ::chown(fifo.c_str(), user, user);
    fs::create_directories(home / "folder");
    ::chown((home / "folder").c_str(), user, user);

    struct Case {
        fs::path target;
        std::string why;
    };
    const std::vector<Case> cases = {
        {fifo, ", which is not a regular file"},
        {home / "folder", ", which is not a regular file"},
        {rootsFile, ", which belongs to another user"},
        {rootsFolder / "mine.json", ", in a folder this user may not write to"},
        {othersFolder / "mine.json", ", in a folder of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        const fs::path dir = home / "data" / "hushwallSuite";
        fs::remove_all(dir);
        const std::string before = fs::is_regular_file(c.target) ? slurp(c.target) : "";
        const std::string failed = test::OtherAccountChild::report([&]() -> std::string {
            std::string wrong;
            fs::create_directories(dir);
            fs::create_symlink(c.target, dir / "web-store.json");
            TolvaneWebStore linked(std::make_shared<SharedAppGroupStore>(dir), clock);
            LogCapture log;
            linked.save(Json::parse(R"({"blockedGroups":[],"usageResetAtMs":{"g":1},"usageTimersMs":{"g":1}})"));
            linked.writeUsage({{"g", 5000}}, {{"g", 1}});
            const std::string line = "[SharedAppGroupStore] writeData FAILED for " + (dir / "web-store.json").string() +
                                     ": link: refused, it leads to " + c.target.string() + c.why;
            std::vector<std::string> writes;
            for (const auto& l : log.lines()) {
                if (l.find("writeData") != std::string::npos) writes.push_back(l);
            }
            if (writes != std::vector<std::string>{line}) {
                wrong += "log:";
                for (const auto& l : writes) wrong += "\n  " + l;
                wrong += "\nnot\n  " + line + "\n";
            }
            if (!fs::is_symlink(dir / "web-store.json")) wrong += "the link was replaced\n";
            if (!linked.savingProblem()) wrong += "no saving problem told\n";
            // A document that can be read keeps counting what was charged.
            if (fs::is_regular_file(c.target) && linked.loadUsageTimers().timersMs["g"] != 5000) {
                wrong += "the charged counter is lost\n";
            }
            if (!temporaryFilesIn(dir).empty() || !temporaryFilesIn(c.target.parent_path()).empty()) {
                wrong += "a temporary file was left\n";
            }
            return wrong;
        });
        EXPECT_EQ(failed, "");
        EXPECT_EQ(fs::is_regular_file(c.target) ? slurp(c.target) : "", before);
    }
}
