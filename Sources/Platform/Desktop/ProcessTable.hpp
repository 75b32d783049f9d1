#pragma once
// The processes of our desktop session as /proc tells them, with what each
// says about its application: executable, launch environment, cgroup. What a
// process says is read once per pid, start time, name and exec (an exec
// changes the name, or at least ends the fork's "not yet run a program"
// state) and cached; until a forked child has run a program its uid is
// read on every scan. The executable is read again on a later scan unless
// the process's code and stack addresses are still those seen with it (an
// exec that keeps the name still moves them).
//
// A process is of our desktop session when its real, effective and saved
// uid are the session user's and one of these holds:
//   1. it has our audit login session (/proc/PID/sessionid, set once at
//      login and inherited by everything the login starts; the id logind's
//      session of XDG_SESSION_ID carries);
//   2. it is in our process session (the same session id, also when that
//      is 0, a session led from outside our pid namespace, or 1, a
//      container init's) or descends from our session leader (from
//      ourselves when our leader is pid 0 or 1): what a bare X server, a
//      container or a terminal without a login session started around us;
//   3. not as root: it has no audit login session and runs in the session
//      user's systemd user manager ("user@UID.service"), where a
//      systemd-managed desktop starts its applications and D-Bus services;
//   4. when we have no audit login session: it shows a window on our
//      display (the caller names the processes whose windows' _NET_WM_PID
//      it trusts), or its environment names our desktop (DISPLAY,
//      WAYLAND_DISPLAY or XDG_SESSION_ID equal to ours), or it descends from
//      a process of the session user that does (pid 1 does not count): what
//      a launcher or window manager that starts each program in a session
//      of its own (setsid) started on our display.
// As root only 1, 2 and 4 hold: system services (no login session, not our
// descendants, no display of ours) and other sessions are never listed nor
// signalled.
//
// The environment is read once per process, on a reader thread of the
// table's own (the read takes the target's memory lock and may wait behind
// it): a scan waits a little for the reads it asked for, and not at all
// while the reader is held up by an earlier one.
//
// On the real /proc the stat file of each listed process is kept open
// (within a share of the open-file limit): a later scan reads it with one
// pread, and a process that is gone, its pid perhaps reused, fails that read
// and is looked at afresh.
//
// Where the kernel gives its process events (ProcessEvents.hpp: as root in
// the first pid namespace), a scan after the first reads only the
// processes they name (a new process, an exec, a uid, gid, session or name
// change, an end), the new parents of orphans and those whose environment
// is still to be read: an idle process costs nothing.
//
// Otherwise (a desktop user's table) a scan asks cheap questions and reads
// a process only when they say it may have changed:
//   - Which processes began? The pids handed out since the last scan (the
//     last one given out is in /proc/loadavg) are each asked whether they
//     name a process (a thread's do not), and the new ones read; a pid
//     that named none yet is asked once more on the next scan. /proc is
//     listed instead on the first scan, when the pids wrapped or more were
//     handed out than a listing costs, and once a minute.
//   - Which of the session user's processes ended? Each has a pidfd (within
//     a share of the open-file limit) that one epoll wait reports when it
//     ends.
//   - Has a known process run? Its CPU-time clock tells, without a file: a
//     process that has not run cannot have run a program (exec), renamed
//     itself or ended. The session user's processes are asked every second
//     scan (half of them each scan, by the pid's parity), a forked child of
//     the session user's that has not yet run a program every scan, another
//     user's forked child every second scan (it may drop to the session
//     user before it runs its program); the stat is read only when the
//     clock moved.
//   - Nothing is asked of another user's process that has run a program of
//     its own, nor of a kernel thread or zombie, once read; its pid is read
//     again only when it may have been handed out anew.
// A fixture tree (not the real /proc of our pid namespace) is listed and
// every stat of the session user's read on each scan. A scan that finds
// nothing of the session user's changed (and the same window processes)
// gives the last listing again.
//
// Signalling goes through pidfd_open: the pidfd is opened first, then the
// start time and uids are checked again, so the signal cannot reach a
// process that took over a reused pid.
//
// ProcessTable.cpp holds the scan, ProcessTableSession.cpp the rules above,
// ProcessTableSignal.cpp the checks before a signal and the signal,
// ProcessEnvironmentReader.cpp the reader thread and ProcFormats.hpp the
// parsers of /proc's texts.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/ProcFormats.hpp"

namespace hushwall {

class ProcessEvents;

class ProcessTable {
public:
    struct Process {
        pid_t pid = 0;
        uint64_t startTime = 0;
        pid_t ppid = 0;
        std::string comm;
        std::optional<std::string> executablePath;  // /proc/PID/exe, " (deleted)" removed
        std::optional<std::string> launchedDesktopFile;
        std::vector<std::string> cgroupApplicationIDs;
        pid_t sessionID = 0;
        std::optional<uint32_t> auditSession;
        bool inUserManager = false;
        // Its environment names our desktop (rule 4).
        bool namesOurDesktop = false;
    };

