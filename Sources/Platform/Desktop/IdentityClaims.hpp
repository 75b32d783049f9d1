#pragma once
// Whether what a process says of itself (its windows' class or application
// id, GIO_LAUNCHED_DESKTOP_FILE) may name a desktop entry.
//
// The claim holds when the entry's program is the process's real executable,
// or the entry program that executable is a copy of (ProgramCopies.hpp).
// A window's class or application id also holds when the entry's program is
// a wrapper (an env line, a script) that hands over to the process's real
// executable and the process's command line carries that class as an
// option's value (uxterm execs "xterm -class UXTerm"), whether or not the
// executable has an entry of its own (the listing keeps that one beside the
// claimed one); never for a browser's entry.
// Otherwise it holds only when the entry's program is a launcher or wrapper
// script that hides the real one, the executable names no entry of its own,
// and there is evidence a program cannot give itself with a flag:
//   - an entry that runs flatpak: the process runs in that application's
//     sandbox (its cgroup "app-flatpak-ID-N.scope", or its root's
//     /.flatpak-info naming the application);
//   - any other: the process or one of its ancestors was started from that
//     entry (GIO_LAUNCHED_DESKTOP_FILE with the PID its own), or its
//     executable is installed where only root can put one (the file and its
//     directory owned by root and writable by no one else). A session user's
//     own copy of a program fails that; in a root session it proves nothing,
//     and such claims stand as they would without it.
// A claim to a browser also needs a readable executable that is no launcher
// or interpreter.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Desktop/DesktopEntryIndex.hpp"
#include "Platform/Desktop/ProcessTable.hpp"

namespace hushwall {

class IdentityClaims {
public:
    // `processes`: the scan the claims are judged in, by pid (for ancestors).
    IdentityClaims(const DesktopEntryIndex& index, std::filesystem::path procRoot,
                   const std::unordered_map<pid_t, const ProcessTable::Process*>& processes);

    // `exeEntry`: the entry the process's executable names, if any.
    // `windowClaim`: the window class or application id that named the
    // entry; empty for a claim of the launch environment. `sameProgram`:
    // the entry programs the executable is a copy of (ProgramCopies).
    bool accepts(const ProcessTable::Process& process, const DesktopEntry* exeEntry, const DesktopEntry* claimed,
                 std::string_view windowClaim = {}, const std::vector<std::string>& sameProgram = {}) const;

    // The application a .flatpak-info text names ([Application] name=).
    static std::optional<std::string> flatpakInfoApplication(std::string_view text);

    // The file and its directory are owned by root and writable by no one else.
    static bool installedByRoot(const std::string& executablePath);

private:
    bool inFlatpakSandbox(const ProcessTable::Process& process, const std::string& appID) const;
    bool startedByWrapper(const ProcessTable::Process& process, const DesktopEntry& claimed,
                          std::string_view windowClaim, const std::vector<std::string>& sameProgram) const;
    bool startedFromEntry(const ProcessTable::Process& process, const DesktopEntry& claimed) const;

    const DesktopEntryIndex& index_;
    const std::filesystem::path procRoot_;
    const std::unordered_map<pid_t, const ProcessTable::Process*>& processes_;
};

}  // namespace hushwall
