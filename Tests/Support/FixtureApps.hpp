#pragma once
// Programs for tests to run: a copy of a program under a name of its own,
// with a desktop entry that runs it.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Platform/Desktop/ElfBuildID.hpp"

namespace hushwall::test {

// Makes the file a program of its own: its build-id's bytes changed (mixed
// with the path), so that it is no copy of the program it came from, nor of
// another fixture made from it (ProgramCopies.hpp). False when it has none.
inline bool giveOwnBuildID(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = false;
    if (auto at = elf::findBuildID(fd)) {
        std::string id(at->size, '\0');
        if (::pread(fd, id.data(), id.size(), at->offset) == static_cast<ssize_t>(id.size())) {
            const size_t mix = std::hash<std::string>{}(file.string());
            for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<char>(id[i] ^ (((mix >> (i % 8 * 8)) & 0xff) | 1));
            done = ::pwrite(fd, id.data(), id.size(), at->offset) == static_cast<ssize_t>(id.size());
        }
    }
    ::close(fd);
    return done;
}

// A copy of the program that is a program of its own (giveOwnBuildID):
// listed by its own entry only, never taken for the original that other
// processes on the machine run, nor they for it.
inline void copyAsOwnProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    giveOwnBuildID(to);
}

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
    // A build-id of its own (giveOwnBuildID): an application of its own,
    // not a copy of the program or of another fixture.
    bool ownProgram = true;
};

// Copies the program and writes <applications>/<id>.desktop; the copy's path.
inline std::filesystem::path installFixtureApp(const FixtureApp& app, const std::filesystem::path& applications) {
    namespace fs = std::filesystem;
    fs::create_directories(app.path.parent_path());
    fs::copy_file(app.program, app.path, fs::copy_options::overwrite_existing);
    if (app.ownProgram) giveOwnBuildID(app.path);
    fs::permissions(app.path, app.permissions);
    fs::create_directories(applications);
    std::ofstream(applications / (app.id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << app.name << "\nExec=" << app.path.string()
        << (app.arguments.empty() ? "" : " " + app.arguments) << "\n";
    return app.path;
}

}  // namespace hushwall::test
