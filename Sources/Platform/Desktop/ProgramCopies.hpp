#pragma once
// Which desktop entries' own programs a process's executable is, wherever
// it lies and whatever it is called: the same file (a hard link, a bind
// mount: the same device and inode), or a copy of one (the same GNU
// build-id, ElfBuildID.hpp; for a program without one, the same size and
// contents).
//
// An entry's own program is the real path of its Exec program when that is
// the entry's application alone. Left out, so that a copy never names them:
//   - launchers, interpreters, shells, env and other programs that run
//     another (DesktopEntryIndex::isLauncherProgram, and the runners and
//     interpreters this file lists), and entries whose command line hands
//     the program a file (a script to run): a Python program is no Python
//     entry's application;
//   - scripts (the process of a script is its interpreter's) and flatpak;
//   - browsers' programs and web apps: a copy never makes a program a
//     browser;
//   - this program itself (the same file, build-id or contents as
//     /proc/self/exe).
//
// Cost: each entry program is looked at once per index (a stat, the ELF
// header, program headers and note segments). A process is looked at once,
// the first time it is asked about (a stat of /proc/PID/exe: the file it
// runs), and its executable read once per file (device, inode, size and
// modification time); after that, a process costs a lookup (what its file
// is, found once per index). Contents are hashed (SHA-256, GLib) only when
// a program without a build-id has the size of an entry program without
// one. Thread-safe.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

class ProgramCopies {
public:
    // `procRoot`: where /proc/PID/exe is opened.
    explicit ProgramCopies(std::filesystem::path procRoot);

    // The entry programs (real paths, the process's own path left out) that
    // the process's executable is, sorted.
    std::vector<std::string> programsOf(const std::shared_ptr<const DesktopEntryIndex>& index,
                                        const ProcessTable::Process& process);

    // Whether the entry's program is its own (see above; this program aside).
    static bool ownsItsProgram(const DesktopEntry& entry);

    // How many executables were read, and processes looked at, so far
    // (tests, benchmarks).
    size_t filesRead() const;
    size_t processesLookedAt() const;

private:
    struct Seen {
        std::optional<std::string> buildID;
        bool digestTried = false;
        std::optional<std::string> digest;
        // The entry programs it is, found for the index of that generation.
        uint64_t resolvedFor = 0;
        std::vector<std::string> programs;
    };
    struct KeyHash {
        size_t operator()(const fileio::FileKey& key) const noexcept;
    };
    // A process, and the file it runs under the path it was asked with.
    struct ProcessKey {
        pid_t pid;
        uint64_t startTime;
        friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
    };
    struct ProcessKeyHash {
        size_t operator()(const ProcessKey& key) const noexcept;
    };
    struct ProcessFile {
        std::string path;
        std::optional<fileio::FileKey> file;
    };
    struct Noteless {
        std::string path;
        fileio::FileKey key;
    };
    using Inode = std::pair<dev_t, ino_t>;

    void indexLocked(const std::shared_ptr<const DesktopEntryIndex>& index);
    // What is known of the file, read when it is not yet (from `openFile`,
    // else opened at `path`); none when `path` is no longer that file.
    Seen* seenLocked(const fileio::FileKey& key, const std::filesystem::path& path, int openFile = -1);
    const std::optional<std::string>& digestLocked(const fileio::FileKey& key, const std::filesystem::path& path);
    bool isSelfLocked(const fileio::FileKey& key, const Seen& seen, const std::filesystem::path& path);

    const std::filesystem::path procRoot_;
    mutable std::mutex mutex_;
    std::shared_ptr<const DesktopEntryIndex> indexed_;
    std::map<Inode, std::vector<std::string>> byInode_;
    std::unordered_map<std::string, std::vector<std::string>> byBuildID_;
    std::map<off_t, std::vector<Noteless>> notelessBySize_;
    std::unordered_map<fileio::FileKey, Seen, KeyHash> seen_;
    uint64_t generation_ = 0;  // of the index, counted from 1
    std::unordered_map<ProcessKey, ProcessFile, ProcessKeyHash> processes_;
    size_t processesLookedAt_ = 0;
    size_t filesRead_ = 0;
    // This program: its file and what it says.
    std::optional<fileio::FileKey> selfKey_;
    std::optional<std::string> selfBuildID_;
};

}  // namespace hushwall
