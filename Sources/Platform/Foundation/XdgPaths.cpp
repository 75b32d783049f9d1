/*
 * Resolves the user's directories from a ProcessEnvironment, the source of variables, password
 * database home and user id. An unset, empty or relative variable counts as absent, and the lookup
 * moves on: for data and configuration from the XDG variable to HOME, then to the password
 * database. Those two lookups only build paths, which may not exist; the temporary directory is
 * created if needed and checked before it is returned.
 */
#include "Platform/Foundation/XdgPaths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace hushwall {

const ProcessEnvironment& ProcessEnvironment::current() {
    // Built once, but its functions ask the system at each call, so a variable changed later is
    // seen.
    static const ProcessEnvironment env{
        [](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        []() -> std::optional<std::string> {
            long size = sysconf(_SC_GETPW_R_SIZE_MAX);
            // sysconf gives -1 when it has no fixed limit; the buffer then gets 16384 bytes.
            std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
            struct passwd pw {};
            struct passwd* result = nullptr;
            // A user without an entry gives return code 0 and a null result, so both are tested.
            // pw_dir points into buf and is copied out before buf goes.
            if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
                result->pw_dir == nullptr) {
                return std::nullopt;
            }
            return std::string(result->pw_dir);
        },
        []() { return geteuid(); },
    };
    return env;
}

ProcessEnvironment ProcessEnvironment::fixed(std::function<std::optional<std::string>(const std::string&)> variables,
                                             std::optional<std::string> passwordHome, uid_t uid) {
    return ProcessEnvironment{std::move(variables), [passwordHome]() { return passwordHome; }, [uid]() { return uid; }};
}

namespace xdg {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const ProcessEnvironment& env, const char* name) {
    auto v = env.variable(name);
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory(const ProcessEnvironment& env) {
    if (auto home = absoluteVariable(env, "HOME")) return home;
    auto pw = env.passwordDatabaseHome();
    if (!pw || pw->empty() || (*pw)[0] != '/') return std::nullopt;
    return std::filesystem::path(*pw);
}

std::optional<std::filesystem::path> dataHome(const ProcessEnvironment& env) {
    if (auto d = absoluteVariable(env, "XDG_DATA_HOME")) return d;
    if (auto home = homeDirectory(env)) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> configHome(const ProcessEnvironment& env) {
    if (auto d = absoluteVariable(env, "XDG_CONFIG_HOME")) return d;
    if (auto home = homeDirectory(env)) return *home / ".config";
    return std::nullopt;
}

// lstat does not follow a symlink, so a link to a directory fails S_ISDIR. Mode 0755 passes, as
// reading is allowed; 0775 fails on the group's write bit.
bool isPrivateDirectory(const std::filesystem::path& dir, uid_t uid) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != uid) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return true;
}

std::optional<std::filesystem::path> privateTemporaryDirectory(const ProcessEnvironment& env) {
    uid_t uid = env.effectiveUserID();
    if (auto runtime = absoluteVariable(env, "XDG_RUNTIME_DIR")) {
        // A runtime directory that fails the check is passed over, not an error.
        if (isPrivateDirectory(*runtime, uid)) return runtime;
    }
    std::filesystem::path root = absoluteVariable(env, "TMPDIR").value_or("/tmp");
    std::filesystem::path dir = root / ("hushwall-" + std::to_string(uid));
    // An existing directory is accepted here because an earlier run may have made it. Another user
    // may have made it too, so the check below must follow; for uid 1000 the default path is
    // /tmp/hushwall-1000.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateDirectory(dir, uid)) return std::nullopt;
    return dir;
}

}  // namespace xdg
}  // namespace hushwall
