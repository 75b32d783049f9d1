/*
 * Matches the file a process runs against the programs of desktop entries, by inode first, then by
 * build-id, or by size and SHA-256 where there is no build-id. Calls come in through programsOf,
 * which holds mutex_ for the whole lookup; the methods ending in Locked rely on that. indexLocked
 * rebuilds the three lookup maps when another index is passed, and seen_ keeps what was read of
 * each file across indexes. A result stored in seen_ carries the generation it was found for, so a
 * new index makes it stale without the file being read again.
 */
#include "Platform/Desktop/ProgramCopies.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include "Platform/Desktop/ElfBuildID.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

namespace hushwall {

namespace {

// Known files beyond this are forgotten at once (a machine that runs ever
// new programs); each is read again when it shows up again.
constexpr size_t kMaxSeen = 8192;
// A program larger than this is never hashed.
constexpr off_t kMaxHashedBytes = off_t{512} * 1024 * 1024;

std::string_view baseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Programs whose process is whatever they are told to run or do: the
// launchers and interpreters of DesktopEntryIndex, and these runners and
// interpreters (with or without a version: lua5.4, tclsh8.6, php8.2).
bool runsAnotherProgram(std::string_view path) {
    if (DesktopEntryIndex::isLauncherProgram(path)) return true;
    const std::string_view name = baseName(path);
    static const std::set<std::string, std::less<>> names = {
        "nice",   "nohup",   "timeout", "setsid",  "stdbuf",      "taskset",      "ionice", "chrt",
        "unshare", "nsenter", "chroot", "runuser", "su",          "doas",         "firejail", "torsocks",
        "proxychains", "proxychains4", "strace", "ltrace", "valgrind", "gdb",     "xargs",  "watch",
        "systemd-inhibit", "script", "expect", "awk", "gawk",     "mawk",         "nawk",   "Rscript",
        "R",      "pwsh",    "luajit",  "busybox", "toybox",
    };
    if (names.count(name)) return true;
    for (std::string_view stem : {"lua", "tclsh", "wish", "php", "guile"}) {
        // What follows the stem may only be digits, dots and dashes: "lua5.4" leaves "5.4" and
        // matches, bare "lua" leaves nothing and matches, "luac" leaves "c" and does not.
        if (name.size() >= stem.size() && name.substr(0, stem.size()) == stem &&
            name.substr(stem.size()).find_first_not_of("0123456789.-") == std::string_view::npos) {
            return true;
        }
    }
    return name.starts_with("qemu-");
}

FileDescriptor openProgram(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; regularFileKey then turns away
    // whatever is not a regular file.
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

std::optional<fileio::FileKey> regularFileKey(int fd) {
    struct stat st {};
    // Asks the open descriptor, not the path, so the key describes the very file that is read
    // through it afterwards.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fileio::fileKeyOf(st);
}

std::optional<std::string> sha256(int fd) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    char buffer[65536];
    off_t at = 0;
    bool ok = true;
    for (;;) {
        // Reading at an explicit offset leaves the descriptor's own position alone and starts from
        // the first byte wherever that position is.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A failed read gives no digest at all, since a hash of only part of the file could be
            // compared as if it were whole.
            ok = false;
            break;
        }
        if (n == 0) break;
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer), n);
        at += n;
    }
    std::optional<std::string> out;
    // The string belongs to the checksum, so it is copied into out before the checksum is freed.
    if (ok) out = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return out;
}

}  // namespace

