/*
 * Checks how the shared storage directory is chosen: through the settable group identifier first,
 * then through fallbacks over environment variables, the password database home and a per-user
 * temporary directory. The environment is injected through a helper, so the lookups do not depend
 * on the variables of the machine running the tests. Directories whose mode or type matters are
 * created for real under a temporary root. The identifier is process-wide state, so a test that
 * changes it must put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "HushwallCore/AppGroup.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
namespace fs = std::filesystem;

namespace {

// The lookup captures a copy of the map, so the returned environment stays usable after the
// argument is gone. The effective user id is the one the tests put into the per-user directory
// name, so both sides agree on it.
ProcessEnvironment environment(std::map<std::string, std::string> vars, std::optional<std::string> passwordHome) {
    return ProcessEnvironment::fixed(
        [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        },
        std::move(passwordHome), geteuid());
}

}  // namespace

TEST(AppGroup, IdentifierDefaultsToTheGroupNameAndIsSettable) {
    EXPECT_EQ(AppGroup::identifier(), AppGroup::placeholderIdentifier);
    EXPECT_EQ(std::string(AppGroup::placeholderIdentifier).rfind("group.", 0), 0u);
    AppGroup::setIdentifier("group.example.other");
    EXPECT_EQ(AppGroup::identifier(), "group.example.other");
    // Restores the default, because the cases below resolve their directories with whatever
    // identifier is current.
    AppGroup::setIdentifier(AppGroup::placeholderIdentifier);
    EXPECT_FALSE(AppGroup::containerURL(AppGroup::identifier()).has_value());
}

TEST(AppGroup, BaseDirectoryFollowsTheFallbacks) {
    test::TempDir tmp;
    const fs::path runtime = tmp.path() / "runtime";
    const fs::path openRuntime = tmp.path() / "open-runtime";
    const fs::path tmpRoot = tmp.path() / "tmproot";
    // The mode is set by chmod after creation, since the umask would otherwise influence it.
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    fs::create_directory(openRuntime);
    ::chmod(openRuntime.c_str(), 0777);
    fs::create_directory(tmpRoot);
    const fs::path perUser = tmpRoot / ("hushwall-" + std::to_string(geteuid()));

    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::optional<std::string> passwordHome;
        fs::path expected;
    };
    // No password home and no HOME force the later fallbacks. The last two cases resolve to the
    // same directory, so the second must accept what the first left there.
    const Case cases[] = {
        {"data home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/pw", "/data/hushwallSuite"},
        {"relative data home ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, "/pw",
         "/home/u/.local/share/hushwallSuite"},
        {"home from password database", {}, "/pw", "/pw/.local/share/hushwallSuite"},
        {"runtime directory", {{"XDG_RUNTIME_DIR", runtime.string()}}, std::nullopt, runtime / "hushwallSuite"},
        {"group-writable runtime directory refused",
         {{"XDG_RUNTIME_DIR", openRuntime.string()}, {"TMPDIR", tmpRoot.string()}},
         std::nullopt,
         perUser / "hushwallSuite"},
        {"per-user temporary directory", {{"TMPDIR", tmpRoot.string()}}, std::nullopt, perUser / "hushwallSuite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppGroup::baseDirectory(AppGroup::identifier(), environment(c.vars, c.passwordHome)), c.expected)
            << c.name;
    }
    // lstat does not follow links, so a symlink at this name could not pass for a private
    // directory. The per-user directory has been created, its suite child has not.
    struct stat st {};
    ASSERT_EQ(::lstat(perUser.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(perUser / "hushwallSuite"));
}

TEST(AppGroup, NoSafePlaceGivesAnEmptyPath) {
    // Something else at the per-user name: a file, or a symlink to a directory.
    for (bool symlink : {false, true}) {
        test::TempDir tmp;
        const fs::path perUser = tmp.path() / ("hushwall-" + std::to_string(geteuid()));
        if (symlink) {
            fs::create_directory(tmp.path() / "elsewhere");
            ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
            fs::create_directory_symlink(tmp.path() / "elsewhere", perUser);
        } else {
            std::ofstream(perUser) << "x";
        }
        auto env = environment({{"TMPDIR", tmp.path().string()}}, std::nullopt);
        EXPECT_TRUE(AppGroup::baseDirectory(AppGroup::identifier(), env).empty()) << symlink;
    }
}
