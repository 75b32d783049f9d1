#pragma once
// Programs for tests to run: a copy of a program under a name of its own,
// with a desktop entry that runs it.
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hushwall::test {

// False when the directory is on a mount that runs no programs (noexec).
inline bool canRunProgramsFrom(const std::filesystem::path& directory) {
    struct statvfs info {};
    return !(statvfs(directory.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) != 0);
}

struct FixtureApp {
    std::string id{};    // the desktop entry's id
    std::string name{};  // its Name
    std::filesystem::path program = "/bin/sleep";  // what is copied
    std::filesystem::path path{};                  // where the copy goes
    std::string arguments{};                       // after the copy in Exec
    std::filesystem::perms permissions = std::filesystem::perms::owner_all;
};

// Copies the program and writes <applications>/<id>.desktop; the copy's path.
inline std::filesystem::path installFixtureApp(const FixtureApp& app, const std::filesystem::path& applications) {
    namespace fs = std::filesystem;
    fs::create_directories(app.path.parent_path());
    fs::copy_file(app.program, app.path, fs::copy_options::overwrite_existing);
    fs::permissions(app.path, app.permissions);
    fs::create_directories(applications);
    std::ofstream(applications / (app.id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << app.name << "\nExec=" << app.path.string()
        << (app.arguments.empty() ? "" : " " + app.arguments) << "\n";
    return app.path;
}

}  // namespace hushwall::test
