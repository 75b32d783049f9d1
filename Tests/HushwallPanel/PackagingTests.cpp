// `cmake --install` into a prefix whose path needs quoting: the program, the
// desktop file (valid, starting the installed program, named after the
// application id), the icon, the manual page and the GNOME Shell extension
// land in the usual places; the manual page, the program's --help and the
// README list the same options.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "HushwallAppFeature/App/ApplicationIdentity.hpp"
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// What the command prints on standard output and error, and its exit status.
std::pair<std::string, int> output(const std::string& command) {
    std::string text;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {text, -1};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The options named in backticks at the start of the list items of the
// README's "Options" section ("--name", "-h", "--display=DISPLAY" as "--display").
std::set<std::string> readmeOptions() {
    std::ifstream in(std::string(HUSHWALL_TEST_SOURCE_DIR) + "/../README.md");
    std::string line;
    bool inside = false;
    std::set<std::string> found;
    const std::regex option("`(--?[a-z][a-z-]*)");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## Options";
            continue;
        }
        if (!inside || line.rfind("- ", 0) != 0) continue;
        const std::string head = line.substr(0, line.find(':'));
        for (std::sregex_iterator it(head.begin(), head.end(), option), end; it != end; ++it) found.insert((*it)[1]);
    }
    return found;
}

// The long options of a --help text's "Application Options" group.
std::set<std::string> applicationOptions(const std::string& help) {
    std::set<std::string> found;
    std::istringstream in(help);
    std::string line;
    bool inside = false;
    const std::regex option("^\\s+(?:-\\w, )?(--[a-z][a-z-]*)");
    while (std::getline(in, line)) {
        if (line.empty()) {
            inside = false;
        } else if (line == "Application Options:") {
            inside = true;
        } else if (std::smatch m; inside && std::regex_search(line, m, option)) {
            found.insert(m[1]);
        }
    }
    return found;
}

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new hushwall::test::TempDir;
        prefix_ = dir_->path() / "pre fix $HOME";
        status_ = shell(std::string(HUSHWALL_CMAKE_COMMAND) + " --install " + quoted(HUSHWALL_BUILD_DIR) +
                        " --prefix " + quoted(prefix_.string()) + " > " + quoted((dir_->path() / "install.log").string()) +
                        " 2>&1");
    }
    static void TearDownTestSuite() { delete dir_; }

    static fs::path desktopFile() {
        return prefix_ / "share/applications" / (std::string(hushwall::ApplicationIdentity::applicationID) + ".desktop");
    }

    static inline hushwall::test::TempDir* dir_ = nullptr;
    static inline fs::path prefix_;
    static inline int status_ = -1;
};

}  // namespace

