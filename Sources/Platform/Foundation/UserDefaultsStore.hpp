#pragma once
// A small key-to-bytes store: one file per key in one directory (normally
// $XDG_CONFIG_HOME/hushwallSuite/defaults). Files are written atomically with
// mode 0600 and read with a size cap; symlinks are never followed. A value
// read is kept, and read again only when its file may have changed (a watch
// of the directory tells); copies of a store share what is kept.
//
// Key names are mapped to file names that stay inside the directory: bytes
// other than ASCII letters, digits, '-', '_' and a non-leading '.' become
// %XX, so "." and ".." and any '/' cannot arise, and no file name starts
// with '.' (the atomic writer's temporary files do).
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/DirectoryChanges.hpp"

#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class UserDefaultsStore {
public:
    // Largest value written or read back.
    static constexpr size_t kMaxValueBytes = 64 * 1024 * 1024;

    explicit UserDefaultsStore(std::filesystem::path directory, size_t maxValueBytes = kMaxValueBytes);

    // $XDG_CONFIG_HOME/hushwallSuite/defaults, absent without a config home.
    static std::optional<std::filesystem::path> standardDirectory(
        const ProcessEnvironment& env = ProcessEnvironment::current());

    // The file name a key is kept under; absent for an empty key or one whose
    // file name would exceed 255 bytes.
    static std::optional<std::string> fileNameForKey(std::string_view key);

    const std::filesystem::path& directory() const { return directory_; }

    // The stored bytes, or absent (no value, unreadable, not a regular file,
    // larger than the cap).
    std::optional<std::string> data(std::string_view key) const;
    // Stores the bytes, creating the directory (0700) when needed. False when
    // the key is refused, the value is too large or the write failed.
    bool setData(std::string_view key, std::string_view bytes);
    // Removes the value; true when no value is left.
    bool removeObject(std::string_view key);

private:
    struct Kept {
        explicit Kept(const std::filesystem::path& directory) : changes(directory) {}
        DirectoryChanges changes;
        std::mutex mutex;
        std::map<std::string, std::optional<std::string>> values;  // by file name
    };

    std::filesystem::path directory_;
    size_t maxValueBytes_;
    std::shared_ptr<Kept> kept_;
};

}  // namespace hushwall
