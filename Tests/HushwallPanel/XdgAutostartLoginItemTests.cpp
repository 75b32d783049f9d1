// The login item as an XDG autostart entry: what counts as registered, the
// atomic write, the Exec line read back by GLib and launched through GIO
// with awkward program paths, and the errors.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HushwallAppFeature/App/ApplicationIdentity.hpp"
#include "HushwallAppFeature/App/XdgAutostartLoginItem.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first. The stream is a temporary that closes at the end of its
// statement, so the text is written before the mode is set and no writer is still open when a
// script made here is launched; Linux refuses to run a file that is open for writing. chmod sets
// the mode exactly, whatever the umask.
void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, just like an empty one, so a caller that must tell them
// apart checks existence itself.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Exec value as GLib reads it from the entry, split into words the way
// GIO splits a command line.
std::vector<std::string> execWords(const std::string& entry) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    EXPECT_TRUE(g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function; the
    // early return below handles the missing value, and the caller then compares against an empty
    // word list.
    EXPECT_NE(exec, nullptr);
    std::vector<std::string> words;
    if (!exec) return words;
    // GIO expands field codes before splitting: "%%" is one '%'.
    std::string expanded;
    // Skips the first '%' of a pair and appends the second, so "/100%%/%%f" becomes "/100%/%f". A
    // single '%' is copied as it is, and one right before the terminator is not taken for a pair,
    // so the pointer can't run past the end.
    for (const char* p = exec; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
    }
    g_free(exec);
    int argc = 0;
    char** argv = nullptr;
    // Undoes the shell-style quoting. On failure argc stays 0 and argv null, so the loop adds
    // nothing and g_strfreev accepts the null.
    EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    g_strfreev(argv);
    return words;
}

// The first path is the plain control; the others bring in spaces, shell expansion, backslashes,
// field codes, quotes, globs, control characters and non-ASCII text. All are absolute, so a test
// that creates the program has to rebase it under its temporary folder.
const std::vector<std::string> awkwardPrograms = {
    "/opt/Hushwall/bin/HushwallPanel",
    "/opt/Hush wall/bin/Hushwall Panel",
    "/opt/$HOME/`id`/a;b&c|d",
    "/opt/back\\slash/\\\\double",
    "/opt/100%/%f %u %%",
    "/opt/\"quoted\" and 'single'/p",
    "/opt/~user/*?#()<>/p",
    "/opt/tab\there/line\nbreak",
    "/opt/Ünïcödé/プログラム",
};

}  // namespace

TEST(LoginItemExecLine, EveryArgumentComesBackWholeFromTheEntry) {
    for (const auto& program : awkwardPrograms) {
        SCOPED_TRACE(program);
        const std::vector<std::string> command = {program, "--flag with space", "$x"};
        EXPECT_EQ(execWords(XdgAutostartLoginItem::entryText(command)), command);
    }
}

TEST(LoginItemExecLine, PlainArgumentsStayUnquoted) {
    EXPECT_EQ(XdgAutostartLoginItem::execArgument("/usr/bin/HushwallPanel"), "/usr/bin/HushwallPanel");
    EXPECT_EQ(XdgAutostartLoginItem::execArgument("/a b"), "\"/a b\"");
    // One backslash becomes four because two readers each halve them: the key-file escape turns
    // four into two, and shell unquoting turns two into one.
    EXPECT_EQ(XdgAutostartLoginItem::execArgument("/a\\b"), "\"/a\\\\\\\\b\"");
    // Inside double quotes the '$' needs one backslash for the shell step, and that backslash is
    // doubled for the key-file step.
    EXPECT_EQ(XdgAutostartLoginItem::execArgument("/a$b"), "\"/a\\\\$b\"");
    // Without the quotes an empty argument would vanish when the line is split.
    EXPECT_EQ(XdgAutostartLoginItem::execArgument(""), "\"\"");
}

// GIO itself starts the entry's program: a shell script at an awkward path
// that records the path it was started as. (GIO looks for the program before
// it undoes "%%", so a program path with '%' is left to the test above.)
TEST(LoginItemExecLine, GioLaunchesTheProgramAtItsExactPath) {
    test::TempDir dir;
    for (size_t i = 0; i < awkwardPrograms.size(); ++i) {
        if (awkwardPrograms[i].find('%') != std::string::npos) continue;
        // relative_path() drops the leading slash, since joining an absolute path with operator/
        // would discard the temporary folder. The first program lands at
        // p0/opt/Hushwall/bin/HushwallPanel below it.
        const fs::path program = dir.path() / ("p" + std::to_string(i)) / fs::path(awkwardPrograms[i]).relative_path();
        SCOPED_TRACE(program.string());
        const fs::path record = dir.path() / ("record" + std::to_string(i));
        // $0 is quoted so that the shell neither splits nor expands the path, and printf '%s' adds
        // no newline, so the record can equal the path exactly.
        writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + record.string() + "'\n", 0755);
        const fs::path entry = dir.path() / ("entry" + std::to_string(i) + ".desktop");
        writeFile(entry, XdgAutostartLoginItem::entryText({program.string()}));

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr);
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(info);
        // The launch doesn't wait for the script, and the redirection creates the record before
        // printf fills it, so the wait is for content and not just for the file.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(record) && !readFile(record).empty(); }));
        EXPECT_EQ(readFile(record), program.string());
    }
}

