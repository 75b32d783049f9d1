#pragma once
// A /proc tree of invented processes with desktop entries for them, for the
// ProcessIdentity*Tests: the fixture that writes each process's files, the
// claims judged in one scan of it, and what a workspace over it lists.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Desktop/IdentityClaims.hpp"
#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Desktop/ProcessTable.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

namespace fs = std::filesystem;

// A /proc tree of invented processes, with desktop entries for them.
struct ProcFixture {
    test::TempDir dir;
    fs::path proc = dir.path() / "proc";
    fs::path apps = dir.path() / "applications";
    fs::path bin = dir.path() / "bin";

    ProcFixture() {
        fs::create_directories(proc);
        addSelf();
        fs::create_directories(apps);
        fs::create_directories(bin);
        for (const char* program : {"alpha", "shared", "other"}) {
            // A program, not a script; each its own (equal bytes would make copies).
            std::ofstream(bin / program) << "\x7f" "ELF " << program;
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        entry("org.example.Alpha", "Alpha", (bin / "alpha").string());
        entry("org.example.Shared1", "S1", (bin / "shared").string());
        entry("org.example.Shared2", "S2", (bin / "shared").string());
        entry("org.example.Env", "Env", "/bin/true --env");
        entry("org.example.Scoped", "Scoped", "/bin/true --scoped");
        entry("org.example.Flat", "Flat", "/bin/true --flat");
        entry("org.example.Py", "Py", "python3 /opt/py.py");
    }

    void entry(const std::string& id, const std::string& name, const std::string& exec) {
        std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << name
                                                << "\nExec=" << exec << "\n";
    }
    std::string desktopFile(const std::string& id) const { return (apps / (id + ".desktop")).string(); }

    struct Process {
        int pid;
        uint64_t start;
        std::string exe{};  // empty: none
        uid_t uid = 1000;
        char state = 'S';
        unsigned long flags = 4194560;
        std::string environ{};
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::string comm = "x";
        int ppid = 1;
        std::optional<int> sid{};        // none: its own pid
        std::string sessionid = "2";     // the audit login session; empty: no file
    };

    void add(const Process& p) {
        fs::path d = proc / std::to_string(p.pid);
        fs::create_directories(d);
        std::ofstream(d / "stat") << p.pid << " (" << p.comm << ") " << p.state << " " << p.ppid << " " << p.pid << " "
                                  << (p.sid ? *p.sid : p.pid) << " 0 -1 " << p.flags << " 0 0 0 0 0 0 0 0 20 0 1 0 "
                                  << p.start << " 0 0\n";
        std::ofstream(d / "status") << "Name:\tx\nUid:\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\t" << p.uid
                                    << "\n";
        std::ofstream(d / "environ") << p.environ;
        std::ofstream(d / "cgroup") << p.cgroup;
        fs::remove(d / "sessionid");
        if (!p.sessionid.empty()) std::ofstream(d / "sessionid") << p.sessionid;
        fs::remove(d / "exe");
        if (!p.exe.empty()) fs::create_symlink(p.exe, d / "exe");
    }

    // Our own process: pid 50, its own session leader, in audit session 2
    // unless told otherwise.
    void addSelf(std::string sessionid = "2", std::optional<int> sid = {}) {
        add({.pid = 50, .start = 1, .sid = sid, .sessionid = sessionid});
        fs::remove(proc / "self");
        fs::create_directory_symlink("50", proc / "self");
    }

    // The options of a workspace over this tree; workspace() makes one without windows.
    LinuxWorkspaceOptions options(uid_t user = 1000, std::optional<bool> asRoot = false) const {
        LinuxWorkspaceOptions options;
        options.sessionUser = user;
        options.runsAsRoot = asRoot;
        options.procRoot = proc;
        options.applicationDirectories = {apps};
        return options;
    }
    LinuxWorkspace workspace(uid_t user = 1000, std::optional<bool> asRoot = false) const {
        LinuxWorkspaceOptions without = options(user, asRoot);
        without.useWindows = false;
        return LinuxWorkspace(without);
    }
};

inline std::string truePath() { return fs::canonical("/bin/true").string(); }

// The claims judged in one scan of a fixture's tree by its session user.
struct ScannedClaims {
    explicit ScannedClaims(const ProcFixture& f)
        : index(DesktopEntryIndex::load(std::vector<fs::path>{f.apps})),
          processes(ProcessTable(f.proc, 1000, false).scan()), byPid(pidsOf(processes)), claims(*index, f.proc, byPid) {}
    static std::unordered_map<pid_t, const ProcessTable::Process*> pidsOf(
        const std::vector<ProcessTable::Process>& processes) {
        std::unordered_map<pid_t, const ProcessTable::Process*> byPid;
        for (const auto& p : processes) byPid.emplace(p.pid, &p);
        return byPid;
    }
    std::shared_ptr<const DesktopEntryIndex> index;
    std::vector<ProcessTable::Process> processes;
    std::unordered_map<pid_t, const ProcessTable::Process*> byPid;
    IdentityClaims claims;
};

inline std::string envBlock(const std::string& file, int pid) {
    std::string out = "HOME=/home/u";
    out += '\0';
    out += "GIO_LAUNCHED_DESKTOP_FILE=" + file;
    out += '\0';
    out += "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid);
    out += '\0';
    return out;
}

struct Seen {
    std::string id;
    std::vector<int> pids;
    bool operator==(const Seen&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
        out << s.id << " {";
        for (int p : s.pids) out << " " << p;
        return out << " }";
    }
};

inline std::vector<Seen> seen(LinuxWorkspace& ws) {
    std::vector<Seen> out;
    for (const auto& app : ws.runningApplications()) {
        Seen s{app.bundleIdentifier.value_or("?"), {}};
        for (const auto& h : app.processes) s.pids.push_back(h.pid);
        out.push_back(s);
    }
    return out;
}

inline std::string realOf(const fs::path& p) { return fs::canonical(p).string(); }

// A program of its own (no other has its bytes), or a script.
inline void program(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << (text.empty() ? "\x7f" "ELF " + path.string() : text);
    fs::permissions(path, fs::perms::owner_all);
}

inline std::string environBlock(std::initializer_list<std::string> variables) {
    std::string out;
    for (const auto& v : variables) {
        out += v;
        out += '\0';
    }
    return out;
}

}  // namespace hushwall::test
