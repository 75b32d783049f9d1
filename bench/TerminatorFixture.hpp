/*
 * Builds a throwaway set of desktop applications on disk, runs some of them, and gives a workspace
 * options that point at that set alone. Construction writes the entries and spawns the processes;
 * callers then pass options() to a workspace and poll with waitUntilListed() before relying on the
 * matches. The started pids are the shared state: they set the count to wait for and are what the
 * destructor kills. A separate function reads /proc directly as a baseline.
 */
#pragma once
// Fixture applications for the sweep benchmarks: copies of sleep under
// names of their own with desktop entries in a temporary applications
// directory, `running` of them started (and killed at the end), among
// `installed` entries in all.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Desktop/LinuxWorkspace.hpp"

extern char** environ;

namespace hushwall::bench {

class FixtureApplications {
public:
    // With 50 and 10, App0 to App49 get entries, but only App0 to App9 get a program file and a
    // process, so the Exec path of App20 names no file.
    FixtureApplications(int installed, int running) {
        root_ = std::filesystem::temp_directory_path() / ("hushwall-bench-apps-" + std::to_string(::getpid()));
        // A directory left by an earlier process with the same pid would make copy_file throw on
        // the existing program.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(applications());
        for (int i = 0; i < installed; ++i) {
            const std::string id = identifier(i);
            const auto program = root_ / "bin" / ("hushwall-bench-" + std::to_string(i));
            if (i < running) std::filesystem::copy_file("/bin/sleep", program);
            std::ofstream(applications() / (id + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=Bench App " << i << "\nExec=" << program.string()
                << " 600\nStartupWMClass=BenchApp" << i << "\n";
            ids_.push_back(id);
        }
        for (int i = 0; i < running; ++i) {
            const std::string program = (root_ / "bin" / ("hushwall-bench-" + std::to_string(i))).string();
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
            pid_t pid = 0;
            // A failed spawn leaves no pid behind, so waiting and cleanup cover only processes
            // that really started.
            if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    ~FixtureApplications() {
        // Until waitpid reaps it, even a child that has already exited keeps its pid, so the kill
        // cannot hit an unrelated process.
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
    }
    // A copy would kill the same pids and delete the same directory a second time.
    FixtureApplications(const FixtureApplications&) = delete;
    FixtureApplications& operator=(const FixtureApplications&) = delete;

    std::filesystem::path applications() const { return root_ / "share/applications"; }
    static std::string identifier(int i) { return "org.hushwall.bench.App" + std::to_string(i); }
    const std::vector<std::string>& identifiers() const { return ids_; }
    size_t runningCount() const { return pids_.size(); }

    LinuxWorkspaceOptions options() const {
        LinuxWorkspaceOptions o;
        o.applicationDirectories = {applications()};
        o.useWindows = false;
        return o;
    }

    // Waits until the workspace lists every started process (true) or a
    // few seconds pass.
    bool waitUntilListed(Workspace& workspace) const {
        // 250 attempts with 20 ms pauses give about five seconds, plus the time of the listings.
        for (int attempt = 0; attempt < 250; ++attempt) {
            size_t listed = 0;
            for (const auto& app : workspace.runningApplications()) {
                if (app.bundleIdentifier && app.bundleIdentifier->rfind("org.hushwall.bench.App", 0) == 0) ++listed;
            }
            if (listed == pids_.size()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::filesystem::path root_;
    std::vector<std::string> ids_;
    std::vector<pid_t> pids_;
};

// The bare floor of a sweep: every pid's /proc stat read once. Returns the
// bytes read.
inline size_t readEveryProcessStat() {
    char buffer[4096];
    size_t bytes = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process can end between the listing and the open; it is skipped.
        if (fd < 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) bytes += static_cast<size_t>(n);
        ::close(fd);
    }
    ::closedir(dir);
    return bytes;
}

}  // namespace hushwall::bench
