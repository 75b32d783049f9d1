#pragma once
// The GNU build-id of an ELF file: the NT_GNU_BUILD_ID note of one of its
// note segments (".note.gnu.build-id"), which the linker derives from the
// program's contents. Every copy of a file carries the same one.
//
// Only the ELF header, the program headers and the note segments are read
// (with pread, each within a bound); 32- and 64-bit files of either byte
// order. Anything malformed gives none.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace hushwall::elf {

// Where the id's bytes lie in the file.
struct BuildIDLocation {
    off_t offset = 0;
    size_t size = 0;
};

std::optional<BuildIDLocation> findBuildID(int fd);
// The id as lower-case hex text.
std::optional<std::string> buildID(int fd);

}  // namespace hushwall::elf
