#pragma once
// The kernel's process events (the netlink process connector): which
// processes forked, ran a program, changed their ids or session, were
// renamed or ended since the last look. The kernel sends them only to a
// listener with CAP_NET_ADMIN in the first pid namespace; elsewhere open()
// gives nothing and the table reads every process on each scan.
//
// The socket is only read when the table scans: events wait in its
// receive buffer in between. When the buffer overflowed, drain() says so
// and the next scan reads everything afresh.
#include <sys/types.h>

#include <memory>
#include <string_view>
#include <vector>

namespace hushwall {

namespace proc {

// The processes (thread-group ids) that one datagram of the process
// connector names as changed: a new process (a fork whose child leads its
// own thread group), a program run, a uid, gid or session change, a new
// name, a core dump and the end of a thread-group leader. Thread creation
// and other threads' ends name nothing.
void addChangedProcesses(std::string_view datagram, std::vector<pid_t>& out);

}  // namespace proc

class ProcessEvents {
public:
    // Null when the kernel gives no events to this process.
    static std::unique_ptr<ProcessEvents> open();
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    struct Drained {
        std::vector<pid_t> changed;  // in arrival order, repeats kept
        bool lost = false;           // the buffer overflowed: events are missing
    };
    // Everything received since the last drain.
    Drained drain();

private:
    explicit ProcessEvents(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace hushwall
