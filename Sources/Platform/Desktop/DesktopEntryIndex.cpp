/*
 * Turns the .desktop files of a prioritised list of directories into entries and builds tables
 * that find them by id, file path, program or window class. load() takes the fingerprint, lets one
 * Walker visit the directories in order, with parseEntry() making an entry of each file's bytes,
 * and ends with buildLookups(). The tables store positions in entries_, so that vector must not be
 * reordered or resized afterwards; lookups return pointers into it that live as long as the index.
 * Fingerprinter repeats the walk with stat data alone, so that a later hash can be compared with
 * the stored one.
 */
#include "Platform/Desktop/DesktopEntryIndex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "Platform/Desktop/BrowserEntries.hpp"
#include "Platform/Desktop/WrapperPrograms.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

constexpr size_t kMaxDesktopFileBytes = 1024 * 1024;
// Wrapper scripts are short; a longer file is read no further.
constexpr size_t kMaxScriptBytes = 256 * 1024;
// Walker and Fingerprinter share this limit, so the fingerprint covers the same levels that the
// index reads.
constexpr int kMaxDepth = DesktopEntryIndex::kMaxDepth;

// Folds A to Z only, byte by byte: the result does not depend on the locale, and UTF-8 sequences
// pass through unchanged.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// Programs that start other programs: a process running one of them is not
// thereby the entry's application.
bool isLauncherName(std::string_view name) {
    static const std::set<std::string, std::less<>> names = {
        "env",     "sh",      "bash",  "dash",   "zsh",  "ksh",   "fish",     "csh",     "tcsh",   "busybox",
        "flatpak", "snap",    "perl",  "ruby",   "node", "nodejs", "java",    "gjs",     "mono",   "wine",
        "wine64",  "sudo",    "pkexec", "xdg-open", "gio", "gtk-launch", "exo-open", "kioclient5", "kde-open5",
        "python",  "python2", "python3", "bwrap", "dbus-launch", "dbus-run-session", "systemd-run",
    };
    if (names.count(name)) return true;
    // python3.11, python2.7, perl5.36
    for (std::string_view stem : {"python", "perl", "ruby"}) {
        // Only digits and dots may follow the stem: "python3.11" leaves "3.11" and matches,
        // "python-config" leaves "-config" and does not. The bare stems are in the set above.
        if (name.size() > stem.size() && name.substr(0, stem.size()) == stem) {
            std::string_view rest = name.substr(stem.size());
            if (rest.find_first_not_of("0123456789.") == std::string_view::npos) return true;
        }
    }
    return false;
}

// The file starts with "#!" (read without blocking, regular files only).
bool isScript(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    char head[2] = {};
    // The checks run from left to right, so nothing is read unless the opened descriptor is a
    // regular file. A file of fewer than two bytes gives a short read and counts as no script.
    const bool script = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, 2) == 2 && head[0] == '#' &&
                        head[1] == '!';
    ::close(fd);
    return script;
}

// Takes ownership: copies the string and frees it with g_free, so it fits only GLib calls that
// return a newly allocated string.
std::optional<std::string> gstring(char* owned) {
    if (!owned) return std::nullopt;
    std::string out(owned);
    g_free(owned);
    return out;
}

// For strings that GLib still owns: copies and does not free. The copy has to be made while the
// owning object is alive.
std::optional<std::string> cstring(const char* borrowed) {
    if (!borrowed) return std::nullopt;
    return std::string(borrowed);
}

// A program word as a wrapper writes it, resolved: a path as it stands, a
// bare name through PATH, symlinks resolved.
std::optional<std::string> resolveProgram(const std::string& word) {
    if (word.empty()) return std::nullopt;
    if (word.front() == '/') return realPath(word);
    if (word.find('/') != std::string::npos) return std::nullopt;  // relative to a directory we do not know
    // The search uses this process's own PATH, not one that the wrapper may set for itself.
    if (auto found = gstring(g_find_program_in_path(word.c_str()))) return realPath(*found);
    return std::nullopt;
}

