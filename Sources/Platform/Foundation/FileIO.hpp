#pragma once
// File access that never blocks on a FIFO or device and never leaves a
// half-written file behind.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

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
    std::string step;  // which step failed: "open", "write", "fsync", "rename"
};

// Writes bytes whole and atomically: a temporary file in the same directory,
// complete write, fsync, rename over the path. The temporary file is removed
// on failure. The file gets `mode`.
WriteResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
WriteResult writeFileAtomicallyAt(int dirfd, const char* name, std::string_view bytes, mode_t mode = 0600);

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

}  // namespace hushwall::fileio
