/*
 * Drives the local file broker, which carries out named actions on files below one base folder and
 * answers with string key-value replies. The fixture builds a broker in a temporary folder, plants
 * a file outside its base and offers two helpers, one returning the full reply and one only the
 * error code. Tests plant files directly on disk, call the broker, then check both the reply and
 * the disk. They cover path rules, size limits, listing, symlinks, special files and failed
 * writes. The last tests do without the fixture and check where the base folder lies and what
 * happens when it cannot be made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "HushwallCore/LocalFileBroker.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

namespace fs = std::filesystem;
using Reply = LocalFileBroker::Reply;
using Resolution = LocalFileBroker::PathResolution;

// Goes round the broker, so tests can plant names, sizes and bytes that the broker itself would
// refuse. Missing parent folders are created.
void writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test runs with both ways of resolving paths.
class Broker : public ::testing::TestWithParam<Resolution> {
protected:
    // The order of these members matters: the paths are built from temp and the broker from base.
    // Destruction runs in reverse, so the folder outlives the broker.
    test::TempDir temp;
    fs::path base = temp.path() / "Hushwall" / "LocalFiles";
    fs::path outside = temp.path() / "outside";
    LocalFileBroker broker{base, GetParam()};

    // Gives the symlink tests a file beyond the base to aim at.
    void SetUp() override { writeFile(outside / "secret.txt", "secret"); }

    Reply run(std::string_view action, std::string_view path, std::optional<std::string> text = std::nullopt) {
        return broker.handle(action, path, text, "r1");
    }
    // Returns the error code, or "ok" when the action succeeded, so an unexpected success shows up
    // as a plain mismatch. It also checks what failures share: the event name "error" and an empty
    // directory path.
    std::string error(std::string_view action, std::string_view path, std::optional<std::string> text = std::nullopt) {
        Reply r = run(action, path, std::move(text));
        if (r["ok"] != "false") return "ok";
        EXPECT_EQ(r["eventName"], "error");
        EXPECT_EQ(r["directoryPath"], "");
        return r["error"];
    }
};

INSTANTIATE_TEST_SUITE_P(Resolutions, Broker, ::testing::Values(Resolution::automatic, Resolution::componentByComponent),
                         [](const auto& info) {
                             // These become part of the test names, where GoogleTest accepts only
                             // letters, digits and underscores, and each must be unique.
                             return info.param == Resolution::automatic ? std::string("Automatic")
                                                                        : std::string("ComponentByComponent");
                         });

// No action is run first: constructing the broker is enough to create the folder. Its parent is
// created too and is just as private.
TEST_P(Broker, CreatesItsFolderPrivate) {
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(base.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_P(Broker, PathRulesAcceptAndRefuse) {
    // The files with unsupported types exist as well, so their refusal below comes from the name
    // and not from a missing file.
    writeFile(base / "notes.txt", "n");
    writeFile(base / "a" / "b" / "notes.txt", "ab");
    writeFile(base / "notes.TXT", "upper");
    writeFile(base / "image.png", "png");
    writeFile(base / "plain", "plain");
    writeFile(base / "a.txt.bak", "bak");
    writeFile(base / "My File (1), v2@x_-.csv", "odd");
    struct Case {
        const char* path;
        const char* result;  // "ok" or the error code
        const char* text = nullptr;
    };
    // Paths are tidied before they are judged: outer whitespace goes, backslashes count as
    // slashes, and doubled or trailing slashes vanish, so "a//b\notes.txt" reads a/b/notes.txt. A
    // leading slash or a part starting with a dot is refused, even in "a/../notes.txt", which
    // would stay inside the base. Only the last extension counts, in either case. A missing file
    // or folder is "not-found", but using a file as a folder is "local-file-error".
    const Case cases[] = {
        {"notes.txt", "ok", "n"},
        {"notes.txt/", "ok", "n"},
        {"  notes.txt\n", "ok", "n"},
        {"a//b\\notes.txt", "ok", "ab"},
        {"a/b/notes.txt", "ok", "ab"},
        {"notes.TXT", "ok", "upper"},
        {"My File (1), v2@x_-.csv", "ok", "odd"},
        {"", "invalid-path"},
        {"/", "invalid-path"},
        {"/notes.txt", "invalid-path"},
        {"../notes.txt", "invalid-path"},
        {"a/../notes.txt", "invalid-path"},
        {"a/./notes.txt", "invalid-path"},
        {".hidden.txt", "invalid-path"},
        {"a/.b/notes.txt", "invalid-path"},
        {"C:/notes.txt", "invalid-path"},
        {"file:notes.txt", "invalid-path"},
        {"x+y.z:notes.txt", "invalid-path"},
        {"a#b.txt", "invalid-path"},
        {"a~b.txt", "invalid-path"},
        {"a:b.txt", "invalid-path"},
        {"caf\xC3\xA9.txt", "invalid-path"},
        {"bad\xFF.txt", "invalid-path"},
        {"plain", "unsupported-file-type"},
        {"image.png", "unsupported-file-type"},
        {"a.txt.bak", "unsupported-file-type"},
        {"missing.txt", "not-found"},
        {"nowhere/missing.txt", "not-found"},
        {"notes.txt/inner.txt", "local-file-error"},
    };
    for (const auto& c : cases) {
        Reply r = run("read", c.path);
        if (std::string(c.result) == "ok") {
            EXPECT_EQ(r["ok"], "true") << c.path << " " << r["error"];
            EXPECT_EQ(r["text"], c.text) << c.path;
            EXPECT_EQ(r["eventName"], "read");
        } else {
            EXPECT_EQ(r["ok"], "false") << c.path;
            EXPECT_EQ(r["error"], c.result) << c.path;
        }
    }
}

TEST_P(Broker, EveryReplyCarriesTheBaseKeys) {
    Reply ok = broker.handle("read", "missing.txt", std::nullopt, "req-7");
    Reply bad = broker.handle("delete", " x.txt ", std::string("t"), "req-8");
    for (const Reply* r : {&ok, &bad}) {
        for (const char* key : {"ok", "eventName", "action", "path", "directoryPath", "requestId"}) {
            EXPECT_TRUE(r->count(key)) << key;
        }
    }
    // Compares the whole reply, so an extra key would fail. The path is echoed as it was given,
    // outer spaces included.
    EXPECT_EQ(bad, (Reply{{"ok", "false"},
                          {"eventName", "error"},
                          {"action", "delete"},
                          {"path", " x.txt "},
                          {"directoryPath", ""},
                          {"requestId", "req-8"},
                          {"error", "unsupported-action"}}));
    // Action names are case-sensitive.
    EXPECT_EQ(error("Read", "notes.txt"), "unsupported-action");
}

TEST_P(Broker, WriteReadAndJsonActions) {
    // The count is in bytes: é takes two in UTF-8, so five characters give 6. The missing folders
    // dir and sub are created on the way.
    Reply w = run("write", "dir/sub/note.txt", std::string("h\xC3\xA9llo"));
    EXPECT_EQ(w["ok"], "true");
    EXPECT_EQ(w["eventName"], "write");
    EXPECT_EQ(w["bytes"], "6");
    EXPECT_EQ(readFile(base / "dir" / "sub" / "note.txt"), "h\xC3\xA9llo");
    struct stat st {};
    ASSERT_EQ(::stat((base / "dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without a text, write makes an empty file.
    Reply empty = run("write", "empty.txt");
    EXPECT_EQ(empty["bytes"], "0");
    EXPECT_EQ(readFile(base / "empty.txt"), "");

    // The missing text counts as empty, which is not valid JSON. A refused write must not leave a
    // file either.
    EXPECT_EQ(error("writeJson", "v.json"), "invalid-json");
    EXPECT_EQ(error("writeJson", "v.json", std::string("{nope")), "invalid-json");
    EXPECT_FALSE(fs::exists(base / "v.json"));
    // A bare number is a complete JSON value. The event name is "write", as for a plain write.
    Reply wj = run("writeJson", "v.json", std::string("42"));
    EXPECT_EQ(wj["eventName"], "write");
    EXPECT_EQ(wj["bytes"], "2");

    writeFile(base / "obj.json", R"({"a": [1, 2]})");
    // Both text and valueJSON hold the file's own characters, with its spaces, so the value is not
    // encoded anew. That is also why bytes is 13.
    Reply rj = run("readJson", "obj.json");
    EXPECT_EQ(rj["ok"], "true");
    EXPECT_EQ(rj["eventName"], "read");
    EXPECT_EQ(rj["text"], R"({"a": [1, 2]})");
    EXPECT_EQ(rj["valueJSON"], R"({"a": [1, 2]})");
    EXPECT_EQ(rj["bytes"], "13");
    // Only readJson adds valueJSON.
    EXPECT_FALSE(run("read", "obj.json").count("valueJSON"));

    writeFile(base / "broken.json", "{");
    EXPECT_EQ(error("readJson", "broken.json"), "invalid-json");
    // A plain read does not look at the JSON, so the broken file can still be fetched.
    EXPECT_EQ(run("read", "broken.json")["text"], "{");
    // A lone E9 byte is é in Latin-1 but not valid UTF-8, and reading refuses it instead of
    // replacing it.
    writeFile(base / "latin1.txt", "caf\xE9");
    EXPECT_EQ(error("read", "latin1.txt"), "invalid-text");
}

TEST_P(Broker, SizesAtTheLimitAndOnePast) {
    // The limit itself, 1048576 bytes, is still allowed; one more is not.
    const std::string limit(LocalFileBroker::maximumBytes, 'a');
    Reply w = run("write", "big.txt", limit);
    EXPECT_EQ(w["ok"], "true");
    EXPECT_EQ(w["bytes"], "1048576");
    EXPECT_EQ(run("read", "big.txt")["bytes"], "1048576");

    EXPECT_EQ(error("write", "big.txt", limit + "b"), "file-too-large");
    // The refused write must leave the earlier content in place, not a shortened file.
    EXPECT_EQ(fs::file_size(base / "big.txt"), LocalFileBroker::maximumBytes);
    EXPECT_EQ(error("append", "big.txt", std::string("b")), "file-too-large");
    EXPECT_EQ(fs::file_size(base / "big.txt"), LocalFileBroker::maximumBytes);

    writeFile(base / "over.txt", limit + "b");
    EXPECT_EQ(error("read", "over.txt"), "file-too-large");
    // Even adding nothing is refused, since the resulting size is what counts.
    EXPECT_EQ(error("append", "over.txt", std::string("")), "file-too-large");

    // 1048000 + 600 = 1048600 is over the limit and must change nothing; 1048000 + 576 = 1048576
    // fits exactly.
    writeFile(base / "near.txt", std::string(1048000, 'n'));
    EXPECT_EQ(error("append", "near.txt", std::string(600, 'x')), "file-too-large");
    EXPECT_EQ(fs::file_size(base / "near.txt"), 1048000u);
    Reply fits = run("append", "near.txt", std::string(576, 'x'));
    EXPECT_EQ(fits["bytes"], "1048576");
}

TEST_P(Broker, AppendAddsTheTextUnchanged) {
    // Append creates the missing folder and file.
    Reply first = run("append", "log/day.csv", std::string("a,b\n"));
    EXPECT_EQ(first["ok"], "true");
    EXPECT_EQ(first["eventName"], "append");
    EXPECT_EQ(first["bytes"], "4");
    Reply second = run("append", "log/day.csv", std::string("c,\xC3\xA9"));
    // The reply gives the size of the whole file, not of the added part: 4 bytes before, plus 4
    // for "c", the comma and the two-byte é.
    EXPECT_EQ(second["bytes"], "8");
    EXPECT_EQ(run("append", "log/day.csv")["bytes"], "8");
    EXPECT_EQ(readFile(base / "log" / "day.csv"), "a,b\nc,\xC3\xA9");
    writeFile(base / "x.json", "[1]");
    EXPECT_EQ(run("append", "x.json", std::string("oops"))["ok"], "true");  // no JSON check
    EXPECT_EQ(readFile(base / "x.json"), "[1]oops");
}

TEST_P(Broker, Exists) {
    // A missing file is a normal answer here, not an error, even when its folder is missing too.
    EXPECT_EQ(run("exists", "a/b.txt")["exists"], "false");
    writeFile(base / "a" / "b.txt", "");
    Reply r = run("exists", "a/b.txt");
    EXPECT_EQ(r["ok"], "true");
    EXPECT_EQ(r["eventName"], "exists");
    EXPECT_EQ(r["exists"], "true");
    fs::create_directories(base / "dir.txt");
    // A folder counts as existing if its name has a supported extension.
    EXPECT_EQ(run("exists", "dir.txt")["exists"], "true");
    // A path through a regular file answers "false", where read gives "local-file-error".
    EXPECT_EQ(run("exists", "a/b.txt/c.txt")["exists"], "false");
    // The path and type rules apply before the disk is asked, so these are errors and not "false".
    EXPECT_EQ(error("exists", "a/b"), "unsupported-file-type");
    EXPECT_EQ(error("exists", "../x.txt"), "invalid-path");
}

TEST_P(Broker, ListsFoldersFirstThenFilesByCodePoint) {
    // Names are chosen to tell code point order from alphabetical order: capitals come first, so
    // B.txt and Z.JSON precede a.csv. The hidden file and the .png must not appear.
    writeFile(base / "B.txt", "");
    writeFile(base / "a.csv", "");
    writeFile(base / "Z.JSON", "");
    fs::create_directories(base / "sub");
    fs::create_directories(base / "Dir #1");
    writeFile(base / ".notes.txt", "");
    writeFile(base / "x.png", "");
    writeFile(base / "sub" / "inner.txt", "");
    // All four stand for the base folder. Listing accepts a lone slash, which read refuses.
    for (const char* path : {"", "/", "//", "\\"}) {
        Reply r = run("list", path);
        EXPECT_EQ(r["ok"], "true") << path;
        EXPECT_EQ(r["eventName"], "list");
        EXPECT_EQ(r["directoryPath"], "");
        auto entries = json::parse(r["entriesJSON"]);
        ASSERT_TRUE(entries);
        // The extension is lowercased while name and path keep their case, as for Z.JSON.
        EXPECT_EQ(*entries, json::Json::parse(R"([
            {"name":"Dir #1","path":"Dir #1","kind":"directory"},
            {"name":"sub","path":"sub","kind":"directory"},
            {"name":"B.txt","path":"B.txt","kind":"file","extension":".txt"},
            {"name":"Z.JSON","path":"Z.JSON","kind":"file","extension":".json"},
            {"name":"a.csv","path":"a.csv","kind":"file","extension":".csv"}])"))
            << path;
        // The JSON must be compact: no line breaks and no space after a colon.
        EXPECT_EQ(r["entriesJSON"].find("\n"), std::string::npos);
        EXPECT_EQ(r["entriesJSON"].find("\": "), std::string::npos);
    }
    // The trailing slash is dropped from the reply. Entry paths start at the base, not at the
    // listed folder, so they can be passed to another action as they are.
    Reply sub = run("list", "sub/");
    EXPECT_EQ(sub["directoryPath"], "sub");
    EXPECT_EQ(*json::parse(sub["entriesJSON"]),
              json::Json::parse(R"([{"name":"inner.txt","path":"sub/inner.txt","kind":"file","extension":".txt"}])"));
    EXPECT_EQ(error("list", "nothing"), "not-found");
    EXPECT_EQ(error("list", "B.txt"), "local-file-error");
    EXPECT_EQ(error("list", "../"), "invalid-path");
}

TEST_P(Broker, NamesThatAreNotUtf8DoNotBreakAListing) {
    writeFile(base / "good.txt", "");
    // Needs a file system that takes any bytes in a name, as is usual on Linux.
    writeFile(base / "bad\xFF.txt", "");
    fs::create_directories(base / "dir\xC3");
    Reply r = run("list", "");
    ASSERT_EQ(r["ok"], "true");
    auto entries = json::parse(r["entriesJSON"]);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    // Each malformed byte becomes U+FFFD, written EF BF BD. Replies are put into JSON, which must
    // be valid UTF-8.
    EXPECT_EQ((*entries)[0]["name"], "dir\xEF\xBF\xBD");
    EXPECT_EQ((*entries)[1]["name"], "bad\xEF\xBF\xBD.txt");
    EXPECT_EQ((*entries)[2]["name"], "good.txt");
    // Echoed texts are valid UTF-8 too.
    Reply echoed = broker.handle("read", "x\xFF.txt", std::nullopt, "id\xFE");
    EXPECT_EQ(echoed["path"], "x\xEF\xBF\xBD.txt");
    EXPECT_EQ(echoed["requestId"], "id\xEF\xBF\xBD");
}

TEST_P(Broker, SymlinksBelowTheFolderAreRefused) {
    // Two links lead out of the base, one to a file and one to a folder. The other two, up and
    // alias.txt, stay inside it and must be refused all the same: the rule is about links, not
    // about where they lead.
    fs::create_symlink(outside / "secret.txt", base / "link.txt");
    fs::create_directory_symlink(outside, base / "linked");
    fs::create_directories(base / "real");
    fs::create_symlink("../real", base / "real" / "up");
    writeFile(base / "real" / "ok.txt", "ok");
    fs::create_symlink("ok.txt", base / "real" / "alias.txt");
    for (const char* action : {"read", "readJson", "append", "exists"}) {
        // The text matters for append, which would change the target if it followed the link.
        EXPECT_EQ(error(action, "link.txt", std::string("x")), "invalid-path") << action;
        EXPECT_EQ(error(action, "linked/secret.txt", std::string("x")), "invalid-path") << action;
        EXPECT_EQ(error(action, "real/up/ok.txt", std::string("x")), "invalid-path") << action;
        EXPECT_EQ(error(action, "real/alias.txt", std::string("x")), "invalid-path") << action;
    }
    for (const char* action : {"write", "writeJson"}) {
        // A link at the final name is refused as well, not replaced by a new file.
        EXPECT_EQ(error(action, "link.txt", std::string("1")), "invalid-path") << action;
        EXPECT_EQ(error(action, "linked/new.txt", std::string("1")), "invalid-path") << action;
        EXPECT_EQ(error(action, "linked/deeper/new.txt", std::string("1")), "invalid-path") << action;
    }
    EXPECT_EQ(error("list", "linked"), "invalid-path");
    EXPECT_EQ(error("list", "real/up"), "invalid-path");
    // Error codes alone would not show a side effect, so the outside folder is checked too:
    // content unchanged, no new file, and no folder made before the refusal.
    EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "deeper"));
    // Links are not listed: nothing can be done with them.
    auto entries = json::parse(run("list", "")["entriesJSON"]);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, json::Json::parse(R"([{"name":"real","path":"real","kind":"directory"}])"));
}

TEST_P(Broker, OnlyRegularFilesAreReadOrReplaced) {
    // The FIFO has an allowed name, so it passes the path rules and is refused for what it is.
    ASSERT_EQ(::mkfifo((base / "x.txt").c_str(), 0600), 0);
    EXPECT_EQ(error("read", "x.txt"), "local-file-error");  // returns at once: opened non-blocking
    EXPECT_EQ(error("append", "x.txt", std::string("a")), "local-file-error");
    EXPECT_EQ(error("write", "x.txt", std::string("a")), "local-file-error");
    // exists only asks whether something is there, so the FIFO counts.
    EXPECT_EQ(run("exists", "x.txt")["exists"], "true");
    fs::create_directories(base / "folder.txt");
    EXPECT_EQ(error("read", "folder.txt"), "local-file-error");
    EXPECT_EQ(error("write", "folder.txt", std::string("a")), "local-file-error");
    // The FIFO is left out of the listing. The folder is listed without an extension, although its
    // name ends in .txt.
    EXPECT_EQ(run("list", "")["entriesJSON"],
              R"([{"kind":"directory","name":"folder.txt","path":"folder.txt"}])");
    writeFile(base / "file", "");
    // The parent of the new file is itself a regular file, so no folder can be made there.
    EXPECT_EQ(error("write", "file/inner.txt", std::string("a")), "local-file-error");
}

TEST_P(Broker, AFailedWriteLeavesTheOldFile) {
    writeFile(base / "keep.json", "[1]");
    // The text is checked before the file is touched, so the old content survives.
    EXPECT_EQ(error("writeJson", "keep.json", std::string("[")), "invalid-json");
    EXPECT_EQ(readFile(base / "keep.json"), "[1]");
    EXPECT_EQ(run("write", "keep.json", std::string("[2]"))["ok"], "true");
    EXPECT_EQ(readFile(base / "keep.json"), "[2]");
    // No temporary files are left behind.
    size_t count = 0;
    // Counts on disk and not through the broker's listing, which hides dot files and would miss a
    // leftover with such a name.
    for (const auto& e : fs::directory_iterator(base)) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

TEST(BrokerLocation, IsHushwallLocalFilesUnderTheDataHome) {
    // A made-up environment keeps the result independent of the machine running the test. Both the
    // variable and a home folder are set, and the variable wins.
    auto env = ProcessEnvironment::fixed(
        [](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return std::string("/data/home");
            return std::nullopt;
        },
        std::string("/home/u"), 1000);
    EXPECT_EQ(LocalFileBroker::defaultBaseURL(env), fs::path("/data/home/Hushwall/LocalFiles"));
    auto none = ProcessEnvironment::fixed([](const std::string&) { return std::optional<std::string>(); },
                                          std::nullopt, 1000);
    // With neither the variable nor a home folder there is no location, and the result is empty
    // instead of a guessed path.
    EXPECT_EQ(LocalFileBroker::defaultBaseURL(none), std::nullopt);
}

TEST(BrokerLocation, AFolderThatCannotBeMadeFailsTheActions) {
    test::TempDir temp;
    writeFile(temp.path() / "blocker", "");
    // A regular file stands where a parent folder is needed, so creation fails. The constructor
    // does not report this: the broker still names its base, and each action answers with an
    // error.
    LocalFileBroker broker(temp.path() / "blocker" / "LocalFiles");
    EXPECT_EQ(broker.baseURL(), temp.path() / "blocker" / "LocalFiles");
    Reply r = broker.handle("list", "", std::nullopt, "r");
    EXPECT_EQ(r["ok"], "false");
    EXPECT_EQ(r["error"], "local-file-error");
    EXPECT_EQ(broker.handle("write", "a.txt", std::string("x"), "r")["ok"], "false");
}

TEST(BrokerLocation, BaseIsStandardized) {
    test::TempDir temp;
    // The "." and the "b/.." cancel out and the trailing slash from the empty last part is
    // dropped, leaving a/c. That cleaned path is also the folder created.
    LocalFileBroker broker(temp.path() / "a" / "." / "b" / ".." / "c" / "");
    EXPECT_EQ(broker.baseURL(), temp.path() / "a" / "c");
    EXPECT_TRUE(fs::is_directory(temp.path() / "a" / "c"));
}

}  // namespace
}  // namespace hushwall