// What the entry's env line or script hands over to (WrapperPrograms.hpp).
std::vector<std::string> wrappedPrograms(const DesktopEntry& entry, const std::string& commandLine) {
    std::vector<std::string> words;
    auto isEnv = [](const std::optional<std::string>& path) {
        return path && (*path == "env" || path->ends_with("/env"));
    };
    // Both the written word and the resolved path are tested, since a link of another name may
    // lead to env, and env may itself resolve to a multi-call program such as busybox.
    if (isEnv(entry.executable) || isEnv(entry.executablePath)) {
        gint argc = 0;
        gchar** argv = nullptr;
        // A failed parse leaves argv unset, so it is freed only on success, after the words have
        // been copied.
        if (g_shell_parse_argv(commandLine.c_str(), &argc, &argv, nullptr)) {
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            if (auto program = wrapper::envProgram(args)) words.push_back(*program);
        }
    } else if (entry.executableIsScript && entry.executablePath) {
        fileio::ReadResult read = fileio::readRegularFile(*entry.executablePath, {.maxBytes = kMaxScriptBytes});
        if (read.ok()) words = wrapper::scriptExecPrograms(read.bytes);
    }
    std::vector<std::string> out;
    for (const auto& word : words) {
        auto path = resolveProgram(word);
        // Words that do not resolve are dropped. Two words may lead to the same file through
        // symlinks; the first keeps its place and the second adds nothing.
        if (path && std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(*path);
    }
    return out;
}

// An argument after the program is the path of an existing regular file.
bool givesProgramAFile(const std::string& commandLine) {
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(commandLine.c_str(), &argc, &argv, nullptr)) return false;
    bool found = false;
    // Starts at 1 to pass over the program itself. Only words that begin with "/" count: "python3
    // /opt/x/main.py %U" gives true if that file exists, while "%U" or "--file=/opt/x/main.py"
    // never does.
    for (gint i = 1; i < argc && !found; ++i) {
        struct stat st {};
        found = argv[i][0] == '/' && ::stat(argv[i], &st) == 0 && S_ISREG(st.st_mode);
    }
    g_strfreev(argv);
    return found;
}

std::optional<DesktopEntry> parseEntry(const std::string& id, const std::string& path, const std::string& bytes) {
    GKeyFile* keyFile = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_data(keyFile, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
        g_clear_error(&error);
        g_key_file_unref(keyFile);
        return std::nullopt;
    }
    // Hidden=true masks the id: the caller drops the entry.
    if (g_key_file_get_boolean(keyFile, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
        g_key_file_unref(keyFile);
        return std::nullopt;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keyFile);
    // The app info holds its own reference to the key file, so this one can be dropped whether or
    // not the info was made.
    g_key_file_unref(keyFile);
    if (!info) return std::nullopt;

    DesktopEntry entry;
    entry.id = id;
    entry.desktopFilePath = path;
    const char* name = g_app_info_get_name(G_APP_INFO(info));
    entry.name = name ? name : id;
    entry.executable = cstring(g_app_info_get_executable(G_APP_INFO(info)));
    // An empty program word becomes an absent one, so the code below can rely on a non-empty word.
    if (entry.executable && entry.executable->empty()) entry.executable.reset();
    entry.startupWMClass = cstring(g_desktop_app_info_get_startup_wm_class(info));
    entry.iconName = gstring(g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_ICON));
    if (entry.iconName && entry.iconName->empty()) entry.iconName.reset();
    entry.shouldShow = g_app_info_should_show(G_APP_INFO(info));
    std::optional<std::string> flatpakKey = gstring(g_desktop_app_info_get_string(info, "X-Flatpak"));
    const std::string commandLine = cstring(g_app_info_get_commandline(G_APP_INFO(info))).value_or("");
    // The borrowed strings above have been copied by now; nothing may read from info after this.
    g_object_unref(info);

    if (entry.executable) {
        std::optional<std::string> found;
        if (entry.executable->find('/') != std::string::npos) {
            found = entry.executable;
        } else {
            found = gstring(g_find_program_in_path(entry.executable->c_str()));
        }
        if (found) entry.executablePath = realPath(*found);
        std::string base = *entry.executable;
        if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
        entry.executableIsLauncher = isLauncherName(base);
        // The name as written may hide a launcher: a link "runner" to /usr/bin/python3.11 passes
        // the first test, but its resolved name "python3.11" is caught here.
        if (!entry.executableIsLauncher && entry.executablePath) {
            std::string realBase = *entry.executablePath;
            if (auto slash = realBase.rfind('/'); slash != std::string::npos) realBase = realBase.substr(slash + 1);
            entry.executableIsLauncher = isLauncherName(realBase);
        }
        // A launcher is not examined as a script, so the two flags are not both set here.
        // wrappedPrograms() reads this flag and both program fields, and must therefore come after
        // them.
        if (!entry.executableIsLauncher && entry.executablePath) entry.executableIsScript = isScript(*entry.executablePath);
        entry.wrappedExecutablePaths = wrappedPrograms(entry, commandLine);
        entry.programIsGivenAFile = givesProgramAFile(commandLine);
        const bool runsFlatpak =
            base == "flatpak" || (entry.executablePath && entry.executablePath->ends_with("/flatpak"));
        if (runsFlatpak) entry.flatpakAppID = flatpakKey && !flatpakKey->empty() ? *flatpakKey : id;
    }
    return entry;
}

