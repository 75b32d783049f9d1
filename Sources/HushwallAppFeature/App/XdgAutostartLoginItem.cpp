/*
 * Keeps the start-at-login registration as one desktop entry file in the user's autostart folder.
 * There is no state in memory: the file is the record, and status() reads it again at each call.
 * An entry counts as registered only if it carries the ownerKey mark that entryText() writes, and
 * unregisterItem() uses the same test before it deletes. Registering checks the command, makes the
 * folder, then writes the whole text in one atomic step, and failures are thrown as LoginItemError
 * with the system's reason.
 */
#include "HushwallAppFeature/App/XdgAutostartLoginItem.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "HushwallAppFeature/App/ApplicationIdentity.hpp"
#include "Platform/Desktop/GLibPtr.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

std::string errorDescription(int error) {
    // Gives null for a number the C library does not know, hence the fallback text.
    const char* text = strerrordesc_np(error);  // not translated
    return text ? std::string(text) : "Unknown error " + std::to_string(error);
}

bool isReserved(char c) {
    // strchr also matches the terminating zero of its list, so a zero character has to be ruled
    // out separately.
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr && c != '\0';
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entryPath, std::vector<std::string> command)
    : entryPath_(std::move(entryPath)), command_(std::move(command)) {}

std::optional<std::filesystem::path> XdgAutostartLoginItem::standardEntryPath(const ProcessEnvironment& env) {
    auto config = xdg::configHome(env);
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(ApplicationIdentity::applicationID) + ".desktop");
}

XdgAutostartLoginItem XdgAutostartLoginItem::forCurrentProcess() {
    std::vector<std::string> command;
    std::error_code ec;
    // If the link cannot be read the command stays empty, and registerItem() then refuses with a
    // LoginItemError.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) command.push_back(exe.string());
    return XdgAutostartLoginItem(standardEntryPath().value_or(std::filesystem::path{}), std::move(command));
}

// An empty argument is quoted too, or it would vanish from the line. For example, /opt/my app/50%
// has a space, so it becomes "/opt/my app/50%", and the last loop makes that "/opt/my app/50%%". A
// single backslash ends up as four: quoting makes two of it and stringValue doubles each.
std::string XdgAutostartLoginItem::execArgument(std::string_view argument) {
    bool quote = argument.empty();
    for (char c : argument) quote = quote || isReserved(c);
    // The quoting rule first, then the string-value escapes over its result.
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (quote) quoted += '"';
    std::string out;
    for (char c : stringValue(quoted)) {
        // A lone percent sign starts a field code in an Exec line; doubled, it stands for itself.
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string XdgAutostartLoginItem::stringValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::string XdgAutostartLoginItem::entryText(const std::vector<std::string>& command) {
    std::string exec;
    for (const auto& argument : command) {
        if (!exec.empty()) exec += ' ';
        exec += execArgument(argument);
    }
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += std::string("Name=") + ApplicationIdentity::displayName + "\n";
    // TryExec is a plain string value, not a command line, so the path gets only the string
    // escapes: a space stays bare here although the Exec line quotes it. Launchers pass over the
    // entry when this program is missing.
    if (!command.empty()) text += "TryExec=" + stringValue(command.front()) + "\n";
    text += "Exec=" + exec + "\n";
    text += std::string("Icon=") + ApplicationIdentity::applicationID + "\n";
    text += std::string(ownerKey) + "=true\n";
    return text;
}

bool XdgAutostartLoginItem::isOwnEntry(std::string_view bytes) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) return false;
    GErrorPtr error;
    // A missing key or a value that is not a boolean sets the error, so such a file counts as not
    // ours, as does one that fails to parse.
    gboolean ours = g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, ownerKey, error.out());
    return !error && ours;
}

// A symbolic link at the path is not followed, and a file that cannot be read within maxEntryBytes
// is not ours either. Both then appear as notRegistered.
bool XdgAutostartLoginItem::fileIsOurs() const {
    if (entryPath_.empty()) return false;
    fileio::ReadOptions options;
    options.maxBytes = maxEntryBytes;
    options.followSymlinks = false;
    auto read = fileio::readRegularFile(entryPath_, options);
    return read.ok() && isOwnEntry(read.bytes);
}

LoginItemStatus XdgAutostartLoginItem::status() const {
    return fileIsOurs() ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

// All checks on the path and the command come before the first change on disk, so a refusal there
// leaves no folder or file behind.
void XdgAutostartLoginItem::registerItem() {
    using Kind = LoginItemError::Kind;
    if (entryPath_.empty()) throw LoginItemError(Kind::registerFailed, "there is no configuration directory for the autostart entry");
    if (command_.empty() || command_.front().empty()) throw LoginItemError(Kind::registerFailed, "the program's path is unknown");
    for (const auto& argument : command_) {
        // Desktop entries are UTF-8 text, while a Linux path may hold arbitrary bytes, so a path
        // that does not fit is refused.
        if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) {
            throw LoginItemError(Kind::registerFailed, "the program's path is not UTF-8 text");
        }
    }
    int error = 0;
    if (!fileio::ensureDirectory(entryPath_.parent_path(), 0700, &error)) {
        throw LoginItemError(Kind::registerFailed, "could not create " + entryPath_.parent_path().string() + ": " +
                                                       errorDescription(error));
    }
    // The atomic write means a session starting meanwhile reads either the former entry or the
    // complete new one.
    auto written = fileio::writeFileAtomically(entryPath_, entryText(command_), 0644);
    if (!written.ok) {
        throw LoginItemError(Kind::registerFailed, "could not write " + entryPath_.string() + " (" + written.step +
                                                       "): " + errorDescription(written.error));
    }
}

void XdgAutostartLoginItem::unregisterItem() {
    // An entry without our mark is left in place, and the call returns without an error.
    if (!fileIsOurs()) return;
    // A file that disappeared after the check is already the wanted result, so ENOENT is no
    // failure.
    if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT) {
        // Saved first, because building the message may overwrite errno.
        int error = errno;
        throw LoginItemError(LoginItemError::Kind::unregisterFailed,
                             "could not remove " + entryPath_.string() + ": " + errorDescription(error));
    }
}

}  // namespace hushwall
