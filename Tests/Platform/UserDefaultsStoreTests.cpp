// The one-file-per-key user-defaults store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "Platform/Foundation/UserDefaultsStore.hpp"
#include "Support/ReadCalls.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;

// Each row pairs a key with its expected file name, and nullopt means the key is refused. A dot is
// escaped only at the start, so ".." becomes "%2E." and can't name the parent directory. The
// percent sign is escaped too, so a literal "%2F" in a key can't collide with an escaped slash.
TEST(UserDefaultsStoreTest, KeysMapToFileNamesInsideTheDirectory) {
    struct Case {
        std::string key;
        std::optional<std::string> file;
    };
    // The limit of 255 applies to the escaped name, not the key: 86 slashes become 86 * 3 = 258
    // characters and are refused, while 255 plain letters just fit. The length 8 keeps the bytes
    // after the embedded zero.
    const std::vector<Case> cases = {
        {"ConnectionHub.clusters.v1", "ConnectionHub.clusters.v1"},
        {"a-b_c", "a-b_c"},
        {"..", "%2E."},
        {".", "%2E"},
        {".hidden", "%2Ehidden"},
        {"../etc/passwd", "%2E.%2Fetc%2Fpasswd"},
        {"a/b", "a%2Fb"},
        {"100%", "100%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"", std::nullopt},
        {std::string(255, 'k'), std::string(255, 'k')},
        {std::string(256, 'k'), std::nullopt},
        {std::string(86, '/'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(UserDefaultsStore::fileNameForKey(c.key), c.file);
    }
}

TEST(UserDefaultsStoreTest, StoresReadsAndRemovesValues) {
    test::TempDir tmp;
    // Nothing here creates these nested directories, so the first setData has to.
    const fs::path dir = tmp.path() / "config" / "hushwallSuite" / "defaults";
    UserDefaultsStore store(dir);
    EXPECT_FALSE(store.data("k"));
    ASSERT_TRUE(store.setData("k", std::string("bytes\0here", 10)));
    EXPECT_EQ(store.data("k"), std::string("bytes\0here", 10));
    ASSERT_TRUE(store.setData("k", "second"));
    EXPECT_EQ(store.data("k"), "second");
    // Masking with perms::all drops the set-id and sticky bits, which a directory may inherit from
    // its parent.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "k").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(store.setData("../escape", "x"));
    EXPECT_TRUE(fs::exists(dir / "%2E.%2Fescape"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    EXPECT_EQ(store.data("../escape"), "x");
    EXPECT_TRUE(store.removeObject("k"));
    EXPECT_FALSE(store.data("k"));
    // Removing a key that is already gone still counts as success.
    EXPECT_TRUE(store.removeObject("k"));
    EXPECT_FALSE(store.setData("", "x"));
    EXPECT_FALSE(store.data(""));
    // Only the values and no temporary files are left.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    // "k" was removed and the empty key refused, which leaves the file for "../escape".
    EXPECT_EQ(files, 1u);
}

// A value is read once and again only when its file may have changed:
// asking every second costs no file read, and every change, by this store,
// a copy or another program, is seen by the next read.
TEST(UserDefaultsStoreTest, AValueIsReadAgainOnlyWhenItsFileChanged) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "defaults";
    UserDefaultsStore store(dir);
    UserDefaultsStore copy = store;
    // Reading the missing key first checks that a remembered absence doesn't hide the value set
    // next.
    EXPECT_EQ(store.data("k"), std::nullopt);
    ASSERT_TRUE(store.setData("k", "one"));
    // Call this only after a read has picked up the current value, because the first read after a
    // change may open the file.
    auto quiet = [&](const std::optional<std::string>& value) {
        const uint64_t floor = test::threadReadCallsFloor();
        for (int i = 0; i < 3; ++i) {
            const uint64_t before = test::threadReadCalls();
            EXPECT_EQ(store.data("k"), value);
            EXPECT_LE(test::threadReadCalls() - before, floor + 1) << "read again though unchanged";
        }
    };
    EXPECT_EQ(store.data("k"), "one");
    quiet("one");
    struct Change {
        const char* name;
        std::function<void()> make;
        std::optional<std::string> seen;
    };
    // The order matters, as each change starts from the state the last one left. "one", "two" and
    // "six" are all three bytes long, so file size alone can't reveal the first two changes.
    const std::vector<Change> changes = {
        {"written by another program", [&] { std::ofstream(dir / "k", std::ios::binary) << "two"; }, "two"},
        {"replaced by another program",
         [&] {
             std::ofstream(dir / "next", std::ios::binary) << "six";
             fs::rename(dir / "next", dir / "k");
         },
         "six"},
        {"set through a copy", [&] { ASSERT_TRUE(copy.setData("k", "three")); }, "three"},
        {"removed", [&] { fs::remove(dir / "k"); }, std::nullopt},
        {"the directory made again",
         [&] {
             fs::remove_all(dir);
             fs::create_directories(dir);
             std::ofstream(dir / "k", std::ios::binary) << "four";
         },
         "four"},
        {"set again", [&] { ASSERT_TRUE(store.setData("k", "five")); }, "five"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT inside one of these lambdas leaves only the lambda, so the checks below
        // still run.
        c.make();
        EXPECT_EQ(store.data("k"), c.seen);
        quiet(c.seen);
    }
}

TEST(UserDefaultsStoreTest, RefusesWhatItCannotReadBack) {
    test::TempDir tmp;
    // The cap is 8 bytes: a value of exactly 8 is stored, one of 9 is refused.
    UserDefaultsStore store(tmp.path(), 8);
    EXPECT_TRUE(store.setData("small", "12345678"));
    EXPECT_FALSE(store.setData("big", "123456789"));
    EXPECT_FALSE(store.data("big"));
    {
        // Written directly, past setData's own check, so the read has to enforce the cap. The
        // temporary stream closes at the end of the statement, before that read.
        std::ofstream(tmp.path() / "planted") << "123456789";
    }
    EXPECT_FALSE(store.data("planted"));  // over the cap

    fs::create_directory(tmp.path() / "dir");
    EXPECT_FALSE(store.data("dir"));
    EXPECT_FALSE(store.setData("dir", "x"));

    std::ofstream(tmp.path() / "target") << "secret";
    // The target's 6 bytes are within the cap, so size can't be the reason this read is refused.
    fs::create_symlink(tmp.path() / "target", tmp.path() / "link");
    EXPECT_FALSE(store.data("link"));

    // A file where the directory should be.
    std::ofstream(tmp.path() / "file") << "x";
    UserDefaultsStore blocked(tmp.path() / "file" / "defaults");
    EXPECT_FALSE(blocked.setData("k", "v"));
    EXPECT_FALSE(blocked.data("k"));

    // The braces matter: with parentheses this would declare a function.
    UserDefaultsStore nowhere{fs::path()};
    EXPECT_FALSE(nowhere.setData("k", "v"));
    EXPECT_FALSE(nowhere.data("k"));
}

TEST(UserDefaultsStoreTest, StandardDirectoryIsUnderTheConfigHome) {
    // The lookup is fixed, so the machine's real environment plays no part. The expected path
    // starts at XDG_CONFIG_HOME, not at the home directory that is also given.
    auto env = ProcessEnvironment::fixed(
        [](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return "/cfg";
            return std::nullopt;
        },
        "/home/u", 1000);
    EXPECT_EQ(UserDefaultsStore::standardDirectory(env), fs::path("/cfg/hushwallSuite/defaults"));
}

}  // namespace
}  // namespace hushwall
