#pragma once
// The application-group identifier and the shared directory it names.
//
// Linux has no application-group containers: containerURL() answers none and
// the shared directory is the user's Application Support directory (the XDG
// data home) plus "hushwallSuite". When there is no data home, the private
// per-user temporary directory takes its place, never a fixed name in a
// world-writable directory.
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class AppGroup {
public:
    AppGroup() = delete;

    // The built-in identifier.
    static constexpr const char* placeholderIdentifier = "group.app.hushwall.suite";
    // Name of the shared directory under the place that holds it.
    static constexpr const char* directoryName = "hushwallSuite";

    // Process-wide, settable; starts as placeholderIdentifier.
    static std::string identifier();
    static void setIdentifier(std::string identifier);

    // The container of the application group: none on Linux.
    static std::optional<std::filesystem::path> containerURL(const std::string& identifier);

    // The shared directory; creates nothing on disk beyond what finding a
    // private temporary directory needs. Empty when no safe place exists (a
    // store over an empty path refuses every file access).
    static std::filesystem::path baseDirectory(const std::string& identifier,
                                               const ProcessEnvironment& env = ProcessEnvironment::current());
};

}  // namespace hushwall