// TryExec names the program itself, read back whole by GLib; once the
// program is gone GIO (and with it the session's autostart) skips the entry
// instead of starting a missing program.
TEST(LoginItemEntry, TryExecNamesTheProgramSoARemovedOneLeavesNoBrokenEntry) {
    test::TempDir dir;
    for (size_t i = 0; i < awkwardPrograms.size(); ++i) {
        const fs::path program = dir.path() / ("p" + std::to_string(i)) / fs::path(awkwardPrograms[i]).relative_path();
        SCOPED_TRACE(program.string());
        const std::string text = XdgAutostartLoginItem::entryText({program.string(), "--flag"});
        std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
        ASSERT_TRUE(g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
        char* tryExec = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, "TryExec", nullptr);
        ASSERT_NE(tryExec, nullptr);
        // TryExec is a plain path, not a command line: reading the key undoes the key-file escapes
        // and nothing more, so shell quoting or a doubled '%' would show up here as a difference.
        // Paths with '%' are checked too, before the loop skips them.
        EXPECT_EQ(std::string(tryExec), program.string());
        g_free(tryExec);

        // (GIO looks for the Exec program before it undoes "%%".)
        if (awkwardPrograms[i].find('%') != std::string::npos) continue;
        const fs::path entry = dir.path() / ("entry" + std::to_string(i) + ".desktop");
        writeFile(entry, text);
        // The program must exist and be executable before the entry is loaded, since GIO returns
        // null for an entry whose TryExec it can't find.
        writeFile(program, "#!/bin/sh\n", 0755);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        EXPECT_NE(info, nullptr) << "the program is there";
        if (info) g_object_unref(info);
        fs::remove(program);
        // The entry file is unchanged, so the null comes from the missing program alone.
        info = g_desktop_app_info_new_from_filename(entry.c_str());
        EXPECT_EQ(info, nullptr) << "the program is gone";
        if (info) g_object_unref(info);
    }
}

TEST(LoginItemEntry, NamesTheApplicationAndCarriesTheOwnerMark) {
    const std::string text = XdgAutostartLoginItem::entryText({"/usr/bin/HushwallPanel"});
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    ASSERT_TRUE(g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    char* type = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, "Type", nullptr);
    char* icon = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, "Icon", nullptr);
    EXPECT_STREQ(type, "Application");
    EXPECT_STREQ(icon, ApplicationIdentity::applicationID);
    g_free(type);
    g_free(icon);
    EXPECT_TRUE(XdgAutostartLoginItem::isOwnEntry(text));
}

TEST(LoginItemPlace, AutostartFolderOfTheConfigHome) {
    struct Case {
        std::optional<std::string> configHome;
        std::string expected;
    };
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is treated as if it were unset, and
    // the path falls back to .config under HOME.
    const std::vector<Case> cases = {
        {"/cfg", "/cfg/autostart/org.hushwall.HushwallPanel.desktop"},
        {"relative/cfg", "/home/u/.config/autostart/org.hushwall.HushwallPanel.desktop"},
        {std::nullopt, "/home/u/.config/autostart/org.hushwall.HushwallPanel.desktop"},
    };
    for (const auto& c : cases) {
        auto env = ProcessEnvironment::fixed(
            [&](const std::string& name) -> std::optional<std::string> {
                if (name == "XDG_CONFIG_HOME") return c.configHome;
                if (name == "HOME") return std::string("/home/u");
                return std::nullopt;
            },
            std::nullopt, 1000);
        EXPECT_EQ(XdgAutostartLoginItem::standardEntryPath(env), fs::path(c.expected));
    }
}

// The entry lies in folders that the fixture doesn't create, so registering has to make them.
// item() builds a fresh object on each call, so a status read through a new one comes from the
// file and not from remembered state.
class LoginItemFileTest : public ::testing::Test {
protected:
    fs::path entry() const { return dir_.path() / "config" / "autostart" / "org.hushwall.HushwallPanel.desktop"; }
    XdgAutostartLoginItem item() const { return XdgAutostartLoginItem(entry(), {"/usr/bin/HushwallPanel"}); }
    test::TempDir dir_;
};