// Gathers entries over several walks. seenIDs is kept from one directory to the next, so one
// Walker has to be given the directories in priority order.
struct Walker {
    std::set<std::string> seenIDs;
    std::vector<DesktopEntry> entries;

    void walk(const std::filesystem::path& dir, const std::string& prefix, int depth) {
        // A starting directory has depth 0, so with a limit of 4 the levels 1 to 4 below it are
        // read and level 5 is not. This also ends the recursion when a symlink leads back to a
        // parent.
        if (depth > kMaxDepth) return;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        // The children are collected first and the directory is closed before the recursion, so
        // that no chain of open directories builds up.
        std::vector<std::pair<std::string, bool>> children;  // name, is directory
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            bool isDir = e->d_type == DT_DIR;
            bool isOther = e->d_type == DT_REG || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
            // A link's type does not tell what it points to, and some file systems report no type
            // at all. Flag 0 makes fstatat follow the link; a dangling one is dropped before it
            // can claim an id.
            if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
                isDir = S_ISDIR(st.st_mode);
            }
            if (isDir || isOther) children.emplace_back(std::move(name), isDir);
        }
        ::closedir(d);
        // readdir has no fixed order. Sorting makes the winner repeatable when two files of one
        // tree give the same id: "a/b.desktop" and "a-b.desktop" both give "a-b", and directory
        // "a" sorts first.
        std::sort(children.begin(), children.end());
        for (const auto& [name, isDir] : children) {
            if (isDir) {
                walk(dir / name, prefix + name + "-", depth + 1);
                continue;
            }
            constexpr std::string_view suffix = ".desktop";
            // A file named just ".desktop" is refused as well, as nothing would be left of its
            // name for the id.
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            std::string id = prefix + name.substr(0, name.size() - suffix.size());
            // The id is claimed before the file is read, so a file that turns out hidden,
            // unreadable or invalid still keeps later directories from supplying that id.
            if (!seenIDs.insert(id).second) continue;  // an earlier directory has it
            const std::filesystem::path path = dir / name;
            fileio::ReadResult read = fileio::readRegularFile(path, {.maxBytes = kMaxDesktopFileBytes});
            if (!read.ok()) continue;
            if (auto entry = parseEntry(id, path.string(), read.bytes)) entries.push_back(std::move(*entry));
        }
    }
};

}  // namespace

