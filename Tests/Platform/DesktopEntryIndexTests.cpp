/*
 * Writes desktop entries and small programs into a temporary tree, loads an index from it and
 * checks what the index lists, hides and finds. Loading takes the directories in order of priority
 * and also resolves program names through PATH, so some tests change PATH just around the load and
 * do their lookups afterwards. Other tests check the fingerprint that tells whether the
 * directories have changed, and the parsing that finds which program a shell script or an env line
 * hands over to. The last test joins both halves and also needs xterm installed on the system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/WrapperPrograms.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The extra text lands after Exec, still inside the same group, so it must be made of whole lines
// that end in a newline.
std::string entry(const std::string& name, const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

struct Fixture {
    // Must stay the first member, because the paths below are initialised from it.
    test::TempDir dir;
    fs::path home = dir.path() / "home" / "applications";
    fs::path shared = dir.path() / "share" / "applications";
    fs::path bin = dir.path() / "bin";

    Fixture() {
        fs::create_directories(bin);
        // The programs must exist and be executable for names in Exec lines to resolve to them.
        // Their content has no exec line, so they are not taken for wrappers.
        for (const char* program : {"alpha", "beta", "shared-tool"}) {
            write(bin / program, "#!/bin/true\n");
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        // Gives alpha a second name, so tests can tell the name an entry uses from the file it
        // finally reaches.
        fs::create_symlink(bin / "alpha", bin / "alpha-link");
    }
    // The home directory comes first and so wins when both hold the same id. Either may be
    // missing: several tests never create home.
    std::shared_ptr<const DesktopEntryIndex> load() const { return DesktopEntryIndex::load({home, shared}); }
};

}  // namespace

TEST(DesktopEntryIndex, IdsPriorityAndMasking) {
    Fixture f;
    write(f.home / "org.example.Alpha.desktop", entry("Alpha Home", (f.bin / "alpha").string()));
    write(f.shared / "org.example.Alpha.desktop", entry("Alpha Shared", (f.bin / "alpha").string()));
    // Hidden=true removes the entry and also takes its id, so the shared file of the same name
    // does not come back in its place.
    write(f.home / "org.example.Masked.desktop", entry("Masked", "/bin/true", "Hidden=true\n"));
    write(f.shared / "org.example.Masked.desktop", entry("Masked Shared", "/bin/true"));
    // The id joins the subdirectory and the file name with a dash: kde/tool.desktop becomes
    // kde-tool.
    write(f.shared / "kde" / "tool.desktop", entry("Kde Tool", "/bin/true"));
    write(f.shared / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.com\n");
    // TryExec names a program that cannot be found, which drops the entry although its Exec line
    // would work.
    write(f.shared / "missing.desktop", entry("Missing", "/bin/true", "TryExec=hushwall-no-such-program\n"));
    write(f.shared / "notes.txt", entry("Not an entry", "/bin/true"));
    write(f.shared / "broken.desktop", "this is not a key file");

    auto index = f.load();
    std::vector<std::string> ids;
    for (const auto& e : index->entries()) ids.push_back(e.id);
    // The entries do not follow the order of the directories: kde-tool comes from the second one,
    // yet stands before the entry from home.
    EXPECT_EQ(ids, (std::vector<std::string>{"kde-tool", "org.example.Alpha"}));
    const DesktopEntry* alpha = index->entryWithID("org.example.Alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->name, "Alpha Home");
    EXPECT_EQ(alpha->desktopFilePath, (f.home / "org.example.Alpha.desktop").string());
    // Compares pointers: both lookups must lead to the same entry, which belongs to the index, so
    // index has to outlive alpha.
    EXPECT_EQ(index->entryWithDesktopFilePath((f.home / "org.example.Alpha.desktop").string()), alpha);
    // The shared file lost to the one in home, so its path finds nothing either.
    EXPECT_FALSE(index->entryWithDesktopFilePath((f.shared / "org.example.Alpha.desktop").string()));
    EXPECT_FALSE(index->entryWithID("org.example.alpha"));
    EXPECT_EQ(index->uniqueEntryWithIDIgnoringCase("ORG.EXAMPLE.ALPHA"), alpha);
}

TEST(DesktopEntryIndex, FieldsAndLookups) {
    Fixture f;
    write(f.shared / "a.desktop", entry("A", "alpha-link --flag %U",
                                        "StartupWMClass=AlphaWindow\nIcon=alpha-icon\nNoDisplay=true\n"));
    write(f.shared / "b.desktop", entry("B", (f.bin / "beta").string(), "Icon=/icons/b.png\n"));
    write(f.shared / "s1.desktop", entry("S1", (f.bin / "shared-tool").string()));
    write(f.shared / "s2.desktop", entry("S2", (f.bin / "shared-tool").string() + " --other"));
    write(f.shared / "env.desktop", entry("Env", "env FOO=1 " + (f.bin / "beta").string()));
    write(f.shared / "py.desktop", entry("Py", "python3 /opt/app.py"));

    const char* oldPath = getenv("PATH");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string savedPath = oldPath ? oldPath : "";
    // Lets bare names such as alpha-link be found in the fixture's bin, while env and python3 are
    // still looked up in the system directories.
    setenv("PATH", (f.bin.string() + ":/usr/bin:/bin").c_str(), 1);
    auto index = f.load();
    // Can be put back before the checks, since the index resolved its programs while loading.
    setenv("PATH", savedPath.c_str(), 1);

    const DesktopEntry* a = index->entryWithID("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->executable, "alpha-link");
    // The executable keeps the name as written, while the path follows the link: alpha-link leads
    // to bin/alpha.
    EXPECT_EQ(a->executablePath, fs::canonical(f.bin / "alpha").string());
    EXPECT_EQ(a->startupWMClass, "AlphaWindow");
    EXPECT_EQ(a->iconName, "alpha-icon");
    // Unlike Hidden, NoDisplay keeps the entry in the index and only marks it as not to be shown.
    EXPECT_FALSE(a->shouldShow);
    EXPECT_FALSE(a->executableIsLauncher);
    EXPECT_EQ(index->entryWithID("b")->iconName, "/icons/b.png");
    EXPECT_TRUE(index->entryWithID("b")->shouldShow);

    EXPECT_EQ(index->entriesWithStartupWMClass("AlphaWindow").size(), 1u);
    EXPECT_TRUE(index->entriesWithStartupWMClass("alphawindow").empty());
    EXPECT_EQ(index->uniqueEntryForExecutablePath(fs::canonical(f.bin / "alpha").string()), a);
    // The env entry also runs beta, but its own program is env, so b remains the one match.
    EXPECT_EQ(index->uniqueEntryForExecutablePath(fs::canonical(f.bin / "beta").string()), index->entryWithID("b"));
    // Two entries share the program: it names neither.
    EXPECT_EQ(index->entriesWithExecutablePath(fs::canonical(f.bin / "shared-tool").string()).size(), 2u);
    EXPECT_FALSE(index->uniqueEntryForExecutablePath(fs::canonical(f.bin / "shared-tool").string()));
    // Launchers and interpreters say nothing about the application.
    EXPECT_TRUE(index->entryWithID("env")->executableIsLauncher);
    EXPECT_TRUE(index->entryWithID("py")->executableIsLauncher);
    // The path of env is optional. Where it is known, it must name no entry, even though just one
    // entry here uses it.
    if (auto env = index->entryWithID("env")->executablePath) {
        EXPECT_FALSE(index->uniqueEntryForExecutablePath(*env));
    }
}

TEST(DesktopEntryIndex, UnreadableFilesAreSkippedWithoutBlocking) {
    Fixture f;
    write(f.shared / "good.desktop", entry("Good", "/bin/true"));
    ASSERT_EQ(::mkfifo((f.shared / "fifo.desktop").c_str(), 0644), 0);
    // Looking at the directory item alone shows a link, not a FIFO, so the type of its target has
    // to be checked as well.
    fs::create_symlink(f.shared / "fifo.desktop", f.shared / "fifolink.desktop");
    // A well-formed entry apart from its comment of 2 MiB, so it is the size that keeps it out.
    write(f.shared / "huge.desktop", entry("Huge", "/bin/true", "Comment=" + std::string(2 * 1024 * 1024, 'x') + "\n"));
    fs::create_directories(f.shared / "dir.desktop");
    fs::create_symlink(f.shared / "nowhere", f.shared / "dangling.desktop");
    auto index = f.load();  // a blocking open of the FIFO would hang here
    // Must hold before the next line reads the first element.
    ASSERT_EQ(index->entries().size(), 1u);
    EXPECT_EQ(index->entries()[0].id, "good");
}

TEST(DesktopEntryIndex, DirectoriesAndFingerprint) {
    auto env = ProcessEnvironment::fixed(
        [](const std::string& k) -> std::optional<std::string> {
            if (k == "XDG_DATA_HOME") return "/h";
            // The relative path, the empty item and the second /a are dropped, which leaves /a and
            // /b behind the home directory /h.
            if (k == "XDG_DATA_DIRS") return "/a:relative::/b:/a";
            return std::nullopt;
        },
        "/home/u", 1000);
    EXPECT_EQ(DesktopEntryIndex::applicationDirectories(env),
              (std::vector<fs::path>{"/h/applications", "/a/applications", "/b/applications"}));
    // With no variables set, the home directory given here leads to .local/share, followed by the
    // two standard system directories.
    auto defaults = ProcessEnvironment::fixed([](const std::string&) { return std::optional<std::string>(); },
                                              "/home/u", 1000);
    EXPECT_EQ(DesktopEntryIndex::applicationDirectories(defaults),
              (std::vector<fs::path>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                     "/usr/share/applications"}));

    Fixture f;
    fs::create_directories(f.shared);
    auto index = f.load();
    // The home directory does not exist yet, so a missing directory must give the same value each
    // time too.
    EXPECT_EQ(index->fingerprint(), DesktopEntryIndex::fingerprint({f.home, f.shared}));
    write(f.home / "new.desktop", entry("New", "/bin/true"));
    EXPECT_NE(index->fingerprint(), DesktopEntryIndex::fingerprint({f.home, f.shared}));

    // Changes below the top directories, whose own times stay as they were.
    const fs::path deep = f.shared / "wine" / "Programs";
    write(deep / "game.desktop", entry("Game", "/bin/true"));
    write(f.shared / "kde" / "tool.desktop", entry("Tool", "/bin/true"));
    // The changes run in this order and build on each other, each starting from the tree the one
    // before it left.
    std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"an entry added in a subdirectory", [&] { write(deep / "other.desktop", entry("Other", "/bin/true")); }},
        {"an entry edited in place", [&] { std::ofstream(deep / "game.desktop", std::ios::app) << "Comment=x\n"; }},
        {"an entry removed", [&] { fs::remove(f.shared / "kde" / "tool.desktop"); }},
        {"a subdirectory added", [&] { write(f.shared / "new" / "dir" / "a.desktop", entry("A", "/bin/true")); }},
    };
    for (const auto& [what, change] : changes) {
        const fs::file_time_type top = fs::last_write_time(f.shared);
        const uint64_t before = DesktopEntryIndex::fingerprint({f.home, f.shared});
        change();
        // Puts the time of the top directory back, so the difference has to be noticed further
        // down. A new subdirectory rightly changes that time, so there it is left alone.
        if (what != "a subdirectory added") fs::last_write_time(f.shared, top);
        EXPECT_NE(DesktopEntryIndex::fingerprint({f.home, f.shared}), before) << what;
    }
}

TEST(WrapperPrograms, WhatScriptsAndEnvLinesHandOverTo) {
    const struct {
        const char* what;
        const char* script;
        // The names as the script gives them, in order of appearance and not yet looked up in
        // PATH; empty when the script does not plainly name a program.
        std::vector<std::string> programs;
    } scripts[] = {
        {"a plain exec", "#!/bin/sh\nexec /opt/tool/bin/tool --flag \"$@\"\n", {"/opt/tool/bin/tool"}},
        {"exec's own options", "#!/bin/sh\nexec -a name -- tool \"$@\"\n", {"tool"}},
        {"exec env", "#!/bin/sh\nexec env -u DISPLAY LANG=C.UTF-8 tool -x\n", {"tool"}},
        {"a default of the script", "#!/bin/sh\n: \"${PROGRAM=tool}\"\nexec \"$PROGRAM\" -class Tool \"$@\"\n",
         {"tool"}},
        {"a value and a default", "P=/usr/lib/tool/tool\nexec ${P:-other} \"$@\"\n", {"/usr/lib/tool/tool", "other"}},
        {"each branch", "if [ -x /opt/a ]; then exec /opt/a; else exec /opt/b \"$@\"; fi\n", {"/opt/a", "/opt/b"}},
        {"after && and a continued line", "test -n x && exec \\\n  /opt/c\n", {"/opt/c"}},
        {"comments and quoted text", "# exec /opt/not\necho 'exec /opt/not'\nexec /opt/yes # exec /opt/no\n",
         {"/opt/yes"}},
        {"a computed program", "exec \"$(dirname \"$0\")/real\" \"$@\"\nexec $UNSET\nexec `which x`\n", {}},
        {"only redirections", "exec >/dev/null 2>&1\n", {}},
        {"no exec", "#!/bin/sh\n/opt/tool \"$@\"\n", {}},
    };
    // Variables are followed where the script itself sets them: ": ${PROGRAM=tool}" followed by
    // exec "$PROGRAM" gives tool. For ${P:-other} both the value of P and the default are
    // reported. Names that depend on running a command or on an unset variable give nothing.
    for (const auto& row : scripts) EXPECT_EQ(wrapper::scriptExecPrograms(row.script), row.programs) << row.what;

    const struct {
        std::vector<std::string> argv;
        std::optional<std::string> program;
    } envLines[] = {
        {{"env", "tool"}, "tool"},
        {{"env", "A=1", "B=2", "/opt/tool", "--x=1"}, "/opt/tool"},
        {{"env", "-i", "-u", "X", "--unset=Y", "-C", "/tmp", "--", "A=1", "tool"}, "tool"},
        {{"env", "-S", "tool -x"}, std::nullopt},
        {{"env", "--unknown", "tool"}, std::nullopt},
        {{"env", "A=1"}, std::nullopt},
    };
    // In the longest row, -u and -C each take the next word, --unset=Y carries its own value, and
    // A=1 after -- is still an assignment, so the program is tool. With -S or an unknown option no
    // program is reported.
    for (const auto& row : envLines) EXPECT_EQ(wrapper::envProgram(row.argv), row.program) << row.argv.back();

    using namespace std::string_literals;
    const struct {
        // Arguments separated by NUL bytes, as Linux gives them in /proc. The s suffix keeps the
        // bytes after the first NUL, which a plain C string would lose.
        std::string cmdline;
        bool carries;
    } lines[] = {
        {"xterm\0-class\0UXTerm\0-title\0uxterm\0"s, true},
        {"tool\0--class=UXTerm\0"s, true},
        {"tool\0--app-id\0UXTerm"s, true},
        {"UXTerm\0"s, false},                   // the program's own name
        {"tool\0UXTerm\0"s, false},            // an argument, not an option's value
        {"tool\0-class\0UXTermX\0"s, false},
        {"tool\0-title\0x\0"s, false},
    };
    // The name must be the whole value of a class or app-id option, whether in the next argument
    // or after an equals sign. The third row shows that the last argument needs no closing NUL.
    for (const auto& row : lines) EXPECT_EQ(wrapper::commandLineCarries(row.cmdline, "UXTerm"), row.carries);
    EXPECT_FALSE(wrapper::commandLineCarries("tool\0-class\0\0"s, ""));
}

TEST(DesktopEntryIndex, AnEntrysWrapperLeadsToTheProgramsItRuns) {
    Fixture f;
    const fs::path wrapper = f.bin / "alpha-wrapper";
    // Takes two steps to follow: ALPHA defaults to alpha-link, which is found through PATH and is
    // itself a link to bin/alpha.
    write(wrapper, "#!/bin/sh\n: \"${ALPHA=alpha-link}\"\nexec \"$ALPHA\" -class Wrapped \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    write(f.shared / "wrapped.desktop", entry("Wrapped", "alpha-wrapper %U", "StartupWMClass=Wrapped\n"));
    write(f.shared / "env.desktop", entry("Env", "env LANG=C.UTF-8 beta --flag"));
    write(f.shared / "plain.desktop", entry("Plain", (f.bin / "beta").string()));
    const fs::path computing = f.bin / "computing";
    // The program's path is worked out only when the script runs, so nothing may be reported for
    // it, although alpha does exist there.
    write(computing, "#!/bin/sh\nexec \"$(dirname \"$0\")/alpha\"\n");
    fs::permissions(computing, fs::perms::owner_all);
    write(f.shared / "computing.desktop", entry("Computing", computing.string()));

    const char* oldPath = getenv("PATH");
    std::string savedPath = oldPath ? oldPath : "";
    // Needed during the load for the bare names alpha-wrapper and beta, and for alpha-link inside
    // the script.
    setenv("PATH", (f.bin.string() + ":/usr/bin:/bin").c_str(), 1);
    auto index = f.load();
    setenv("PATH", savedPath.c_str(), 1);

    const std::string alpha = fs::canonical(f.bin / "alpha").string();
    const std::string beta = fs::canonical(f.bin / "beta").string();
    // The wrapped path is the real file, with the link resolved, so it can be compared with other
    // canonical paths.
    EXPECT_EQ(index->entryWithID("wrapped")->wrappedExecutablePaths, std::vector<std::string>{alpha});
    EXPECT_EQ(index->entryWithID("env")->wrappedExecutablePaths, std::vector<std::string>{beta});
    // Its Exec line starts beta directly, so there is no second program to report.
    EXPECT_TRUE(index->entryWithID("plain")->wrappedExecutablePaths.empty());
    EXPECT_TRUE(index->entryWithID("computing")->wrappedExecutablePaths.empty());

    // Debian's own: uxterm is a script that execs xterm.
    if (!fs::exists("/usr/share/applications/debian-uxterm.desktop")) {
        // A missing xterm counts as a failure, not a skip, and the return leaves out the checks
        // that need it.
        ADD_FAILURE() << "xterm is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    auto system = DesktopEntryIndex::load(std::vector<fs::path>{"/usr/share/applications"});
    const DesktopEntry* uxterm = system->entryWithID("debian-uxterm");
    ASSERT_TRUE(uxterm);
    EXPECT_TRUE(uxterm->executableIsScript);
    EXPECT_EQ(uxterm->wrappedExecutablePaths, std::vector<std::string>{fs::canonical("/usr/bin/xterm").string()});
    // Both entries lead to xterm, but uxterm does so only through its script. Wrapped programs do
    // not count in this lookup, so debian-xterm stays the unique match.
    EXPECT_EQ(system->uniqueEntryForExecutablePath(fs::canonical("/usr/bin/xterm").string()),
              system->entryWithID("debian-xterm"));
}
