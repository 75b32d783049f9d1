/*
 * Finds where this process sits in the cgroup file system and makes a child group there whose
 * memory can be limited and watched. make() joins two views from /proc, the mounts and the
 * process's own group paths, into a parent directory, trying v2 before v1. The cage then works
 * through small control files in its directory: a process is admitted, the limit set, and usage
 * and kills read back. The version chosen at creation decides which file names are used from then
 * on. Destroying the cage removes the directory.
 */
#include "Platform/Foundation/MemoryCage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace hushwall {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "hushwall-rules-";

struct Mount {
    std::string root;
    std::string point;
};

// The cgroup mounts: the v2 one, and the v1 one that holds the memory
// controller.
struct Mounts {
    std::optional<Mount> unified;
    std::optional<Mount> memory;
};

Mounts cgroupMounts() {
    Mounts out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> before;
        std::string field;
        while (fields >> field && field != "-") before.push_back(field);
        std::string type, source, options;
        fields >> type >> source >> options;
        if (before.size() < 5) continue;
        Mount mount{before[3], before[4]};
        if (type == "cgroup2" && !out.unified) {
            out.unified = mount;
        } else if (type == "cgroup" && !out.memory) {
            // The v1 controllers are separate mounts, told apart by their options: "rw,memory"
            // matches, "rw,cpu" does not.
            std::istringstream list(options);
            std::string option;
            while (std::getline(list, option, ',')) {
                if (option == "memory") out.memory = mount;
            }
        }
    }
    return out;
}

// This process's cgroup in the v2 hierarchy and in the v1 memory one.
struct OwnGroups {
    std::optional<std::string> unified;
    std::optional<std::string> memory;
};

OwnGroups ownGroups() {
    OwnGroups out;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        // Only the first two colons separate fields, so a path may hold colons itself.
        // "5:cpu,memory:/a" gives the controllers "cpu,memory" and the path "/a"; "0::/a" has no
        // controllers and is the v2 entry.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            out.unified = path;
            continue;
        }
        std::istringstream list(controllers);
        std::string controller;
        while (std::getline(list, controller, ',')) {
            if (controller == "memory") out.memory = path;
        }
    }
    return out;
}

