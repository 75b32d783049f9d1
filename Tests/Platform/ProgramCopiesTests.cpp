// A program is what it runs, wherever the file lies and whatever it is
// called: the build-id note read from ELF files of every layout (and nothing
// from malformed ones), and real processes of an ordinary account running
// copies, links and bind mounts of entries' programs, listed under those
// entries; and what never names an entry by a copy: interpreters, a
// program of its own, browsers, this program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Platform/Desktop/ElfBuildID.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/ProgramCopies.hpp"
#include "Support/FixtureApps.hpp"
#include "Support/OtherAccountChild.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sleeper mode: this program, copied, runs as a process that waits.
[[maybe_unused]] const bool sleeperMode = [] {
    // Read before main, like any namespace-scope initialiser. The table test below sets this
    // variable for every child it starts, but only copies of this program act on it.
    const char* role = getenv("HUSHWALL_TEST_ROLE");
    if (role && std::string_view(role) == "sleeper") {
        // pause returns after a handled signal, so the loop is what keeps the process waiting.
        for (;;) ::pause();
    }
    return false;
}();

// ---- ELF images made by hand ----

struct Note {
    uint32_t type;
    std::string name;  // without its NUL
    std::string desc;
};

// One program header and the notes its contents are made from. The alignment both pads the notes
// and is recorded in the header, so the two agree.
struct Segment {
    uint32_t type = 4;  // PT_NOTE
    uint64_t align = 4;
    std::vector<Note> notes;
    // Added to the segment's size as recorded (past the end of the file).
    uint64_t extraSize = 0;
};

// Describes a whole file. The last two members damage an otherwise well-formed image, and each
// leaves the rest of the layout untouched.
struct Image {
    bool wide = true;
    bool bigEndian = false;
    std::vector<Segment> segments;
    // Program header count recorded instead of the real one.
    std::optional<uint16_t> headerCount;
    // The file cut to this many bytes.
    std::optional<size_t> cutAt;
};

// Writes the low bytes of v at a position, growing the string with zeros when needed and never
// shrinking it. For 0x1234 in two bytes, big-endian shifts by 8 and then 0, giving 12 34, while
// little-endian gives 34 12.
void put(std::string& out, size_t at, uint64_t v, size_t bytes, bool big) {
    if (out.size() < at + bytes) out.resize(at + bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        const size_t shift = big ? (bytes - 1 - i) * 8 : i * 8;
        out[at + i] = static_cast<char>((v >> shift) & 0xff);
    }
}

// Rounds up to a multiple of a, which must not be zero: alignUp(13, 8) is 20 / 8 * 8 = 16, and a
// value already aligned stays as it is.
size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Lays the notes one after another, each padded to the segment's alignment. For kProperty, 12
// bytes of header and 4 of name put the 12-byte description at 16, ending at 28. The next note
// starts at 28 with alignment 4 but at 32 with alignment 8, so a reader assuming the wrong padding
// misses it.
std::string notesOf(const Segment& s, bool big) {
    std::string out;
    for (const Note& n : s.notes) {
        const size_t at = out.size();
        // The recorded name size counts the terminating NUL, so "GNU" is stored as 4. Neither
        // recorded size includes padding.
        put(out, at, n.name.size() + 1, 4, big);
        put(out, at + 4, n.desc.size(), 4, big);
        put(out, at + 8, n.type, 4, big);
        out += n.name;
        out += '\0';
        out.resize(at + alignUp(12 + n.name.size() + 1, s.align), '\0');
        out += n.desc;
        out.resize(alignUp(out.size(), s.align), '\0');
    }
    return out;
}

