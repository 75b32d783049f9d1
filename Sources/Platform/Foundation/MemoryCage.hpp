#pragma once
// A ceiling the kernel itself holds on the memory of a process: a memory
// cgroup of its own, made under the cgroup this process is in (cgroup v2
// when that one lets its children have a memory limit, else the v1 memory
// hierarchy). A process that grows past the limit is ended by the kernel's
// out-of-memory killer, however fast it grows. Where neither can be made
// here (an ordinary user under systemd, say), make() is empty.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace hushwall {

class MemoryCage {
public:
    // A new, empty cage; absent when none can be made here. Cages left by
    // programs that are gone are removed first.
    static std::unique_ptr<MemoryCage> make();
    // Removes the cgroup; it stays when a process still lives in it.
    ~MemoryCage();
    MemoryCage(const MemoryCage&) = delete;
    MemoryCage& operator=(const MemoryCage&) = delete;

    // Moves `pid` into the cage; its later allocations are charged here.
    bool admit(pid_t pid);
    // Bytes charged to the cage now; 0 when unknown.
    size_t usage() const;
    // The most the cage may hold, swap included.
    bool setLimit(size_t bytes);
    // The kernel ended a process in the cage because it reached the limit.
    bool ranOut() const;

    const std::string& path() const { return path_; }

private:
    enum class Version { v1, v2 };
    MemoryCage(Version version, std::string path);
    bool writeLimitFile(const char* name, size_t bytes);

    Version version_;
    std::string path_;
    FileDescriptor usage_;
    size_t limit_ = 0;
};

}  // namespace hushwall