    // `asRoot`: whether we run as root (the user manager rule is then off).
    // The procRoot's "self" entry is our own process. `desktop`: what names
    // our desktop (rule 4).
    // `kernelEvents`: follow the kernel's process events where it gives them
    // (see below); off, every scan lists /proc.
    ProcessTable(std::filesystem::path procRoot, uid_t sessionUser, bool asRoot, DesktopIdentity desktop = {},
                 bool kernelEvents = true);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    uid_t sessionUser() const { return sessionUser_; }
    const std::filesystem::path& procRoot() const { return procRoot_; }

    // The processes of our desktop session (see above), kernel threads and
    // zombies left out, in start order. `windowProcesses`: the processes
    // that show a window on our display.
    std::vector<Process> scan(const std::set<pid_t>& windowProcesses = {});
    // The same, shared: a scan that finds nothing changed hands out the
    // listing of the one before.
    std::shared_ptr<const std::vector<Process>> scanShared(const std::set<pid_t>& windowProcesses = {});
    // Whether scans follow the kernel's process events.
    bool followsKernelEvents() const { return events_ != nullptr; }
    // Our own pid as the procRoot's "self" entry tells it (0 when unreadable).
    pid_t selfPID();

    // This process and its ancestors.
    std::set<pid_t> selfAndAncestors();

    // Why a process must never be signalled, or nothing when it may be:
    // pid 1 or below, this process or an ancestor, another user's process,
    // a process outside our desktop session, a process that is gone (a
    // zombie too) or is no longer the one listed.
    std::optional<std::string> refusal(pid_t pid, uint64_t startTime);

    // Sends the signal through a pidfd after the checks above (the real
    // /proc only). True when the signal was delivered.
    bool signal(pid_t pid, uint64_t startTime, int signalNumber);

    // Why a running process is not of our desktop session ("another user's
    // process (uid 1000)", ...), or nothing when it is or is gone. Rule 4 is
    // judged as the last scan did.
    // `startTime` and `name` receive the process's start time and name.
    std::optional<std::string> outsideReason(pid_t pid, uint64_t* startTime = nullptr, std::string* name = nullptr);

    class EnvironmentReader;

private:
    // Where a process sits among the sessions, read afresh on each scan.
    struct Place {
        pid_t ppid = 0;
        pid_t session = 0;
        uint64_t startTime = 0;
    };
    struct SelfInfo {
        pid_t pid = 0;
        pid_t session = 0;
        pid_t leader = 0;  // our session leader, or ourselves
        uint64_t leaderStartTime = 0;
        std::optional<uint32_t> auditSession;
        bool known = false;
    };

    using PlaceLookup = std::function<std::optional<Place>(pid_t)>;

    const SelfInfo& selfInfo();
    std::optional<uint32_t> readAuditSession(pid_t pid);
    std::optional<std::string> readExecutable(pid_t pid);
    // Membership by rules 1 to 3, with `place` answering for ancestors.
    bool inOurSession(pid_t pid, const Place& at, const std::optional<uint32_t>& audit, bool userManager,
                      const PlaceLookup& place);
    // Membership of a running process (its stat and audit session given):
    // rules 1 to 3 read afresh, rule 4 as the last scan judged it.
    bool ofOurSession(pid_t pid, const proc::StatFields& st, const std::optional<uint32_t>& audit);
    // Membership by rule 4 in the scan under way; with mutex_ held.
    bool onOurDesktop(pid_t pid, const Place& at, const std::set<pid_t>& windowProcesses, const PlaceLookup& place);

    struct Cached {
        // The process's CPU time when last asked (asksChanges_).
        uint64_t cpuTime = 0;
        bool cpuTimeKnown = false;
        uint64_t startTime = 0;
        std::string comm;
        uint64_t codeStart = 0, codeEnd = 0, stackStart = 0;
        bool ours = false;  // runs as the session user
        bool forkedNoExec = false;  // forked and has not run a program yet
        bool environmentPending = false;
        int environmentAttempts = 0;
        Process process;
        uint64_t seen = 0;
        // What its stat file said when last read.
        proc::StatFields stat;
    };

    // Listed when it runs as the session user and is no kernel thread nor zombie.
    static bool isCandidate(const Cached& cached);
    // Takes in a freshly read stat; true when what a listing shows of the
    // process may have changed. With mutex_ held.
    bool update(pid_t pid, proc::StatFields&& stat);
    // Forgets what was cached of a process that is new or ran another
    // program, and reads again who it runs as and, when ours, what it says
    // of itself (its executable unless `exeRead`, which it then sets).
    void startAnew(pid_t pid, Cached& cached, const proc::StatFields& st, std::optional<std::string>& exe,
                   bool& exeRead);

