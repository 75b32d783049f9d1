/*
 * Reads regular files up to a size limit, replaces files whole, and clears away what interrupted
 * writes left behind. A write goes to a randomly named temporary file in the same folder, is
 * synced, and is then renamed over the name, so a reader sees the old contents or the new. The
 * cleanup recognises those files by the pattern temporaryName gives them, so that function and
 * isTemporaryName must change together. Paths that are links are resolved by linkTarget, for
 * writing as well as for cleaning up.
 */
#include "Platform/Foundation/FileIO.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <random>

namespace hushwall::fileio {

namespace {

ReadResult readOpenFile(int fd, size_t maxBytes) {
    ReadResult r;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        r.error = errno;
        return r;
    }
    // Checked on the open descriptor, not the path, so the file tested is the file read.
    if (!S_ISREG(st.st_mode)) {
        r.status = ReadStatus::notRegularFile;
        return r;
    }
    std::string out;
    // The size is a hint for the reservation; files under /proc report 0 and still have contents.
    size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
    out.reserve(std::min(hint, maxBytes) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            return r;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Counted on the bytes read, as a file may grow meanwhile. Exactly maxBytes is still
        // accepted.
        if (out.size() > maxBytes) {
            r.status = ReadStatus::tooLarge;
            return r;
        }
    }
    r.status = ReadStatus::ok;
    r.bytes = std::move(out);
    return r;
}

ReadResult readWith(int dirfd, const char* name, ReadOptions options) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
    // checked. O_NOCTTY keeps a terminal from becoming the process's controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!options.followSymlinks) flags |= O_NOFOLLOW;
    int fd = ::openat(dirfd, name, flags);
    if (fd < 0) {
        ReadResult r;
        r.error = errno;
        if (errno == ENOENT) {
            r.status = ReadStatus::notFound;
        } else if (errno == ELOOP || errno == ENXIO) {
            // ELOOP is what O_NOFOLLOW gives for a link, ENXIO what opening a socket gives.
            r.status = ReadStatus::notRegularFile;
        } else {
            r.status = ReadStatus::failed;
        }
        return r;
    }
    ReadResult r = readOpenFile(fd, options.maxBytes);
    ::close(fd);
    return r;
}

// Keeps the folder part of the name, because a rename cannot cross file systems: "conf/a" becomes
// "conf/.a.", 16 hex digits and ".tmp".
std::string temporaryName(const char* name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string base(name);
    auto slash = base.rfind('/');
    std::string dir = slash == std::string::npos ? "" : base.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? base : base.substr(slash + 1);
    char suffix[17];
    static const char* hex = "0123456789abcdef";
    uint64_t v = rng();
    for (int i = 0; i < 16; ++i) suffix[i] = hex[(v >> (i * 4)) & 0xF];
    suffix[16] = 0;
    return dir + "." + file + "." + suffix + ".tmp";
}

}  // namespace

ReadResult readRegularFile(const std::filesystem::path& path, ReadOptions options) {
    return readWith(AT_FDCWD, path.c_str(), options);
}

ReadResult readRegularFileAt(int dirfd, const char* name, ReadOptions options) {
    return readWith(dirfd, name, options);
}

WriteResult writeFileAtomicallyAt(int dirfd, const char* name, std::string_view bytes, mode_t mode) {
    WriteResult r;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = temporaryName(name);
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Another random name is tried when this one is taken, up to eight times; a different
        // error would come back for any name.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        r.error = errno;
        r.step = "open";
        return r;
    }
    auto fail = [&](const char* step) {
        // Saved first, since close and unlinkat may overwrite errno.
        r.error = errno;
        r.step = step;
        ::close(fd);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return r;
    };
    // The mode given to openat is cut by the umask; this sets it in full.
    if (::fchmod(fd, mode) != 0) return fail("open");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) return fail("fsync");
    // Does not go through fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        r.error = errno;
        r.step = "write";
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return r;
    }
    if (::renameat(dirfd, tmp.c_str(), dirfd, name) != 0) {
        r.error = errno;
        r.step = "rename";
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return r;
    }
    r.ok = true;
    return r;
}

