#pragma once
// Read system calls made so far (syscr in /proc/.../io), successful or not:
// by every thread of this process, or by the calling thread alone. Taking
// a count reads once itself.
#include <cstdint>
#include <fstream>
#include <string>

namespace hushwall::test {

inline uint64_t readCallsIn(const char* ioFile) {
    std::ifstream io(ioFile);
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return 0;
}

inline uint64_t readCalls() { return readCallsIn("/proc/self/io"); }

// The calling thread's: what other threads read meanwhile is left out.
inline uint64_t threadReadCalls() { return readCallsIn("/proc/thread-self/io"); }

// What counting the calling thread's reads reads itself, between two counts.
inline uint64_t threadReadCallsFloor() {
    const uint64_t before = threadReadCalls();
    return threadReadCalls() - before;
}

}  // namespace hushwall::test
