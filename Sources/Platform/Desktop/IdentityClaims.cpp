/*
 * Judges whether a process may go by the desktop entry it claims, trying the strongest grounds
 * first. accepts compares executables, then looks for a wrapper's hand-over, and only for an entry
 * that hides its program turns to the sandbox, the launch ancestry or root ownership. Evidence
 * comes from the scanned process table and from bounded reads below procRoot_. A file that cannot
 * be read counts as no evidence, so the claim fails on that ground.
 */
#include "Platform/Desktop/IdentityClaims.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>

#include "Platform/Desktop/ProcFormats.hpp"
#include "Platform/Desktop/WrapperPrograms.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace hushwall {

namespace {

constexpr size_t kMaxFlatpakInfoBytes = 64 * 1024;
constexpr size_t kMaxCommandLineBytes = 64 * 1024;
// Launch chains are short; a loop in a fixture or a torn scan ends here.
constexpr int kMaxAncestors = 32;

// Owned by root and writable by no one else.
bool rootOnly(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so the target's owner and mode decide. Mode 0755 passes, while
    // 0775 fails on the group's write bit.
    if (::stat(path.c_str(), &st) != 0) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// The index and the process map are kept by reference; both, and the processes the map points to,
// must outlive this object.
IdentityClaims::IdentityClaims(const DesktopEntryIndex& index, std::filesystem::path procRoot,
                               const std::unordered_map<pid_t, const ProcessTable::Process*>& processes)
    : index_(index), procRoot_(std::move(procRoot)), processes_(processes) {}

bool IdentityClaims::accepts(const ProcessTable::Process& p, const DesktopEntry* exeEntry, const DesktopEntry* claimed,
                             std::string_view windowClaim, const std::vector<std::string>& sameProgram) const {
    if (!claimed) return false;
    // Checked ahead of the matches below, so that not even an equal path lets a launcher or an
    // unreadable executable claim a browser.
    if (claimed->browserID && (!p.executablePath || DesktopEntryIndex::isLauncherProgram(*p.executablePath))) {
        return false;
    }
    if (p.executablePath && claimed->executablePath && *claimed->executablePath == *p.executablePath) return true;
    // A copy is its program, but never a browser.
    if (!claimed->browserID && claimed->executablePath &&
        std::find(sameProgram.begin(), sameProgram.end(), *claimed->executablePath) != sameProgram.end()) {
        return true;
    }
    if (!claimed->browserID && startedByWrapper(p, *claimed, windowClaim, sameProgram)) return true;
    // From here on the executables do not match, so an entry whose program is not hidden is
    // refused, as is a process whose own executable already names one.
    if (!claimed->programHidesExecutable() || exeEntry) return false;
    // A flatpak entry is decided by the sandbox alone; neither ancestry nor root ownership can
    // stand in for it.
    if (claimed->flatpakAppID) return inFlatpakSandbox(p, *claimed->flatpakAppID);
    if (startedFromEntry(p, *claimed)) return true;
    return p.executablePath && installedByRoot(*p.executablePath);
}

bool IdentityClaims::inFlatpakSandbox(const ProcessTable::Process& p, const std::string& appID) const {
    // For org.example.App the cgroup id sought is "flatpak-org.example.App".
    const std::string scoped = "flatpak-" + appID;
    if (std::find(p.cgroupApplicationIDs.begin(), p.cgroupApplicationIDs.end(), scoped) != p.cgroupApplicationIDs.end()) {
        return true;
    }
    fileio::ReadOptions options;
    options.maxBytes = kMaxFlatpakInfoBytes;
    // The pid's "root" link leads to the file system as that process sees it, so this is the
    // sandbox's own file.
    auto read = fileio::readRegularFile(procRoot_ / std::to_string(p.pid) / "root" / ".flatpak-info", options);
    if (!read.ok()) return false;
    return flatpakInfoApplication(read.bytes) == appID;
}

bool IdentityClaims::startedByWrapper(const ProcessTable::Process& p, const DesktopEntry& claimed,
                                      std::string_view windowClaim, const std::vector<std::string>& sameProgram) const {
    // An empty windowClaim marks a claim from the launch environment, which has no class to look
    // for on the command line.
    if (windowClaim.empty() || !p.executablePath) return false;
    const auto& wrapped = claimed.wrappedExecutablePaths;
    const auto runs = [&](const std::string& program) {
        return program == *p.executablePath ||
               std::find(sameProgram.begin(), sameProgram.end(), program) != sameProgram.end();
    };
    if (std::none_of(wrapped.begin(), wrapped.end(), runs)) return false;
    const std::filesystem::path dir = procRoot_ / std::to_string(p.pid);
    fileio::ReadOptions options;
    options.maxBytes = kMaxCommandLineBytes;
    // The command line has to be read before stat: a start time that still matches afterwards
    // shows that the pid had not passed to another process in between.
    auto cmdline = fileio::readRegularFile(dir / "cmdline", options);
    if (!cmdline.ok() || !wrapper::commandLineCarries(cmdline.bytes, windowClaim)) return false;
    // Read from the process listed, not from one that took its pid since.
    options.maxBytes = 4096;
    auto stat = fileio::readRegularFile(dir / "stat", options);
    if (!stat.ok()) return false;
    auto fields = proc::parseStat(stat.bytes);
    return fields && fields->startTime == p.startTime;
}

// Climbs from the process through its parents. Entries are compared by address, so `claimed` must
// come from index_ itself. The walk fails at a parent missing from the scan, at a process that is
// its own parent, or after 32 steps.
bool IdentityClaims::startedFromEntry(const ProcessTable::Process& p, const DesktopEntry& claimed) const {
    const ProcessTable::Process* at = &p;
    for (int step = 0; at && step < kMaxAncestors; ++step) {
        if (at->launchedDesktopFile && index_.entryWithDesktopFilePath(*at->launchedDesktopFile) == &claimed) return true;
        auto parent = processes_.find(at->ppid);
        if (parent == processes_.end() || parent->second == at) return false;
        // A parent that started later is a reused pid, not this one's parent.
        if (parent->second->startTime > at->startTime) return false;
        at = parent->second;
    }
    return false;
}

bool IdentityClaims::installedByRoot(const std::string& executablePath) {
    const std::filesystem::path path(executablePath);
    // A relative path is refused first, since it would be looked up from this process's working
    // directory. For /usr/bin/xterm both the file and /usr/bin must pass.
    return path.is_absolute() && rootOnly(path) && rootOnly(path.parent_path());
}

std::optional<std::string> IdentityClaims::flatpakInfoApplication(std::string_view text) {
    GKeyFile* keyFile = g_key_file_new();
    std::optional<std::string> name;
    if (g_key_file_load_from_data(keyFile, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* value = g_key_file_get_string(keyFile, "Application", "name", nullptr)) {
            // An empty name counts as none, and so does text that does not parse.
            if (*value) name = value;
            g_free(value);
        }
    }
    g_key_file_unref(keyFile);
    return name;
}

}  // namespace hushwall