std::vector<std::filesystem::path> DesktopEntryIndex::applicationDirectories(const ProcessEnvironment& env) {
    std::vector<std::filesystem::path> dirs;
    auto add = [&](const std::filesystem::path& base) {
        std::filesystem::path dir = base / "applications";
        // Keeps the first place of a repeated directory. "/usr/share" and "/usr/share/" both
        // become "/usr/share/applications" and count as one.
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    };
    if (auto home = xdg::dataHome(env)) add(*home);
    std::string list = env.variable("XDG_DATA_DIRS").value_or("");
    bool any = false;
    size_t i = 0;
    // The bound is inclusive so that the end of the list is handled like a colon. For "/a:/b"
    // (size 5) the parts start at 0 and 3, then i becomes 6 and the loop ends.
    while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos) j = list.size();
        std::string part = list.substr(i, j - i);
        i = j + 1;
        if (!part.empty() && part.front() == '/') {
            add(part);
            any = true;
        }
    }
    // The defaults also apply when the variable is set but holds no absolute path, as in "share:".
    if (!any) {
        add("/usr/local/share");
        add("/usr/share");
    }
    return dirs;
}

std::shared_ptr<const DesktopEntryIndex> DesktopEntryIndex::load(const ProcessEnvironment& env) {
    return load(applicationDirectories(env));
}

std::shared_ptr<const DesktopEntryIndex> DesktopEntryIndex::load(const std::vector<std::filesystem::path>& directories) {
    auto index = std::make_shared<DesktopEntryIndex>();
    index->directories_ = directories;
    // Taken before the files are read: a change made during the walk then shows up as a differing
    // fingerprint later. Taken afterwards, it would be hidden in the stored value.
    index->fingerprint_ = fingerprint(directories);
    Walker walker;
    for (const auto& dir : directories) walker.walk(dir, "", 0);
    index->entries_ = std::move(walker.entries);
    index->buildLookups();
    return index;
}

namespace {

struct Fingerprinter {
    uint64_t hash = 1469598103934665603ull;

    // Each value is xored in and the result multiplied, so the order of the values matters.
    // Overflow wraps, as defined for unsigned types.
    void mix(uint64_t v) {
        hash ^= v;
        hash *= 1099511628211ull;
    }
    // The change time and inode also reveal a file that was replaced or edited and then given its
    // old modification time and size.
    void mix(const struct stat& st) {
        mix(static_cast<uint64_t>(st.st_ino));
        mix(static_cast<uint64_t>(st.st_size));
        mix(static_cast<uint64_t>(st.st_mtim.tv_sec));
        mix(static_cast<uint64_t>(st.st_mtim.tv_nsec));
        mix(static_cast<uint64_t>(st.st_ctim.tv_sec));
        mix(static_cast<uint64_t>(st.st_ctim.tv_nsec));
    }
    void mix(std::string_view text) {
        for (char c : text) mix(static_cast<uint64_t>(static_cast<unsigned char>(c)));
        // Marks the end of the text; without it "ab" followed by "c" would mix the same bytes as
        // "a" followed by "bc".
        mix(0xffu);
    }

    // The same walk as the index's: directories up to the depth limit, the
    // desktop files in them.
    void walk(const std::filesystem::path& dir, int depth) {
        if (depth > kMaxDepth) return;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            // A directory that cannot be opened leaves a fixed mark instead of stat data, so its
            // appearing later alters the hash.
            mix(0x9e3779b97f4a7c15ull);
            return;
        }
        mix(st);
        // On success the DIR owns fd and closedir closes it; on failure fd still has to be closed
        // here.
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        std::vector<std::pair<std::string, struct stat>> children;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const bool desktopFile = name.size() > 8 && name.ends_with(".desktop");
            // Spares a stat for files that can be neither a directory nor a desktop file. Links
            // and unknown types go on, because they may lead to a directory.
            if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN && !desktopFile) continue;
            struct stat child {};
            if (::fstatat(dirfd(d), e->d_name, &child, 0) != 0) continue;
            if (S_ISDIR(child.st_mode) || desktopFile) children.emplace_back(std::string(name), child);
        }
        ::closedir(d);
        // Sorted by name, so that a different readdir order alone does not change the hash.
        std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, child] : children) {
            mix(name);
            // A subdirectory's stat data is mixed in by the walk that opens it. Beyond the depth
            // limit that walk returns at once, and only the name counts.
            if (S_ISDIR(child.st_mode)) {
                walk(dir / name, depth + 1);
            } else {
                mix(child);
            }
        }
    }
};

}  // namespace