// Puts the file header first, the program header table straight after it and the segment contents
// last. Fields not written here stay zero, and there is no section header table, so a reader has
// only the program headers to go by.
std::string elfImage(const Image& image) {
    const bool w = image.wide, big = image.bigEndian;
    // The sizes of the file header and of one program header, for the 64-bit and the 32-bit
    // format. The paired offsets further down follow the same choice.
    const size_t headerSize = w ? 64 : 52, entrySize = w ? 56 : 32;
    std::string out(headerSize, '\0');
    out[0] = 0x7f;
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'F';
    // The class byte is 2 for 64-bit and the data byte below is 2 for big-endian. A reader needs
    // both before it can interpret any wider field.
    out[4] = w ? 2 : 1;
    out[5] = big ? 2 : 1;
    out[6] = 1;
    put(out, 16, 2, 2, big);  // ET_EXEC
    const size_t tableAt = headerSize;
    put(out, w ? 32 : 28, tableAt, w ? 8 : 4, big);
    put(out, w ? 54 : 42, entrySize, 2, big);
    put(out, w ? 56 : 44, image.headerCount.value_or(static_cast<uint16_t>(image.segments.size())), 2, big);
    // The table's size follows the real number of segments even when headerCount records another,
    // so a false count does not move the data.
    size_t dataAt = tableAt + entrySize * image.segments.size();
    std::string data;
    for (size_t i = 0; i < image.segments.size(); ++i) {
        const Segment& s = image.segments[i];
        const std::string contents = notesOf(s, big);
        // Offsets count from the start of the file, while data starts at dataAt. With one 32-bit
        // segment dataAt is 52 + 32 = 84, so the contents go to 88 and data gets 4 bytes of
        // padding first.
        const size_t offset = alignUp(dataAt + data.size(), 8);
        data.resize(offset - dataAt, '\0');
        data += contents;
        const size_t h = tableAt + i * entrySize;
        put(out, h, s.type, 4, big);
        put(out, w ? h + 8 : h + 4, offset, w ? 8 : 4, big);
        // Only the recorded size grows by extraSize. The contents stay as they are, which makes
        // the segment claim bytes the file does not have.
        put(out, w ? h + 32 : h + 16, contents.size() + s.extraSize, w ? 8 : 4, big);
        put(out, w ? h + 48 : h + 28, s.align, w ? 8 : 4, big);
    }
    out.resize(dataAt, '\0');
    out += data;
    // Cutting comes last, so the headers still describe the full file. At 80 bytes a 64-bit image
    // keeps its 64-byte header and only 16 of the 56 bytes of the first program header.
    if (image.cutAt) out.resize(*image.cutAt);
    return out;
}

std::string hexOf(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned, because a negative char would shift to a negative index.
    // 0x89 gives the digits at 8 and 9.
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

// A file that cannot be opened gives the same empty result as one without an id, so callers must
// know that the file exists.
std::optional<std::string> buildIDOfFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto id = elf::buildID(fd);
    ::close(fd);
    return id;
}

// The length is passed explicitly because the id has a zero byte after its first 16, where a plain
// C string would end. Type 3 under the name GNU marks a build-id; the two notes below share the
// name but have other types.
const Note kBuildID{3, "GNU", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x11\x22\x33", 20)};
const Note kAbiTag{1, "GNU", std::string(16, '\x02')};
const Note kProperty{5, "GNU", std::string(12, '\x07')};

}  // namespace

