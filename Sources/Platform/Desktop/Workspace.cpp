/*
 * Holds what all workspaces share: the lookup by identifier, suspend and resume built on the
 * virtual sendSignal(), and the process-wide instance, made on first use.
 */
#include "Platform/Desktop/Workspace.hpp"

#include <csignal>
#include <mutex>

#include "Platform/Desktop/LinuxWorkspace.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace {
std::mutex sharedMutex;
// Never destroyed: the workspace may hold window-system objects that must
// not be torn down after the toolkit at exit.
std::shared_ptr<Workspace>& sharedWorkspace = *new std::shared_ptr<Workspace>();
}  // namespace

// Both sides are compared in NFC, so an accented letter matches whether stored as one code point
// or as letter plus combining mark. Launch order is kept.
std::vector<RunningApplication> Workspace::runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> out;
    const std::string wanted = text::nfc(bundleIdentifier);
    for (auto& app : runningApplications()) {
        bool named = app.bundleIdentifier && text::nfc(*app.bundleIdentifier) == wanted;
        for (const auto& also : app.alsoIdentifiers) named = named || text::nfc(also) == wanted;
        if (named) out.push_back(std::move(app));
    }
    return out;
}

bool Workspace::suspend(const RunningApplication& app) { return sendSignal(app, SIGSTOP); }

bool Workspace::resume(const RunningApplication& app) { return sendSignal(app, SIGCONT); }

// Construction runs under the lock so that two first callers get one instance; the LinuxWorkspace
// constructor must therefore not call shared().
std::shared_ptr<Workspace> Workspace::shared() {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (!sharedWorkspace) sharedWorkspace = std::make_shared<LinuxWorkspace>();
    return sharedWorkspace;
}

// Callers already holding the old pointer keep using that workspace.
void Workspace::setShared(std::shared_ptr<Workspace> workspace) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    sharedWorkspace = std::move(workspace);
}

}  // namespace hushwall
