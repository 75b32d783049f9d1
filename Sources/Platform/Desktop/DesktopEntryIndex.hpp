#pragma once
// The installed desktop entries (XDG desktop files), read through GIO.
//
// Directories: $XDG_DATA_HOME/applications first, then each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share) + /applications. An
// entry's id is its desktop file id without ".desktop" (a file in a
// subdirectory "kde/foo.desktop" has the id "kde-foo"); the first directory
// that holds an id wins, and a winning entry with Hidden=true masks the id.
// Entries that GIO refuses (not Type=Application, missing TryExec program)
// are left out.
//
// Reading never blocks and never runs anything: every file is opened
// non-blocking, only regular files up to a size cap are read, and GIO only
// parses the bytes (g_desktop_app_info_new_from_keyfile). FIFOs, devices
// and oversized files are skipped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/XdgPaths.hpp"

namespace hushwall {

struct DesktopEntry {
    std::string id;               // desktop file id without ".desktop"
    std::string name;             // localized Name
    std::string desktopFilePath;  // the desktop file (as found, not resolved)
    // The program of Exec (its first word, as written), when there is one.
    std::optional<std::string> executable;
    // That program's real path (PATH searched for a bare name, symlinks
    // resolved), when it exists.
    std::optional<std::string> executablePath;
    std::optional<std::string> startupWMClass;
    // The icon: a theme icon name, or an absolute file path, as written.
    std::optional<std::string> iconName;
    // False for NoDisplay=true or an OnlyShowIn/NotShowIn that excludes the
    // current desktop.
    bool shouldShow = true;
    // True when the executable is a generic launcher or interpreter (env,
    // sh, python3, flatpak, ...): its real path says nothing about which
    // application a process is.
    bool executableIsLauncher = false;
    // True when the executable is a script ("#!"): a wrapper that starts the
    // real program under another name.
    bool executableIsScript = false;
    // True when the command line hands the program an existing file (an
    // argument that is the path of a regular file: a script for it to run,
    // a document to open): what it does depends on that file.
    bool programIsGivenAFile = false;
    // For an entry whose program is env or a script: the real paths of the
    // programs it hands over to (the program of the env line, what the
    // script execs; WrapperPrograms.hpp).
    std::vector<std::string> wrappedExecutablePaths;
    // For an entry whose program is flatpak: the application it runs (its
    // "X-Flatpak" key, else the entry's id).
    std::optional<std::string> flatpakAppID;
    // The browser this entry starts: its own id for an entry on the browser
    // list, the browser's id for an entry that runs a browser's program (a
    // web app, "chromium --app=..."); absent for anything else.
    std::optional<std::string> browserID;

    // What the program claims about itself (window class, application id,
    // launch environment) may name this entry although its executable is
    // another one: the entry's program is a launcher or a wrapper script.
    bool programHidesExecutable() const { return executableIsLauncher || executableIsScript; }
};

class DesktopEntryIndex {
public:
    // Levels of subdirectories read below each directory.
    static constexpr int kMaxDepth = 4;

    // The directories searched for the given environment, in priority order
    // (each ending in "applications").
    static std::vector<std::filesystem::path> applicationDirectories(const ProcessEnvironment& env);

    // Reads every entry of the environment's directories.
    static std::shared_ptr<const DesktopEntryIndex> load(const ProcessEnvironment& env = ProcessEnvironment::current());
    // Reads every entry of the given directories (priority order).
    static std::shared_ptr<const DesktopEntryIndex> load(const std::vector<std::filesystem::path>& directories);

    // A fingerprint of the directories, every subdirectory the index reads
    // and every desktop file in them (inode, size, modification and change
    // times): when it differs from the index's, the index is out of date.
    static uint64_t fingerprint(const std::vector<std::filesystem::path>& directories);
    uint64_t fingerprint() const { return fingerprint_; }
    const std::vector<std::filesystem::path>& directories() const { return directories_; }

    // All entries, sorted by id.
    const std::vector<DesktopEntry>& entries() const { return entries_; }

    // Exact id (case-sensitive), without ".desktop".
    const DesktopEntry* entryWithID(std::string_view id) const;
    // The entry read from exactly this desktop file path (as found).
    const DesktopEntry* entryWithDesktopFilePath(std::string_view path) const;
    // Entries whose StartupWMClass equals the text exactly.
    std::vector<const DesktopEntry*> entriesWithStartupWMClass(std::string_view wmClass) const;
    // The entry whose id equals the text ignoring ASCII case, when exactly
    // one does.
    const DesktopEntry* uniqueEntryWithIDIgnoringCase(std::string_view id) const;
    // Entries whose executable real path equals the given real path.
    std::vector<const DesktopEntry*> entriesWithExecutablePath(std::string_view realPath) const;
    // The one entry whose executable real path is this one and is no
    // launcher; nothing when none or several.
    const DesktopEntry* uniqueEntryForExecutablePath(std::string_view realPath) const;

    // True when the file name of this path is a generic launcher or
    // interpreter (env, sh, python3.11, flatpak, ...).
    static bool isLauncherProgram(std::string_view path);

    // The browser entry whose program (not a generic launcher) has this real
    // path; null when none has.
    const DesktopEntry* browserWithExecutablePath(std::string_view realPath) const;

    // The directory a program path lies in ("/" for "/x", empty for a bare name).
    static std::string directoryOf(std::string_view path);

    // True for a directory that holds programs of many applications (a bin
    // directory, /usr/lib, /opt, ...) or the program of an entry that is no
    // browser's: it is no browser's own program directory.
    bool isSharedProgramDirectory(std::string_view directory) const;
    // The browser entry whose own program directory this is (the directory
    // of its resolved program, a launcher's aside, unless shared).
    const DesktopEntry* browserWithProgramDirectory(std::string_view directory) const;
    // A browser's directory makes browsers of the programs in it only when
    // no user can put one there: owned by root and writable by no one else.
    static bool isRootOnlyDirectory(const std::string& directory);

    // An index made of the given entries (tests, fakes).
    static std::shared_ptr<const DesktopEntryIndex> fromEntries(std::vector<DesktopEntry> entries);

private:
    void buildLookups();

    std::vector<std::filesystem::path> directories_;
    uint64_t fingerprint_ = 0;
    std::vector<DesktopEntry> entries_;
    std::unordered_map<std::string, size_t> byID_;
    std::unordered_map<std::string, size_t> byPath_;
    std::unordered_map<std::string, std::vector<size_t>> byExecutable_;
    std::unordered_map<std::string, std::vector<size_t>> byWMClass_;
    std::unordered_map<std::string, std::vector<size_t>> byLowerID_;
    std::unordered_map<std::string, size_t> browserByExecutable_;
    std::unordered_map<std::string, size_t> browserByDirectory_;
    std::set<std::string, std::less<>> otherProgramDirectories_;
};

}  // namespace hushwall
