#pragma once
// The processes that make up the desktop session itself: the display
// server, the window manager, the desktop shell and panels, the session
// manager. No action of the workspace reaches them. They are told by their
// windows (the window manager's check window, the shell's desktop and dock
// windows) and by the program they run; a process listed running a session
// program is remembered while it is listed, since one that is ending shows
// no executable any more and is still the window manager's.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Desktop/ProcessTable.hpp"
#include "Platform/Desktop/WindowSource.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace hushwall {

class SessionPrograms {
public:
    // `procRoot`: where a process's executable is read.
    explicit SessionPrograms(std::filesystem::path procRoot);

    // Whether the program at this path is one of the session's ("Xorg",
    // "kwin_wayland", "gnome-shell", ...), by its file name.
    static bool isSessionProgram(std::string_view programPath);

    // Takes in the scan a listing was made of; the scan taken in last is
    // not looked at again.
    void note(const std::shared_ptr<const std::vector<ProcessTable::Process>>& processes);

    // Whether the process is of the session's own machinery: the window
    // manager or the shell by `windows` (may be null), else by the program
    // it runs, or when it shows none, by the one it ran when listed.
    bool isSessionProcess(const ProcessHandle& process, const WindowState* windows);

private:
    const std::filesystem::path procRoot_;
    std::mutex mutex_;
    // Processes listed running a session program (pid, start time).
    std::set<std::pair<pid_t, uint64_t>> listed_;
    std::shared_ptr<const std::vector<ProcessTable::Process>> noted_;
};

}  // namespace hushwall