    // What one scan gathers on its way; with mutex_ held throughout.
    struct ScanPass {
        // The CPU times asked before the reads.
        std::map<pid_t, uint64_t> cpuTimes;
        // Processes that ended (gone, or zombies now): their children have
        // a new parent.
        std::vector<pid_t> gone;
        bool listed = false;  // /proc was listed
        bool changed = false;  // what a listing shows may have changed
    };
    // The pids this scan reads: those the kernel's events name (and those
    // whose environment is still to be read), else pidsToRead's.
    std::vector<pid_t> pidsThisScan(ScanPass& pass);
    // Reads one process's stat (and its CPU time first) into the cache.
    void readOne(pid_t pid, ScanPass& pass);
    // Forgets the processes a listing no longer shows.
    void forgetUnlisted(ScanPass& pass);
    // Reads again the processes whose parent ended.
    void readOrphans(ScanPass& pass);
    // Asks for the environments still to be read and takes those read by now.
    void takeEnvironments(ScanPass& pass);
    // The processes of our desktop session in start order, from the cache;
    // rule 4's members noted for outsideReason.
    std::vector<Process> listing(const std::set<pid_t>& windowProcesses);
    // Drops a process that is gone, with its kept stat file.
    void forget(std::map<pid_t, Cached>::iterator it);
    // The last pid handed out in our pid namespace (the real /proc only).
    std::optional<pid_t> lastAllocatedPID();
    // The pids to read on a scan without the kernel's events: those of a
    // listing when one is due (`listed` then true) or the new ones, those
    // that ended, and the known processes whose CPU time moved (with their
    // CPU times in `cpuTimes`).
    std::vector<pid_t> pidsToRead(bool& listed, std::map<pid_t, uint64_t>& cpuTimes);
    // Lists /proc: every pid but those seen before that cannot have been
    // handed out anew since.
    std::optional<std::vector<pid_t>> listedPIDs(std::optional<pid_t> handedOutBefore);
    // Watches for the end of a process of the session user's, within the
    // share of the open-file limit.
    void watchExit(pid_t pid);

    std::optional<std::string> readSmall(pid_t pid, const char* name, size_t maxBytes);
    std::optional<proc::StatFields> readStat(pid_t pid);
    // readStat through the kept stat file, keeping a new one when there is
    // room; with mutex_ held.
    std::optional<proc::StatFields> readStatKept(pid_t pid);
    void closeKeptStats();
    // The uids of the status file; absent when unreadable.
    std::optional<proc::Uids> readUids(pid_t pid);
    // Real, effective and saved uid are all the session user's.
    bool isSessionUser(const proc::Uids& uids) const;
    bool runsAsSessionUser(pid_t pid);

    std::filesystem::path procRoot_;
    uid_t sessionUser_;
    bool asRoot_;
    DesktopIdentity desktop_;
    SelfInfo self_;
    std::shared_ptr<EnvironmentReader> environmentReader_;
    // Processes the last scan admitted by rule 4, with their start times.
    std::set<std::pair<pid_t, uint64_t>> desktopMembers_;
    int procFd_ = -1;
    std::mutex mutex_;
    std::map<pid_t, Cached> cache_;
    uint64_t generation_ = 0;
    std::unique_ptr<ProcessEvents> events_;
    // The events since the last full listing are all in the socket.
    bool eventsFollowed_ = false;
    // The last pid handed out when the last listing (or look at the new
    // pids) began.
    std::optional<pid_t> lastListingBefore_;
    // Scans without events ask the known processes whether they ran (the
    // real /proc of our pid namespace).
    bool asksChanges_ = false;
    int loadAverageFd_ = -1;
    // The scan of the last listing.
    uint64_t listedGeneration_ = 0;
    // New pids that named no process yet.
    std::vector<pid_t> recheck_;
    // An epoll set of the pidfds of the session user's processes, by pid.
    int exitWatch_ = -1;
    std::map<pid_t, int> exitFds_;
    // The processes whose CPU time scans ask (see the header): the session
    // user's and forked children that have not run a program, neither
    // zombie nor kernel thread; made again when the cache changes so.
    struct Asked {
        pid_t pid;
        bool everyScan;  // a forked child of the session user's
        Cached* cached;
    };
    std::vector<Asked> asked_;
    bool askedStale_ = true;
    // The processes whose environment is still to be read.
    std::set<pid_t> pendingEnvironments_;
    std::shared_ptr<const std::vector<Process>> lastOut_;
    std::set<pid_t> lastWindowProcesses_;
    // Open stat files by pid (the real /proc only), at most keptStatLimit_.
    std::map<pid_t, int> keptStats_;
    bool procfs_ = false;
    size_t keptStatLimit_ = 0;
};

}  // namespace hushwall
