#pragma once
// Small text files for custom rules, confined to one sandbox folder
// ("Hushwall/LocalFiles" under Application Support). Every action answers
// with a flat map of texts and never throws.
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

enum class LocalFileError { invalidPath, unsupportedFileType, unsupportedAction, invalidJson, invalidText, fileTooLarge };

// The text a reply carries under "error".
std::string_view code(LocalFileError error);

class LocalFileBroker {
public:
    using Reply = std::map<std::string, std::string>;

    // How paths are resolved beneath the folder: openat2 where the kernel has
    // it, or one component at a time with O_NOFOLLOW (also the fallback).
    enum class PathResolution { automatic, componentByComponent };

    static constexpr size_t maximumBytes = 1048576;
    static constexpr std::array<std::string_view, 3> allowedExtensions{"txt", "csv", "json"};
    static constexpr std::string_view allowedPathCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _.,@()-";

    // Creates the folder (0700, with missing parents); a failure shows up in
    // the later actions.
    explicit LocalFileBroker(const std::filesystem::path& baseURL,
                             PathResolution resolution = PathResolution::automatic);

    // "Hushwall/LocalFiles" under Application Support; absent when there is
    // no home directory.
    static std::optional<std::filesystem::path> defaultBaseURL(
        const ProcessEnvironment& environment = ProcessEnvironment::current());

    const std::filesystem::path& baseURL() const { return baseURL_; }

    // Actions: "read", "readJson", "write", "writeJson", "append", "list",
    // "exists". Symlinks below the folder are refused ("invalid-path"),
    // only regular files are read, writes replace the file atomically.
    Reply handle(std::string_view action, std::string_view path, const std::optional<std::string>& text,
                 std::string_view requestID) const;

    // The six keys every reply starts with.
    static Reply responseBase(std::string_view action, std::string_view path, std::string_view requestID);

private:
    std::filesystem::path baseURL_;
    PathResolution resolution_;
};

}  // namespace hushwall
