// Which processes a datagram of the kernel's process connector names.
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Desktop/ProcessEvents.hpp"

using namespace hushwall;

namespace {

// A datagram as the kernel sends it: netlink header, connector header, event.
std::string datagram(const proc_event& event, uint32_t index = CN_IDX_PROC) {
    // The zero fill leaves the header fields not set below, such as flags and sequence, at zero.
    std::string out(NLMSG_HDRLEN + sizeof(cn_msg) + sizeof event, '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(out.data());
    header->nlmsg_len = static_cast<uint32_t>(out.size());
    header->nlmsg_type = NLMSG_DONE;
    auto* message = reinterpret_cast<cn_msg*>(out.data() + NLMSG_HDRLEN);
    message->id.idx = index;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof event;
    // The event starts at byte 16 + 20 = 36, which is not a multiple of 8, so it is copied in as
    // bytes and not written through a proc_event pointer.
    std::memcpy(out.data() + NLMSG_HDRLEN + sizeof(cn_msg), &event, sizeof event);
    return out;
}

using Kind = decltype(proc_event::what);

proc_event event(Kind what) {
    proc_event e{};
    e.what = what;
    return e;
}

}  // namespace

TEST(ProcessEvents, EachKindNamesTheProcessThatChanged) {
    struct Case {
        const char* name;
        proc_event event;
        // The exact list expected, order included; empty when the event names no process.
        std::vector<pid_t> named;
    };
    std::vector<Case> cases;
    // The fill function must set the union member that belongs to the kind, because the kind
    // decides how those bytes are read.
    auto add = [&](const char* name, Kind what, auto fill, std::vector<pid_t> named) {
        proc_event e = event(what);
        fill(e.event_data);
        cases.push_back({name, e, std::move(named)});
    };
    using D = decltype(proc_event::event_data);
    // Fork data is parent pid and tgid, then child pid and tgid. Child 20/20 leads a process of
    // its own; child 21/10 below is one more thread of process 10.
    add("a new process", proc_event::PROC_EVENT_FORK,
        [](D& d) { d.fork = {10, 10, 20, 20}; }, {20});
    add("a new thread", proc_event::PROC_EVENT_FORK,
        [](D& d) { d.fork = {10, 10, 21, 10}; }, {});
    add("an exec", proc_event::PROC_EVENT_EXEC, [](D& d) { d.exec = {30, 30}; }, {30});
    // An exec replaces the whole process whichever thread calls it, so 31/30 names the tgid, 30.
    add("an exec by a thread", proc_event::PROC_EVENT_EXEC, [](D& d) { d.exec = {31, 30}; }, {30});
    add("a uid change", proc_event::PROC_EVENT_UID, [](D& d) { d.id = {40, 40, {0}, {0}}; }, {40});
    add("a gid change", proc_event::PROC_EVENT_GID, [](D& d) { d.id = {40, 40, {0}, {0}}; }, {40});
    // Linux keeps credentials per thread: thread 41 changing its own leaves those of the leader,
    // 40, as they were.
    add("a thread's own uid", proc_event::PROC_EVENT_UID, [](D& d) { d.id = {41, 40, {0}, {0}}; }, {});
    add("a new session", proc_event::PROC_EVENT_SID, [](D& d) { d.sid = {50, 50}; }, {50});
    add("a new session made by a thread", proc_event::PROC_EVENT_SID, [](D& d) { d.sid = {51, 50}; }, {50});
    add("a new name", proc_event::PROC_EVENT_COMM, [](D& d) { d.comm = {60, 60, {}}; }, {60});
    add("a thread names itself", proc_event::PROC_EVENT_COMM, [](D& d) { d.comm = {61, 60, {}}; }, {});
    add("a core dump", proc_event::PROC_EVENT_COREDUMP, [](D& d) { d.coredump = {70, 70, 1, 1}; }, {70});
    add("the leader ends", proc_event::PROC_EVENT_EXIT, [](D& d) { d.exit = {80, 80, 0, 0, 1, 1}; }, {80});
    add("a thread ends", proc_event::PROC_EVENT_EXIT, [](D& d) { d.exit = {81, 80, 0, 0, 1, 1}; }, {});
    // Pid and tgid are equal here, so it is the kind alone that keeps 90 out.
    add("a trace", proc_event::PROC_EVENT_PTRACE, [](D& d) { d.ptrace = {90, 90, 1, 1}; }, {});
    add("the answer to the request", proc_event::PROC_EVENT_NONE, [](D& d) { d.ack.err = 0; }, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pid_t> named;
        proc::addChangedProcesses(datagram(c.event), named);
        EXPECT_EQ(named, c.named);
    }
}

TEST(ProcessEvents, ShortOrForeignDatagramsNameNothing) {
    proc_event exec = event(proc_event::PROC_EVENT_EXEC);
    exec.event_data.exec = {30, 30};
    const std::string whole = datagram(exec);
    // The first cut, at 36 + 8 = 44 bytes, keeps both headers but ends before the pids; the second
    // ends inside the 16-byte netlink header. The last is complete and differs only in its
    // connector index.
    for (const std::string& bytes : {whole.substr(0, NLMSG_HDRLEN + sizeof(cn_msg) + 8), whole.substr(0, 10),
                                     std::string(), datagram(exec, CN_IDX_PROC + 1)}) {
        std::vector<pid_t> named;
        proc::addChangedProcesses(bytes, named);
        EXPECT_TRUE(named.empty()) << bytes.size() << " bytes";
    }
}