// Follows a chain of links to the path at its end, which need not exist itself, though its folder
// must. The folder comes back resolved, the last name as written. Nothing is returned for a loop.
std::optional<std::filesystem::path> linkTarget(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // As many links as the kernel follows (ELOOP beyond).
    for (int hop = 0; hop <= 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            std::filesystem::path parent = at.parent_path();
            if (parent.empty()) parent = ".";
            char resolved[PATH_MAX];
            if (!::realpath(parent.c_str(), resolved)) return std::nullopt;
            return std::filesystem::path(resolved) / at.filename();
        }
        char target[PATH_MAX];
        ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) return std::nullopt;
        std::filesystem::path next(std::string(target, static_cast<size_t>(n)));
        // A relative target counts from the link's own folder: "/a/b/link" to "../c" gives
        // "/a/b/../c", which realpath tidies at the end.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return std::nullopt;
}

WriteResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Links links) {
    struct stat st {};
    // With Links::replace the rename puts a regular file where the link was. Otherwise the link
    // stays and the file it leads to is replaced, after the checks below.
    if (links == Links::replace || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return writeFileAtomicallyAt(AT_FDCWD, path.c_str(), bytes, mode);
    }
    WriteResult r;
    r.step = "link";
    const std::optional<std::filesystem::path> target = linkTarget(path);
    auto refused = [&](int error, const std::string& why) {
        r.error = error;
        r.detail = "refused, it leads to " + (target ? target->string() : std::string("nowhere")) + why;
        return r;
    };
    if (!target) return refused(ELOOP, " (a loop of links, or a folder that is not there)");
    struct stat at {};
    // A target that does not exist yet is accepted and will be created; one that exists must be a
    // regular file of this user.
    if (::lstat(target->c_str(), &at) == 0) {
        if (!S_ISREG(at.st_mode)) return refused(EINVAL, ", which is not a regular file");
        if (at.st_uid != ::geteuid()) return refused(EPERM, ", which belongs to another user");
    } else if (errno != ENOENT) {
        r.error = errno;
        return r;
    }
    const std::filesystem::path folder = target->parent_path();
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        r.error = errno;
        return r;
    }
    if (dir.st_uid != ::geteuid() && dir.st_uid != 0) return refused(EPERM, ", in a folder of another user");
    // Replacing by rename needs rights on the folder, not on the file. AT_EACCESS asks for the
    // effective user, the one the write will run as.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return refused(EACCES, ", in a folder this user may not write to");
    }
    return writeFileAtomicallyAt(AT_FDCWD, target->c_str(), bytes, mode);
}