ProgramCopies::ProgramCopies(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {
    FileDescriptor self = openProgram("/proc/self/exe");
    // When our own executable cannot be opened, selfKey_ stays empty and isSelfLocked answers
    // false for every file.
    selfKey_ = regularFileKey(self.get());
    if (selfKey_) selfBuildID_ = elf::buildID(self.get());
}

bool ProgramCopies::ownsItsProgram(const DesktopEntry& entry) {
    if (!entry.executablePath || entry.programHidesExecutable() || entry.flatpakAppID || entry.browserID ||
        entry.programIsGivenAFile) {
        return false;
    }
    return !runsAnotherProgram(*entry.executablePath) && !(entry.executable && runsAnotherProgram(*entry.executable));
}

size_t ProgramCopies::filesRead() const {
    std::lock_guard lock(mutex_);
    return filesRead_;
}

size_t ProgramCopies::processesLookedAt() const {
    std::lock_guard lock(mutex_);
    return processesLookedAt_;
}

size_t ProgramCopies::ProcessKeyHash::operator()(const ProcessKey& key) const noexcept {
    // The factor is 2 to the 22nd, so pids below it do not run into the next start time: start 3
    // and pid 100 give 12583012. Wrapping on overflow is harmless, as equality compares both
    // fields.
    return std::hash<unsigned long long>{}(static_cast<unsigned long long>(key.startTime) * 4194304ULL +
                                           static_cast<unsigned long long>(key.pid));
}

// The pointer returned stays valid while other files are added, since unordered_map does not move
// its elements; only clearing seen_ ends it. A caller passing openFile must have taken key from
// that descriptor, as it is not checked again here.
ProgramCopies::Seen* ProgramCopies::seenLocked(const fileio::FileKey& key, const std::filesystem::path& path,
                                               int openFile) {
    if (auto it = seen_.find(key); it != seen_.end()) return &it->second;
    // Declared outside the branch so that a file opened here stays open until its build-id has
    // been read.
    FileDescriptor opened;
    if (openFile < 0) {
        opened = openProgram(path);
        // Another file now (the process ran another program, the file
        // changed): nothing is learnt of this one.
        if (regularFileKey(opened.get()) != key) return nullptr;
        openFile = opened.get();
    }
    ++filesRead_;
    Seen seen;
    seen.buildID = elf::buildID(openFile);
    return &seen_.emplace(key, std::move(seen)).first->second;
}

const std::optional<std::string>& ProgramCopies::digestLocked(const fileio::FileKey& key,
                                                              const std::filesystem::path& path) {
    static const std::optional<std::string> none;
    Seen* seen = seenLocked(key, path);
    if (!seen) return none;
    if (!seen->digestTried) {
        // Set before the attempt, so a file that is too large, changed or unreadable is not tried
        // again while it stays in seen_. Its digest remains empty, and callers must not take two
        // empty digests as equal.
        seen->digestTried = true;
        FileDescriptor fd = openProgram(path);
        if (key.size <= kMaxHashedBytes && regularFileKey(fd.get()) == key) seen->digest = sha256(fd.get());
    }
    return seen->digest;
}

bool ProgramCopies::isSelfLocked(const fileio::FileKey& key, const Seen& seen, const std::filesystem::path& path) {
    if (!selfKey_) return false;
    if (key.device == selfKey_->device && key.inode == selfKey_->inode) return true;
    // If only one side has a build-id the comparison is false, and the contents are never hashed.
    if (seen.buildID || selfBuildID_) return seen.buildID == selfBuildID_;
    if (key.size != selfKey_->size) return false;
    const auto& mine = digestLocked(key, path);
    return mine && mine == digestLocked(*selfKey_, "/proc/self/exe");
}

size_t ProgramCopies::KeyHash::operator()(const fileio::FileKey& key) const noexcept {
    size_t h = std::hash<unsigned long long>{}(static_cast<unsigned long long>(key.inode));
    for (unsigned long long part : {static_cast<unsigned long long>(key.device), static_cast<unsigned long long>(key.size),
                                    static_cast<unsigned long long>(key.mtimeNanoseconds)}) {
        h ^= std::hash<unsigned long long>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

void ProgramCopies::indexLocked(const std::shared_ptr<const DesktopEntryIndex>& index) {
    // Comparing pointers is enough: indexed_ keeps the old index alive, so a new one cannot have
    // its address.
    if (indexed_ == index) return;
    indexed_ = index;
    // Starts at 1 for the first index, so a new Seen, with resolvedFor 0, always counts as
    // unresolved.
    ++generation_;
    byInode_.clear();
    byBuildID_.clear();
    notelessBySize_.clear();
    std::set<std::string> done;
    for (const DesktopEntry& entry : index->entries()) {
        // Several entries may share a program, which is indexed once. The path is recorded only
        // after ownsItsProgram agrees, so an entry left out does not block a later one with the
        // same path.
        if (!ownsItsProgram(entry) || !done.insert(*entry.executablePath).second) continue;
        const std::string& path = *entry.executablePath;
        FileDescriptor fd = openProgram(path);
        const auto key = regularFileKey(fd.get());
        if (!key) continue;
        const Seen* seen = seenLocked(*key, path, fd.get());
        if (!seen || isSelfLocked(*key, *seen, path)) continue;
        byInode_[{key->device, key->inode}].push_back(path);
        if (seen->buildID) {
            byBuildID_[*seen->buildID].push_back(path);
        } else {
            // The key is kept with the path so that digestLocked can later check that the path
            // still leads to this file before hashing it.
            notelessBySize_[key->size].push_back({path, *key});
        }
    }
}

std::vector<std::string> ProgramCopies::programsOf(const std::shared_ptr<const DesktopEntryIndex>& index,
                                                   const ProcessTable::Process& p) {
    // Only processes whose executable could be read (the session user's).
    if (!p.executablePath || !index) return {};
    std::lock_guard lock(mutex_);
    // Forgotten before the lookups: what they hold stays valid meanwhile.
    if (seen_.size() >= kMaxSeen) {
        seen_.clear();
        // Makes indexLocked run again even for the same index, which reads the entry programs back
        // into seen_.
        indexed_.reset();
    }
    if (processes_.size() >= kMaxSeen) processes_.clear();
    indexLocked(index);
    // The file the process runs, looked at once (again after an exec to
    // another path).
    auto [at, fresh] = processes_.try_emplace(ProcessKey{p.pid, p.startTime});
    // An exec keeps pid and start time, so a changed path is what shows that the process now runs
    // something else.
    if (fresh || at->second.path != *p.executablePath) {
        ++processesLookedAt_;
        at->second.path = *p.executablePath;
        struct stat st {};
        const std::filesystem::path exe = procRoot_ / std::to_string(p.pid) / "exe";
        if (::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            at->second.file = fileio::fileKeyOf(st);
        } else {
            at->second.file.reset();
        }
    }
    if (!at->second.file) return {};
    const fileio::FileKey key = *at->second.file;
    // A known file is looked up, its path made only to read a new one.
    auto known = seen_.find(key);
    if (known == seen_.end() || known->second.resolvedFor != generation_) {
        // The path serves only to read an unknown file or to hash one without a build-id.
        const bool needsPath = known == seen_.end() || (!known->second.buildID && !known->second.digestTried);
        const std::filesystem::path exe =
            needsPath ? procRoot_ / std::to_string(p.pid) / "exe" : std::filesystem::path();
        std::set<std::string> found;
        if (auto it = byInode_.find({key.device, key.inode}); it != byInode_.end()) {
            found.insert(it->second.begin(), it->second.end());
        }
        Seen* seen = known != seen_.end() ? &known->second : seenLocked(key, exe);
        // The file was replaced since it was looked at. Matches by inode are still returned, but
        // nothing is stored, so the next call tries again.
        if (!seen) return {found.begin(), found.end()};
        if (seen->buildID) {
            if (auto it = byBuildID_.find(*seen->buildID); it != byBuildID_.end()) {
                found.insert(it->second.begin(), it->second.end());
            }
        } else if (auto it = notelessBySize_.find(key.size); it != notelessBySize_.end()) {
            const std::optional<std::string> mine = digestLocked(key, exe);
            for (const Noteless& program : it->second) {
                if (mine && digestLocked(program.key, program.path) == mine) found.insert(program.path);
            }
        }
        // Looked up again: the digests may have added files.
        seen = &seen_.at(key);
        seen->programs.assign(found.begin(), found.end());
        seen->resolvedFor = generation_;
        known = seen_.find(key);
    }
    std::vector<std::string> out = known->second.programs;
    // Removed from the copy, not from the stored list, which serves every process running this
    // file. If /opt/a is a hard link to the entry program /usr/bin/a, a process run as /opt/a gets
    // /usr/bin/a, and one run as /usr/bin/a gets nothing.
    if (p.executablePath) std::erase(out, *p.executablePath);
    return out;
}

}  // namespace hushwall