// Where the cgroup `path` of a mount's hierarchy is in the file system.
std::optional<std::string> directoryOf(const Mount& mount, const std::string& path) {
    // A mount may show only a subtree of the hierarchy, so its root is cut off the path. With root
    // "/box/a" and point "/cg", "/box/a/x" becomes "/cg/x", while "/box/ab" is refused because the
    // match must end at a slash.
    if (mount.root == "/") return mount.point + (path == "/" ? "" : path);
    if (path.compare(0, mount.root.size(), mount.root) == 0 &&
        (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
        return mount.point + path.substr(mount.root.size());
    }
    return std::nullopt;
}

bool exists(const std::string& path) {
    struct stat s;
    return ::stat(path.c_str(), &s) == 0;
}

bool writeText(const std::string& path, std::string_view text) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // The value goes out in one write, as the kernel parses a control file per write; a short
    // write counts as failure.
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The value of `key` in a flat keyed cgroup file ("key value" lines).
std::optional<size_t> keyedValue(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    std::string name;
    size_t value = 0;
    while (in >> name >> value) {
        // Whole names are compared, so "oom_kill" does not match the "oom_kill_disable" line. A
        // line without a number after its name ends the search.
        if (name == key) return value;
    }
    return std::nullopt;
}

std::optional<size_t> numberIn(const std::string& path) {
    std::ifstream in(path);
    size_t value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

// Cages of programs that ended without removing them; a cage still in use
// is not empty and stays.
void removeAbandoned(const std::string& parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(kPrefix.size());
        pid_t owner = 0;
        // For "hushwall-rules-1234-0" the rest is "1234-0", so the owner is 1234 and end stands at
        // the dash. Reading *end is valid even when digits fill the rest, since it then meets the
        // string's terminator.
        auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (parsed != std::errc() || end == rest.data() || *end != '-' || owner <= 0) continue;
        // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves it
        // gone; a permission error means it lives under another user, so the directory stays.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        ::rmdir(entry.path().c_str());
    }
}

std::string nextName() {
    static std::atomic<unsigned> counter{0};
    // The process id lets removeAbandoned() tell whose cage this is, and the counter keeps several
    // cages of one process apart. Both functions must agree on this format.
    return std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A new directory under `parent` that holds `needed`; removed again when it
// does not.
std::optional<std::string> makeChild(const std::string& parent, const char* needed) {
    removeAbandoned(parent);
    const std::string path = parent + "/" + nextName();
    if (::mkdir(path.c_str(), 0755) != 0) return std::nullopt;
    // The kernel fills a new cgroup directory with control files itself. The needed one is missing
    // when the parent does not pass the memory controller on to its children.
    if (!exists(path + "/" + needed)) {
        ::rmdir(path.c_str());
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::unique_ptr<MemoryCage> MemoryCage::make() {
    const Mounts mounts = cgroupMounts();
    const OwnGroups own = ownGroups();
    if (mounts.unified && own.unified) {
        if (auto parent = directoryOf(*mounts.unified, *own.unified)) {
            if (auto path = makeChild(*parent, "memory.max")) {
                std::unique_ptr<MemoryCage> cage(new MemoryCage(Version::v2, *path));
                // A cage whose usage file did not open is dropped here, and its destructor removes
                // the directory before v1 is tried.
                if (cage->usage_.get() >= 0) return cage;
            }
        }
    }
    if (mounts.memory && own.memory) {
        if (auto parent = directoryOf(*mounts.memory, *own.memory)) {
            if (auto path = makeChild(*parent, "memory.limit_in_bytes")) {
                std::unique_ptr<MemoryCage> cage(new MemoryCage(Version::v1, *path));
                if (cage->usage_.get() >= 0) return cage;
            }
        }
    }
    return nullptr;
}

MemoryCage::MemoryCage(Version version, std::string path) : version_(version), path_(std::move(path)) {
    const std::string usage = path_ + (version_ == Version::v2 ? "/memory.current" : "/memory.usage_in_bytes");
    usage_ = FileDescriptor(::open(usage.c_str(), O_RDONLY | O_CLOEXEC));
    // Swap would let the cage's processes hold more than the limit in all.
    if (version_ == Version::v2) writeText(path_ + "/memory.swap.max", "0");
}

// A plain rmdir is enough although control files are still listed, because the kernel does not
// count them as contents of a cgroup.
MemoryCage::~MemoryCage() {
    usage_ = FileDescriptor();
    ::rmdir(path_.c_str());
}

bool MemoryCage::admit(pid_t pid) { return writeText(path_ + "/cgroup.procs", std::to_string(pid)); }

size_t MemoryCage::usage() const {
    char buffer[32];
    // Reading at offset 0 makes the one open descriptor give a fresh figure each time. The buffer
    // holds the 20 digits of the largest 64-bit number, and parsing stops at the newline.
    const ssize_t n = ::pread(usage_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    size_t value = 0;
    auto [end, ec] = std::from_chars(buffer, buffer + n, value);
    (void)end;
    return ec == std::errc() ? value : 0;
}

bool MemoryCage::writeLimitFile(const char* name, size_t bytes) {
    return writeText(path_ + "/" + name, std::to_string(bytes));
}

bool MemoryCage::setLimit(size_t bytes) {
    if (version_ == Version::v2) {
        if (!writeLimitFile("memory.max", bytes)) return false;
        limit_ = bytes;
        return true;
    }
    // v1 keeps memory and swap together at or above memory alone: raise the
    // pair first, lower memory first. Without swap accounting the second
    // file is missing and memory alone is the limit.
    const bool raising = bytes > limit_ && limit_ != 0;
    if (raising) writeLimitFile("memory.memsw.limit_in_bytes", bytes);
    if (!writeLimitFile("memory.limit_in_bytes", bytes)) return false;
    if (!raising) writeLimitFile("memory.memsw.limit_in_bytes", bytes);
    limit_ = bytes;
    return true;
}

bool MemoryCage::ranOut() const {
    if (version_ == Version::v2) return keyedValue(path_ + "/memory.events", "oom_kill").value_or(0) > 0;
    // An oom_control file without an "oom_kill" line falls through to failcnt, which counts the
    // times the limit was hit.
    if (auto kills = keyedValue(path_ + "/memory.oom_control", "oom_kill")) return *kills > 0;
    return numberIn(path_ + "/memory.failcnt").value_or(0) > 0;
}

}  // namespace hushwall
