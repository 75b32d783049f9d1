/*
 * Finds the build-id by going from the file header to the program header table, and from there
 * into the note segments until one holds a match. Both entry points run scan, which fetches bytes
 * with readAt, decodes numbers through Reader and hands a segment's contents to buildIDIn. Since
 * pread takes its own offset, the descriptor's file position is neither used nor moved. Sizes and
 * offsets that come from the file are checked before they size a buffer or index into one.
 */
#include "Platform/Desktop/ElfBuildID.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hushwall::elf {

namespace {

constexpr uint32_t kNoteSegment = 4;  // PT_NOTE
constexpr uint32_t kBuildIDNote = 3;  // NT_GNU_BUILD_ID
// With entries held to 256 bytes in scan, the table buffer stays within 512 * 256 = 131072 bytes.
constexpr size_t kMaxProgramHeaders = 512;
constexpr size_t kMaxNoteSegmentBytes = 64 * 1024;
constexpr size_t kMaxNoteSegments = 16;
constexpr size_t kMaxBuildIDBytes = 64;

// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, void* buffer, size_t size, off_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `size` bytes were read, which fails the whole read; a
        // merely short read loops on from `done`.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Reader {
    bool bigEndian = false;

    // `bytes` may be at most 8. The bytes 01 00 give 1 in little-endian order and 256 in
    // big-endian order.
    uint64_t read(const unsigned char* at, size_t bytes) const {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) {
            const size_t shift = bigEndian ? (bytes - 1 - i) * 8 : i * 8;
            v |= static_cast<uint64_t>(at[i]) << shift;
        }
        return v;
    }
};

// `align` must not be zero. With 20 and 8 this is 27 / 8 * 8 = 24.
size_t alignUp(size_t value, size_t align) { return (value + align - 1) / align * align; }

// The build-id note's bytes within one note segment's contents.
std::optional<std::pair<size_t, size_t>> buildIDIn(const std::vector<unsigned char>& notes, size_t align,
                                                   const Reader& r) {
    size_t at = 0;
    while (at + 12 <= notes.size()) {
        const uint64_t nameSize = r.read(&notes[at], 4);
        const uint64_t descSize = r.read(&notes[at + 4], 4);
        const uint64_t type = r.read(&notes[at + 8], 4);
        // Both are 32-bit numbers from the file; holding them to the segment's size keeps the sums
        // below from overflowing.
        if (nameSize > notes.size() || descSize > notes.size()) return std::nullopt;
        // A 4-byte name puts the descriptor at `at` + 16. With `at` 0 and a 20-byte descriptor,
        // the note ends at 36, and the next starts at 36 for alignment 4 or at 40 for 8.
        const size_t descAt = at + alignUp(12 + static_cast<size_t>(nameSize), align);
        if (descAt > notes.size() || descAt + descSize > notes.size()) return std::nullopt;
        // The name size of 4 counts the terminating NUL, which memcmp compares too.
        if (type == kBuildIDNote && nameSize == 4 && std::memcmp(&notes[at + 12], "GNU", 4) == 0 && descSize > 0 &&
            descSize <= kMaxBuildIDBytes) {
            return std::pair{descAt, static_cast<size_t>(descSize)};
        }
        const size_t next = alignUp(descAt + static_cast<size_t>(descSize), align);
        if (next <= at) return std::nullopt;
        at = next;
    }
    return std::nullopt;
}

// The build-id's place, and its bytes as hex text when `hexOut` is given.
std::optional<BuildIDLocation> scan(int fd, std::string* hexOut) {
    unsigned char header[64];
    // 52 bytes are a whole 32-bit header; the last 12 of a 64-bit one are read once the class is
    // known.
    if (!readAt(fd, header, 52, 0)) return std::nullopt;
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0) return std::nullopt;
    const bool wide = header[4] == 2;
    if (header[4] != 1 && !wide) return std::nullopt;
    if (header[5] != 1 && header[5] != 2) return std::nullopt;
    Reader r{header[5] == 2};
    if (wide && !readAt(fd, header + 52, 12, 52)) return std::nullopt;

    const uint64_t tableAt = wide ? r.read(header + 32, 8) : r.read(header + 28, 4);
    const size_t entrySize = static_cast<size_t>(wide ? r.read(header + 54, 2) : r.read(header + 42, 2));
    const size_t count = static_cast<size_t>(wide ? r.read(header + 56, 2) : r.read(header + 44, 2));
    const size_t minimum = wide ? 56 : 32;
    if (count == 0 || count > kMaxProgramHeaders || entrySize < minimum || entrySize > 256) return std::nullopt;
    // Half the range leaves room for readAt to add its progress without overflowing off_t.
    if (tableAt > static_cast<uint64_t>(INT64_MAX) / 2) return std::nullopt;
    std::vector<unsigned char> table(entrySize * count);
    if (!readAt(fd, table.data(), table.size(), static_cast<off_t>(tableAt))) return std::nullopt;

    size_t segmentsRead = 0;
    for (size_t i = 0; i < count && segmentsRead < kMaxNoteSegments; ++i) {
        const unsigned char* h = &table[i * entrySize];
        if (r.read(h, 4) != kNoteSegment) continue;
        const uint64_t offset = wide ? r.read(h + 8, 8) : r.read(h + 4, 4);
        const uint64_t size = wide ? r.read(h + 32, 8) : r.read(h + 16, 4);
        const uint64_t align = wide ? r.read(h + 48, 8) : r.read(h + 28, 4);
        if (size < 12 || size > kMaxNoteSegmentBytes || offset > static_cast<uint64_t>(INT64_MAX) / 2) continue;
        // Counted before the read, so a segment that cannot be read uses up the limit too.
        ++segmentsRead;
        std::vector<unsigned char> notes(static_cast<size_t>(size));
        if (!readAt(fd, notes.data(), notes.size(), static_cast<off_t>(offset))) continue;
        // Any alignment but 8, zero included, is taken as 4, so alignUp never divides by zero.
        if (auto found = buildIDIn(notes, align == 8 ? 8 : 4, r)) {
            if (hexOut) {
                static const char* hex = "0123456789abcdef";
                hexOut->clear();
                for (size_t b = found->first; b < found->first + found->second; ++b) {
                    *hexOut += hex[notes[b] >> 4];
                    *hexOut += hex[notes[b] & 0xF];
                }
            }
            // `first` counts from the segment's start: 16 in a segment at 800 is file offset 816.
            return BuildIDLocation{static_cast<off_t>(offset + found->first), found->second};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<BuildIDLocation> findBuildID(int fd) { return scan(fd, nullptr); }

std::optional<std::string> buildID(int fd) {
    std::string hex;
    if (!scan(fd, &hex)) return std::nullopt;
    return hex;
}

}  // namespace hushwall::elf
