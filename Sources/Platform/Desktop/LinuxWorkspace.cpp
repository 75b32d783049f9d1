#include "Platform/Desktop/LinuxWorkspace.hpp"

namespace hushwall {

struct LinuxWorkspace::Impl {
    LinuxWorkspaceOptions options;
};

LinuxWorkspace::LinuxWorkspace(LinuxWorkspaceOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}
LinuxWorkspace::~LinuxWorkspace() = default;

std::vector<RunningApplication> LinuxWorkspace::runningApplications() { return {}; }
std::optional<RunningApplication> LinuxWorkspace::frontmostApplication() { return std::nullopt; }
std::vector<WorkspaceWindow> LinuxWorkspace::windows(const RunningApplication&) { return {}; }
bool LinuxWorkspace::hide(const RunningApplication&) { return false; }
bool LinuxWorkspace::terminate(const RunningApplication&) { return false; }
bool LinuxWorkspace::forceTerminate(const RunningApplication&) { return false; }
bool LinuxWorkspace::sendSignal(const RunningApplication&, int) { return false; }
Workspace::ObserverToken LinuxWorkspace::addObserver(Observer) { return 0; }
void LinuxWorkspace::removeObserver(ObserverToken) {}
std::optional<std::string> LinuxWorkspace::urlForApplication(const std::string&) { return std::nullopt; }
bool LinuxWorkspace::openApplication(const std::string&) { return false; }
std::shared_ptr<const DesktopEntryIndex> LinuxWorkspace::desktopEntries() { return DesktopEntryIndex::fromEntries({}); }
bool LinuxWorkspace::hasWindowAccess() const { return false; }
void LinuxWorkspace::refreshNow() {}

}  // namespace hushwall