// Each directory's path is mixed in before its contents, so the same directories in another order
// give another value. Compare only fingerprints taken over the same list.
uint64_t DesktopEntryIndex::fingerprint(const std::vector<std::filesystem::path>& directories) {
    Fingerprinter f;
    for (const auto& dir : directories) {
        f.mix(dir.string());
        f.walk(dir, 0);
    }
    return f.hash;
}

// Leaves the directory list empty and the fingerprint 0. buildLookups() still checks browsers'
// program directories on the real file system.
std::shared_ptr<const DesktopEntryIndex> DesktopEntryIndex::fromEntries(std::vector<DesktopEntry> entries) {
    auto index = std::make_shared<DesktopEntryIndex>();
    index->entries_ = std::move(entries);
    index->buildLookups();
    return index;
}

void DesktopEntryIndex::buildLookups() {
    // Has to come first, as everything below stores positions. It also leaves each list of
    // positions in id order.
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (size_t i = 0; i < entries_.size(); ++i) {
        const DesktopEntry& e = entries_[i];
        byID_.emplace(e.id, i);
        byPath_.emplace(e.desktopFilePath, i);
        if (e.executablePath) byExecutable_[*e.executablePath].push_back(i);
        if (e.startupWMClass) byWMClass_[*e.startupWMClass].push_back(i);
        byLowerID_[asciiLower(e.id)].push_back(i);
    }
    // Browsers' programs, then the entries that run one of them.
    for (size_t i = 0; i < entries_.size(); ++i) {
        DesktopEntry& e = entries_[i];
        if (!BrowserEntries::isBrowserIdentifier(e.id)) continue;
        e.browserID = e.id;
        // Launchers are kept out: if a listed browser is started through flatpak, mapping flatpak
        // to it would make a browser of other entries that run flatpak. When two browsers share a
        // program, emplace keeps the one whose id sorts first.
        if (e.executablePath && !e.executableIsLauncher) browserByExecutable_.emplace(*e.executablePath, i);
    }
    // A pass of its own, because the browser table must be complete: an entry "app" that runs
    // chromium's program sorts before "chromium" and would otherwise be missed.
    for (auto& e : entries_) {
        if (e.browserID || !e.executablePath || e.executableIsLauncher) continue;
        auto it = browserByExecutable_.find(*e.executablePath);
        if (it != browserByExecutable_.end()) e.browserID = entries_[it->second].id;
    }
    // Browsers' own program directories: where none of another entry's
    // programs lies.
    for (const auto& e : entries_) {
        // Needs every browserID settled, or a web app that runs a browser's program would mark
        // that browser's directory as another's. Launchers' directories are included.
        if (!e.browserID && e.executablePath) otherProgramDirectories_.insert(directoryOf(*e.executablePath));
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        const DesktopEntry& e = entries_[i];
        // An absent browserID also differs from the id, so only entries that are browsers
        // themselves go on, not web apps that run one.
        if (e.browserID != e.id || !e.executablePath || e.executableIsLauncher) continue;
        const std::string dir = directoryOf(*e.executablePath);
        // Relies on otherProgramDirectories_ being filled by the loop above. A program
        // /usr/lib/firefox/firefox yields "/usr/lib/firefox", which is kept if root-only; one in
        // /usr/bin yields a shared directory and is passed over.
        if (!isSharedProgramDirectory(dir) && isRootOnlyDirectory(dir)) browserByDirectory_.emplace(dir, i);
    }
}

std::string DesktopEntryIndex::directoryOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

