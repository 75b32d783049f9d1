#pragma once
// What a desktop entry's wrapper runs, found by reading it, never by
// running it:
//   - an env line ("env LANG=C.UTF-8 tool --flag"): the program after env's
//     options and assignments;
//   - a shell script: the programs it hands its process over to with exec
//     ("exec tool ...", "exec env X=1 tool ...", "exec \"$PROGRAM\" ..."
//     where the script gives PROGRAM a value or a default such as
//     ": \"${PROGRAM=tool}\""). A program the script computes in any other
//     way is not found.
// The words come back as written: a bare name (looked up in PATH by the
// caller) or a path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwall::wrapper {

// The program of an env command line, argv[0] being env itself; nothing
// when the line runs none or env's options cannot be followed (-S).
std::optional<std::string> envProgram(const std::vector<std::string>& argv);

// The programs a shell script's text execs, in the order found, each once.
std::vector<std::string> scriptExecPrograms(std::string_view text);

// Whether a process's command line (NUL-separated, as /proc/PID/cmdline)
// carries this text as an option's value: "-class UXTerm",
// "--class=UXTerm", "--app-id org.example.Tool".
bool commandLineCarries(std::string_view cmdline, std::string_view value);

}  // namespace hushwall::wrapper
