#pragma once
// Where the program keeps its files on Linux.
//   Application Support = the XDG data home ($XDG_DATA_HOME when absolute,
//   else $HOME/.local/share; HOME from the password database when unset).
//   Configuration = the XDG config home, likewise.
//   Private temporary directory = $XDG_RUNTIME_DIR, else a per-user
//   directory created 0700 and checked (ours, not a symlink, no group or
//   other write).
// The environment is injectable so that tests cover every step.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hushwall {

struct ProcessEnvironment {
    // Value of an environment variable, or absent.
    std::function<std::optional<std::string>(const std::string&)> variable;
    // The user's home directory from the password database, or absent.
    std::function<std::optional<std::string>()> passwordDatabaseHome;
    // Effective user id.
    std::function<uid_t()> effectiveUserID;

    // The real process environment.
    static const ProcessEnvironment& current();
    // A fixed environment for tests.
    static ProcessEnvironment fixed(std::function<std::optional<std::string>(const std::string&)> variables,
                                    std::optional<std::string> passwordHome, uid_t uid);
};

namespace xdg {

std::optional<std::filesystem::path> homeDirectory(const ProcessEnvironment& env);
std::optional<std::filesystem::path> dataHome(const ProcessEnvironment& env);
std::optional<std::filesystem::path> configHome(const ProcessEnvironment& env);

// The XDG data home: where "Application Support" files live.
inline std::optional<std::filesystem::path> applicationSupportDirectory(const ProcessEnvironment& env) {
    return dataHome(env);
}

// A temporary directory private to the user (see above); absent when
// neither place can be used safely. `tempRoot` is where the per-user
// directory is made when there is no runtime directory ($TMPDIR, else /tmp).
std::optional<std::filesystem::path> privateTemporaryDirectory(const ProcessEnvironment& env);

// True when `dir` is a directory (not a symlink) owned by `uid` without group
// or other write permission.
bool isPrivateDirectory(const std::filesystem::path& dir, uid_t uid);

}  // namespace xdg
}  // namespace hushwall
