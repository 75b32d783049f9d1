// The process table's rules of who is of our desktop session
// (ProcessTable.hpp), and why a process is not.
#include "Platform/Desktop/ProcessTable.hpp"

namespace hushwall {

// Fills self_ on the first successful read and then reuses it. A failed read leaves known unset,
// so the next call tries again and inOurSession answers false meanwhile. It takes no lock itself:
// selfPID, ofOurSession and outsideReason hold mutex_ around it.
const ProcessTable::SelfInfo& ProcessTable::selfInfo() {
    if (self_.known) return self_;
    // pid 0 reads the "self" entry.
    auto st = readStat(0);
    if (!st) return self_;
    self_.pid = st->pid;
    self_.session = st->session;
    // A session number above 1 is its leader's pid: session 4120 gives leader 4120. In session 0
    // or 1 our own pid stands in, so the leader tests then match only us and our descendants.
    self_.leader = st->session > 1 ? st->session : st->pid;
    if (auto leader = readStat(self_.leader)) self_.leaderStartTime = leader->startTime;
    self_.auditSession = readAuditSession(0);
    self_.known = true;
    return self_;
}

bool ProcessTable::inOurSession(pid_t pid, const Place& at, const std::optional<uint32_t>& audit, bool userManager,
                                const PlaceLookup& place) {
    const SelfInfo& me = selfInfo();
    if (!me.known) return false;
    if (pid == me.pid) return true;
    // Our side is tested first because two empty optionals compare equal: a process without an
    // audit session would otherwise match whenever we have none.
    if (me.auditSession && audit == me.auditSession) return true;
    // Session 0 is led from outside our pid namespace and session 1 by its
    // init (a container's): neither has a leader of ours to descend from,
    // so their members are what the session started around us.
    if (at.session == me.session) return true;
    if (pid == me.leader && at.startTime == me.leaderStartTime) return true;
    pid_t up = at.ppid;
    // The bound ends the walk should the parents, each read at a different moment, form a loop.
    for (int depth = 0; depth < 256 && up > 1; ++depth) {
        std::optional<Place> parent = place(up);
        if (!parent) break;
        if (up == me.leader && parent->startTime == me.leaderStartTime) return true;
        up = parent->ppid;
    }
    // With no session or parent link found, a process under the user manager still counts,
    // provided it has no audit session and asRoot_ is unset.
    return !asRoot_ && !audit && userManager;
}

bool ProcessTable::isSessionUser(const proc::Uids& uids) const {
    return uids.real == sessionUser_ && uids.effective == sessionUser_ && uids.saved == sessionUser_;
}

bool ProcessTable::runsAsSessionUser(pid_t pid) {
    auto uids = readUids(pid);
    return uids && isSessionUser(*uids);
}

// Climbs from the process through its parents to the first cached candidate that names our desktop
// or is in windowProcesses. It reads self_ without filling it, so selfInfo must have succeeded
// before.
bool ProcessTable::onOurDesktop(pid_t pid, const Place& at, const std::set<pid_t>& windowProcesses,
                                const PlaceLookup& place) {
    if (!self_.known || self_.auditSession) return false;
    pid_t p = pid;
    Place here = at;
    for (int depth = 0; depth < 256 && p > 1; ++depth) {
        auto it = cache_.find(p);
        if (it != cache_.end() && isCandidate(it->second) &&
            it->second.startTime == here.startTime &&
            (it->second.process.namesOurDesktop || windowProcesses.count(p))) {
            return true;
        }
        std::optional<Place> parent = place(here.ppid);
        // A parent that started later is a reused pid, not this one's parent.
        if (!parent || parent->startTime > here.startTime) return false;
        p = here.ppid;
        here = *parent;
    }
    return false;
}

pid_t ProcessTable::selfPID() {
    std::lock_guard<std::mutex> lock(mutex_);
    return selfInfo().pid;
}

bool ProcessTable::ofOurSession(pid_t pid, const proc::StatFields& st, const std::optional<uint32_t>& audit) {
    bool userManager = false;
    if (auto cg = readSmall(pid, "cgroup", 65536)) userManager = proc::inUserManager(*cg, sessionUser_);
    const PlaceLookup placeOf = [this](pid_t p) -> std::optional<Place> {
        auto parent = readStat(p);
        if (!parent) return std::nullopt;
        return Place{parent->ppid, parent->session, parent->startTime};
    };
    std::lock_guard<std::mutex> lock(mutex_);
    return inOurSession(pid, Place{st.ppid, st.session, st.startTime}, audit, userManager, placeOf) ||
           desktopMembers_.count({pid, st.startTime});
}

// An empty result means either that the process could not be read or that it is ours. The out
// parameters are set once both reads succeed, whatever the answer.
std::optional<std::string> ProcessTable::outsideReason(pid_t pid, uint64_t* startTime, std::string* name) {
    auto st = readStat(pid);
    auto uids = readUids(pid);
    if (!st || !uids) return std::nullopt;
    if (startTime) *startTime = st->startTime;
    if (name) *name = st->comm;
    if (!isSessionUser(*uids)) return "another user's process (uid " + std::to_string(uids->effective) + ")";
    const auto audit = readAuditSession(pid);
    if (ofOurSession(pid, *st, audit)) return std::nullopt;
    // Locked only now: ofOurSession takes the same non-recursive mutex and would block if we
    // already held it.
    std::lock_guard<std::mutex> lock(mutex_);
    const SelfInfo& me = selfInfo();
    if (me.auditSession) {
        if (audit) return "another login session (" + std::to_string(*audit) + ")";
        return std::string("no login session of ours");
    }
    return std::string("no display, session or parent of our desktop session");
}

}  // namespace hushwall