// The window script KWin loads is where the installed program looks for it,
// and only root may change it.
TEST_F(InstallTest, PutsTheKWinWindowScriptWhereTheInstalledProgramFindsIt) {
    ASSERT_EQ(status_, 0);
    const auto candidates = hushwall::KWinWindowSource::scriptCandidates(prefix_ / "bin/HushwallPanel");
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [](const fs::path& p) { return fs::is_regular_file(p); });
    ASSERT_NE(found, candidates.end()) << "no KWinWindows.js under " << prefix_;
    EXPECT_EQ(*found, prefix_ / "share/hushwall/kwin/KWinWindows.js");
    const auto perms = fs::status(*found).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST_F(InstallTest, PutsTheProgramTheDesktopFileAndTheIconInPlace) {
    ASSERT_EQ(status_, 0);
    EXPECT_EQ(::access((prefix_ / "bin/HushwallPanel").c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(desktopFile()));
    const fs::path icon = prefix_ / "share/icons/hicolor/scalable/apps/org.hushwall.HushwallPanel.svg";
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(icon.c_str(), 64, 64, &error);
    EXPECT_NE(image, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (image) g_object_unref(image);
}

TEST_F(InstallTest, DesktopFileIsValidAndStartsTheInstalledProgram) {
    ASSERT_EQ(status_, 0);
    if (shell("command -v desktop-file-validate > /dev/null") == 0) {
        EXPECT_EQ(shell("desktop-file-validate " + quoted(desktopFile().string())), 0);
    }
    // GIO accepts the entry only when its program exists.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktopFile().c_str());
    ASSERT_NE(info, nullptr);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
    ASSERT_GE(argc, 1);
    EXPECT_EQ(std::string(argv[0]), (prefix_ / "bin/HushwallPanel").string());
    g_strfreev(argv);
    char* icon = g_desktop_app_info_get_string(info, "Icon");
    EXPECT_STREQ(icon, hushwall::ApplicationIdentity::applicationID);
    g_free(icon);
    char* wmClass = g_desktop_app_info_get_string(info, "StartupWMClass");
    EXPECT_STREQ(wmClass, "HushwallPanel");
    g_free(wmClass);
    g_object_unref(info);
}

// The GNOME Shell extension goes where the shell looks for extensions, in a
// folder named after its uuid (the shell loads nothing else), and answers
// only the installed program.
TEST_F(InstallTest, PutsTheGnomeShellExtensionInPlaceForTheInstalledProgramOnly) {
    ASSERT_EQ(status_, 0);
    const fs::path folder = prefix_ / "share/gnome-shell/extensions" / hushwall::kGnomeExtensionUUID;
    std::ifstream metadata(folder / "metadata.json");
    ASSERT_TRUE(metadata.good()) << folder;
    const auto doc = nlohmann::json::parse(metadata, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.value("uuid", ""), hushwall::kGnomeExtensionUUID);
    const auto versions = doc.value("shell-version", nlohmann::json::array());
    EXPECT_NE(std::find(versions.begin(), versions.end(), "43"), versions.end()) << versions.dump();
    EXPECT_TRUE(fs::is_regular_file(folder / "extension.js"));
    std::ifstream callers(folder / "allowed-callers");
    std::string line, extra;
    ASSERT_TRUE(std::getline(callers, line));
    EXPECT_EQ(line, (prefix_ / "bin/HushwallPanel").string());
    EXPECT_FALSE(std::getline(callers, extra) && !extra.empty()) << "only the program: " << extra;
}

// The manual page is where man looks, formats without a warning, and it,
// the installed program's --help and the README name the same options.
TEST_F(InstallTest, ManualPageHelpAndReadmeListTheSameOptions) {
    ASSERT_EQ(status_, 0);
    const fs::path page = prefix_ / "share/man/man1/HushwallPanel.1.gz";
    ASSERT_TRUE(fs::is_regular_file(page));
    // groff with every warning on, as plain text on long lines.
    const auto [manual, manStatus] =
        output("gzip -dc " + quoted(page.string()) + " | LC_ALL=C.UTF-8 groff -man -ww -Tutf8 -P-cbou -rLL=200n");
    ASSERT_EQ(manStatus, 0) << manual;
    EXPECT_EQ(manual.find("warning"), std::string::npos) << manual;
    EXPECT_NE(manual.find("HushwallPanel - focus and parental control"), std::string::npos) << manual;

    // Without a display: --help needs none.
    const std::string program = "env -u DISPLAY -u WAYLAND_DISPLAY " + quoted((prefix_ / "bin/HushwallPanel").string());
    const auto [help, helpStatus] = output(program + " --help");
    ASSERT_EQ(helpStatus, 0) << help;
    const auto [helpAll, helpAllStatus] = output(program + " --help-all");
    ASSERT_EQ(helpAllStatus, 0) << helpAll;
    EXPECT_NE(help.find("--unregister-login-item"), std::string::npos) << help;
    EXPECT_NE(help.find("Remove the autostart entry that starts Hushwall at login, then exit"), std::string::npos)
        << help;

    const std::set<std::string> readme = readmeOptions();
    ASSERT_TRUE(readme.count("--unregister-login-item")) << "the README's Options section lists no options";
    for (const std::string& option : readme) {
        SCOPED_TRACE(option);
        EXPECT_NE(manual.find(option), std::string::npos) << manual;
        EXPECT_NE(helpAll.find(option), std::string::npos) << helpAll;
    }
    // Every option of the program's own group is in the README.
    const std::set<std::string> own = applicationOptions(help);
    EXPECT_TRUE(own.count("--unregister-login-item")) << help;
    for (const std::string& option : own) EXPECT_TRUE(readme.count(option)) << option << " is not in the README";

    // Anything else is refused.
    const auto [refused, refusedStatus] = output(program + " --no-such-option");
    EXPECT_EQ(refusedStatus, 1) << refused;
}
