#pragma once
// The native editor's state file "state.json": read whole with the safe
// reader (regular files only, size-capped, never blocking on a FIFO),
// written pretty-printed with sorted keys, atomically and with mode 0600.
// A missing file reads as the sample state; every other failure throws
// TolvaneStateStoreError. The store has no lock and no thread of its own.
#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HushwallAppFeature/Editor/TolvaneAppState.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class TolvaneStateStoreError : public std::exception {
public:
    enum class Kind { readFailed, notRegularFile, tooLarge, decodingFailed, encodingFailed, directoryFailed,
                      writeFailed, setAsideFailed };

    TolvaneStateStoreError(Kind kind, std::string description);

    Kind kind;
    // What failed and why, with the path; shown to the user after
    // "Could not load saved state: " or "Could not save state: ".
    std::string description;

    const char* what() const noexcept override { return description.c_str(); }
};

class TolvaneStateStore {
public:
    static constexpr const char* directoryName = "hushwallSuite";
    static constexpr const char* fileName = "state.json";
    // Added to the file name of a state file that is set aside.
    static constexpr const char* setAsideInfix = ".unreadable-";
    static constexpr size_t maxFileBytes = 16 * 1024 * 1024;
    static constexpr mode_t fileMode = 0600;
    static constexpr mode_t directoryMode = 0700;

    // The file system as the store sees it; tests substitute failures.
    class FileSystem {
    public:
        virtual ~FileSystem() = default;
        virtual fileio::ReadResult read(const std::filesystem::path& path, size_t maxBytes) = 0;
        virtual fileio::WriteResult write(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode) = 0;
        virtual bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) = 0;
        // Renames without replacing an existing `to`; 0 or errno (EEXIST
        // when `to` exists).
        virtual int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    };
    static std::shared_ptr<FileSystem> systemFileSystem();

    std::filesystem::path fileURL;

    explicit TolvaneStateStore(std::filesystem::path fileURL,
                               std::shared_ptr<FileSystem> files = systemFileSystem());

    // "state.json" in "hushwallSuite" under the XDG data home, else under
    // the private temporary directory; empty when there is neither (loads
    // then read the sample state and saves fail).
    static std::filesystem::path defaultFileURL(const ProcessEnvironment& env = ProcessEnvironment::current());

    // The sample state when there is no file; otherwise the decoded file.
    TolvaneAppState load() const;
    // Encodes, creates the directory and its parents, replaces the file.
    void save(const TolvaneAppState& state) const;

    // The bytes save() writes: one member per line, two-space indent,
    // sorted keys, whole numbers without a fraction.
    static std::string encodeDocument(const TolvaneAppState& state);

    // Moves whatever is at fileURL to "<name>.unreadable-YYYYMMDDTHHMMSSZ"
    // beside it (with "-2", "-3", ... when that name is taken), so that a
    // later save cannot replace it. The new path, or none when nothing is
    // at fileURL. Throws setAsideFailed.
    std::optional<std::filesystem::path> setAside(Instant now) const;

private:
    std::shared_ptr<FileSystem> files_;
};

}  // namespace hushwall
