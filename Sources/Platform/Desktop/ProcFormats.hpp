#pragma once
// The parsers of the texts /proc hands out (stat, status, environ,
// sessionid, loadavg, cgroup), for the process table and what else reads a
// process; and what names our desktop in a process's environment.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwall {

// What names our desktop in a process's environment: our DISPLAY,
// WAYLAND_DISPLAY and XDG_SESSION_ID (an empty one names nothing).
struct DesktopIdentity {
    std::string display;
    std::string waylandDisplay;
    std::string sessionID;
};

namespace proc {

struct StatFields {
    pid_t pid = 0;
    std::string comm;
    char state = '?';
    pid_t ppid = 0;
    pid_t session = 0;  // field 6
    unsigned long flags = 0;
    uint64_t startTime = 0;  // clock ticks after boot
    // Where the program's code and stack lie (fields 26 to 28): an exec
    // places them anew. 0 when the reader may not see them.
    uint64_t codeStart = 0, codeEnd = 0, stackStart = 0;
};
// Parses the text of /proc/PID/stat.
std::optional<StatFields> parseStat(std::string_view text);

struct Uids {
    uid_t real = 0, effective = 0, saved = 0;
};
// Parses the "Uid:" line of /proc/PID/status.
std::optional<Uids> parseStatusUids(std::string_view text);

// GIO_LAUNCHED_DESKTOP_FILE of a NUL-separated environment block, only when
// GIO_LAUNCHED_DESKTOP_FILE_PID names `pid` itself.
std::optional<std::string> launchedDesktopFile(std::string_view environ, pid_t pid);

// The X display name without its screen (":0.0" and "unix:0" are ":0").
std::string displayWithoutScreen(std::string_view display);

// True when a NUL-separated environment block names our desktop: DISPLAY
// (screen aside), WAYLAND_DISPLAY or XDG_SESSION_ID equal to a non-empty one
// of ours.
bool namesDesktop(std::string_view environ, const DesktopIdentity& ours);

// The audit login session of a /proc/PID/sessionid text; absent for none
// (4294967295) or an unreadable text.
std::optional<uint32_t> parseAuditSession(std::string_view text);

// The last pid handed out in our pid namespace, from a /proc/loadavg text
// ("0.00 0.01 0.05 1/123 4567"): every new task (process or thread) gets
// the next free pid after it.
std::optional<pid_t> parseLastPID(std::string_view text);

// True when a /proc/PID/cgroup text places the process inside the systemd
// user manager of `uid` ("/user@UID.service/").
bool inUserManager(std::string_view cgroupText, uid_t uid);

// Candidate application ids of a /proc/PID/cgroup text: the systemd unit
// "app-[LAUNCHER-]ID-RANDOM.scope" or "app-[LAUNCHER-]ID[@RANDOM].service"
// (ID unescaped from systemd's \xNN), most specific first; both the form
// with and without a launcher part are offered.
std::vector<std::string> cgroupApplicationIDs(std::string_view cgroupText);

}  // namespace proc

}  // namespace hushwall
