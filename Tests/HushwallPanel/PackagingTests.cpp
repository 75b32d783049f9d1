// `cmake --install` into a prefix whose path needs quoting: the program, the
// desktop file (valid, starting the installed program, named after the
// application id), the icon and the GNOME Shell extension land in the usual
// places.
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
#include <string>

#include "HushwallAppFeature/App/ApplicationIdentity.hpp"
#include "Platform/Desktop/Wayland/KWinWindowSource.hpp"
#include "Platform/Desktop/Wayland/GnomeWindowSource.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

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
