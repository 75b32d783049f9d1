#pragma once
// A launch guard on fanotify permission events (FAN_OPEN_EXEC_PERM): the
// kernel holds every execution of a marked file until the guard answers.
// The program's application identifier comes from the desktop-entry index
// (the one entry whose Exec program is the executed file); the policy's
// `match` then decides, and a matched target whose mode prevents launching
// is denied. Needs root (CAP_SYS_ADMIN).
//
// A guard that stalls would hang every program start, so the reader thread
// answers every permission event (allow on any internal failure), closes
// every event's file descriptor, never waits for a lock (the policy is
// copied with try_lock; when `update` holds the lock at that instant, the
// previous copy judges), and hands denials to a separate thread for
// `onDeny`. Stopping, or destroying the guard, closes the fanotify group,
// which lets every event still pending through.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HushwallMacControl/GuardPolicy.hpp"
#include "Platform/Desktop/DesktopEntryIndex.hpp"

namespace hushwall {

class EndpointSecurityClient {
public:
    class StartError : public std::exception {
    public:
        enum class Kind {
            internalError,
            unavailable,
            notEntitled,
            notPrivileged,
            notPermitted,
            tooManyClients,
            subscribeFailed,
        };

        explicit StartError(Kind kind, int32_t code = 0);
        static StartError internalError(int32_t code) { return StartError(Kind::internalError, code); }

        Kind kind;
        // The errno of an internalError (-1 when there is none); 0 otherwise.
        int32_t code;
        const char* what() const noexcept override;
        friend bool operator==(const StartError& a, const StartError& b) {
            return a.kind == b.kind && (a.kind != Kind::internalError || a.code == b.code);
        }
    };

    // Called with the identifier and the path of a denied execution.
    using DenyCallback =
        std::function<void(const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& path)>;
    // The application identifier of an executable's real path, or none.
    using BundleIdentifierLookup = std::function<std::optional<std::string>(const std::string& executablePath)>;

    // What the guard watches.
    struct Mark {
        enum class Scope { inode, mount, filesystem };
        std::string path;
        Scope scope = Scope::mount;
    };

    struct Options {
        // Empty: every mount that can run programs, read from
        // /proc/self/mountinfo when the guard starts.
        std::vector<Mark> marks;
        // Default: the desktop-entry index, read when the guard starts.
        BundleIdentifierLookup bundleIdentifierLookup;
    };

    explicit EndpointSecurityClient(GuardPolicy policy, DenyCallback onDeny = {});
    EndpointSecurityClient(GuardPolicy policy, DenyCallback onDeny, Options options);
    // Stops the guard.
    ~EndpointSecurityClient();
    EndpointSecurityClient(const EndpointSecurityClient&) = delete;
    EndpointSecurityClient& operator=(const EndpointSecurityClient&) = delete;

    // Replaces the policy; later executions are judged by it.
    void update(GuardPolicy policy);

    // Creates the fanotify group, marks what the options name and starts
    // the reader. Nothing when started already. Throws StartError and is
    // then stopped.
    void start();
    // Closes the group and ends the threads. Nothing when stopped.
    void stop();
    bool isStarted() const;

    struct Judgement {
        bool allow = true;
        std::optional<std::string> bundleIdentifier;
    };
    // The rule applied to each execution: the identifier is looked up from
    // the path; a match whose mode prevents launching is denied.
    Judgement judge(const std::optional<std::string>& executablePath, const std::optional<std::string>& teamIdentifier,
                    const std::optional<std::string>& signingIdentifier) const;

    // The identifier of the desktop entry whose program is this real path,
    // (none for launchers and interpreters, and for programs of several
    // entries).
    static std::optional<std::string> bundleIdentifier(const std::string& executablePath,
                                                       const DesktopEntryIndex& index);

    // Mount marks for the mounts of a mountinfo text that can run programs:
    // no pseudo file systems, no "noexec" mounts; each mount point once.
    static std::vector<Mark> executableMounts(std::string_view mountinfo);

    // The StartError for a failed fanotify_init.
    static StartError startErrorForInitFailure(int error, bool runningAsRoot);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    Options options_;
};

}  // namespace hushwall