bool isTemporaryName(std::string_view entry, std::string_view name) {
    // "." NAME "." 16 hex digits ".tmp"
    constexpr size_t kTail = 1 + 16 + 4;
    // The shortest match has a one-letter name: ".a." with 16 digits and ".tmp" is 23 characters,
    // 2 more than kTail.
    if (entry.size() < 1 + 1 + kTail || entry.front() != '.' || !entry.ends_with(".tmp")) return false;
    const std::string_view digits = entry.substr(entry.size() - 4 - 16, 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    if (entry[entry.size() - kTail] != '.') return false;
    const std::string_view base = entry.substr(1, entry.size() - 1 - kTail);
    // An empty name asks whether the entry is a temporary file of any name.
    return name.empty() ? !base.empty() : base == name;
}

// Removes temporary files of this user last modified before the given moment, so writes begun
// later are left alone. Without names it takes every entry that fits the pattern. Folders are
// entered down to `depth` levels, and what cannot be opened or examined is passed over.
size_t removeLeftoverTemporaryFiles(const std::filesystem::path& directory, const std::vector<std::string>& names,
                                    std::chrono::system_clock::time_point before, int depth) {
    const long long beforeNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    size_t removed = 0;
    std::vector<std::string> folders;
    {
        DIR* d = ::opendir(directory.c_str());
        if (!d) return 0;
        const int fd = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            const std::string_view entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            const bool ours = names.empty() ? isTemporaryName(entry)
                                            : std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                                                  return isTemporaryName(entry, n);
                                              });
            struct stat st {};
            // Links are not followed, so a link to a folder is never descended into.
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (ours && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec < beforeNs &&
                ::unlinkat(fd, e->d_name, 0) == 0) {
                ++removed;
            } else if (!ours && depth > 0 && S_ISDIR(st.st_mode)) {
                // Collected now and visited after closedir, so the recursion does not hold a
                // directory open at each level.
                folders.emplace_back(entry);
            }
        }
        ::closedir(d);
    }
    for (const std::string& folder : folders) {
        removed += removeLeftoverTemporaryFiles(directory / folder, names, before, depth - 1);
    }
    // A linked file's writes go beside its target.
    for (const std::string& name : names) {
        struct stat st {};
        if (::lstat((directory / name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        auto target = linkTarget(directory / name);
        if (!target || target->filename().empty()) continue;
        std::error_code ec;
        // The same folder under another path was swept above.
        if (std::filesystem::equivalent(target->parent_path(), directory, ec)) continue;
        // Searches for the target's own name, since a write through the link names its temporary
        // file after the target.
        removed += removeLeftoverTemporaryFiles(target->parent_path(), {target->filename().string()}, before);
    }
    return removed;
}

std::optional<std::chrono::system_clock::time_point> processStartTime() {
    auto stat = readRegularFile("/proc/self/stat", {.maxBytes = 4096});
    if (!stat.ok()) return std::nullopt;
    // Field 22, the start in clock ticks after boot, counted after the name.
    const size_t close = stat.bytes.rfind(')');
    // The process name stands in parentheses and may itself contain spaces or ")", so counting
    // starts after the last one, at field 3.
    if (close == std::string::npos) return std::nullopt;
    size_t at = close + 1;
    unsigned long long ticks = 0;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.bytes.size() && stat.bytes[at] == ' ') ++at;
        const size_t end = stat.bytes.find(' ', at);
        if (field == 22) {
            const std::string text = stat.bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
            if (ec != std::errc()) return std::nullopt;
        }
        if (end == std::string::npos && field < 22) return std::nullopt;
        at = end;
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    // The boot's instant on the wall clock, to the nanosecond (the kernel
    // counts the start from boot, suspended time included).
    timespec wall {}, sinceBoot {};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
        return std::nullopt;
    }
    // Wall clock less time since boot: 1000 s and 400 s put the boot at 600 s.
    const long long bootNs = (static_cast<long long>(wall.tv_sec) - sinceBoot.tv_sec) * 1000000000LL +
                             (wall.tv_nsec - sinceBoot.tv_nsec);
    // Whole seconds and the remainder are converted apart, so that ticks are not multiplied by a
    // billion and overflow. At 100 ticks a second, 250 ticks give 2 s plus 50 ticks, or 0.5 s.
    const long long startNs =
        bootNs + static_cast<long long>(ticks / static_cast<unsigned long long>(hz)) * 1000000000LL +
        static_cast<long long>(ticks % static_cast<unsigned long long>(hz)) * 1000000000LL / hz;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(startNs)));
}

bool ensureDirectory(const std::filesystem::path& dir, mode_t mode, int* error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        if (error) *error = ENOTDIR;
        return false;
    }
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // An existing part is no error: "/a/b" tries "/", "/a" and "/a/b" in turn, and another
        // process may make one meanwhile. EEXIST can also mean a plain file, hence the last stat.
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            if (error) *error = errno;
            return false;
        }
    }
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = ENOTDIR;
    return false;
}

// Any failure, not just a missing file, leaves `exists` at its default. When links are followed,
// isSymlink comes out false, as the target is what gets described.
FileStatus statPath(const std::filesystem::path& path, bool followSymlinks) {
    FileStatus s;
    struct stat st {};
    int rc = followSymlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return s;
    s.exists = true;
    s.isRegular = S_ISREG(st.st_mode);
    s.isDirectory = S_ISDIR(st.st_mode);
    s.isSymlink = S_ISLNK(st.st_mode);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtimeNanoseconds = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

// Uses the same nanosecond sum as statPath, so the two modification times can be compared
// directly.
FileKey fileKeyOf(const struct stat& st) {
    return FileKey{st.st_dev, st.st_ino, st.st_size,
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace hushwall::fileio