TEST_F(LoginItemFileTest, RegisteredMeansOurEntryExists) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // absent: no file
        LoginItemStatus expected;
    };
    // An entry is ours when the file parses and the mark is true in the [Desktop Entry] group; the
    // foreign cases break these conditions in different ways.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, LoginItemStatus::notRegistered},
        {"our entry", XdgAutostartLoginItem::entryText({"/x"}), LoginItemStatus::enabled},
        {"someone else's entry", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n",
         LoginItemStatus::notRegistered},
        {"the mark set false", "[Desktop Entry]\nType=Application\nExec=/x\nX-Hushwall-LoginItem=false\n",
         LoginItemStatus::notRegistered},
        {"the mark in another group", "[Other]\nX-Hushwall-LoginItem=true\n", LoginItemStatus::notRegistered},
        {"not a key file", "X-Hushwall-LoginItem=true\n\x01\x02", LoginItemStatus::notRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file; removing a missing path is no error.
        fs::remove(entry());
        if (c.content) writeFile(entry(), *c.content);
        EXPECT_EQ(item().status(), c.expected);
    }
}

TEST_F(LoginItemFileTest, RegisterWritesTheEntryAtomicallyAndUnregisterRemovesIt) {
    auto login = item();
    login.registerItem();
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);
    EXPECT_EQ(readFile(entry()), XdgAutostartLoginItem::entryText({"/usr/bin/HushwallPanel"}));
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Registering again replaces the file; no temporary file is left beside it.
    login.registerItem();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(entry().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"org.hushwall.HushwallPanel.desktop"});

    login.unregisterItem();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    login.unregisterItem();  // nothing left to remove
}

TEST_F(LoginItemFileTest, ForeignEntryIsReplacedByRegisterAndKeptByUnregister) {
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
    writeFile(entry(), foreign);
    auto login = item();
    // Unregistering comes first, while the foreign text is still in place; registering then takes
    // the path over.
    login.unregisterItem();
    EXPECT_EQ(readFile(entry()), foreign);
    login.registerItem();
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);
}

TEST_F(LoginItemFileTest, SymlinkAtTheEntryIsNotOurs) {
    const fs::path target = dir_.path() / "elsewhere.desktop";
    // This text would count as ours if the link were followed, so the expected status depends on
    // the link itself being examined.
    writeFile(target, XdgAutostartLoginItem::entryText({"/x"}));
    fs::create_directories(entry().parent_path());
    fs::create_symlink(target, entry());
    auto login = item();
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    login.unregisterItem();
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(entry()));
}

TEST_F(LoginItemFileTest, RegisterFailuresSayWhatFailed) {
    struct Case {
        const char* name;
        std::function<XdgAutostartLoginItem()> make;
        std::string fragment;
    };
    const fs::path blocked = dir_.path() / "file-not-dir";
    writeFile(blocked, "x");
    const std::vector<Case> cases = {
        {"autostart folder below a file",
         [&] { return XdgAutostartLoginItem(blocked / "autostart" / "a.desktop", {"/x"}); },
         "could not create " + (blocked / "autostart").string() + ": Not a directory"},
        {"a directory at the entry's path",
         [&] {
             // rename() can't put a file over a directory, so this case fails only at the last
             // step of the write.
             fs::create_directories(dir_.path() / "d" / "a.desktop");
             return XdgAutostartLoginItem(dir_.path() / "d" / "a.desktop", {"/x"});
         },
         "could not write " + (dir_.path() / "d" / "a.desktop").string() + " (rename): Is a directory"},
        {"no config home", [] { return XdgAutostartLoginItem({}, {"/x"}); }, "no configuration directory"},
        {"no program", [&] { return XdgAutostartLoginItem(entry(), {}); }, "the program's path is unknown"},
        {"program path not UTF-8", [&] { return XdgAutostartLoginItem(entry(), {"/opt/\xff\xfe"}); }, "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto login = c.make();
        try {
            login.registerItem();
            ADD_FAILURE() << "no error";
        } catch (const LoginItemError& error) {
            EXPECT_EQ(error.kind, LoginItemError::Kind::registerFailed);
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
        }
    }
    // The last two cases use the fixture's own entry path, and they must fail without leaving
    // anything there.
    EXPECT_FALSE(fs::exists(entry()));
}

TEST(LoginItemProcess, StartsTheRunningExecutable) {
    auto login = XdgAutostartLoginItem::forCurrentProcess();
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(login.command().size(), 1u);
    // /proc/self/exe links to the running binary, and canonical() resolves it to the real path
    // that the command must hold as its only word.
    EXPECT_EQ(login.command().front(), fs::canonical("/proc/self/exe").string());
}
