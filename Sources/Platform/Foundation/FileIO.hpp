#pragma once
// File access that never blocks on a FIFO or device and never leaves a
// half-written file behind.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwall::fileio {

enum class ReadStatus { ok, notFound, notRegularFile, tooLarge, failed };

struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    std::string bytes;  // the whole file when ok
    int error = 0;      // errno of the failure, when there is one
    bool ok() const { return status == ReadStatus::ok; }
};

struct ReadOptions {
    size_t maxBytes = 64 * 1024 * 1024;
    bool followSymlinks = true;  // false: a symlink at the path is not a regular file
};

// Reads a regular file whole: opened non-blocking, anything but a regular
// file refused, at most maxBytes (one more byte means tooLarge).
ReadResult readRegularFile(const std::filesystem::path& path, ReadOptions options = {});
ReadResult readRegularFileAt(int dirfd, const char* name, ReadOptions options = {});

struct WriteResult {
    bool ok = false;
    int error = 0;
    std::string step;  // which step failed: "link", "open", "write", "fsync", "rename"
    std::string detail;  // said instead of the error's description when set (a refused link)
};

// What a write does with a symbolic link at its path.
enum class Links {
    // The file replaces it, as a rename does.
    replace,
    // It stays a link: the file it leads to (through a chain of links too)
    // is written instead, with the temporary file beside that file. Refused
    // (step "link", nothing written) when that file exists and is not a
    // regular file or is another user's, or when its folder is neither this
    // user's nor root's or this user may not write to it.
    writeTarget,
};

// Writes bytes whole and atomically: a temporary file in the same directory
// (".NAME.<16 hex digits>.tmp"), complete write, fsync, rename over the path.
// The temporary file is removed on failure; one a crash leaves behind is
// removed by removeLeftoverTemporaryFiles. The file gets `mode`.
WriteResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                                Links links = Links::replace);
WriteResult writeFileAtomicallyAt(int dirfd, const char* name, std::string_view bytes, mode_t mode = 0600);

// The file a chain of symbolic links at the path leads to (it may not
// exist), its folder's path resolved; the path itself when it is no link;
// none for a loop or a folder that is not there.
std::optional<std::filesystem::path> linkTarget(const std::filesystem::path& path);

// Whether a name is one of writeFileAtomically's temporary files, for a
// file named `name` (any name when empty).
bool isTemporaryName(std::string_view entry, std::string_view name = {});

// Removes the temporary files that writes of an earlier run left in the
// folder (its subfolders too, at most `depth` deep, not through links):
// temporary names (isTemporaryName) of one of `names` (any when empty),
// regular files of this user, last changed before `before`. For a name
// that is a symbolic link, its target's temporary files beside the target
// too. Returns how many were removed.
size_t removeLeftoverTemporaryFiles(const std::filesystem::path& directory, const std::vector<std::string>& names,
                                    std::chrono::system_clock::time_point before, int depth = 0);

// When this process started (to a clock tick, 10 ms, rounded down).
std::optional<std::chrono::system_clock::time_point> processStartTime();

// Creates the directory and its missing parents; new directories get `mode`.
// True when the path is a directory afterwards. `error` receives errno.
bool ensureDirectory(const std::filesystem::path& dir, mode_t mode = 0700, int* error = nullptr);

// File status without following a final symlink.
struct FileStatus {
    bool exists = false;
    bool isRegular = false;
    bool isDirectory = false;
    bool isSymlink = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNanoseconds = 0;
};
FileStatus statPath(const std::filesystem::path& path, bool followSymlinks = true);

// What tells one file, and one version of it, from another.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNanoseconds = 0;
    friend auto operator<=>(const FileKey&, const FileKey&) = default;
};
FileKey fileKeyOf(const struct stat& st);

}  // namespace hushwall::fileio