TEST(ElfBuildID, TheNoteIsFoundInEveryLayoutAndNothingMalformedIsTaken) {
    test::TempDir dir;
    const std::string id = hexOf(kBuildID.desc);
    const struct {
        const char* what;
        Image image;
        std::optional<std::string> expected;
    } rows[] = {
        {"64-bit, the id alone", {.segments = {{.notes = {kBuildID}}}}, id},
        {"64-bit, after an 8-aligned property segment and an ABI tag",
         {.segments = {{.align = 8, .notes = {kProperty}}, {.notes = {kAbiTag, kBuildID}}}}, id},
        {"64-bit, 8-aligned, after a note whose padding differs", {.segments = {{.align = 8, .notes = {kProperty, kBuildID}}}}, id},
        {"32-bit big-endian", {.wide = false, .bigEndian = true, .segments = {{.notes = {kAbiTag, kBuildID}}}}, id},
        {"32-bit little-endian", {.wide = false, .segments = {{.notes = {kBuildID}}}}, id},
        {"no note segment", {.segments = {{.type = 1, .notes = {kBuildID}}}}, std::nullopt},
        {"notes of other kinds", {.segments = {{.notes = {kAbiTag, kProperty}}}}, std::nullopt},
        {"an id note of another vendor", {.segments = {{.notes = {{3, "XYZ", kBuildID.desc}}}}}, std::nullopt},
        {"an empty id", {.segments = {{.notes = {{3, "GNU", ""}}}}}, std::nullopt},
        {"an id longer than any", {.segments = {{.notes = {{3, "GNU", std::string(65, 'x')}}}}}, std::nullopt},
        {"cut inside the program headers", {.segments = {{.notes = {kBuildID}}}, .cutAt = 80}, std::nullopt},
        {"a segment running past the file's end", {.segments = {{.notes = {kBuildID}, .extraSize = 4096}}}, std::nullopt},
        {"as many program headers as the escape value", {.segments = {{.notes = {kBuildID}}}, .headerCount = 0xffff},
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path file = dir.path() / "image";
        // Each row overwrites the same file. The unnamed stream closes at the end of the
        // statement, so the whole image is written before it is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << elfImage(row.image);
        EXPECT_EQ(buildIDOfFile(file), row.expected);
        // Where the id lies: its bytes are there.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // For a row that expects no id, a position found here is compared with "(none)" and fails,
        // since hex digits can never match that.
        if (auto at = elf::findBuildID(fd)) {
            std::string bytes(at->size, '\0');
            ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), at->offset), static_cast<ssize_t>(bytes.size()));
            EXPECT_EQ(hexOf(bytes), row.expected.value_or("(none)"));
        }
        ::close(fd);
    }
    // A script, a file that ends right after the magic bytes and an empty file. The magic is split
    // into two literals because E is a hex digit and would otherwise become part of the escape.
    for (const char* text : {"#!/bin/sh\nexec true\n", "\x7f" "ELF", ""}) {
        const fs::path file = dir.path() / "other";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(buildIDOfFile(file), std::nullopt) << text;
    }
}

TEST(ElfBuildID, ARealProgramsIdIsTheOneReadelfShows) {
    for (const char* program : {"/usr/bin/xterm", "/bin/sleep"}) {
        std::string shown;
        if (FILE* pipe = ::popen(("readelf -n " + std::string(program) + " 2>/dev/null").c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe)) {
                std::string_view text(line);
                if (auto at = text.find("Build ID: "); at != std::string_view::npos) {
                    // "Build ID: " is 10 characters long, so the id starts there. What follows it
                    // is the line's end, trimmed below.
                    shown = std::string(text.substr(at + 10));
                    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
                }
            }
            ::pclose(pipe);
        }
        // An empty text also results when readelf could not be run. The test stops there instead
        // of comparing against nothing.
        ASSERT_FALSE(shown.empty()) << "readelf shows no build-id of " << program;
        EXPECT_EQ(buildIDOfFile(program), shown) << program;
    }
}