bool DesktopEntryIndex::isRootOnlyDirectory(const std::string& directory) {
    struct stat st {};
    // Mode 0755 owned by root passes; 0775 fails even if the group is root. A directory that
    // cannot be examined fails too, so no browser is tied to it.
    return ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool DesktopEntryIndex::isSharedProgramDirectory(std::string_view directory) const {
    // Anything but an absolute path counts as shared, which ties it to no browser. It also ensures
    // that the search for a slash below finds one.
    if (directory.empty() || directory.front() != '/') return true;
    static const std::set<std::string, std::less<>> common = {
        "/", "/usr", "/usr/local", "/opt", "/lib", "/lib32", "/lib64", "/usr/lib", "/usr/lib32", "/usr/lib64",
        "/usr/local/lib", "/usr/share", "/snap", "/var/lib/flatpak/exports", "/tmp", "/var/tmp", "/home", "/root",
    };
    if (common.count(directory)) return true;
    const size_t slash = directory.rfind('/');
    const std::string_view last = directory.substr(slash + 1);
    // Only the last component is compared, so "/opt/x/bin" is shared while "/opt/x" is not shared
    // by this rule.
    for (std::string_view kind : {"bin", "sbin", "libexec", "games"}) {
        if (last == kind) return true;
    }
    // Multiarch library directories (/usr/lib/x86_64-linux-gnu).
    if (directory.substr(0, slash) == "/usr/lib" || directory.substr(0, slash) == "/lib") {
        if (last.find("-linux-") != std::string_view::npos) return true;
    }
    return otherProgramDirectories_.count(directory) > 0;
}

// Matches the exact directory, not those below it. The keys come from resolved program paths and
// have no trailing slash, so the argument needs the same form.
const DesktopEntry* DesktopEntryIndex::browserWithProgramDirectory(std::string_view directory) const {
    auto it = browserByDirectory_.find(std::string(directory));
    return it == browserByDirectory_.end() ? nullptr : &entries_[it->second];
}

// Judges the name alone and resolves nothing: a link to python3 under another name is recognised
// only if the caller passes the resolved path.
bool DesktopEntryIndex::isLauncherProgram(std::string_view path) {
    size_t slash = path.rfind('/');
    return isLauncherName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const DesktopEntry* DesktopEntryIndex::browserWithExecutablePath(std::string_view realPath) const {
    auto it = browserByExecutable_.find(std::string(realPath));
    return it == browserByExecutable_.end() ? nullptr : &entries_[it->second];
}

const DesktopEntry* DesktopEntryIndex::entryWithID(std::string_view id) const {
    auto it = byID_.find(std::string(id));
    return it == byID_.end() ? nullptr : &entries_[it->second];
}

const DesktopEntry* DesktopEntryIndex::entryWithDesktopFilePath(std::string_view path) const {
    auto it = byPath_.find(std::string(path));
    return it == byPath_.end() ? nullptr : &entries_[it->second];
}

std::vector<const DesktopEntry*> DesktopEntryIndex::entriesWithStartupWMClass(std::string_view wmClass) const {
    std::vector<const DesktopEntry*> out;
    auto it = byWMClass_.find(std::string(wmClass));
    if (it != byWMClass_.end()) {
        for (size_t i : it->second) out.push_back(&entries_[i]);
    }
    return out;
}

// Ids that differ only in case share one key, so "App" and "app" together make the answer null
// rather than a guess.
const DesktopEntry* DesktopEntryIndex::uniqueEntryWithIDIgnoringCase(std::string_view id) const {
    auto it = byLowerID_.find(asciiLower(id));
    if (it == byLowerID_.end() || it->second.size() != 1) return nullptr;
    return &entries_[it->second.front()];
}

// Launchers are included: the real path of python3 returns all entries that run it, in id order.
std::vector<const DesktopEntry*> DesktopEntryIndex::entriesWithExecutablePath(std::string_view realPath) const {
    std::vector<const DesktopEntry*> out;
    auto it = byExecutable_.find(std::string(realPath));
    if (it != byExecutable_.end()) {
        for (size_t i : it->second) out.push_back(&entries_[i]);
    }
    return out;
}

const DesktopEntry* DesktopEntryIndex::uniqueEntryForExecutablePath(std::string_view realPath) const {
    auto it = byExecutable_.find(std::string(realPath));
    // Entries are counted before the launcher flag is looked at, so a launcher entry with the same
    // path also makes the answer ambiguous.
    if (it == byExecutable_.end() || it->second.size() != 1) return nullptr;
    const DesktopEntry& e = entries_[it->second.front()];
    return e.executableIsLauncher ? nullptr : &e;
}

}  // namespace hushwall
