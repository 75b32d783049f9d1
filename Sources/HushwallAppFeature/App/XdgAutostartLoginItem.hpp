#pragma once
// The login item as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<application id>.desktop (else
// ~/.config/autostart/...). The item is registered when that file exists
// and is ours: a desktop entry carrying "X-Hushwall-LoginItem=true". A file
// of the same name written by someone else counts as not registered, is
// replaced by registering and left alone by unregistering.
//
// The entry is written atomically (temporary file, fsync, rename). Its Exec
// line quotes each argument by the Desktop Entry rules: an argument holding a
// reserved character is put in double quotes with '"', '`', '$' and '\'
// escaped, the value is then escaped as a string value ('\' doubled, line
// breaks and tabs as \n, \r, \t), and '%' is written "%%". Its TryExec
// names the program (escaped as a string value), so that once the program
// is gone the desktop skips the entry instead of failing to start it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallAppFeature/App/LoginItemService.hpp"
#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

class XdgAutostartLoginItem final : public LoginItemService {
public:
    static constexpr const char* ownerKey = "X-Hushwall-LoginItem";
    // Largest entry file that is read to decide whether it is ours.
    static constexpr size_t maxEntryBytes = 64 * 1024;

    // `command`: the program (absolute path) and its arguments.
    XdgAutostartLoginItem(std::filesystem::path entryPath, std::vector<std::string> command);

    // The autostart file of the application; absent without a config home.
    static std::optional<std::filesystem::path> standardEntryPath(
        const ProcessEnvironment& env = ProcessEnvironment::current());
    // The standard file (empty path when there is none) starting the running
    // executable (empty command when /proc/self/exe cannot be read).
    static XdgAutostartLoginItem forCurrentProcess();

    const std::filesystem::path& entryPath() const { return entryPath_; }
    const std::vector<std::string>& command() const { return command_; }

    LoginItemStatus status() const override;
    void registerItem() override;
    void unregisterItem() override;
    std::string location() const override { return entryPath_.string(); }

    // The entry that registerItem() writes.
    static std::string entryText(const std::vector<std::string>& command);
    // One argument as it stands in the Exec value.
    static std::string execArgument(std::string_view argument);
    // A text as a string value: '\' doubled, line breaks and tabs as \n, \r, \t.
    static std::string stringValue(std::string_view text);
    // True when the bytes are a desktop entry with ownerKey set to true.
    static bool isOwnEntry(std::string_view bytes);

private:
    bool fileIsOurs() const;

    std::filesystem::path entryPath_;
    std::vector<std::string> command_;
};

}  // namespace hushwall