namespace {

constexpr uid_t kUser = test::OtherAccountChild::kUid;

// Root's programs and entries, and the home of an ordinary account with its
// own copies, links and entries.
class CopiedPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests below can rely on being
        // root and on programs being runnable from this directory.
        if (!test::OtherAccountChild::possible()) GTEST_SKIP() << "needs root to run programs as an ordinary account";
        if (!test::canRunProgramsFrom(dir.path())) GTEST_SKIP() << "programs cannot be run from " << dir.path();
        ::chmod(dir.path().c_str(), 0755);
        // These two stay root's. Only the home and its bin directory are handed to the account
        // below.
        fs::create_directories(system);
        fs::create_directories(apps);
        fs::create_directories(home / "bin");
        ::chown(home.c_str(), kUser, kUser);
        ::chown((home / "bin").c_str(), kUser, kUser);
        ::chmod(home.c_str(), 0755);
    }

    // A program of root's with an entry that runs it.
    fs::path installed(const std::string& id, const std::string& name, const fs::path& from = "/bin/sleep",
                       const std::string& arguments = "600") {
        // The id doubles as the displayed name. The permissions amount to 0755, so the ordinary
        // account can run root's program but not change it.
        return test::installFixtureApp({.id = id,
                                        .name = id,
                                        .program = from,
                                        .path = system / name,
                                        .arguments = arguments,
                                        .permissions = fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec},
                                       apps);
    }
    // Writes only the entry, with the command line exactly as given. The program it names is the
    // caller's to provide.
    void entry(const std::string& id, const std::string& exec) {
        std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec
                                                << "\n";
    }
    // A file of the account's own in its home.
    fs::path owned(const fs::path& from, const std::string& name) {
        const fs::path to = home / "bin" / name;
        // The copy has the same bytes and so the same build-id or absence of one. It is made by
        // root, which is why the owner is changed afterwards.
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        ::chown(to.c_str(), kUser, kUser);
        ::chmod(to.c_str(), 0755);
        return to;
    }

    // The paths below are built from dir, so it must be declared before them.
    test::TempDir dir;
    fs::path system = dir.path() / "system";
    fs::path apps = dir.path() / "applications";
    fs::path home = dir.path() / "home";
};

}  // namespace

