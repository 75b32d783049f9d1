/*
 * Turns the texts of /proc files into typed values, without opening files or keeping state. Line-
 * and NUL-separated texts are walked piece by piece with nextPiece, and numbers go through
 * parseNumber, which accepts a text only when all of it is the number. The parsers that return an
 * optional give nullopt for text they cannot use. Both cgroup readers rely on systemdCgroupPath to
 * pick the lines that count.
 */
#include "Platform/Desktop/ProcFormats.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "Platform/Desktop/ProcText.hpp"

namespace hushwall {

namespace {

using proctext::nextPiece;
using proctext::parseNumber;
using proctext::splitFields;

// Decodes \xNN: "my\x2dapp" becomes "my-app". A malformed or cut-off escape is copied unchanged,
// character by character.
std::string unescapeUnitName(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            unsigned value = 0;
            auto r = std::from_chars(s.data() + i + 2, s.data() + i + 4, value, 16);
            // The end check refuses an escape such as "\x2g", where from_chars succeeds after a
            // single digit.
            if (r.ec == std::errc() && r.ptr == s.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

namespace proc {

std::optional<StatFields> parseStat(std::string_view text) {
    // The command name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')': "12 (a) b) S 1" gives the name "a) b". Splitting the whole text at spaces
    // would shift every later field.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields f;
    std::string_view pidText = text.substr(0, open);
    while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
    if (!parseNumber(pidText, f.pid)) return std::nullopt;
    f.comm = std::string(text.substr(open + 1, close - open - 1));
    auto fields = splitFields(text.substr(close + 1), " \n");
    // fields[0] is field 3 (state); start time is field 22.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    f.state = fields[0][0];
    // The index is the field number less 3, as pid and name are already cut off: fields[1] is
    // field 4 (parent), fields[3] field 6, fields[6] field 9 and fields[19] field 22.
    if (!parseNumber(fields[1], f.ppid) || !parseNumber(fields[3], f.session) || !parseNumber(fields[6], f.flags) ||
        !parseNumber(fields[19], f.startTime)) {
        return std::nullopt;
    }
    // These three are optional: a shorter text leaves them 0, and if one fails to parse all are
    // reset, so that no mix of read and unread addresses comes out.
    if (fields.size() >= 26 && (!parseNumber(fields[23], f.codeStart) || !parseNumber(fields[24], f.codeEnd) ||
                                !parseNumber(fields[25], f.stackStart))) {
        f.codeStart = f.codeEnd = f.stackStart = 0;
    }
    return f;
}

std::optional<Uids> parseStatusUids(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = nextPiece(text, pos, '\n');
        if (!line.starts_with("Uid:")) continue;
        auto parts = splitFields(line.substr(4), " \t");
        Uids u;
        // The line goes on with the filesystem uid, which is not read.
        if (parts.size() < 3 || !parseNumber(parts[0], u.real) || !parseNumber(parts[1], u.effective) ||
            !parseNumber(parts[2], u.saved)) {
            return std::nullopt;
        }
        return u;
    }
    return std::nullopt;
}

std::optional<std::string> launchedDesktopFile(std::string_view environ, pid_t pid) {
    constexpr std::string_view fileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
    constexpr std::string_view pidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    std::optional<std::string_view> file, pidText;
    size_t pos = 0;
    while (pos < environ.size()) {
        std::string_view var = nextPiece(environ, pos, '\0');
        if (var.starts_with(fileKey)) file = var.substr(fileKey.size());
        else if (var.starts_with(pidKey)) pidText = var.substr(pidKey.size());
    }
    pid_t launched = 0;
    // Children inherit both variables, so the file counts only for the pid it was set for: if 500
    // was launched and started 501 with the same environment, 501 gets nullopt.
    if (!file || file->empty() || !pidText || !parseNumber(*pidText, launched) || launched != pid) return std::nullopt;
    return std::string(*file);
}

std::string displayWithoutScreen(std::string_view display) {
    // Removes four characters, not five, to keep the colon: "unix:0" becomes ":0".
    if (display.starts_with("unix:")) display.remove_prefix(4);
    const size_t colon = display.rfind(':');
    if (colon != std::string_view::npos) {
        // The dot is looked for only after the last colon, so dots in a host name stay: "a.b:0.1"
        // becomes "a.b:0".
        const size_t dot = display.find('.', colon);
        if (dot != std::string_view::npos) display = display.substr(0, dot);
    }
    return std::string(display);
}

bool namesDesktop(std::string_view environ, const DesktopIdentity& ours) {
    const std::string display = ours.display.empty() ? std::string() : displayWithoutScreen(ours.display);
    size_t pos = 0;
    while (pos < environ.size()) {
        std::string_view var = nextPiece(environ, pos, '\0');
        const size_t eq = var.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = var.substr(0, eq), value = var.substr(eq + 1);
        // An empty value names no desktop, so it can never match.
        if (value.empty()) continue;
        if (name == "DISPLAY" && !display.empty() && displayWithoutScreen(value) == display) return true;
        if (name == "WAYLAND_DISPLAY" && !ours.waylandDisplay.empty() && value == ours.waylandDisplay) return true;
        if (name == "XDG_SESSION_ID" && !ours.sessionID.empty() && value == ours.sessionID) return true;
    }
    return false;
}

std::optional<uint32_t> parseAuditSession(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    uint32_t value = 0;
    if (!parseNumber(text, value) || value == UINT32_MAX) return std::nullopt;
    return value;
}

std::optional<pid_t> parseLastPID(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const size_t space = text.rfind(' ');
    pid_t pid = 0;
    // Without a space the text is no loadavg line, and a pid of 0 or less is refused.
    if (space == std::string_view::npos || !parseNumber(text.substr(space + 1), pid) || pid <= 0) return std::nullopt;
    return pid;
}

// The path of a /proc/PID/cgroup line of the unified hierarchy ("0::/path")
// or of systemd's own ("N:name=systemd:/path"); absent for other controllers.
std::optional<std::string_view> systemdCgroupPath(std::string_view line) {
    // Only the first two colons separate fields; later ones belong to the path.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (!controllers.empty() && controllers != "name=systemd") return std::nullopt;
    return line.substr(second + 1);
}

bool inUserManager(std::string_view text, uid_t uid) {
    const std::string unit = "/user@" + std::to_string(uid) + ".service";
    size_t pos = 0;
    while (pos < text.size()) {
        std::optional<std::string_view> path = systemdCgroupPath(nextPiece(text, pos, '\n'));
        if (!path) continue;
        size_t at = path->find(unit);
        if (at != std::string_view::npos) {
            const size_t end = at + unit.size();
            if (end == path->size() || (*path)[end] == '/') return true;
        }
    }
    return false;
}

std::vector<std::string> cgroupApplicationIDs(std::string_view text) {
    std::vector<std::string> out;
    // Keeps the order of first finding, which is the order of preference, and drops empty ids and
    // repeats, such as the same unit named by two hierarchy lines.
    auto add = [&](std::string id) {
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    };
    size_t pos = 0;
    while (pos < text.size()) {
        std::optional<std::string_view> systemdPath = systemdCgroupPath(nextPiece(text, pos, '\n'));
        if (!systemdPath) continue;
        std::string_view path = *systemdPath;
        // Components from the innermost outwards.
        while (!path.empty()) {
            size_t slash = path.rfind('/');
            std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            if (!component.starts_with("app-")) continue;
            std::string_view rest = component.substr(4);
            if (rest.ends_with(".scope")) {
                rest.remove_suffix(6);
                // A scope's last dash starts its random part; a scope without one is skipped.
                // "app-gnome-org.foo.Bar-123.scope" leaves "gnome-org.foo.Bar" here, which then
                // yields "org.foo.Bar" followed by "gnome-org.foo.Bar".
                size_t dash = rest.rfind('-');
                if (dash == std::string_view::npos) continue;
                rest = rest.substr(0, dash);
            } else if (rest.ends_with(".service")) {
                rest.remove_suffix(8);
                // A service carries its random part after '@' instead, and may have none.
                if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
            } else {
                continue;
            }
            if (rest.empty()) continue;
            // Split before unescaping: a dash inside an id is written \x2d, so a plain dash is a
            // separator. "my\x2dapp" has none and yields just "my-app"; unescaped first, it would
            // also offer a wrong "app".
            size_t dash = rest.rfind('-');
            if (dash != std::string_view::npos) add(unescapeUnitName(rest.substr(dash + 1)));
            add(unescapeUnitName(rest));
        }
    }
    return out;
}

}  // namespace proc

}  // namespace hushwall