TEST_F(CopiedPrograms, ACopyOfAnEntrysProgramIsThatEntrysWhereverItLiesAndWhateverItIsCalled) {
    const fs::path game = installed("org.example.Game", "hw-game");
    // The same program without a build-id: known by its contents.
    const fs::path plain = system / "hw-plain";
    ASSERT_EQ(std::system(("objcopy --remove-section .note.gnu.build-id /bin/sleep " + plain.string()).c_str()), 0);
    ::chmod(plain.c_str(), 0755);
    entry("org.example.Plain", plain.string() + " 600");
    // Makes sure the id is really gone. Otherwise a match of the copy further down could come from
    // the build-id and would say nothing about contents.
    ASSERT_EQ(buildIDOfFile(plain), std::nullopt);
    const fs::path browser = installed("firefox-esr", "hw-browser");
    // Entries whose program is an interpreter: one runs a script through it,
    // one is a script of it.
    const fs::path python = fs::canonical("/usr/bin/python3");
    std::ofstream(system / "tool.py") << "import time\ntime.sleep(600)\n";
    entry("org.example.PyTool", python.string() + " " + (system / "tool.py").string());
    std::ofstream(system / "script.py") << "#!" << python.string() << "\nimport time\ntime.sleep(600)\n";
    ::chmod((system / "script.py").c_str(), 0755);
    entry("org.example.PyScript", (system / "script.py").string());
    // This program's own file under an entry.
    const fs::path ours = system / "hw-ours";
    fs::copy_file(test::currentExecutable(), ours);
    ::chmod(ours.c_str(), 0755);
    entry("org.example.Ours", ours.string());

    // What the account made of them.
    const fs::path copy = owned(game, "notagame");
    // Giving this copy an entry affects every row that runs the game's program: they all expect
    // MyGame as an additional identifier.
    const fs::path mine = owned(game, "mygame");
    entry("org.example.MyGame", mine.string() + " 600");
    const fs::path ownBuild = owned(game, "rebuilt");
    ASSERT_TRUE(test::giveOwnBuildID(ownBuild));
    const fs::path plainCopy = owned(plain, "plain-copy");
    // The same size without a build-id, other contents: a byte of a section
    // header's name (nothing the loader reads) changed.
    const fs::path plainOther = owned(plain, "plain-other");
    {
        std::fstream f(plainOther, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 0x28 of a 64-bit ELF header holds the position of the section header table. Each
        // section header is 64 bytes, so adding 64 skips the first and lands on the name field of
        // the second. One byte is overwritten in place and the size stays equal, so only the
        // contents can tell the two files apart.
        f.seekg(0x28);
        uint64_t sectionHeaders = 0;
        f.read(reinterpret_cast<char*>(&sectionHeaders), 8);
        f.seekp(static_cast<std::streamoff>(sectionHeaders + 64));
        f.put('\x5a');
    }
    const fs::path browserCopy = owned(browser, "notabrowser");
    const fs::path pythonCopy = owned(python, "mypython");
    std::ofstream(home / "other.py") << "import time\ntime.sleep(600)\n";
    const fs::path oursCopy = owned(test::currentExecutable(), "ours-again");
    // The same file under another name: a hard link, a bind mount.
    const fs::path linked = home / "linked";
    ASSERT_EQ(::link(game.c_str(), linked.c_str()), 0) << strerror(errno);
    const fs::path mounted = home / "bin" / "mounted";
    // A bind mount of a file needs an existing file as its target, and writing one byte creates
    // it.
    std::ofstream(mounted).put('\0');
    const bool canMount = ::mount(game.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // The mount has to be gone before the fixture removes the temporary directory, and this local
    // is destroyed before the fixture's members. MNT_DETACH also works while the file is still in
    // use.
    struct Unmount {
        fs::path path;
        bool mounted;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mounted, canMount};

    LinuxWorkspaceOptions options;
    // The test runs as root but the children run as this account, so the workspace must be told
    // whose processes to list.
    options.sessionUser = kUser;
    options.applicationDirectories = {apps};
    options.useWindows = false;
    LinuxWorkspace ws(options);
    const std::string other = (home / "other.py").string();
    // An empty listedAs means that no entry at all may claim the process, not merely that a
    // particular one does not.
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::optional<std::string> listedAs;
        std::vector<std::string> also;
        bool needsMount = false;
    } rows[] = {
        // The account's copy with an entry is the same program: its entry
        // is the original's too.
        {"the entry's own program", {game.string(), "600"}, "org.example.Game", {"org.example.MyGame"}},
        {"a copy under another name and folder", {copy.string(), "600"}, "org.example.Game", {"org.example.MyGame"}},
        {"a hard link", {linked.string(), "600"}, "org.example.Game", {"org.example.MyGame"}},
        {"a bind mount", {mounted.string(), "600"}, "org.example.Game", {"org.example.MyGame"}, true},
        {"a copy with an entry of its own", {mine.string(), "600"}, "org.example.Game", {"org.example.MyGame"}},
        {"a program rebuilt (another build-id)", {ownBuild.string(), "600"}, std::nullopt, {}},
        {"a copy of a program without a build-id", {plainCopy.string(), "600"}, "org.example.Plain", {}},
        {"other contents of the same size without a build-id", {plainOther.string(), "600"}, std::nullopt, {}},
        {"a copy of a browser's program", {browserCopy.string(), "600"}, std::nullopt, {}},
        {"the interpreter running another script", {python.string(), other}, std::nullopt, {}},
        {"a copy of the interpreter running another script", {pythonCopy.string(), other}, std::nullopt, {}},
        {"a copy of this program", {oursCopy.string()}, std::nullopt, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsMount && !canMount) {
            ADD_FAILURE() << "no bind mount here: " << strerror(errno);
            continue;
        }
        test::SpawnedProcess child(row.argv, {.environment = {{"HUSHWALL_TEST_ROLE", "sleeper"}, {"HOME", home.string()}},
                                              .uid = kUser,
                                              .gid = kUser});
        // Listed once it runs the program (after the exec).
        const fs::path exe = "/proc/" + std::to_string(child.pid()) + "/exe";
        const std::string program = fs::canonical(row.argv[0]).string();
        // Before its exec the child still shows another program. Waiting for the exe link keeps a
        // row that expects no listing from passing on a process that does not run its program yet.
        ASSERT_TRUE(test::eventually([&] {
            // The error code turns an unreadable link into an empty path and another round, where
            // the throwing overload would end the test.
            std::error_code ec;
            return fs::read_symlink(exe, ec).string() == program;
        }, 10s));
        std::optional<RunningApplication> app;
        // The result is ignored because the checks below judge app and give the clearer message.
        // The poll ends as soon as being listed or not agrees with the row. The listing is not
        // narrowed to an id, so a claim by any entry is seen.
        test::eventually([&] {
            for (auto& a : ws.runningApplications()) {
                for (const auto& h : a.processes) {
                    if (h.pid == child.pid()) app = a;
                }
            }
            return app.has_value() == row.listedAs.has_value();
        }, 2s);
        if (!row.listedAs) {
            // The message is evaluated only when the expectation fails, so app is never
            // dereferenced while empty.
            EXPECT_FALSE(app.has_value()) << "listed as " << app->bundleIdentifier.value_or("?");
            continue;
        }
        if (!app) {
            ADD_FAILURE() << "not listed";
            continue;
        }
        EXPECT_EQ(app->bundleIdentifier, row.listedAs);
        EXPECT_EQ(app->alsoIdentifiers, row.also);
        EXPECT_FALSE(app->isBrowser);
        bool found = false;
        // Asking by identifier has to lead to the same process as the full listing did.
        for (const auto& named : ws.runningApplications(*row.listedAs)) {
            for (const auto& h : named.processes) found = found || h.pid == child.pid();
        }
        EXPECT_TRUE(found) << "a group with " << *row.listedAs << " does not find it";
    }
}

TEST_F(CopiedPrograms, EachExecutableIsReadOnceAndAKnownOneCostsNothing) {
    installed("org.example.Game", "hw-game");
    const fs::path copy = owned(system / "hw-game", "notagame");
    // The index is loaded after the entry has been written, so it includes the game.
    auto index = DesktopEntryIndex::load(std::vector<fs::path>{apps});
    ProgramCopies copies("/proc");
    std::vector<std::unique_ptr<test::SpawnedProcess>> children;
    for (int i = 0; i < 5; ++i) {
        children.push_back(std::make_unique<test::SpawnedProcess>(
            std::vector<std::string>{copy.string(), "600"}, test::SpawnedProcess::Options{.uid = kUser, .gid = kUser}));
    }
    ProcessTable table("/proc", kUser, true, {}, false);
    auto listed = [&] {
        std::vector<ProcessTable::Process> out;
        for (auto& p : table.scan()) {
            for (const auto& c : children) {
                // Comparing the path as well as the pid leaves out a child that has not reached
                // its exec, which would otherwise be looked at under another program.
                if (p.pid == c->pid() && p.executablePath == copy.string()) out.push_back(p);
            }
        }
        return out;
    };
    std::vector<ProcessTable::Process> processes;
    ASSERT_TRUE(test::eventually([&] { return (processes = listed()).size() == children.size(); }, 10s));
    for (const auto& p : processes) {
        // The answer is the path of the entry's program, not that of the copy the process runs.
        EXPECT_EQ(copies.programsOf(index, p), std::vector<std::string>{(system / "hw-game").string()});
    }
    // The entry's program and the copy, each once, however many run it;
    // each process once, however often it is asked about.
    EXPECT_EQ(copies.filesRead(), 2u);
    EXPECT_EQ(copies.processesLookedAt(), children.size());
    // Three rounds over five processes make fifteen more questions. The counters must still stand
    // at two files and five processes, so the answers have to come from what is already known.
    for (int round = 0; round < 3; ++round) {
        for (const auto& p : processes) copies.programsOf(index, p);
    }
    EXPECT_EQ(copies.filesRead(), 2u);
    EXPECT_EQ(copies.processesLookedAt(), children.size());
}
